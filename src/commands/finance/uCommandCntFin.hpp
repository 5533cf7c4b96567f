#pragma once

#include <string>

#include "commands/uCommandBase.hpp"

// Module "cntfin": the company's financial accounts (cash boxes and bank accounts) with their collection settings.
class TCommandCntFin : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    // Every written column from the request, absent keys taking the defaults of a new account.
    TSqlParams ReadConta(const ordered_json& params) const;
};
