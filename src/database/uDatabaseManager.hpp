#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/uAdaptiveMutex.hpp"
#include "core/uplatform.hpp"
#include "database/uConnectionDiagnostics.hpp"
#include "database/uFailedTargets.hpp"
#include "database/uPgConnection.hpp"

enum TConnectionState { csIdle = 0, csInUse = 1, csError = 2, csReconnecting = 3 };

// Where a borrower wants to connect. An empty Host means the pool's configured host and port.
struct TDbTarget {
    std::string ClientID;
    std::string Database;
    std::string User;
    std::string Password;
    std::string Host;
    int Port = 0;
};

// One pooled connection. Pool fields change only under the pool lock; the connection itself belongs to
// its borrower between borrow and release.
class TConnectionInfo {
public:
    explicit TConnectionInfo(TClock clock = SystemNow) : BlackBox(std::move(clock)) {}

    std::unique_ptr<TPgConnection> Connection;
    bool InUse = false;
    std::string ClientID;
    std::string DatabaseName;
    std::string Host;
    int Port = 0;
    std::string User;
    std::string Password;  // kept for reconnection; never logged
    TSystemTime LastUsed{};
    TSystemTime CreatedAt{};
    TConnectionState State = csIdle;
    int ReconnectAttempts = 0;
    int ConnID = 0;
    std::string LastCommand;
    std::string LastQuery;
    TSystemTime LastSelectAt{};
    int TotalReconnects = 0;
    int TotalCommands = 0;
    int TotalSelects = 0;
    int TotalFailures = 0;
    bool CloseOnRelease = false;    // its client closed while it was borrowed
    bool DiscardOnRelease = false;  // raw SQL ran on it: its session state goes before anyone borrows it again
    TConnBlackBox BlackBox;

    // The open connection; throws when a failed reconnection left none.
    TPgConnection& Conn() {
        if (!Connection) throw TDbError("no connection to the server", "08003", true, false);
        return *Connection;
    }
};

class TDatabaseManager;

// A borrowed connection; gives it back when destroyed.
class TConnectionLease {
public:
    TConnectionLease() = default;
    TConnectionLease(TDatabaseManager* mgr, TConnectionInfo* info) : FMgr(mgr), FInfo(info) {}
    TConnectionLease(TConnectionLease&& o) noexcept : FMgr(o.FMgr), FInfo(o.FInfo) { o.FInfo = nullptr; }
    TConnectionLease& operator=(TConnectionLease&& o) noexcept;
    TConnectionLease(const TConnectionLease&) = delete;
    TConnectionLease& operator=(const TConnectionLease&) = delete;
    ~TConnectionLease() { Release(); }

    explicit operator bool() const { return FInfo != nullptr; }
    TConnectionInfo& Info() const { return *FInfo; }
    TPgConnection& Conn() const { return FInfo->Conn(); }
    void Release() noexcept;
    // Gives up the entry without returning it (the pool handles it itself).
    TConnectionInfo* Detach() noexcept {
        TConnectionInfo* info = FInfo;
        FInfo = nullptr;
        return info;
    }

private:
    TDatabaseManager* FMgr = nullptr;
    TConnectionInfo* FInfo = nullptr;
};

inline constexpr int DEFAULT_MAX_RECONNECT_ATTEMPTS = 3;
inline constexpr int DEFAULT_IDLE_TIMEOUT = 30;
inline constexpr std::chrono::milliseconds CLEANUP_INTERVAL{60000};

// "127.0.0.1" for an empty host or "localhost" in any case; otherwise the host as given.
std::string NormalizeDbHost(const std::string& host);

// The pool's settings.
struct TPoolSettings {
    int MaxConnectionsPerClient = 5;  // consulted by no operation: the pool has no upper bound
    int MaxReconnectAttempts = DEFAULT_MAX_RECONNECT_ATTEMPTS;
    int IdleTimeout = DEFAULT_IDLE_TIMEOUT;  // minutes
    int ConnectTimeoutSec = 10;
    // Connections one database target (host, port, database) may hold, whatever the client; past it an idle
    // one of that target is closed to make room, or the borrower is refused.
    int MaxConnectionsPerDatabase = 50;
    int StatementTimeoutSec = 300;                       // 0 = none
    std::chrono::milliseconds ReconnectPause{1000};      // times the attempt number
    std::chrono::milliseconds FailedConnectPause{1000};  // after a new connection failed
};

// The pooled tenant connections. No lock is held while a connection is opened, tested, reconnected or
// paused for, so one unreachable database never stalls the other tenants.
class TDatabaseManager {
public:
    // diag: the connection log (may be null); the process-wide one by default. The settings are taken here,
    // before the cleanup thread starts, and never change.
    TDatabaseManager(
        std::string host,
        int port,
        TClock clock = SystemNow,
        TConnectionDiagnostics* diag = ConnDiag.get(),
        TPoolSettings settings = {}
    );
    TDatabaseManager(std::string host, int port, TPoolSettings settings)
        : TDatabaseManager(std::move(host), port, SystemNow, ConnDiag.get(), settings) {}
    ~TDatabaseManager();
    TDatabaseManager(const TDatabaseManager&) = delete;
    TDatabaseManager& operator=(const TDatabaseManager&) = delete;

    // Borrows a connection for the target; throws on failure.
    TConnectionLease GetConnection(const TDbTarget& target);
    TConnectionLease GetConnection(
        const std::string& clientID, const std::string& database, const std::string& user, const std::string& password
    );
    void ReleaseConnection(TConnectionInfo* info) noexcept;
    // The borrowed entry is closed when it is given back instead of staying idle in the pool.
    void CloseOnRelease(TConnectionInfo& info);
    // Replaces the connection of a borrowed entry with a fresh one; throws when it cannot connect.
    void RecreateConnection(TConnectionInfo& info);
    void CloseClientConnections(const std::string& clientID);
    // Only that client id's connections to that database: two tenants may use the same client id.
    void CloseClientConnections(const std::string& clientID, const std::string& database);
    void SetDatabaseConfig(const std::string& host, int port);
    void CleanIdleConnections();
    std::string GetStatistics() const;
    // The idle-cleanup thread runs every interval (60 s); a new value takes effect at once.
    void SetCleanupInterval(std::chrono::milliseconds interval);

    // The pool's configured host and port (after the "localhost" rule).
    std::string Host() const;
    int Port() const;

    int ConnectionCount() const;
    int TotalConnectionsCreated() const { return FTotalConnectionsCreated; }
    int TotalConnectionsClosed() const { return FTotalConnectionsClosed; }
    int TotalReconnections() const { return FTotalReconnections; }
    int TotalFailedConnections() const { return FTotalFailedConnections; }
    int DailyLossCount() const { return FDailyLossCount; }
    int CleanupPasses() const { return FCleanupPasses; }
    // Targets that just failed to connect; the older "auth" form's test connection uses it too.
    TFailedTargets& FailedTargets() { return FFailedTargets; }

    const TPoolSettings& Settings() const { return FSettings; }

private:
    TPgConnectParams BuildParams(const TConnectionInfo& info) const;
    // Takes an entry out of the list (FLock held); the caller frees it after unlocking.
    std::unique_ptr<TConnectionInfo> DetachLocked(TConnectionInfo* info);
    TConnectionInfo* FindAvailableConnection(
        const std::string& clientID,
        const std::string& database,
        const std::string& user,
        const std::string& host,
        int port
    );
    // The newest idle entry of the same database, role and password when the database is at its cap (FLock held).
    TConnectionInfo* FindLendableConnectionLocked(const TDbTarget& target, const std::string& host, int port);
    TConnectionLease OpenNewConnection(const TDbTarget& target, const std::string& host, int port);
    // Makes room for one more connection to the target (FLock held): counts it as opening, or returns false.
    // An idle entry of the same target closed to make room is handed out to be freed after unlocking.
    bool ReserveSlotLocked(
        const std::string& host, int port, const std::string& database, std::unique_ptr<TConnectionInfo>& evicted
    );
    void UnreserveSlotLocked(const std::string& host, int port, const std::string& database);
    void UnreserveSlot(const std::string& host, int port, const std::string& database);
    void CloseMatching(const std::string& clientID, const std::string* database);
    bool TestConnection(TConnectionInfo& info);
    bool AttemptReconnection(TConnectionInfo& info);
    void SetState(TConnectionInfo& info, TConnectionState state);
    // A borrowed entry whose reconnection failed: never lent again, freed with its client or when idle.
    void AbandonConnection(TConnectionInfo* info) noexcept;
    void CleanupLoop();

    TClock FClock;
    TConnectionDiagnostics* FDiag;
    const TPoolSettings FSettings;
    mutable TAdaptiveMutex FLock;  // guards FConnections, every entry's pool fields and FHost/FPort
    std::vector<std::unique_ptr<TConnectionInfo>> FConnections;
    std::string FHost;
    int FPort;
    // Connections being opened per target (host, port, database), counted against the cap.
    std::map<std::tuple<std::string, int, std::string>, int> FOpening;
    std::atomic<int> FTotalConnectionsCreated{0};
    std::atomic<int> FTotalConnectionsClosed{0};
    std::atomic<int> FTotalReconnections{0};
    std::atomic<int> FTotalFailedConnections{0};
    std::atomic<int> FDailyLossCount{0};
    std::atomic<int> FCleanupPasses{0};
    TFailedTargets FFailedTargets{TickMs};

    std::mutex FStopLock;  // guards the cleanup thread's wait state
    std::condition_variable FStopCv;
    bool FStopping = false;
    bool FIntervalChanged = false;
    std::chrono::milliseconds FCleanupInterval = CLEANUP_INTERVAL;
    std::thread FCleanupThread;
};

// Process-wide connection number, from 1 upward.
int NextConnID();
