-- Remittance batches of the demo: the boletos of DEMO-B1 (generated) and DEMO-B2 (registered) on company 1's
-- collection account (DEMO-B3 stays ready for cobranca.preparar), and one batch of both in each state, numbered 1
-- to 5. Running it again adds nothing.
INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, status, ambiente, modalidade, nosso_numero,
                                          numero_documento, data_emissao, data_vencimento, valor, linha_digitavel,
                                          codigo_barras, pdf_base64, gerado_em, registrado_em)
SELECT 1, t.id, c.id, v.status, 'HOMOLOGACAO', 'CNAB_MANUAL', lpad(CAST(t.id AS text), 11, '0'), t.ndoc,
       CURRENT_DATE - 5, t.dtavnc, t.vlrsld, v.linha, v.barras, 'JVBERi0xLjQK', now(),
       CASE WHEN v.status = 'REGISTRADA' THEN now() END
  FROM (VALUES ('DEMO-B1', 'GERADA', '00190.00009 01234.567004 00000.000172 1 00000000100000',
                '00191000000001000000000001234567000000000017'),
               ('DEMO-B2', 'REGISTRADA', '00190.00009 01234.567004 00000.000271 7 00000000100000',
                '00197000000001000000000001234567000000000027')) AS v (ndoc, status, linha, barras)
  JOIN financeiro.tb001 t ON t.idemp = 1 AND t.ndoc = v.ndoc
  JOIN financeiro.tb002 c ON c.idemp = 1 AND c.nome = 'Cobrança Banco do Brasil'
ON CONFLICT (idemp, idtitulo) DO NOTHING;

INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, layout_cnab, status, nome_arquivo, hash_arquivo,
                                         mensagem_erro, criado_em, gerado_em, enviado_em)
SELECT 1, c.id, v.numero, '240', v.status, v.arquivo, v.hash, v.erro, now() - (6 - v.numero) * interval '1 day',
       CASE WHEN v.status IN ('GERADA', 'ENVIADA') THEN now() - (6 - v.numero) * interval '1 day' END,
       CASE WHEN v.status = 'ENVIADA' THEN now() - (5 - v.numero) * interval '1 day' END
  FROM (VALUES (1, 'ENVIADA', 'CB000001.REM', 'a3f1c2d4e5b60718293a4b5c6d7e8f90', NULL),
               (2, 'ERRO', NULL, NULL, 'Convênio não aceito pelo layout do banco'),
               (3, 'GERADA', 'CB000003.REM', '0f9e8d7c6b5a49382716a5b4c3d2e1f0', NULL),
               (4, 'AGUARDANDO_GERACAO', NULL, NULL, NULL),
               (5, 'EM_PREPARACAO', NULL, NULL, NULL)) AS v (numero, status, arquivo, hash, erro)
  JOIN financeiro.tb002 c ON c.idemp = 1 AND c.nome = 'Cobrança Banco do Brasil'
ON CONFLICT (idemp, idconta, numero) DO NOTHING;

INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca)
SELECT r.id, b.id
  FROM financeiro.tb002 c
  JOIN financeiro.cobranca_remessa r ON r.idemp = 1 AND r.idconta = c.id AND r.numero BETWEEN 1 AND 5
  JOIN financeiro.cobranca_bancaria b ON b.idemp = 1 AND b.idconta = c.id AND b.status IN ('GERADA', 'REGISTRADA')
 WHERE c.idemp = 1 AND c.nome = 'Cobrança Banco do Brasil'
ON CONFLICT (idremessa, idcobranca) DO NOTHING;

UPDATE financeiro.cobranca_remessa r
   SET quantidade = s.quantidade, valor_total = s.valor_total
  FROM (SELECT i.idremessa, count(*) AS quantidade, sum(b.valor) AS valor_total
          FROM financeiro.cobranca_remessa_item i
          JOIN financeiro.cobranca_bancaria b ON b.id = i.idcobranca
         GROUP BY i.idremessa) s
 WHERE r.id = s.idremessa AND r.idemp = 1;

UPDATE financeiro.tb002
   SET ultnumremessa = 5
 WHERE idemp = 1 AND nome = 'Cobrança Banco do Brasil' AND COALESCE(ultnumremessa, 0) < 5;
