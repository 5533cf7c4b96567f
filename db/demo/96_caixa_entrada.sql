-- Demo inbox of company 1: one entry of each origin, and the customer portal of company 1 (slug "demo").
INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente,
                                      referencia_tipo, referencia_id, referencia_chave, payload, mensagem_erro)
SELECT v.idemp, v.origem, v.tipo, v.status, v.prioridade, v.titulo, v.resumo, v.remetente, v.referencia_tipo,
       v.referencia_id, v.referencia_chave, CAST(v.payload AS jsonb), v.mensagem_erro
  FROM (VALUES
        (1, 'VEXAPORTAL', 'NOVO_PEDIDO', 'NOVO', 3, 'Novo pedido #1 recebido pelo VexaPortal',
         '2 item(ns) - Total R$ 120.00', 'Mercado Bom Preço Ltda', 'PEDIDO', 1::bigint, 'VEXAPORTAL:PEDIDO:1:1', '{}',
         NULL),
        (1, 'FISCAL', 'VALIDACAO', 'COM_ERRO', 3, 'Falha ao salvar NF-e', 'Destinatário sem endereço', 'VexaServer',
         'NFE', NULL, NULL, '{"acao": "nfe.salvar", "motivo": "Destinatário sem endereço"}',
         'Destinatário sem endereço'),
        (1, 'INTEGRACAO', 'EVENTO', 'EM_ANALISE', 2, 'Tabela de preços importada', '48 produtos atualizados',
         'Integrador', NULL, NULL, 'DEMO:PRECOS:1', '{}', NULL))
       AS v (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente, referencia_tipo, referencia_id,
             referencia_chave, payload, mensagem_erro)
 WHERE NOT EXISTS (SELECT 1 FROM integracao.caixa_entrada c WHERE c.idemp = v.idemp AND c.titulo = v.titulo);

INSERT INTO integracao.portal_config (idemp, ativo, slug, nome_exibicao, vexaserver_host, habilitar_os,
                                      habilitar_financeiro, habilitar_documentos)
VALUES (1, TRUE, 'demo', 'Vexa Demo', 'localhost', TRUE, TRUE, TRUE)
ON CONFLICT (idemp) DO NOTHING;
