-- Taking back what finishing posted keeps the ledgers' history: a receivable is marked cancelled ('C', which no
-- bin restores), and a cash line or cash statement line gets a counter-row of the opposite amount in its own
-- session (codestorno names the line it reverses; a line is reversed once). Sums over a session stay right as
-- they are: the line and its counter-row add up to nothing.
ALTER TABLE vendas.extrcaixafrmpgto ADD COLUMN IF NOT EXISTS codestorno INTEGER;
ALTER TABLE vendas.extrcx ADD COLUMN IF NOT EXISTS codestorno INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uq_extrcaixafrmpgto_codestorno ON vendas.extrcaixafrmpgto (codestorno)
    WHERE codestorno IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_extrcx_codestorno ON vendas.extrcx (codestorno) WHERE codestorno IS NOT NULL;

-- Takes back the money one sale (p_codvnd) or one service order (p_codos) of the company posted; the caller holds
-- the sale's or order's row lock. The origin's receivables are locked first: when one is paid in part or whole
-- ('P', 'F') nothing changes and the answer is 'BAIXADO' (its settlement must be undone first). Otherwise every
-- receivable not yet cancelled becomes 'C' with nothing left open (its face value stays), and every cash line and
-- cash statement line of the origin that is neither a counter-row nor reversed yet gets its counter-row. Returns ''
-- when done.
CREATE OR REPLACE FUNCTION financeiro.estornar_origem(
    p_idemp INTEGER, p_iduser INTEGER, p_codvnd INTEGER, p_codos INTEGER
)
RETURNS TEXT LANGUAGE plpgsql AS $fn$
BEGIN
    PERFORM 1 FROM financeiro.tb001 t
      WHERE t.idemp = p_idemp AND t.tiplnc = 'C' AND (t.idvnd = p_codvnd OR t.idos = p_codos)
      ORDER BY t.id
        FOR UPDATE;
    IF EXISTS (SELECT 1 FROM financeiro.tb001 t
                WHERE t.idemp = p_idemp AND t.tiplnc = 'C' AND (t.idvnd = p_codvnd OR t.idos = p_codos)
                  AND t.status IN ('P', 'F')) THEN
        RETURN 'BAIXADO';
    END IF;
    UPDATE financeiro.tb001 t
       SET status = 'C', vlrsld = 0, iduserdel = p_iduser,
           log = COALESCE(t.log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Estornado pelo usuário '
                 || CAST(p_iduser AS text)
     WHERE t.idemp = p_idemp AND t.tiplnc = 'C' AND (t.idvnd = p_codvnd OR t.idos = p_codos) AND t.status <> 'C';

    PERFORM 1 FROM vendas.extrcaixafrmpgto x JOIN vendas.ctrlcx s ON s.cod = x.codctrlcx AND s.codemp = p_idemp
      WHERE x.codvnd = p_codvnd OR x.codos = p_codos
      ORDER BY x.cod
        FOR UPDATE OF x;
    INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot, codvnd, codos, dtavnc, codestorno)
    SELECT x.codctrlcx, x.codfrmpgto, x.stadebcrd, -x.vlrtot, x.codvnd, x.codos, x.dtavnc, x.cod
      FROM vendas.extrcaixafrmpgto x
      JOIN vendas.ctrlcx s ON s.cod = x.codctrlcx AND s.codemp = p_idemp
     WHERE (x.codvnd = p_codvnd OR x.codos = p_codos) AND x.codestorno IS NULL
       AND NOT EXISTS (SELECT 1 FROM vendas.extrcaixafrmpgto r WHERE r.codestorno = x.cod)
     ORDER BY x.cod;

    PERFORM 1 FROM vendas.extrcx e
      WHERE e.codemp = p_idemp AND (e.codvnd = p_codvnd OR e.codos = p_codos)
      ORDER BY e.cod
        FOR UPDATE;
    INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd, hist,
                               codvnd, codcli, ndoc, codos, codestorno)
    SELECT e.codemp, e.codctrlcx, p_iduser, CURRENT_DATE, now(), -e.vlrtot, -e.vlrdsc, -e.vlrtotliq, e.stadebcrd,
           left('Estorno ' || COALESCE(e.hist, ''), 200), e.codvnd, e.codcli, e.ndoc, e.codos, e.cod
      FROM vendas.extrcx e
     WHERE e.codemp = p_idemp AND (e.codvnd = p_codvnd OR e.codos = p_codos) AND e.codestorno IS NULL
       AND NOT EXISTS (SELECT 1 FROM vendas.extrcx r WHERE r.codestorno = e.cod)
     ORDER BY e.cod;
    RETURN '';
END
$fn$;
