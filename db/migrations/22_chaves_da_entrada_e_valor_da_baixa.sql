-- A goods receipt's lines, instalments and divergences name a receipt that exists: a receipt with lines or
-- divergences is never deleted under them, and a receipt that gives way to an NF-e import takes its instalments
-- with it. Each key is added NOT VALID, so it holds for new writes at once even where stored rows break it, and is
-- validated when the stored rows allow it; one left unvalidated is reported after the run with the rows that break
-- it named in the warning.
DO $$
DECLARE
    k record;
    v_orfas text;
BEGIN
    FOR k IN
        SELECT *
          FROM (VALUES
            ('compras.entrada_itens', 'fk_entrada_itens_entrada', 'RESTRICT'),
            ('compras.entrada_faturas', 'fk_entrada_faturas_entrada', 'CASCADE'),
            ('compras.divergencia_recebimento', 'fk_divergencia_recebimento_entrada', 'RESTRICT')
          ) AS v(tabela, nome, ao_apagar)
    LOOP
        -- A tenant without one of the tables gets the key where the table is.
        IF to_regclass(k.tabela) IS NULL OR to_regclass('compras.entrada') IS NULL THEN
            CONTINUE;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = k.tabela::regclass AND conname = k.nome) THEN
            EXECUTE format('ALTER TABLE %s ADD CONSTRAINT %I FOREIGN KEY (identrada) REFERENCES compras.entrada (id) '
                           'ON DELETE %s NOT VALID', k.tabela, k.nome, k.ao_apagar);
        END IF;
        IF EXISTS (SELECT 1 FROM pg_constraint
                    WHERE conrelid = k.tabela::regclass AND conname = k.nome AND NOT convalidated) THEN
            BEGIN
                EXECUTE format('ALTER TABLE %s VALIDATE CONSTRAINT %I', k.tabela, k.nome);
            EXCEPTION WHEN foreign_key_violation THEN
                EXECUTE format('SELECT string_agg(c.id::text, '','' ORDER BY c.id) FROM %s c '
                               'WHERE NOT EXISTS (SELECT 1 FROM compras.entrada e WHERE e.id = c.identrada)', k.tabela)
                   INTO v_orfas;
                RAISE WARNING '%: stored rows break it (% ids %); it holds for new writes only',
                    k.nome, k.tabela, v_orfas;
            END;
        END IF;
    END LOOP;
END
$$;

-- A title closed by an edit that lowered its value to what was already paid reopens, on the undo of that close, with
-- the value and balance it had before it: the settlement trigger keeps the value a close replaced beside the balance
-- it closed (on every other close the two values are the same).
ALTER TABLE financeiro.tb001 ADD COLUMN IF NOT EXISTS vlr_baixa NUMERIC(15,2);

CREATE OR REPLACE FUNCTION financeiro.tb001_saldo_da_baixa() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.status = 'F' AND OLD.status IN ('A', 'P', 'I') THEN
        NEW.vlrsld_baixa := OLD.vlrsld;
        NEW.vlr_baixa := OLD.vlr;
    END IF;
    RETURN NEW;
END
$$;
