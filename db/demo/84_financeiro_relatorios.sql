-- Finance reports of the demo (company 1): reconciled ledger rows this month on both accounts, for the cash flow
-- and the income statement, and a large payable in 12 days that turns the projected cash negative, so the
-- dashboard shows its "caixa_negativo" alert beside the overdue and due-today ones. Running it again adds nothing.
INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idhistp, idfrmpgto, dtalnc, vlr, histcmp, ndoc,
                              tipfav, idfav, rat, idplc_c, idplc_d, iduserbx)
SELECT 1, 1, v.tiplnc, 'F', c.id, v.hist, 1, GREATEST(CURRENT_DATE - v.dias, CAST(date_trunc('month', CURRENT_DATE) AS date)),
       v.vlr, v.memo, v.ndoc, 'C', (SELECT min(cod) FROM geral.clientes WHERE codemp = 1), 'N', h.idplc_c, h.idplc_d, 1
  FROM (VALUES ('Banco do Brasil', 'C', 1, 1, 2400.00, 'Recebimento de duplicatas', 'DEMO-R2'),
               ('Banco do Brasil', 'D', 2, 2, 1150.00, 'Pagamento de fornecedor', 'DEMO-R3'),
               ('Caixa Geral', 'C', 1, 0, 380.00, 'Vendas à vista', 'DEMO-R4'))
       AS v (conta, tiplnc, hist, dias, vlr, memo, ndoc)
  JOIN financeiro.tb002 c ON c.idemp = 1 AND c.nome = v.conta
  LEFT JOIN contabilidade.histpad h ON h.cod = v.hist
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb004 t WHERE t.idemp = 1 AND t.ndoc = v.ndoc);

INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idhistp, idtipdoc, dtacd, dtaemiss, dtavnc, vlr, vlrsld,
                              histcmp, ndoc, tipfav, idfav, prc, totprc, rat)
SELECT 1, 1, 'D', 'A', 2, 1, CURRENT_DATE, CURRENT_DATE, CURRENT_DATE + 12, 3000.00, 3000.00, 'Impostos do trimestre',
       'DEMO-R1', 'F', (SELECT min(cod) FROM geral.frndor), 1, 1, 'N'
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb001 t WHERE t.idemp = 1 AND t.ndoc = 'DEMO-R1');
