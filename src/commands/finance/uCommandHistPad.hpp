#pragma once

#include <string>

#include "commands/finance/uCadastroFinanceiro.hpp"

// Module "histpad": the tenant's standard histories, numbered by the server.
class TCommandHistPad : public TCadastroFinanceiroCommand {
public:
    TCommandHistPad(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
