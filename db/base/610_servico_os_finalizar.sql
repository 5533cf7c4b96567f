-- Finishing a service order against a cash session: when the session is open and belongs to the company, the
-- order's open payment forms are marked as posted to it and the order is left in F; otherwise nothing changes,
-- and the caller, which reads the status back, reports the order as not finished.
CREATE OR REPLACE FUNCTION vendas.f_fnlos(
    p_codemp INTEGER, p_coduser INTEGER, p_codos INTEGER, p_idcxvnd INTEGER, p_data DATE, p_obs TEXT
)
RETURNS TABLE (resultado TEXT) LANGUAGE plpgsql AS $fn$
BEGIN
    PERFORM 1 FROM vendas.ctrlcx s
      WHERE s.cod = p_idcxvnd AND s.codemp = p_codemp AND (s.status = 'A' OR s.dtafch IS NULL);
    IF NOT FOUND THEN
        RETURN QUERY SELECT CAST('caixa fechado ou inexistente' AS TEXT);
        RETURN;
    END IF;
    PERFORM 1 FROM servico.os WHERE cod = p_codos AND codemp = p_codemp FOR UPDATE;
    IF NOT FOUND THEN
        RETURN QUERY SELECT CAST('OS não encontrada' AS TEXT);
        RETURN;
    END IF;
    UPDATE servico.extrcxfrmpgto SET codextr = p_idcxvnd WHERE codos = p_codos AND codextr IS NULL;
    UPDATE servico.os SET staos = 'F', dtafch = p_data WHERE cod = p_codos;
    RETURN QUERY SELECT CAST('OK' AS TEXT);
END
$fn$;
