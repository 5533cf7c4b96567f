-- Due dates computed from a base date and a term (order and portal instalments, point-of-sale and service-order
-- payment forms, purchase invoices, titles) stay within the years the server's readers accept: a due date past
-- 9999-12-31 could be stored but never read back, listed or sent. Added NOT VALID and validated when the stored rows
-- allow it, as the foreign keys are.
DO $$
DECLARE
    k record;
BEGIN
    FOR k IN
        SELECT *
          FROM (VALUES
            ('financeiro.tb001', 'ck_tb001_dtavnc'),
            ('vendas.extrcxfrmpgto', 'ck_extrcxfrmpgto_dtavnc'),
            ('vendas.extrcaixafrmpgto', 'ck_extrcaixafrmpgto_dtavnc'),
            ('servico.extrcxfrmpgto', 'ck_os_extrcxfrmpgto_dtavnc'),
            ('compras.entrada_faturas', 'ck_entrada_faturas_dtavnc')
          ) AS v(tabela, nome)
    LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = k.tabela::regclass AND conname = k.nome) THEN
            EXECUTE format('ALTER TABLE %s ADD CONSTRAINT %I CHECK (public.f_data_postavel(dtavnc)) NOT VALID',
                           k.tabela, k.nome);
        END IF;
        BEGIN
            EXECUTE format('ALTER TABLE %s VALIDATE CONSTRAINT %I', k.tabela, k.nome);
        EXCEPTION WHEN check_violation THEN
            RAISE WARNING '%: stored rows fall outside the readable dates; the check holds for new writes only', k.nome;
        END;
    END LOOP;
END
$$;
