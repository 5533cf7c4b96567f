#pragma once

#include "commands/uCommandBase.hpp"

// Module "fluxocaixa": the day-by-day cash flow of a company, forecast (open titles) beside realised money
// (reconciled ledger rows), with the accounts' balances. Read-only.
class TCommandFluxoCaixa : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
};
