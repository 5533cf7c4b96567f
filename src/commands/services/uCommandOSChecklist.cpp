/*
 * Serves the commands that edit the checklist of a workflow stage: its fields, the options and
 * rules attached to them, and the components whose fields can be copied into a stage. Execute
 * finds the command in a table and calls one Process method, which reads the request and runs the
 * SQL constants declared just above it. Ownership is checked inside each SQL text through the
 * stage's template: listings accept rows of the session's company or of company 0, while writes
 * reach only the company's own templates. Saves that can change a required field lock first, ask
 * for the configuration right, write, and then check the template's limits, all in one
 * transaction. The template cache is dropped only after Dispatch has returned.
 */
#include "commands/services/uCommandOSChecklist.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/services/uWorkflowCache.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTipoJson.hpp"

namespace {
// The checklist table is tied to a company only through stage and template, hence the two joins.
// Removed fields are left out, and total_regras counts active rules only. A NULL config comes back
// as the text null, so the column holds JSON text in every row.
constexpr std::string_view kSqlListar = R"sql(
SELECT c.id, c.idetapa, c.ordem, c.nome, c.descricao, c.tipo, c.obrigatorio,
       COALESCE(c.config::text, 'null') AS config, c.ativo,
       (SELECT COUNT(DISTINCT o.id) FROM workflow.checklist_opcao o WHERE o.iditem = c.id) AS total_opcoes,
       (SELECT COUNT(DISTINCT r.id) FROM workflow.checklist_regra r
         WHERE r.idchecklist = c.id AND r.ativo) AS total_regras
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE c.idetapa = :idetapa AND c.ativo AND m.codemp IN (:codemp, 0)
 ORDER BY c.ordem, c.id
)sql";
}  // namespace

// A stage of another company passes the check on idetapa and is stopped by the query, which finds
// no row for it; the caller is not told that the stage exists.
TServerResponse TCommandOSChecklist::ProcessListar(const ordered_json& params) {
    const int idetapa = ReadInt(params, "idetapa");
    if (idetapa <= 0) return Fail("idetapa obrigatório");
    return Ok("", {{"checklists", ExecuteQuery(kSqlListar, {{"idetapa", idetapa}, {"codemp", CurrentCompanyID()}})}});
}

namespace {
// Without an order a new field goes after the stage's last one, removed fields included.
constexpr std::string_view kSqlInserir = R"sql(
INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)
SELECT e.id,
       CASE WHEN :ordem <> 0 THEN :ordem
            ELSE (SELECT COALESCE(MAX(c.ordem), 0) + 1 FROM workflow.checklist c WHERE c.idetapa = e.id) END,
       :nome, :descricao, :tipo, :obrigatorio, CAST(:config AS jsonb), :ativo
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.id = :idetapa AND m.codemp = :codemp
RETURNING id
)sql";

// The order is always written, 0 included.
constexpr std::string_view kSqlAtualizar = R"sql(
UPDATE workflow.checklist
   SET nome = :nome, descricao = :descricao, tipo = :tipo, obrigatorio = :obrigatorio,
       config = CAST(:config AS jsonb), ativo = :ativo, ordem = :ordem
 WHERE id = :id
   AND idetapa IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE m.codemp = :codemp)
)sql";

// The entries are positional, so their order must follow the struct. The insert selects from the
// stage itself: a missing stage, or one of another company, inserts nothing and returns no id,
// which is the case the third text describes. The update finds no row for a foreign field in the
// same way.
constexpr TWfFilho kCampo{
    "idetapa",
    "idetapa obrigatório",
    "Etapa não encontrada",
    kSqlInserir,
    kSqlAtualizar,
    "Item criado",
    "Item atualizado",
    "Item não encontrado",
};

// A required field is a gate of the workflow. The stored field, locked, when it lies under the company's own
// templates.
constexpr std::string_view kSqlCampoAtual = R"sql(
SELECT COALESCE(c.obrigatorio, FALSE) AS obrigatorio, COALESCE(c.ativo, TRUE) AS ativo,
       COALESCE(c.tipo, 'checkbox') IS DISTINCT FROM :tipo
         OR COALESCE(c.config, 'null'::jsonb) IS DISTINCT FROM CAST(:config AS jsonb) AS forma_muda
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE c.id = :id AND m.codemp = :codemp
   FOR UPDATE OF c
)sql";

// forma: the type and configuration a save writes, compared in forma_muda (a delete writes none).
std::optional<ordered_json> CampoAtual(
    TCommandBase& cmd, int id, const TSqlParams& forma = {{"tipo", ""}, {"config", "null"}}
) {
    // An id of zero or less stands for a field not yet stored, so there is nothing to read or
    // lock. For a real id the row lock lasts until the transaction ends, so callers must already
    // be inside one for the values to stay true up to their write.
    if (id <= 0) return std::nullopt;
    TSqlParams args{{"id", id}, {"codemp", cmd.CurrentCompanyID()}};
    // The query binds :tipo and :config in every case, which is why a delete still passes the
    // default pair. With that pair the comparison is made against an empty type, so forma_muda
    // carries no meaning and the caller must read only the two flags.
    args.insert(args.end(), forma.begin(), forma.end());
    return cmd.QueryOne(kSqlCampoAtual, args);
}

// Creating a required field, making a field required or optional, removing or restoring a required one, and
// changing a required field's type or configuration need the configuration right; the other edits of a field stay
// open. An id outside the company's templates changes nothing and asks for nothing.
void ExigirDireitoSeObrigatorioMuda(
    TCommandBase& cmd, int id, bool obrigatorio, bool ativo, const std::string& tipo, const std::string& config
) {
    // A new field has no earlier state to compare with, so only the requested flag counts. The
    // right is asked for even when the required field is created inactive, since a later save
    // could activate it.
    if (id <= 0) {
        if (obrigatorio) RequireConfigurationRight(cmd, "os_checklist.salvar");
        return;
    }
    // The requested type and configuration go into the query so that the database compares the
    // configuration as jsonb: a different key order or spacing in the text is not a change.
    const std::optional<ordered_json> atual = CampoAtual(cmd, id, {{"tipo", tipo}, {"config", config}});
    if (!atual) return;
    // Example: a stored required, active field saved with ativo false keeps era equal to
    // obrigatorio, but the second part sees the changed flag and asks for the right. An optional
    // field that stays optional can change its type or be removed without it, because era is false
    // and the second part is never evaluated.
    const bool era = TCommandBase::ReadBool(*atual, "obrigatorio");
    if (era != obrigatorio ||
        (era && (TCommandBase::ReadBool(*atual, "ativo") != ativo || TCommandBase::ReadBool(*atual, "forma_muda"))))
        RequireConfigurationRight(cmd, "os_checklist.salvar");
}
}  // namespace

TServerResponse TCommandOSChecklist::ProcessSalvar(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    if (nome.empty()) return Fail("Nome do item é obrigatório");
    // These two flags decide whether the configuration right is needed, so a value of another JSON
    // kind is refused before it could be read as something else.
    for (const std::string_view flag : {"obrigatorio", "ativo"}) RequireJsonKind(params, flag, TJsonKind::jkBool);
    // The update writes every column in the list below, so a flag left out of the request is not
    // kept as stored: without obrigatorio the field becomes optional, and without ativo a removed
    // field becomes active again. A client that edits a field has to send its complete state.
    const bool obrigatorio = ReadBool(params, "obrigatorio", false);
    const bool ativo = ReadBool(params, "ativo", true);
    const std::string tipo = ReadText(params, "tipo", "checkbox", true);
    // Type and configuration are read once and used twice, in the right's comparison and in the
    // write. Both must see the same values, or a change could be stored that the comparison did
    // not notice.
    const std::string config = ConfigDaRequisicao(params);
    // The id, the stage and the company are absent here although the SQL binds them; SalvarFilho
    // takes them from the request and the session.
    TSqlParams values{
        {"ordem", ReadInt(params, "ordem")},
        {"nome", nome},
        {"descricao", ReadText(params, "descricao", kTextoLivre, {}, true)},
        {"tipo", tipo},
        {"obrigatorio", obrigatorio},
        {"config", config},
        {"ativo", ativo},
    };
    // The check and the write under the template's and the field's locks.
    const int id = ReadInt(params, "id");
    return InTransaction([&](TTransaction& tx) {
        // For a stored field the template is found through the field's id, and the request's
        // idetapa is passed as 0, so a wrong stage in the request cannot lock another template.
        // Example: id 7 with idetapa 3 passes 0 and 7, while id 0 with idetapa 3 passes 3 and 0.
        const int idmodelo = TravarModeloDosCampos(tx, CurrentCompanyID(), id > 0 ? 0 : ReadInt(params, "idetapa"), id);
        // Runs after the template lock and before the write. The field's row is locked here, and
        // keeping the order template then field, as the option save also does, prevents two saves
        // from each waiting for the other's lock.
        ExigirDireitoSeObrigatorioMuda(*this, id, obrigatorio, ativo, tipo, config);
        // The values are moved out, so nothing after this call may read them.
        TServerResponse salvo = SalvarFilho(*this, kCampo, params, std::move(values));
        // Both limits are checked after the write so that they see the template with the new
        // configuration and the new or restored field in it. That is only possible because the
        // write is still uncommitted and can be undone.
        ExigirConfigsDoModeloNoLimite(tx, idmodelo);
        ExigirFilhosDoModeloNoLimite(tx, idmodelo, TFilhoModelo::fmCampos);  // a new or restored field
        return salvo;
    });
}

namespace {
// The field is switched off, not deleted, so its row still counts in the highest order used for
// new fields. The update matches only an active field of the company. The second query returns a
// row only when the field exists under a template that is not the company's; an unknown id or an
// already removed field gives no row in either.
constexpr TWfRemocao kExcluir{
    R"sql(
UPDATE workflow.checklist
   SET ativo = FALSE
 WHERE id = :id AND ativo
   AND idetapa IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE m.codemp = :codemp)
)sql",
    "Item removido",
    true,
    R"sql(
SELECT 1 FROM workflow.checklist c
 WHERE c.id = :id
   AND NOT EXISTS (SELECT 1 FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE e.id = c.idetapa AND m.codemp = :codemp)
)sql",
    "Item não encontrado",
};

// Each id takes its 1-based position in the list (a repeated id its last one); the fields are of one stage.
constexpr std::string_view kSqlReordenar = R"sql(
UPDATE workflow.checklist c
   SET ordem = n.ordem
  FROM (SELECT DISTINCT ON (u.id) u.id, u.ordem
          FROM unnest(CAST(:ids AS bigint[])) WITH ORDINALITY AS u(id, ordem)
         ORDER BY u.id, u.ordem DESC) n
 WHERE c.id = n.id
   AND c.idetapa IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                      WHERE m.codemp = :codemp)
   AND (CAST(:pai AS integer) = 0 OR c.idetapa = :pai)
   AND (SELECT count(DISTINCT x.idetapa) FROM workflow.checklist x WHERE x.id = ANY(CAST(:ids AS bigint[]))) = 1
)sql";
}  // namespace

TServerResponse TCommandOSChecklist::ProcessExcluir(const ordered_json& params) {
    // The transaction keeps the row lock taken by CampoAtual until the removal is done, so the
    // field cannot become required between the check and the update.
    return InTransaction([&](TTransaction&) {
        // Removing an active required field opens its gate.
        const std::optional<ordered_json> atual = CampoAtual(*this, ReadInt(params, "id"));
        // A field that is already inactive asks for no right, since removing it again changes
        // nothing.
        if (atual && ReadBool(*atual, "obrigatorio") && ReadBool(*atual, "ativo"))
            RequireConfigurationRight(*this, "os_checklist.excluir");
        return RemoverFilho(*this, kExcluir, params);
    });
}

TServerResponse TCommandOSChecklist::ProcessReordenar(const ordered_json& params) {
    // Example: the ids 5, 9, 5 give field 9 the order 2 and field 5 the order 3, its last
    // position. Ids from two stages update nothing, because the stage count is then 2. Fields left
    // out of the list keep their old order and may tie with a listed one; the listing then sorts
    // them by id. The last argument names the request key of the stage, and a stage of 0 drops
    // that filter.
    return Reordenar(*this, params, kSqlReordenar, "Itens reordenados", "Item não encontrado", "idetapa");
}

namespace {
// Options have no active flag, since removing one deletes its row, so every stored option of the
// field is listed. The id settles the sequence of options with the same order.
constexpr std::string_view kSqlOpcaoListar = R"sql(
SELECT o.id, o.iditem, o.ordem, o.valor, o.label, o.cor
  FROM workflow.checklist_opcao o
  JOIN workflow.checklist c ON c.id = o.iditem
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE o.iditem = :iditem AND m.codemp IN (:codemp, 0)
 ORDER BY o.ordem, o.id
)sql";
}  // namespace

TServerResponse TCommandOSChecklist::ProcessOpcaoListar(const ordered_json& params) {
    const int iditem = ReadInt(params, "iditem");
    if (iditem <= 0) return Fail("iditem obrigatório");
    return Ok("", {{"opcoes", ExecuteQuery(kSqlOpcaoListar, {{"iditem", iditem}, {"codemp", CurrentCompanyID()}})}});
}

namespace {
// An order of 0 means "at the end": options with orders 1, 2 and 5 give the new one 6, and a field
// without options gives 1. The highest order is read inside the insert, so two parallel inserts
// could pick the same number without the template lock that ProcessOpcaoSalvar takes for a new
// option.
constexpr std::string_view kSqlOpcaoInserir = R"sql(
INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)
SELECT c.id,
       CASE WHEN :ordem <> 0 THEN :ordem
            ELSE (SELECT COALESCE(MAX(o.ordem), 0) + 1 FROM workflow.checklist_opcao o WHERE o.iditem = c.id) END,
       :valor, :label, :cor
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE c.id = :iditem AND m.codemp = :codemp
RETURNING id
)sql";

// The owning field is not among the written columns, so an edit cannot move an option to another
// field. Unlike in the insert, an order of 0 is stored as it is.
constexpr std::string_view kSqlOpcaoAtualizar = R"sql(
UPDATE workflow.checklist_opcao
   SET valor = :valor, label = :label, cor = :cor, ordem = :ordem
 WHERE id = :id
   AND iditem IN (SELECT c.id FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                    JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = :codemp)
)sql";

// Here the parent is the checklist field, so the third text speaks of the field and the last one
// of the option.
constexpr TWfFilho kOpcao{
    "iditem",
    "iditem obrigatório",
    "Item não encontrado",
    kSqlOpcaoInserir,
    kSqlOpcaoAtualizar,
    "Opção criada",
    "Opção atualizada",
    "Opção não encontrada",
};
}  // namespace

namespace {
// The answers a required field accepts are part of its gate: the field of the option (a stored option's own field,
// else "iditem"), locked, when it is an active required field of the company's templates.
constexpr std::string_view kSqlOpcaoDeObrigatorio = R"sql(
SELECT COALESCE(c.obrigatorio, FALSE) AND COALESCE(c.ativo, TRUE)
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE m.codemp = :codemp
   AND c.id = CASE WHEN :id > 0 THEN (SELECT o.iditem FROM workflow.checklist_opcao o WHERE o.id = :id)
                   ELSE :iditem END
   FOR UPDATE OF c
)sql";

// Must be called inside a transaction and before the write. The query locks the field's row for an
// optional field too and then answers false, so the field cannot be made required while its option
// is being changed.
void ExigirDireitoSeOpcaoDeObrigatorio(TCommandBase& cmd, const ordered_json& params, std::string_view action) {
    const ordered_json gate = cmd.ExecuteScalar(
        kSqlOpcaoDeObrigatorio,
        {{"id", TCommandBase::ReadInt(params, "id")},
         {"iditem", TCommandBase::ReadInt(params, "iditem")},
         {"codemp", cmd.CurrentCompanyID()}}
    );
    // Without a matching row, as for an unknown option or a field of another company, the scalar
    // is not a boolean and no right is asked for. The write that follows carries the same company
    // condition and matches nothing either.
    if (gate.is_boolean() && gate.get<bool>()) RequireConfigurationRight(cmd, action);
}
}  // namespace

TServerResponse TCommandOSChecklist::ProcessOpcaoSalvar(const ordered_json& params) {
    const std::string label = ReadText(params, "label", kTextoOpcao, {}, true);
    if (label.empty()) return Fail("label obrigatório");
    // A blank value is allowed and is replaced by the label when stored: the label Sim with no
    // value is saved with Sim in both columns.
    const std::string valor = ReadText(params, "valor", kTextoOpcao, {}, true);
    const bool nova = ReadInt(params, "id") <= 0;
    return InTransaction([&](TTransaction& tx) {
        // A new option counts against its template's maximum (an edit keeps the count).
        const int idmodelo = nova ? TravarModeloDosCampos(tx, CurrentCompanyID(), 0, ReadInt(params, "iditem")) : 0;
        // An option of a required field needs the right even when only its label, colour or order
        // changes, because the check looks at the field and not at what differs in the option.
        ExigirDireitoSeOpcaoDeObrigatorio(*this, params, "os_checklist_opcao.salvar");
        TServerResponse salvo = SalvarFilho(
            *this,
            kOpcao,
            params,
            {
                {"ordem", ReadInt(params, "ordem")},
                {"valor", valor.empty() ? label : valor},
                {"label", label},
                {"cor", ReadText(params, "cor", {}, true)},
            }
        );
        // Counted after the insert so that the new option is included. For an edit idmodelo is 0,
        // as no template was locked.
        ExigirFilhosDoModeloNoLimite(tx, idmodelo, TFilhoModelo::fmOpcoes);
        return salvo;
    });
}

namespace {
// This is a real DELETE, unlike the removal of fields and rules, so the option's order becomes
// free: after the last of five is deleted, the next new option gets 5 again. The second query
// finds a row only for an option whose field lies outside the company's templates.
constexpr TWfRemocao kOpcaoExcluir{
    R"sql(
DELETE FROM workflow.checklist_opcao
 WHERE id = :id
   AND iditem IN (SELECT c.id FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                    JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = :codemp)
)sql",
    "Opção excluída",
    false,
    R"sql(
SELECT 1 FROM workflow.checklist_opcao o
 WHERE o.id = :id
   AND NOT EXISTS (SELECT 1 FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                     JOIN workflow.modelo m ON m.id = e.idmodelo WHERE c.id = o.iditem AND m.codemp = :codemp)
)sql",
    "Opção não encontrada",
};
}  // namespace

TServerResponse TCommandOSChecklist::ProcessOpcaoExcluir(const ordered_json& params) {
    return InTransaction([&](TTransaction&) {
        // The check has to come before the delete, because the field is found through the stored
        // option; once that row is gone the lookup gives NULL and no right would be asked for.
        ExigirDireitoSeOpcaoDeObrigatorio(*this, params, "os_checklist_opcao.excluir");
        return RemoverFilho(*this, kOpcaoExcluir, params);
    });
}

namespace {
// A value stored before it had a width comes back cut, so old rows cannot make the listing fail for its size.
const std::string kSqlRegraListar = fmt::format(
    R"sql(
SELECT r.id, r.idchecklist, r.campo_origem, r.operador, {} AS valor, r.acao, r.campo_alvo,
       COALESCE(r.config::text, 'null') AS config, r.ativo, r.ordem,
       co.nome AS nome_campo_origem, ca.nome AS nome_campo_alvo
  FROM workflow.checklist_regra r
  JOIN workflow.checklist c ON c.id = r.idchecklist
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
  LEFT JOIN workflow.checklist co ON co.id = r.campo_origem
  LEFT JOIN workflow.checklist ca ON ca.id = r.campo_alvo
 WHERE r.idchecklist = :idchecklist AND r.ativo AND m.codemp IN (:codemp, 0)
 ORDER BY r.ordem, r.id
)sql",
    CutTextSql("r.valor", kValorComparado.Chars)
);
}  // namespace

// The left joins keep rules that have no origin or no target field, with a null name in that
// place. They do not test whether the joined field is active, so a rule that points at a removed
// field still shows its name.
TServerResponse TCommandOSChecklist::ProcessRegraListar(const ordered_json& params) {
    const int idchecklist = ReadInt(params, "idchecklist");
    if (idchecklist <= 0) return Fail("idchecklist obrigatório");
    return Ok(
        "", {{"regras", ExecuteQuery(kSqlRegraListar, {{"idchecklist", idchecklist}, {"codemp", CurrentCompanyID()}})}}
    );
}

namespace {
// A new rule stores a blank operator as NULL; an update stores it as sent.
constexpr std::string_view kSqlRegraInserir = R"sql(
INSERT INTO workflow.checklist_regra (idchecklist, campo_origem, operador, valor, acao, campo_alvo, config, ativo)
SELECT c.id, NULLIF(:campo_origem, 0), NULLIF(:operador, ''), :valor, :acao, NULLIF(:campo_alvo, 0),
       CAST(:config AS jsonb), TRUE
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE c.id = :idchecklist AND m.codemp = :codemp
RETURNING id
)sql";

// Neither the active flag nor the owning field is written: editing a removed rule leaves it
// removed, and a rule cannot pass to another field. An origin or target of 0 is stored as NULL, as
// in the insert.
constexpr std::string_view kSqlRegraAtualizar = R"sql(
UPDATE workflow.checklist_regra
   SET campo_origem = NULLIF(:campo_origem, 0), operador = :operador, valor = :valor, acao = :acao,
       campo_alvo = NULLIF(:campo_alvo, 0), config = CAST(:config AS jsonb)
 WHERE id = :id
   AND idchecklist IN (SELECT c.id FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                         JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = :codemp)
)sql";

// Whether a field the rule names (origin, target) lies outside the template of the rule's field (the saved rule's,
// else the one the request names): a form's rule shows or hides only fields of that form.
constexpr std::string_view kSqlRegraForaDoModelo = R"sql(
SELECT EXISTS (SELECT 1 FROM workflow.checklist c JOIN workflow.etapa ce ON ce.id = c.idetapa
                WHERE c.id IN (:origem, :alvo) AND ce.idmodelo <> e.idmodelo) AS fora
  FROM workflow.checklist d
  JOIN workflow.etapa e ON e.id = d.idetapa
 WHERE d.id = COALESCE((SELECT r.idchecklist FROM workflow.checklist_regra r WHERE r.id = :id), :idchecklist)
   AND e.idmodelo IN (SELECT m.id FROM workflow.modelo m WHERE m.codemp = :codemp)
)sql";

// The request keys that hold ids of other checklist fields. The list is used twice, by the
// explicit check in ProcessRegraSalvar and as part of kRegra, so a new reference column has to be
// added here and in both SQL texts.
constexpr TCompanyRefKey kRefsRegra[] = {
    {"campo_origem", TCompanyRef::WorkflowCampo},
    {"campo_alvo", TCompanyRef::WorkflowCampo},
};

// The last two entries, the references and the kind of child, are left at their defaults in kCampo
// and kOpcao. ProcessRegraSalvar opens no transaction and calls no limit check itself, so
// SalvarFilho receives here what it needs to know about rules.
constexpr TWfFilho kRegra{
    "idchecklist",
    "idchecklist obrigatório",
    "Item não encontrado",
    kSqlRegraInserir,
    kSqlRegraAtualizar,
    "Regra criada",
    "Regra atualizada",
    "Regra não encontrada",
    kRefsRegra,
    TFilhoModelo::fmRegras,
};
}  // namespace

TServerResponse TCommandOSChecklist::ProcessRegraSalvar(const ordered_json& params) {
    const std::string acao = ReadText(params, "acao", "mostrar", true);
    if (acao.empty()) return Fail("acao obrigatória");
    RequireJsonKind(params, "valor", TJsonKind::jkText);  // a number or a list is never stored as ''
    // The ids' own form first (a negative one is invalid, not missing), then whether they are reachable.
    const TSqlParams ligacao{
        {"id", ReadInt(params, "id")},
        {"codemp", CurrentCompanyID()},
        {"idchecklist", ReadInt(params, "idchecklist")},
        {"origem", ReadId(params, "campo_origem")},
        {"alvo", ReadId(params, "campo_alvo")}};
    RequireReachableRefs(params, kRefsRegra);
    // An unset origin or target is 0 and matches no field, so it never counts as foreign to the
    // template. When the rule's own field is not of the company the query gives no row; the code
    // then goes on to SalvarFilho, whose SQL finds nothing to write.
    if (const std::optional<ordered_json> fora = QueryOne(kSqlRegraForaDoModelo, ligacao);
        fora && ReadBool(*fora, "fora"))
        return Fail("Os campos da regra devem ser do mesmo modelo do item");
    return SalvarFilho(
        *this,
        kRegra,
        params,
        {
            {"campo_origem", ReadId(params, "campo_origem")},
            {"operador", ReadText(params, "operador", "=", true)},
            {"valor", ReadText(params, "valor", kValorComparado, {}, true)},
            {"acao", acao},
            {"campo_alvo", ReadId(params, "campo_alvo")},
            {"config", ConfigDaRequisicao(params)},
        }
    );
}

namespace {
// The rule stays in the table with its flag off, where the rule listing and the field listing's
// total_regras both skip it. A second removal matches no row because of the test on ativo.
constexpr TWfRemocao kRegraExcluir{
    R"sql(
UPDATE workflow.checklist_regra
   SET ativo = FALSE
 WHERE id = :id AND ativo
   AND idchecklist IN (SELECT c.id FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                         JOIN workflow.modelo m ON m.id = e.idmodelo WHERE m.codemp = :codemp)
)sql",
    "Regra removida",
    false,
    R"sql(
SELECT 1 FROM workflow.checklist_regra r
 WHERE r.id = :id
   AND NOT EXISTS (SELECT 1 FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                     JOIN workflow.modelo m ON m.id = e.idmodelo WHERE c.id = r.idchecklist AND m.codemp = :codemp)
)sql",
    "Regra não encontrada",
};
}  // namespace

// No configuration right depends on a rule's stored state here, so nothing has to be read and
// locked before the removal.
TServerResponse TCommandOSChecklist::ProcessRegraExcluir(const ordered_json& params) {
    return RemoverFilho(*this, kRegraExcluir, params);
}

namespace {
// A blank category means no filter; the cast gives the parameter a definite type for the
// comparison with ''. Sorting the company id downwards puts the company's own components before
// those of company 0.
constexpr std::string_view kSqlComponenteListar = R"sql(
SELECT k.id, k.codemp, k.categoria, k.nome, k.descricao, k.icone,
       (SELECT COUNT(*) FROM workflow.componente_campo f WHERE f.idcomp = k.id) AS total_campos
  FROM workflow.componente k
 WHERE k.ativo AND k.codemp IN (:codemp, 0) AND (CAST(:categoria AS text) = '' OR k.categoria = :categoria)
 ORDER BY k.codemp DESC, k.categoria, k.nome, k.id
)sql";
}  // namespace

TServerResponse TCommandOSChecklist::ProcessComponenteListar(const ordered_json& params) {
    return Ok(
        "",
        {{"componentes",
          ExecuteQuery(
              kSqlComponenteListar,
              {{"codemp", CurrentCompanyID()}, {"categoria", ReadText(params, "categoria", {}, true)}}
          )}}
    );
}

namespace {
// Only an active component of the company or a shared one has fields to show or apply.
constexpr std::string_view kSqlComponenteBuscar = R"sql(
SELECT f.id, f.ordem, f.nome, f.descricao, f.tipo, f.obrigatorio, COALESCE(f.config::text, 'null') AS config
  FROM workflow.componente_campo f
  JOIN workflow.componente k ON k.id = f.idcomp
 WHERE f.idcomp = :id AND k.ativo AND k.codemp IN (:codemp, 0)
 ORDER BY f.ordem, f.id
)sql";
}  // namespace

// Applies the same conditions on component and company as kSqlAplicar, so it shows the fields that
// applying would copy. A field without a type is shown as null here, while the copy stores it as
// checkbox.
TServerResponse TCommandOSChecklist::ProcessComponenteBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail("id obrigatório");
    return Ok("", {{"campos", ExecuteQuery(kSqlComponenteBuscar, {{"id", id}, {"codemp", CurrentCompanyID()}})}});
}

namespace {
// Removed fields count too, as in the insert of a single field, so a restored field does not share
// its order with a copied one. A stage without fields gives 0, and its first copied field gets 1.
constexpr std::string_view kSqlMaiorOrdemDaEtapa = R"sql(
SELECT COALESCE(MAX(c.ordem), 0)
  FROM workflow.checklist c
 WHERE c.idetapa = :idetapa
)sql";

// Confirms that the stage belongs to the company and locks its row until the transaction ends. A
// stage of company 0 is not accepted as a target, although a component of company 0 is accepted as
// a source.
constexpr std::string_view kSqlEtapaPropria = R"sql(
SELECT e.id
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.id = :idetapa AND m.codemp = :codemp
   FOR UPDATE OF e
)sql";

// Whether the component brings a required field (a gate).
constexpr std::string_view kSqlComponenteComObrigatorio = R"sql(
SELECT EXISTS (SELECT 1
                 FROM workflow.componente_campo f
                 JOIN workflow.componente k ON k.id = f.idcomp
                WHERE f.idcomp = :idcomp AND k.ativo AND k.codemp IN (:codemp, 0) AND COALESCE(f.obrigatorio, FALSE))
)sql";

// One statement: the component's fields follow the stage's highest order, in the component's order.
constexpr std::string_view kSqlAplicar = R"sql(
INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)
SELECT :idetapa, :base + ROW_NUMBER() OVER (ORDER BY f.ordem, f.id), f.nome, f.descricao,
       COALESCE(f.tipo, 'checkbox'), COALESCE(f.obrigatorio, FALSE), COALESCE(f.config, 'null'::jsonb), TRUE
  FROM workflow.componente_campo f
  JOIN workflow.componente k ON k.id = f.idcomp
 WHERE f.idcomp = :idcomp AND k.ativo AND k.codemp IN (:codemp, 0)
)sql";
}  // namespace

TServerResponse TCommandOSChecklist::ProcessComponenteAplicar(const ordered_json& params) {
    const int idcomp = ReadInt(params, "idcomp");
    const int idetapa = ReadInt(params, "idetapa");
    if (idcomp <= 0 || idetapa <= 0) return Fail("idcomp e idetapa são obrigatórios");
    const std::optional<int64_t> total = InTransaction([&](TTransaction& tx) -> std::optional<int64_t> {
        const int idmodelo = TravarModeloDosCampos(tx, CurrentCompanyID(), idetapa, 0);  // the template first
        // Returning an empty optional leaves before anything is written; the "not found" answer is
        // built outside the transaction.
        if (tx.Query(kSqlEtapaPropria, {{"idetapa", idetapa}, {"codemp", CurrentCompanyID()}}).empty())
            return std::nullopt;
        if (tx.ScalarJson(kSqlComponenteComObrigatorio, {{"idcomp", idcomp}, {"codemp", CurrentCompanyID()}}) == true)
            RequireConfigurationRight(*this, "os_componente.aplicar");
        // Read only after the locks are held, so two components applied to the same stage at once
        // do not start from the same order.
        const int64_t base = ValueInt64(tx.ScalarJson(kSqlMaiorOrdemDaEtapa, {{"idetapa", idetapa}}));
        // The fields are copied by value and keep no reference to the component, so later changes
        // to the component do not reach stages that already use it.
        const int inseridos = tx.Command(
            kSqlAplicar, {{"idetapa", idetapa}, {"base", base}, {"idcomp", idcomp}, {"codemp", CurrentCompanyID()}}
        );
        // As in ProcessSalvar, the limits are checked on the result, so going over one has to undo
        // the whole copy and not just the fields beyond it.
        ExigirConfigsDoModeloNoLimite(tx, idmodelo);
        ExigirFilhosDoModeloNoLimite(tx, idmodelo, TFilhoModelo::fmCampos);
        // The stage's highest order after the copy: with base 5 and three copied fields, these get
        // 6, 7 and 8, and the result is 8.
        return base + inseridos;
    });
    if (!total) return Fail("Etapa não encontrada");
    return Ok("Componente aplicado à etapa com sucesso", {{"total_campos", *total}});
}

namespace {
// The views point at string literals, which live as long as the program, so the table can be
// constexpr and owns no memory.
struct TCampoTipo {
    std::string_view Tipo, Label, Icone, Descricao;
    bool TemOpcoes, TemConfig;
};
// Rows are answered in this order. The name checkbox is also the fallback type in ProcessSalvar,
// kSqlCampoAtual and kSqlAplicar, so renaming it here alone would leave those three with a type
// this list no longer offers.
constexpr TCampoTipo kCampoTipos[] = {
    {"checkbox", "Checkbox", "CheckSquare", "Marcação sim/não", false, false},
    {"texto", "Texto", "Type", "Campo de texto curto", false, true},
    {"texto_grande", "Texto Longo", "AlignLeft", "Área de texto (laudo, observação)", false, true},
    {"numero", "Número", "Hash", "Valor numérico", false, true},
    {"moeda", "Moeda", "DollarSign", "Valor monetário R$", false, false},
    {"data", "Data", "Calendar", "Seletor de data", false, false},
    {"hora", "Hora", "Clock", "Seletor de hora", false, false},
    {"lista", "Lista", "List", "Seleção em opções pré-definidas", true, false},
    {"foto", "Foto", "Camera", "Captura ou upload de imagem", false, true},
    {"assinatura", "Assinatura", "PenLine", "Pad de assinatura digital", false, false},
    {"barcode", "Código de Barras", "Barcode", "Leitura de código de barras", false, true},
    {"qrcode", "QR Code", "QrCode", "Leitura de QR Code", false, false},
    {"gps", "GPS", "MapPin", "Captura de localização GPS", false, false},
};
}  // namespace

// Needs neither parameters nor the database; the answer is the same for every company.
TServerResponse TCommandOSChecklist::ProcessCampoTipoListar(const ordered_json&) {
    ordered_json tipos = ordered_json::array();
    for (const TCampoTipo& t : kCampoTipos) {
        // Each inner pair starts with a string, so the JSON library builds an object from the
        // braces, and ordered_json keeps the keys in the order written here.
        tipos.push_back({
            {"tipo", t.Tipo},
            {"label", t.Label},
            {"icone", t.Icone},
            {"descricao", t.Descricao},
            {"tem_opcoes", t.TemOpcoes},
            {"tem_config", t.TemConfig},
        });
    }
    return Ok("", {{"tipos", std::move(tipos)}});
}

TServerResponse TCommandOSChecklist::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandOSChecklist;
    // A command exists only through its row here, which ties the name to the method. A new command
    // that changes a template must also be recognised by AlteraEstruturaDeModelo, or the cache
    // keeps serving the old structure after the write.
    static constexpr TAction<T> kActions[] = {
        // checked in this order; failures answer the message alone
        {"os_checklist.listar", &T::ProcessListar, "", {}, {}, "[OSChecklist] os_checklist.listar | "},
        {"os_checklist.salvar", &T::ProcessSalvar, "", {}, {}, "[OSChecklist] os_checklist.salvar | "},
        {"os_checklist.excluir", &T::ProcessExcluir, "", {}, {}, "[OSChecklist] os_checklist.excluir | "},
        {"os_checklist.reordenar", &T::ProcessReordenar, "", {}, {}, "[OSChecklist] os_checklist.reordenar | "},
        {"os_checklist_opcao.listar", &T::ProcessOpcaoListar, "", {}, {}, "[OSChecklist] os_checklist_opcao.listar | "},
        {"os_checklist_opcao.salvar", &T::ProcessOpcaoSalvar, "", {}, {}, "[OSChecklist] os_checklist_opcao.salvar | "},
        {"os_checklist_opcao.excluir",
         &T::ProcessOpcaoExcluir,
         "",
         {},
         {},
         "[OSChecklist] os_checklist_opcao.excluir | "},
        {"os_checklist_regra.listar", &T::ProcessRegraListar, "", {}, {}, "[OSChecklist] os_checklist_regra.listar | "},
        {"os_checklist_regra.salvar", &T::ProcessRegraSalvar, "", {}, {}, "[OSChecklist] os_checklist_regra.salvar | "},
        {"os_checklist_regra.excluir",
         &T::ProcessRegraExcluir,
         "",
         {},
         {},
         "[OSChecklist] os_checklist_regra.excluir | "},
        {"os_componente.listar", &T::ProcessComponenteListar, "", {}, {}, "[OSChecklist] os_componente.listar | "},
        {"os_componente.buscar", &T::ProcessComponenteBuscar, "", {}, {}, "[OSChecklist] os_componente.buscar | "},
        {"os_componente.aplicar", &T::ProcessComponenteAplicar, "", {}, {}, "[OSChecklist] os_componente.aplicar | "},
        {"os_campo_tipo.listar", &T::ProcessCampoTipoListar, "", {}, {}, "[OSChecklist] os_campo_tipo.listar | "},
    };
    // The test on the next lines looks at the command's name and not at the status, so a save that
    // answered with a failure also clears the tenant's cached templates; that costs a reload but
    // never leaves stale data.
    TServerResponse r = Dispatch(kActions, command, params);
    // Once the write has committed; a render that read before it keeps nothing it read (its put is refused).
    if (AlteraEstruturaDeModelo(command)) WorkflowCache().InvalidateTenant(CurrentTenant());
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
