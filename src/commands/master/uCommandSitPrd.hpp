/*
 * Declares a code-table command that adds only a constructor to its base.
 */
#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "sitprd": production situations.
class TCommandSitPrd : public TCodeTableCommand {
public:
    TCommandSitPrd(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
