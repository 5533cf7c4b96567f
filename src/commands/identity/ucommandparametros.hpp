#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "parametros": the commercial parameters row of the session's company and the lookup lists of its
// settings screen.
class TCommandParametros : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessObterParametros(const ordered_json& params);
    TServerResponse ProcessSalvarParametros(const ordered_json& params);
    TServerResponse ProcessObterConfig(const ordered_json& params);

    // The session's company; raises without one.
    int RequireCompany() const;
};
