-- Demo: a workflow template for orders of company 1 (two stages, a field, a transition between them and one that
-- ends the workflow) and a few emission-queue entries of today. Running the file again adds nothing.
DO $demo$
DECLARE
    v_modelo   INTEGER;
    v_separar  INTEGER;
    v_entregar INTEGER;
BEGIN
    IF EXISTS (SELECT 1 FROM workflow.modelo WHERE codemp = 1 AND nome = 'Pedido: separação e entrega') THEN
        RETURN;
    END IF;
    INSERT INTO workflow.modelo (codemp, nome, descricao, status, ativo, versao_atual, metadata)
    VALUES (1, 'Pedido: separação e entrega', 'Acompanha a separação e a entrega do pedido', 'publicado', TRUE, 1,
            '{"aplicacao": "pedido", "controle": {"modo": "orientado"}}')
    RETURNING id INTO v_modelo;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, icone, ativo)
    VALUES (v_modelo, 1, 'Separação', 'Separar os itens no estoque', '#F59E0B', 'Package', TRUE)
    RETURNING id INTO v_separar;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, icone, finaliza, ativo)
    VALUES (v_modelo, 2, 'Entrega', 'Entregar ao cliente', '#10B981', 'Truck', TRUE, TRUE)
    RETURNING id INTO v_entregar;
    INSERT INTO workflow.checklist (idetapa, nome, tipo, obrigatorio, ordem, ativo)
    VALUES (v_separar, 'Conferido por', 'texto', TRUE, 1, TRUE);
    INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, ordem, ativo)
    VALUES (v_separar, v_entregar, 'Enviar para entrega', 1, TRUE),
           (v_entregar, NULL, 'Entregue', 1, TRUE);
END
$demo$;

INSERT INTO nfe.documento_fiscal_fila (idemp, idpedido, modelo, status, inicio, fim, tentativas, mensagem, iddocumento,
                                       cstat, duracao_s)
SELECT 1, v.idpedido, v.modelo, v.status, LOCALTIMESTAMP - v.atras, LOCALTIMESTAMP - v.atras + v.duracao,
       v.tentativas, v.mensagem, (SELECT min(id) FROM nfe.nfe WHERE idemp = 1 AND origem = 'demo'), v.cstat,
       EXTRACT(EPOCH FROM v.duracao)
  FROM (VALUES (1, 55, 'AUTORIZADO', INTERVAL '2 hours', INTERVAL '4.2 seconds', 5, 'Autorizado | nProt=demo cStat=100',
                100),
               (2, 65, 'ERRO', INTERVAL '1 hour', INTERVAL '1.5 seconds', 2,
                'Rejeitado | cStat=204 | Duplicidade de NF-e', 204)) AS v (idpedido, modelo, status, atras, duracao,
                                                                            tentativas, mensagem, cstat)
 WHERE NOT EXISTS (SELECT 1 FROM nfe.documento_fiscal_fila WHERE idemp = 1);
