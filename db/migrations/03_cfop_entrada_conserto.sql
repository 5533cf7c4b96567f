DO $migration$
DECLARE
    seq text;
BEGIN
    IF to_regclass('tributacao.cfop') IS NULL THEN
        RETURN;
    END IF;
    seq := pg_get_serial_sequence('tributacao.cfop', 'id');
    IF seq IS NULL AND to_regclass('tributacao.cfop_id_seq') IS NOT NULL THEN
        seq := 'tributacao.cfop_id_seq';
    END IF;
    IF seq IS NOT NULL THEN
        EXECUTE format('SELECT setval(%L, COALESCE(MAX(id),0)+1, false) FROM tributacao.cfop', seq);
    END IF;
    INSERT INTO tributacao.cfop (codemp, codop, nome)
    SELECT 1, 1915, '1915 - ENTRADA P/ CONSERTO DENTRO DO ESTADO'
     WHERE NOT EXISTS (SELECT 1 FROM tributacao.cfop WHERE codop = 1915);
    INSERT INTO tributacao.cfop (codemp, codop, nome)
    SELECT 1, 2915, '2915 - ENTRADA P/ CONSERTO FORA DO ESTADO'
     WHERE NOT EXISTS (SELECT 1 FROM tributacao.cfop WHERE codop = 2915);
END
$migration$;
