#pragma once

#include <string>

#include "commands/finance/uCadastroFinanceiro.hpp"

// Module "ccusto": the company's cost centres, coded by the client.
class TCommandCCusto : public TCadastroFinanceiroCommand {
public:
    TCommandCCusto(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
