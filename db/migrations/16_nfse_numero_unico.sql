-- One NFS-e per municipal number of a company. A database that already holds a number twice keeps its rows as they
-- are and loads without the index (a warning names it); the server refuses a reply's number another NFS-e holds.
DO $nfse$
BEGIN
    IF to_regclass('nfse.nfse') IS NULL THEN
        RETURN;
    END IF;
    BEGIN
        CREATE UNIQUE INDEX IF NOT EXISTS uq_nfse_numero_nfse ON nfse.nfse (idemp, numero_nfse)
            WHERE COALESCE(numero_nfse, '') <> '';
    EXCEPTION WHEN unique_violation THEN
        RAISE WARNING 'uq_nfse_numero_nfse não criado: há números de NFS-e repetidos';
    END;
END
$nfse$;
