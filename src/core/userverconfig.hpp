#pragma once

#include <string>
#include <vector>

// Process configuration from vexaserver.ini beside the executable.
struct TServerConfig {
    std::string LocalDBHost;
    int LocalDBPort = 5432;
    std::string LocalDBPassword;
    bool LocalDBPasswordConfigured = false;
    std::string LocalListenPort = "9090";
    // The port this server listens on (TARLIX_PORT or Port), set at start-up; 0 before.
    int ListenPort = 0;
    // Threads that run requests ([Server] RequestThreads, clamped); 0 until the file is read.
    int RequestThreads = 0;
    // Client connections open at once ([Server] MaxConnections); past it a new one is closed at once.
    int MaxConnections = 1000;
    // Caps within it ([Server] of the same names): connections not yet logged in from one address, connections
    // bound to one session, connections not yet logged in from all addresses (0: three quarters of MaxConnections).
    int MaxConnectionsPerAddress = 32;
    int MaxConnectionsPerSession = 16;
    int MaxConnectionsPerUser = 64;  // bound to all sessions of one user
    int MaxUnauthenticatedConnections = 0;
    // MiB that all connections not yet logged in may buffer together ([Server] MaxUnauthenticatedMiB).
    int MaxUnauthenticatedMiB = 32;
    // Seconds a line under way may take from its first byte to its end ([Server] LineTimeout).
    int LineTimeout = 30;
    // Seconds a connection may stay open without logging in ([Server] LoginTimeout).
    int LoginTimeout = 15;
    std::string DefaultRolePassword;
    std::string ResetPassword;
    // Argon2id cost of the password hashes this server makes ([Server] PasswordHashPasses, PasswordHashMemoryKiB):
    // libsodium's interactive limits by default. A stored hash carries its own, so changing them leaves every stored
    // password valid; a stored one cheaper than these is rewritten at the next login.
    int PasswordHashPasses = 2;
    int PasswordHashMemoryKiB = 65536;
    // Hosts besides LocalDBHost that the older "auth" form may name; loopback by default. An entry "host:port"
    // (IPv6 as "[addr]:port") also allows that port; otherwise only LocalDBPort.
    std::vector<std::string> AllowedHosts{"127.0.0.1", "localhost", "::1"};
    // Hosts a request may name as the card service's address ([TEF] AllowedHosts) besides the company's saved one.
    std::vector<std::string> TefAllowedHosts{"127.0.0.1", "localhost", "::1"};
    // Pooled connections one database target (host, port, database) may hold.
    int MaxConnectionsPerDatabase = 50;
    // The role (a member of pg_signal_backend, which tenant roles are not) and password with which the server ends a
    // backend whose statement would not stop at its deadline; empty: the backend's own role.
    std::string TerminatorRole;
    std::string TerminatorPassword;
    // statement_timeout of pooled connections, seconds; 0 = none.
    int StatementTimeout = 300;
    // Seconds a raw statement of the older forms (query, execute) may hold its connection, from its first statement
    // to its answer ([Database] RawStatementTimeout, at least 1).
    int RawStatementTimeout = 30;
    // Seconds a session's command waits for a row or table another request holds before it is rolled back and
    // answered busy; 0 = as long as it takes.
    int LockWaitTimeout = 2;
    bool RelayEnabled = false;
    std::string RelayHost;
    int RelayPort = 4570;
    std::string RelayEmpresaID;
    std::string RelayToken;
    // Concurrent relayed sessions; each holds one of the server's connections.
    int RelayMaxSessions = 50;
    // E-mail through the curl program: the program ("curl" through the search path) and its time-outs in
    // seconds, so a hung SMTP server cannot hold a request thread for ever.
    std::string EmailCurlPath = "curl";
    int EmailConnectTimeout = 20;
    int EmailMaxTime = 120;
    // Base address of the QR-code picture service named in PIX e-mails; the server never calls it.
    std::string PixQrCodeBaseUrl = "https://api.qrserver.com";
    // Folder under which the fiscal XML resolver may search a client's "disco_dir"; empty: never searched.
    std::string FiscalXmlDiscoBase;
    // Public host name under which portal front ends reach this server ([Portal] Host).
    std::string PortalHost = "localhost";
};

// [Server] RequestThreads: default 4 x the cores, at least 8, at most 256.
inline constexpr int kMinRequestThreads = 8;
inline constexpr int kMaxRequestThreads = 256;
int ClampRequestThreads(long configured);
// 4 x the cores, clamped.
int DefaultRequestThreads(unsigned cores);
// Raises the soft limit of open files to the hard one and returns `wanted` client connections, fewer if that limit
// leaves no room for them beside the files and database connections the server keeps.
int FitConnectionsToFileLimit(int wanted);

inline constexpr const char* APP_VERSION = "2.6.0";
inline constexpr const char* BUILD_DATE = "2026/09/25";
inline constexpr const char* BUILD_TIME = "12:58:32";
// Default relay endpoint: a deployment setting, overridden by [Relay] Host.
inline constexpr const char* kDefaultRelayHost = "relay.tarlix.local";

// The loaded configuration; filled once at start-up before any other thread runs.
TServerConfig& ServerConfig();

// Reads the file (printing the "[Config]" lines) into ServerConfig(); throws std::runtime_error on an invalid port.
void LoadServerConfig(const std::string& iniPath);

// Whether the older "auth" form may point its session at this database host (on some port).
bool IsAllowedDatabaseHost(const std::string& host);
// Whether it may point it at this host and port: the configured port, or one listed with the host.
bool IsAllowedDatabaseTarget(const std::string& host, int port);
// Whether a request may point the card service at this host and port ([TEF] AllowedHosts): an entry with a port
// allows that port, one without allows the card service's default port 8002 only.
bool IsAllowedTefTarget(const std::string& host, int port);
