-- Demo products of company 1 with a category, two price tables and their prices. Running it again adds nothing.
INSERT INTO estoque.ctaprd (codgrpprd, codsubgrpprd, codemp, nome, codcfc)
SELECT 1, 1, 1, v.nome, '00.00.000'
  FROM (VALUES ('Ferragens'), ('Elétrica')) AS v (nome)
 WHERE NOT EXISTS (SELECT 1 FROM estoque.ctaprd c WHERE c.codemp = 1 AND c.nome = v.nome);

INSERT INTO estoque.prdto (codemp, nome, tipitns, codbrras, codint, codund, codctaprd, vlrvnd, vlrcustounit, ncm,
                           multemp, staprod, stactrlsldo, stqngtv, undcnv)
SELECT 1, v.nome, '0', v.gtin, v.codint, (SELECT min(u.cod) FROM estoque.und u WHERE u.nome = v.und),
       (SELECT min(c.cod) FROM estoque.ctaprd c WHERE c.codemp = 1 AND c.nome = v.categoria),
       v.preco, v.custo, v.ncm, 'F', TRUE, TRUE, 'N', 1
  FROM (VALUES ('Parafuso sextavado inox M8', '7891000100010', 'PAR-M8', 'UN', 'Ferragens', 0.90, 0.35, '73181500'),
               ('Porca sextavada inox M8', '7891000100027', 'POR-M8', 'UN', 'Ferragens', 0.45, 0.15, '73181600'),
               ('Cabo flexível 2,5 mm', '7891000100034', 'CAB-25', 'M', 'Elétrica', 3.20, 1.60, '85444900'),
               ('Disjuntor bipolar 32 A', '7891000100041', 'DIS-32', 'UN', 'Elétrica', 48.00, 27.50, '85362000'),
               ('Fita isolante 20 m', '7891000100058', 'FIT-20', 'UN', 'Elétrica', 9.90, 4.10, '39199090'))
       AS v (nome, gtin, codint, und, categoria, preco, custo, ncm)
 WHERE NOT EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.codemp = 1 AND p.codint = v.codint);

INSERT INTO estoque.tbprc (codemp, cod, nome, dscmax, tipvlr, updvlr, tipfnc)
VALUES (1, 1, 'Varejo', 5, 'C', 0, 0), (1, 2, 'Atacado', 10, 'R', 8, 1)
ON CONFLICT DO NOTHING;

-- The default price of each product and its wholesale price.
INSERT INTO estoque.prdprc (codprd, codemp, codtbprc, vlrprc, vlrcustounit)
SELECT p.cod, 1, t.codtbprc, round(p.vlrvnd * t.fator, 2), p.vlrcustounit
  FROM estoque.prdto p
 CROSS JOIN (VALUES (NULL::integer, 1.00), (2, 0.92)) AS t (codtbprc, fator)
 WHERE p.codemp = 1 AND p.codint IN ('PAR-M8', 'POR-M8', 'CAB-25', 'DIS-32', 'FIT-20')
   AND NOT EXISTS (SELECT 1 FROM estoque.prdprc r
                    WHERE r.codprd = p.cod AND r.codemp = 1 AND r.codtbprc IS NOT DISTINCT FROM t.codtbprc);
