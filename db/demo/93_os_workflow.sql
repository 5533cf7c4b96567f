-- Demo: a repair template of company 1 (four stages with fields, options, stage permissions, a display rule and
-- transitions, one of them requiring approval), a template shared by every company, and two field components (one
-- shared). Running the file again adds nothing.
DO $demo$
DECLARE
    v_modelo      INTEGER;
    v_recepcao    INTEGER;
    v_diagnostico INTEGER;
    v_reparo      INTEGER;
    v_entrega     INTEGER;
    v_campo       INTEGER;
    v_foto        INTEGER;
    v_comum       INTEGER;
    v_comp        INTEGER;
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
    VALUES (v_recepcao, 2, 'Foto de entrada', 'foto', FALSE, '{"max": 3}') RETURNING id INTO v_foto;
    INSERT INTO workflow.checklist (idetapa, ordem, nome, tipo, obrigatorio, config)
    VALUES (v_diagnostico, 1, 'Laudo técnico', 'texto_grande', TRUE, '{"maxLength": 2000}'),
           (v_reparo, 1, 'Peças trocadas', 'texto', FALSE, 'null'),
           (v_entrega, 1, 'Assinatura do cliente', 'assinatura', TRUE, 'null');
    -- The repair starts only once the quote is approved.
    INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, cor, ordem, exige_aprovacao)
    VALUES (v_recepcao, v_diagnostico, 'Enviar para diagnóstico', '#8B5CF6', 1, FALSE),
           (v_diagnostico, v_reparo, 'Aprovar orçamento', '#3B82F6', 1, TRUE),
           (v_reparo, v_entrega, 'Liberar para entrega', '#10B981', 1, FALSE),
           (v_entrega, NULL, 'Entregue', '#10B981', 1, FALSE);
    -- The entry photo is asked only when the equipment arrives in bad shape.
    INSERT INTO workflow.checklist_regra (idchecklist, campo_origem, operador, valor, acao, campo_alvo, config)
    VALUES (v_foto, v_campo, '=', 'ruim', 'mostrar', v_foto, 'null');
    INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_visualizar, pode_editar, pode_aprovar, pode_avancar,
                                          pode_anexar)
    VALUES (v_recepcao, 'atendente', TRUE, TRUE, FALSE, TRUE, TRUE),
           (v_diagnostico, 'tecnico', TRUE, TRUE, FALSE, TRUE, TRUE),
           (v_entrega, 'gerente', TRUE, TRUE, TRUE, TRUE, FALSE);

    INSERT INTO workflow.modelo (codemp, nome, descricao, metadata)
    VALUES (0, 'Atendimento simples', 'Modelo compartilhado por todas as empresas', '{"aplicacao": "os"}')
    RETURNING id INTO v_comum;
    INSERT INTO workflow.etapa (idmodelo, ordem, nome) VALUES (v_comum, 1, 'Atendimento'), (v_comum, 2, 'Concluído');

    INSERT INTO workflow.componente (codemp, categoria, nome, descricao, icone)
    VALUES (0, 'Veículo', 'Vistoria de veículo', 'Placa, quilometragem e foto do painel', 'Car')
    RETURNING id INTO v_comp;
    INSERT INTO workflow.componente_campo (idcomp, ordem, nome, tipo, obrigatorio, config)
    VALUES (v_comp, 1, 'Placa', 'texto', TRUE, '{"mascara": "AAA-9A99"}'),
           (v_comp, 2, 'Quilometragem', 'numero', TRUE, '{"min": 0}'),
           (v_comp, 3, 'Foto do painel', 'foto', FALSE, NULL);
    INSERT INTO workflow.componente (codemp, categoria, nome, descricao, icone)
    VALUES (1, 'Entrega', 'Aceite do cliente', 'Conferência e assinatura na entrega', 'PenLine')
    RETURNING id INTO v_comp;
    INSERT INTO workflow.componente_campo (idcomp, ordem, nome, tipo, obrigatorio, config)
    VALUES (v_comp, 1, 'Equipamento conferido', 'checkbox', TRUE, NULL),
           (v_comp, 2, 'Assinatura', 'assinatura', TRUE, NULL);
END
$demo$;
