#pragma once

#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "auth": signs users in, binds a user and a company to a session, switches the company, ends sessions
// and hands the client the data it needs after a login.
class TCommandAuth : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    TServerResponse ProcessListarEmpresas(const ordered_json& params);
    TServerResponse ProcessLogin(const ordered_json& params);
    TServerResponse ProcessPdvLogin(const ordered_json& params);
    TServerResponse ProcessTrocarEmpresa(const ordered_json& params);
    TServerResponse ProcessLogout(const ordered_json& params);
    TServerResponse ProcessValidarSessao(const ordered_json& params);
    TServerResponse ProcessObterDadosUsuario(const ordered_json& params);

    // The user's row (cod, login, nome, email, status); raises on every refusal.
    // tenant: the database the login is checked in, which keys the throttle of failed tries with the login.
    ordered_json ValidarCredenciais(
        const std::string& login, const std::string& senha, int empresaCod, const std::string& tenant
    );
    // Accepts an active row or a group auto-grant; `switching` selects the company switch's messages.
    void CheckCompanyAccess(int userCod, int empresaCod, bool switching);
    void UpgradeStoredPassword(int userCod, const std::string& stored, const std::string& senha);
    ordered_json CarregarDadosCompletos(int userCod, int empresaCod);
    // Binds the request's session to the user and company, or opens one when the request has no token.
    std::string BindSession(
        int userCod, int empresaCod, const std::string& clientID, const std::string& dbUser, const std::string& dbName
    );
    // Direct mode for a login without a session, after checking the role and database names.
    void UseDirectTarget(TDirectMode& direct, const std::string& dbUser, const std::string& dbName);
    // The user's row exists and is active.
    bool IsUserActive(int userCod);
};
