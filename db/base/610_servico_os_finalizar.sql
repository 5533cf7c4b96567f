-- What finishing a service order posts names the order, so its cancellation finds and takes back exactly that.
ALTER TABLE vendas.extrcaixafrmpgto ADD COLUMN IF NOT EXISTS codos INTEGER;
ALTER TABLE vendas.extrcx ADD COLUMN IF NOT EXISTS codos INTEGER;
ALTER TABLE financeiro.tb001 ADD COLUMN IF NOT EXISTS idos INTEGER;
CREATE INDEX IF NOT EXISTS idx_extrcaixafrmpgto_codos ON vendas.extrcaixafrmpgto (codos);
CREATE INDEX IF NOT EXISTS idx_extrcx_codos ON vendas.extrcx (codos);
CREATE INDEX IF NOT EXISTS idx_tb001_idos ON financeiro.tb001 (idos);

-- Finishing a service order against a cash session, as the point of sale finishes an order. With the order row
-- locked, an order that is missing, of another company, already finished (F) or cancelled (X), or a session that
-- is not open or not of the company, answers why and changes nothing. Otherwise each open payment form above 0
-- is posted: a form paid now (due on or before the settlement date, and neither the boleto nor the carteira form
-- of the company's parameters) becomes a cash line of the session, the others receivable titles; the cash lines
-- get one cash statement line. The forms are marked as posted to the session and the order is left in F.
-- Returns 'OK' when it finished the order.
CREATE OR REPLACE FUNCTION vendas.f_fnlos(
    p_codemp INTEGER, p_coduser INTEGER, p_codos INTEGER, p_idcxvnd INTEGER, p_data DATE, p_obs TEXT
)
RETURNS TABLE (resultado TEXT) LANGUAGE plpgsql AS $fn$
DECLARE
    v_os RECORD;
    v_par RECORD;
    v_f RECORD;
    v_dinheiro NUMERIC := 0;
BEGIN
    IF NOT public.f_data_postavel(p_data) THEN
        RAISE EXCEPTION 'Data de baixa inválida: %', p_data;
    END IF;
    SELECT cod, staos, codcli INTO v_os FROM servico.os WHERE cod = p_codos AND codemp = p_codemp FOR UPDATE;
    IF NOT FOUND THEN
        RETURN QUERY SELECT CAST('OS não encontrada' AS TEXT);
        RETURN;
    END IF;
    IF v_os.staos = 'F' THEN
        RETURN QUERY SELECT CAST('OS já está finalizada' AS TEXT);
        RETURN;
    END IF;
    IF v_os.staos = 'X' THEN
        RETURN QUERY SELECT CAST('OS cancelada não pode ser finalizada' AS TEXT);
        RETURN;
    END IF;
    PERFORM 1 FROM vendas.ctrlcx s
      WHERE s.cod = p_idcxvnd AND s.codemp = p_codemp AND (s.status = 'A' OR s.dtafch IS NULL) FOR SHARE;
    IF NOT FOUND THEN
        RETURN QUERY SELECT CAST('caixa fechado ou inexistente' AS TEXT);
        RETURN;
    END IF;

    SELECT COALESCE(idtipcnt_bol, 0) AS bol, COALESCE(idtipcnt_carteira, 0) AS cart
      INTO v_par FROM vendas.parametros WHERE idemp = p_codemp ORDER BY id LIMIT 1;
    IF NOT FOUND THEN
        SELECT 0 AS bol, 0 AS cart INTO v_par;
    END IF;

    FOR v_f IN
        SELECT x.codfrmpgto, x.vlrtot, COALESCE(x.dtavnc, p_data) AS dtavnc, x.ndoc, k.prazo,
               row_number() OVER w AS prc, count(*) OVER w AS totprc
          FROM servico.extrcxfrmpgto x
         CROSS JOIN LATERAL (SELECT COALESCE(x.dtavnc, p_data) > p_data
                                    OR (COALESCE(x.codfrmpgto, 0) IN (NULLIF(v_par.bol, 0), NULLIF(v_par.cart, 0)))
                                       IS TRUE AS prazo) k
         WHERE x.codos = p_codos AND x.codextr IS NULL AND COALESCE(x.vlrtot, 0) > 0
        WINDOW w AS (PARTITION BY k.prazo ORDER BY COALESCE(x.dtavnc, p_data), x.cod
                     ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)
         ORDER BY COALESCE(x.dtavnc, p_data), x.cod
    LOOP
        IF v_f.prazo THEN
            INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idtipdoc, dtaemiss, dtavnc, vlr, vlrsld,
                                          histcmp, ndoc, tipfav, idfav, prc, totprc, idos)
            VALUES (p_codemp, p_coduser, 'C', 'A', v_f.codfrmpgto, p_data, v_f.dtavnc, v_f.vlrtot, v_f.vlrtot,
                    'OS #' || p_codos, NULLIF(v_f.ndoc, ''), 'C', v_os.codcli, v_f.prc, v_f.totprc, p_codos);
        ELSE
            INSERT INTO vendas.extrcaixafrmpgto (codctrlcx, codfrmpgto, stadebcrd, vlrtot, codos, dtavnc)
            VALUES (p_idcxvnd, v_f.codfrmpgto, 'C', v_f.vlrtot, p_codos, v_f.dtavnc);
            v_dinheiro := v_dinheiro + v_f.vlrtot;
        END IF;
    END LOOP;
    IF v_dinheiro > 0 THEN
        INSERT INTO vendas.extrcx (codemp, codctrlcx, coduser, dtalnc, hrslnc, vlrtot, vlrdsc, vlrtotliq, stadebcrd,
                                   hist, codcli, ndoc, codos)
        VALUES (p_codemp, p_idcxvnd, p_coduser, p_data, now(), v_dinheiro, 0, v_dinheiro, 'C', 'OS #' || p_codos,
                v_os.codcli, '000.' || p_codos, p_codos);
    END IF;
    UPDATE servico.extrcxfrmpgto SET codextr = p_idcxvnd WHERE codos = p_codos AND codextr IS NULL;
    UPDATE servico.os SET staos = 'F', dtafch = p_data WHERE cod = p_codos;
    RETURN QUERY SELECT CAST('OK' AS TEXT);
END
$fn$;
