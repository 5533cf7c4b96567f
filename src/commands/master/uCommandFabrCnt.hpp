/*
 * Declares a code-table command whose single constructor supplies a fixed table description.
 */
#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "fabrcnt": manufacturers.
class TCommandFabrCnt : public TCodeTableCommand {
public:
    TCommandFabrCnt(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
