/*
 * Builds the JSON that a workflow form is drawn from, for one service order or for a bare
 * template, and raises a template's version number on publication. A render turns the order into
 * its workflow instance, takes the template's structure from the shared cache or loads it, then
 * adds answers, transitions, stage release, events and attachments, and finally fits the view to
 * its size budget. A preview goes through the same structure loader but leaves the cache alone.
 * The order around the cache matters: its generation is read before the load, and a command that
 * changes templates drops the tenant's entries after its own work is done.
 */
#include "commands/services/uCommandOSRender.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "commands/services/uCommandOSWorkflow.hpp"
#include "commands/services/uWorkflowCache.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "core/uAnswerBounds.hpp"
#include "core/uClientSession.hpp"

namespace {
// If a version has several snapshots, the one with the highest id is taken.
constexpr std::string_view kSqlSnapshot = R"sql(
SELECT snapshot::text AS snapshot
  FROM workflow.modelo_versao
 WHERE idmodelo = :idmodelo AND versao = :versao
 ORDER BY id DESC
 LIMIT 1
)sql";

// The companies arrive as one parameter that is cast to an array. A template with codemp 0 passes
// whatever that array holds.
constexpr std::string_view kSqlEstruturaModelo = R"sql(
SELECT id, nome, descricao, cor, icone, status, versao_atual
  FROM workflow.modelo
 WHERE id = :idmodelo AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp = 0)
)sql";

// The id breaks ties between stages of equal ordem, so the list comes out the same each time.
constexpr std::string_view kSqlEstruturaEtapas = R"sql(
SELECT id, ordem, nome, descricao, cor, sigla, finaliza, entrega
  FROM workflow.etapa
 WHERE idmodelo = :idmodelo
 ORDER BY ordem, id
)sql";

// One row per field and option (a field without options gives one row without option). The configuration comes
// with the field's first row only, where the field is built: repeated on every option, a field's options multiplied
// it past what a request may read.
constexpr std::string_view kSqlEstruturaCampos = R"sql(
SELECT c.id, c.idetapa, COALESCE(c.ordem, 0) AS ordem, c.nome, c.descricao, COALESCE(c.tipo, '') AS tipo,
       COALESCE(c.obrigatorio, FALSE) AS obrigatorio,
       CASE WHEN row_number() OVER (PARTITION BY c.id ORDER BY o.ordem, o.id) = 1 THEN c.config::text END AS config,
       COALESCE(o.id, 0) AS opcao_id,
       o.ordem AS opcao_ordem, COALESCE(o.valor, '') AS opcao_valor, COALESCE(o.label, '') AS opcao_label,
       COALESCE(o.cor, '') AS opcao_cor
  FROM workflow.checklist c
  JOIN workflow.etapa e ON e.id = c.idetapa
  LEFT JOIN workflow.checklist_opcao o ON o.iditem = c.id
 WHERE e.idmodelo = :idmodelo AND c.ativo
 ORDER BY c.idetapa, c.ordem, c.id, o.ordem, o.id
)sql";
}  // namespace

// There are two routes to the result. With a version of 1 or more, a stored snapshot goes back
// just as it was saved. Without one, the structure is nested from the live tables: fields are put
// into their stages and options into their fields. The template query runs first on both routes,
// because the snapshot query itself has no company test.
std::optional<ordered_json> TCommandOSRender::CarregarEstrutura(int idmodelo, int versao) {
    // Only a template the company may use (its group's or shared), its snapshots included.
    std::optional<ordered_json> modelo =
        QueryOne(kSqlEstruturaModelo, {{"idmodelo", idmodelo}, {"empresas", ReferenceCompaniesParam()}});
    if (!modelo) return std::nullopt;
    // Version 0, which the preview passes, skips the snapshot and shows the template as it stands
    // in the tables now.
    if (versao >= 1) {
        const std::optional<ordered_json> row = QueryOne(kSqlSnapshot, {{"idmodelo", idmodelo}, {"versao", versao}});
        if (row) {
            ordered_json snapshot = ParseStoredJson(ReadText(*row, "snapshot"));
            // A snapshot that does not parse to an object is ignored, and the live tables below
            // answer in its place.
            if (snapshot.is_object()) return snapshot;
        }
    }
    ordered_json etapas = ExecuteQuery(kSqlEstruturaEtapas, {{"idmodelo", idmodelo}});
    // Stage id to its index in etapas. The field rows come by stage id while the stages come by
    // ordem, so the two lists can't be walked side by side.
    std::unordered_map<int64_t, size_t> porId;
    for (size_t i = 0; i < etapas.size(); ++i) {
        // Set for each stage before the fields are read, so a stage without fields still carries
        // an empty array.
        etapas[i]["campos"] = ordered_json::array();
        porId[ReadInt64(etapas[i], "id")] = i;
    }
    // Points at the field being filled, inside its stage's array. A push_back on that array may
    // move its elements, so the pointer is cleared when a new field begins and taken again after
    // the field is added. Adding options does not touch that array and leaves the pointer valid.
    ordered_json* campo = nullptr;
    int64_t campoAtual = 0;
    for (const ordered_json& row : ExecuteQuery(kSqlEstruturaCampos, {{"idmodelo", idmodelo}})) {
        const int64_t id = ReadInt64(row, "id");
        // A new id means a new field. This relies on the query keeping the rows of a field
        // together: field 7 with two options gives two rows, of which the first builds the field
        // and adds option one, and the second just adds option two.
        if (id != campoAtual) {
            campoAtual = id;
            campo = nullptr;
            const auto etapa = porId.find(ReadInt64(row, "idetapa"));
            // A field whose stage is not in the list, such as one created between the two queries,
            // is dropped. campo stays null, so its further option rows are passed over as well.
            if (etapa == porId.end()) continue;
            ordered_json& campos = etapas[etapa->second]["campos"];
            campos.push_back({
                {"id", id},
                {"idetapa", row["idetapa"]},
                {"ordem", row["ordem"]},
                {"nome", row["nome"]},
                {"descricao", row["descricao"]},
                {"tipo", row["tipo"]},
                {"obrigatorio", row["obrigatorio"]},
                {"config", row["config"]},
                {"opcoes", ordered_json::array()},
            });
            campo = &campos.back();
        }
        // The query writes 0 as the option id when the outer join found no option; such a field
        // keeps its empty list.
        if (campo && ReadInt64(row, "opcao_id") > 0) {
            (*campo)["opcoes"].push_back({
                {"id", row["opcao_id"]},
                {"ordem", row["opcao_ordem"]},
                {"valor", row["opcao_valor"]},
                {"label", row["opcao_label"]},
                {"cor", row["opcao_cor"]},
            });
        }
    }
    return ordered_json{{"modelo", std::move(*modelo)}, {"etapas", std::move(etapas)}};
}

namespace {
// Texts stored before they had a width (answers, descriptions, captions) come back cut to it: one such row must not
// make the order's render fail for everyone. The answers come by id within the runtime's bounds (kMaxCamposModelo of
// them, kBytesRespostasRuntime of texts as the answer writes them, each counted for at most what its cut text takes),
// with the count of all.
const std::string kSqlRespostas = fmt::format(
    R"sql(
SELECT r.idchecklist, {} AS valor_texto, r.valor_numero, r.valor_data, r.valor_hora, r.valor_bool, r.valor_lista,
       r.dtaresp, r.coduser, r.versao, r.total
  FROM (SELECT r.*, count(*) OVER () AS total, row_number() OVER ate_aqui AS linha,
               sum(least(octet_length(to_json(COALESCE(r.valor_texto, ''))::text) + {}, {})
                   + COALESCE(octet_length(to_json(r.valor_lista)::text), 0)) OVER ate_aqui AS escritos
          FROM workflow.resposta r
         WHERE r.idinstancia = :id
        WINDOW ate_aqui AS (ORDER BY r.id ROWS UNBOUNDED PRECEDING)) r
 WHERE r.linha <= {} AND r.escritos <= {}
 ORDER BY r.id
)sql",
    CutTextSql("r.valor_texto", TCommandOSWorkflow::kTextoLongo.Chars),
    kMarcaTextoCortado.size(),
    4 * TCommandOSWorkflow::kTextoLongo.Chars + kMarcaTextoCortado.size() + 2,
    kMaxCamposModelo,
    kBytesRespostasRuntime
);

// The outer join keeps a transition that has no destination stage; its destination name and colour
// are then null.
constexpr std::string_view kSqlTransicoes = R"sql(
SELECT t.id, t.label, t.cor, t.icone, t.ordem, t.idetapa_destino, d.nome AS destino_nome, d.cor AS destino_cor,
       t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica, t.acao_config::text AS acao_config
  FROM workflow.transicao t
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE t.idetapa_origem = :id AND t.ativo
 ORDER BY t.ordem, t.id
)sql";

constexpr std::string_view kSqlLiberacao = R"sql(
SELECT idetapa, total_campos, respondidos, obrigatorios, obrig_respondidos, etapa_liberada
  FROM workflow.vw_checklist_status
 WHERE idinstancia = :id
 ORDER BY idetapa
)sql";

// Rows keyed by one of their integer columns, as a decimal string.
ordered_json PorChave(ordered_json rows, std::string_view coluna) {
    // Starting from an object makes an empty result {} and not null. When two rows share a key,
    // the later one replaces the earlier: answers come by id, so of two answers to field 12 the
    // one with the higher id stays under "12".
    ordered_json out = ordered_json::object();
    for (ordered_json& row : rows) {
        const std::string key = std::to_string(TCommandBase::ReadInt64(row, coluna));  // before row is moved
        out[key] = std::move(row);
    }
    return out;
}
}  // namespace

ordered_json TCommandOSRender::CarregarRespostas(int idinstancia, int64_t& total) {
    ordered_json rows = ExecuteQuery(kSqlRespostas, {{"id", idinstancia}});
    // Taken while the rows are still an array, since the next line moves them away. The total
    // counts the instance's stored answers, so it may exceed the number of keys returned, either
    // through the bounds or through two answers to one field.
    total = TakeTotal(rows);
    return PorChave(std::move(rows), "idchecklist");
}

// The query does not test the company. The caller must pass a stage of an instance and a template
// that the session has already been found to reach, as ProcessRender does.
ordered_json TCommandOSRender::CarregarTransicoes(int idetapa) {
    return ExecuteQuery(kSqlTransicoes, {{"id", idetapa}});
}

ordered_json TCommandOSRender::VerificarLiberacao(int idinstancia) {
    return PorChave(ExecuteQuery(kSqlLiberacao, {{"id", idinstancia}}), "idetapa");
}

namespace {
// The COALESCE separates two cases: no row means the company has no such order, while a row with 0
// means the order exists without a workflow.
constexpr std::string_view kSqlInstanciaDaOS = R"sql(
SELECT COALESCE(idwf_instancia, 0) AS idwf_instancia
  FROM servico.os
 WHERE cod = :idos AND codemp = :codemp
)sql";

// Only an instance that runs a service order of the session's company.
constexpr std::string_view kSqlInstancia = R"sql(
SELECT i.id, COALESCE(i.idmodelo, 0) AS idmodelo, COALESCE(i.versao_modelo, 1) AS versao_modelo,
       COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(i.status, 'ativo') AS status,
       COALESCE(m.nome, '') AS modelo_nome, COALESCE(m.cor, '') AS modelo_cor, COALESCE(m.icone, '') AS modelo_icone,
       COALESCE(e.nome, '') AS etapa_nome, COALESCE(e.cor, '') AS etapa_cor, COALESCE(e.sigla, '') AS etapa_sigla,
       m.id IS NOT NULL AS modelo_legivel
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
  LEFT JOIN workflow.modelo m
         ON m.id = i.idmodelo AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
  LEFT JOIN workflow.etapa e ON e.id = i.idetapa_atual AND e.idmodelo = m.id
 WHERE i.id = :id AND i.entidade_tipo = 'os'
)sql";

constexpr std::string_view kSqlResumoPorOS = R"sql(
SELECT o.cod, o.staos, o.prioridade, o.dtalnc AS dtaos, o.dtafch, c.nome AS cliente_nome, c.fone AS cliente_fone
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.cod = :idos AND o.codemp = :codemp
)sql";

// Used when the caller gave just the instance. Should several orders point at it, the lowest cod
// is shown.
constexpr std::string_view kSqlResumoPorInstancia = R"sql(
SELECT o.cod, o.staos, o.prioridade, o.dtalnc AS dtaos, o.dtafch, c.nome AS cliente_nome, c.fone AS cliente_fone
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.idwf_instancia = :id AND o.codemp = :codemp
 ORDER BY o.cod
 LIMIT 1
)sql";

// The newest 50 events, without a count of the rest. The id settles the order of events that share
// a time.
const std::string kSqlEventos = fmt::format(
    R"sql(
SELECT id, idinstancia, dtaevento, coduser, nome_user, tipo, titulo, {} AS descricao,
       dados::text AS dados
  FROM workflow.evento
 WHERE idinstancia = :id
 ORDER BY dtaevento DESC, id DESC
 LIMIT 50
)sql",
    CutTextSql("descricao", TCommandOSWorkflow::kTextoLongo.Chars)
);

// Attachments are added without end: the newest of them, with the count of all, as the runtime view shows them.
const std::string kSqlAnexos = fmt::format(
    R"sql(
SELECT id, idinstancia, idresposta, tipo, nome, mime, tamanho, url, meta::text AS meta, dtaanexo, {} AS legenda,
       count(*) OVER () AS total
  FROM workflow.anexo
 WHERE idinstancia = :id
 ORDER BY dtaanexo DESC, id DESC
 LIMIT {}
)sql",
    CutTextSql("legenda", TCommandOSWorkflow::kTextoCurto.Chars),
    kMaxLinhas
);
}  // namespace

// Accepts either id. When both are given, idinstancia picks the workflow and idos picks the order
// whose summary is shown; with idos alone, the instance is looked up through the order.
TServerResponse TCommandOSRender::ProcessRender(const ordered_json& params) {
    int idinstancia = ReadInt(params, "idinstancia");
    const int idos = ReadInt(params, "idos");
    if (idinstancia <= 0 && idos <= 0) return Fail("Informe idinstancia ou idos");
    const TSqlParams osParams{{"idos", idos}, {"codemp", CurrentCompanyID()}};
    if (idinstancia <= 0) {
        const std::optional<ordered_json> os = QueryOne(kSqlInstanciaDaOS, osParams);
        if (!os) return Fail("OS não encontrada");
        idinstancia = ReadInt(*os, "idwf_instancia");
        // An order without a workflow is a normal answer, not a failure: the client gets the
        // summary and tem_workflow false.
        if (idinstancia <= 0) {
            ordered_json resumo = QueryOne(kSqlResumoPorOS, osParams).value_or(ordered_json::object());
            // This short answer leaves out the phone number that the summary query also reads.
            resumo.erase("cliente_fone");
            return Ok("OS sem modelo de workflow", {{"os", std::move(resumo)}, {"tem_workflow", false}});
        }
    }
    const std::optional<ordered_json> inst = QueryOne(
        kSqlInstancia, {{"id", idinstancia}, {"codemp", CurrentCompanyID()}, {"empresas", ReferenceCompaniesParam()}}
    );
    if (!inst) return Fail("Instância de workflow não encontrada");
    const int idmodelo = ReadInt(*inst, "idmodelo");
    const int versao = ReadInt(*inst, "versao_modelo", 1);
    const int idetapa = ReadInt(*inst, "idetapa_atual");
    const ordered_json resumo =
        (idos > 0 ? QueryOne(kSqlResumoPorOS, osParams)
                  : QueryOne(kSqlResumoPorInstancia, {{"id", idinstancia}, {"codemp", CurrentCompanyID()}})
        ).value_or(ordered_json::object());
    const std::string tenant = CurrentTenant();
    // The cache is the company's: a template this user may not read (a revoked sister company's) is not served from it.
    std::optional<ordered_json> estrutura;
    const uint64_t geracao = WorkflowCache().Geracao();  // before the load: a write meanwhile keeps it out
    // When the template is not readable the cache is skipped. CarregarEstrutura then applies the
    // same company test and gives nullopt, so nothing is cached and the structure goes out as an
    // empty object.
    if (ReadBool(*inst, "modelo_legivel")) estrutura = WorkflowCache().Get(tenant, CurrentCompanyID(), idmodelo);
    if (!estrutura) {
        estrutura = CarregarEstrutura(idmodelo, versao);
        // Must come before the structure is moved into the answer below, as the move leaves
        // *estrutura without its content.
        if (estrutura) WorkflowCache().Put(tenant, CurrentCompanyID(), idmodelo, *estrutura, geracao);
    }
    ordered_json d{
        {"tem_workflow", true},
        {"idinstancia", idinstancia},
        {"os", resumo},
        {"status", (*inst)["status"]},
        {"idmodelo", idmodelo},
        {"versao_modelo", versao},
        {"idetapa_atual", idetapa},
    };
    for (const char* key : {"modelo_nome", "modelo_cor", "modelo_icone", "etapa_nome", "etapa_cor", "etapa_sigla"})
        d[key] = (*inst)[key];
    const bool legivel = estrutura.has_value();  // a template the company may read
    d["estrutura"] = estrutura ? std::move(*estrutura) : ordered_json::object();
    int64_t respostas = 0;
    // The call fills respostas by reference, so the total can be written to the view only in a
    // statement after it.
    d["respostas"] = CarregarRespostas(idinstancia, respostas);
    d["respostas_total"] = respostas;
    // A current stage of 0 means the instance has none, and then there is nothing to move along.
    // An unreadable template also gives an empty list, which keeps its transitions out of the
    // answer.
    d["transicoes"] = idetapa > 0 && legivel ? CarregarTransicoes(idetapa) : ordered_json::array();
    d["liberacao"] = VerificarLiberacao(idinstancia);
    d["eventos"] = ExecuteQuery(kSqlEventos, {{"id", idinstancia}});
    d["anexos"] = ExecuteQuery(kSqlAnexos, {{"id", idinstancia}});
    d["anexos_total"] = TakeTotal(d["anexos"]);
    // Runs last because it works on the whole view; a section added after it would not be counted
    // against the budget.
    FitViewInBudget(d);
    return Ok("", std::move(d));
}

namespace {
// Values stored before they had a width come back cut (CutTextSql).
const std::string kSqlPreviewTransicoes = fmt::format(
    R"sql(
SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem, t.exige_checklists_obrig,
       t.exige_aprovacao, t.acao_automatica, t.condicao_campo, t.condicao_operador, {} AS condicao_valor,
       d.nome AS destino_nome, d.cor AS destino_cor
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE e.idmodelo = :idmodelo AND t.ativo
 ORDER BY t.idetapa_origem, t.ordem, t.id
)sql",
    CutTextSql("t.condicao_valor", kValorComparado.Chars)
);

// A missing config is written as the text null, which is itself valid JSON, so whoever parses the
// column needs no special case.
const std::string kSqlPreviewRegras = fmt::format(
    R"sql(
SELECT r.id, r.idchecklist, r.campo_origem, r.operador, {} AS valor, r.acao, r.campo_alvo,
       COALESCE(r.config::text, 'null') AS config, r.ordem
  FROM workflow.checklist_regra r
  JOIN workflow.checklist c ON c.id = r.idchecklist
  JOIN workflow.etapa e ON e.id = c.idetapa
 WHERE e.idmodelo = :idmodelo AND r.ativo
 ORDER BY r.idchecklist, r.ordem, r.id
)sql",
    CutTextSql("r.valor", kValorComparado.Chars)
);
}  // namespace

TServerResponse TCommandOSRender::ProcessPreview(const ordered_json& params) {
    const int idmodelo = ReadInt(params, "idmodelo");
    if (idmodelo <= 0) return Fail("idmodelo obrigatório");
    // Version 0 asks for the live tables, and the cache is not consulted, so the designer sees
    // edits not yet published.
    std::optional<ordered_json> estrutura = CarregarEstrutura(idmodelo, 0);
    if (!estrutura) return Fail("Modelo não encontrado");
    ordered_json transicoes = ordered_json::object();  // by origin, in the order the origins first occur
    for (ordered_json& t : ExecuteQuery(kSqlPreviewTransicoes, {{"idmodelo", idmodelo}})) {
        // Transitions from stage 5 to 6 and from 5 to 7 both land in the list under "5". A stage
        // without active transitions gets no key at all.
        ordered_json& lista = transicoes[std::to_string(ReadInt64(t, "idetapa_origem"))];
        if (lista.is_null()) lista = ordered_json::array();
        lista.push_back(std::move(t));
    }
    return Ok(
        "",
        {{"idmodelo", idmodelo},
         {"estrutura", std::move(*estrutura)},
         {"transicoes", std::move(transicoes)},
         {"regras", ExecuteQuery(kSqlPreviewRegras, {{"idmodelo", idmodelo}})}}
    );
}

namespace {
// Only the company's own template.
constexpr std::string_view kSqlPublicar = R"sql(
UPDATE workflow.modelo
   SET versao_atual = COALESCE(versao_atual, 0) + 1, status = 'publicado'
 WHERE id = :idmodelo AND codemp = :codemp
RETURNING COALESCE(versao_atual, 1) AS versao
)sql";
}  // namespace

TServerResponse TCommandOSRender::ProcessPublicar(const ordered_json& params) {
    const int idmodelo = ReadInt(params, "idmodelo");
    if (idmodelo <= 0) return Fail("idmodelo obrigatório");
    // The increment and the read of the new number are one statement, so two publications at once
    // get different numbers: from 3, one gets 4 and the other 5. A null version counts as 0 and
    // becomes 1. The COALESCE in RETURNING makes sure that a null result can only mean that no
    // template matched.
    const ordered_json versao = ExecuteScalar(kSqlPublicar, {{"idmodelo", idmodelo}, {"codemp", CurrentCompanyID()}});
    if (versao.is_null()) return Fail("Modelo não encontrado");
    const int64_t v = ValueInt64(versao);
    return Ok(fmt::format("Modelo publicado — versão {}", v), {{"versao", v}});
}

TServerResponse TCommandOSRender::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandOSRender;
    static constexpr TAction<T> kActions[] = {
        // checked in this order; failures answer the message alone
        {"os_render.render", &T::ProcessRender, "", {}, {}, "[OSRender] render | "},
        {"os_render.preview", &T::ProcessPreview, "", {}, {}, "[OSRender] preview | "},
        {"os_render.publicar", &T::ProcessPublicar, ""},
    };
    // The cache step below depends on the command, not on the status in r. A refused write may
    // therefore empty the tenant's entries too, which costs no more than a reload.
    TServerResponse r = Dispatch(kActions, command, params, "Comando OSRender não reconhecido: ");
    // Once the write has committed; a render that read before it keeps nothing it read (its put is refused).
    if (AlteraEstruturaDeModelo(command)) WorkflowCache().InvalidateTenant(CurrentTenant());
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
