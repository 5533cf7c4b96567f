#pragma once

#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "usuario": the users of a tenant, their module flags and function permissions, and the module flags
// of a company.
class TCommandUsuario : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListar(const ordered_json& params);
    TServerResponse ProcessBuscar(const ordered_json& params);
    TServerResponse ProcessBuscarCompleto(const ordered_json& params);
    TServerResponse ProcessInserir(const ordered_json& params);
    TServerResponse ProcessAtualizar(const ordered_json& params);
    TServerResponse ProcessAtivar(const ordered_json& params);
    TServerResponse ProcessDesativar(const ordered_json& params);
    TServerResponse ProcessAlterarSenha(const ordered_json& params);
    TServerResponse ProcessResetarSenha(const ordered_json& params);
    TServerResponse ProcessSalvarModulos(const ordered_json& params);
    TServerResponse ProcessSalvarFuncao(const ordered_json& params);
    TServerResponse ProcessListarPermissoes(const ordered_json& params);
    TServerResponse ProcessEmpresaModulos(const ordered_json& params);

    // Writes on another user's account, and any change of rights, need the configuration right; another user
    // must share a reachable company with the session, or reach none yet. A code that names no user is refused.
    void RequireRightOver(int targetCod, bool evenOwnAccount);
    // A login that holds the right by its name is refused.
    void RefuseReservedLogin(const std::string& login);
    // A login another user holds (cod: the user renamed, 0 for a new one) is refused with `emUso`.
    void RefuseLoginInUse(const std::string& login, int cod, const std::string& emUso);
    // Ends the live sessions of a user of this tenant (deactivated, or its password replaced by someone else).
    void EndSessionsOf(int userCod);
    TServerResponse SetStatus(const ordered_json& params, bool active);
};
