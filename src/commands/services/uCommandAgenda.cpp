#include "commands/services/uCommandAgenda.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "commands/uAgendaFinSync.hpp"
#include "commands/uAgendaSync.hpp"
#include "commands/uCommandBaseChecks.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uEntidadeRefs.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTipoJson.hpp"
#include "core/ulogger.hpp"
#include "core/uplatform.hpp"

namespace {
constexpr std::string_view kNaoEncontradoOuSemPermissao = "Evento não encontrado ou sem permissão";

// Events overlapping the period (cod 0), or the event cod; the defaults of NULL columns and times as ISO 8601
// without zone.
constexpr TSql kSqlEventos{"agenda.eventos", R"sql(
SELECT cod, codemp, titulo, tipo, status,
       to_char(inicio, 'YYYY-MM-DD"T"HH24:MI:SS') AS inicio, to_char(fim, 'YYYY-MM-DD"T"HH24:MI:SS') AS fim,
       dia_inteiro, COALESCE(prioridade, 2) AS prioridade, COALESCE(responsavel, '') AS responsavel,
       COALESCE(responsavel_id, 0) AS responsavel_id, COALESCE(recurso_tipo, '') AS recurso_tipo,
       COALESCE(recurso_id, 0) AS recurso_id, COALESCE(recurso_nome, '') AS recurso_nome,
       COALESCE(antecedencia_min, 0) AS antecedencia_min, COALESCE(ordem_rota, 0) AS ordem_rota,
       COALESCE(cliente, '') AS cliente, COALESCE(cliente_id, 0) AS cliente_id, COALESCE(local_evt, '') AS local_evt,
       COALESCE(observacao, '') AS observacao, COALESCE(origem, '') AS origem, COALESCE(origem_id, 0) AS origem_id,
       COALESCE(origem_chave, '') AS origem_chave, COALESCE(integracao_provedor, '') AS integracao_provedor,
       COALESCE(integracao_evento_id, '') AS integracao_evento_id,
       COALESCE(integracao_calendario_id, '') AS integracao_calendario_id,
       COALESCE(integracao_status, 'LOCAL') AS integracao_status,
       COALESCE(to_char(integracao_atualizado_em, 'YYYY-MM-DD"T"HH24:MI:SS'), '') AS integracao_atualizado_em
  FROM geral.agenda_eventos
 WHERE codemp = :codemp
   AND (cod = CAST(:cod AS int)
        OR (CAST(:cod AS int) = 0 AND inicio <= CAST(NULLIF(:fim, '') AS timestamp)
            AND fim >= CAST(NULLIF(:inicio, '') AS timestamp)))
 ORDER BY inicio, cod
)sql"};

// A keyed event (origem_chave) merges into the company's event of that key: only the scheduling fields change;
// dia_inteiro, observacao, origem, origem_id and the integration fields keep their stored values.
constexpr TSql kSqlNovo{"agenda.novo", R"sql(
INSERT INTO geral.agenda_eventos
       (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, prioridade, responsavel, responsavel_id,
        recurso_tipo, recurso_id, recurso_nome, antecedencia_min, ordem_rota, cliente, cliente_id, local_evt,
        observacao, origem, origem_id, origem_chave, integracao_provedor, integracao_evento_id,
        integracao_calendario_id, integracao_status, sincronizado_em, dtacad, dtalter)
VALUES (:codemp, :titulo, :tipo, :status, CAST(:inicio AS timestamp), CAST(:fim AS timestamp), :dia_inteiro,
        :prioridade, :responsavel, :responsavel_id, NULLIF(:recurso_tipo, ''), NULLIF(CAST(:recurso_id AS int), 0),
        NULLIF(:recurso_nome, ''), :antecedencia_min, NULLIF(CAST(:ordem_rota AS int), 0), :cliente, :cliente_id,
        :local_evt, :observacao, :origem, :origem_id, NULLIF(:origem_chave, ''), NULLIF(:integracao_provedor, ''),
        NULLIF(:integracao_evento_id, ''), NULLIF(:integracao_calendario_id, ''), :integracao_status,
        CASE WHEN :origem_chave = '' THEN NULL ELSE now() END, now(), now())
ON CONFLICT (codemp, origem_chave) DO UPDATE
   SET titulo = EXCLUDED.titulo, tipo = EXCLUDED.tipo, status = EXCLUDED.status, inicio = EXCLUDED.inicio,
       fim = EXCLUDED.fim, prioridade = EXCLUDED.prioridade, antecedencia_min = EXCLUDED.antecedencia_min,
       ordem_rota = EXCLUDED.ordem_rota, responsavel = EXCLUDED.responsavel,
       responsavel_id = EXCLUDED.responsavel_id, recurso_tipo = EXCLUDED.recurso_tipo,
       recurso_id = EXCLUDED.recurso_id, recurso_nome = EXCLUDED.recurso_nome, cliente = EXCLUDED.cliente,
       cliente_id = EXCLUDED.cliente_id, local_evt = EXCLUDED.local_evt, sincronizado_em = now(), dtalter = now()
RETURNING cod
)sql"};

// The key, the integration ids and sincronizado_em stay.
constexpr TSql kSqlAlterar{"agenda.alterar", R"sql(
UPDATE geral.agenda_eventos
   SET titulo = :titulo, tipo = :tipo, status = :status, inicio = CAST(:inicio AS timestamp),
       fim = CAST(:fim AS timestamp), dia_inteiro = :dia_inteiro, prioridade = :prioridade,
       responsavel = :responsavel, responsavel_id = :responsavel_id, recurso_tipo = NULLIF(:recurso_tipo, ''),
       recurso_id = NULLIF(CAST(:recurso_id AS int), 0), recurso_nome = NULLIF(:recurso_nome, ''),
       antecedencia_min = :antecedencia_min, ordem_rota = NULLIF(CAST(:ordem_rota AS int), 0), cliente = :cliente,
       cliente_id = :cliente_id, local_evt = :local_evt, observacao = :observacao, origem = :origem,
       origem_id = :origem_id, integracao_provedor = NULLIF(:integracao_provedor, ''),
       integracao_status = :integracao_status, dtalter = now()
 WHERE cod = :cod AND codemp = :codemp
)sql"};

constexpr TSql kSqlExcluir{"agenda.excluir", R"sql(
DELETE FROM geral.agenda_eventos WHERE cod = :cod AND codemp = :codemp
)sql"};

// The event fields of a request, normalised: priority brought into 1..3, a negative lead time to 0, resource kind
// and provider upper-cased. Texts are trimmed and within their columns' widths; the observation, a text column, is a
// free text (a month of events is read whole).
TSqlParams CamposEvento(const ordered_json& params) {
    using B = TCommandBase;
    const auto texto = [&](std::string_view key, size_t largura, std::string_view def = {}) {
        return B::ReadText(params, key, TTextWidth{largura}, def, true);
    };
    return {
        {"titulo", texto("titulo", 200)},
        {"tipo", texto("tipo", 30, "compromisso")},
        {"status", texto("status", 20, "agendado")},
        {"inicio", B::ReadDateTime(params, "inicio").value_or(std::string())},
        {"fim", B::ReadDateTime(params, "fim").value_or(std::string())},
        {"dia_inteiro", B::ReadBool(params, "dia_inteiro", false)},
        {"prioridade", static_cast<int>(B::ReadClamped(params, "prioridade", 1, 3, 2))},
        {"responsavel", texto("responsavel", 100)},
        {"responsavel_id", B::ReadId(params, "responsavel_id")},
        {"recurso_tipo", ToUpperAscii(texto("recurso_tipo", 30))},
        {"recurso_id", B::ReadId(params, "recurso_id")},
        {"recurso_nome", texto("recurso_nome", 100)},
        {"antecedencia_min", std::max(0, B::ReadInt(params, "antecedencia_min"))},
        {"ordem_rota", B::ReadInt(params, "ordem_rota")},
        {"cliente", texto("cliente", 100)},
        {"cliente_id", B::ReadId(params, "cliente_id")},
        {"local_evt", texto("local", 200)},
        {"observacao", texto("observacao", kTextoLivre.Chars)},
        {"origem", texto("origem", 30)},
        {"origem_id", B::ReadId(params, "origem_id")},
        {"integracao_provedor", ToUpperAscii(texto("integracao_provedor", 20))},
    };
}

// An event ends at or after its start, compared as the columns store them.
constexpr TSql kSqlFimAntesDoInicio{"agenda.periodo_invertido", R"sql(
SELECT CAST(:fim AS timestamp) < CAST(:inicio AS timestamp)
)sql"};

bool FimAntesDoInicio(TCommandBase& cmd, const TSqlParams& campos) {
    TSqlParams periodo;
    for (const TSqlParam& p : campos)
        if (p.Name == "inicio" || p.Name == "fim") periodo.push_back(p);
    return cmd.ExecuteScalar(kSqlFimAntesDoInicio, periodo) == true;
}

constexpr std::string_view kFimAntesDoInicio = "fim não pode ser anterior a inicio";

// The registers a resource kind names (compared upper-cased, as stored).
constexpr std::pair<std::string_view, TCompanyRef> kRecursosAgenda[] = {
    {"COLABORADOR", TCompanyRef::Colaborador},
    {"FUNCIONARIO", TCompanyRef::Colaborador},
    {"TECNICO", TCompanyRef::Colaborador},
    {"VEICULO", TCompanyRef::Veiculo},
    {"CLIENTE", TCompanyRef::Cliente},
    {"FORNECEDOR", TCompanyRef::Fornecedor},
    {"PRODUTO", TCompanyRef::Produto},
    {"LOCAL", TCompanyRef::LocalEstoque},
};

// Every row an event names by id is one the event's company may reach: its customer, the record it mirrors, its
// resource and its person in charge (an employee of the group, or a user of the company, as the order
// synchronisation and the clients store it). An id whose kind names no register cannot be checked and is refused.
void ExigirReferenciasEvento(TCommandBase& cmd, const ordered_json& params, int codemp) {
    using B = TCommandBase;
    cmd.RequireReachable(TCompanyRef::Cliente, B::ReadId(params, "cliente_id"));
    const std::string origem = B::ReadText(params, "origem", "", true);
    const int origemId = B::ReadId(params, "origem_id");
    if (origemId != 0 && !IsDeclaredEntity(origem)) throw std::runtime_error("Origem não encontrada");
    RequireReachableEntity(cmd, origem, origemId);  // what it mirrors
    if (const int recursoId = B::ReadId(params, "recurso_id"); recursoId != 0) {
        const std::string tipo = ToUpperAscii(B::ReadText(params, "recurso_tipo", "", true));
        const auto it = std::find_if(std::begin(kRecursosAgenda), std::end(kRecursosAgenda), [&](const auto& r) {
            return r.first == tipo;
        });
        if (it == std::end(kRecursosAgenda)) throw std::runtime_error("Recurso não encontrado");
        cmd.RequireReachable(it->second, recursoId);
    }
    if (const int responsavelId = B::ReadId(params, "responsavel_id"); responsavelId != 0) {
        const int64_t ids[] = {responsavelId};
        if (responsavelId > 0 && !cmd.ReachableIds(TCompanyRef::Colaborador, ids).empty()) return;
        if (!UserReachesCompany(cmd, responsavelId, codemp)) throw std::runtime_error("Responsável não encontrado");
    }
}

// A provider set means the event waits for the outside calendar.
bool TemProvedor(const ordered_json& params) {
    return !TCommandBase::ReadText(params, "integracao_provedor", "", true).empty();
}
}  // namespace

TServerResponse TCommandAgenda::ProcessPeriodo(const ordered_json& params) {
    const int codemp = ReadCodEmp(params);
    const std::string inicio = ReadDateTime(params, "inicio").value_or(std::string());
    const std::string fim = ReadDateTime(params, "fim").value_or(std::string());
    if (inicio.empty() || fim.empty()) return Fail("Parâmetros inicio e fim são obrigatórios");
    // Money summaries whose recount failed after a title change are recounted before they are shown.
    RepararAgendaFinResumos(*this, codemp);
    ordered_json eventos =
        ExecuteQuery(kSqlEventos, {{"codemp", codemp}, {"cod", 0}, {"inicio", inicio}, {"fim", fim}});
    const size_t total = eventos.size();
    return Ok("", {{"eventos", std::move(eventos)}, {"total", total}});
}

TServerResponse TCommandAgenda::ProcessObter(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("cod é obrigatório");
    // Always the session's company, whatever codemp the request names.
    std::optional<ordered_json> evento =
        QueryOne(kSqlEventos, {{"codemp", CurrentCompanyID()}, {"cod", cod}, {"inicio", ""}, {"fim", ""}});
    if (!evento) return Fail("Evento não encontrado");
    evento->erase("integracao_atualizado_em");  // a column of the period's rows only
    return Ok("", {{"evento", std::move(*evento)}});
}

TServerResponse TCommandAgenda::ProcessNovo(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    if (ReadText(params, "titulo", "", true).empty()) return Fail("titulo é obrigatório");
    if (ReadText(params, "inicio", "", true).empty() || ReadText(params, "fim", "", true).empty())
        return Fail("inicio e fim são obrigatórios");
    std::string status = ToUpperAscii(ReadText(params, "integracao_status", TTextWidth{20}, "LOCAL", true));
    if (TemProvedor(params)) status = "PENDENTE";
    ExigirReferenciasEvento(*this, params, codemp);
    TSqlParams campos = CamposEvento(params);
    if (FimAntesDoInicio(*this, campos)) return Fail(std::string(kFimAntesDoInicio));
    campos.push_back({"codemp", codemp});
    campos.push_back({"origem_chave", ReadText(params, "origem_chave", TTextWidth{100}, "", true)});
    campos.push_back({"integracao_evento_id", ReadText(params, "integracao_evento_id", TTextWidth{200}, "", true)});
    campos.push_back(
        {"integracao_calendario_id", ReadText(params, "integracao_calendario_id", TTextWidth{200}, "", true)}
    );
    campos.push_back({"integracao_status", std::move(status)});
    const int64_t cod = ValueInt64(ExecuteScalar(kSqlNovo, campos));
    return Ok("Evento criado com sucesso", {{"cod", cod}});
}

TServerResponse TCommandAgenda::ProcessAlterar(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("cod é obrigatório");
    const int codemp = ReadWritableCodEmp(*this, params);
    if (ReadText(params, "titulo", "", true).empty()) return Fail("titulo é obrigatório");
    // The columns take no empty time: a change names both, refused with the action's prefix.
    if (ReadText(params, "inicio", "", true).empty() || ReadText(params, "fim", "", true).empty())
        Refuse("inicio e fim são obrigatórios");
    ExigirReferenciasEvento(*this, params, codemp);
    TSqlParams campos = CamposEvento(params);
    if (FimAntesDoInicio(*this, campos)) return Fail(std::string(kFimAntesDoInicio));
    campos.push_back({"integracao_status", TemProvedor(params) ? "PENDENTE" : "LOCAL"});
    campos.push_back({"cod", cod});
    campos.push_back({"codemp", codemp});
    if (ExecuteCommand(kSqlAlterar, campos) == 0) return Fail(std::string(kNaoEncontradoOuSemPermissao));
    return Ok("Evento atualizado com sucesso", {{"cod", cod}});
}

TServerResponse TCommandAgenda::ProcessExcluir(const ordered_json& params) {
    const int cod = ReadInt(params, "cod");
    if (cod < 1) return Fail("cod é obrigatório");
    const int codemp = ReadWritableCodEmp(*this, params);
    if (ExecuteCommand(kSqlExcluir, {{"cod", cod}, {"codemp", codemp}}) == 0)
        return Fail(std::string(kNaoEncontradoOuSemPermissao));
    return Ok("Evento excluído com sucesso");
}

TServerResponse TCommandAgenda::ProcessSincronizarPedidos(const ordered_json& params) {
    const int codemp = ReadWritableCodEmp(*this, params);
    // A date the batch cannot read would make it select nothing and still answer done: refused before it runs,
    // as a date and time of 0001-9999 the calendar has.
    RequireJsonKind(params, "dtaapos", TJsonKind::jkDate);
    const std::string dtaapos = ReadText(params, "dtaapos");
    if (!TrimCopy(dtaapos).empty()) (void)ReadDateTime(params, "dtaapos");
    // Answered as it failed (a busy row, a cancel, the database gone): nothing of the batch was kept.
    if (const std::optional<std::string> falha = SincronizarAgendaPedidosLote(*this, codemp, dtaapos)) Refuse(*falha);
    return Ok("Sincronização de pedidos concluída");
}

TServerResponse TCommandAgenda::Execute(std::string_view command, const ordered_json& params) {
    Logger().Debug("TCommandAgenda: " + std::string(command));
    using A = TCommandAgenda;
    static constexpr TAction<A> kActions[] = {
        {"agenda.periodo", &A::ProcessPeriodo, "Erro ao listar eventos: ", {}, {}, "agenda.periodo: "},
        {"agenda.obter", &A::ProcessObter, "Erro ao obter evento: ", {}, {}, "agenda.obter: "},
        {"agenda.novo", &A::ProcessNovo, "Erro ao criar evento: ", {}, {}, "agenda.novo: "},
        {"agenda.alterar", &A::ProcessAlterar, "Erro ao alterar evento: ", {}, {}, "agenda.alterar: "},
        {"agenda.excluir", &A::ProcessExcluir, "Erro ao excluir evento: ", {}, {}, "agenda.excluir: "},
        {"agenda.sincronizar_pedidos", &A::ProcessSincronizarPedidos, "Erro na sincronização: "},
    };
    return Dispatch(kActions, command, params);
}
