#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "uf": the states, shared by the tenant's companies. Statements report through result records, and
// a violated constraint (SQLSTATE class 23) becomes a message of its own.
class TCommandUF : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
};
