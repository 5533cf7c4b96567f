#pragma once

#include <string>

#include "commands/finance/uCadastroFinanceiro.hpp"

// Module "setor": the tenant's sectors, one register for every company.
class TCommandSetor : public TCadastroFinanceiroCommand {
public:
    TCommandSetor(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
