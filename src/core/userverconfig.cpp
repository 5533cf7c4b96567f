/*
 * Fills the process-wide ServerConfig and LookupConfig from the INI file, then answers from them
 * which hosts, ports, databases and roles may be used. The checks read whatever the last load left
 * there and take no lock. Bad numbers mostly fall back to a default or are clamped, while an
 * out-of-range port throws. The functions at the end fit thread and connection counts to their
 * limits and to the process's file limit.
 */
#include "core/userverconfig.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "core/uLookupConfig.hpp"
#include "core/uTenantTarget.hpp"
#include "core/uinifile.hpp"
#include "core/uplatform.hpp"

TServerConfig& ServerConfig() {
    static TServerConfig config;
    return config;
}

namespace {
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        // Commas, semicolons and spaces all separate, and the empty items between neighbouring
        // ones are dropped: "DB1; db2:5433" gives "db1" and "db2:5433".
        size_t end = text.find_first_of(",; ", pos);
        if (end == std::string::npos) end = text.size();
        std::string item = TrimCopy(std::string_view(text).substr(pos, end - pos));
        if (!item.empty()) out.push_back(ToLowerAscii(item));
        pos = end + 1;
    }
    return out;
}
}  // namespace

namespace {
// An INI value with an environment override; a blank value keeps the current one.
void ReadSetting(const TIniFile& ini, const char* key, const char* env, std::string& value) {
    std::string v = TrimCopy(ini.ReadString("Lookup", key, ""));
    // A variable that is set replaces the INI text even when blank; value then keeps what it held
    // before.
    if (const char* e = std::getenv(env)) v = TrimCopy(e);
    if (!v.empty()) value = std::move(v);
}
}  // namespace

void LoadLookupConfig(const TIniFile& ini) {
    TLookupConfig& cfg = LookupConfig();
    ReadSetting(ini, "ViaCepURL", "VIACEP_URL", cfg.ViaCepURL);
    ReadSetting(ini, "BrasilApiURL", "BRASILAPI_URL", cfg.BrasilApiURL);
    ReadSetting(ini, "ConsultarPlacaURL", "CONSULTARPLACA_URL", cfg.ConsultarPlacaURL);
    ReadSetting(ini, "ConsultarPlacaEmail", "CONSULTARPLACA_EMAIL", cfg.ConsultarPlacaEmail);
    ReadSetting(ini, "ConsultarPlacaApiKey", "CONSULTARPLACA_APIKEY", cfg.ConsultarPlacaApiKey);
    ReadSetting(ini, "VeiculoCacheDB", "VEICULO_CACHE_DB", cfg.VeiculoCacheDB);
    ReadSetting(ini, "VeiculoCacheRole", "VEICULO_CACHE_ROLE", cfg.VeiculoCacheRole);
}

void LoadServerConfig(const std::string& iniPath) {
    TServerConfig& cfg = ServerConfig();
    std::cout << "[Config] Lendo: " << iniPath << '\n';
    std::error_code ec;
    // The error_code form doesn't throw, and the answer is only printed: a missing file loads as
    // empty and the defaults below apply.
    const bool exists = std::filesystem::exists(iniPath, ec);
    std::cout << "[Config] Arquivo existe: " << (exists ? "True" : "False") << '\n';
    const TIniFile ini = TIniFile::Load(iniPath);

    cfg.LocalDBHost = TrimCopy(ini.ReadString("Database", "Host", ""));
    cfg.LocalDBPort = ini.ReadInteger("Database", "Port", 5432);
    // Tells a password line left blank from no line at all; the text read next is "" in both
    // cases.
    cfg.LocalDBPasswordConfigured = ini.ValueExists("Database", "Password");
    cfg.LocalDBPassword = ini.ReadString("Database", "Password", "");
    cfg.DefaultRolePassword = ini.ReadString("Database", "DefaultRolePassword", "");
    cfg.TerminatorRole = TrimCopy(ini.ReadString("Database", "TerminatorRole", ""));
    cfg.TerminatorPassword = ini.ReadString("Database", "TerminatorPassword", "");
    cfg.ResetPassword = ini.ReadString("Server", "ResetPassword", "");
    // Text that isn't a number takes the default, and a number outside the range takes the nearest
    // limit: "abc" gives 2, "0" gives 1, "100" gives 64.
    cfg.PasswordHashPasses = std::clamp(ini.ReadInteger("Server", "PasswordHashPasses", 2), 1, 64);
    cfg.PasswordHashMemoryKiB = std::clamp(ini.ReadInteger("Server", "PasswordHashMemoryKiB", 65536), 8, 4194304);
    // Only a key that is present replaces the list, so one present but blank empties it, while a
    // missing key leaves the list as it was.
    if (const auto hosts = ini.Find("Database", "AllowedHosts")) cfg.AllowedHosts = SplitList(*hosts);
    if (const auto hosts = ini.Find("TEF", "AllowedHosts")) cfg.TefAllowedHosts = SplitList(*hosts);
    cfg.MaxConnectionsPerDatabase = std::max(1, ini.ReadInteger("Database", "MaxConnectionsPerDatabase", 50));
    // Zero is accepted here and for LockWaitTimeout, while RawStatementTimeout is at least 1.
    cfg.StatementTimeout = std::max(0, ini.ReadInteger("Database", "StatementTimeout", 300));
    cfg.RawStatementTimeout = std::max(1, ini.ReadInteger("Database", "RawStatementTimeout", 30));
    cfg.LockWaitTimeout = std::max(0, ini.ReadInteger("Database", "LockWaitTimeout", 2));

    const int serverPort = ini.ReadInteger("Server", "Port", 9090);
    // Ports aren't clamped: "70000" stops the load, though text that isn't a number has already
    // become the default. The settings assigned above keep their new values when this throws.
    if (serverPort < 1 || serverPort > 65535 || cfg.LocalDBPort < 1 || cfg.LocalDBPort > 65535)
        throw std::runtime_error("Porta invalida em vexaserver.ini (1 a 65535).");
    cfg.LocalListenPort = std::to_string(serverPort);
    // hardware_concurrency may answer 0 when the core count is unknown; DefaultRequestThreads
    // counts that as one core. A configured number passes through the same clamp.
    cfg.RequestThreads = ClampRequestThreads(
        ini.ReadInteger("Server", "RequestThreads", DefaultRequestThreads(std::thread::hardware_concurrency()))
    );
    std::cout << "[Config] RequestThreads: " << cfg.RequestThreads << '\n';
    cfg.MaxConnections = std::max(1, ini.ReadInteger("Server", "MaxConnections", 1000));
    cfg.MaxConnectionsPerAddress = std::max(1, ini.ReadInteger("Server", "MaxConnectionsPerAddress", 32));
    cfg.MaxConnectionsPerSession = std::max(1, ini.ReadInteger("Server", "MaxConnectionsPerSession", 16));
    cfg.MaxConnectionsPerUser = std::max(1, ini.ReadInteger("Server", "MaxConnectionsPerUser", 64));
    cfg.MaxUnauthenticatedConnections = std::max(0, ini.ReadInteger("Server", "MaxUnauthenticatedConnections", 0));
    cfg.LineTimeout = std::max(1, ini.ReadInteger("Server", "LineTimeout", 30));
    cfg.LoginTimeout = std::clamp(ini.ReadInteger("Server", "LoginTimeout", 15), 1, 3600);
    cfg.MaxUnauthenticatedMiB = std::clamp(ini.ReadInteger("Server", "MaxUnauthenticatedMiB", 32), 1, 65536);

    cfg.EmailCurlPath = TrimCopy(ini.ReadString("Email", "CurlPath", "curl"));
    // ReadString gives "" for a key present but blank, so the default has to be applied a second
    // time.
    if (cfg.EmailCurlPath.empty()) cfg.EmailCurlPath = "curl";
    cfg.EmailConnectTimeout = ini.ReadInteger("Email", "ConnectTimeout", 20);
    // A value below 1 goes back to the default instead of being raised to 1: "0" gives 20.
    if (cfg.EmailConnectTimeout < 1) cfg.EmailConnectTimeout = 20;
    cfg.EmailMaxTime = ini.ReadInteger("Email", "MaxTime", 120);
    if (cfg.EmailMaxTime < 1) cfg.EmailMaxTime = 120;
    cfg.PixQrCodeBaseUrl = TrimCopy(ini.ReadString("Pix", "QrCodeBaseUrl", "https://api.qrserver.com"));
    if (cfg.PixQrCodeBaseUrl.empty()) cfg.PixQrCodeBaseUrl = "https://api.qrserver.com";
    cfg.FiscalXmlDiscoBase = TrimCopy(ini.ReadString("Fiscal", "XmlDiscoBase", ""));
    cfg.PortalHost = TrimCopy(ini.ReadString("Portal", "Host", "localhost"));
    if (cfg.PortalHost.empty()) cfg.PortalHost = "localhost";

    cfg.RelayEnabled = ini.ReadBool("Relay", "Enabled", false);
    // Reset first, so that loading again with the relay off leaves no id or token from an earlier
    // load.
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
        // With the relay on, a blank host or a port out of range stops the load; a missing id or
        // token below merely turns the relay off and lets the server configuration finish.
        if (cfg.RelayHost.empty() || cfg.RelayPort < 1 || cfg.RelayPort > 65535)
            throw std::runtime_error("Servidor ou porta do relay invalido em vexaserver.ini.");
        if (cfg.RelayEmpresaID.empty() || cfg.RelayToken.empty()) {
            std::cout << "[Config] Relay desabilitado: EmpresaID ou Token vazios\n";
            cfg.RelayEnabled = false;
        }
    }
    LoadLookupConfig(ini);
    std::cout.flush();
}

namespace {
struct THostPort {
    std::string Host;
    int Port = 0;  // 0: no port of its own
};

// "host", "host:port", "[v6]:port" or a bare IPv6 address ("::1").
THostPort ParseAllowedHost(std::string_view entry) {
    const std::string e = ToLowerAscii(TrimCopy(entry));
    THostPort hp;
    std::string_view portText;
    if (!e.empty() && e.front() == '[') {
        const size_t close = e.find(']');
        // With no closing bracket the entire entry is taken as the host, without a port.
        if (close == std::string::npos) return {e, 0};
        // The brackets are dropped so that the host compares equal to a plain address:
        // "[::1]:5433" gives "::1" and 5433.
        hp.Host = e.substr(1, close - 1);
        if (close + 1 < e.size() && e[close + 1] == ':') portText = std::string_view(e).substr(close + 2);
    } else if (const size_t colon = e.find(':');
               colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
        // Exactly one colon means host and port; two or more mean a bare IPv6 address, which the
        // last branch keeps whole.
        hp.Host = e.substr(0, colon);
        portText = std::string_view(e).substr(colon + 1);
    } else {
        return {e, 0};
    }
    int port = 0;
    const auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // An empty, unreadable or out-of-range port leaves 0, so "db:99999" reads the same as "db".
    if (ec == std::errc() && p == portText.data() + portText.size() && port >= 1 && port <= 65535) hp.Port = port;
    return hp;
}

std::string CanonicalHost(const std::string& host) {
    return ToLowerAscii(TrimCopy(host));
}
}  // namespace

bool IsAllowedDatabaseHost(const std::string& host) {
    const TServerConfig& cfg = ServerConfig();
    const std::string h = CanonicalHost(host);
    // An empty host is refused before any comparison, so a blank entry can't match it.
    if (h.empty()) return false;
    if (!cfg.LocalDBHost.empty() && h == CanonicalHost(cfg.LocalDBHost)) return true;
    for (const std::string& allowed : cfg.AllowedHosts)
        if (h == ParseAllowedHost(allowed).Host) return true;
    return false;
}

bool IsAllowedDatabaseTarget(const std::string& host, int port) {
    if (!IsAllowedDatabaseHost(host)) return false;
    const TServerConfig& cfg = ServerConfig();
    // The local database's port is accepted on every allowed host, even one listed with another
    // port. With LocalDBPort 5432 and the entry "db2:5433", db2 is accepted on 5432 and 5433 and
    // refused on 5434.
    if (port == cfg.LocalDBPort) return true;
    const std::string h = CanonicalHost(host);
    for (const std::string& allowed : cfg.AllowedHosts) {
        const THostPort hp = ParseAllowedHost(allowed);
        if (hp.Port != 0 && hp.Port == port && hp.Host == h) return true;
    }
    return false;
}

bool IsTenantTarget(std::string_view database, std::string_view role) {
    // Both names are lower-cased, and each is tested on its own: one reserved name, as database or
    // as role, is enough to refuse the pair.
    const std::string db = ToLowerAscii(database), papel = ToLowerAscii(role);
    for (const std::string_view own : {"postgres", "template0", "template1"})
        if (db == own || papel == own) return false;
    const TServerConfig& cfg = ServerConfig();
    const TLookupConfig& cache = LookupConfig();
    if (db == ToLowerAscii(cache.VeiculoCacheDB) || papel == ToLowerAscii(cache.VeiculoCacheRole)) return false;
    // With no TerminatorRole configured there is nothing to compare, and the pair is accepted.
    return cfg.TerminatorRole.empty() || papel != ToLowerAscii(cfg.TerminatorRole);
}

bool IsAllowedTefTarget(const std::string& host, int port) {
    constexpr int kTefDefaultPort = 8002;
    const std::string h = CanonicalHost(host);
    if (h.empty()) return false;
    for (const std::string& allowed : ServerConfig().TefAllowedHosts) {
        const THostPort hp = ParseAllowedHost(allowed);
        // Each entry opens one port, its own or else the default: "tef1" accepts 8002 only,
        // "tef1:9000" accepts 9000 only. Unlike the database check, no configured host is added to
        // the list.
        if (hp.Host == h && port == (hp.Port != 0 ? hp.Port : kTefDefaultPort)) return true;
    }
    return false;
}

int ClampRequestThreads(long configured) {
    // Clamped while still a long, so the narrowing to int happens on a value already within the
    // limits.
    return static_cast<int>(std::clamp<long>(configured, kMinRequestThreads, kMaxRequestThreads));
}

int FitConnectionsToFileLimit(int wanted) {
    // Kept for the log, the pools' database connections, peers and files the requests open.
    constexpr rlim_t kKeptAside = 256;
    rlimit files{};
    // When the limit can't be read, the wanted count is returned unchanged.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return wanted;
    if (files.rlim_cur != files.rlim_max) {
        rlimit raised = files;
        // A process may raise its soft limit up to the hard one without privileges. If that fails,
        // the count is fitted to the current soft limit.
        raised.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
    }
    if (files.rlim_cur == RLIM_INFINITY) return wanted;
    // A small limit is halved, as taking 256 away would leave little or nothing: 1024 leaves 768,
    // 400 leaves 200. At 512 both ways give 256.
    const rlim_t room = files.rlim_cur > 2 * kKeptAside ? files.rlim_cur - kKeptAside : files.rlim_cur / 2;
    // Both sides are raised to at least 1, so the answer is never 0: 1000 wanted with room for 768
    // gives 768, and 0 wanted gives 1.
    return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(std::max(wanted, 1)), std::max<rlim_t>(room, 1)));
}

int DefaultRequestThreads(unsigned cores) {
    // Four threads per core before clamping: 8 cores ask for 32, an unknown count (0) asks for 4.
    return ClampRequestThreads(4L * static_cast<long>(std::max(cores, 1u)));
}
