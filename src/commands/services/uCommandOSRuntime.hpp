#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "workflow": the screen that runs a service order of the session's company through its workflow: the
// runtime view in one answer, advance and step back through the shared engine, template choice, diagnostics and
// the integrity report.
class TCommandOSRuntime : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessRuntime(const ordered_json& params);
    TServerResponse ProcessAvancar(const ordered_json& params);
    TServerResponse ProcessRetroceder(const ordered_json& params);
    TServerResponse ProcessModelos(const ordered_json& params);
    TServerResponse ProcessDebug(const ordered_json& params);
    TServerResponse ProcessIntegridade(const ordered_json& params);

    // The order's latest instance that is not cancelled ("id" 0 when none, or when the order is another
    // company's), with its template and current stage.
    struct TInstancia {
        int Id = 0;
        int IdModelo = 0;
        int IdEtapa = 0;
        std::string Status;
    };
    TInstancia ResolverInstancia(int idos, bool travar = false);
    // A section of the runtime view: its rows, or [] (logged) when its query fails.
    ordered_json SafeQuery(std::string_view sql, const TSqlParams& params);
    ordered_json SafeQueryOne(std::string_view sql, const TSqlParams& params);
};
