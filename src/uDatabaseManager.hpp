#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "uPgConnection.hpp"
#include "uplatform.hpp"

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
    bool CloseOnRelease = false;  // its client closed while it was borrowed

    TPgConnection& Conn() { return *Connection; }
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
    TPgConnection& Conn() const { return *FInfo->Connection; }
    void Release() noexcept;

private:
    TDatabaseManager* FMgr = nullptr;
    TConnectionInfo* FInfo = nullptr;
};

class TDatabaseManager {
public:
    TDatabaseManager(std::string host, int port, TClock clock = SystemNow);
    ~TDatabaseManager();
    TDatabaseManager(const TDatabaseManager&) = delete;
    TDatabaseManager& operator=(const TDatabaseManager&) = delete;

    // Borrows a connection for the target; throws on failure.
    TConnectionLease GetConnection(const TDbTarget& target);
    TConnectionLease GetConnection(const std::string& clientID, const std::string& database, const std::string& user,
                                   const std::string& password);
    void ReleaseConnection(TConnectionInfo* info) noexcept;
    // Replaces the connection of a borrowed entry with a fresh one; throws when it cannot connect.
    void RecreateConnection(TConnectionInfo& info);
    void CloseClientConnections(const std::string& clientID);
    void SetDatabaseConfig(const std::string& host, int port);
    void CleanIdleConnections();
    std::string GetStatistics() const;

    // The pool's configured host and port (after the "localhost" rule).
    std::string Host() const;
    int Port() const;

    int MaxConnectionsPerClient = 5;
    int MaxReconnectAttempts = 3;
    int IdleTimeout = 30;  // minutes

private:
    TPgConnectParams BuildParams(const TConnectionInfo& info) const;

    TClock FClock;
    mutable std::mutex FLock;  // guards FConnections, every entry's pool fields, FHost/FPort and the totals
    std::vector<std::unique_ptr<TConnectionInfo>> FConnections;
    std::string FHost;
    int FPort;
    int FTotalConnectionsCreated = 0;
    int FTotalConnectionsClosed = 0;
    int FTotalReconnections = 0;
    int FTotalFailedConnections = 0;
};

// Process-wide connection number, from 1 upward.
int NextConnID();
