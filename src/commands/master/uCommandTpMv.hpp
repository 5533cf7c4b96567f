#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "tpmv": stock movement types.
class TCommandTpMv : public TCodeTableCommand {
public:
    TCommandTpMv(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
