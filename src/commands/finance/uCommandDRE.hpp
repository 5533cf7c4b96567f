#pragma once

#include "commands/uCommandBase.hpp"

// Module "dre": a simplified income statement of a company by standard history, realised (reconciled ledger rows)
// beside forecast (open titles), with the accounts' balances. Read-only.
class TCommandDRE : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
};
