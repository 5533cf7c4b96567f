-- Demo stock: opening entries for the demo products on the company's first location, a sale, and one open entry
-- document. Runs once: nothing is added when the company already has movements.
INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, qtdent, qtdesda, histcmp, dtaent)
SELECT p.codemp, p.cod, l.cod, 1, 50 + (p.cod % 7) * 10, 0, 'Saldo inicial', CURRENT_DATE
  FROM estoque.prdto p
  JOIN LATERAL (SELECT cod FROM estoque.locstq WHERE codemp = p.codemp ORDER BY cod LIMIT 1) l ON TRUE
 WHERE p.codemp = 1
   AND NOT EXISTS (SELECT 1 FROM estoque.mvprd m WHERE m.codemp = 1);

INSERT INTO estoque.mvprd (codemp, codprd, codlcstq, coduser, qtdent, qtdesda, histcmp)
SELECT m.codemp, m.codprd, m.codlcstq, 1, 0, 3, 'Saída para demonstração'
  FROM estoque.mvprd m
 WHERE m.codemp = 1 AND m.histcmp = 'Saldo inicial'
   AND NOT EXISTS (SELECT 1 FROM estoque.mvprd x WHERE x.codemp = 1 AND x.histcmp = 'Saída para demonstração');

WITH doc AS (
    INSERT INTO estoque.entsdaprd (codemp, staentsda, staabrfch, codlcstq, numdoc, cmphist, coduser)
    SELECT 1, 'E', 'A', l.cod, 'DEMO-1', 'Reposição de demonstração', 1
      FROM (SELECT cod FROM estoque.locstq WHERE codemp = 1 ORDER BY cod LIMIT 1) l
     WHERE NOT EXISTS (SELECT 1 FROM estoque.entsdaprd WHERE codemp = 1 AND numdoc = 'DEMO-1')
    RETURNING cod
)
INSERT INTO estoque.entsdaprditens (codentsdaprd, codprd, qtde)
SELECT doc.cod, p.cod, 12
  FROM doc
  CROSS JOIN LATERAL (SELECT cod FROM estoque.prdto WHERE codemp = 1 ORDER BY cod LIMIT 2) p;
