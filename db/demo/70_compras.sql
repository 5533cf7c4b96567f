-- Demo purchasing of company 1: the Distribuidora Paulista supplies three products under its own codes, one
-- order is open with its lines and a draft receipt waits for its lines. Running the file again adds nothing.
INSERT INTO estoque.produto_fornecedores (codemp, codprd, codfrn, cod_frn, desc_frn, und_frn)
SELECT 1, p.cod, f.cod, v.cod_frn, v.desc_frn, v.und_frn
  FROM (VALUES ('PAR-M8', 'DP-1001', 'PARAFUSO SEXT INOX M8', 'un'),
               ('POR-M8', 'DP-1002', 'PORCA SEXT INOX M8', 'un'),
               ('CAB-25', 'DP-2001', 'CABO FLEX 2,5MM', 'm')) AS v (codint, cod_frn, desc_frn, und_frn)
  JOIN estoque.prdto p ON p.codemp = 1 AND p.codint = v.codint
  JOIN geral.frndor f ON f.nome = 'Distribuidora Paulista de Alimentos Ltda'
ON CONFLICT (codemp, codfrn, cod_frn) DO NOTHING;

DO $demo$
DECLARE
    v_frn integer;
    v_cmp integer;
BEGIN
    SELECT cod INTO v_frn FROM geral.frndor WHERE nome = 'Distribuidora Paulista de Alimentos Ltda';
    IF v_frn IS NULL OR EXISTS (SELECT 1 FROM compras.cmp WHERE idemp = 1 AND ndoc = 'PC-DEMO-1') THEN
        RETURN;
    END IF;
    INSERT INTO compras.cmp (idemp, idfrn, ndoc, serie, dtaemissao, dtaentrada, obs, vlrfrete, status, totvlrfrete)
    VALUES (1, v_frn, 'PC-DEMO-1', '1', CURRENT_DATE, CURRENT_DATE + 7, 'Pedido de demonstração', 15, 'A', 15)
    RETURNING id INTO v_cmp;
    INSERT INTO compras.cmpitens (idcmp, id, idprod, und, qtde, vlrunit, vlrdsc, vlrtot)
    SELECT v_cmp, v.n, p.cod, v.und, v.qtde, v.vlrunit, 0, v.qtde * v.vlrunit
      FROM (VALUES (1, 'PAR-M8', 'UN', 500, 0.35), (2, 'POR-M8', 'UN', 500, 0.15), (3, 'CAB-25', 'M', 100, 1.60))
           AS v (n, codint, und, qtde, vlrunit)
      JOIN estoque.prdto p ON p.codemp = 1 AND p.codint = v.codint;
    UPDATE compras.cmp c
       SET totvlrprod = s.prod, totvlrnota = s.prod + c.vlrfrete
      FROM (SELECT COALESCE(SUM(vlrtot), 0) AS prod FROM compras.cmpitens WHERE idcmp = v_cmp) s
     WHERE c.id = v_cmp;
    INSERT INTO compras.entrada (idemp, origem, tipo, status, idfrn, nome_frn, ndoc, dtaentrada, obs)
    VALUES (1, 'MANUAL', 'COM_NF', 'R', v_frn, 'Dist. Paulista', '4512', CURRENT_DATE, 'Entrada de demonstração');
END
$demo$;
