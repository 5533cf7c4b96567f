#include "commands/services/uCommandOSWorkflow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "commands/services/uWorkflowCache.hpp"
#include "commands/services/uWorkflowDesign.hpp"
#include "commands/services/uWorkflowRegras.hpp"
#include "commands/uConfigurationRight.hpp"
#include "commands/uListLines.hpp"
#include "commands/uListedJson.hpp"
#include "commands/uTipoJson.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/uBase64.hpp"
#include "core/uHostName.hpp"
#include "core/uTipoConteudo.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kSqlInserirEvento = R"sql(
INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados)
SELECT i.id, :coduser, :nome_user, :tipo, :titulo, :descricao, CAST(:dados AS jsonb)
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos
 ORDER BY i.id DESC
 LIMIT 1
)sql";
}  // namespace

void TCommandOSWorkflow::RegistrarEvento(
    int idos, std::string_view tipo, std::string_view titulo, std::string_view descricao, const ordered_json& dados
) {
    const std::string nome = TWorkflowEngine::NomeDoUsuario(*this, CurrentUserID());
    ExecuteCommand(
        kSqlInserirEvento,
        {
            {"coduser", CurrentUserID()},
            {"nome_user", nome},
            {"tipo", tipo},
            {"titulo", titulo},
            {"descricao", descricao},
            {"dados", dados.dump()},
            {"idos", idos},
            {"codemp", CurrentCompanyID()},
        }
    );
}

namespace {
// A value stored before it had a width comes back cut, so old rows cannot make the listing fail for its size.
const std::string kSqlTransicaoListar = fmt::format(
    R"sql(
SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem, t.condicao_campo,
       t.condicao_operador, {} AS condicao_valor, t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica,
       t.ativo, d.nome AS nome_destino
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  JOIN workflow.modelo m ON m.id = e.idmodelo
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE t.idetapa_origem = :idetapa_origem AND t.ativo AND m.codemp IN (:codemp, 0)
 ORDER BY t.ordem, t.id
)sql",
    CutTextSql("t.condicao_valor", kValorComparado.Chars)
);
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTransicaoListar(const ordered_json& params) {
    const int origem = ReadInt(params, "idetapa_origem");
    if (origem <= 0) return Fail("idetapa_origem obrigatório");
    return Ok(
        "",
        {{"transicoes",
          ExecuteQuery(kSqlTransicaoListar, {{"idetapa_origem", origem}, {"codemp", CurrentCompanyID()}})}}
    );
}

namespace {
constexpr std::string_view kSqlTransicaoInserir = R"sql(
INSERT INTO workflow.transicao (idetapa_origem, idetapa_destino, label, cor, icone, ordem, condicao_campo,
                                condicao_operador, condicao_valor, exige_checklists_obrig, exige_aprovacao,
                                acao_automatica, acao_config, ativo)
SELECT e.id, NULLIF(:idetapa_destino, 0), :label, :cor, :icone, :ordem, NULLIF(:condicao_campo, 0),
       NULLIF(:condicao_operador, ''), :condicao_valor, :exige_checklists_obrig, :exige_aprovacao,
       NULLIF(:acao_automatica, ''), CAST(:acao_config AS jsonb), TRUE
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.id = :idetapa_origem AND m.codemp = :codemp
RETURNING id
)sql";

constexpr std::string_view kSqlTransicaoAtualizar = R"sql(
UPDATE workflow.transicao
   SET idetapa_destino = NULLIF(:idetapa_destino, 0), label = :label, cor = :cor, icone = :icone, ordem = :ordem,
       condicao_campo = NULLIF(:condicao_campo, 0), condicao_operador = NULLIF(:condicao_operador, ''),
       condicao_valor = :condicao_valor, exige_checklists_obrig = :exige_checklists_obrig,
       exige_aprovacao = :exige_aprovacao, acao_automatica = NULLIF(:acao_automatica, ''),
       acao_config = CAST(:acao_config AS jsonb)
 WHERE id = :id
   AND idetapa_origem IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                           WHERE m.codemp = :codemp)
)sql";

// Whether the destination stage or the condition's field belongs to another template than the transition's origin
// (the saved transition's, else the one the request names): an instance never leaves its template by a move.
constexpr std::string_view kSqlTransicaoForaDoModelo = R"sql(
SELECT EXISTS (SELECT 1 FROM workflow.etapa d WHERE d.id = :destino AND d.idmodelo <> o.idmodelo) AS destino,
       EXISTS (SELECT 1 FROM workflow.checklist c JOIN workflow.etapa ce ON ce.id = c.idetapa
                WHERE c.id = :campo AND ce.idmodelo <> o.idmodelo) AS campo
  FROM workflow.etapa o
 WHERE o.id = COALESCE((SELECT t.idetapa_origem FROM workflow.transicao t WHERE t.id = :id), :origem)
   AND o.idmodelo IN (SELECT m.id FROM workflow.modelo m WHERE m.codemp = :codemp)
)sql";

constexpr TCompanyRefKey kRefsTransicao[] = {
    {"idetapa_destino", TCompanyRef::WorkflowEtapa},
    {"condicao_campo", TCompanyRef::WorkflowCampo},
};

constexpr TWfFilho kTransicao{
    "idetapa_origem",
    "idetapa_origem obrigatório",
    "Etapa não encontrada",
    kSqlTransicaoInserir,
    kSqlTransicaoAtualizar,
    "Transição criada",
    "Transição atualizada",
    "Transição não encontrada",
    kRefsTransicao,
    TFilhoModelo::fmTransicoes,
};
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTransicaoSalvar(const ordered_json& params) {
    const std::string label = ReadText(params, "label", "Avançar", true);
    if (label.empty()) return Fail("label obrigatório");
    RequireJsonKind(params, "condicao_valor", TJsonKind::jkText);  // a number or a list is never stored as ''
    const auto config = params.find("acao_config");
    if (config != params.end()) CheckJsonStorable("acao_config", *config);  // jsonb keeps no NUL
    const std::string acaoConfig = config == params.end() ? std::string("null") : config->dump();
    CheckListedJsonSize("acao_config", acaoConfig);  // renders answer every transition of a stage
    const TSqlParams ligacao{
        {"id", ReadInt(params, "id")},
        {"codemp", CurrentCompanyID()},
        {"origem", ReadInt(params, "idetapa_origem")},
        {"destino", ReadId(params, "idetapa_destino")},
        {"campo", ReadId(params, "condicao_campo")}};
    RequireReachableRefs(params, kRefsTransicao);
    if (const std::optional<ordered_json> fora = QueryOne(kSqlTransicaoForaDoModelo, ligacao)) {
        if (ReadBool(*fora, "destino")) return Fail("A etapa de destino deve ser do mesmo modelo da etapa de origem");
        if (ReadBool(*fora, "campo")) return Fail("O campo da condição deve ser do mesmo modelo da transição");
    }
    return SalvarFilho(
        *this,
        kTransicao,
        params,
        {
            {"idetapa_destino", ReadId(params, "idetapa_destino")},
            {"label", label},
            {"cor", ReadText(params, "cor", "#3B82F6", true)},
            {"icone", ReadText(params, "icone", {}, true)},
            {"ordem", ReadInt(params, "ordem")},
            {"condicao_campo", ReadId(params, "condicao_campo")},
            {"condicao_operador", ReadText(params, "condicao_operador", {}, true)},
            {"condicao_valor", ReadText(params, "condicao_valor", kValorComparado, {}, true)},
            {"exige_checklists_obrig", ReadBool(params, "exige_checklists_obrig", true)},
            {"exige_aprovacao", ReadBool(params, "exige_aprovacao", false)},
            {"acao_automatica", ReadText(params, "acao_automatica", {}, true)},
            {"acao_config", acaoConfig},
        }
    );
}

namespace {
constexpr TWfRemocao kTransicaoExcluir{
    R"sql(
UPDATE workflow.transicao
   SET ativo = FALSE
 WHERE id = :id AND ativo
   AND idetapa_origem IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                           WHERE m.codemp = :codemp)
)sql",
    "Transição removida",
    false,
    R"sql(
SELECT 1 FROM workflow.transicao t
 WHERE t.id = :id
   AND NOT EXISTS (SELECT 1 FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                    WHERE e.id = t.idetapa_origem AND m.codemp = :codemp)
)sql",
    "Transição não encontrada",
};
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTransicaoExcluir(const ordered_json& params) {
    return RemoverFilho(*this, kTransicaoExcluir, params);
}

namespace {
// An active transition of a template the company may use (its group's or shared).
constexpr std::string_view kSqlTransicaoExecutar = R"sql(
SELECT t.idetapa_origem, COALESCE(t.idetapa_destino, 0) AS idetapa_destino, COALESCE(t.label, 'Avançar') AS label,
       COALESCE(t.exige_checklists_obrig, TRUE) AS exige_checklists_obrig,
       COALESCE(t.exige_aprovacao, FALSE) AS exige_aprovacao, COALESCE(t.acao_automatica, '') AS acao_automatica,
       e.idmodelo
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE t.id = :id AND t.ativo AND (m.codemp = ANY(CAST(:empresas AS int[])) OR m.codemp = 0)
)sql";

// The order's first instance, locked until the request ends so two executions never move it at once; only for
// an order of the session's company. It reads nothing else: a statement that waits for the lock keeps what it read
// of the other rows (the template's settings) from before the wait.
constexpr std::string_view kSqlTravarInstanciaDaOS = R"sql(
SELECT i.id
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos
 ORDER BY i.id
 LIMIT 1
   FOR UPDATE OF i
)sql";

// The instance locked above, with its template's settings as they stand now.
constexpr std::string_view kSqlInstanciaTravada = R"sql(
SELECT i.id, COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(m.metadata::text, '') AS metadata,
       lower(COALESCE(i.status, '')) = 'concluido' AS concluida, COALESCE(i.idmodelo, 0) AS idmodelo
  FROM workflow.instancia i
  LEFT JOIN workflow.modelo m ON m.id = i.idmodelo
 WHERE i.id = :id
)sql";

constexpr std::string_view kSqlOrdemEtapa = R"sql(
SELECT ordem
  FROM workflow.etapa
 WHERE id = :id
)sql";

// The open request of the instance for the transition: asking again waits on that one.
constexpr std::string_view kSqlAprovacaoPendente = R"sql(
SELECT id
  FROM workflow.aprovacao
 WHERE idinstancia = :idinstancia AND idtransicao = :idtransicao AND status = 'pendente'
 ORDER BY id
 LIMIT 1
)sql";

constexpr std::string_view kSqlAprovacaoSolicitar = R"sql(
INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status)
VALUES (:idinstancia, :idtransicao, 'pendente')
RETURNING id
)sql";

constexpr std::string_view kSqlMoverInstancia = R"sql(
UPDATE workflow.instancia
   SET idetapa_atual = :idetapa
 WHERE id = :id
)sql";
}  // namespace

TServerResponse TCommandOSWorkflow::ExecutarTransicao(
    int idos, int idtransicao, bool forcar, const std::string& motivo
) {
    // The instance is locked first and everything it is checked against read after: a transition removed or
    // tightened, or a template setting changed, while the lock was awaited never runs as it was.
    const ordered_json travada =
        ExecuteScalar(kSqlTravarInstanciaDaOS, {{"idos", idos}, {"codemp", CurrentCompanyID()}});
    const std::optional<ordered_json> tr =
        QueryOne(kSqlTransicaoExecutar, {{"id", idtransicao}, {"empresas", ReferenceCompaniesParam()}});
    if (!tr) return Fail("Transição não encontrada");
    const std::optional<ordered_json> inst =
        travada.is_null() ? std::nullopt : QueryOne(kSqlInstanciaTravada, {{"id", ValueInt64(travada)}});
    if (!inst) return Fail("OS não possui instância de workflow");
    // Only the instance's own template's transitions: not even a free-mode template runs another's.
    if (ReadInt(*tr, "idmodelo") != ReadInt(*inst, "idmodelo")) return Fail("Transição não encontrada");
    const int idinstancia = ReadInt(*inst, "id");
    const int atual = ReadInt(*inst, "idetapa_atual");
    const int origem = ReadInt(*tr, "idetapa_origem");
    const int destino = ReadInt(*tr, "idetapa_destino");
    const std::string label = ReadText(*tr, "label");
    const TControleWorkflow controle = LerControle(ReadText(*inst, "metadata"));
    // Checked before anything is written: without the right, not even an approval request is made.
    if (!TWorkflowEngine::PodeAvancar(*this, atual, CurrentUserID()))
        return Fail("Sem permissão para avançar esta etapa");
    // A transition into a removed or inactive stage does not run.
    if (destino > 0 && !TWorkflowEngine::TravarEtapaDestino(*this, destino)) return Fail("Transição não encontrada");

    TSituacaoTransicao s;
    s.ForaDaEtapaAtual = origem != atual;
    if (destino > 0) {
        const ordered_json ordemDestino = ExecuteScalar(kSqlOrdemEtapa, {{"id", destino}});
        const ordered_json ordemAtual = ExecuteScalar(kSqlOrdemEtapa, {{"id", atual}});
        s.Retrocede =
            !ordemDestino.is_null() && !ordemAtual.is_null() && ValueInt64(ordemDestino) < ValueInt64(ordemAtual);
    }
    s.Forcar = forcar;
    s.MotivoInformado = !motivo.empty();
    const int aprovacao = TWorkflowEngine::LerPortoes(*this, controle, *tr, idinstancia, idtransicao, atual, s);

    const TResultadoRegras r = AplicarRegras(controle, s);
    ordered_json dados = ordered_json::object();
    if (r.Aviso) dados["aviso"] = kAvisoObrigatorios;
    if (r.Decisao == TDecisaoTransicao::dtRecusar) {
        TServerResponse refused = Fail(r.Mensagem);
        if (r.PermiteExcecao) refused.Data = {{"permite_excecao", true}};
        return refused;
    }
    // An exception lets a stage move on with fields missing: where nothing would move, it is refused and nothing is
    // written, so the timeline never shows a stage advanced that stayed where it was.
    if (r.Excecao && ReadBool(*inst, "concluida"))
        return Fail("Nenhuma etapa avançada: o workflow desta Ordem de Serviço já está concluído.");
    if (r.Excecao && (destino == 0 || destino == atual))
        return Fail("Nenhuma etapa avançada: esta transição não muda a etapa da Ordem de Serviço.");
    if (r.Decisao == TDecisaoTransicao::dtSolicitarAprovacao) {
        // One open request per instance and transition (the instance is locked): a repeat answers it again.
        const TSqlParams chave{{"idinstancia", idinstancia}, {"idtransicao", idtransicao}};
        ordered_json pendente = ExecuteScalar(kSqlAprovacaoPendente, chave);
        if (pendente.is_null()) {
            pendente = ExecuteScalar(kSqlAprovacaoSolicitar, chave);
            RegistrarEvento(
                idos, "aprovacao", "Aprovação solicitada: " + label, "Aguardando aprovação para prosseguir."
            );
        }
        dados["pendente_aprovacao"] = true;
        dados["idaprovacao"] = ValueInt64(pendente);
        return Ok("Aprovação solicitada. Aguardando resposta.", std::move(dados));
    }
    if (r.UsaAprovacao) TWorkflowEngine::UsarAprovacao(*this, aprovacao);
    if (destino > 0) {
        ExecuteCommand(kSqlMoverInstancia, {{"idetapa", destino}, {"id", idinstancia}});
        if (r.Excecao) RegistrarEvento(idos, "excecao", "Etapa avançada por exceção", motivo);
    } else {
        Logger().Infof("[OSWorkflow] Transição terminal executada para instância {}", idinstancia);
    }
    RegistrarEvento(
        idos, "etapa", label, "", {{"idtransicao", idtransicao}, {"idetapa_destino", destino}, {"label", label}}
    );
    const std::string acao = ReadText(*tr, "acao_automatica");
    if (!acao.empty()) Logger().Infof("[OSWorkflow] Ação automática pendente: {} | OS={}", acao, idos);
    dados["idetapa_destino"] = destino;
    dados["modo_controle"] = controle.Modo;
    return Ok("Etapa avançada: " + label, std::move(dados));
}

TServerResponse TCommandOSWorkflow::ProcessTransicaoExecutar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    const int idtransicao = ReadInt(params, "idtransicao");
    if (idos <= 0 || idtransicao <= 0) return Fail("idos e idtransicao são obrigatórios");
    const bool forcar = ReadBool(params, "forcar", false);
    const std::string motivo = ReadText(params, "motivo_excecao", kTextoLongo, {}, true);
    // The checks and what they allow run in one transaction under the instance's lock: a move is never half
    // written and two requests never move one instance at once.
    return InTransaction([&](TTransaction&) { return ExecutarTransicao(idos, idtransicao, forcar, motivo); });
}

namespace {
constexpr std::string_view kSqlInstanciaDaOSEscopo = R"sql(
SELECT i.id
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos
 ORDER BY i.id
 LIMIT 1
)sql";
}  // namespace

int TCommandOSWorkflow::InstanciaDaOS(int idos) {
    return static_cast<int>(
        ValueInt64(ExecuteScalar(kSqlInstanciaDaOSEscopo, {{"idos", idos}, {"codemp", CurrentCompanyID()}}))
    );
}

namespace {
constexpr std::string_view kIdosObrigatorio = "idos obrigatório";
}  // namespace

TServerResponse TCommandOSWorkflow::ListaDaInstancia(
    const ordered_json& params, std::string_view chave, const std::function<ordered_json(int)>& listar, bool comTotal
) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    const int instancia = InstanciaDaOS(idos);
    ordered_json rows = instancia == 0 ? ordered_json::array() : listar(instancia);
    ordered_json data = ordered_json::object();
    const int64_t total = comTotal ? TakeTotal(rows) : 0;
    data[std::string(chave)] = std::move(rows);
    if (comTotal) data["total"] = total;
    return Ok("", std::move(data));
}

namespace {

// The newest requests, with the count of all that match.
const std::string kSqlAprovacaoListar = fmt::format(
    R"sql(
SELECT a.id, a.idinstancia, a.idtransicao, a.status, a.perfil_alvo, a.coduser_aprov, {}, a.dtasolicit,
       a.dtaresposta, t.label AS transicao_label, count(*) OVER () AS total
  FROM workflow.aprovacao a
  LEFT JOIN workflow.transicao t ON t.id = a.idtransicao
 WHERE a.idinstancia = :idinstancia AND (CAST(:status AS text) = '' OR a.status = :status)
 ORDER BY a.dtasolicit DESC, a.id DESC
 LIMIT {}
)sql",
    ListedTextSql("a.obs"),
    kMaxHistoricoListado
);
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessAprovacaoListar(const ordered_json& params) {
    return ListaDaInstancia(
        params,
        "aprovacoes",
        [&](int instancia) {
            const std::string status = ReadText(params, "status", "pendente", true);
            return ExecuteQuery(kSqlAprovacaoListar, {{"idinstancia", instancia}, {"status", status}});
        },
        true
    );
}

namespace {
// The request, locked, when its instance's order is one of the session's company; "pode_aprovar" when a permission
// row of the transition's origin stage lets the user's profile (the login, trimmed, any case) approve.
constexpr std::string_view kSqlAprovacaoDaEmpresa = R"sql(
SELECT a.idinstancia, COALESCE(a.status, '') AS status,
       EXISTS (SELECT 1
                 FROM workflow.transicao t
                 JOIN workflow.etapa_permissao p ON p.idetapa = t.idetapa_origem
                 JOIN usuario."user" u ON u.cod = :coduser AND u.status IS TRUE
                WHERE t.id = a.idtransicao AND COALESCE(p.pode_aprovar, FALSE)
                  AND lower(btrim(p.perfil)) = lower(btrim(u.login))) AS pode_aprovar
  FROM workflow.aprovacao a
  JOIN workflow.instancia i ON i.id = a.idinstancia AND i.entidade_tipo = 'os'
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE a.id = :id
   FOR UPDATE OF a
)sql";

constexpr std::string_view kSqlAprovacaoResponder = R"sql(
UPDATE workflow.aprovacao
   SET status = :status, coduser_aprov = :coduser, obs = :obs, dtaresposta = now()
 WHERE id = :id
)sql";

constexpr std::string_view kSqlEventoAprovacao = R"sql(
INSERT INTO workflow.evento (idinstancia, coduser, tipo, titulo, descricao, dados)
VALUES (:idinstancia, :coduser, 'aprovacao', :titulo, :descricao, 'null'::jsonb)
)sql";
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessAprovacaoResponder(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail("id obrigatório");
    const std::string status = ReadText(params, "status", {}, true);
    if (status != "aprovado" && status != "reprovado") return Fail("status deve ser aprovado ou reprovado");
    const std::string obs = ReadText(params, "obs", kTextoLivre, {}, true);
    const bool aprovado = status == "aprovado";
    return InTransaction([&](TTransaction&) -> TServerResponse {
        const TSqlParams chave{{"id", id}, {"codemp", CurrentCompanyID()}, {"coduser", CurrentUserID()}};
        // Read again once locked: the approvers' rows as they stand after any wait for the request's lock.
        const std::optional<ordered_json> pedido =
            QueryOne(kSqlAprovacaoDaEmpresa, chave) ? QueryOne(kSqlAprovacaoDaEmpresa, chave) : std::nullopt;
        if (!pedido) return Fail("Aprovação não encontrada");
        // Answered by the stage's approvers or a holder of the configuration right, once.
        if (!ReadBool(*pedido, "pode_aprovar") && !HasConfigurationRight(*this, CurrentUserID()))
            return Fail("Sem permissão para responder aprovações");
        if (ReadText(*pedido, "status") != "pendente") return Fail("Aprovação já respondida");
        const ordered_json instancia = (*pedido)["idinstancia"];
        ExecuteCommand(
            kSqlAprovacaoResponder, {{"status", status}, {"coduser", CurrentUserID()}, {"obs", obs}, {"id", id}}
        );
        if (ValueInt64(instancia) > 0) {
            ExecuteCommand(
                kSqlEventoAprovacao,
                {{"idinstancia", ValueInt64(instancia)},
                 {"coduser", CurrentUserID()},
                 {"titulo", aprovado ? "Aprovação concedida" : "Aprovação reprovada"},
                 {"descricao", obs}}
            );
        }
        return Ok(aprovado ? "Aprovado com sucesso" : "Reprovado", {{"status", status}});
    });
}

TServerResponse TCommandOSWorkflow::ProcessRespostaSalvar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    const int idchecklist = ReadInt(params, "idchecklist");
    if (idchecklist <= 0) return Fail("idchecklist obrigatório");
    RequireReachable(TCompanyRef::WorkflowCampo, idchecklist);
    const int instancia = InstanciaDaOS(idos);
    if (instancia == 0) return Fail("Instância de workflow não encontrada para esta OS");
    const std::optional<std::string> recusa =
        TWorkflowEngine::SalvarResposta(*this, instancia, idchecklist, ReadText(params, "valor_texto", kTextoLongo), 0);
    if (recusa) return Fail(*recusa);
    return Ok("Resposta salva", {{"idinstancia", instancia}, {"idchecklist", idchecklist}});
}

namespace {
constexpr std::string_view kSqlOSDaEmpresa = R"sql(
SELECT cod
  FROM servico.os
 WHERE cod = :idos AND codemp = :codemp
   FOR UPDATE
)sql";

constexpr std::string_view kSqlInstanciaExistente = R"sql(
SELECT id
  FROM workflow.instancia
 WHERE entidade_tipo = 'os' AND entidade_id = :idos
 ORDER BY id
 LIMIT 1
)sql";

// An inactive (deleted) template starts nothing.
constexpr std::string_view kSqlModeloLegivel = R"sql(
SELECT id
  FROM workflow.modelo
 WHERE id = :idmodelo AND (codemp = ANY(CAST(:empresas AS int[])) OR codemp = 0) AND COALESCE(ativo, TRUE)
)sql";

constexpr std::string_view kSqlInserirInstancia = R"sql(
INSERT INTO workflow.instancia (entidade_tipo, entidade_id, idmodelo, idetapa_atual, status, coduser)
VALUES ('os', :idos, :idmodelo, :idetapa, 'ativo', :coduser)
RETURNING id
)sql";
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessIniciar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    const int idmodelo = ReadInt(params, "idmodelo");
    if (idos <= 0 || idmodelo <= 0) return Fail("idos e idmodelo são obrigatórios");
    // Under the order's row lock, so two starts of one order make one instance.
    return InTransaction([&](TTransaction&) -> TServerResponse {
        if (!QueryOne(kSqlOSDaEmpresa, {{"idos", idos}, {"codemp", CurrentCompanyID()}}))
            return Fail("OS não encontrada");
        const ordered_json existente = ExecuteScalar(kSqlInstanciaExistente, {{"idos", idos}});
        if (!existente.is_null()) return Ok("Instância já existe", {{"idinstancia", ValueInt64(existente)}});
        const bool legivel =
            QueryOne(kSqlModeloLegivel, {{"idmodelo", idmodelo}, {"empresas", ReferenceCompaniesParam()}}).has_value();
        const int64_t idetapa = legivel ? TWorkflowEngine::TravarPrimeiraEtapa(*this, idmodelo) : 0;
        if (idetapa == 0) return Fail("Modelo não possui etapas configuradas");
        const int64_t instancia = ValueInt64(ExecuteScalar(
            kSqlInserirInstancia,
            {{"idos", idos}, {"idmodelo", idmodelo}, {"idetapa", idetapa}, {"coduser", CurrentUserID()}}
        ));
        RegistrarEvento(idos, "criada", "OS iniciada", "Workflow iniciado");
        return Ok("Workflow iniciado", {{"idinstancia", instancia}, {"idmodelo", idmodelo}, {"idetapa", idetapa}});
    });
}

namespace {
// Descriptions stored before they had a width come back cut to it.
const std::string kSqlTimelineListar = fmt::format(
    R"sql(
SELECT id, idinstancia, to_char(dtaevento, 'DD/MM/YYYY HH24:MI') AS dtaevento, coduser, nome_user, tipo, titulo,
       {} AS descricao, dados::text AS dados
  FROM workflow.evento
 WHERE idinstancia = :idinstancia
 ORDER BY evento.dtaevento DESC, id DESC
 LIMIT :limite
)sql",
    CutTextSql("descricao", TCommandOSWorkflow::kTextoLongo.Chars)
);
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTimelineListar(const ordered_json& params) {
    const int limite = ReadRowCount(params, "limite", 100);
    return ListaDaInstancia(params, "eventos", [&](int instancia) {
        return ExecuteQuery(kSqlTimelineListar, {{"idinstancia", instancia}, {"limite", limite}});
    });
}

namespace {
// Event types only the runtime writes: a client's entry never passes for a move, an approval or an attachment.
constexpr std::string_view kTiposDoRuntime[] = {
    "etapa",
    "transicao",
    "aprovacao",
    "excecao",
    "criada",
    "anexo",
    "retrocesso",
};
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTimelineInserir(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    const std::string titulo = ReadText(params, "titulo", {}, true);
    if (titulo.empty()) return Fail("titulo obrigatório");
    const std::string tipo = ReadText(params, "tipo", "comentario", true);
    for (const std::string_view reservado : kTiposDoRuntime)
        if (ToLowerAscii(tipo) == reservado) return Fail(fmt::format("Tipo de evento reservado ao workflow: {}", tipo));
    if (InstanciaDaOS(idos) == 0) return Fail("OS não possui instância de workflow");
    RegistrarEvento(idos, tipo, titulo, ReadText(params, "descricao", kTextoLongo, {}, true));
    return Ok("Evento registrado");
}

namespace {
// Captions stored before they had a width come back cut to it.
const std::string kSqlAnexoListar = fmt::format(
    R"sql(
SELECT id, idinstancia, iditem, tipo, nome, mime, tamanho, url, meta::text AS meta,
       to_char(dtaanexo, 'DD/MM/YYYY HH24:MI') AS dtaanexo, coduser, {} AS legenda, count(*) OVER () AS total
  FROM workflow.anexo
 WHERE idinstancia = :idinstancia AND (:iditem = 0 OR iditem = :iditem)
   AND (CAST(:tipo AS text) = '' OR tipo = :tipo)
 ORDER BY anexo.dtaanexo DESC, id DESC
 LIMIT {}
)sql",
    CutTextSql("legenda", TCommandOSWorkflow::kTextoCurto.Chars),
    kMaxLinhas
);
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessAnexoListar(const ordered_json& params) {
    return ListaDaInstancia(
        params,
        "anexos",
        [&](int instancia) {
            return ExecuteQuery(
                kSqlAnexoListar,
                {{"idinstancia", instancia},
                 {"iditem", ReadInt(params, "iditem")},
                 {"tipo", ReadText(params, "tipo", {}, true)}}
            );
        },
        true
    );
}

namespace {
// The database decodes the content; bad base64 is its refusal.
constexpr std::string_view kSqlAnexoInserir = R"sql(
INSERT INTO workflow.anexo (idinstancia, iditem, tipo, nome, mime, tamanho, url, meta, coduser, legenda, dados)
VALUES (:idinstancia, NULLIF(:iditem, 0), :tipo, :nome, :mime, :tamanho, :url, CAST(:meta AS jsonb), :coduser,
        :legenda, CASE WHEN CAST(:dados AS text) = '' THEN NULL ELSE decode(:dados, 'base64') END)
RETURNING id
)sql";

// The media type kept with an attachment is one of this list: with content, the type its bytes are (a type the client
// names must be that one); without, the type the client names. Nothing is served back as a type its bytes are not.
std::optional<std::string> MimeDoAnexo(const ordered_json& params) {
    constexpr std::string_view kPermitidos[] = {kMimePdf, kMimeJpeg, kMimePng, kMimeWebp};
    const std::string nomeado = TCommandBase::ReadText(params, "mime", {}, true);
    std::string tipo = nomeado.empty() ? std::string(kMimeJpeg) : nomeado;
    if (const std::string dados = TCommandBase::ReadText(params, "dados_base64", {}, true); !dados.empty()) {
        const std::optional<std::string> bytes = DecodeBase64(dados);
        const std::string_view doConteudo = bytes ? TipoDoConteudo(*bytes) : std::string_view();
        if (doConteudo.empty() || (!nomeado.empty() && nomeado != doConteudo)) return std::nullopt;
        tipo = doConteudo;
    }
    if (std::find(std::begin(kPermitidos), std::end(kPermitidos), tipo) == std::end(kPermitidos)) return std::nullopt;
    return tipo;
}
}  // namespace

namespace {
// An order's view and its attachment listing answer every attachment whole: at most this many (about 32 KB each at
// their widest) keep those answers under the answer bound, whoever adds them.
constexpr int64_t kMaxAnexosOS = 200;
constexpr std::string_view kSqlTravarInstancia = "SELECT id FROM workflow.instancia WHERE id = :id FOR UPDATE";
constexpr std::string_view kSqlAnexosDaInstancia = "SELECT count(*) FROM workflow.anexo WHERE idinstancia = :id";

// An attachment's event is titled with its name, and the title (200 characters) is narrower than the name (255): a
// long name is cut at a character and ends with "…", so every name the attachment may have is accepted.
std::string TituloComNomeDoAnexo(std::string_view nome, std::string_view sufixo) {
    constexpr size_t kTituloEvento = 200;
    const auto inicio = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
    const auto caracteres = [&](std::string_view t) {
        return static_cast<size_t>(std::count_if(t.begin(), t.end(), inicio));
    };
    if (caracteres(nome) + caracteres(sufixo) <= kTituloEvento) return fmt::format("{}{}", nome, sufixo);
    size_t resta = kTituloEvento - caracteres(sufixo) - caracteres(kMarcaTextoCortado);
    size_t fim = 0;
    for (; fim < nome.size(); ++fim)
        if (inicio(nome[fim]) && resta-- == 0) break;
    return fmt::format("{}{}{}", nome.substr(0, fim), kMarcaTextoCortado, sufixo);
}
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessAnexoSalvar(const ordered_json& params) {
    const int idos = ReadInt(params, "idos");
    if (idos <= 0) return Fail(std::string(kIdosObrigatorio));
    const std::optional<std::string> mime = MimeDoAnexo(params);
    if (!mime) return Fail("Envie PDF, JPG, PNG ou WebP válido");
    RequireJsonKind(params, "url", TJsonKind::jkText);          // a list or object is refused, never dropped
    const std::string url = ReadText(params, "url", {}, true);  // a link clients open: http or https only
    if (!url.empty() && !IsWebAddress(url)) return Fail("Valor inválido em \"url\"");
    const auto meta = params.find("meta");
    if (meta != params.end()) CheckJsonStorable("meta", *meta);  // jsonb keeps no NUL
    const std::string metaText = meta == params.end() ? std::string("null") : meta->dump();
    CheckListedJsonSize("meta", metaText);  // a render answers every attachment of the order
    const std::string tipo = ReadText(params, "tipo", "foto", true);
    const std::string nome = ReadText(params, "nome", {}, true);
    const std::string legenda = ReadText(params, "legenda", kTextoCurto, {}, true);
    RequireReachable(TCompanyRef::WorkflowCampo, ReadId(params, "iditem"));
    // The row and its event are written together.
    return InTransaction([&](TTransaction&) -> TServerResponse {
        const int instancia = InstanciaDaOS(idos);
        if (instancia == 0) return Fail("OS não possui instância de workflow");
        ExecuteScalar(kSqlTravarInstancia, {{"id", instancia}});  // two saves at once count one after the other
        // An attachment is kept as the field's answer is: of the instance's template, and shut with its stage.
        if (const std::optional<std::string> recusa =
                TWorkflowEngine::RecusaDeEdicao(*this, instancia, ReadId(params, "iditem")))
            return Fail(*recusa);
        if (ValueInt64(ExecuteScalar(kSqlAnexosDaInstancia, {{"id", instancia}})) >= kMaxAnexosOS)
            return Fail(fmt::format("OS excede o máximo de {} anexos", kMaxAnexosOS));
        const int64_t id = ValueInt64(ExecuteScalar(
            kSqlAnexoInserir,
            {{"idinstancia", instancia},
             {"iditem", ReadId(params, "iditem")},
             {"tipo", tipo},
             {"nome", nome},
             {"mime", *mime},
             {"tamanho", ReadInt(params, "tamanho")},
             {"url", url},
             {"meta", metaText},
             {"coduser", CurrentUserID()},
             {"legenda", legenda},
             {"dados", ReadText(params, "dados_base64", {}, true)}}
        ));
        RegistrarEvento(idos, "anexo", TituloComNomeDoAnexo(nome.empty() ? tipo : nome, " anexado"), legenda);
        return Ok("Anexo salvo com sucesso", {{"id", id}});
    });
}

namespace {
constexpr std::string_view kSqlAnexoBuscar = R"sql(
SELECT a.id, a.idinstancia, a.iditem, a.tipo, a.nome, a.mime, a.tamanho, encode(a.dados, 'base64') AS dados_base64,
       a.url, a.meta::text AS meta, a.dtaanexo, a.coduser, a.legenda
  FROM workflow.anexo a
  JOIN workflow.instancia i ON i.id = a.idinstancia AND i.entidade_tipo = 'os'
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE a.id = :id
)sql";

// The attachment, locked, with its author and its order, when the order is one of the session's company.
constexpr std::string_view kSqlAnexoDaEmpresa = R"sql(
SELECT a.id, COALESCE(a.coduser, 0) AS coduser, COALESCE(NULLIF(a.nome, ''), a.tipo, 'Anexo') AS nome,
       o.cod AS idos, a.idinstancia, COALESCE(a.iditem, 0) AS iditem
  FROM workflow.anexo a
  JOIN workflow.instancia i ON i.id = a.idinstancia AND i.entidade_tipo = 'os'
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
 WHERE a.id = :id
   FOR UPDATE OF a
)sql";

constexpr std::string_view kSqlAnexoAlheio = R"sql(
SELECT 1 FROM workflow.anexo a
 WHERE a.id = :id
   AND NOT EXISTS (SELECT 1 FROM workflow.instancia i JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
                    WHERE i.id = a.idinstancia AND i.entidade_tipo = 'os')
)sql";

constexpr std::string_view kSqlAnexoExcluir = R"sql(
DELETE FROM workflow.anexo
 WHERE id = :id
)sql";
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessAnexoBuscar(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail("id obrigatório");
    std::optional<ordered_json> anexo = QueryOne(kSqlAnexoBuscar, {{"id", id}, {"codemp", CurrentCompanyID()}});
    if (!anexo) return Fail("Anexo não encontrado");
    return Ok("", {{"anexo", std::move(*anexo)}});
}

// Allowed to the attachment's author or a holder of the configuration right; the removal goes to the timeline in
// the same transaction.
TServerResponse TCommandOSWorkflow::ProcessAnexoExcluir(const ordered_json& params) {
    const int id = ReadInt(params, "id");
    if (id <= 0) return Fail("id obrigatório");
    return InTransaction([&](TTransaction&) -> TServerResponse {
        const std::optional<ordered_json> anexo =
            QueryOne(kSqlAnexoDaEmpresa, {{"id", id}, {"codemp", CurrentCompanyID()}});
        if (!anexo) {
            if (LinhaAlheia(*this, kSqlAnexoAlheio, id)) return Fail("Anexo não encontrado");
            return Ok("Anexo excluído", RespostaExclusao(id, false, false));  // already gone
        }
        if (ReadInt(*anexo, "coduser") != CurrentUserID() && !HasConfigurationRight(*this, CurrentUserID()))
            return Fail("Sem permissão para excluir este anexo");
        // Shut with its stage as the field's answer is; a field since removed need not be found for it to go.
        if (const std::optional<std::string> recusa =
                TWorkflowEngine::RecusaDeEdicao(*this, ReadInt(*anexo, "idinstancia"), ReadInt(*anexo, "iditem"), true))
            return Fail(*recusa);
        ExecuteCommand(kSqlAnexoExcluir, {{"id", id}});
        RegistrarEvento(
            ReadInt(*anexo, "idos"), "anexo", TituloComNomeDoAnexo(ReadText(*anexo, "nome"), " excluído"), ""
        );
        return Ok("Anexo excluído", RespostaExclusao(id, false, true));
    });
}

TServerResponse TCommandOSWorkflow::Execute(std::string_view command, const ordered_json& params) {
    using T = TCommandOSWorkflow;
    static constexpr TAction<T> kActions[] = {
        // checked in this order; failures answer the message alone
        {"os_workflow.transicao.listar",
         &T::ProcessTransicaoListar,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.transicao.listar | "},
        {"os_workflow.transicao.salvar",
         &T::ProcessTransicaoSalvar,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.transicao.salvar | "},
        {"os_workflow.transicao.excluir",
         &T::ProcessTransicaoExcluir,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.transicao.excluir | "},
        {"os_workflow.transicao.executar",
         &T::ProcessTransicaoExecutar,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.transicao.executar | "},
        {"os_workflow.aprovacao.listar",
         &T::ProcessAprovacaoListar,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.aprovacao.listar | "},
        {"os_workflow.aprovacao.responder",
         &T::ProcessAprovacaoResponder,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.aprovacao.responder | ",
         true},
        {"os_workflow.resposta.salvar",
         &T::ProcessRespostaSalvar,
         "",
         {},
         {},
         "[OSWorkflow] os_workflow.resposta.salvar | "},
        {"os_workflow.iniciar", &T::ProcessIniciar, "", {}, {}, "[OSWorkflow] os_workflow.iniciar | "},
        {"os_timeline.listar", &T::ProcessTimelineListar, "", {}, {}, "[OSWorkflow] os_timeline.listar | "},
        {"os_timeline.inserir", &T::ProcessTimelineInserir, "", {}, {}, "[OSWorkflow] os_timeline.inserir | "},
        {"os_anexo.listar", &T::ProcessAnexoListar, "", {}, {}, "[OSWorkflow] os_anexo.listar | "},
        {"os_anexo.salvar", &T::ProcessAnexoSalvar, "", {}, {}, "[OSWorkflow] os_anexo.salvar | "},
        {"os_anexo.buscar", &T::ProcessAnexoBuscar, "", {}, {}, "[OSWorkflow] os_anexo.buscar | "},
        {"os_anexo.excluir", &T::ProcessAnexoExcluir, "", {}, {}, "[OSWorkflow] os_anexo.excluir | "},
    };
    TServerResponse r = Dispatch(kActions, command, params);
    // Once the write has committed; a render that read before it keeps nothing it read (its put is refused).
    if (AlteraEstruturaDeModelo(command)) WorkflowCache().InvalidateTenant(CurrentTenant());
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
