#pragma once

#include "commands/uCommandBase.hpp"

// Module "conciliacao": a bank statement's transactions (sent by the client) compared with the ledger rows of one
// account, the missing ones imported as reconciled rows, and accepted rows marked reconciled.
class TCommandConciliacao : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessComparar(const ordered_json& params);
    TServerResponse ProcessImportar(const ordered_json& params);
    TServerResponse ProcessConciliar(const ordered_json& params);
};
