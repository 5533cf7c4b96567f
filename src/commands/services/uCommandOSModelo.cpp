#include "commands/services/uCommandOSModelo.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commands/services/uWorkflowCache.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTipoJson.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kCorPadrao = "#3B82F6";
constexpr std::string_view kIconePadrao = "ClipboardList";
constexpr std::string_view kIdObrigatorio = "id obrigatório";
constexpr std::string_view kModeloNaoEncontrado = "Modelo não encontrado";
// Listed with every template, as its control document is (see kMaxListedJsonBytes).
constexpr TTextWidth kDescricaoModelo{4000};

// Old id -> new id; the first element naming an old id wins, 0 when none.
using TIdMap = std::unordered_map<int, int>;
int NovoId(const TIdMap& ids, int oldId) {
    const auto it = ids.find(oldId);
    return it == ids.end() ? 0 : it->second;
}

// The most elements of each list an imported template may hold (a template's own maxima, uWorkflowDesign), and of
// the three together: far past any real template, so a document cannot make one request (nor every later reader of
// the template) run for seconds.
constexpr size_t kMaxItensModelo = 10000;

// A list of the document (an empty array when missing or of another type), within its maximum.
const ordered_json& ListaDoModelo(const ordered_json& doc, std::string_view key, size_t maxItems) {
    static const ordered_json kEmpty = ordered_json::array();
    const ordered_json* lista = ReadLines(doc, key, maxItems);
    return lista ? *lista : kEmpty;
}

// `n` new ids of a table's serial key, taken in one statement so that rows and their children can be written
// set-based with the ids already known.
std::vector<int> NovosIds(TTransaction& tx, std::string_view tabela, size_t n) {
    std::vector<int> ids;
    if (n == 0) return ids;
    ids.reserve(n);
    const ordered_json rows = tx.Query(
        "SELECT nextval(pg_get_serial_sequence(:tabela, 'id'))::int AS id FROM generate_series(1, :n)",
        {{"tabela", std::string(tabela)}, {"n", static_cast<int64_t>(n)}}
    );
    for (const ordered_json& r : rows) ids.push_back(TCommandBase::ReadInt(r, "id"));
    return ids;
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
// A description stored before it had a width comes back cut to it.
const std::string kTextoListarModelos = fmt::format(
    R"sql(
SELECT m.id, m.nome, {} AS descricao, m.cor, m.icone, m.ativo, m.status, m.versao_atual, m.dtacad,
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
)sql",
    CutTextSql("m.descricao", kDescricaoModelo.Chars)
);
const TSql kSqlListar{"os_modelo.listar", kTextoListarModelos};
constexpr std::string_view kOrdemListarModelos[] = {"m.codemp DESC, m.nome"};
}  // namespace

TServerResponse TCommandOSModelo::ProcessModeloListar(const ordered_json& params) {
    const std::string status = ToLowerAscii(ReadText(params, "status", {}, true));
    // A row holds at most about 60 KB once written out (16 KiB of control document and 4000 characters of
    // description, escaped), so even the largest page stays far within an answer line, however many templates
    // the company keeps.
    static constexpr TPageSpec kPagina{kOrdemListarModelos, "m.id", 50, 100, {}};
    TPage page = QueryPage(kSqlListar, {{"codemp", CurrentCompanyID()}, {"status", status}}, params, kPagina);
    return Ok(
        "",
        {{"items", std::move(page.Items)},
         {"total", page.Total},
         {"pagina", page.Paging.Page},
         {"limite", page.Paging.Limit}}
    );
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
    const std::string metadata = ReadListedJsonText(params, "metadata", "{}");  // every listing answers it
    // So is a text holding a list, a string or a number: the document is an object.
    if (!ParseJsonText(metadata).is_object()) throw std::invalid_argument("Valor inválido em \"metadata\"");
    const bool ativo = ReadBool(params, "ativo", true);
    ExigirDireitoSeControleMuda(id, metadata, ativo);
    TSqlParams args{
        {"codemp", CurrentCompanyID()},
        {"nome", nome},
        {"descricao", ReadText(params, "descricao", kDescricaoModelo, {}, true)},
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

// Another company's template or a shared one.
constexpr std::string_view kSqlModeloAlheio = R"sql(
SELECT 1 FROM workflow.modelo WHERE id = :id AND codemp IS DISTINCT FROM :codemp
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
        // A template already gone is a delete with nothing to do; another company's or a shared one is not found.
        if (tx.Query(kSqlTravarProprio, args).empty()) {
            if (LinhaAlheia(*this, kSqlModeloAlheio, id)) return Fail(std::string(kModeloNaoEncontrado));
            return Ok("Modelo excluído com sucesso", RespostaExclusao(id, true, false));
        }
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

// Rows of a list grouped by one of their ids, in list order, so each group is found without walking the list.
using TGrupos = std::unordered_map<int, std::vector<const ordered_json*>>;
TGrupos AgruparPor(const ordered_json& rows, std::string_view key) {
    TGrupos grupos;
    for (const ordered_json& r : rows) grupos[TCommandBase::ReadInt(r, key)].push_back(&r);
    return grupos;
}

const std::vector<const ordered_json*>& Grupo(const TGrupos& grupos, int id) {
    static const std::vector<const ordered_json*> kNenhum;
    const auto it = grupos.find(id);
    return it == grupos.end() ? kNenhum : it->second;
}

ordered_json RenderCampo(const ordered_json& campo, int posicao, const TGrupos& opcoes) {
    ordered_json lista = ordered_json::array();
    const int idCampo = TCommandBase::ReadInt(campo, "id");
    for (const ordered_json* op : Grupo(opcoes, idCampo)) {
        const ordered_json& o = *op;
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
    const TGrupos opcoes = AgruparPor((*estrutura)["opcoes"], "iditem");
    const TGrupos camposDaEtapa = AgruparPor(campos, "idetapa");
    ordered_json etapas = ordered_json::array();
    int posicaoEtapa = 0;
    for (const ordered_json& e : (*estrutura)["etapas"]) {
        ++posicaoEtapa;
        const int idEtapa = ReadInt(e, "id");
        ordered_json lista = ordered_json::array();
        for (const ordered_json* c : Grupo(camposDaEtapa, idEtapa)) {
            const int posicaoCampo = static_cast<int>(c - &campos[0]) + 1;  // 1-based over the whole field list
            lista.push_back(RenderCampo(*c, posicaoCampo, opcoes));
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

// Each copy names its source row (origem), its new id (novo) and its new parent (destino).
constexpr std::string_view kSqlDuplicarEtapas = R"sql(
INSERT INTO workflow.etapa (id, idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)
SELECT m.novo, m.destino, s.ordem, s.nome, s.descricao, s.cor, s.sigla, s.finaliza, s.entrega
  FROM jsonb_to_recordset(CAST(:mapa AS jsonb)) AS m(origem int, novo int, destino int)
  JOIN workflow.etapa s ON s.id = m.origem
)sql";

constexpr std::string_view kSqlDuplicarCampos = R"sql(
INSERT INTO workflow.checklist (id, idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)
SELECT m.novo, m.destino, s.ordem, s.nome, s.descricao, s.tipo, s.obrigatorio, s.config, s.ativo
  FROM jsonb_to_recordset(CAST(:mapa AS jsonb)) AS m(origem int, novo int, destino int)
  JOIN workflow.checklist s ON s.id = m.origem
)sql";

constexpr std::string_view kSqlDuplicarOpcoes = R"sql(
INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)
SELECT m.destino, s.ordem, s.valor, s.label, s.cor
  FROM jsonb_to_recordset(CAST(:mapa AS jsonb)) AS m(origem int, destino int)
  JOIN workflow.checklist_opcao s ON s.id = m.origem
 ORDER BY s.iditem, s.ordem, s.id
)sql";

// Copies the rows of `origens` (ids) under the parents `destinos`, with the new ids `novos` when given.
void CopiarLinhas(
    TTransaction& tx,
    std::string_view sql,
    const std::vector<int>& origens,
    const std::vector<int>& destinos,
    const std::vector<int>& novos
) {
    if (origens.empty()) return;
    ordered_json mapa = ordered_json::array();
    for (size_t i = 0; i < origens.size(); ++i) {
        ordered_json m{{"origem", origens[i]}, {"destino", destinos[i]}};
        if (!novos.empty()) m["novo"] = novos[i];
        mapa.push_back(std::move(m));
    }
    tx.Command(sql, {{"mapa", mapa.dump()}});
}
}  // namespace

// Set-based: a few statements whatever the template's size.
int TCommandOSModelo::DuplicarEstrutura(TTransaction& tx, const ordered_json& estrutura, const std::string& nome) {
    const int novo = static_cast<int>(ValueInt64(tx.ScalarJson(
        kSqlDuplicarModelo,
        {{"codemp", CurrentCompanyID()}, {"nome", nome}, {"origem", ReadInt(estrutura["modelo"], "id")}}
    )));
    TIdMap etapas;
    std::vector<int> origens;
    std::vector<int> destinos;
    std::vector<int> novos = NovosIds(tx, "workflow.etapa", estrutura["etapas"].size());
    for (const ordered_json& e : estrutura["etapas"]) {
        origens.push_back(ReadInt(e, "id"));
        destinos.push_back(novo);
        etapas.emplace(origens.back(), novos[origens.size() - 1]);
    }
    CopiarLinhas(tx, kSqlDuplicarEtapas, origens, destinos, novos);
    TIdMap campos;
    origens.clear();
    destinos.clear();
    novos = NovosIds(tx, "workflow.checklist", estrutura["checklists"].size());
    for (const ordered_json& c : estrutura["checklists"]) {
        origens.push_back(ReadInt(c, "id"));
        destinos.push_back(NovoId(etapas, ReadInt(c, "idetapa")));
        campos.emplace(origens.back(), novos[origens.size() - 1]);
    }
    CopiarLinhas(tx, kSqlDuplicarCampos, origens, destinos, novos);
    origens.clear();
    destinos.clear();
    for (const ordered_json& o : estrutura["opcoes"]) {
        const int campo = NovoId(campos, ReadInt(o, "iditem"));
        if (campo <= 0) continue;
        origens.push_back(ReadInt(o, "id"));
        destinos.push_back(campo);
    }
    CopiarLinhas(tx, kSqlDuplicarOpcoes, origens, destinos, {});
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

// Each list is written in one statement; the rows carry their ids, taken beforehand (NovosIds).
constexpr std::string_view kSqlImportarEtapas = R"sql(
INSERT INTO workflow.etapa (id, idmodelo, ordem, nome, descricao, cor, sigla, finaliza, entrega)
SELECT r.id, :idmodelo, r.ordem, r.nome, r.descricao, r.cor, r.sigla, r.finaliza, r.entrega
  FROM jsonb_to_recordset(CAST(:linhas AS jsonb))
       AS r(id int, ordem int, nome text, descricao text, cor text, sigla text, finaliza boolean, entrega boolean)
)sql";

constexpr std::string_view kSqlImportarCampos = R"sql(
INSERT INTO workflow.checklist (id, idetapa, ordem, nome, descricao, tipo, obrigatorio, config, ativo)
SELECT r.id, r.idetapa, r.ordem, r.nome, r.descricao, r.tipo, r.obrigatorio, CAST(r.config AS jsonb), TRUE
  FROM jsonb_to_recordset(CAST(:linhas AS jsonb))
       AS r(id int, idetapa int, ordem int, nome text, descricao text, tipo text, obrigatorio boolean, config text)
)sql";

constexpr std::string_view kSqlImportarOpcoes = R"sql(
INSERT INTO workflow.checklist_opcao (iditem, ordem, valor, label, cor)
SELECT r.iditem, r.ordem, r.valor, r.label, r.cor
  FROM jsonb_to_recordset(CAST(:linhas AS jsonb))
       AS r(n int, iditem int, ordem int, valor text, label text, cor text)
 ORDER BY r.n
)sql";

void GravarLinhas(TTransaction& tx, std::string_view sql, const ordered_json& linhas, TSqlParams args = {}) {
    if (linhas.empty()) return;
    args.push_back({"linhas", linhas.dump()});
    tx.Command(sql, args);
}

// A text of the document, or JSON null when missing or empty (as the column had it).
ordered_json TextoOuNulo(const ordered_json& o, std::string_view key, TTextWidth width = {}) {
    std::string text = width.Chars ? TCommandBase::ReadText(o, key, width) : TCommandBase::ReadText(o, key);
    return text.empty() ? ordered_json() : ordered_json(std::move(text));
}

// The exchange form: a string is the JSON text itself ("null" included), bounded as a request is; missing or null
// is JSON null; any other value is stored as its serialisation.
std::string ConfigImportada(const ordered_json& campo) {
    const auto it = campo.find("config");
    if (it == campo.end() || it->is_null()) return "null";
    if (it->is_string()) return ReadListedJsonText(campo, "config", "null");
    std::string text = it->dump();
    CheckListedJsonSize("config", text);
    return text;
}
}  // namespace

int TCommandOSModelo::ImportarDocumento(TTransaction& tx, const ordered_json& doc) {
    const ordered_json& modelo = doc["modelo"];
    const int novo = static_cast<int>(ValueInt64(tx.ScalarJson(
        kSqlImportarModelo,
        {{"codemp", CurrentCompanyID()},
         {"nome", ReadText(modelo, "nome", "Modelo importado")},
         {"descricao", ReadText(modelo, "descricao", kDescricaoModelo)},
         {"cor", ReadText(modelo, "cor", kCorPadrao)},
         {"icone", ReadText(modelo, "icone", kIconePadrao)}}
    )));
    const ordered_json& listaEtapas = ListaDoModelo(doc, "etapas", kMaxEtapasModelo);
    const std::vector<int> idsEtapas = NovosIds(tx, "workflow.etapa", listaEtapas.size());
    TIdMap etapas;
    ordered_json linhas = ordered_json::array();
    for (size_t i = 0; i < listaEtapas.size(); ++i) {
        const ordered_json& e = listaEtapas[i];
        linhas.push_back({
            {"id", idsEtapas[i]},
            {"ordem", ReadInt(e, "ordem", static_cast<int>(i) + 1)},
            {"nome", ReadText(e, "nome")},
            {"descricao", ReadText(e, "descricao")},
            {"cor", ReadText(e, "cor")},
            {"sigla", ReadText(e, "sigla")},
            {"finaliza", ReadBool(e, "finaliza", false)},
            {"entrega", ReadBool(e, "entrega", false)},
        });
        etapas.emplace(ReadInt(e, "id"), idsEtapas[i]);
    }
    GravarLinhas(tx, kSqlImportarEtapas, linhas, {{"idmodelo", novo}});
    const ordered_json& listaCampos = ListaDoModelo(doc, "checklists", kMaxCamposModelo);
    const std::vector<int> idsCampos = NovosIds(tx, "workflow.checklist", listaCampos.size());
    TIdMap campos;
    linhas = ordered_json::array();
    for (size_t j = 0; j < listaCampos.size(); ++j) {
        const ordered_json& c = listaCampos[j];
        linhas.push_back({
            {"id", idsCampos[j]},
            {"idetapa", NovoId(etapas, ReadInt(c, "idetapa"))},
            {"ordem", ReadInt(c, "ordem", static_cast<int>(j) + 1)},
            {"nome", ReadText(c, "nome")},
            {"descricao", ReadText(c, "descricao")},
            {"tipo", ReadText(c, "tipo", "checkbox")},
            {"obrigatorio", ReadBool(c, "obrigatorio", false)},
            {"config", ConfigImportada(c)},
        });
        campos.emplace(ReadInt(c, "id"), idsCampos[j]);
    }
    GravarLinhas(tx, kSqlImportarCampos, linhas);
    ExigirConfigsDoModeloNoLimite(tx, novo);
    const ordered_json& listaOpcoes = ListaDoModelo(doc, "opcoes", kMaxOpcoesModelo);
    linhas = ordered_json::array();
    for (size_t k = 0; k < listaOpcoes.size(); ++k) {
        const ordered_json& o = listaOpcoes[k];
        const int campo = NovoId(campos, ReadInt(o, "iditem"));
        if (campo <= 0) continue;
        linhas.push_back({
            {"n", k},  // the document's order
            {"iditem", campo},
            {"ordem", ReadInt(o, "ordem", static_cast<int>(k) + 1)},
            {"valor", TextoOuNulo(o, "valor", kTextoOpcao)},
            {"label", ReadText(o, "label", kTextoOpcao)},
            {"cor", TextoOuNulo(o, "cor")},
        });
    }
    GravarLinhas(tx, kSqlImportarOpcoes, linhas);
    return novo;
}

TServerResponse TCommandOSModelo::ProcessModeloImportar(const ordered_json& params) {
    const auto doc = params.find("json");
    if (doc == params.end() || !doc->is_object()) return Fail("Campo json obrigatório (objeto exportado)");
    const auto modelo = doc->find("modelo");
    if (modelo == doc->end() || !modelo->is_object()) return Fail("JSON inválido: campo modelo ausente");
    // Refused before anything runs: a list past its maximum, the three past theirs together, a bad config text.
    const size_t itens = ListaDoModelo(*doc, "etapas", kMaxEtapasModelo).size() +
                         ListaDoModelo(*doc, "checklists", kMaxCamposModelo).size() +
                         ListaDoModelo(*doc, "opcoes", kMaxOpcoesModelo).size();
    if (itens > kMaxItensModelo)
        return Fail(fmt::format("Modelo excede o máximo de {} itens (etapas, campos e opções)", kMaxItensModelo));
    for (const ordered_json& c : ListaDoModelo(*doc, "checklists", kMaxCamposModelo)) ConfigImportada(c);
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
    // Once the write has committed; a render that read before it keeps nothing it read (its put is refused).
    if (AlteraEstruturaDeModelo(command)) WorkflowCache().InvalidateTenant(CurrentTenant());
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
