CREATE TABLE IF NOT EXISTS estoque.produto_fornecedores (
    id        SERIAL PRIMARY KEY,
    codemp    INTEGER NOT NULL,
    codprd    INTEGER NOT NULL,
    codfrn    INTEGER NOT NULL,
    cod_frn   VARCHAR(60) NOT NULL,
    desc_frn  VARCHAR(200) NOT NULL DEFAULT '',
    und_frn   VARCHAR(10) NOT NULL DEFAULT '',
    fator     NUMERIC(14,6) NOT NULL DEFAULT 1,
    ativo     BOOLEAN NOT NULL DEFAULT TRUE,
    dtacd     TIMESTAMP NOT NULL DEFAULT NOW(),
    dtaalt    TIMESTAMP,
    CONSTRAINT uq_produto_fornecedores_frn_cod UNIQUE (codemp, codfrn, cod_frn),
    CONSTRAINT fk_prdfrn_produto FOREIGN KEY (codemp, codprd)
        REFERENCES estoque.prdto (codemp, cod) ON DELETE CASCADE,
    CONSTRAINT fk_prdfrn_frndor FOREIGN KEY (codfrn)
        REFERENCES geral.frndor (cod) ON DELETE CASCADE
);
ALTER TABLE estoque.produto_fornecedores ADD COLUMN IF NOT EXISTS codemp_produto INTEGER;
UPDATE estoque.produto_fornecedores SET codemp_produto = codemp WHERE codemp_produto IS NULL;

-- The product of a link is the link company's own, or the one product shared (multemp = 'T') under that code.
CREATE OR REPLACE FUNCTION estoque.resolve_empresa_produto_fornecedor() RETURNS trigger
LANGUAGE plpgsql AS $fn$
DECLARE
    empresas integer[];
BEGIN
    IF EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.codemp = NEW.codemp AND p.cod = NEW.codprd) THEN
        NEW.codemp_produto := NEW.codemp;
        RETURN NEW;
    END IF;
    SELECT array_agg(p.codemp) INTO empresas
      FROM estoque.prdto p
     WHERE p.cod = NEW.codprd AND p.multemp = 'T';
    IF empresas IS NULL OR cardinality(empresas) = 0 THEN
        RAISE EXCEPTION 'Produto % nao disponivel na empresa %. Se pertence a outra empresa, habilite Multiempresa (multemp = T) no cadastro do produto.',
            NEW.codprd, NEW.codemp;
    END IF;
    IF cardinality(empresas) > 1 THEN
        RAISE EXCEPTION 'Produto % indisponivel ou ambiguo para empresa %', NEW.codprd, NEW.codemp;
    END IF;
    NEW.codemp_produto := empresas[1];
    RETURN NEW;
END
$fn$;
DROP TRIGGER IF EXISTS resolve_empresa_produto_fornecedor ON estoque.produto_fornecedores;
CREATE TRIGGER resolve_empresa_produto_fornecedor
    BEFORE INSERT OR UPDATE ON estoque.produto_fornecedores
    FOR EACH ROW EXECUTE FUNCTION estoque.resolve_empresa_produto_fornecedor();
ALTER TABLE estoque.produto_fornecedores ALTER COLUMN codemp_produto SET NOT NULL;
ALTER TABLE estoque.produto_fornecedores DROP CONSTRAINT IF EXISTS fk_prdfrn_produto;
ALTER TABLE estoque.produto_fornecedores ADD CONSTRAINT fk_prdfrn_produto FOREIGN KEY (codemp_produto, codprd)
    REFERENCES estoque.prdto (codemp, cod) ON DELETE CASCADE;
