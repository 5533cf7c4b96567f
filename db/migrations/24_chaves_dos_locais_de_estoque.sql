-- A stock document and an inventory count name their location through a key: a location they name is not deleted,
-- and one deleted meanwhile makes the write that names it fail instead of posting stock into a place that no
-- longer exists. Each key is added NOT VALID, so it holds for new writes and deletes at once even where stored
-- rows name a missing location, and is validated when the stored rows allow it; a key left unvalidated is reported
-- after the run (pg_constraint.convalidated) and its rows named here.
CREATE INDEX IF NOT EXISTS idx_entsdaprd_codlcstq ON estoque.entsdaprd (codlcstq);
CREATE INDEX IF NOT EXISTS idx_inventario_codlcstq ON estoque.inventario (codlcstq);

DO $$
DECLARE
    k record;
    orfaos text;
BEGIN
    FOR k IN
        SELECT *
          FROM (VALUES
            ('estoque.entsdaprd', 'fk_entsdaprd_local', 'codlcstq'),
            ('estoque.inventario', 'fk_inventario_local', 'codlcstq')
          ) AS v(tabela, nome, coluna)
    LOOP
        IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = k.tabela::regclass AND conname = k.nome) THEN
            EXECUTE format('ALTER TABLE %s ADD CONSTRAINT %I FOREIGN KEY (%I) REFERENCES estoque.locstq (cod) NOT VALID',
                           k.tabela, k.nome, k.coluna);
        END IF;
        IF EXISTS (SELECT 1 FROM pg_constraint
                    WHERE conrelid = k.tabela::regclass AND conname = k.nome AND NOT convalidated) THEN
            BEGIN
                EXECUTE format('ALTER TABLE %s VALIDATE CONSTRAINT %I', k.tabela, k.nome);
            EXCEPTION WHEN foreign_key_violation THEN
                EXECUTE format('SELECT string_agg(t.cod::text, '','' ORDER BY t.cod) FROM %s t
                                 WHERE t.%I IS NOT NULL
                                   AND NOT EXISTS (SELECT 1 FROM estoque.locstq l WHERE l.cod = t.%I)',
                               k.tabela, k.coluna, k.coluna) INTO orfaos;
                RAISE WARNING '%: rows % name a missing stock location; the key holds for new writes only',
                    k.nome, orfaos;
            END;
        END IF;
    END LOOP;
END
$$;
