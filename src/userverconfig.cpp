/*
 * Reads the server's ini file into one process-wide settings object and answers which database
 * hosts a client may name. LoadServerConfig fills the object field by field without a lock, so it
 * must finish before other threads read the settings. Bad ports stop the load with an exception,
 * whereas a relay lacking its identifier or token is merely switched off.
 */
#include "userverconfig.hpp"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "uRequestPool.hpp"
#include "uinifile.hpp"
#include "uplatform.hpp"

TServerConfig& ServerConfig() {
    static TServerConfig config;
    return config;
}

namespace {
// "DB1, db2;" gives "db1" and "db2": the empty pieces between comma and blank and after the
// semicolon are dropped. The loop also runs at pos == size, where substr is still valid and yields
// an empty piece.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of(",; ", pos);
        if (end == std::string::npos) end = text.size();
        std::string item = TrimCopy(std::string_view(text).substr(pos, end - pos));
        if (!item.empty()) out.push_back(ToLowerAscii(item));
        pos = end + 1;
    }
    return out;
}
}  // namespace

void LoadServerConfig(const std::string& iniPath) {
    TServerConfig& cfg = ServerConfig();
    std::cout << "[Config] Lendo: " << iniPath << '\n';
    std::error_code ec;
    // The error_code form does not throw; the result is only printed, and the load goes ahead
    // either way.
    const bool exists = std::filesystem::exists(iniPath, ec);
    std::cout << "[Config] Arquivo existe: " << (exists ? "True" : "False") << '\n';
    const TIniFile ini = TIniFile::Load(iniPath);

    cfg.LocalDBHost = TrimCopy(ini.ReadString("Database", "Host", ""));
    cfg.LocalDBPort = ini.ReadInteger("Database", "Port", 5432);
    // Presence is kept apart from the value, so a key that is there but blank still counts as
    // configured.
    cfg.LocalDBPasswordConfigured = ini.ValueExists("Database", "Password");
    cfg.LocalDBPassword = ini.ReadString("Database", "Password", "");
    cfg.DefaultRolePassword = ini.ReadString("Database", "DefaultRolePassword", "");
    cfg.ResetPassword = ini.ReadString("Server", "ResetPassword", "");
    // Without the key the list stays as it was; a blank value empties it.
    if (const auto hosts = ini.Find("Database", "AllowedHosts")) cfg.AllowedHosts = SplitList(*hosts);

    const int serverPort = ini.ReadInteger("Server", "Port", 9090);
    if (serverPort < 1 || serverPort > 65535 || cfg.LocalDBPort < 1 || cfg.LocalDBPort > 65535)
        throw std::runtime_error("Porta invalida em vexaserver.ini (1 a 65535).");
    cfg.LocalListenPort = std::to_string(serverPort);
    // hardware_concurrency() may return 0 when the count is unknown. The clamp covers the default
    // as well as a value from the file.
    cfg.RequestThreads = ClampRequestThreads(
        ini.ReadInteger("Server", "RequestThreads", DefaultRequestThreads(std::thread::hardware_concurrency()))
    );
    std::cout << "[Config] RequestThreads: " << cfg.RequestThreads << '\n';

    cfg.RelayEnabled = ini.ReadBool("Relay", "Enabled", false);
    // Reset before the Enabled test, so a disabled relay keeps no identifier or token from an
    // earlier load.
    cfg.RelayHost = kDefaultRelayHost;
    cfg.RelayPort = 4570;
    cfg.RelayEmpresaID.clear();
    cfg.RelayToken.clear();
    cfg.RelayMaxSessions = 50;
    std::cout << "[Config] Relay Enabled lido: " << (cfg.RelayEnabled ? "True" : "False") << '\n';
    if (cfg.RelayEnabled) {
        cfg.RelayHost = TrimCopy(ini.ReadString("Relay", "Host", kDefaultRelayHost));
        cfg.RelayPort = ini.ReadInteger("Relay", "Port", 4570);
        cfg.RelayEmpresaID = TrimCopy(ini.ReadString("Relay", "EmpresaID", ""));
        cfg.RelayToken = TrimCopy(ini.ReadString("Relay", "Token", ""));
        cfg.RelayMaxSessions = ini.ReadInteger("Relay", "MaxSessions", 50);
        if (cfg.RelayMaxSessions < 1) cfg.RelayMaxSessions = 50;
        std::cout << "[Config] Relay EmpresaID: " << cfg.RelayEmpresaID << '\n';
        // Checked before the identifier and token, so an enabled relay with port 0 throws even
        // when those are blank.
        if (cfg.RelayHost.empty() || cfg.RelayPort < 1 || cfg.RelayPort > 65535)
            throw std::runtime_error("Servidor ou porta do relay invalido em vexaserver.ini.");
        if (cfg.RelayEmpresaID.empty() || cfg.RelayToken.empty()) {
            std::cout << "[Config] Relay desabilitado: EmpresaID ou Token vazios\n";
            cfg.RelayEnabled = false;
        }
    }
    std::cout.flush();
}

bool IsAllowedDatabaseHost(const std::string& host) {
    const TServerConfig& cfg = ServerConfig();
    const std::string h = ToLowerAscii(TrimCopy(host));
    if (h.empty()) return false;
    if (!cfg.LocalDBHost.empty() && h == ToLowerAscii(cfg.LocalDBHost)) return true;
    for (const std::string& allowed : cfg.AllowedHosts)
        if (h == allowed) return true;
    return false;
}
