#pragma once

#include <string>

#include "commands/finance/uCadastroFinanceiro.hpp"

// Module "planocontas": the company's chart of accounts.
class TCommandPlanoContas : public TCadastroFinanceiroCommand {
public:
    TCommandPlanoContas(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
