-- Demo: the repair workflow running on the demo order "Em Atendimento" of company 1: standing at the diagnosis
-- with the reception answered, the quote approval pending, and one small attachment. Running it again adds nothing.
DO $demo$
DECLARE
    v_os        INTEGER;
    v_modelo    INTEGER;
    v_inst      INTEGER;
    v_recepcao  INTEGER;
    v_diag      INTEGER;
    v_aprovar   INTEGER;
BEGIN
    SELECT min(cod) INTO v_os FROM servico.os WHERE codemp = 1 AND staos = 'E' AND obs = 'OS de demonstração';
    SELECT id INTO v_modelo FROM workflow.modelo WHERE codemp = 1 AND nome = 'Assistência técnica';
    IF v_os IS NULL OR v_modelo IS NULL
       OR EXISTS (SELECT 1 FROM workflow.instancia WHERE entidade_tipo = 'os' AND entidade_id = v_os) THEN
        RETURN;
    END IF;
    SELECT id INTO v_recepcao FROM workflow.etapa WHERE idmodelo = v_modelo AND ordem = 1;
    SELECT id INTO v_diag FROM workflow.etapa WHERE idmodelo = v_modelo AND ordem = 2;
    SELECT id INTO v_aprovar FROM workflow.transicao WHERE idetapa_origem = v_diag AND exige_aprovacao;

    INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, versao_modelo, idetapa_atual, status, coduser)
    VALUES ('os', v_os, v_modelo, 1, v_diag, 'ativo', 1) RETURNING id INTO v_inst;
    UPDATE servico.os SET idwf_modelo = v_modelo, idwf_instancia = v_inst WHERE cod = v_os;
    INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada, dtaentrada, dtasaida, coduser_saida)
    VALUES (v_inst, v_recepcao, 1, now() - interval '2 hours', now() - interval '1 hour', 1);
    INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada, dtaentrada)
    VALUES (v_inst, v_diag, 1, now() - interval '1 hour');
    INSERT INTO workflow.resposta (idinstancia, idchecklist, valor_texto, dtaresposta)
    SELECT v_inst, c.id, CASE c.tipo WHEN 'lista' THEN 'regular' ELSE NULL END, now() - interval '90 minutes'
      FROM workflow.checklist c
      JOIN workflow.etapa e ON e.id = c.idetapa
     WHERE e.idmodelo = v_modelo AND c.ativo
    ON CONFLICT (idinstancia, idchecklist) DO NOTHING;
    INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status) VALUES (v_inst, v_aprovar, 'pendente');
    -- A 1x1 transparent PNG.
    INSERT INTO workflow.anexo (idinstancia, tipo, nome, mime, tamanho, dados, coduser, legenda)
    VALUES (v_inst, 'foto', 'entrada.png', 'image/png', 67,
            decode('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
                   'base64'),
            1, 'Equipamento na entrada');
    INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados, dtaevento)
    VALUES (v_inst, 1, 'Administrador', 'criada', 'OS iniciada', 'Workflow iniciado', 'null', now() - interval '2 hours'),
           (v_inst, 1, 'Administrador', 'etapa', 'Enviar para diagnóstico', '', 'null', now() - interval '1 hour'),
           (v_inst, 1, 'Administrador', 'anexo', 'entrada.png anexado', 'Equipamento na entrada', 'null',
            now() - interval '50 minutes'),
           (v_inst, 1, 'Administrador', 'aprovacao', 'Aprovação solicitada: Aprovar orçamento',
            'Aguardando aprovação para prosseguir.', 'null', now() - interval '10 minutes');
END
$demo$;
