/*
 * Serves a running order workflow: the full view of it, a step forward or back, the list of
 * templates to start from, and two diagnostic reports. The handlers that take an order resolve it
 * to its newest instance that is not cancelled, and an Id of 0 stands for none. Readers do this
 * without a lock; the two moves do it with a row lock inside a transaction and make their state
 * and permission checks after it, so what they judged still holds when they write. The step
 * forward is left to TWorkflowEngine, while the step back is written here, statement by statement.
 * Sections of the view load independently, so one failing statement can leave its own section
 * empty.
 */
#include "commands/services/uCommandOSRuntime.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "commands/services/uCommandOSWorkflow.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uRequestFailure.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kIdosObrigatorio = "idos obrigatório";
// The view and the debug report answer success with this text, since an order without a workflow
// can still be looked at. The two moves fail with the text below.
constexpr std::string_view kSemInstancia = "OS sem instância de workflow";
constexpr std::string_view kSemWorkflow = "Esta OS não tem workflow iniciado";

// Only an order of the session's company; a cancelled instance is never taken.
constexpr std::string_view kSqlResolverInstancia = R"sql(
SELECT i.id, i.idmodelo, COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(i.status, '') AS status
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos AND i.status IS DISTINCT FROM 'cancelada'
 ORDER BY i.id DESC
 LIMIT 1
)sql";
// Must select the same instance as the query above, or a move would act on another workflow than
// the view shows. OF i locks the instance and leaves the joined order row free. After waiting for
// the lock, PostgreSQL tests the conditions again on the new row, so an instance cancelled in the
// meantime is not taken.
constexpr std::string_view kSqlResolverInstanciaTravada = R"sql(
SELECT i.id, i.idmodelo, COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(i.status, '') AS status
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos AND i.status IS DISTINCT FROM 'cancelada'
 ORDER BY i.id DESC
 LIMIT 1
   FOR UPDATE OF i
)sql";
}  // namespace

// With travar the caller must be inside a transaction, because the row lock lasts until that
// transaction ends. Callers recognise a missing instance by Id 0, which also covers an order of
// another company.
TCommandOSRuntime::TInstancia TCommandOSRuntime::ResolverInstancia(int idos, bool travar) {
    const std::optional<ordered_json> row = QueryOne(
        travar ? kSqlResolverInstanciaTravada : kSqlResolverInstancia, {{"idos", idos}, {"codemp", CurrentCompanyID()}}
    );
    if (!row) return {};
    return {ReadInt(*row, "id"), ReadInt(*row, "idmodelo"), ReadInt(*row, "idetapa_atual"), ReadText(*row, "status")};
}

// A section whose statement fails stays empty (a table the tenant lacks); a failure of the request itself (what it
// may read, a time-out, a lost connection) fails the view, never answered as loaded with a part silently missing.
ordered_json TCommandOSRuntime::SafeQuery(std::string_view sql, const TSqlParams& params) {
    // Meant for reads outside a transaction. In PostgreSQL a failed statement aborts the
    // transaction around it, so swallowing the error there would just make the next statement
    // fail.
    try {
        return ExecuteQuery(sql, params);
    } catch (const std::exception& e) {
        if (FailsTheRequest(e)) throw;
        // The log is the one place where the failure shows: the caller gets the same empty array
        // as for a query without rows.
        Logger().Errorf("[OSRuntime.runtime] {}", e.what());
        return ordered_json::array();
    }
}

// Gives the first row, or an empty object both when there is no row and when the statement failed
// in a way SafeQuery absorbs.
ordered_json TCommandOSRuntime::SafeQueryOne(std::string_view sql, const TSqlParams& params) {
    ordered_json rows = SafeQuery(sql, params);
    return rows.empty() ? ordered_json::object() : std::move(rows[0]);
}

namespace {
// The order's obs goes out under two keys, descricao and observacao, and placa is a constant null
// that keeps the key present. Dates are written year first here, unlike the day-first times of the
// attachments and the timeline.
constexpr std::string_view kSqlRuntimeOS = R"sql(
SELECT o.cod, o.obs AS descricao, o.staos AS status, to_char(o.dtalnc, 'YYYY-MM-DD') AS dta_abertura,
       to_char(o.dtaentrg, 'YYYY-MM-DD') AS dta_previsao, to_char(o.dtafch, 'YYYY-MM-DD') AS dta_fechamento,
       o.codcli AS codcliente, o.codfun AS codvendedor, o.codveiculo, o.km, CAST(NULL AS text) AS placa,
       o.obs AS observacao, COALESCE(o.vlrtotliq, 0) AS valor_total, c.nome AS nome_cliente
  FROM servico.os o
  LEFT JOIN geral.clientes c ON c.cod = o.codcli
 WHERE o.cod = :idos AND o.codemp = :codemp
)sql";

// No company test here: the id must come from ResolverInstancia, which has already tied the
// instance to an order of the company.
constexpr std::string_view kSqlRuntimeInstancia = R"sql(
SELECT id, idmodelo, versao_modelo, idetapa_atual, status, coduser, dtacriacao
  FROM workflow.instancia
 WHERE id = :id
)sql";

// modo_controle falls back to 'orientado' when metadata is null, when controle is not an object or
// when it has no modo. For example, {"controle": {"modo": "livre"}} gives livre, and {"controle":
// 1} gives orientado.
constexpr std::string_view kSqlRuntimeModelo = R"sql(
SELECT id, nome, descricao, versao_atual, ativo, COALESCE(metadata::text, 'null') AS metadata,
       COALESCE(CASE WHEN jsonb_typeof(metadata -> 'controle') = 'object' THEN metadata -> 'controle' ->> 'modo' END,
                'orientado') AS modo_controle
  FROM workflow.modelo
 WHERE id = :id
)sql";

constexpr std::string_view kSqlRuntimeEtapaAtual = R"sql(
SELECT id, nome, descricao, cor, icone, ordem, tipo, status_os, permite_edicao, permite_foto,
       COALESCE(finaliza, FALSE) AS finaliza
  FROM workflow.etapa
 WHERE id = :id
)sql";

// A stage whose ativo is null counts as active. The fields query below is stricter and leaves out
// a field whose ativo is null.
constexpr std::string_view kSqlRuntimeEtapas = R"sql(
SELECT id, nome, descricao, cor, icone, ordem, permite_edicao, finaliza
  FROM workflow.etapa
 WHERE idmodelo = :id AND COALESCE(ativo, TRUE)
 ORDER BY ordem, id
)sql";

// Reads the fields of a single stage, the current one. Fields without a group sort as an empty
// string and so come before the named groups.
constexpr std::string_view kSqlRuntimeCampos = R"sql(
SELECT id, nome, tipo, obrigatorio, ordem, somente_leitura, visivel, editavel, permite_multiplas_fotos, icone,
       placeholder, grupo, largura, altura, coluna, mascara, valor_padrao, expressao, ajuda, tooltip, cor,
       classe_css, COALESCE(config::text, 'null') AS config
  FROM workflow.checklist
 WHERE idetapa = :id AND ativo
 ORDER BY COALESCE(grupo, ''), ordem, id
)sql";

// Answers come by id within kBytesRespostasRuntime, each whole (an answer stored before it had a width is cut to it).
// Each answer is counted for what its text may take once cut (its written text and the mark, at most the cut's
// bytes and the mark): an upper bound read without the cut, which then runs only on the answers shown.
const std::string kSqlRuntimeRespostas = fmt::format(
    R"sql(
SELECT r.id, r.idchecklist, {} AS valor_texto, r.valor_numero, r.valor_data, r.valor_bool, r.valor_opcao,
       COALESCE(r.valor_json::text, 'null') AS valor_json, r.dtaresposta, r.coduser_resp, r.total
  FROM (SELECT r.id, r.idchecklist, r.valor_texto, r.valor_numero, r.valor_data, r.valor_bool, r.valor_opcao,
               r.valor_json, r.dtaresposta, r.coduser_resp, count(*) OVER () AS total,
               row_number() OVER ate_aqui AS linha,
               sum(least(octet_length(to_json(COALESCE(r.valor_texto, ''))::text) + {}, {})) OVER ate_aqui AS escritos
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

// The outer join keeps a transition without a destination stage, with nome_destino null.
constexpr std::string_view kSqlRuntimeTransicoes = R"sql(
SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem, t.exige_checklists_obrig,
       t.exige_aprovacao, t.acao_automatica, d.nome AS nome_destino
  FROM workflow.transicao t
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE t.idetapa_origem = :id AND t.ativo
 ORDER BY t.ordem, t.id
)sql";

// Attachments and approval requests are added without end: the newest of them, with the count of all.
const std::string kSqlRuntimeAnexos = fmt::format(
    R"sql(
SELECT a.id, a.iditem, a.tipo, a.nome, a.mime, a.tamanho, a.url, COALESCE(a.meta::text, 'null') AS meta,
       to_char(a.dtaanexo, 'DD/MM/YYYY HH24:MI') AS dtaanexo, a.coduser, {} AS legenda, count(*) OVER () AS total
  FROM workflow.anexo a
 WHERE a.idinstancia = :id
 ORDER BY a.dtaanexo DESC, a.id DESC
 LIMIT {}
)sql",
    CutTextSql("a.legenda", TCommandOSWorkflow::kTextoCurto.Chars),
    kMaxLinhas
);

// The newest 100 events. No total goes with them, so the client can't tell from the answer whether
// older ones exist.
const std::string kSqlRuntimeTimeline = fmt::format(
    R"sql(
SELECT e.id, e.tipo, e.titulo, {} AS descricao, COALESCE(e.dados::text, 'null') AS dados, e.coduser, e.nome_user,
       to_char(e.dtaevento, 'DD/MM/YYYY HH24:MI') AS dtaevento
  FROM workflow.evento e
 WHERE e.idinstancia = :id
 ORDER BY e.dtaevento DESC, e.id DESC
 LIMIT 100
)sql",
    CutTextSql("e.descricao", TCommandOSWorkflow::kTextoLongo.Chars)
);

// The outer join keeps a request in the history even if its transition has since been deleted;
// transicao_label is then null.
const std::string kSqlRuntimeAprovacoes = fmt::format(
    R"sql(
SELECT a.id, a.idtransicao, a.status, a.perfil_alvo, a.coduser_aprov, {},
       to_char(a.dtasolicit, 'DD/MM/YYYY HH24:MI') AS dtasolicit,
       to_char(a.dtaresposta, 'DD/MM/YYYY HH24:MI') AS dtaresposta, t.label AS transicao_label,
       count(*) OVER () AS total
  FROM workflow.aprovacao a
  LEFT JOIN workflow.transicao t ON t.id = a.idtransicao
 WHERE a.idinstancia = :id
 ORDER BY a.dtasolicit DESC, a.id DESC
 LIMIT {}
)sql",
    ListedTextSql("a.obs"),
    kMaxHistoricoListado
);

// These rows are for display. Whether the user may move the order on is decided by
// TWorkflowEngine::PodeAvancar when the move is made.
constexpr std::string_view kSqlRuntimePermissoes = R"sql(
SELECT perfil, pode_editar, pode_avancar, pode_aprovar, pode_anexar
  FROM workflow.etapa_permissao
 WHERE idetapa = :id
 ORDER BY perfil, id
)sql";

// cntfin, produto and usuario are reached through the search path; when they are not there the sections stay
// empty.
constexpr std::string_view kSqlRuntimeFinanceiro = R"sql(
SELECT CAST(COALESCE(SUM(valor) FILTER (WHERE tipo = 'R'), 0) AS text) AS total_receitas,
       CAST(COALESCE(SUM(valor) FILTER (WHERE tipo = 'D'), 0) AS text) AS total_despesas,
       CAST(COALESCE(SUM(valor) FILTER (WHERE tipo = 'R'), 0)
            - COALESCE(SUM(valor) FILTER (WHERE tipo IS DISTINCT FROM 'R'), 0) AS text) AS saldo
  FROM cntfin
 WHERE iddoc_os = :idos AND ativo
)sql";

// An order's lines are written from outside: the first of them, with the count of all, each description cut to
// these characters and bytes (a product's name fits whole). A thousand of each then take about 1 MB of the answer
// whatever the characters, beside the attachments, approvals and answers, so the view stays well under the answer's
// maximum.
constexpr size_t kDescricaoLinhaRuntime = 250;

// Parts are the active lines of type P. A line whose product can't be found stays in the list with
// a null ref_produto, thanks to the outer join.
const std::string kSqlRuntimePecas = fmt::format(
    R"sql(
SELECT i.id, i.codprd, {}, i.qtd, i.vlr_unit, i.vlr_total, i.status, i.codloc_estq, p.ref AS ref_produto,
       count(*) OVER () AS total
  FROM servico.os_item i
  LEFT JOIN produto p ON p.cod = i.codprd
 WHERE i.codos = :idos AND i.tipo = 'P' AND i.ativo
 ORDER BY i.id
 LIMIT {}
)sql",
    ListedTextSql("i.descricao", {}, kDescricaoLinhaRuntime),
    kMaxLinhas
);

// The same shape for lines of type S, with the technician's name in place of the product
// reference. The total is a window count, which is worked out before LIMIT applies and so covers
// the lines cut off.
const std::string kSqlRuntimeServicos = fmt::format(
    R"sql(
SELECT i.id, i.codprd, {}, i.qtd, i.vlr_unit, i.vlr_total, i.status, i.codtecnico, u.nome AS nome_tecnico,
       count(*) OVER () AS total
  FROM servico.os_item i
  LEFT JOIN usuario u ON u.id = i.codtecnico
 WHERE i.codos = :idos AND i.tipo = 'S' AND i.ativo
 ORDER BY i.id
 LIMIT {}
)sql",
    ListedTextSql("i.descricao", {}, kDescricaoLinhaRuntime),
    kMaxLinhas
);
}  // namespace

TServerResponse TCommandOSRuntime::ProcessRuntime(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    ordered_json v = ordered_json::object();
    // Loaded before the instance is looked up, so an order without a workflow still shows its own
    // data. An order that is not the company's gives an empty object here and Id 0 below.
    v["os"] = SafeQueryOne(kSqlRuntimeOS, {{"idos", idos}, {"codemp", CurrentCompanyID()}});
    // Called directly and not through SafeQuery: if this lookup fails, the whole view fails, for
    // an error here must not pass for an order without a workflow.
    const TInstancia inst = ResolverInstancia(idos);
    if (inst.Id == 0) {
        // The sections keep the shape they have in the full view, objects for single rows and
        // arrays for lists, so the client can read them without first testing for an instance.
        for (const char* key : {"instancia", "modelo", "etapaAtual"}) v[key] = ordered_json::object();
        for (const char* key :
             {"etapas", "campos", "respostas", "transicoes", "anexos", "timeline", "aprovacoes", "permissoes"})
            v[key] = ordered_json::array();
        v["financeiro"] = ordered_json::object();
        v["pecas"] = ordered_json::array();
        v["servicos"] = ordered_json::array();
        return Ok(std::string(kSemInstancia), std::move(v));
    }
    // Three parameter sets serve the sections below, which are keyed by instance, by current stage
    // or by order. None carries the company: that was settled when ResolverInstancia found the
    // instance through the company's order, so these queries must stay after it.
    const TSqlParams porInstancia{{"id", inst.Id}};
    const TSqlParams porEtapa{{"id", inst.IdEtapa}};
    const TSqlParams porOS{{"idos", idos}};
    v["instancia"] = SafeQueryOne(kSqlRuntimeInstancia, porInstancia);
    v["modelo"] = SafeQueryOne(kSqlRuntimeModelo, {{"id", inst.IdModelo}});
    v["etapaAtual"] = SafeQueryOne(kSqlRuntimeEtapaAtual, porEtapa);
    v["etapas"] = SafeQuery(kSqlRuntimeEtapas, {{"id", inst.IdModelo}});
    v["campos"] = SafeQuery(kSqlRuntimeCampos, porEtapa);
    v["respostas"] = SafeQuery(kSqlRuntimeRespostas, porInstancia);
    // TakeTotal reads the count that the query repeats on its rows, so it is called on the section
    // as loaded, before the view is fitted to its budget.
    v["respostas_total"] = TakeTotal(v["respostas"]);
    v["transicoes"] = SafeQuery(kSqlRuntimeTransicoes, porEtapa);
    v["anexos"] = SafeQuery(kSqlRuntimeAnexos, porInstancia);
    v["anexos_total"] = TakeTotal(v["anexos"]);
    v["timeline"] = SafeQuery(kSqlRuntimeTimeline, porInstancia);
    v["aprovacoes"] = SafeQuery(kSqlRuntimeAprovacoes, porInstancia);
    v["aprovacoes_total"] = TakeTotal(v["aprovacoes"]);
    v["permissoes"] = SafeQuery(kSqlRuntimePermissoes, porEtapa);
    // Amounts travel as text, which spares them a rounding through floating point. saldo takes off
    // every row whose type is not R, null included: with 100 of type R, 30 of type D and 5 without
    // a type, total_receitas is 100, total_despesas is 30 and saldo is 65.
    v["financeiro"] = SafeQueryOne(kSqlRuntimeFinanceiro, porOS);
    v["pecas"] = SafeQuery(kSqlRuntimePecas, porOS);
    v["pecas_total"] = TakeTotal(v["pecas"]);
    v["servicos"] = SafeQuery(kSqlRuntimeServicos, porOS);
    v["servicos_total"] = TakeTotal(v["servicos"]);
    // Works on the complete view, so any new section has to be added above this line to be
    // counted.
    FitViewInBudget(v);
    Logger().Infof("[OSRuntime] os={} instancia={} etapa={}", idos, inst.Id, inst.IdEtapa);
    return Ok("Runtime carregado", std::move(v));
}

namespace {
// An instance without a current stage still gives a row, with 'Concluído' as the name, because of
// the outer join.
constexpr std::string_view kSqlNomeEtapaAtual = R"sql(
SELECT COALESCE(e.nome, 'Concluído')
  FROM workflow.instancia i
  LEFT JOIN workflow.etapa e ON e.id = i.idetapa_atual
 WHERE i.id = :id
)sql";

// MIN over no rows yields one null, which ProcessAvancar takes to mean that the company has no
// message to attach a timeline entry to.
constexpr std::string_view kSqlPrimeiraMensagem = R"sql(
SELECT MIN(id)
  FROM vendas.vndmsn
 WHERE idemp = :codemp
)sql";

constexpr std::string_view kSqlTimelineOS = R"sql(
INSERT INTO servico.tbupdmsn (idemp, idos, iduser, idmsn, dtacd, obs)
VALUES (:codemp, :idos, :coduser, :idmsn, now(), :obs)
)sql";

constexpr std::string_view kSqlMarcarMensagemOS = R"sql(
UPDATE servico.os
   SET idmsn = :idmsn
 WHERE cod = :idos AND codemp = :codemp
)sql";
}  // namespace

// Moves the order along one transition. The parameters and the transition's reach are checked
// before the transaction opens, so a bad request holds no lock; whatever depends on the instance's
// state is checked under it.
TServerResponse TCommandOSRuntime::ProcessAvancar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    const int idtransicao = ReadInt(params, "idtransicao");
    if (idtransicao <= 0) return Fail("idtransicao obrigatório");
    RequireReachable(TCompanyRef::WorkflowTransicao, idtransicao);
    TWorkflowEngine engine(*this, CurrentUserID());
    // The concluded check, the engine's move and the timeline under the instance's lock: of two advances over a
    // terminal transition, the second waits and then finds the workflow concluded.
    return InTransaction([&](TTransaction&) -> TServerResponse {
        // The lock comes first because the checks below read inst: without it another move could
        // change the stage between check and write. The refusals all come before the first write,
        // so they leave nothing half done.
        const TInstancia inst = ResolverInstancia(idos, true);
        if (inst.Id == 0) return Fail(std::string(kSemWorkflow));
        if (ToLowerAscii(inst.Status) == "concluido")
            return Fail("Workflow já concluído — use Finalizar OS para encerrar");
        // The same right as a rule-engine transition: moving the order on is the stage's to grant.
        if (!TWorkflowEngine::PodeAvancar(*this, inst.IdEtapa, CurrentUserID()))
            return Fail("Sem permissão para avançar esta etapa");
        engine.Advance(inst.Id, idtransicao);
        // Read again from the database, since inst still describes the stage before the move. If
        // the instance now has no current stage, the timeline note reads "Avançou para:
        // Concluído".
        const std::string etapa = ValueText(ExecuteScalar(kSqlNomeEtapaAtual, {{"id", inst.Id}}), "Concluído");
        const ordered_json idmsn = ExecuteScalar(kSqlPrimeiraMensagem, {{"codemp", CurrentCompanyID()}});
        // The order's timeline is an extra: a company without any message skips both writes, and
        // the move itself stands.
        if (!idmsn.is_null()) {
            ExecuteCommand(
                kSqlTimelineOS,
                {{"codemp", CurrentCompanyID()},
                 {"idos", idos},
                 {"coduser", CurrentUserID()},
                 {"idmsn", ValueInt64(idmsn)},
                 {"obs", "Avançou para: " + etapa}}
            );
            // Points the order at the same message as the new timeline entry, in the same
            // transaction, so the two can't drift apart.
            ExecuteCommand(
                kSqlMarcarMensagemOS, {{"idmsn", ValueInt64(idmsn)}, {"idos", idos}, {"codemp", CurrentCompanyID()}}
            );
        }
        return Ok("Workflow avançado com sucesso");
    });
}

namespace {
// Locked as every move locks the stage it enters (TWorkflowEngine::TravarEtapaDestino).
constexpr std::string_view kSqlEtapaAnterior = R"sql(
SELECT e.id, COALESCE(e.nome, 'Etapa anterior') AS nome, COALESCE(e.status_os, '') AS status_os
  FROM workflow.etapa e
 WHERE e.idmodelo = :idmodelo AND COALESCE(e.ativo, TRUE)
   AND e.ordem < (SELECT a.ordem FROM workflow.etapa a WHERE a.id = :atual)
 ORDER BY e.ordem DESC, e.id DESC
 LIMIT 1
   FOR KEY SHARE OF e
)sql";

// Missing metadata comes back as an empty string, the same value the caller uses when there is no
// template row at all.
constexpr std::string_view kSqlMetadataModelo = R"sql(
SELECT COALESCE(metadata::text, '')
  FROM workflow.modelo
 WHERE id = :id
)sql";

constexpr std::string_view kSqlReabrirInstancia = R"sql(
UPDATE workflow.instancia
   SET idetapa_atual = :idetapa, status = 'ativo'
 WHERE id = :id
)sql";

// The test for a null dtasaida limits the update to the open visit. Earlier visits to the same
// stage keep their own leaving time and user.
constexpr std::string_view kSqlFecharEstado = R"sql(
UPDATE workflow.instancia_estado
   SET dtasaida = now(), coduser_saida = :coduser
 WHERE idinstancia = :id AND idetapa = :idetapa AND dtasaida IS NULL
)sql";

// Each entry to a stage is a new record, so a stage entered twice has two and the history of
// visits is kept.
constexpr std::string_view kSqlAbrirEstado = R"sql(
INSERT INTO workflow.instancia_estado (idinstancia, idetapa, coduser_entrada)
VALUES (:id, :idetapa, :coduser)
)sql";

constexpr std::string_view kSqlEventoRetrocesso = R"sql(
INSERT INTO workflow.evento (idinstancia, coduser, tipo, titulo, descricao, dtaevento)
VALUES (:id, :coduser, 'retrocesso', 'Etapa reaberta', :descricao, now())
)sql";

// Locked until the step back ends: a finishing or cancelling of the order waits for it, or went first and is seen.
constexpr std::string_view kSqlOSEncerrada = R"sql(
SELECT COALESCE(staos IN ('F', 'X'), FALSE) AS encerrada
  FROM servico.os
 WHERE cod = :idos AND codemp = :codemp
   FOR NO KEY UPDATE
)sql";

// Guards both sides: an order already at F or X is not touched, and F is not accepted as the new
// value, so a step back can't finish an order through the stage's status_os.
constexpr std::string_view kSqlStatusOS = R"sql(
UPDATE servico.os
   SET staos = :staos
 WHERE cod = :idos AND codemp = :codemp AND staos NOT IN ('F', 'X') AND CAST(:staos AS text) <> 'F'
)sql";
}  // namespace

// Puts the instance back on the stage that precedes its current one in the template. Several
// tables change together, and all the refusals come before the first of those writes.
TServerResponse TCommandOSRuntime::ProcessRetroceder(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    // The instance, both stage records and the event move back together, under the instance's lock.
    return InTransaction([&](TTransaction&) -> TServerResponse {
        // Rows are locked in the order instance, then service order, then the previous stage. Code
        // that locks the same rows in another order could deadlock with this.
        const TInstancia inst = ResolverInstancia(idos, true);
        if (inst.Id == 0) return Fail(std::string(kSemWorkflow));
        // A concluded workflow, or one of an order finished or cancelled, is not reopened.
        const std::optional<ordered_json> os =
            QueryOne(kSqlOSEncerrada, {{"idos", idos}, {"codemp", CurrentCompanyID()}});
        if (ToLowerAscii(inst.Status) == "concluido" || (os && ReadBool(*os, "encerrada")))
            return Fail(TWorkflowEngine::MensagemConcluida(inst.Id));
        // Stepping back leaves the stage as moving on does: the stage's right and the template's no-return rule.
        if (!TWorkflowEngine::PodeAvancar(*this, inst.IdEtapa, CurrentUserID()))
            return Fail("Sem permissão para retroceder esta etapa");
        // The rule engine is told just that this is a step back. Of its decisions, dtRecusar alone
        // stops the step here; any other lets it go on.
        TSituacaoTransicao s;
        s.Retrocede = true;
        const TResultadoRegras regras =
            AplicarRegras(LerControle(ValueText(ExecuteScalar(kSqlMetadataModelo, {{"id", inst.IdModelo}}), "")), s);
        if (regras.Decisao == TDecisaoTransicao::dtRecusar) return Fail(regras.Mensagem);
        // Previous means by the template's ordem, not the stage the order really came from. With
        // active stages at 10, 20 and 30, an instance at 30 goes to 20; if the one at 20 is
        // inactive it goes to 10. From 10 there is no row, and the step is refused. The comparison
        // is strict, so a stage with the same ordem does not count as previous.
        const std::optional<ordered_json> prev =
            QueryOne(kSqlEtapaAnterior, {{"idmodelo", inst.IdModelo}, {"atual", inst.IdEtapa}});
        if (!prev) return Fail("A OS já está na primeira etapa");
        const int anterior = ReadInt(*prev, "id");
        const std::string nome = ReadText(*prev, "nome");
        ExecuteCommand(kSqlReabrirInstancia, {{"idetapa", anterior}, {"id", inst.Id}});
        // inst.IdEtapa is still the stage being left, as inst was read before the update above.
        // Closing that visit and opening the new one belong together: without the close, the
        // instance would have two open stage records.
        ExecuteCommand(kSqlFecharEstado, {{"coduser", CurrentUserID()}, {"id", inst.Id}, {"idetapa", inst.IdEtapa}});
        ExecuteCommand(kSqlAbrirEstado, {{"id", inst.Id}, {"idetapa", anterior}, {"coduser", CurrentUserID()}});
        ExecuteCommand(
            kSqlEventoRetrocesso,
            {{"id", inst.Id}, {"coduser", CurrentUserID()}, {"descricao", "Retornou para: " + nome}}
        );
        const std::string statusOS = ReadText(*prev, "status_os");
        // A stage without a status_os of its own leaves the order's status as it is.
        if (!statusOS.empty())
            ExecuteCommand(kSqlStatusOS, {{"staos", statusOS}, {"idos", idos}, {"codemp", CurrentCompanyID()}});
        return Ok("Workflow retornou para " + nome, {{"idetapa", anterior}});
    });
}

namespace {
// Lists the company's own templates and the shared ones with codemp 0; the descending sort puts 0
// after positive company ids. A template counts as one for orders when its metadata is missing, is
// not an object or names no aplicacao. A null status does not hide it, whereas 'arquivado' does.
constexpr std::string_view kSqlModelos = R"sql(
SELECT id, nome, descricao, status, versao_atual, COALESCE(metadata::text, '{}') AS metadata
  FROM workflow.modelo
 WHERE codemp IN (:codemp, 0) AND ativo AND COALESCE(status, '') <> 'arquivado'
   AND COALESCE(CASE WHEN jsonb_typeof(metadata) = 'object' THEN metadata ->> 'aplicacao' END, 'os') = 'os'
 ORDER BY codemp DESC, nome, id
)sql";

// A company with several parameter rows uses the one with the lowest id.
constexpr std::string_view kSqlModeloPadraoOS = R"sql(
SELECT idwf_os_modelo
  FROM vendas.parametros
 WHERE idemp = :codemp
 ORDER BY id
 LIMIT 1
)sql";
}  // namespace

// The parameters go unread; the method takes them because the actions in the table share one
// signature.
TServerResponse TCommandOSRuntime::ProcessModelos(const ordered_json&) {
    // Uses ExecuteQuery, not SafeQuery: a failure here must surface, as an empty list would look
    // like a company without templates.
    ordered_json modelos = ExecuteQuery(kSqlModelos, {{"codemp", CurrentCompanyID()}});
    // The default template is a hint: a failing lookup gives 0.
    const ordered_json padrao = SafeQuery(kSqlModeloPadraoOS, {{"codemp", CurrentCompanyID()}});
    // 0 also stands for a company without a parameter row.
    const int64_t idPadrao = padrao.empty() ? 0 : ReadInt64(padrao[0], "idwf_os_modelo");
    return Ok("Modelos carregados", {{"modelos", std::move(modelos)}, {"idwf_os_modelo", idPadrao}});
}

namespace {
// Each count is its own subquery. Joining the tables would multiply the rows: 3 answers and 2
// attachments would both count as 6. campos and transicoes concern the current stage, the other
// counts the whole instance.
constexpr std::string_view kSqlDebug = R"sql(
SELECT m.nome AS modelo, COALESCE(e.nome, '') AS etapa,
       (SELECT COUNT(*) FROM workflow.checklist c WHERE c.idetapa = i.idetapa_atual AND c.ativo) AS campos,
       (SELECT COUNT(*) FROM workflow.resposta r WHERE r.idinstancia = i.id) AS respostas,
       (SELECT COUNT(*) FROM workflow.transicao t WHERE t.idetapa_origem = i.idetapa_atual AND t.ativo) AS transicoes,
       (SELECT COUNT(*) FROM workflow.evento v WHERE v.idinstancia = i.id) AS eventos,
       (SELECT COUNT(*) FROM workflow.anexo a WHERE a.idinstancia = i.id) AS anexos,
       (SELECT COUNT(*) FROM workflow.aprovacao p WHERE p.idinstancia = i.id) AS aprovacoes
  FROM workflow.instancia i
  LEFT JOIN workflow.modelo m ON m.id = i.idmodelo
  LEFT JOIN workflow.etapa e ON e.id = i.idetapa_atual
 WHERE i.id = :id
)sql";
}  // namespace

TServerResponse TCommandOSRuntime::ProcessDebug(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    const TInstancia inst = ResolverInstancia(idos);
    // Each name is both a column of kSqlDebug and a key of the answer, so a new count needs the
    // same name in both places. The list also serves the empty answer, which gives them all as 0.
    constexpr const char* kContagens[] = {"campos", "respostas", "transicoes", "eventos", "anexos", "aprovacoes"};
    if (inst.Id == 0) {
        ordered_json d{{"instancia", 0}, {"modelo", "sem workflow"}, {"etapa", ""}};
        for (const char* key : kContagens) d[key] = 0;
        return Ok(std::string(kSemInstancia), std::move(d));
    }
    const ordered_json row = QueryOne(kSqlDebug, {{"id", inst.Id}}).value_or(ordered_json::object());
    // modelo is passed on as read and may be null when the template row is gone, while etapa is
    // read as text.
    ordered_json d{
        {"instancia", inst.Id}, {"modelo", row.value("modelo", ordered_json())}, {"etapa", ReadText(row, "etapa")}};
    for (const char* key : kContagens) d[key] = ReadInt64(row, key);
    Logger().Infof(
        "[OSRuntime.debug] os={} inst={} modelo={} etapa={} campos={} resp={}",
        idos,
        inst.Id,
        ReadText(row, "modelo"),
        ReadText(row, "etapa"),
        ReadInt64(row, "campos"),
        ReadInt64(row, "respostas")
    );
    return Ok("", std::move(d));
}

namespace {
// Gathers the facts in a single row, which ProcessIntegridade turns into messages. campos counts
// the active fields of the whole template, unlike the debug report, which counts those of the
// current stage. The two orphan tests look through the entire anexo and evento tables, so what
// they report may have nothing to do with this order.
constexpr std::string_view kSqlIntegridade = R"sql(
SELECT EXISTS (SELECT 1 FROM workflow.modelo m WHERE m.id = :idmodelo AND m.ativo) AS modelo_ok,
       EXISTS (SELECT 1 FROM workflow.etapa e WHERE e.id = :idetapa AND e.idmodelo = :idmodelo) AS etapa_ok,
       (SELECT COUNT(*) FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
         WHERE e.idmodelo = :idmodelo AND c.ativo) AS campos,
       (SELECT COUNT(*) FROM workflow.resposta r WHERE r.idinstancia = :id) AS respostas,
       (SELECT COUNT(*) FROM workflow.resposta r
         WHERE r.idinstancia = :id
           AND NOT EXISTS (SELECT 1 FROM workflow.checklist c JOIN workflow.etapa e ON e.id = c.idetapa
                            WHERE c.id = r.idchecklist AND c.ativo AND e.idmodelo = :idmodelo)) AS respostas_fora,
       EXISTS (SELECT 1 FROM workflow.anexo a
                WHERE NOT EXISTS (SELECT 1 FROM workflow.instancia i WHERE i.id = a.idinstancia)) AS anexos_orfaos,
       EXISTS (SELECT 1 FROM workflow.evento v
                WHERE NOT EXISTS (SELECT 1 FROM workflow.instancia i WHERE i.id = v.idinstancia)) AS eventos_orfaos,
       EXISTS (SELECT 1 FROM workflow.aprovacao p
                WHERE p.idinstancia = :id AND p.status = 'pendente'
                  AND NOT EXISTS (SELECT 1 FROM workflow.transicao t WHERE t.id = p.idtransicao AND t.ativo))
           AS aprovacoes_inativas,
       (SELECT COUNT(*) FROM workflow.transicao t WHERE t.idetapa_origem = :idetapa AND t.ativo) AS transicoes
)sql";
}  // namespace

// Checks an order's workflow and reports; it changes nothing. A found problem is not a failed
// request: the answer is Ok, with the verdict in the ok field and the details in problemas.
TServerResponse TCommandOSRuntime::ProcessIntegridade(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    std::vector<std::string> problemas;
    const auto AddProblema = [&](std::string texto) { problemas.push_back(std::move(texto)); };
    const TInstancia inst = ResolverInstancia(idos);
    if (inst.Id == 0) {
        AddProblema("ERRO: OS não possui instância de workflow");
        return Ok("Integridade FALHOU — sem instância", {{"ok", false}, {"problemas", problemas}});
    }
    const ordered_json r =
        QueryOne(
            kSqlIntegridade, {{"id", inst.Id}, {"idmodelo", inst.IdModelo}, {"idetapa", inst.IdEtapa}}
        ).value_or(ordered_json::object());
    if (!ReadBool(r, "modelo_ok"))
        AddProblema(fmt::format("ERRO: Modelo {} não existe ou está inativo", inst.IdModelo));
    if (!ReadBool(r, "etapa_ok"))
        AddProblema(fmt::format("ERRO: Etapa {} não pertence ao modelo {}", inst.IdEtapa, inst.IdModelo));
    const int64_t campos = ReadInt64(r, "campos");
    const int64_t respostas = ReadInt64(r, "respostas");
    // Compares plain counts. With 12 fields and 10 answers it reports 2 fields without an answer
    // row, expected 12 and found 10; with 10 fields and 12 answers it reports 2 answers without a
    // field.
    if (campos > respostas) {
        AddProblema(fmt::format(
            "AVISO: {} campo(s) sem linha de resposta (esperado {}, encontrado {})",
            campos - respostas,
            campos,
            respostas
        ));
    } else if (campos < respostas) {
        AddProblema(fmt::format("AVISO: {} resposta(s) órfã(s) sem campo correspondente", respostas - campos));
    }
    // Catches what equal counts hide: 5 fields and 5 answers look right above even if one answer
    // belongs to an inactive field and one active field has none.
    if (const int64_t fora = ReadInt64(r, "respostas_fora"); fora > 0)
        AddProblema(fmt::format("AVISO: {} resposta(s) apontam para campo inativo ou de outro modelo", fora));
    if (ReadBool(r, "anexos_orfaos")) AddProblema("ERRO: Anexos apontam para instância inexistente");
    if (ReadBool(r, "eventos_orfaos")) AddProblema("ERRO: Eventos apontam para instância inexistente");
    if (ReadBool(r, "aprovacoes_inativas")) AddProblema("AVISO: Aprovações pendentes referenciam transições inativas");
    const int64_t transicoes = ReadInt64(r, "transicoes");
    if (transicoes == 0) AddProblema("AVISO: Etapa atual não possui transições — workflow bloqueado");
    // An AVISO makes the result false just as an ERRO does; the prefix tells them apart for the
    // reader alone.
    const bool ok = problemas.empty();
    Logger().Infof("[OSRuntime.integridade] os={} ok={} problemas={}", idos, ok ? "true" : "false", problemas.size());
    return Ok(
        ok ? fmt::format("Workflow OK — {} respostas — integridade 100%", respostas)
           : fmt::format("Integridade FALHOU — {} problema(s)", problemas.size()),
        {{"ok", ok},
         {"instancia", inst.Id},
         {"campos", campos},
         {"respostas", respostas},
         {"transicoes", transicoes},
         {"problemas", problemas}}
    );
}

TServerResponse TCommandOSRuntime::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandOSRuntime;
    static constexpr TAction<T> kActions[] = {
        // checked in this order
        {"workflow.runtime", &T::ProcessRuntime, "", {}, {}, "[OSRuntime.runtime] "},
        {"workflow.avancar",
         &T::ProcessAvancar,
         "Erro ao avançar workflow: ",
         {},
         {},
         "[OSRuntime] workflow.avancar | "},
        {"workflow.retroceder",
         &T::ProcessRetroceder,
         "Erro ao retroceder workflow: ",
         {},
         {},
         "[OSRuntime] workflow.retroceder | "},
        {"workflow.modelos", &T::ProcessModelos, "Erro ao listar modelos: ", {}, {}, "[OSRuntime] workflow.modelos | "},
        {"workflow.debug", &T::ProcessDebug, "", {}, {}, "[OSRuntime] workflow.debug | "},
        {"workflow.integridade", &T::ProcessIntegridade, "", {}, {}, "[OSRuntime] workflow.integridade | "},
    };
    TServerResponse r = Dispatch(kActions, command, params);
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
