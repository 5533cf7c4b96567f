-- Point of sale of company 1: its forms of payment, payment classes, default customer and groups. Running it again
-- adds nothing.
INSERT INTO financeiro.tb003 (nome, abv)
SELECT v.nome, v.abv
  FROM (VALUES ('CARTÃO DE CRÉDITO', 'CRD'), ('CARTÃO DE DÉBITO', 'DEB'), ('CARTEIRA', 'CART')) AS v (nome, abv)
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb003 f WHERE f.nome = v.nome);
UPDATE financeiro.tb003 SET pdv = TRUE, boleto = (nome = 'BOLETO')
 WHERE nome IN ('DINHEIRO', 'PIX', 'BOLETO', 'CARTÃO DE CRÉDITO', 'CARTÃO DE DÉBITO', 'CARTEIRA');

INSERT INTO vendas.parametros (idemp) VALUES (1) ON CONFLICT (idemp) DO NOTHING;
UPDATE vendas.parametros p
   SET idtipcnt_credito = COALESCE(p.idtipcnt_credito, (SELECT min(id) FROM financeiro.tb003 WHERE nome = 'CARTÃO DE CRÉDITO')),
       idtipcnt_debito = COALESCE(p.idtipcnt_debito, (SELECT min(id) FROM financeiro.tb003 WHERE nome = 'CARTÃO DE DÉBITO')),
       idtipcnt_carteira = COALESCE(p.idtipcnt_carteira, (SELECT min(id) FROM financeiro.tb003 WHERE nome = 'CARTEIRA')),
       idtipcnt_bol = COALESCE(p.idtipcnt_bol, (SELECT min(id) FROM financeiro.tb003 WHERE nome = 'BOLETO')),
       idtipcnt_pix = COALESCE(p.idtipcnt_pix, (SELECT min(id) FROM financeiro.tb003 WHERE nome = 'PIX')),
       idclientepadrao = COALESCE(p.idclientepadrao,
                                  (SELECT min(cod) FROM geral.clientes WHERE codemp = 1 AND nome = 'CONSUMIDOR FINAL')),
       idlcstq = COALESCE(p.idlcstq, (SELECT min(cod) FROM estoque.locstq WHERE codemp = 1)),
       diasbol = CASE WHEN COALESCE(p.diasbol, 0) = 0 THEN 30 ELSE p.diasbol END
 WHERE p.idemp = 1;

-- The demo product groups are offered at the point of sale.
UPDATE estoque.ctaprd SET pdvfood = TRUE, nomepdvfood = COALESCE(nomepdvfood, nome) WHERE codemp = 1;
