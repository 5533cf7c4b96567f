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

    // Refused before any lookup or hashing: no user holds a longer login (the column's width), and a password is
    // never set longer, so a longer one can only cost the server time.
    static constexpr TTextWidth kLarguraLogin{60};
    static constexpr TTextWidth kLarguraSenha{1024};

private:
    TServerResponse ProcessListarEmpresas(const ordered_json& params);
    TServerResponse ProcessLogin(const ordered_json& params);
    TServerResponse ProcessPdvLogin(const ordered_json& params);
    TServerResponse ProcessTrocarEmpresa(const ordered_json& params);
    TServerResponse ProcessLogout(const ordered_json& params);
    TServerResponse ProcessValidarSessao(const ordered_json& params);
    TServerResponse ProcessObterDadosUsuario(const ordered_json& params);

    // A user whose password was checked: the row (cod, login, nome, email, status) and the stored password as
    // verified (or as this login rewrote it).
    struct TCredencial {
        ordered_json Usuario;
        int Cod = 0;
        std::string Senha;
    };
    // Raises on every refusal. tenant: the database the login is checked in, part of the throttle's key.
    TCredencial ValidarCredenciais(
        const std::string& login, const std::string& senha, int empresaCod, const std::string& tenant
    );
    // Read once the session is open: a reset or a block that committed meanwhile wins, and the login is refused
    // (the caller then ends or unbinds the session). A block or reset after this read ends the session itself.
    // With `tx`, read under its share lock, which holds a reset or block back until the transaction ends.
    void ConfirmarCarimbo(const TCredencial& credencial, const std::string& senha, TTransaction* tx = nullptr);
    // The same for a session just opened for the login, under the share locks; the session ends when it lost.
    void ConfirmarNovaSessao(
        const TCredencial& credencial, const std::string& senha, int empresaCod, const std::string& token
    );
    // Accepts an active row or a group auto-grant; `switching` selects the company switch's messages.
    void CheckCompanyAccess(int userCod, int empresaCod, bool switching);
    // The stored form after the rewrite: the new one, or `stored` when the row changed meanwhile or it failed.
    std::string UpgradeStoredPassword(int userCod, const std::string& stored, const std::string& senha);
    ordered_json CarregarDadosCompletos(int userCod, int empresaCod);
    // Binds the request's session to the user and company once the password and access read under share locks
    // hold, or opens one when the request has no token (confirmed afterwards and ended when it lost).
    std::string BindSession(
        const TCredencial& credencial,
        const std::string& senha,
        int empresaCod,
        const std::string& clientID,
        const std::string& dbUser,
        const std::string& dbName
    );
    // Direct mode for a login without a session, after checking the role and database names.
    void UseDirectTarget(TDirectMode& direct, const std::string& dbUser, const std::string& dbName);
    // The user's row exists and is active.
    bool IsUserActive(int userCod);
};
