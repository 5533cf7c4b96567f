#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "os": service orders, their parts, services and timeline.
class TCommandOS : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessItensSalvar(const ordered_json& params);
    TServerResponse ProcessServicosSalvar(const ordered_json& params);
    TServerResponse ProcessTimelineListar(const ordered_json& params);
    TServerResponse ProcessTimelineAdd(const ordered_json& params);

    // Replaces the order's lines of one table, all or nothing, under the order's row lock; false when the order
    // is not one of the session's company.
    bool SalvarLinhas(int idos, const ordered_json& linhas, bool pecas);
};
