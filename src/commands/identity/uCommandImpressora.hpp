#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "impressora": the print settings and the DANFE logo of the session's current company.
class TCommandImpressora : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessConfigBuscar(const ordered_json& params);
    TServerResponse ProcessConfigSalvar(const ordered_json& params);
    TServerResponse ProcessLogoSalvar(const ordered_json& params);
    TServerResponse ProcessLogoBuscar(const ordered_json& params);
    TServerResponse ProcessLogoRemover(const ordered_json& params);

    // Every action runs it first: the table is created once per database, a failure answered by the action.
    void EnsureTable();
    void EnsureRow();
};
