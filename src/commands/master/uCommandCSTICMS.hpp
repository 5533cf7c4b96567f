#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "csticms": ICMS tax-situation codes, shared by the tenant's companies.
class TCommandCSTICMS : public TCodeTableCommand {
public:
    TCommandCSTICMS(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
