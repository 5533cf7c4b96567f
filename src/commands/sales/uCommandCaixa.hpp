#pragma once

#include <optional>
#include <string>

#include "commands/uCommandBase.hpp"

// Module "caixa": cash registers, opening and closing their cash sessions, session lists and statements.
class TCommandCaixa : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessObter(const ordered_json& params);
    TServerResponse ProcessNovo(const ordered_json& params);
    TServerResponse ProcessAlterar(const ordered_json& params);
    TServerResponse ProcessExcluir(const ordered_json& params);
    TServerResponse ProcessCtrlListar(const ordered_json& params);
    TServerResponse ProcessAbrir(const ordered_json& params);
    TServerResponse ProcessFechar(const ordered_json& params);
    TServerResponse ProcessForcarFechar(const ordered_json& params);
    TServerResponse ProcessCorrigirStatus(const ordered_json& params);
    TServerResponse ProcessExtrato(const ordered_json& params);

    // The opening itself; ProcessAbrir answers the database function's "already open" refusal.
    TServerResponse AbrirSessao(int codcx, const ordered_json& params);
    // The register's open session, newest first, in reach of the session.
    std::optional<ordered_json> OpenSession(int codcx);
    // Whether the register belongs to a company whose rows the session may write.
    bool RegisterInReach(int codcx);
};
