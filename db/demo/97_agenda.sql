-- A week of agenda events for each demo company, one with a resource and a route position, one waiting for an
-- outside calendar. Running the file again adds nothing.
INSERT INTO geral.agenda_eventos
       (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, prioridade, responsavel, recurso_tipo, recurso_id,
        recurso_nome, ordem_rota, cliente, local_evt, observacao, origem, integracao_provedor, integracao_status)
SELECT e.cod, v.titulo, v.tipo, 'agendado',
       date_trunc('week', CURRENT_DATE) + v.dia * INTERVAL '1 day' + v.hora * INTERVAL '1 hour',
       date_trunc('week', CURRENT_DATE) + v.dia * INTERVAL '1 day' + (v.hora + v.duracao) * INTERVAL '1 hour',
       FALSE, v.prioridade, 'Equipe de campo', v.recurso_tipo, v.recurso_id, v.recurso_nome, v.ordem_rota,
       v.cliente, v.local_evt, 'Evento de demonstração', 'demo', v.provedor,
       CASE WHEN v.provedor IS NULL THEN 'LOCAL' ELSE 'PENDENTE' END
  FROM public.empresa e
 CROSS JOIN (VALUES
       (0, 9, 1, 'Reunião de planejamento', 'compromisso', 2, NULL, NULL, NULL, NULL, NULL, 'Escritório', NULL),
       (1, 8, 3, 'Visita técnica', 'visita', 3, 'VEICULO', 1, 'Furgão 01', 1, 'Cliente da rota', 'Centro', NULL),
       (2, 14, 1, 'Ligação de retorno', 'compromisso', 1, NULL, NULL, NULL, NULL, 'Cliente da rota', NULL, NULL),
       (3, 10, 2, 'Apresentação de proposta', 'compromisso', 2, NULL, NULL, NULL, NULL, NULL, 'Online', 'GOOGLE'),
       (4, 16, 1, 'Fechamento da semana', 'compromisso', 2, NULL, NULL, NULL, NULL, NULL, 'Escritório', NULL)
     ) AS v (dia, hora, duracao, titulo, tipo, prioridade, recurso_tipo, recurso_id, recurso_nome, ordem_rota, cliente,
             local_evt, provedor)
 WHERE NOT EXISTS (SELECT 1 FROM geral.agenda_eventos a WHERE a.codemp = e.cod AND a.origem = 'demo');
