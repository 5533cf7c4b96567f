-- Demo titles of both kinds for companies 1 and 2: open, partly paid, overdue, due today, due this week and settled.
-- Their agenda events appear at the first title write. Running it again adds nothing.
INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idhistp, idplc_c, idplc_d, idtipdoc, idcnt, dtacd,
                              dtaemiss, dtavnc, dtabx, vlr, vlrsld, histcmp, ndoc, tipfav, idfav, prc, totprc, rat)
SELECT e.cod, 1, v.tiplnc, v.status, v.hist, h.idplc_c, h.idplc_d, 1, c.id, CURRENT_DATE - 20, CURRENT_DATE - 20,
       CURRENT_DATE + v.dias, CASE WHEN v.status = 'F' THEN CURRENT_DATE - 1 END, v.vlr,
       CASE v.status WHEN 'F' THEN 0 WHEN 'P' THEN v.vlr / 2 ELSE v.vlr END, v.memo, v.ndoc,
       CASE v.tiplnc WHEN 'C' THEN 'C' ELSE 'F' END,
       CASE v.tiplnc WHEN 'C' THEN (SELECT min(cod) FROM geral.clientes WHERE codemp = e.cod)
                     ELSE (SELECT min(cod) FROM geral.frndor) END, 1, 1, 'N'
  FROM public.empresa e
 CROSS JOIN (VALUES ('C', 'A', 1, 3, 850.00, 'Venda a prazo', 'DEMO-T1'),
                    ('C', 'P', 1, 10, 1200.00, 'Venda parcelada', 'DEMO-T2'),
                    ('C', 'A', 1, -4, 430.00, 'Cliente em atraso', 'DEMO-T3'),
                    ('C', 'A', 1, 0, 275.00, 'Recebimento do dia', 'DEMO-T4'),
                    ('C', 'F', 1, -6, 640.00, 'Venda recebida', 'DEMO-T5'),
                    ('D', 'A', 2, 5, 980.00, 'Fornecedor de mercadorias', 'DEMO-T6'),
                    ('D', 'A', 2, -2, 150.00, 'Conta de energia', 'DEMO-T7'),
                    ('D', 'A', 2, 0, 320.00, 'Aluguel', 'DEMO-T8'),
                    ('D', 'F', 2, -8, 210.00, 'Internet', 'DEMO-T9'))
       AS v (tiplnc, status, hist, dias, vlr, memo, ndoc)
  JOIN financeiro.tb002 c ON c.idemp = e.cod AND c.nome = 'Caixa Geral'
  LEFT JOIN contabilidade.histpad h ON h.cod = v.hist
 WHERE e.cod IN (1, 2)
   AND NOT EXISTS (SELECT 1 FROM financeiro.tb001 t WHERE t.idemp = e.cod AND t.ndoc = v.ndoc);
