/*
 * Saves, removes and reorders the rows that hang from a workflow template, using the SQL and
 * answer texts that each register declares. SalvarFilho updates when the request has an id and
 * inserts otherwise; a kind with a maximum is inserted inside a transaction that first locks the
 * template and afterwards counts, so an excess takes the new row back. The lock and limit
 * functions also serve callers with a transaction of their own: the lock comes first, and the
 * template id it returns is what the checks take. Refusals meant as answers are returned with
 * Fail, while those that must undo a write are thrown.
 */
#include "commands/services/uWorkflowDesign.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commands/uListedJson.hpp"

namespace {
// A new row under a template with a maximum for its kind: inserted under the template's lock, then counted.
TServerResponse InserirContado(TCommandBase& cmd, const TWfFilho& decl, const TSqlParams& values, int parent) {
    // Fail may be returned from inside the transaction only because nothing was inserted on that
    // path. Once the row exists, a refusal has to leave by an exception so that the insert is
    // undone.
    return cmd.InTransaction([&](TTransaction& tx) {
        // Dereferenced without a test: SalvarFilho comes here only when Limite is set.
        const TFilhoModelo filho = *decl.Limite;
        // Stages hang from the template, fields, transitions and permissions from a stage, options and rules from a
        // field.
        const bool doModelo = filho == TFilhoModelo::fmEtapas;
        const bool doCampo = filho == TFilhoModelo::fmOpcoes || filho == TFilhoModelo::fmRegras;
        // The parent goes into just one of the three id arguments: parent 7 is passed as (7, 0, 0)
        // for a stage, (0, 7, 0) for a field and (0, 0, 7) for an option. A second insert under
        // the same template waits here until the first transaction ends, so the two cannot both
        // take the last free place.
        const int idmodelo =
            doModelo ? TravarModelo(tx, cmd.CurrentCompanyID(), parent, 0, 0)
                     : TravarModelo(tx, cmd.CurrentCompanyID(), 0, doCampo ? 0 : parent, doCampo ? parent : 0);
        const ordered_json novo = tx.ScalarJson(decl.SqlInserir, values);
        if (novo.is_null()) return TCommandBase::Fail(std::string(decl.ParentRefused));
        // The count comes after the insert and includes the new row: with 199 active rules the
        // next one passes as number 200, and the one after it throws at 201.
        ExigirFilhosDoModeloNoLimite(tx, idmodelo, filho);
        return TCommandBase::Ok(std::string(decl.Criado), {{"id", TCommandBase::ValueInt64(novo)}});
    });
}
}  // namespace

// The values parameter is this function's own copy, so the company, id and parent are appended
// without changing the caller's list. The referenced rows are checked before either statement
// runs.
TServerResponse SalvarFilho(TCommandBase& cmd, const TWfFilho& decl, const ordered_json& params, TSqlParams values) {
    const int id = TCommandBase::ReadInt(params, "id");
    cmd.RequireReachableRefs(params, decl.Refs);
    values.push_back({"codemp", cmd.CurrentCompanyID()});
    if (id > 0) {
        values.push_back({"id", id});
        // No row changed means the id does not exist or lies under another company's template;
        // both get the same answer.
        if (cmd.ExecuteCommand(decl.SqlAtualizar, values) == 0) return TCommandBase::Fail(std::string(decl.Missing));
        return TCommandBase::Ok(std::string(decl.Atualizado), {{"id", id}});
    }
    // The parent is read for an insert only. An update neither needs nor binds it, so a parent
    // sent along with an id does not move the row.
    const int parent = TCommandBase::ReadInt(params, decl.ParentKey);
    if (parent <= 0) return TCommandBase::Fail(std::string(decl.ParentRequired));
    values.push_back({std::string(decl.ParentKey), parent});
    if (decl.Limite) return InserirContado(cmd, decl, values, parent);
    // The insert selects its parent under an own template: no row means the parent is not the company's.
    const ordered_json novo = cmd.ExecuteScalar(decl.SqlInserir, values);
    if (novo.is_null()) return TCommandBase::Fail(std::string(decl.ParentRefused));
    return TCommandBase::Ok(std::string(decl.Criado), {{"id", TCommandBase::ValueInt64(novo)}});
}

TServerResponse RemoverFilho(TCommandBase& cmd, const TWfRemocao& decl, const ordered_json& params) {
    const int id = TCommandBase::ReadInt(params, "id");
    if (id <= 0) return TCommandBase::Fail("id obrigatório");
    const bool excluido = cmd.ExecuteCommand(decl.Sql, {{"id", id}, {"codemp", cmd.CurrentCompanyID()}}) > 0;
    // The second query runs only when nothing was removed. It separates another company's row,
    // answered as missing, from one already gone, answered as success with "excluido" false.
    if (!excluido && LinhaAlheia(cmd, decl.Alheio, id)) return TCommandBase::Fail(std::string(decl.Missing));
    return TCommandBase::Ok(std::string(decl.Mensagem), RespostaExclusao(id, decl.AnswersId, excluido));
}

ordered_json RespostaExclusao(int id, bool answersId, bool excluido) {
    ordered_json data = ordered_json::object();
    if (answersId) data["id"] = id;
    data["excluido"] = excluido;
    return data;
}

bool LinhaAlheia(TCommandBase& cmd, std::string_view sql, int id) {
    return cmd.QueryOne(sql, {{"id", id}, {"codemp", cmd.CurrentCompanyID()}}).has_value();
}

namespace {
// The whole string has to be a number: "12" gives 12, while "12a", " 12" and "" throw. A JSON
// number with a fraction part, such as 3.0, is not an integer here and throws too.
int64_t IdDoElemento(const ordered_json& e) {
    if (e.is_number_integer()) return e.get<int64_t>();
    if (e.is_string()) {
        const std::string& s = e.get_ref<const std::string&>();
        int64_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
    }
    throw std::invalid_argument(fmt::format("Elemento inválido em ids: {}", e.dump()));
}
}  // namespace

TServerResponse Reordenar(
    TCommandBase& cmd,
    const ordered_json& params,
    std::string_view sql,
    std::string_view mensagem,
    std::string_view missing,
    std::string_view parentKey
) {
    const auto ids = params.find("ids");
    if (ids == params.end() || !ids->is_array()) return TCommandBase::Fail("ids[] obrigatório");
    // The size is checked before the list is copied, so an oversized request costs no conversion.
    TCommandBase::CheckListSize("ids", ids->size());
    std::vector<int64_t> lista;
    lista.reserve(ids->size());
    for (const ordered_json& e : *ids) lista.push_back(IdDoElemento(e));
    // Repeated ids count once, because one statement changes a row a single time: [5, 5, 8] must
    // change two rows, not three.
    const size_t distintos = std::unordered_set<int64_t>(lista.begin(), lista.end()).size();
    cmd.InTransaction([&](TTransaction& tx) {
        const TSqlParams args{
            {"ids", TCommandBase::IntArrayParam(lista)},
            {"codemp", cmd.CurrentCompanyID()},
            {"pai", TCommandBase::ReadId(params, parentKey)}};
        // An id that changed no row is missing (or another company's): the whole list is taken back.
        if (static_cast<size_t>(tx.Command(sql, args)) != distintos) throw std::runtime_error(std::string(missing));
    });
    return TCommandBase::Ok(std::string(mensagem));
}

std::string ConfigDaRequisicao(const ordered_json& params) {
    const auto it = params.find("config");
    if (it == params.end() || it->is_null()) return "null";
    std::string text = it->dump();
    // The limit applies to the text that dump() writes, which is the text returned, not to the
    // request's own spacing.
    CheckListedJsonSize("config", text);
    return text;
}

namespace {
// The render parses every configuration: 1 MiB of text and 65536 values take about 9 MiB of the 16 MiB a request
// may hold, beside the rows themselves.
constexpr int64_t kMaxBytesConfigsModelo = int64_t{1} << 20;
constexpr int64_t kMaxValoresConfigsModelo = 65536;

// NULLIF turns an id of 0 into NULL, so COALESCE moves on to the stage and then to the field. The
// company is tested on the template row itself, so a stage or field of another company gives no
// row and locks nothing. FOR NO KEY UPDATE makes two writers of one template queue, yet does not
// block the key share locks that foreign key checks take.
constexpr std::string_view kSqlTravarModelo = R"sql(
SELECT m.id
  FROM workflow.modelo m
 WHERE m.codemp = :codemp
   AND m.id = COALESCE(NULLIF(:idmodelo, 0), (SELECT e.idmodelo FROM workflow.etapa e WHERE e.id = :idetapa),
                       (SELECT e.idmodelo FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                         WHERE c.id = :idcampo))
   FOR NO KEY UPDATE
)sql";

// The path visits the root and each nested value, so {"a": [1, 2]} counts 4: the object, the array
// and two numbers. Strict mode matters: lax mode would also unwrap arrays and count their elements
// again.
constexpr std::string_view kSqlConfigsDoModelo = R"sql(
SELECT CAST(COALESCE(SUM(octet_length(c.config::text)), 0) AS bigint) AS bytes,
       CAST(COALESCE(SUM((SELECT COUNT(*) FROM jsonb_path_query(c.config, 'strict $.**'))), 0) AS bigint) AS valores
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :idmodelo AND c.ativo AND c.config IS NOT NULL
)sql";

struct TLimiteFilho {
    TFilhoModelo Filho;
    std::string_view Contar;  // the rows of the kind under :idmodelo
    size_t Max;
    std::string_view Nome;  // plural, as the refusal names them
};

// A kind is found by scanning this table, and one without an entry is not limited, so a new
// TFilhoModelo value needs its row here. Each statement binds :idmodelo alone and answers a single
// count.
constexpr TLimiteFilho kLimitesFilhos[] = {
    {TFilhoModelo::fmEtapas,
     "SELECT COUNT(*) FROM workflow.etapa e WHERE e.idmodelo = :idmodelo",
     kMaxEtapasModelo,
     "etapas"},
    {TFilhoModelo::fmCampos,
     R"sql(
SELECT COUNT(*) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :idmodelo AND c.ativo
)sql",
     kMaxCamposModelo,
     "campos"},
    {TFilhoModelo::fmOpcoes,
     R"sql(
SELECT COUNT(*)
  FROM workflow.checklist_opcao o
  JOIN workflow.checklist c ON c.id = o.iditem
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :idmodelo
)sql",
     kMaxOpcoesModelo,
     "opções"},
    {TFilhoModelo::fmRegras,
     R"sql(
SELECT COUNT(*)
  FROM workflow.checklist_regra r
  JOIN workflow.checklist c ON c.id = r.idchecklist
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :idmodelo AND r.ativo
)sql",
     200,
     "regras"},
    {TFilhoModelo::fmTransicoes,
     R"sql(
SELECT COUNT(*) FROM workflow.transicao t JOIN workflow.etapa e ON e.id = t.idetapa_origem
 WHERE e.idmodelo = :idmodelo AND t.ativo
)sql",
     1000,
     "transições"},
    {TFilhoModelo::fmPermissoes,
     R"sql(
SELECT COUNT(*) FROM workflow.etapa_permissao p JOIN workflow.etapa e ON e.id = p.idetapa
 WHERE e.idmodelo = :idmodelo
)sql",
     1000,
     "permissões"},
};
}  // namespace

int TravarModelo(TTransaction& tx, int codemp, int idmodelo, int idetapa, int idcampo) {
    const ordered_json modelo = tx.Query(
        kSqlTravarModelo, {{"codemp", codemp}, {"idmodelo", idmodelo}, {"idetapa", idetapa}, {"idcampo", idcampo}}
    );
    return modelo.empty() ? 0 : TCommandBase::ReadInt(modelo[0], "id");
}

// With the template id at 0, the lookup goes by the stage, or by the field when the stage is 0
// too.
int TravarModeloDosCampos(TTransaction& tx, int codemp, int idetapa, int idcampo) {
    return TravarModelo(tx, codemp, 0, idetapa, idcampo);
}

void ExigirConfigsDoModeloNoLimite(TTransaction& tx, int idmodelo) {
    if (idmodelo <= 0) return;
    // The sums have no GROUP BY, so one row comes back even for a template without configurations,
    // and soma[0] exists.
    const ordered_json soma = tx.Query(kSqlConfigsDoModelo, {{"idmodelo", idmodelo}});
    // Both bounds are inclusive: exactly 1048576 bytes or 65536 values still pass.
    if (TCommandBase::ReadInt64(soma[0], "bytes") > kMaxBytesConfigsModelo ||
        TCommandBase::ReadInt64(soma[0], "valores") > kMaxValoresConfigsModelo)
        throw std::invalid_argument("Configurações dos campos do modelo excedem o máximo de 1 MiB ou de 65536 valores");
}

void ExigirFilhosDoModeloNoLimite(TTransaction& tx, int idmodelo, TFilhoModelo filho) {
    if (idmodelo <= 0) return;
    for (const TLimiteFilho& l : kLimitesFilhos) {
        if (l.Filho != filho) continue;
        const int64_t n = TCommandBase::ValueInt64(tx.ScalarJson(l.Contar, {{"idmodelo", idmodelo}}));
        if (n > static_cast<int64_t>(l.Max))
            throw std::invalid_argument(fmt::format("Modelo excede o máximo de {} {}", l.Max, l.Nome));
    }
}
