-- Bank reconciliation of the demo: company 1's "Banco do Brasil" account holds an open deposit, a reconciled fee and
-- an open supplier payment in early December 2026, which the README's example statement is compared with.
-- Running it again adds nothing.
INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idhistp, idfrmpgto, dtalnc, vlr, histcmp, ndoc,
                              tipfav, idfav, rat, idplc_c, idplc_d)
SELECT 1, 1, v.tiplnc, v.status, c.id, v.hist, 1, CAST(v.dia AS date), v.vlr, v.memo, v.ndoc, 'C',
       (SELECT min(cod) FROM geral.clientes WHERE codemp = 1), 'N', h.idplc_c, h.idplc_d
  FROM (VALUES ('C', 'A', 1, '2026-12-01', 1250.00, 'Depósito cliente', 'DEMO-C1'),
               ('D', 'F', 2, '2026-12-02', 89.90, 'Tarifa bancária', 'DEMO-C2'),
               ('D', 'A', 2, '2026-12-03', 430.00, 'Boleto de fornecedor', 'DEMO-C3'))
       AS v (tiplnc, status, hist, dia, vlr, memo, ndoc)
  JOIN financeiro.tb002 c ON c.idemp = 1 AND c.nome = 'Banco do Brasil'
  LEFT JOIN contabilidade.histpad h ON h.cod = v.hist
 WHERE NOT EXISTS (SELECT 1 FROM financeiro.tb004 t WHERE t.idemp = 1 AND t.ndoc = v.ndoc);
