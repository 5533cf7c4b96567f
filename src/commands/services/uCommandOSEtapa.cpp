/*
 * Serves the stages of workflow templates and the permissions each stage grants per profile.
 * Execute matches the command name against a table and runs the handler found there; saves,
 * reordering and permission deletes pass their SQL and messages to shared helpers, while deleting
 * a stage runs its own transaction here. Ownership is reached through the template's codemp: the
 * listings accept the company's own rows and those of company 0, the writes only the company's
 * own. After a command that changes template structure, Execute drops the tenant's cached workflow
 * data, so the handlers need not do it.
 */
#include "commands/services/uCommandOSEtapa.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "commands/services/uWorkflowCache.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uListedJson.hpp"

namespace {
// Only active checklists are counted: a stage with five, two of them inactive, shows 3. The id
// breaks ties between stages that share an order, so the list comes out the same each time.
constexpr std::string_view kSqlListar = R"sql(
SELECT e.id, e.idmodelo, e.ordem, e.nome, e.descricao, e.cor, e.sigla, e.finaliza, e.entrega,
       (SELECT COUNT(*) FROM workflow.checklist c WHERE c.idetapa = e.id AND c.ativo) AS total_checklists
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.idmodelo = :idmodelo AND m.codemp IN (:codemp, 0)
 ORDER BY e.ordem, e.id
)sql";
}  // namespace

TServerResponse TCommandOSEtapa::ProcessListar(const ordered_json& params) {
    const int idmodelo = ReadInt(params, "idmodelo");
    if (idmodelo <= 0) return Fail("idmodelo obrigatório");
    // An unknown template, another company's template and a template without stages all yield no
    // rows, so the caller can't tell them apart by this answer.
    return Ok("", {{"etapas", ExecuteQuery(kSqlListar, {{"idmodelo", idmodelo}, {"codemp", CurrentCompanyID()}})}});
}

namespace {
// Without an order a new stage goes after the template's last one.
constexpr std::string_view kSqlInserir = R"sql(
INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)
SELECT m.id,
       CASE WHEN :ordem <> 0 THEN :ordem
            ELSE (SELECT COALESCE(MAX(e.ordem), 0) + 1 FROM workflow.etapa e WHERE e.idmodelo = m.id) END,
       :nome, :descricao, :cor, :sigla, :finaliza, :entrega
  FROM workflow.modelo m
 WHERE m.id = :idmodelo AND m.codemp = :codemp
RETURNING id
)sql";

// An order of 0 or less keeps the stage where it is.
constexpr std::string_view kSqlAtualizar = R"sql(
UPDATE workflow.etapa
   SET nome = :nome, descricao = :descricao, cor = :cor, sigla = :sigla, finaliza = :finaliza, entrega = :entrega,
       ordem = CASE WHEN :ordem >= 1 THEN :ordem ELSE ordem END
 WHERE id = :id AND idmodelo IN (SELECT id FROM workflow.modelo WHERE codemp = :codemp)
)sql";

// The insert selects from workflow.modelo, so a template that is missing or not the company's
// returns no id instead of raising an error. The two statements treat order 0 differently: with
// the last stage at 4, an insert gives 5 (1 in an empty template), while an update leaves the
// stored order alone. The update never sets idmodelo, so a stage can't move to another template by
// being saved.
constexpr TWfFilho kEtapa{
    "idmodelo",
    "idmodelo obrigatório",
    "Modelo não encontrado",
    kSqlInserir,
    kSqlAtualizar,
    "Etapa criada",
    "Etapa atualizada",
    "Etapa não encontrada",
    {},
    TFilhoModelo::fmEtapas,
};
}  // namespace

// The update writes every column listed here except a non-positive order, so callers must send the
// whole stage: an edit that leaves out finaliza or entrega stores false, whatever the row held
// before.
TServerResponse TCommandOSEtapa::ProcessSalvar(const ordered_json& params) {
    const std::string nome = ReadText(params, "nome", {}, true);
    if (nome.empty()) return Fail("Nome da etapa é obrigatório");
    return SalvarFilho(
        *this,
        kEtapa,
        params,
        {
            {"ordem", ReadInt(params, "ordem")},
            {"nome", nome},
            {"descricao", ReadText(params, "descricao", kTextoLivre, {}, true)},
            {"cor", ReadText(params, "cor", {}, true)},
            {"sigla", ReadText(params, "sigla", {}, true)},
            {"finaliza", ReadBool(params, "finaliza", false)},
            {"entrega", ReadBool(params, "entrega", false)},
        }
    );
}

namespace {
// The stage row is locked, so the check and the delete see the same instances: every start or move into a stage
// key-share locks it until it commits (TWorkflowEngine), so the delete waits for it and then finds its instance; a
// start or move that comes later finds the stage gone.
constexpr std::string_view kSqlTravarEtapa = R"sql(
SELECT e.id
  FROM workflow.etapa e
 WHERE e.id = :id AND e.idmodelo IN (SELECT id FROM workflow.modelo WHERE codemp = :codemp)
   FOR UPDATE OF e
)sql";
// Finds a row only when the stage exists but its template belongs to another company; an id that
// exists nowhere gives none. This separates the two reasons the locking query can come back empty.
constexpr std::string_view kSqlEtapaAlheia = R"sql(
SELECT 1 FROM workflow.etapa e
 WHERE e.id = :id AND NOT EXISTS (SELECT 1 FROM workflow.modelo m WHERE m.id = e.idmodelo AND m.codemp = :codemp)
)sql";
// Cancelled instances don't hold a stage. IS DISTINCT FROM makes an instance with a null status
// count as using it; a plain <> would leave that row out.
constexpr std::string_view kSqlInstanciasNaEtapa = R"sql(
SELECT COUNT(*) FROM workflow.instancia WHERE idetapa_atual = :id AND status IS DISTINCT FROM 'cancelada'
)sql";
constexpr std::string_view kSqlExcluir = R"sql(
DELETE FROM workflow.etapa
 WHERE id = :id AND idmodelo IN (SELECT id FROM workflow.modelo WHERE codemp = :codemp)
)sql";
}  // namespace

TServerResponse TCommandOSEtapa::ProcessExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail("id obrigatório");
    const TSqlParams args{{"id", id}, {"codemp", CurrentCompanyID()}};
    return InTransaction([&](TTransaction& tx) {
        // A stage already gone is a delete with nothing to do; another company's is not found.
        if (tx.Query(kSqlTravarEtapa, args).empty()) {
            if (LinhaAlheia(*this, kSqlEtapaAlheia, id)) return Fail("Etapa não encontrada");
            // Repeating a delete succeeds with the same message; only the last flag differs, false
            // here and true when a row was really removed.
            return Ok("Etapa excluída", RespostaExclusao(id, true, false));
        }
        // The count has to be a separate statement after the lock. At PostgreSQL's default
        // isolation each statement sees what was committed before it began, so an instance that
        // arrived while the lock was waiting is counted here.
        const int64_t n = tx.Scalar<int64_t>(kSqlInstanciasNaEtapa, {{"id", id}});
        if (n > 0) return Fail(fmt::format("Etapa em uso: {} instância(s) de workflow estão nesta etapa", n));
        tx.Command(kSqlExcluir, args);
        return Ok("Etapa excluída", RespostaExclusao(id, true, true));
    });
}

namespace {
// Each id takes its 1-based position in the list (a repeated id its last one); the stages are of one template.
constexpr std::string_view kSqlReordenar = R"sql(
UPDATE workflow.etapa e
   SET ordem = n.ordem
  FROM (SELECT DISTINCT ON (u.id) u.id, u.ordem
          FROM unnest(CAST(:ids AS bigint[])) WITH ORDINALITY AS u(id, ordem)
         ORDER BY u.id, u.ordem DESC) n
 WHERE e.id = n.id AND e.idmodelo IN (SELECT id FROM workflow.modelo WHERE codemp = :codemp)
   AND (CAST(:pai AS integer) = 0 OR e.idmodelo = :pai)
   AND (SELECT count(DISTINCT x.idmodelo) FROM workflow.etapa x WHERE x.id = ANY(CAST(:ids AS bigint[]))) = 1
)sql";
}  // namespace

TServerResponse TCommandOSEtapa::ProcessReordenar(const ordered_json& params) {
    // For ids 7, 3, 7 the positions are 1, 2 and 3; stage 7 keeps its last one, so 3 gets order 2
    // and 7 gets order 3. Stages left out of the list keep their order. A list that spans two
    // templates, or names no existing stage, updates nothing, because the count of distinct
    // templates must be exactly one.
    return Reordenar(*this, params, kSqlReordenar, "Etapas reordenadas", "Etapa não encontrada", "idmodelo");
}

namespace {
constexpr std::string_view kSqlPermissaoListar = R"sql(
SELECT p.id, p.idetapa, p.perfil, p.pode_visualizar, p.pode_editar, p.pode_aprovar, p.pode_avancar
  FROM workflow.etapa_permissao p
  JOIN workflow.etapa e ON e.id = p.idetapa
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE p.idetapa = :idetapa AND m.codemp IN (:codemp, 0)
 ORDER BY p.perfil, p.id
)sql";
}  // namespace

TServerResponse TCommandOSEtapa::ProcessPermissaoListar(const ordered_json& params) {
    const int idetapa = ReadInt(params, "idetapa");
    if (idetapa <= 0) return Fail("idetapa obrigatório");
    // As with stages, a stage the company can't see gives an empty list, not a failure.
    return Ok(
        "", {{"permissoes", ExecuteQuery(kSqlPermissaoListar, {{"idetapa", idetapa}, {"codemp", CurrentCompanyID()}})}}
    );
}

namespace {
constexpr std::string_view kSqlPermissaoInserir = R"sql(
INSERT INTO workflow.etapa_permissao (idetapa, perfil, pode_visualizar, pode_editar, pode_aprovar, pode_avancar)
SELECT e.id, :perfil, :pode_visualizar, :pode_editar, :pode_aprovar, :pode_avancar
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.id = :idetapa AND m.codemp = :codemp
RETURNING id
)sql";

// Ownership is checked through the idetapa stored in the row, and that column isn't set, so a
// permission stays with the stage it was created for.
constexpr std::string_view kSqlPermissaoAtualizar = R"sql(
UPDATE workflow.etapa_permissao
   SET perfil = :perfil, pode_visualizar = :pode_visualizar, pode_editar = :pode_editar,
       pode_aprovar = :pode_aprovar, pode_avancar = :pode_avancar
 WHERE id = :id
   AND idetapa IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE m.codemp = :codemp)
)sql";

constexpr TWfFilho kPermissao{
    "idetapa",
    "idetapa obrigatório",
    "Etapa não encontrada",
    kSqlPermissaoInserir,
    kSqlPermissaoAtualizar,
    "Permissão criada",
    "Permissão atualizada",
    "Permissão não encontrada",
    {},
    TFilhoModelo::fmPermissoes,
};
}  // namespace

TServerResponse TCommandOSEtapa::ProcessPermissaoSalvar(const ordered_json& params) {
    const std::string perfil = ReadText(params, "perfil", {}, true);
    // The cast in the check below matters where char is signed: a UTF-8 byte such as 0xC3 would be
    // negative, fall under 0x20 and get accented names refused. As unsigned it is 195 and passes.
    if (perfil.empty()) return Fail("perfil obrigatório");
    // A profile is matched against logins and shown in lists: a line break or other control byte is never one.
    if (std::ranges::any_of(perfil, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return Fail("perfil contém caractere de controle");
    // A profile sent without flags may view and nothing else. The same defaults apply on update,
    // since every flag is written: saving a row without pode_editar turns editing off.
    return SalvarFilho(
        *this,
        kPermissao,
        params,
        {
            {"perfil", perfil},
            {"pode_visualizar", ReadBool(params, "pode_visualizar", true)},
            {"pode_editar", ReadBool(params, "pode_editar", false)},
            {"pode_aprovar", ReadBool(params, "pode_aprovar", false)},
            {"pode_avancar", ReadBool(params, "pode_avancar", false)},
        }
    );
}

namespace {
// The delete touches no row both when the permission is already gone and when it belongs to
// another company; the second query matches only in the latter case, which is what the not-found
// message is for.
constexpr TWfRemocao kPermissaoExcluir{
    R"sql(
DELETE FROM workflow.etapa_permissao
 WHERE id = :id
   AND idetapa IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE m.codemp = :codemp)
)sql",
    "Permissão excluída",
    false,
    R"sql(
SELECT 1 FROM workflow.etapa_permissao p
 WHERE p.id = :id
   AND NOT EXISTS (SELECT 1 FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE e.id = p.idetapa AND m.codemp = :codemp)
)sql",
    "Permissão não encontrada",
};
}  // namespace

TServerResponse TCommandOSEtapa::ProcessPermissaoExcluir(const ordered_json& params) {
    return RemoverFilho(*this, kPermissaoExcluir, params);
}

TServerResponse TCommandOSEtapa::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandOSEtapa;
    // A new action needs a row here to be reachable; a name without one ends as the plain error
    // set at the bottom.
    static constexpr TAction<T> kActions[] = {
        // checked in this order; failures answer the message alone
        {"os_modelo_etapa.listar", &T::ProcessListar, "", {}, {}, "[OSEtapa] os_modelo_etapa.listar | "},
        {"os_modelo_etapa.salvar", &T::ProcessSalvar, "", {}, {}, "[OSEtapa] os_modelo_etapa.salvar | "},
        {"os_modelo_etapa.excluir", &T::ProcessExcluir, "", {}, {}, "[OSEtapa] os_modelo_etapa.excluir | "},
        {"os_modelo_etapa.reordenar", &T::ProcessReordenar, "", {}, {}, "[OSEtapa] os_modelo_etapa.reordenar | "},
        {"os_modelo_etapa.permissao.listar",
         &T::ProcessPermissaoListar,
         "",
         {},
         {},
         "[OSEtapa] os_modelo_etapa.permissao.listar | "},
        {"os_modelo_etapa.permissao.salvar",
         &T::ProcessPermissaoSalvar,
         "",
         {},
         {},
         "[OSEtapa] os_modelo_etapa.permissao.salvar | "},
        {"os_modelo_etapa.permissao.excluir",
         &T::ProcessPermissaoExcluir,
         "",
         {},
         {},
         "[OSEtapa] os_modelo_etapa.permissao.excluir | "},
    };
    // The cache step that follows looks at the command name, not at this result, so a refused save
    // also drops the cache; that costs a reload but leaves no stale data.
    TServerResponse r = Dispatch(kActions, command, params);
    // Once the write has committed; a render that read before it keeps nothing it read (its put is refused).
    if (AlteraEstruturaDeModelo(command)) WorkflowCache().InvalidateTenant(CurrentTenant());
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
