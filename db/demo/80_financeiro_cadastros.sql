-- Finance registers of the demo: a cash box and a bank account per company, cost centres, a small chart of
-- accounts, two sectors, sales and expense histories, and ledger rows in each status. Running it again adds nothing.
INSERT INTO financeiro.tb002 (idemp, nome, tipo_conta, banco_codigo, cobag, cobcnt, cobcntdig)
SELECT e.cod, v.nome, v.tipo, v.banco, v.ag, v.cnt, v.dig
  FROM public.empresa e
 CROSS JOIN (VALUES ('Caixa Geral', 'CAIXA', NULL, NULL, NULL, NULL),
                    ('Banco do Brasil', 'BANCO', '001', '1234', '56789', '0')) AS v (nome, tipo, banco, ag, cnt, dig)
 WHERE e.cod IN (1, 2, 3)
   AND NOT EXISTS (SELECT 1 FROM financeiro.tb002 c WHERE c.idemp = e.cod AND c.nome = v.nome);

INSERT INTO financeiro.ccusto (codemp, cod, codcfc, nome)
SELECT e.cod, v.cod, v.codcfc, v.nome
  FROM public.empresa e
 CROSS JOIN (VALUES (1, '1.01', 'Administrativo'), (2, '1.02', 'Comercial')) AS v (cod, codcfc, nome)
 WHERE e.cod IN (1, 2, 3)
ON CONFLICT (codemp, cod) DO NOTHING;

INSERT INTO contabilidade.tb001 (idemp, idparent, codigo, classf, nivel, nome, aceitalancto, ativo)
SELECT 1, 0, 3, '3', 1, 'Resultado', 0, 1
 WHERE NOT EXISTS (SELECT 1 FROM contabilidade.tb001 WHERE idemp = 1 AND classf = '3');
INSERT INTO contabilidade.tb001 (idemp, idparent, codigo, classf, nivel, nome, aceitalancto, ativo)
SELECT 1, p.id, v.codigo, v.classf, 2, v.nome, 1, 1
  FROM contabilidade.tb001 p
 CROSS JOIN (VALUES (31, '3.1', 'Receita de vendas'), (32, '3.2', 'Despesas operacionais')) AS v (codigo, classf, nome)
 WHERE p.idemp = 1 AND p.classf = '3'
   AND NOT EXISTS (SELECT 1 FROM contabilidade.tb001 s WHERE s.idemp = 1 AND s.classf = v.classf);

INSERT INTO geral.setor (nome)
SELECT v.nome FROM (VALUES ('Comercial'), ('Financeiro')) AS v (nome)
 WHERE NOT EXISTS (SELECT 1 FROM geral.setor s WHERE s.nome = v.nome);

INSERT INTO contabilidade.histpad (cod, nome, tipo, idplc_c, idplc_d, idccusto, idsetor, financeiro, vendas, compras)
SELECT v.cod, v.nome, v.tipo,
       (SELECT id FROM contabilidade.tb001 WHERE idemp = 1 AND classf = v.credito),
       (SELECT id FROM contabilidade.tb001 WHERE idemp = 1 AND classf = v.debito),
       v.ccusto, (SELECT min(id) FROM geral.setor WHERE nome = v.setor), TRUE, v.vendas, NOT v.vendas
  FROM (VALUES (1, 'Venda de mercadorias', 'C', '3.1', NULL, 2, 'Comercial', TRUE),
               (2, 'Despesas gerais', 'D', NULL, '3.2', 1, 'Financeiro', FALSE))
       AS v (cod, nome, tipo, credito, debito, ccusto, setor, vendas)
ON CONFLICT (cod) DO NOTHING;

INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idhistp, idfrmpgto, idccusto, dtalnc, vlr,
                              histcmp, ndoc, tipfav, idfav, rat, idplc_c, idplc_d)
SELECT 1, 1, v.tiplnc, v.status, c.id, v.hist, 1, v.ccusto, CURRENT_DATE - v.dias, v.vlr, v.memo, v.ndoc, 'C',
       (SELECT min(cod) FROM geral.clientes WHERE codemp = 1), 'N', h.idplc_c, h.idplc_d
  FROM (VALUES ('C', 'F', 1, 2, 10, 1500.00, 'Vendas do dia', 'DEMO-1'),
               ('D', 'F', 2, 1, 8, 320.40, 'Energia elétrica', 'DEMO-2'),
               ('C', 'A', 1, 2, 2, 780.00, 'Depósito a conciliar', 'DEMO-3'),
               ('D', 'L', 2, 1, 5, 99.90, 'Lançamento excluído', 'DEMO-4'))
       AS v (tiplnc, status, hist, ccusto, dias, vlr, memo, ndoc)
  JOIN financeiro.tb002 c ON c.idemp = 1 AND c.nome = 'Caixa Geral'
  LEFT JOIN contabilidade.histpad h ON h.cod = v.hist
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb004 t WHERE t.idemp = 1 AND t.ndoc = v.ndoc);

DO $demo$
BEGIN
    PERFORM setval(pg_get_serial_sequence('contabilidade.histpad', 'cod'),
                   (SELECT COALESCE(max(cod), 0) + 1 FROM contabilidade.histpad), false);
END
$demo$;
