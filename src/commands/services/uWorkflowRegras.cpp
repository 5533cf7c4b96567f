/*
 * Turns a template's control settings and the facts found about a transition request into one
 * decision: refuse, ask for an approval or move. LerControle starts from the defaults and replaces
 * only what the document gives with the right JSON type. AplicarRegras then tests the facts in a
 * fixed order, and the first test that stops the request gives the answer.
 */
#include "commands/services/uWorkflowRegras.hpp"

#include "core/uplatform.hpp"
#include "core/uservertypes.hpp"

namespace {
// Text "true" or the number 1 is not a JSON boolean and leaves the target as it was.
void LerBool(const ordered_json& obj, const char* key, bool& target) {
    const auto it = obj.find(key);
    if (it != obj.end() && it->is_boolean()) target = it->get<bool>();
}

TResultadoRegras Recusa(std::string mensagem, bool permiteExcecao = false) {
    TResultadoRegras r;
    r.Decisao = TDecisaoTransicao::dtRecusar;
    r.Mensagem = std::move(mensagem);
    r.PermiteExcecao = permiteExcecao;
    return r;
}
}  // namespace

TControleWorkflow LerControle(std::string_view metadata) {
    TControleWorkflow c;
    const ordered_json doc = ParseJsonText(metadata);
    if (!doc.is_object()) return c;
    const auto it = doc.find("controle");
    if (it == doc.end() || !it->is_object()) return c;
    const ordered_json& ctl = *it;
    if (const auto modo = ctl.find("modo"); modo != ctl.end() && modo->is_string())
        c.Modo = ToLowerAscii(modo->get_ref<const std::string&>());
    LerBool(ctl, "permitirPularEtapas", c.PermitirPularEtapas);
    LerBool(ctl, "permitirRetrocesso", c.PermitirRetrocesso);
    LerBool(ctl, "permitirExcecao", c.PermitirExcecao);
    LerBool(ctl, "exigirMotivoExcecao", c.ExigirMotivoExcecao);
    LerBool(ctl, "exigirObrigatorios", c.ExigirObrigatorios);
    LerBool(ctl, "exigirAprovacoes", c.ExigirAprovacoes);
    LerBool(ctl, "bloquearEdicaoConcluida", c.BloquearEdicaoConcluida);
    return c;
}

TResultadoRegras AplicarRegras(const TControleWorkflow& controle, const TSituacaoTransicao& s) {
    const bool livre = controle.Modo == "livre";
    if (s.ForaDaEtapaAtual && !livre && !controle.PermitirPularEtapas)
        return Recusa("Esta ação não pertence à etapa atual da Ordem de Serviço.");
    // The no-return rule holds in every mode.
    if (s.Retrocede && !controle.PermitirRetrocesso)
        return Recusa("Este processo não permite retornar para uma etapa anterior.");
    TResultadoRegras r;
    if (s.FaltamObrigatorios) {
        if (livre) {
            r.Aviso = true;
        } else if (s.Forcar && controle.PermitirExcecao && controle.Modo != "rigido") {
            // This refusal does not set PermiteExcecao: the client has already asked for the
            // exception and only the reason is lacking.
            if (controle.ExigirMotivoExcecao && !s.MotivoInformado)
                return Recusa("Informe o motivo para prosseguir por exceção.");
            r.Excecao = true;
        } else {
            // The refusal offers an exception only in "orientado" mode; in "rigido" mode even a
            // forced request ends here.
            return Recusa(
                "Existem itens obrigatórios não preenchidos nesta etapa.",
                controle.Modo == "orientado" && controle.PermitirExcecao
            );
        }
    }
    if (s.ExigeAprovacao && !livre) {
        if (s.AprovacaoLiberada) {
            r.UsaAprovacao = true;
        } else {
            // Reached only once the required fields are complete or excused, so no approval is
            // requested for a move that would be refused anyway.
            r.Decisao = TDecisaoTransicao::dtSolicitarAprovacao;
            return r;
        }
    }
    r.Decisao = TDecisaoTransicao::dtMover;
    return r;
}
