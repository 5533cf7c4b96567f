-- Demo: a repair template of company 1 (four stages with fields and options) and a template shared by every
-- company. Running the file again adds nothing.
DO $demo$
DECLARE
    v_modelo      INTEGER;
    v_recepcao    INTEGER;
    v_diagnostico INTEGER;
    v_reparo      INTEGER;
    v_entrega     INTEGER;
    v_campo       INTEGER;
    v_comum       INTEGER;
BEGIN
    IF EXISTS (SELECT 1 FROM workflow.modelo WHERE codemp = 1 AND nome = 'Assistência técnica') THEN
        RETURN;
    END IF;
    INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, metadata)
    VALUES (1, 'Assistência técnica', 'Conserto de equipamentos', '#2563EB', 'Wrench',
            '{"aplicacao": "os", "controle": {"modo": "orientado"}}')
    RETURNING id INTO v_modelo;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla)
    VALUES (v_modelo, 1, 'Recepção', 'Entrada do equipamento', '#F59E0B', 'REC') RETURNING id INTO v_recepcao;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla)
    VALUES (v_modelo, 2, 'Diagnóstico', 'Análise técnica', '#8B5CF6', 'DIA') RETURNING id INTO v_diagnostico;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla)
    VALUES (v_modelo, 3, 'Reparo', 'Execução do serviço', '#3B82F6', 'REP') RETURNING id INTO v_reparo;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)
    VALUES (v_modelo, 4, 'Entrega', 'Devolução ao cliente', '#10B981', 'ENT', TRUE, TRUE) RETURNING id INTO v_entrega;

    INSERT INTO workflow.checklist (idetapa, ordem, nome, tipo, obrigatorio, config)
    VALUES (v_recepcao, 1, 'Estado de conservação', 'lista', TRUE, 'null') RETURNING id INTO v_campo;
    INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)
    VALUES (v_campo, 1, 'bom', 'Bom', '#10B981'), (v_campo, 2, 'regular', 'Regular', '#F59E0B'),
           (v_campo, 3, 'ruim', 'Ruim', '#EF4444');
    INSERT INTO workflow.checklist (idetapa, ordem, nome, tipo, obrigatorio, config)
    VALUES (v_recepcao, 2, 'Foto de entrada', 'foto', FALSE, '{"max": 3}'),
           (v_diagnostico, 1, 'Laudo técnico', 'texto_grande', TRUE, '{"maxLength": 2000}'),
           (v_reparo, 1, 'Peças trocadas', 'texto', FALSE, 'null'),
           (v_entrega, 1, 'Assinatura do cliente', 'assinatura', TRUE, 'null');

    INSERT INTO workflow.modelo (codemp, nome, descricao, metadata)
    VALUES (0, 'Atendimento simples', 'Modelo compartilhado por todas as empresas', '{"aplicacao": "os"}')
    RETURNING id INTO v_comum;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES (v_comum, 1, 'Atendimento'), (v_comum, 2, 'Concluído');
END
$demo$;
