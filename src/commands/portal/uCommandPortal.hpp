#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// Module "portal": the back end of the customer portal. ERP-side actions keep the session company's portal
// settings and its customers' accesses; customer-side actions name the company by the portal's slug and the
// customer by code, on behalf of customers the front end logged in on this session.
class TCommandPortal : public TCommandBase {
public:
    using TCommandBase::TCommandBase;
    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

private:
    // The columns older portal tables lack (the base schema creates the tables), once per database and process.
    void EnsureSchema();

    TServerResponse ProcessConfiguracaoObter(const ordered_json& params);
    TServerResponse ProcessConfiguracaoSalvar(const ordered_json& params);
    TServerResponse ProcessAcessoObter(const ordered_json& params);
    TServerResponse ProcessAcessoSalvar(const ordered_json& params);
    TServerResponse ProcessAcessoBloquear(const ordered_json& params);
    TServerResponse ProcessAutenticar(const ordered_json& params);
    TServerResponse ProcessBranding(const ordered_json& params);
    TServerResponse ProcessProdutosListar(const ordered_json& params);
    TServerResponse ProcessPedidoCriar(const ordered_json& params);
    TServerResponse ProcessPedidosListar(const ordered_json& params);
    TServerResponse ProcessOSListar(const ordered_json& params);
    TServerResponse ProcessOSObter(const ordered_json& params);
    TServerResponse ProcessFinanceiro(const ordered_json& params);
    TServerResponse ProcessDocumentos(const ordered_json& params);
    TServerResponse ProcessDocumentoPDF(const ordered_json& params);

    enum class TRecurso { rcPedidos, rcOS, rcFinanceiro, rcDocumentos };
    // The company of the active portal named by the request's slug, for the customer the request names, once the
    // session holds that customer's login ("Cliente não autenticado no VexaPortal" without it); the portal's
    // feature must be on, else `recusa` is raised.
    int EmpresaDoCliente(const ordered_json& params, TRecurso recurso, std::string_view recusa);
    // The rows of one of the customer's lists (statement bound by idemp and codcli), answered as "items".
    TServerResponse ListaDoCliente(
        const ordered_json& params,
        TRecurso recurso,
        std::string_view recusa,
        const TSql& sql,
        std::string_view mensagem
    );
    // The order steps after the checks.
    TServerResponse CriarPedido(const ordered_json& params, int idemp);

    // Records on the session that this customer of this company logged in (for 12 hours, renewed by a login), with
    // the stamp of the access row's password.
    void RegistrarLogin(int idemp, int codcli, const std::string& marca);
    // Whether the session holds an unexpired login of this customer of this company whose access is still active
    // with the same password; a login that fails the access test is dropped.
    bool ClienteAutenticado(int idemp, int codcli);
    // Drops the session's login of this customer of this company.
    void EncerrarLogin(int idemp, int codcli);
    // Records the login's access time while the row is still active with the password of `marca` (or one the
    // typed password matches, rewritten by another login meanwhile); the stamp the login stands on, or nothing
    // when a block or a new password won.
    std::optional<std::string> ConfirmarAcesso(
        int idemp, int codcli, const std::string& senha, const std::string& marca
    );
    // The session's tenant database (keys the throttle of failed logins).
    std::string TenantDaSessao() const;
};
