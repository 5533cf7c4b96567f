#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// One engine for the small registers that share the six actions listar, buscar, obter, novo, alterar and
// excluir. Each register is a constexpr TCodeTable (commands/uCodeTable.hpp); table and column names come only
// from it, and the engine assembles each statement from those fixed fragments once per process. Values are
// always bound. Includers of a family's header see only this class, not the declaration types.

struct TCodeTable;

// The family class of one register: the router creates it with the session, and it serves the six actions
// of its declaration. A register departing in a whole action overrides that handler.
class TCodeTableCommand : public TCommandBase {
public:
    TCodeTableCommand(
        TClientSessionManager& sessions, TDatabaseManager& pool, std::string token, const TCodeTable& table
    );

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    const TCodeTable& Table() const { return FTable; }

protected:
    virtual TServerResponse ProcessListar(const ordered_json& params);
    virtual TServerResponse ProcessBuscar(const ordered_json& params);
    virtual TServerResponse ProcessObter(const ordered_json& params);
    virtual TServerResponse ProcessNovo(const ordered_json& params);
    virtual TServerResponse ProcessAlterar(const ordered_json& params);
    virtual TServerResponse ProcessExcluir(const ordered_json& params);

private:
    // The company of listing, search and novo: the request's (checked) under csRequest, else the session's; under
    // csSession (every action) a company the request names that the user may not enter is refused.
    int RequestCompany(const ordered_json& params);
    // The key of obter, alterar and excluir as answered (number or code text), or null when it is missing.
    ordered_json ReadKey(const ordered_json& params) const;

    const TCodeTable& FTable;
};
