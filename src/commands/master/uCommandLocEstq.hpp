#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "locestq": the stock locations of the session's company, listed with the stock they hold.
class TCommandLocEstq : public TCodeTableCommand {
public:
    TCommandLocEstq(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
