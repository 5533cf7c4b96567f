#pragma once

#include <string>
#include <string_view>

// The control settings of a workflow template ("controle" of its metadata document) and the rule engine's decision
// for one transition request: pure rules, no database.

struct TControleWorkflow {
    std::string Modo = "orientado";  // lower-cased
    bool PermitirPularEtapas = false;
    bool PermitirRetrocesso = true;
    bool PermitirExcecao = true;
    bool ExigirMotivoExcecao = true;
    bool ExigirObrigatorios = true;
    bool ExigirAprovacoes = true;
    bool BloquearEdicaoConcluida = false;
};

// From the metadata's JSON text: a NULL or unreadable document, a missing key or a value of another JSON type
// takes the default.
TControleWorkflow LerControle(std::string_view metadata);

// What the engine found about the request.
struct TSituacaoTransicao {
    bool ForaDaEtapaAtual = false;    // the transition leaves another stage than the current one
    bool Retrocede = false;           // its destination has a lower order than the current stage
    bool FaltamObrigatorios = false;  // the transition demands the required fields and some are unanswered
    bool Forcar = false;              // the client asks for an exception
    bool MotivoInformado = false;     // with a reason
    bool ExigeAprovacao = false;      // the transition demands an approval (and the template applies it)
    bool AprovacaoLiberada = false;   // an approved request of this transition is waiting to be used
};

enum class TDecisaoTransicao { dtRecusar, dtSolicitarAprovacao, dtMover };

struct TResultadoRegras {
    TDecisaoTransicao Decisao = TDecisaoTransicao::dtMover;
    std::string Mensagem;         // the refusal's text
    bool PermiteExcecao = false;  // the refusal may be repeated with "forcar" and a reason
    bool Aviso = false;           // free mode: required fields missing, moved anyway
    bool Excecao = false;         // moving as an exception: an "excecao" event is due
    bool UsaAprovacao = false;    // the waiting approved request is used up by this move
};

inline constexpr std::string_view kAvisoObrigatorios = "A etapa possui itens obrigatórios não preenchidos.";

TResultadoRegras AplicarRegras(const TControleWorkflow& controle, const TSituacaoTransicao& s);
