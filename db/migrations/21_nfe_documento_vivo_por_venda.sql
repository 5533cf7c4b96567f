-- A sale has at most one live NF-e/NFC-e (a draft, one out at the authority or an authorised one, of either model,
-- outside the bin): two at once can never both be made, restored or copied onto it. Sales that already hold more
-- than one keep them; only the first (an authorised one before the others) counts for the rule, so the index can
-- be built without touching what is stored.
DO $mig$
DECLARE
    v_alem INTEGER[];
BEGIN
    IF to_regclass('nfe.uq_nfe_venda_viva') IS NOT NULL THEN
        RETURN;
    END IF;
    SELECT array_agg(id ORDER BY id) INTO v_alem
      FROM (SELECT id, row_number() OVER (PARTITION BY idemp, idvnd
                                          ORDER BY COALESCE(situacao, '') = 'Autorizada' DESC, id) AS ordem
              FROM nfe.nfe
             WHERE idvnd IS NOT NULL AND COALESCE(status, 'A') <> 'L'
               AND COALESCE(situacao, '') NOT IN ('Cancelada', 'Denegada')) d
     WHERE ordem > 1;
    EXECUTE 'CREATE UNIQUE INDEX uq_nfe_venda_viva ON nfe.nfe (idemp, idvnd) '
         || 'WHERE idvnd IS NOT NULL AND COALESCE(status, ''A'') <> ''L'' '
         || 'AND COALESCE(situacao, '''') NOT IN (''Cancelada'', ''Denegada'')'
         || CASE WHEN v_alem IS NULL THEN ''
                 ELSE format(' AND id <> ALL (CAST(%L AS integer[]))', v_alem) END;
END
$mig$;
