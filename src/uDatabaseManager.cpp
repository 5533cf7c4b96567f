/*
 * Keeps PostgreSQL connections open and lends each to one borrower at a time. GetConnection reuses
 * an idle entry with the same client, database, user, host and port, or opens a new one, and
 * returns a lease whose end leads to ReleaseConnection. One lock guards the list and its
 * bookkeeping, while connecting and rolling back happen outside it. Entries leave the list when
 * idle too long, when their client closes, or on release if that client closed while they were
 * borrowed.
 */
#include "uDatabaseManager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "ulogger.hpp"
#include "userverconfig.hpp"

namespace {
// Atomic because GetConnection takes a number without holding the pool lock.
std::atomic<int> GConnIDCounter{0};

std::string NormalizeHost(const std::string& host) {
    if (host.empty() || ToLowerAscii(host) == "localhost") return "127.0.0.1";
    return host;
}
}  // namespace

int NextConnID() { return ++GConnIDCounter; }

// The lease held so far goes back to the pool first, then the source is emptied so that only one
// lease releases the entry. Without the self check, assigning a lease to itself would release the
// connection it still holds.
TConnectionLease& TConnectionLease::operator=(TConnectionLease&& o) noexcept {
    if (this != &o) {
        Release();
        FMgr = o.FMgr;
        FInfo = o.FInfo;
        o.FInfo = nullptr;
    }
    return *this;
}

// Clearing FInfo makes a second call do nothing, so an explicit Release() followed by the
// destructor gives the entry back once.
void TConnectionLease::Release() noexcept {
    if (FInfo && FMgr) FMgr->ReleaseConnection(FInfo);
    FInfo = nullptr;
}

TDatabaseManager::TDatabaseManager(std::string host, int port, TClock clock)
    : FClock(std::move(clock)), FHost(NormalizeHost(host)), FPort(port) {
    const std::string bar(47, '=');
    std::cout << bar << "\nDatabase Manager\n" << bar << '\n';
    std::cout.flush();
    Logger().Info("Database Manager iniciado");
}

// Leases keep raw pointers to the manager and its entries, so they must all be gone before this
// runs.
TDatabaseManager::~TDatabaseManager() {
    Logger().Info("Encerrando Database Manager");
    {
        const std::lock_guard lock(FLock);
        FConnections.clear();
    }
    Logger().Info("Database Manager encerrado");
}

std::string TDatabaseManager::Host() const {
    const std::lock_guard lock(FLock);
    return FHost;
}

int TDatabaseManager::Port() const {
    const std::lock_guard lock(FLock);
    return FPort;
}

TPgConnectParams TDatabaseManager::BuildParams(const TConnectionInfo& info) const {
    TPgConnectParams p;
    p.Host = info.Host;
    p.Port = info.Port;
    p.Database = info.DatabaseName;
    p.User = info.User;
    p.Password = info.Password;
    const TServerConfig& cfg = ServerConfig();
    // A password key in the ini replaces the borrower's password when a local host is configured
    // too. The entry itself keeps the borrower's own.
    if (!cfg.LocalDBHost.empty() && cfg.LocalDBPasswordConfigured) p.Password = cfg.LocalDBPassword;
    return p;
}

TConnectionLease TDatabaseManager::GetConnection(
    const std::string& clientID,
    const std::string& database,
    const std::string& user,
    const std::string& password
) {
    // The empty host selects the pool's configured host and port; the 0 is then ignored.
    return GetConnection(TDbTarget{clientID, database, user, password, {}, 0});
}

TConnectionLease TDatabaseManager::GetConnection(const TDbTarget& target) {
    auto fresh = std::make_unique<TConnectionInfo>();
    {
        const std::lock_guard lock(FLock);
        const std::string host = target.Host.empty() ? FHost : NormalizeHost(target.Host);
        const int port = target.Host.empty() ? FPort : target.Port;
        // Entries in csError are passed over, so a connection found dead at release is not lent
        // again.
        for (const auto& c : FConnections) {
            if (!c->InUse && c->State != csError && c->ClientID == target.ClientID &&
                c->DatabaseName == target.Database && c->User == target.User && c->Host == host && c->Port == port) {
                // Marked under the same lock as the search, so two threads cannot borrow one
                // entry.
                c->InUse = true;
                c->State = csInUse;
                c->LastUsed = FClock();
                return TConnectionLease(this, c.get());
            }
        }
        fresh->Host = host;
        fresh->Port = port;
    }
    // Opening is slow: done without the lock so other tenants and pings are not stalled.
    fresh->ClientID = target.ClientID;
    fresh->DatabaseName = target.Database;
    fresh->User = target.User;
    fresh->Password = target.Password;
    fresh->CreatedAt = fresh->LastUsed = FClock();
    fresh->ConnID = NextConnID();
    fresh->InUse = true;
    fresh->State = csInUse;
    // The new entry is not in the list yet, so a failure only needs counting: the entry is freed
    // as the exception leaves. SELECT 1 makes sure the server answers queries before the entry is
    // pooled.
    try {
        fresh->Connection = TPgConnection::Connect(BuildParams(*fresh));
        fresh->Connection->Exec("SELECT 1");
    } catch (const std::exception& e) {
        Logger().Error(fmt::format("ERRO ao conectar: {}", e.what()), e);
        const std::lock_guard lock(FLock);
        ++FTotalFailedConnections;
        throw;
    }
    const std::lock_guard lock(FLock);
    ++FTotalConnectionsCreated;
    // The list holds pointers to entries, so its growth does not move an entry that a lease points
    // to. Two threads that both found nothing idle each add their own.
    FConnections.push_back(std::move(fresh));
    return TConnectionLease(this, FConnections.back().get());
}

// An open transaction is rolled back first, so the next borrower does not inherit it. The state is
// then taken from the connection: alive gives csIdle, lost or null gives csError.
void TDatabaseManager::ReleaseConnection(TConnectionInfo* info) noexcept {
    if (!info) return;
    // The borrower still owns the entry here, so cleaning it needs no lock.
    if (info->Connection && info->Connection->InTransaction() && !info->Connection->Rollback())
        Logger().Warning("Rollback falhou ao liberar conexão (ignorado)");
    const std::lock_guard lock(FLock);
    info->InUse = false;
    info->LastUsed = FClock();
    ++info->TotalCommands;
    info->State = (info->Connection && info->Connection->IsConnected()) ? csIdle : csError;
    if (info->CloseOnRelease) {
        // This destroys the entry, so info must not be used after it.
        std::erase_if(FConnections, [info](const auto& c) { return c.get() == info; });
        ++FTotalConnectionsClosed;
    }
}

// The caller must hold the entry's lease, since the connection is replaced without the lock. If
// connecting throws, Connection stays null and the later release marks the entry csError.
void TDatabaseManager::RecreateConnection(TConnectionInfo& info) {
    Logger().Warningf(
        "Recriando conexão (descartando objeto antigo) | Cliente: {} DB: {}",
        info.ClientID,
        info.DatabaseName
    );
    info.Connection.reset();
    info.Connection = TPgConnection::Connect(BuildParams(info));
    {
        const std::lock_guard lock(FLock);
        // InUse is still true, so GetConnection keeps skipping the entry although its state reads
        // idle.
        info.State = csIdle;
        info.ReconnectAttempts = 0;
        ++FTotalReconnections;
    }
    Logger().Infof("Conexão recriada com sucesso | Cliente: {} DB: {}", info.ClientID, info.DatabaseName);
}

// With three entries of which one is borrowed, two close now and are logged; the third is only
// flagged and closes in ReleaseConnection.
void TDatabaseManager::CloseClientConnections(const std::string& clientID) {
    std::vector<std::unique_ptr<TConnectionInfo>> closing;
    {
        const std::lock_guard lock(FLock);
        for (auto it = FConnections.begin(); it != FConnections.end();) {
            if ((*it)->ClientID != clientID) {
                ++it;
            } else if ((*it)->InUse) {
                (*it)->CloseOnRelease = true;
                ++it;
            } else {
                closing.push_back(std::move(*it));
                it = FConnections.erase(it);
                ++FTotalConnectionsClosed;
            }
        }
    }
    const size_t count = closing.size();
    closing.clear();  // closes the sockets outside the lock
    Logger().Infof("{} conexão(ões) fechada(s) | Cliente: {}", count, clientID);
}

void TDatabaseManager::SetDatabaseConfig(const std::string& host, int port) {
    // A host set in the ini wins, and the call changes nothing. Otherwise only later borrows see
    // the new address; entries for the old one stop matching and go when idle too long.
    if (!ServerConfig().LocalDBHost.empty()) return;
    const std::lock_guard lock(FLock);
    FHost = NormalizeHost(host);
    FPort = port;
}

void TDatabaseManager::CleanIdleConnections() {
    std::vector<std::unique_ptr<TConnectionInfo>> closing;
    {
        const std::lock_guard lock(FLock);
        // With a timeout of 30 at 12:00 the cutoff is 11:30: an entry last used at 11:29 goes, one
        // used at exactly 11:30 stays. The removed connections close when the function returns,
        // after the lock is released.
        const auto cutoff = FClock() - std::chrono::minutes(IdleTimeout);
        for (auto it = FConnections.begin(); it != FConnections.end();) {
            if (!(*it)->InUse && (*it)->LastUsed < cutoff) {
                closing.push_back(std::move(*it));
                it = FConnections.erase(it);
                ++FTotalConnectionsClosed;
            } else {
                ++it;
            }
        }
    }
    if (!closing.empty()) Logger().Infof("Conexoes idle fechadas: {}", closing.size());
}

std::string TDatabaseManager::GetStatistics() const {
    // One lock covers the states and the totals, so the figures belong to the same moment.
    const std::lock_guard lock(FLock);
    int active = 0, idle = 0, error = 0;
    for (const auto& c : FConnections) {
        if (c->State == csInUse) ++active;
        if (c->State == csIdle) ++idle;
        if (c->State == csError) ++error;
    }
    return fmt::format(
        "Database Manager:\r\nAtivas: {} | Idle: {} | Erro: {}\r\nTotal: {} | Criadas: {} | Fechadas: {}\r\n"
        "Reconexoes: {} | Falhas: {}",
        active,
        idle,
        error,
        FConnections.size(),
        FTotalConnectionsCreated,
        FTotalConnectionsClosed,
        FTotalReconnections,
        FTotalFailedConnections
    );
}
