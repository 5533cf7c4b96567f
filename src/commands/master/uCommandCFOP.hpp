#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "cfop": fiscal operation codes (CFOP), shared by the tenant's companies.
class TCommandCFOP : public TCodeTableCommand {
public:
    TCommandCFOP(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
