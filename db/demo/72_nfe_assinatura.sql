-- The demo NF-e ready to sign: its items are demo products with NCM and bar code, and its cNF is fixed.
UPDATE nfe.nfeprod i
   SET idprod = p.cod, nomeprd = p.nome, codbarras = p.codbrras, ncm = p.ncm
  FROM nfe.nfe n, estoque.prdto p
 WHERE n.id = i.idnfe AND n.idemp = 1 AND n.origem = 'demo' AND i.idprod IS NULL
   AND p.codemp = 1
   AND p.codint = CASE WHEN i.nomeprd LIKE 'Caneta%' THEN 'PAR-M8' ELSE 'FIT-20' END;
UPDATE nfe.nfe SET cnf = 12345678 WHERE idemp = 1 AND origem = 'demo' AND cnf IS NULL;
