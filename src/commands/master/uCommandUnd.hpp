#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "und": units of measure.
class TCommandUnd : public TCodeTableCommand {
public:
    TCommandUnd(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
