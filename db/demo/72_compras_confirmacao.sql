-- Demo receipt of company 1 awaiting confirmation: an invoice of the Distribuidora Paulista with two matched lines
-- and two instalments, ready for "entrada.confirmar". Running the file again adds nothing.
DO $demo$
DECLARE
    v_frn integer;
    v_ent integer;
BEGIN
    SELECT cod INTO v_frn FROM geral.frndor WHERE nome = 'Distribuidora Paulista de Alimentos Ltda';
    IF v_frn IS NULL OR EXISTS (SELECT 1 FROM compras.entrada WHERE idemp = 1 AND ndoc = '4530') THEN
        RETURN;
    END IF;
    INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, dtaemissao, obs,
                                 totvlrprod, totvlrnota)
    VALUES (1, 'MANUAL', 'COM_NF', 'A', v_frn, 'Dist. Paulista', '4530', CURRENT_DATE, CURRENT_DATE - 1,
            'Entrada aguardando confirmação', 250, 250)
    RETURNING id INTO v_ent;
    INSERT INTO compras.entrada_itens (identrada, orig_codigo, orig_desc, orig_unidade, orig_cfop, cfop_entrada,
                                       orig_qtde, orig_vlrunit, codprd, resolver_status, resolver_matched_by, qtde,
                                       vlrunit, vlrtot)
    SELECT v_ent, v.cod_frn, v.descr, 'UN', '5102', '1102', v.qtde, v.vlrunit, p.cod, 'MATCH_EXACT',
           'FORNECEDOR_CODIGO', v.qtde, v.vlrunit, v.qtde * v.vlrunit
      FROM (VALUES (1, 'PAR-M8', 'DP-1001', 'PARAFUSO SEXT INOX M8', 500, 0.35),
                   (2, 'POR-M8', 'DP-1002', 'PORCA SEXT INOX M8', 500, 0.15)) AS v (n, codint, cod_frn, descr, qtde, vlrunit)
      JOIN estoque.prdto p ON p.codemp = 1 AND p.codint = v.codint
     ORDER BY v.n;
    INSERT INTO compras.entrada_faturas (identrada, idemp, ndup, dtavnc, vlr, tipo, tpag)
    VALUES (v_ent, 1, '4530/1', CURRENT_DATE + 30, 125, 'prazo', '15'),
           (v_ent, 1, '4530/2', CURRENT_DATE + 60, 125, 'prazo', '15');
END
$demo$;
