#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "tipdoc": the document types of the session's company.
class TCommandTipDoc : public TCodeTableCommand {
public:
    TCommandTipDoc(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
