#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "trib": the tax profiles of the session's company.
class TCommandTrib : public TCodeTableCommand {
public:
    TCommandTrib(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
