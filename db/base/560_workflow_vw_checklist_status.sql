-- Completion of each stage of an instance's template: active fields, answered ones (an answer row whose
-- valor_texto is not NULL, the rule the transition engine applies), required ones, and whether none of the
-- required ones is left unanswered.
CREATE OR REPLACE VIEW workflow.vw_checklist_status AS
SELECT i.id AS idinstancia,
       e.id AS idetapa,
       COUNT(c.id) AS total_campos,
       COUNT(c.id) FILTER (WHERE r.valor_texto IS NOT NULL) AS respondidos,
       COUNT(c.id) FILTER (WHERE c.obrigatorio) AS obrigatorios,
       COUNT(c.id) FILTER (WHERE c.obrigatorio AND r.valor_texto IS NOT NULL) AS obrig_respondidos,
       COUNT(c.id) FILTER (WHERE c.obrigatorio AND r.valor_texto IS NULL) = 0 AS etapa_liberada
  FROM workflow.instancia i
  JOIN workflow.etapa e ON e.idmodelo = i.idmodelo
  LEFT JOIN workflow.checklist c ON c.idetapa = e.id AND c.ativo
  LEFT JOIN workflow.resposta r ON r.idinstancia = i.id AND r.idchecklist = c.id
 GROUP BY i.id, e.id;
