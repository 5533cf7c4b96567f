#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Modules "dashboard" and "comercial": read-only sales reports, the commercial panel and the alert list, each a
// declaration run by the dashboard report engine (uDashboardReports).
class TCommandDashboardComercial : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    // Whether the session's user may read a dashboard resource.
    bool ValidatePermission(const ordered_json& params, std::string_view requiredPermission);

private:
    // The request's dates, business rules and the user's right, checked before any action; the refusal, if any.
    std::optional<TServerResponse> CheckRequest(std::string_view command, const ordered_json& params);
    // The report at this place of the family's table.
    template <size_t I>
    TServerResponse Relatorio(const ordered_json& params);
};
