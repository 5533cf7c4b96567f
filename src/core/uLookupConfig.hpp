#pragma once

#include <string>

class TIniFile;

// Public lookup services and the shared plate cache, from [Lookup] of vexaserver.ini with environment overrides.
struct TLookupConfig {
    // Base addresses of the postal-code and plate services.
    std::string ViaCepURL = "https://viacep.com.br";
    std::string BrasilApiURL = "https://brasilapi.com.br";
    std::string ConsultarPlacaURL = "https://api.consultarplaca.com.br";
    // Account and key of the "geral" plate query; no built-in value.
    std::string ConsultarPlacaEmail;
    std::string ConsultarPlacaApiKey;
    // Database and role of the plate cache shared by every tenant; the role logs in with DefaultRolePassword.
    std::string VeiculoCacheDB = "tarlixdsk";
    std::string VeiculoCacheRole = "tarlixdsk";
};

// Filled once at start-up (LoadServerConfig) before any other thread runs.
inline TLookupConfig& LookupConfig() {
    static TLookupConfig config;
    return config;
}

// Reads [Lookup] into LookupConfig(); an environment variable overrides its key, a blank value keeps the default.
void LoadLookupConfig(const TIniFile& ini);
