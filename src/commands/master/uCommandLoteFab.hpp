#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "lotefab": the manufacturing lots of the session's company.
class TCommandLoteFab : public TCodeTableCommand {
public:
    TCommandLoteFab(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
