#include "commands/services/uCommandOSModelo.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kCorPadrao = "#3B82F6";
constexpr std::string_view kIconePadrao = "ClipboardList";
constexpr std::string_view kIdObrigatorio = "id obrigatório";
constexpr std::string_view kModeloNaoEncontrado = "Modelo não encontrado";

// (old id, new id) in insertion order; the first pair of an old id wins, 0 when none.
using TIdPairs = std::vector<std::pair<int, int>>;
int NovoId(const TIdPairs& pairs, int oldId) {
    for (const auto& [from, to] : pairs)
        if (from == oldId) return to;
    return 0;
}

// An array member, or an empty array when missing or of another type.
const ordered_json& ArrayOf(const ordered_json& obj, std::string_view key) {
    static const ordered_json kEmpty = ordered_json::array();
    const auto it = obj.is_object() ? obj.find(key) : obj.end();
    return it != obj.end() && it->is_array() ? *it : kEmpty;
}

constexpr std::string_view kSqlEstruturaModelo = R"sql(
SELECT id, codemp, nome, descricao, cor, icone, ativo
  FROM workflow.modelo
 WHERE id = :id AND codemp IN (:codemp, 0)
)sql";

constexpr std::string_view kSqlEstruturaEtapas = R"sql(
SELECT id, idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega
  FROM workflow.etapa
 WHERE idmodelo = :id
 ORDER BY ordem, id
)sql";

constexpr std::string_view kSqlEstruturaCampos = R"sql(
SELECT c.id, c.idetapa, c.ordem, c.nome, c.descricao, c.tipo, c.obrigatorio,
       COALESCE(c.config::text, 'null') AS config
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :id AND c.ativo
 ORDER BY e.ordem, e.id, c.ordem, c.id
)sql";

constexpr std::string_view kSqlEstruturaOpcoes = R"sql(
SELECT o.id, o.iditem, o.ordem, o.valor, o.label, o.cor
  FROM workflow.checklist_opcao o
  JOIN workflow.checklist c ON c.id = o.iditem
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :id AND c.ativo
 ORDER BY o.iditem, o.ordem, o.id
)sql";
}  // namespace

std::optional<ordered_json> TCommandOSModelo::CarregarEstrutura(TCommandBase& cmd, int id) {
    std::optional<ordered_json> modelo =
        cmd.QueryOne(kSqlEstruturaModelo, {{"id", id}, {"codemp", cmd.CurrentCompanyID()}});
    if (!modelo) return std::nullopt;
    return ordered_json{
        {"modelo", std::move(*modelo)},
        {"etapas", cmd.ExecuteQuery(kSqlEstruturaEtapas, {{"id", id}})},
        {"checklists", cmd.ExecuteQuery(kSqlEstruturaCampos, {{"id", id}})},
        {"opcoes", cmd.ExecuteQuery(kSqlEstruturaOpcoes, {{"id", id}})},
    };
}

namespace {
constexpr std::string_view kSqlListar = R"sql(
SELECT m.id, m.nome, m.descricao, m.cor, m.icone, m.ativo, m.status, m.versao_atual, m.dtacad,
       (SELECT v.dtacad FROM workflow.modelo_versao v
         WHERE v.idmodelo = m.id AND v.versao = m.versao_atual
         ORDER BY v.id DESC LIMIT 1) AS ultima_publicacao,
       (SELECT COUNT(DISTINCT e.id) FROM workflow.etapa e WHERE e.idmodelo = m.id) AS total_etapas,
       (SELECT COUNT(DISTINCT c.id) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
         WHERE e.idmodelo = m.id AND c.ativo) AS total_campos,
       0 AS total_regras,
       (SELECT COUNT(DISTINCT t.id) FROM workflow.transicao t JOIN workflow.etapa e ON e.id = t.idetapa_origem
         WHERE e.idmodelo = m.id AND t.ativo) AS total_transicoes,
       COALESCE(m.metadata::text, 'null') AS metadata
  FROM workflow.modelo m
 WHERE m.ativo AND m.codemp IN (:codemp, 0) AND (CAST(:status AS text) = '' OR m.status = :status)
 ORDER BY m.codemp DESC, m.nome, m.id
)sql";
}  // namespace

TServerResponse TCommandOSModelo::ProcessModeloListar(const ordered_json& params) {
    const std::string status = ToLowerAscii(ReadText(params, "status", {}, true));
    ordered_json rows = ExecuteQuery(kSqlListar, {{"codemp", CurrentCompanyID()}, {"status", status}});
    const size_t total = rows.size();
    return Ok("", {{"items", std::move(rows)}, {"total", total}});
}

namespace {
constexpr std::string_view kSqlBuscar = R"sql(
SELECT id, codemp, nome, descricao, cor, icone, ativo, dtacad
  FROM workflow.modelo
 WHERE id = :id AND codemp IN (:codemp, 0)
)sql";
}  // namespace

TServerResponse TCommandOSModelo::ProcessModeloBuscar(const ordered_json& params) {
    std::optional<ordered_json> row =
        QueryOne(kSqlBuscar, {{"id", ReadInt(params, "id")}, {"codemp", CurrentCompanyID()}});
    if (!row) return Fail(std::string(kModeloNaoEncontrado));
    return Ok("", {{"modelo", std::move(*row)}});
}

namespace {
constexpr std::string_view kSqlInserir = R"sql(
INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, ativo, metadata)
VALUES (:codemp, :nome, :descricao, :cor, :icone, :ativo, CAST(:metadata AS jsonb))
RETURNING id
)sql";

// Only the company's own template: a shared or foreign one is left as it is.
constexpr std::string_view kSqlAtualizar = R"sql(
UPDATE workflow.modelo
   SET nome = :nome, descricao = :descricao, cor = :cor, icone = :icone, ativo = :ativo,
       metadata = CAST(:metadata AS jsonb)
 WHERE id = :id AND codemp = :codemp
)sql";
}  // namespace

namespace {
// The stored control settings of an own template; no row for another company's or a shared one.
constexpr std::string_view kSqlControleAtual = R"sql(
SELECT COALESCE(metadata -> 'controle', 'null'::jsonb)::text AS controle, COALESCE(ativo, TRUE) AS ativo
  FROM workflow.modelo
 WHERE id = :id AND codemp = :codemp
)sql";

// A JSON text as a value compared regardless of key order; discarded when it is not JSON or nests too deep.
nlohmann::json SemOrdem(std::string_view text) {
    const ordered_json v = ParseJsonText(text);
    return v.is_discarded() ? nlohmann::json(nlohmann::json::value_t::discarded) : nlohmann::json(v);
}

// The "controle" member of a metadata text (null when absent or not an object), compared regardless of key order.
nlohmann::json ControleDe(std::string_view metadata) {
    const nlohmann::json m = SemOrdem(metadata);
    if (!m.is_object()) return nullptr;
    const auto it = m.find("controle");
    return it == m.end() ? nlohmann::json() : *it;
}
}  // namespace

// The template's control settings (approvals, required fields, the free mode) are written, and a template is
// deactivated (as its delete does) or activated again, only by a holder of the configuration right; other edits stay
// open to the family's users.
void TCommandOSModelo::ExigirDireitoSeControleMuda(int id, const std::string& metadata, bool ativo) {
    const nlohmann::json novo = ControleDe(metadata);
    if (id <= 0) {
        if (!novo.is_null()) RequireConfigurationRight(*this, "os_modelo.salvar");
        return;
    }
    const std::optional<ordered_json> atual = QueryOne(kSqlControleAtual, {{"id", id}, {"codemp", CurrentCompanyID()}});
    if (!atual) return;  // the update finds no row and answers so
    if (SemOrdem(ReadText(*atual, "controle")) != novo || ReadBool(*atual, "ativo") != ativo)
        RequireConfigurationRight(*this, "os_modelo.salvar");
}

TServerResponse TCommandOSModelo::ProcessModeloSalvar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    const std::string nome = ReadText(params, "nome", {}, true);
    if (nome.empty()) return Fail("Nome do modelo é obrigatório");
    // A document sent as an object or a list would be stored as "{}", wiping the template's controls: refused.
    RequireJsonKind(params, "metadata", TJsonKind::jkText);
    const std::string metadata = ReadJsonText(params, "metadata", "{}");
    // So is a text holding a list, a string or a number: the document is an object.
    if (!ParseJsonText(metadata).is_object()) throw std::invalid_argument("Valor inválido em \"metadata\"");
    const bool ativo = ReadBool(params, "ativo", true);
    ExigirDireitoSeControleMuda(id, metadata, ativo);
    TSqlParams args{
        {"codemp", CurrentCompanyID()},
        {"nome", nome},
        {"descricao", ReadText(params, "descricao", {}, true)},
        {"cor", ReadText(params, "cor", kCorPadrao, true)},
        {"icone", ReadText(params, "icone", kIconePadrao, true)},
        {"ativo", ativo},
        {"metadata", metadata},
    };
    if (id <= 0) {
        const int64_t novo = ValueInt64(ExecuteScalar(kSqlInserir, args));
        return Ok("Modelo criado com sucesso", {{"id", novo}});
    }
    args.push_back({"id", id});
    if (ExecuteCommand(kSqlAtualizar, args) == 0) return Fail(std::string(kModeloNaoEncontrado));
    return Ok("Modelo atualizado com sucesso", {{"id", id}});
}

namespace {
constexpr std::string_view kSqlTravarProprio = R"sql(
SELECT id
  FROM workflow.modelo
 WHERE id = :id AND codemp = :codemp
   FOR UPDATE
)sql";

// Orders that name the template or whose workflow was started on it (a live instance holds its events, answers
// and attachments).
constexpr std::string_view kSqlContarOS = R"sql(
SELECT COUNT(*)
  FROM servico.os o
 WHERE o.idwf_modelo = :id
    OR EXISTS (SELECT 1 FROM workflow.instancia i
                WHERE i.idmodelo = :id AND i.entidade_tipo = 'os' AND i.entidade_id = o.cod
                  AND i.status IS DISTINCT FROM 'cancelada')
)sql";

// Instances of other records (sales orders) keep their history: the template is then only deactivated.
constexpr std::string_view kSqlContarOutrasInstancias = R"sql(
SELECT COUNT(*)
  FROM workflow.instancia
 WHERE idmodelo = :id AND entidade_tipo <> 'os'
)sql";

constexpr std::string_view kSqlDesativar = R"sql(
UPDATE workflow.modelo
   SET ativo = FALSE
 WHERE id = :id AND codemp = :codemp
)sql";

constexpr std::string_view kSqlExcluirEstados = R"sql(
DELETE FROM workflow.instancia_estado
 WHERE idetapa IN (SELECT id FROM workflow.etapa WHERE idmodelo = :id)
)sql";

constexpr std::string_view kSqlExcluirInstancias = R"sql(
DELETE FROM workflow.instancia
 WHERE idmodelo = :id AND entidade_tipo = 'os'
)sql";

constexpr std::string_view kSqlExcluirTransicoesEntrada = R"sql(
DELETE FROM workflow.transicao
 WHERE idetapa_destino IN (SELECT id FROM workflow.etapa WHERE idmodelo = :id)
)sql";

constexpr std::string_view kSqlExcluirModelo = R"sql(
DELETE FROM workflow.modelo
 WHERE id = :id AND codemp = :codemp
)sql";
}  // namespace

TServerResponse TCommandOSModelo::ProcessModeloExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail(std::string(kIdObrigatorio));
    const TSqlParams args{{"id", id}, {"codemp", CurrentCompanyID()}};
    const TSqlParams porId{{"id", id}};
    // The in-use check and the delete run under the template row's lock, so nothing starts on it in between.
    return InTransaction([&](TTransaction& tx) -> TServerResponse {
        // Another company's, a shared or a missing template: nothing of it is told or changed.
        if (tx.Query(kSqlTravarProprio, args).empty())
            return Ok("Modelo excluído com sucesso", RespostaExclusao(id, true, false));
        const int64_t emUso = tx.Scalar<int64_t>(kSqlContarOS, porId);
        if (emUso > 0) {
            tx.Command(kSqlDesativar, args);
            return Ok(fmt::format("Modelo desativado (em uso em {} OS)", emUso), RespostaExclusao(id, true, false));
        }
        const int64_t outras = tx.Scalar<int64_t>(kSqlContarOutrasInstancias, porId);
        if (outras > 0) {
            tx.Command(kSqlDesativar, args);
            return Ok(
                fmt::format("Modelo desativado (em uso em {} instâncias de outros registros)", outras),
                RespostaExclusao(id, true, false)
            );
        }
        tx.Command(kSqlExcluirEstados, porId);
        tx.Command(kSqlExcluirInstancias, porId);
        tx.Command(kSqlExcluirTransicoesEntrada, porId);
        tx.Command(kSqlExcluirModelo, args);
        return Ok("Modelo excluído com sucesso", RespostaExclusao(id, true, true));
    });
}

TServerResponse TCommandOSModelo::ProcessModeloCarregar(const ordered_json& params) {
    std::optional<ordered_json> estrutura = CarregarEstrutura(*this, ReadInt(params, "id"));
    if (!estrutura) return Fail(std::string(kModeloNaoEncontrado));
    return Ok("Modelo carregado", std::move(*estrutura));
}

namespace {
// A field's stored configuration text as an object; anything else (null, an array, bad text) as {}.
ordered_json ConfigObjeto(const ordered_json& campo) {
    ordered_json config = ParseStoredJson(TCommandBase::ReadText(campo, "config"));
    return config.is_object() ? config : ordered_json::object();
}

ordered_json RenderCampo(const ordered_json& campo, int posicao, const ordered_json& opcoes) {
    ordered_json lista = ordered_json::array();
    const int idCampo = TCommandBase::ReadInt(campo, "id");
    for (const ordered_json& o : opcoes) {
        if (TCommandBase::ReadInt(o, "iditem") != idCampo) continue;
        lista.push_back(
            {{"valor", o.value("valor", ordered_json())},
             {"label", o.value("label", ordered_json())},
             {"cor", o.value("cor", ordered_json())}}
        );
    }
    return {
        {"id", idCampo},
        {"nome", campo.value("nome", ordered_json())},
        {"descricao", campo.value("descricao", ordered_json())},
        {"tipo", TCommandBase::ReadText(campo, "tipo", "checkbox")},
        {"obrigatorio", TCommandBase::ReadBool(campo, "obrigatorio", false)},
        {"ordem", TCommandBase::ReadInt(campo, "ordem", posicao)},
        {"config", ConfigObjeto(campo)},
        {"opcoes", std::move(lista)},
    };
}
}  // namespace

TServerResponse TCommandOSModelo::ProcessModeloRender(const ordered_json& params) {
    std::optional<ordered_json> estrutura = CarregarEstrutura(*this, ReadInt(params, "id"));
    if (!estrutura) return Fail(std::string(kModeloNaoEncontrado));
    const ordered_json& campos = (*estrutura)["checklists"];
    const ordered_json& opcoes = (*estrutura)["opcoes"];
    ordered_json etapas = ordered_json::array();
    int posicaoEtapa = 0;
    for (const ordered_json& e : (*estrutura)["etapas"]) {
        ++posicaoEtapa;
        const int idEtapa = ReadInt(e, "id");
        ordered_json lista = ordered_json::array();
        int posicaoCampo = 0;  // 1-based over the whole field list
        for (const ordered_json& c : campos) {
            ++posicaoCampo;
            if (ReadInt(c, "idetapa") == idEtapa) lista.push_back(RenderCampo(c, posicaoCampo, opcoes));
        }
        etapas.push_back({
            {"id", idEtapa},
            {"nome", e.value("nome", ordered_json())},
            {"ordem", ReadInt(e, "ordem", posicaoEtapa)},
            {"cor", e.value("cor", ordered_json())},
            {"sigla", e.value("sigla", ordered_json())},
            {"finaliza", ReadBool(e, "finaliza", false)},
            {"entrega", ReadBool(e, "entrega", false)},
            {"campos", std::move(lista)},
        });
    }
    return Ok("Modelo renderizado", {{"modelo", std::move((*estrutura)["modelo"])}, {"etapas", std::move(etapas)}});
}

namespace {
constexpr std::string_view kSqlDuplicarModelo = R"sql(
INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, metadata, ativo)
SELECT :codemp, :nome, descricao, cor, icone, metadata, TRUE
  FROM workflow.modelo
 WHERE id = :origem
RETURNING id
)sql";

constexpr std::string_view kSqlDuplicarEtapa = R"sql(
INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)
SELECT :destino, ordem, nome, descricao, cor, sigla, finaliza, entrega
  FROM workflow.etapa
 WHERE id = :origem
RETURNING id
)sql";

constexpr std::string_view kSqlDuplicarCampo = R"sql(
INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)
SELECT :destino, ordem, nome, descricao, tipo, obrigatorio, config, ativo
  FROM workflow.checklist
 WHERE id = :origem
RETURNING id
)sql";

constexpr std::string_view kSqlDuplicarOpcao = R"sql(
INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)
SELECT :destino, ordem, valor, label, cor
  FROM workflow.checklist_opcao
 WHERE id = :origem
)sql";

int CopiarLinha(TTransaction& tx, std::string_view sql, int origem, int destino) {
    return static_cast<int>(TCommandBase::ValueInt64(tx.ScalarJson(sql, {{"origem", origem}, {"destino", destino}})));
}
}  // namespace

int TCommandOSModelo::DuplicarEstrutura(TTransaction& tx, const ordered_json& estrutura, const std::string& nome) {
    const int novo = static_cast<int>(ValueInt64(tx.ScalarJson(
        kSqlDuplicarModelo,
        {{"codemp", CurrentCompanyID()}, {"nome", nome}, {"origem", ReadInt(estrutura["modelo"], "id")}}
    )));
    TIdPairs etapas;
    for (const ordered_json& e : estrutura["etapas"]) {
        const int old = ReadInt(e, "id");
        etapas.emplace_back(old, CopiarLinha(tx, kSqlDuplicarEtapa, old, novo));
    }
    TIdPairs campos;
    for (const ordered_json& c : estrutura["checklists"]) {
        const int old = ReadInt(c, "id");
        campos.emplace_back(old, CopiarLinha(tx, kSqlDuplicarCampo, old, NovoId(etapas, ReadInt(c, "idetapa"))));
    }
    for (const ordered_json& o : estrutura["opcoes"]) {
        const int campo = NovoId(campos, ReadInt(o, "iditem"));
        if (campo > 0) tx.Command(kSqlDuplicarOpcao, {{"origem", ReadInt(o, "id")}, {"destino", campo}});
    }
    return novo;
}

TServerResponse TCommandOSModelo::ProcessModeloDuplicar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail(std::string(kIdObrigatorio));
    std::optional<ordered_json> estrutura = CarregarEstrutura(*this, id);
    if (!estrutura) return Fail(std::string(kModeloNaoEncontrado));
    std::string nome = ReadText(params, "nome", {}, true);
    if (nome.empty()) {
        const std::string origem = ReadText((*estrutura)["modelo"], "nome");
        nome = (origem.empty() ? std::string("Modelo") : origem) + " (cópia)";
    }
    // One transaction: a failure leaves no half-copied template behind.
    const int novo = InTransaction([&](TTransaction& tx) { return DuplicarEstrutura(tx, *estrutura, nome); });
    return Ok("Modelo duplicado com sucesso", {{"id", novo}, {"nome", nome}});
}

TServerResponse TCommandOSModelo::ProcessModeloExportar(const ordered_json& params) {
    std::optional<ordered_json> estrutura = CarregarEstrutura(*this, ReadInt(params, "id"));
    if (!estrutura) return Fail(std::string(kModeloNaoEncontrado));
    const TLocalTime t = LocalTime(SystemNow());
    ordered_json doc{
        {"versao", "1.0"},
        {"exportado",
         fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second)},
    };
    for (auto& [key, value] : estrutura->items()) doc[key] = std::move(value);
    return Ok("Modelo exportado", {{"json", std::move(doc)}});
}

namespace {
constexpr std::string_view kSqlImportarModelo = R"sql(
INSERT INTO workflow.modelo (codemp, nome, descricao, cor, icone, ativo)
VALUES (:codemp, :nome, :descricao, :cor, :icone, TRUE)
RETURNING id
)sql";

constexpr std::string_view kSqlImportarEtapa = R"sql(
INSERT INTO workflow.etapa (idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)
VALUES (:idmodelo, :ordem, :nome, :descricao, :cor, :sigla, :finaliza, :entrega)
RETURNING id
)sql";

constexpr std::string_view kSqlImportarCampo = R"sql(
INSERT INTO workflow.checklist (idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)
VALUES (:idetapa, :ordem, :nome, :descricao, :tipo, :obrigatorio, CAST(:config AS jsonb), TRUE)
RETURNING id
)sql";

constexpr std::string_view kSqlImportarOpcao = R"sql(
INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)
VALUES (:iditem, :ordem, :valor, :label, :cor)
)sql";

// The exchange form: a string is the JSON text itself ("null" included), bounded as a request is; missing or null
// is JSON null; any other value is stored as its serialisation.
std::string ConfigImportada(const ordered_json& campo) {
    const auto it = campo.find("config");
    if (it == campo.end() || it->is_null()) return "null";
    if (it->is_string()) return TCommandBase::ReadJsonText(campo, "config", "null");
    return it->dump();
}
}  // namespace

int TCommandOSModelo::ImportarDocumento(TTransaction& tx, const ordered_json& doc) {
    const ordered_json& modelo = doc["modelo"];
    const int novo = static_cast<int>(ValueInt64(tx.ScalarJson(
        kSqlImportarModelo,
        {{"codemp", CurrentCompanyID()},
         {"nome", ReadText(modelo, "nome", "Modelo importado")},
         {"descricao", ReadText(modelo, "descricao")},
         {"cor", ReadText(modelo, "cor", kCorPadrao)},
         {"icone", ReadText(modelo, "icone", kIconePadrao)}}
    )));
    TIdPairs etapas;
    int i = 0;
    for (const ordered_json& e : ArrayOf(doc, "etapas")) {
        const int nova = static_cast<int>(ValueInt64(tx.ScalarJson(
            kSqlImportarEtapa,
            {{"idmodelo", novo},
             {"ordem", ReadInt(e, "ordem", i + 1)},
             {"nome", ReadText(e, "nome")},
             {"descricao", ReadText(e, "descricao")},
             {"cor", ReadText(e, "cor")},
             {"sigla", ReadText(e, "sigla")},
             {"finaliza", ReadBool(e, "finaliza", false)},
             {"entrega", ReadBool(e, "entrega", false)}}
        )));
        etapas.emplace_back(ReadInt(e, "id"), nova);
        ++i;
    }
    TIdPairs campos;
    int j = 0;
    for (const ordered_json& c : ArrayOf(doc, "checklists")) {
        const int nova = static_cast<int>(ValueInt64(tx.ScalarJson(
            kSqlImportarCampo,
            {{"idetapa", NovoId(etapas, ReadInt(c, "idetapa"))},
             {"ordem", ReadInt(c, "ordem", j + 1)},
             {"nome", ReadText(c, "nome")},
             {"descricao", ReadText(c, "descricao")},
             {"tipo", ReadText(c, "tipo", "checkbox")},
             {"obrigatorio", ReadBool(c, "obrigatorio", false)},
             {"config", ConfigImportada(c)}}
        )));
        campos.emplace_back(ReadInt(c, "id"), nova);
        ++j;
    }
    int k = 0;
    for (const ordered_json& o : ArrayOf(doc, "opcoes")) {
        const int campo = NovoId(campos, ReadInt(o, "iditem"));
        if (campo > 0) {
            tx.Command(
                kSqlImportarOpcao,
                {{"iditem", campo},
                 {"ordem", ReadInt(o, "ordem", k + 1)},
                 {"valor", ReadTextOrNull(o, "valor")},
                 {"label", ReadText(o, "label")},
                 {"cor", ReadTextOrNull(o, "cor")}}
            );
        }
        ++k;
    }
    return novo;
}

TServerResponse TCommandOSModelo::ProcessModeloImportar(const ordered_json& params) {
    const auto doc = params.find("json");
    if (doc == params.end() || !doc->is_object()) return Fail("Campo json obrigatório (objeto exportado)");
    const auto modelo = doc->find("modelo");
    if (modelo == doc->end() || !modelo->is_object()) return Fail("JSON inválido: campo modelo ausente");
    for (const ordered_json& c : ArrayOf(*doc, "checklists")) ConfigImportada(c);  // refused before anything runs
    // One transaction: a document that fails halfway leaves no template behind.
    const int novo = InTransaction([&](TTransaction& tx) { return ImportarDocumento(tx, *doc); });
    return Ok("Modelo importado com sucesso", {{"id", novo}});
}

TServerResponse TCommandOSModelo::Execute(std::string_view command, const ordered_json& params) {
    Logger().Infof("[OSModelo] cmd={}", command);
    using T = TCommandOSModelo;
    static constexpr TAction<T> kActions[] = {
        // checked in this order; failures answer the message alone
        {"os_modelo.listar", &T::ProcessModeloListar, "", {}, {}, "[OSModelo] os_modelo.listar | "},
        {"os_modelo.buscar", &T::ProcessModeloBuscar, "", {}, {}, "[OSModelo] os_modelo.buscar | "},
        {"os_modelo.salvar", &T::ProcessModeloSalvar, "", {}, {}, "[OSModelo] os_modelo.salvar | "},
        {"os_modelo.excluir", &T::ProcessModeloExcluir, "", {}, {}, "[OSModelo] os_modelo.excluir | "},
        {"os_modelo.carregar", &T::ProcessModeloCarregar, "", {}, {}, "[OSModelo] os_modelo.carregar | "},
        {"os_modelo.render", &T::ProcessModeloRender, "", {}, {}, "[OSModelo] os_modelo.render | "},
        {"os_modelo.duplicar", &T::ProcessModeloDuplicar, "", {}, {}, "[OSModelo] os_modelo.duplicar | "},
        {"os_modelo.exportar", &T::ProcessModeloExportar, "", {}, {}, "[OSModelo] os_modelo.exportar | "},
        {"os_modelo.importar", &T::ProcessModeloImportar, "", {}, {}, "[OSModelo] os_modelo.importar | "},
    };
    TServerResponse r = Dispatch(kActions, command, params, "Comando OSModelo não reconhecido: ");
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
