-- Boletos of the demo: company 1's collection account at Banco do Brasil with boletos enabled, and open receivables
-- of a customer with an address, ready for cobranca.preparar. Running it again adds nothing.
INSERT INTO financeiro.tb002 (idemp, nome, tipo_conta, ativo, banco_codigo, cobbanco, cobag, cobagdig, cobcnt,
                              cobcntdig, boleto_habilitado, cobranca_modalidade, cobranca_ambiente, cobespdoc,
                              cobaceite, cobcarteira, cobcarteiravariacao, cobcodcedente, cobconvenio, coblocalpgto,
                              cobinst, cobpercjuros, cobmulta, cobdiasprotsto, coblayoutremss, ultnumremessa)
SELECT 1, 'Cobrança Banco do Brasil', 'BANCO', TRUE, '001', 1, '1234', '5', '67890', '1', TRUE, 'CNAB_MANUAL',
       'HOMOLOGACAO', 'DM', 'N', '17', '019', '123456', '1234567', 'Pagável em qualquer banco até o vencimento',
       'Não receber após 30 dias do vencimento', '2,5', '2', '5', '240', 0
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb002 WHERE idemp = 1 AND nome = 'Cobrança Banco do Brasil');

UPDATE geral.clientes
   SET nomebol = 'MARIA APARECIDA LIMA', compend = 'Apto 42', fone2 = '1133221100'
 WHERE codemp = 1 AND nome = 'Maria Aparecida Lima' AND nomebol IS NULL;

INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idtipdoc, idcnt, dtacd, dtaemiss, dtavnc, vlr, vlrsld,
                              histcmp, ndoc, tipfav, idfav, prc, totprc, rat)
SELECT 1, 1, 'C', 'A', 3, c.id, CURRENT_DATE - 5, CURRENT_DATE - 5, CURRENT_DATE + v.dias, v.vlr, v.vlr, v.memo,
       v.ndoc, 'C', m.cod, v.prc, 3, 'N'
  FROM (VALUES (1, 15, 1000.00, 'Venda parcelada em boleto', 'DEMO-B1'),
               (2, 45, 1000.00, 'Venda parcelada em boleto', 'DEMO-B2'),
               (3, 75, 1000.00, 'Venda parcelada em boleto', 'DEMO-B3')) AS v (prc, dias, vlr, memo, ndoc)
  JOIN financeiro.tb002 c ON c.idemp = 1 AND c.nome = 'Cobrança Banco do Brasil'
  JOIN geral.clientes m ON m.codemp = 1 AND m.nome = 'Maria Aparecida Lima'
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb001 t WHERE t.idemp = 1 AND t.ndoc = v.ndoc);
