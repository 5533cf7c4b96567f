-- Taking back what finishing posted keeps the ledgers' history: a receivable is marked cancelled ('C', which no
-- bin restores), and a cash line or cash statement line gets a counter-row of the opposite amount (codestorno
-- names the line it reverses; a line is reversed once). The counter-row goes into the line's session while it is
-- open, else into the open session of the same register: a closed session was counted, so its lines never change.
ALTER TABLE vendas.extrcaixafrmpgto ADD COLUMN IF NOT EXISTS codestorno INTEGER;
ALTER TABLE vendas.extrcx ADD COLUMN IF NOT EXISTS codestorno INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS uq_extrcaixafrmpgto_codestorno ON vendas.extrcaixafrmpgto (codestorno)
    WHERE codestorno IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uq_extrcx_codestorno ON vendas.extrcx (codestorno) WHERE codestorno IS NOT NULL;

-- The session a counter-row of a line of session p_codctrlcx goes into: that session while it is open, else the
-- register's open session (the newest). Both are locked against a closing meanwhile. No open session: refused.
CREATE OR REPLACE FUNCTION financeiro.sessao_estorno(p_idemp INTEGER, p_codctrlcx INTEGER)
RETURNS INTEGER LANGUAGE plpgsql AS $fn$
DECLARE
    v_s RECORD;
    v_destino INTEGER;
BEGIN
    SELECT s.cod, s.codcx, (s.status = 'A' OR s.dtafch IS NULL) AS aberta INTO v_s
      FROM vendas.ctrlcx s WHERE s.cod = p_codctrlcx FOR SHARE;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    IF v_s.aberta THEN
        RETURN v_s.cod;
    END IF;
    SELECT a.cod INTO v_destino FROM vendas.ctrlcx a
     WHERE a.codcx = v_s.codcx AND a.codemp = p_idemp AND (a.status = 'A' OR a.dtafch IS NULL)
     ORDER BY a.dtabrt DESC NULLS LAST, a.cod DESC
     LIMIT 1
       FOR SHARE;
    IF v_destino IS NULL THEN
        RAISE EXCEPTION 'Caixa % sem sessão aberta para receber o estorno (a sessão % está fechada)',
            v_s.codcx, v_s.cod;
    END IF;
    RETURN v_destino;
END
$fn$;

-- Takes back the money one sale (p_codvnd) or one service order (p_codos) of the company posted; the caller holds
-- the sale's or order's row lock. The origin's titles, of whatever kind, are locked first: when one is paid in part or
-- whole ('P', 'F') nothing changes and the answer is 'BAIXADO' (its settlement must be undone first). Otherwise every
-- title not yet cancelled becomes 'C' with nothing left open (its face value stays), and every cash line and
-- cash statement line of the origin that is neither a counter-row nor reversed yet gets its counter-row (in an open
-- session, financeiro.sessao_estorno). Returns '' when done.
CREATE OR REPLACE FUNCTION financeiro.estornar_origem(
    p_idemp INTEGER, p_iduser INTEGER, p_codvnd INTEGER, p_codos INTEGER
)
RETURNS TEXT LANGUAGE plpgsql AS $fn$
BEGIN
    PERFORM 1 FROM financeiro.tb001 t
      WHERE t.idemp = p_idemp AND (t.idvnd = p_codvnd OR t.idos = p_codos)
      ORDER BY t.id
        FOR UPDATE;
    IF EXISTS (SELECT 1 FROM financeiro.tb001 t
                WHERE t.idemp = p_idemp AND (t.idvnd = p_codvnd OR t.idos = p_codos)
                  AND t.status IN ('P', 'F')) THEN
        RETURN 'BAIXADO';
    END IF;
    UPDATE financeiro.tb001 t
       SET status = 'C', vlrsld = 0, iduserdel = p_iduser,
           log = COALESCE(t.log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Estornado pelo usuário '
                 || CAST(p_iduser AS text)
     WHERE t.idemp = p_idemp AND (t.idvnd = p_codvnd OR t.idos = p_codos) AND t.status <> 'C';

    PERFORM 1 FROM vendas.extrcaixafrmpgto x JOIN vendas.ctrlcx s ON s.cod = x.codctrlcx AND s.codemp = p_idemp
      WHERE x.codvnd = p_codvnd OR x.codos = p_codos
      ORDER BY x.cod
        FOR UPDATE OF x;
    INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot, codvnd, codos, dtavnc, codestorno)
    SELECT financeiro.sessao_estorno(p_idemp, x.codctrlcx), x.codfrmpgto, x.stadebcrd, -x.vlrtot, x.codvnd, x.codos,
           x.dtavnc, x.cod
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
    SELECT e.codemp, financeiro.sessao_estorno(p_idemp, e.codctrlcx), p_iduser, CURRENT_DATE, now(), -e.vlrtot,
           -e.vlrdsc, -e.vlrtotliq, e.stadebcrd,
           left('Estorno ' || COALESCE(e.hist, ''), 200), e.codvnd, e.codcli, e.ndoc, e.codos, e.cod
      FROM vendas.extrcx e
     WHERE e.codemp = p_idemp AND (e.codvnd = p_codvnd OR e.codos = p_codos) AND e.codestorno IS NULL
       AND NOT EXISTS (SELECT 1 FROM vendas.extrcx r WHERE r.codestorno = e.cod)
     ORDER BY e.cod;
    RETURN '';
END
$fn$;
