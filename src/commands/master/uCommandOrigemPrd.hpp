#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "origemprd": origins of goods, shared by the tenant's companies.
class TCommandOrigemPrd : public TCodeTableCommand {
public:
    TCommandOrigemPrd(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
