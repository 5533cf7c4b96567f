-- Two demo cash registers of company 1. Running it again adds nothing.
INSERT INTO vendas.caixa (codemp, nome, dtacad, dtaultalt, hrsabtr, hrsfecha, staabtrfch, ctrlfnccxvnd)
SELECT 1, v.nome, CURRENT_DATE, CURRENT_DATE, TIMESTAMP '2000-01-01 08:00', TIMESTAMP '2000-01-01 18:00', FALSE, FALSE
  FROM (VALUES ('Caixa 01'), ('Caixa 02')) AS v (nome)
 WHERE NOT EXISTS (SELECT 1 FROM vendas.caixa c WHERE c.codemp = 1 AND c.nome = v.nome);
