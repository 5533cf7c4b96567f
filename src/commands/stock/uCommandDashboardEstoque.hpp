#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Stock dashboard ("estoque.dashboard_*"): ready-made figures of the session's company, read only, and marking a
// receipt divergence as handled.
class TCommandDashboardEstoque : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // A date of the period keys as yyyy-mm-dd: ISO 8601 ("yyyy-mm-dd", optionally with a time) or the short
    // date "dd/mm/yyyy", whatever the locale. A blank text comes back unchanged; anything else raises.
    static std::string SafeDate(std::string_view text);

private:
    // Appends the period condition on `column` (fixed text) and binds its values.
    static void ApplyPeriodFilter(
        std::string& sql, TSqlParams& args, const ordered_json& params, std::string_view column
    );

    // Rows of the panel's statement `corpo`, which follows the products the company sees.
    ordered_json Consultar(const TSql& corpo, const TSqlParams& args);

    TServerResponse ProcessKpis(const ordered_json& params);
    TServerResponse ProcessCurvaABC(const ordered_json& params);
    TServerResponse ProcessCriticos(const ordered_json& params);
    TServerResponse ProcessMovimentacao(const ordered_json& params);
    TServerResponse ProcessPorCategoria(const ordered_json& params);
    TServerResponse ProcessPorLocal(const ordered_json& params);
    TServerResponse ProcessSemMovimento(const ordered_json& params);
    TServerResponse ProcessTopEstoque(const ordered_json& params);
    TServerResponse ProcessGiro(const ordered_json& params);
    TServerResponse ProcessReposicao(const ordered_json& params);
    TServerResponse ProcessFornecedores(const ordered_json& params);
    TServerResponse ProcessCustos(const ordered_json& params);
    TServerResponse ProcessReservas(const ordered_json& params);
    TServerResponse ProcessDivergencias(const ordered_json& params);
    TServerResponse ProcessResolverDivergencia(const ordered_json& params);
};
