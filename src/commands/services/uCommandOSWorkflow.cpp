#include "commands/services/uCommandOSWorkflow.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "commands/services/uWorkflowDesign.hpp"
#include "commands/services/uWorkflowRegras.hpp"
#include "commands/uWorkflowEngine.hpp"
#include "core/ulogger.hpp"

namespace {
constexpr std::string_view kSqlInserirEvento = R"sql(
INSERT INTO workflow.evento (idinstancia, coduser, nome_user, tipo, titulo, descricao, dados)
SELECT i.id, :coduser, :nome_user, :tipo, :titulo, :descricao, CAST(:dados AS jsonb)
  FROM workflow.instancia i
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
        }
    );
}

namespace {
constexpr std::string_view kSqlEtapaLiberada = R"sql(
SELECT COUNT(*) AS obrigatorios, COUNT(r.id) FILTER (WHERE r.valor_texto IS NOT NULL) AS respondidos
  FROM workflow.checklist c
  LEFT JOIN workflow.resposta r ON r.idchecklist = c.id AND r.idinstancia = :idinstancia
 WHERE c.idetapa = :idetapa AND c.ativo AND c.obrigatorio
)sql";
}  // namespace

bool TCommandOSWorkflow::EtapaLiberada(int idinstancia, int idetapa) {
    const std::optional<ordered_json> row =
        QueryOne(kSqlEtapaLiberada, {{"idinstancia", idinstancia}, {"idetapa", idetapa}});
    if (!row) return true;
    const int64_t obrigatorios = ReadInt64(*row, "obrigatorios");
    return obrigatorios == 0 || ReadInt64(*row, "respondidos") >= obrigatorios;
}

namespace {
constexpr std::string_view kSqlTransicaoListar = R"sql(
SELECT t.id, t.idetapa_origem, t.idetapa_destino, t.label, t.cor, t.icone, t.ordem, t.condicao_campo,
       t.condicao_operador, t.condicao_valor, t.exige_checklists_obrig, t.exige_aprovacao, t.acao_automatica,
       t.ativo, d.nome AS nome_destino
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  JOIN workflow.modelo m ON m.id = e.idmodelo
  LEFT JOIN workflow.etapa d ON d.id = t.idetapa_destino
 WHERE t.idetapa_origem = :idetapa_origem AND t.ativo AND m.codemp IN (:codemp, 0)
 ORDER BY t.ordem, t.id
)sql";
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

constexpr TWfFilho kTransicao{
    "idetapa_origem",
    "idetapa_origem obrigatório",
    "Etapa não encontrada",
    kSqlTransicaoInserir,
    kSqlTransicaoAtualizar,
    "Transição criada",
    "Transição atualizada",
};
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTransicaoSalvar(const ordered_json& params) {
    const std::string label = ReadText(params, "label", "Avançar", true);
    if (label.empty()) return Fail("label obrigatório");
    const auto config = params.find("acao_config");
    return SalvarFilho(
        *this,
        kTransicao,
        params,
        {
            {"idetapa_destino", ReadInt(params, "idetapa_destino")},
            {"label", label},
            {"cor", ReadText(params, "cor", "#3B82F6", true)},
            {"icone", ReadText(params, "icone", {}, true)},
            {"ordem", ReadInt(params, "ordem")},
            {"condicao_campo", ReadInt(params, "condicao_campo")},
            {"condicao_operador", ReadText(params, "condicao_operador", {}, true)},
            {"condicao_valor", ReadText(params, "condicao_valor", {}, true)},
            {"exige_checklists_obrig", ReadBool(params, "exige_checklists_obrig", true)},
            {"exige_aprovacao", ReadBool(params, "exige_aprovacao", false)},
            {"acao_automatica", ReadText(params, "acao_automatica", {}, true)},
            {"acao_config", config == params.end() ? std::string("null") : config->dump()},
        }
    );
}

namespace {
constexpr TWfRemocao kTransicaoExcluir{
    R"sql(
UPDATE workflow.transicao
   SET ativo = FALSE
 WHERE id = :id
   AND idetapa_origem IN (SELECT e.id FROM workflow.etapa e JOIN workflow.modelo m ON m.id = e.idmodelo
                           WHERE m.codemp = :codemp)
)sql",
    "Transição removida",
    false,
};
}  // namespace

TServerResponse TCommandOSWorkflow::ProcessTransicaoExcluir(const ordered_json& params) {
    return RemoverFilho(*this, kTransicaoExcluir, params);
}

namespace {
// An active transition of a template the company may read.
constexpr std::string_view kSqlTransicaoExecutar = R"sql(
SELECT t.idetapa_origem, COALESCE(t.idetapa_destino, 0) AS idetapa_destino, COALESCE(t.label, 'Avançar') AS label,
       COALESCE(t.exige_checklists_obrig, TRUE) AS exige_checklists_obrig,
       COALESCE(t.exige_aprovacao, FALSE) AS exige_aprovacao, COALESCE(t.acao_automatica, '') AS acao_automatica
  FROM workflow.transicao t
  JOIN workflow.etapa e ON e.id = t.idetapa_origem
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE t.id = :id AND t.ativo AND m.codemp IN (:codemp, 0)
)sql";

// The order's first instance, locked until the request ends so two executions never move it at once; only for
// an order of the session's company.
constexpr std::string_view kSqlInstanciaDaOS = R"sql(
SELECT i.id, COALESCE(i.idetapa_atual, 0) AS idetapa_atual, COALESCE(m.metadata::text, '') AS metadata
  FROM workflow.instancia i
  JOIN servico.os o ON o.cod = i.entidade_id AND o.codemp = :codemp
  LEFT JOIN workflow.modelo m ON m.id = i.idmodelo
 WHERE i.entidade_tipo = 'os' AND i.entidade_id = :idos
 ORDER BY i.id
 LIMIT 1
   FOR UPDATE OF i
)sql";

constexpr std::string_view kSqlOrdemEtapa = R"sql(
SELECT ordem
  FROM workflow.etapa
 WHERE id = :id
)sql";

constexpr std::string_view kSqlAprovacaoLiberada = R"sql(
SELECT id
  FROM workflow.aprovacao
 WHERE idinstancia = :idinstancia AND idtransicao = :idtransicao AND status = 'aprovado' AND utilizado_em IS NULL
 ORDER BY id
 LIMIT 1
   FOR UPDATE
)sql";

constexpr std::string_view kSqlAprovacaoUtilizar = R"sql(
UPDATE workflow.aprovacao
   SET utilizado_em = now()
 WHERE id = :id
)sql";

constexpr std::string_view kSqlAprovacaoSolicitar = R"sql(
INSERT INTO workflow.aprovacao (idinstancia, idtransicao, status)
VALUES (:idinstancia, :idtransicao, 'pendente')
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
    const std::optional<ordered_json> tr =
        QueryOne(kSqlTransicaoExecutar, {{"id", idtransicao}, {"codemp", CurrentCompanyID()}});
    if (!tr) return Fail("Transição não encontrada");
    const std::optional<ordered_json> inst =
        QueryOne(kSqlInstanciaDaOS, {{"idos", idos}, {"codemp", CurrentCompanyID()}});
    if (!inst) return Fail("OS não possui instância de workflow");
    const int idinstancia = ReadInt(*inst, "id");
    const int atual = ReadInt(*inst, "idetapa_atual");
    const int origem = ReadInt(*tr, "idetapa_origem");
    const int destino = ReadInt(*tr, "idetapa_destino");
    const std::string label = ReadText(*tr, "label");
    const TControleWorkflow controle = LerControle(ReadText(*inst, "metadata"));

    TSituacaoTransicao s;
    s.ForaDaEtapaAtual = origem != atual;
    if (destino > 0) {
        const ordered_json ordemDestino = ExecuteScalar(kSqlOrdemEtapa, {{"id", destino}});
        const ordered_json ordemAtual = ExecuteScalar(kSqlOrdemEtapa, {{"id", atual}});
        s.Retrocede =
            !ordemDestino.is_null() && !ordemAtual.is_null() && ValueInt64(ordemDestino) < ValueInt64(ordemAtual);
    }
    s.FaltamObrigatorios =
        ReadBool(*tr, "exige_checklists_obrig") && controle.ExigirObrigatorios && !EtapaLiberada(idinstancia, atual);
    s.Forcar = forcar;
    s.MotivoInformado = !motivo.empty();
    s.ExigeAprovacao = ReadBool(*tr, "exige_aprovacao") && controle.ExigirAprovacoes;
    std::optional<ordered_json> aprovacao;
    if (s.ExigeAprovacao) {
        aprovacao = QueryOne(kSqlAprovacaoLiberada, {{"idinstancia", idinstancia}, {"idtransicao", idtransicao}});
        s.AprovacaoLiberada = aprovacao.has_value();
    }

    const TResultadoRegras r = AplicarRegras(controle, s);
    ordered_json dados = ordered_json::object();
    if (r.Aviso) dados["aviso"] = kAvisoObrigatorios;
    if (r.Decisao == TDecisaoTransicao::dtRecusar) {
        TServerResponse refused = Fail(r.Mensagem);
        if (r.PermiteExcecao) refused.Data = {{"permite_excecao", true}};
        return refused;
    }
    if (r.Excecao) RegistrarEvento(idos, "excecao", "Etapa avançada por exceção", motivo);
    if (r.Decisao == TDecisaoTransicao::dtSolicitarAprovacao) {
        ExecuteCommand(kSqlAprovacaoSolicitar, {{"idinstancia", idinstancia}, {"idtransicao", idtransicao}});
        RegistrarEvento(idos, "aprovacao", "Aprovação solicitada: " + label, "Aguardando aprovação para prosseguir.");
        dados["pendente_aprovacao"] = true;
        return Ok("Aprovação solicitada. Aguardando resposta.", std::move(dados));
    }
    if (r.UsaAprovacao) ExecuteCommand(kSqlAprovacaoUtilizar, {{"id", ReadInt(*aprovacao, "id")}});
    if (destino > 0) {
        ExecuteCommand(kSqlMoverInstancia, {{"idetapa", destino}, {"id", idinstancia}});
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
    const std::string motivo = ReadText(params, "motivo_excecao", {}, true);
    // The checks and what they allow run in one transaction under the instance's lock: a move is never half
    // written and two requests never move one instance at once.
    return InTransaction([&](TTransaction&) { return ExecutarTransicao(idos, idtransicao, forcar, motivo); });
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

constexpr std::string_view kSqlPrimeiraEtapa = R"sql(
SELECT e.id
  FROM workflow.etapa e
  JOIN workflow.modelo m ON m.id = e.idmodelo
 WHERE e.idmodelo = :idmodelo AND COALESCE(e.ativo, TRUE) AND m.codemp IN (:codemp, 0)
 ORDER BY e.ordem, e.id
 LIMIT 1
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
        const ordered_json etapa =
            ExecuteScalar(kSqlPrimeiraEtapa, {{"idmodelo", idmodelo}, {"codemp", CurrentCompanyID()}});
        if (etapa.is_null()) return Fail("Modelo não possui etapas configuradas");
        const int64_t idetapa = ValueInt64(etapa);
        const int64_t instancia = ValueInt64(ExecuteScalar(
            kSqlInserirInstancia,
            {{"idos", idos}, {"idmodelo", idmodelo}, {"idetapa", idetapa}, {"coduser", CurrentUserID()}}
        ));
        RegistrarEvento(idos, "criada", "OS iniciada", "Workflow iniciado");
        return Ok("Workflow iniciado", {{"idinstancia", instancia}, {"idmodelo", idmodelo}, {"idetapa", idetapa}});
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
        {"os_workflow.iniciar", &T::ProcessIniciar, "", {}, {}, "[OSWorkflow] os_workflow.iniciar | "},
    };
    TServerResponse r = Dispatch(kActions, command, params);
    if (r.Status == rsInvalidCommand) r.Status = rsError;  // this family answers an unknown action as a plain error
    return r;
}
