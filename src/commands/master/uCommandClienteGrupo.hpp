#pragma once

#include <string>

#include "commands/uCodeTableEngine.hpp"

// Module "clientegrupo": customer groups of a company.
class TCommandClienteGrupo : public TCodeTableCommand {
public:
    TCommandClienteGrupo(TClientSessionManager& sessions, TDatabaseManager& pool, std::string token);
};
