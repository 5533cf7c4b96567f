ALTER TABLE nfe.nfeprod ALTER COLUMN idprod DROP NOT NULL;

-- Posts the stock exits of the product lines of one NF-e and marks it as posted.
CREATE OR REPLACE FUNCTION estoque.bxestnfe(idnfev integer DEFAULT NULL) RETURNS character varying
LANGUAGE plpgsql AS $fn$
DECLARE
    nota  nfe.nfe%ROWTYPE;
    item  record;
BEGIN
    SELECT * INTO nota FROM nfe.nfe WHERE id = idnfev;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'NFe nao localizado';
    END IF;
    FOR item IN SELECT p.idprod, p.qtda FROM nfe.nfeprod p WHERE p.idnfe = idnfev AND p.idprod IS NOT NULL ORDER BY p.id LOOP
        PERFORM estoque.antrsaidmov(nota.idemp, item.idprod, NULL, 1, item.qtda, 'S', NULL, NULL,
                                    'LANCAMENTO GERADO NA NFe', NULL, NULL, nota.id, NULL);
    END LOOP;
    UPDATE nfe.nfe SET bxestoque = 'S' WHERE id = idnfev;
    RETURN '';
END
$fn$;
