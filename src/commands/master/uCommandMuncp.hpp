#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "muncp": the municipalities, shared by the tenant's companies. Listing and search depart from the
// engine: the listing filters by state or stops at 500 rows, the search joins the states.
class TCommandMuncp : public TCodeTableCommand {
public:
    TCommandMuncp(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);

protected:
    TServerResponse ProcessListar(const ordered_json& params) override;
    TServerResponse ProcessBuscar(const ordered_json& params) override;
};
