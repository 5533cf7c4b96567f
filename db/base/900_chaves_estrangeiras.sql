-- Foreign keys of the master-data registers whose deletes leave the "in use" refusal to the database. Applied
-- after every table of the base exists. Each key is added NOT VALID (so a re-run over a tenant whose old rows
-- name missing codes still applies it: new writes and deletes are checked at once) and then validated when the
-- stored rows allow it; a tenant with dangling rows keeps the key unvalidated and gets a warning naming it.
--
-- Only columns whose writers store NULL (never 0) for "none" carry a key. Left without one: municipalities
-- (named by their IBGE code, which is not unique), products and price tables (keyed per company but named by
-- the code alone), stock locations (balances use 0 for "no location"), document types (no table names them),
-- and the customer columns of price table, payment term and document type (stored as 0 for "none").

-- The columns that carry a key, indexed so a delete of the referred row finds them quickly.
CREATE INDEX IF NOT EXISTS idx_prdto_codund ON estoque.prdto (codund);
CREATE INDEX IF NOT EXISTS idx_prdto_codundent ON estoque.prdto (codundent);
CREATE INDEX IF NOT EXISTS idx_prdto_codtrib ON estoque.prdto (codtrib);
CREATE INDEX IF NOT EXISTS idx_prdto_codfbrcant ON estoque.prdto (codfbrcant);
CREATE INDEX IF NOT EXISTS idx_clientes_idgrp ON geral.clientes (idgrp);
CREATE INDEX IF NOT EXISTS idx_tb004_idcnt ON financeiro.tb004 (idcnt);
CREATE INDEX IF NOT EXISTS idx_tb004_idfrmpgto ON financeiro.tb004 (idfrmpgto);
CREATE INDEX IF NOT EXISTS idx_tb004_idhistp ON financeiro.tb004 (idhistp);
CREATE INDEX IF NOT EXISTS idx_tb001_idtipdoc ON financeiro.tb001 (idtipdoc);
CREATE INDEX IF NOT EXISTS idx_tb001_idcnt ON financeiro.tb001 (idcnt);
CREATE INDEX IF NOT EXISTS idx_tb001_idhistp ON financeiro.tb001 (idhistp);
CREATE INDEX IF NOT EXISTS idx_extrcaixafrmpgto_codfrmpgto ON vendas.extrcaixafrmpgto (codfrmpgto);
CREATE INDEX IF NOT EXISTS idx_extrcxfrmpgto_codfrmpgto ON vendas.extrcxfrmpgto (codfrmpgto);
CREATE INDEX IF NOT EXISTS idx_os_extrcxfrmpgto_codfrmpgto ON servico.extrcxfrmpgto (codfrmpgto);
CREATE INDEX IF NOT EXISTS idx_vnd_idfrmpgto ON vendas.vnd (idfrmpgto);
CREATE INDEX IF NOT EXISTS idx_os_idfrmpgto ON servico.os (idfrmpgto);
CREATE INDEX IF NOT EXISTS idx_nfeduplicatas_idtipdoc ON nfe.nfeduplicatas (idtipdoc);
CREATE INDEX IF NOT EXISTS idx_cobranca_prog_idcnt_chave ON financeiro.tb_cobranca_prog (idcnt_chave);
CREATE INDEX IF NOT EXISTS idx_cobranca_prog_idhistp_chave ON financeiro.tb_cobranca_prog (idhistp_chave);
CREATE INDEX IF NOT EXISTS idx_wf_instancia_modelo ON workflow.instancia (idmodelo);
CREATE INDEX IF NOT EXISTS idx_wf_instancia_etapa ON workflow.instancia (idetapa_atual);

DO $$
DECLARE
    k record;
BEGIN
    FOR k IN
        SELECT *
          FROM (VALUES
            -- A state's abbreviation may change: its municipalities follow it.
            ('geral.muncp', 'fk_muncp_uf', 'FOREIGN KEY (codest) REFERENCES geral.uf (cod) ON UPDATE CASCADE'),
            ('geral.clientes', 'fk_clientes_grupo', 'FOREIGN KEY (idgrp) REFERENCES geral.clientesgrupo (id)'),
            ('estoque.prdto', 'fk_prdto_und', 'FOREIGN KEY (codund) REFERENCES estoque.und (cod)'),
            ('estoque.prdto', 'fk_prdto_undent', 'FOREIGN KEY (codundent) REFERENCES estoque.und (cod)'),
            ('estoque.prdto', 'fk_prdto_trib', 'FOREIGN KEY (codtrib) REFERENCES tributacao.trib (id)'),
            ('estoque.prdto', 'fk_prdto_fabricante', 'FOREIGN KEY (codfbrcant) REFERENCES estoque.fbrcant (cod)'),
            ('vendas.vnd', 'fk_vnd_przpgto', 'FOREIGN KEY (codprzpgto) REFERENCES financeiro.przpgto (cod)'),
            -- A ledger row's account and payment method: their deletes wait for a posting in flight.
            ('financeiro.tb004', 'fk_tb004_cnt', 'FOREIGN KEY (idcnt) REFERENCES financeiro.tb002 (id)'),
            ('financeiro.tb004', 'fk_tb004_frmpgto', 'FOREIGN KEY (idfrmpgto) REFERENCES financeiro.tb003 (id)'),
            -- Every money line and every setting that names a payment method, an account or a standard history
            -- names it through its key, so a delete of one in use is refused by the key itself.
            ('financeiro.tb004', 'fk_tb004_histpad', 'FOREIGN KEY (idhistp) REFERENCES contabilidade.histpad (cod)'),
            ('financeiro.tb001', 'fk_tb001_frmpgto', 'FOREIGN KEY (idtipdoc) REFERENCES financeiro.tb003 (id)'),
            ('financeiro.tb001', 'fk_tb001_cnt', 'FOREIGN KEY (idcnt) REFERENCES financeiro.tb002 (id)'),
            ('financeiro.tb001', 'fk_tb001_histpad', 'FOREIGN KEY (idhistp) REFERENCES contabilidade.histpad (cod)'),
            ('financeiro.tb002', 'fk_tb002_frmpgto_boleto',
             'FOREIGN KEY (cobidtipdocperso) REFERENCES financeiro.tb003 (id)'),
            ('vendas.extrcaixafrmpgto', 'fk_extrcaixafrmpgto_frmpgto',
             'FOREIGN KEY (codfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('vendas.extrcxfrmpgto', 'fk_extrcxfrmpgto_frmpgto',
             'FOREIGN KEY (codfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('servico.extrcxfrmpgto', 'fk_os_extrcxfrmpgto_frmpgto',
             'FOREIGN KEY (codfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('vendas.vnd', 'fk_vnd_frmpgto', 'FOREIGN KEY (idfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('servico.os', 'fk_os_frmpgto', 'FOREIGN KEY (idfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('nfe.nfeduplicatas', 'fk_nfeduplicatas_frmpgto', 'FOREIGN KEY (idtipdoc) REFERENCES financeiro.tb003 (id)'),
            ('estoque.tbprcfrml', 'fk_tbprcfrml_frmpgto', 'FOREIGN KEY (idfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('vendas.parametros', 'fk_parametros_frmpgto', 'FOREIGN KEY (idfrmpgto) REFERENCES financeiro.tb003 (id)'),
            ('vendas.parametros', 'fk_parametros_credito',
             'FOREIGN KEY (idtipcnt_credito) REFERENCES financeiro.tb003 (id)'),
            ('vendas.parametros', 'fk_parametros_debito', 'FOREIGN KEY (idtipcnt_debito) REFERENCES financeiro.tb003 (id)'),
            ('vendas.parametros', 'fk_parametros_carteira',
             'FOREIGN KEY (idtipcnt_carteira) REFERENCES financeiro.tb003 (id)'),
            ('vendas.parametros', 'fk_parametros_boleto', 'FOREIGN KEY (idtipcnt_bol) REFERENCES financeiro.tb003 (id)'),
            ('vendas.parametros', 'fk_parametros_pix', 'FOREIGN KEY (idtipcnt_pix) REFERENCES financeiro.tb003 (id)'),
            ('financeiro.tb_cobranca_prog', 'fk_cobranca_prog_cnt',
             'FOREIGN KEY (idcnt_chave) REFERENCES financeiro.tb002 (id)'),
            ('financeiro.tb_cobranca_prog', 'fk_cobranca_prog_histpad',
             'FOREIGN KEY (idhistp_chave) REFERENCES contabilidade.histpad (cod)'),
            -- An instance keeps its template; a removed stage leaves the instances standing in it (only cancelled
            -- ones: the stage's delete refuses the others) without a stage.
            ('workflow.instancia', 'fk_instancia_modelo', 'FOREIGN KEY (idmodelo) REFERENCES workflow.modelo (id)'),
            ('workflow.instancia', 'fk_instancia_etapa',
             'FOREIGN KEY (idetapa_atual) REFERENCES workflow.etapa (id) ON DELETE SET NULL')
          ) AS v(tabela, nome, definicao)
    LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = k.tabela::regclass AND conname = k.nome) THEN
            EXECUTE format('ALTER TABLE %s ADD CONSTRAINT %I %s NOT VALID', k.tabela, k.nome, k.definicao);
        END IF;
        BEGIN
            EXECUTE format('ALTER TABLE %s VALIDATE CONSTRAINT %I', k.tabela, k.nome);
        EXCEPTION WHEN foreign_key_violation THEN
            RAISE WARNING '%: stored rows name missing codes; the key holds for new writes only', k.nome;
        END;
    END LOOP;
END
$$;
