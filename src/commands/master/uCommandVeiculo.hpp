#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/uCommandBase.hpp"

// The input with every character but the letters A-Z, a-z and the digits removed, letters upper-cased.
std::string NormalizaPlaca(std::string_view s);

// An external plate service: the vehicle of a key as a JSON object, or nothing.
class IVehicleProvider {
public:
    virtual ~IVehicleProvider() = default;
    virtual std::optional<ordered_json> Resolve(std::string_view query, std::string_view searchBy) = 0;
    virtual std::string GetProviderName() const = 0;
};

class TNullVehicleProvider : public IVehicleProvider {
public:
    std::optional<ordered_json> Resolve(std::string_view, std::string_view) override { return std::nullopt; }
    std::string GetProviderName() const override { return "none"; }
};

// The public BrasilAPI vehicle service, no credentials.
class TBrasilAPIProvider : public IVehicleProvider {
public:
    explicit TBrasilAPIProvider(std::string baseUrl, long connectTimeoutMs = 5000, long readTimeoutMs = 8000);
    std::optional<ordered_json> Resolve(std::string_view query, std::string_view searchBy) override;
    std::string GetProviderName() const override { return "brasilapi"; }

private:
    // The service's answer for a normalised plate; a failure raises (Resolve logs it and answers nothing).
    std::optional<ordered_json> Fetch(const std::string& placa) const;

    std::string FBaseUrl;
    long FConnectTimeoutMs;
    long FReadTimeoutMs;
};

// The ConsultarPlaca service with HTTP Basic credentials (account and key).
class TConsultarPlacaProvider : public IVehicleProvider {
public:
    TConsultarPlacaProvider(
        std::string baseUrl,
        std::string email,
        std::string apiKey,
        long connectTimeoutMs = 8000,
        long readTimeoutMs = 12000
    );
    std::optional<ordered_json> Resolve(std::string_view query, std::string_view searchBy) override;
    std::string GetProviderName() const override { return "consultarplaca"; }
    // "Basic " and the Base64 of account ":" key (RFC 7617).
    static std::string BasicAuth(std::string_view email, std::string_view apiKey);

private:
    // The service's answer for a normalised plate; a failure raises (Resolve logs it and answers nothing).
    std::optional<ordered_json> Fetch(const std::string& placa) const;

    std::string FBaseUrl;
    std::string FEmail;
    std::string FApiKey;
    long FConnectTimeoutMs;
    long FReadTimeoutMs;
};

// The outcome of one step of the resolution chain.
struct TVeiculoResolveResult {
    bool Encontrado = false;
    std::string Origem = "none";
    bool ConfirmacaoNecessaria = false;
    ordered_json Dados;  // null when the step has no data
};

// Module "veiculo": resolves a plate, serial or asset tag through the company's service-order history, the plate
// cache shared by every tenant and the company's external plate service; saves vehicles confirmed by the
// operator and lists a customer's vehicles and the orders of a key.
class TCommandVeiculo : public TCommandBase {
public:
    using TCommandBase::TCommandBase;

    TServerResponse Execute(std::string_view command, const ordered_json& params) override;

    static std::string NormalizaQuery(std::string_view s) { return NormalizaPlaca(s); }

private:
    TServerResponse ProcessResolver(const ordered_json& params);
    TServerResponse ProcessSalvar(const ordered_json& params);
    TServerResponse ProcessListarCliente(const ordered_json& params);
    TServerResponse ProcessHistorico(const ordered_json& params);

    TVeiculoResolveResult ResolveLocal(const std::string& key, const std::string& mode);
    TVeiculoResolveResult ResolveCache(const std::string& key);
    std::unique_ptr<IVehicleProvider> GetExternalProvider();
    void SalvarCache(const std::string& key, const ordered_json& dados, std::string_view fonte);
    // body runs on the shared cache database (the session's token set aside meanwhile).
    template <typename F>
    auto OnCache(F&& body);
};
