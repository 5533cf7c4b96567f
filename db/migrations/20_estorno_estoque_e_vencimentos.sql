-- What the server relies on that tenants made from an older base schema lack; this migration holds it from here on
-- (the base schema no longer makes it). Every step is idempotent: over a tenant that already has any of it, that part
-- changes nothing.

-- A stock counter-movement names the movement it takes back (codestorno): a movement is taken back once, and the
-- pair stays in the ledger, so every balance (the sums and estoque.prdtosald) reads the result.
ALTER TABLE estoque.mvprd ADD COLUMN IF NOT EXISTS codestorno INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uq_mvprd_codestorno ON estoque.mvprd (codestorno) WHERE codestorno IS NOT NULL;

-- Reverses the postings of finished documents and reopens them. Each movement of the document that is neither a
-- counter-movement nor taken back yet gets its counter-movement (quantities swapped, "Estorno documento #N"), so a
-- document finished again and undone again takes back only its new posting. A sale's movements joined to the
-- document stay: they are the sale's, taken back only through it.
CREATE OR REPLACE FUNCTION estoque.desfazfin_entsda(ids text, iduser integer)
RETURNS integer
LANGUAGE plpgsql AS $fn$
DECLARE
    v_ids integer[] := ids::integer[];
    v_docs integer[];
BEGIN
    SELECT array_agg(cod) INTO v_docs
      FROM (SELECT cod FROM estoque.entsdaprd WHERE cod = ANY (v_ids) AND staabrfch = 'F' ORDER BY cod FOR UPDATE) d;
    IF v_docs IS NULL THEN
        RETURN 0;
    END IF;
    PERFORM 1 FROM estoque.mvprd WHERE codentsdaprd = ANY (v_docs) ORDER BY cod FOR UPDATE;
    INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, dtacad, hrscad, dtaent, qtdent, qtdesda, histcmp,
                               lote, lotefab, loteval, idsetor, codentsdaprd, codhstpd, codestorno)
    SELECT m.codemp, m.codprd, m.codlcstq, iduser, CURRENT_DATE, LOCALTIME, CURRENT_DATE, m.qtdesda, m.qtdent,
           'Estorno documento #' || m.codentsdaprd, m.lote, m.lotefab, m.loteval, m.idsetor, m.codentsdaprd,
           m.codhstpd, m.cod
      FROM estoque.mvprd m
     WHERE m.codentsdaprd = ANY (v_docs) AND m.codvnd IS NULL AND m.iditensvnd IS NULL AND m.codestorno IS NULL
       AND NOT EXISTS (SELECT 1 FROM estoque.mvprd r WHERE r.codestorno = m.cod)
     ORDER BY m.cod;
    UPDATE estoque.entsdaprd SET staabrfch = 'A', protocolo = NULL, coduser = iduser WHERE cod = ANY (v_docs);
    RETURN cardinality(v_docs);
END
$fn$;

-- A title's boleto number is kept whole, and no first use of the boleto rules has to widen this column of the table
-- every posting locks. A column a view of the tenant's own depends on stays as it is (the boleto rules widen it
-- when they can).
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM information_schema.columns
                WHERE table_schema = 'financeiro' AND table_name = 'tb001' AND column_name = 'nosso_numero_boleto'
                  AND data_type <> 'text') THEN
        BEGIN
            ALTER TABLE financeiro.tb001 ALTER COLUMN nosso_numero_boleto TYPE text;
        EXCEPTION WHEN feature_not_supported OR dependent_objects_still_exist THEN
            RAISE WARNING 'financeiro.tb001.nosso_numero_boleto: kept as it is (%)', SQLERRM;
        END;
    END IF;
END
$$;

-- Due dates computed from a base date and a term (order and portal instalments, point-of-sale and service-order
-- payment forms, purchase invoices, titles) stay within the years the server's readers accept: a due date past
-- 9999-12-31 could be stored but never read back, listed or sent. A posted stock movement keeps the document it
-- joined (a sale's reversal, an undone finishing). Each rule is added NOT VALID, so it holds for new writes at once
-- even where stored rows break it, and is validated when the stored rows allow it; one left unvalidated is reported
-- after the run (pg_constraint.convalidated).
DO $$
DECLARE
    k record;
BEGIN
    FOR k IN
        SELECT *
          FROM (VALUES
            ('financeiro.tb001', 'ck_tb001_dtavnc', 'CHECK (public.f_data_postavel(dtavnc))'),
            ('vendas.extrcxfrmpgto', 'ck_extrcxfrmpgto_dtavnc', 'CHECK (public.f_data_postavel(dtavnc))'),
            ('vendas.extrcaixafrmpgto', 'ck_extrcaixafrmpgto_dtavnc', 'CHECK (public.f_data_postavel(dtavnc))'),
            ('servico.extrcxfrmpgto', 'ck_os_extrcxfrmpgto_dtavnc', 'CHECK (public.f_data_postavel(dtavnc))'),
            ('compras.entrada_faturas', 'ck_entrada_faturas_dtavnc', 'CHECK (public.f_data_postavel(dtavnc))'),
            ('estoque.mvprd', 'fk_mvprd_documento', 'FOREIGN KEY (codentsdaprd) REFERENCES estoque.entsdaprd (cod)')
          ) AS v(tabela, nome, definicao)
    LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = k.tabela::regclass AND conname = k.nome) THEN
            EXECUTE format('ALTER TABLE %s ADD CONSTRAINT %I %s NOT VALID', k.tabela, k.nome, k.definicao);
        END IF;
        IF EXISTS (SELECT 1 FROM pg_constraint
                    WHERE conrelid = k.tabela::regclass AND conname = k.nome AND NOT convalidated) THEN
            BEGIN
                EXECUTE format('ALTER TABLE %s VALIDATE CONSTRAINT %I', k.tabela, k.nome);
            EXCEPTION WHEN check_violation OR foreign_key_violation THEN
                RAISE WARNING '%: stored rows break it; it holds for new writes only', k.nome;
            END;
        END IF;
    END LOOP;
END
$$;
