-- Bill intake: company 1 posts the bills of its food distributor automatically (account, history and payment
-- method of its rule), and one uploaded PDF waits in the inbox.
INSERT INTO financeiro.tb002 (idemp, nome, cobag, cobcnt, cobcntdig)
SELECT 1, 'BANCO DEMO', '1234', '56789', '0'
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb002 WHERE idemp = 1 AND nome = 'BANCO DEMO');
INSERT INTO contabilidade.histpad (idemp, nome, financeiro, tipo)
SELECT 1, 'PAGAMENTO A FORNECEDORES', TRUE, 'D'
 WHERE NOT EXISTS (SELECT 1 FROM contabilidade.histpad WHERE nome = 'PAGAMENTO A FORNECEDORES');

INSERT INTO integracao.documento_financeiro_regra (idemp, cnpj, tipo, escolhas, usuario_id)
SELECT 1, '60701190000104', 'PAGAR',
       jsonb_build_object(
           'idhistp', (SELECT min(cod) FROM contabilidade.histpad WHERE nome = 'PAGAMENTO A FORNECEDORES'),
           'idcnt', (SELECT min(id) FROM financeiro.tb002 WHERE idemp = 1 AND nome = 'BANCO DEMO'),
           'idforma', 3),
       1
ON CONFLICT (idemp, cnpj, tipo) DO NOTHING;

INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash)
SELECT 1, 1, 'boleto-distribuidora.pdf', 'application/pdf', v.arquivo, md5(decode(v.arquivo, 'base64'))
  FROM (VALUES ('JVBERi0xLjQKJSBWZXhhIGRlbW86IGJvbGV0byBkZSBmb3JuZWNlZG9yCiUlRU9GCg==')) AS v (arquivo)
ON CONFLICT (idemp, hash) DO NOTHING;
