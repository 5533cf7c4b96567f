#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/uCommandBase.hpp"

// Module "previsao": payable and receivable titles: list, read, create in instalments, edit, trash and restore,
// settle into the cash and bank ledger and reopen, and the titles behind an agenda summary. Every write refreshes
// the titles' agenda events and the company's summaries after it commits.
class TCommandPrevisao : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessDesfazerExcl(const ordered_json& params);
    TServerResponse ProcessBaixar(const ordered_json& params);
    TServerResponse ProcessDesfazerBaixa(const ordered_json& params);
    TServerResponse ProcessDetalheAgenda(const ordered_json& params);

    // The checks novo and alterar share after their own first ones; a message, or empty.
    static std::string ValidarTitulo(const ordered_json& params, bool completo);
    // One status move over the request's "ids" within the session's company, then the agenda: the rows changed and
    // the listed ids left as they were, each with why ("id", "motivo"), or nullopt for an empty list. A listed title
    // in a status of `de` (a text array) that an origin posted refuses the whole move, naming it and `acao`.
    struct TMovidos {
        int Afetados = 0;
        ordered_json Ignorados;
    };
    std::optional<TMovidos> MoverStatus(
        const ordered_json& params, const TSql& sql, std::string_view de, std::string_view acao
    );
    // Writes the ledger row of each payment line, in the settlement's transaction.
    void GravarLancamentos(
        TTransaction& tx,
        const ordered_json& linhas,
        const ordered_json& titulo,
        const std::string& ids,
        const std::string& dtabaixa
    );
    // The company's agenda summaries, after the write committed (the titles' own events go in with the write). They
    // are counted afresh each time, so one left behind is set right by the next change; held in every title's
    // transaction they would make all of a company's title changes wait on one another.
    void SincronizarAgenda(int codemp);
};
