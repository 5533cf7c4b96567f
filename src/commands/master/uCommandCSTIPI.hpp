#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "cstipi": IPI tax-situation codes, shared by the tenant's companies.
class TCommandCSTIPI : public TCodeTableCommand {
public:
    TCommandCSTIPI(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
