#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "tbprc": the price tables of a company (numbered per company) and their adjustment rules.
class TCommandTbPrc : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessFormulas(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
};
