#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "cstpiscofins": PIS/COFINS tax-situation codes, keyed by the code itself.
class TCommandCSTPISCOFINS : public TCodeTableCommand {
public:
    TCommandCSTPISCOFINS(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
