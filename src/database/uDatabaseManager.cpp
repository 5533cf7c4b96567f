/*
 * Lends PostgreSQL connections from a shared pool, capped per host, port and database, and takes
 * them back when a lease ends. A borrow first looks for a matching idle entry, then for one it can
 * take over at the cap, and otherwise reserves a slot and connects. FLock guards the entry list,
 * the entries' shared state and the counts of connections being opened; connecting, querying and
 * closing sockets are kept outside it, so a slow server does not stall other borrowers. An entry
 * marked InUse belongs to its borrower until ReleaseConnection or AbandonConnection clears the
 * mark. A background thread closes entries left idle too long.
 */
#include "database/uDatabaseManager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uStatementCancel.hpp"

namespace {
std::atomic<int> GConnIDCounter{0};

// Entries leave the pool through this list so their sockets close after the pool lock is released.
using TClosingList = std::vector<std::unique_ptr<TConnectionInfo>>;
}  // namespace

std::string NormalizeDbHost(const std::string& host) {
    if (host.empty() || ToLowerAscii(host) == "localhost") return "127.0.0.1";
    return host;
}

// The atomic pre-increment gives the first connection ID 1 and keeps IDs distinct when several
// threads open connections at once.
int NextConnID() {
    return ++GConnIDCounter;
}

// The lease held so far is given back before the new one is taken over, and the source is emptied
// so that only one lease releases the entry. Without the self-assignment test, Release would
// return the connection and leave this lease empty.
TConnectionLease& TConnectionLease::operator=(TConnectionLease&& o) noexcept {
    if (this != &o) {
        Release();
        FMgr = o.FMgr;
        FInfo = o.FInfo;
        o.FInfo = nullptr;
    }
    return *this;
}

// Clearing FInfo makes a second call do nothing, so an entry goes back once even if Release is
// called by hand before the lease ends.
void TConnectionLease::Release() noexcept {
    if (FInfo && FMgr) FMgr->ReleaseConnection(FInfo);
    FInfo = nullptr;
}

TDatabaseManager::TDatabaseManager(
    std::string host, int port, TClock clock, TConnectionDiagnostics* diag, TPoolSettings settings
)
    : FClock(std::move(clock)), FDiag(diag), FSettings(settings), FHost(NormalizeDbHost(host)), FPort(port) {
    const std::string bar(47, '=');
    std::cout << bar << "\nDatabase Manager\n" << bar << '\n';
    std::cout.flush();
    // Started in the body, after the initializer list has set the clock, settings and diagnostics
    // that the thread uses.
    FCleanupThread = std::thread([this] { CleanupLoop(); });
    Logger().Info("Database Manager iniciado");
}

// The cleanup thread is joined before the entries are taken away, since it walks the same list.
// Leases hold plain pointers to the manager and to its entries, so they must be gone before this
// runs.
TDatabaseManager::~TDatabaseManager() {
    Logger().Info("Encerrando Database Manager");
    {
        const std::lock_guard lock(FStopLock);
        FStopping = true;
    }
    FStopCv.notify_all();
    if (FCleanupThread.joinable()) FCleanupThread.join();
    TClosingList closing;
    {
        const std::lock_guard lock(FLock);
        // The swap empties the list under the lock; the sockets then close without it.
        closing.swap(FConnections);
    }
    closing.clear();
    Logger().Info("Database Manager encerrado");
}

// Runs one cleanup pass per elapsed interval, the first after a full interval. FStopLock is held
// except during the pass itself, so a stop or a new interval can be set while connections are
// being closed; the loop condition sees a stop that arrived meanwhile.
void TDatabaseManager::CleanupLoop() {
    std::unique_lock lock(FStopLock);
    while (!FStopping) {
        // The result is false only when the interval ran out with neither flag set, and that is
        // the case that cleans. A changed interval returns true and restarts the wait at its new
        // length without a pass.
        const bool woken = FStopCv.wait_for(lock, FCleanupInterval, [this] { return FStopping || FIntervalChanged; });
        if (FStopping) break;
        if (woken) {
            FIntervalChanged = false;
            continue;
        }
        lock.unlock();
        try {
            CleanIdleConnections();
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would end the process, so a failed pass is
            // logged and the next one is still tried.
            Logger().Error("Erro na thread de limpeza de conexoes", e);
        }
        ++FCleanupPasses;
        lock.lock();
    }
}

void TDatabaseManager::SetCleanupInterval(std::chrono::milliseconds interval) {
    {
        const std::lock_guard lock(FStopLock);
        FCleanupInterval = interval;
        // The wait ignores a wakeup unless its predicate holds; without this flag the new interval
        // would apply only after the old one had run out.
        FIntervalChanged = true;
    }
    FStopCv.notify_all();
}

std::string TDatabaseManager::Host() const {
    const std::lock_guard lock(FLock);
    return FHost;
}

int TDatabaseManager::Port() const {
    const std::lock_guard lock(FLock);
    return FPort;
}

// Counts pool entries, whether borrowed, idle or in csError. Connections still being opened are
// not in the list yet and are not counted.
int TDatabaseManager::ConnectionCount() const {
    const std::lock_guard lock(FLock);
    return static_cast<int>(FConnections.size());
}

TPgConnectParams TDatabaseManager::BuildParams(const TConnectionInfo& info) const {
    TPgConnectParams p;
    p.Host = info.Host;
    p.Port = info.Port;
    p.Database = info.DatabaseName;
    p.User = info.User;
    p.Password = info.Password;
    p.ConnectTimeoutSec = FSettings.ConnectTimeoutSec;
    p.StatementTimeoutSec = FSettings.StatementTimeoutSec;
    const TServerConfig& cfg = ServerConfig();
    // The configured local password replaces the caller's only when a local host is set and a
    // password was configured. The entry keeps the caller's password, which is what later borrows
    // are compared with.
    if (!cfg.LocalDBHost.empty() && cfg.LocalDBPasswordConfigured) p.Password = cfg.LocalDBPassword;
    return p;
}

// Other threads scan State under FLock for the snapshot and the statistics, so even the borrower
// of an entry changes it under the lock.
void TDatabaseManager::SetState(TConnectionInfo& info, TConnectionState state) {
    const std::lock_guard lock(FLock);
    info.State = state;
}

TConnectionLease TDatabaseManager::GetConnection(
    const std::string& clientID, const std::string& database, const std::string& user, const std::string& password
) {
    return GetConnection(TDbTarget{clientID, database, user, password, {}, 0});
}

// Finds an idle entry already belonging to this client, database, role and server. Entries in
// csError are passed over; they stay in the list until they are evicted, closed for their client
// or cleaned up as idle. The caller holds FLock.
TConnectionInfo* TDatabaseManager::FindAvailableConnection(
    const std::string& clientID, const std::string& database, const std::string& user, const std::string& host, int port
) {
    for (const auto& c : FConnections) {
        if (!c->InUse && c->State != csError && c->ClientID == clientID && c->DatabaseName == database &&
            c->User == user && c->Host == host && c->Port == port)
            return c.get();
    }
    return nullptr;
}

// Returns an idle entry of another client only when the database is at its cap; below it the
// result is null and a new connection is opened. With a cap of 3, two entries and one connection
// being opened make 3, so the most recently used idle entry with the same role and password is
// lent.
TConnectionInfo* TDatabaseManager::FindLendableConnectionLocked(
    const TDbTarget& target, const std::string& host, int port
) {
    int count = 0;
    TConnectionInfo* newestIdle = nullptr;
    for (const auto& c : FConnections) {
        if (c->Host != host || c->Port != port || c->DatabaseName != target.Database) continue;
        ++count;
        if (!c->InUse && c->State != csError && c->User == target.User && c->Password == target.Password &&
            (!newestIdle || c->LastUsed > newestIdle->LastUsed))
            newestIdle = c.get();
    }
    // Connections being opened count towards the cap, or several threads connecting at once would
    // each see room and together exceed it.
    if (const auto it = FOpening.find({host, port, target.Database}); it != FOpening.end()) count += it->second;
    return count >= std::max(1, FSettings.MaxConnectionsPerDatabase) ? newestIdle : nullptr;
}

// Reserves the right to open one connection, evicting the least recently used idle entry when the
// cap is reached. With a cap of 3, one opening and two idle entries used at 10:00 and 10:05, the
// 10:00 entry is evicted and opening becomes 2, so the total stays 3. Unlike lending, eviction
// accepts any role and also entries in csError. The evicted entry is handed to the caller, to be
// destroyed after the lock is released. False means every place is borrowed or being opened.
bool TDatabaseManager::ReserveSlotLocked(
    const std::string& host, int port, const std::string& database, std::unique_ptr<TConnectionInfo>& evicted
) {
    int& opening = FOpening[{host, port, database}];
    int count = opening;
    TConnectionInfo* oldestIdle = nullptr;
    for (const auto& c : FConnections) {
        if (c->Host != host || c->Port != port || c->DatabaseName != database) continue;
        ++count;
        if (!c->InUse && (!oldestIdle || c->LastUsed < oldestIdle->LastUsed)) oldestIdle = c.get();
    }
    // A cap of zero or less is treated as 1, so a setting cannot shut a database out entirely.
    if (count >= std::max(1, FSettings.MaxConnectionsPerDatabase)) {
        if (!oldestIdle) {
            // The lookup at the top created a zero count if there was none; it is removed again so
            // that refused requests leave nothing behind in the map.
            if (opening == 0) FOpening.erase({host, port, database});
            return false;
        }
        evicted = DetachLocked(oldestIdle);
    }
    ++opening;
    return true;
}

TConnectionLease TDatabaseManager::GetConnection(const TDbTarget& target) {
    TConnectionInfo* found = nullptr;
    TSystemTime previousUse{};
    std::string host;
    int port = 0;
    std::unique_ptr<TConnectionInfo> evicted;
    {
        const std::lock_guard lock(FLock);
        host = target.Host.empty() ? FHost : NormalizeDbHost(target.Host);
        // The target's port counts only together with its own host. An empty host with port 6000
        // uses the default host and port; a named host with port 0 uses that host with the default
        // port.
        port = (target.Host.empty() || target.Port <= 0) ? FPort : target.Port;
        found = FindAvailableConnection(target.ClientID, target.Database, target.User, host, port);
        if (!found) {
            // At the cap an idle connection of the same role and password is lent to this client: closing one
            // and opening another per borrow made the pool thrash once a tenant had more sessions than the cap.
            found = FindLendableConnectionLocked(target, host, port);
            // The entry now belongs to the new client: its next borrow matches directly, and
            // closing the previous client's connections no longer touches this one.
            if (found) found->ClientID = target.ClientID;
        }
        if (found) {
            // LastUsed is overwritten two lines below, so the earlier time is kept for the borrow
            // record.
            previousUse = found->LastUsed;
            // Set under the same lock as the search, so two threads cannot pick the same entry.
            found->InUse = true;
            found->LastUsed = FClock();
            found->State = csInUse;
            found->LastCommand = ConnDiagCommand;
        } else if (!ReserveSlotLocked(host, port, target.Database, evicted)) {
            Logger().Warningf(
                "Limite de {} conexões atingido | DB: {} | Cliente: {}",
                FSettings.MaxConnectionsPerDatabase,
                target.Database,
                target.ClientID
            );
            throw std::runtime_error("Conexão não disponível");
        }
    }
    if (evicted && FDiag)
        FDiag->LogDestroyed(
            evicted->ConnID,
            evicted->ClientID,
            evicted->DatabaseName,
            "limit",
            evicted->CreatedAt,
            evicted->TotalReconnects,
            evicted->TotalCommands,
            evicted->TotalSelects,
            evicted->TotalFailures
        );
    evicted.reset();  // its socket closes outside the pool lock
    if (!found) return OpenNewConnection(target, host, port);

    // From here the entry is ours: an exception gives it back through the lease.
    TConnectionLease lease(this, found);
    if (FDiag)
        FDiag->LogBorrowed(
            found->ConnID,
            found->ClientID,
            found->DatabaseName,
            found->LastCommand,
            found->CreatedAt,
            previousUse,
            found->TotalCommands,
            found->TotalSelects,
            found->TotalReconnects,
            &found->BlackBox
        );
    // CheckAlive reads what the server already sent (a terminated backend's notice and EOF) without a round trip.
    if (!found->Connection || !found->Connection->CheckAlive()) {
        // A null connection also arrives here, because ReleaseConnection drops one whose cleanup
        // failed. The entry is reconnected in place and keeps its ID and counters.
        if (!AttemptReconnection(*found)) {
            // Ending the lease the normal way would mark the entry csIdle and offer it again;
            // AbandonConnection leaves it in csError instead.
            AbandonConnection(lease.Detach());
            throw std::runtime_error("Não foi possível conectar ao banco de dados");
        }
    }
    return lease;
}

// The caller must have reserved a slot with ReserveSlotLocked. Connecting and testing run without
// FLock, and the entry joins the pool only after the test query succeeds, so other threads never
// find a half-open one. On failure the slot is given back and the original exception reaches the
// caller.
TConnectionLease TDatabaseManager::OpenNewConnection(const TDbTarget& target, const std::string& host, int port) {
    auto fresh = std::make_unique<TConnectionInfo>(FClock);
    fresh->ClientID = target.ClientID;
    fresh->DatabaseName = target.Database;
    fresh->Host = host;
    fresh->Port = port;
    fresh->User = target.User;
    fresh->Password = target.Password;
    fresh->CreatedAt = fresh->LastUsed = FClock();
    // A target that just failed is answered at once, without connecting or pausing again.
    const TPgConnectParams params = BuildParams(*fresh);
    // Built from the final parameters, after any password replacement, so the key describes the
    // login actually attempted.
    const std::string failedKey =
        TFailedTargets::Key(params.Host, params.Port, params.Database, params.User, params.Password);
    try {
        FFailedTargets.ThrowIfRecent(failedKey);
    } catch (...) {
        UnreserveSlot(host, port, target.Database);  // the caller reserved a place for this connection
        throw;
    }
    fresh->ConnID = NextConnID();
    ++FTotalConnectionsCreated;
    if (FDiag) FDiag->LogCreated(fresh->ConnID, fresh->ClientID, fresh->DatabaseName, fresh->CreatedAt);
    fresh->InUse = true;
    fresh->State = csInUse;
    fresh->LastCommand = ConnDiagCommand;
    try {
        fresh->Connection = TPgConnection::Connect(params);
        if (!TestConnection(*fresh)) throw std::runtime_error("Teste de conexao falhou");
    } catch (const std::exception& e) {
        Logger().Error(fmt::format("ERRO ao conectar: {}", e.what()), e);
        ++FTotalFailedConnections;
        FFailedTargets.Remember(failedKey, std::current_exception());
        // The failed connection is destroyed before its slot is given back, so its replacement
        // does not overlap with it.
        fresh.reset();
        UnreserveSlot(host, port, target.Database);
        if (!TRequestCancel::CurrentCancelled())                        // nobody waits for a cancelled request
            std::this_thread::sleep_for(FSettings.FailedConnectPause);  // only this caller waits
        throw;
    }
    const std::lock_guard lock(FLock);
    // Both changes happen under one lock, so the count against the cap stays the same: two entries
    // plus one opening become three entries.
    UnreserveSlotLocked(host, port, target.Database);  // the reserved slot becomes the entry
    FConnections.push_back(std::move(fresh));
    // The list holds owning pointers, so the address in the lease stays valid when the vector
    // grows or other entries are erased. InUse was set before the entry was added, so nobody else
    // can borrow it.
    return TConnectionLease(this, FConnections.back().get());
}

// The record is erased when its count reaches zero, so the map holds only databases with
// connections being opened.
void TDatabaseManager::UnreserveSlotLocked(const std::string& host, int port, const std::string& database) {
    const auto it = FOpening.find({host, port, database});
    if (it != FOpening.end() && --it->second <= 0) FOpening.erase(it);
}

void TDatabaseManager::UnreserveSlot(const std::string& host, int port, const std::string& database) {
    const std::lock_guard lock(FLock);
    UnreserveSlotLocked(host, port, database);
}

// Runs a real round trip to prove the session answers queries. Errors derived from std::exception
// become false and are logged with latency -1; an empty result also gives false, but without a
// ping record.
bool TDatabaseManager::TestConnection(TConnectionInfo& info) {
    if (!info.Connection || !info.Connection->IsConnected()) return false;
    const uint64_t start = TickMs();
    try {
        const TPgResultSet rs = info.Connection->Exec("SELECT 1");
        if (rs.Rows() < 1) return false;
        info.LastSelectAt = FClock();
        ++info.TotalSelects;
        if (FDiag)
            FDiag->LogSelectPing(
                info.ConnID, info.ClientID, static_cast<int64_t>(TickMs() - start), true, &info.BlackBox
            );
        return true;
    } catch (const std::exception& e) {
        Logger().Error(fmt::format("Teste de conexão falhou | Cliente: {} | Erro: {}", info.ClientID, e.what()), e);
        if (FDiag) FDiag->LogSelectPing(info.ConnID, info.ClientID, -1, false, &info.BlackBox);
        return false;
    }
}

void TDatabaseManager::RecreateConnection(TConnectionInfo& info) {
    Logger().Warningf(
        "Recriando conexão (descartando objeto antigo) | Cliente: {} DB: {}", info.ClientID, info.DatabaseName
    );
    // Dropped first, so the old session is not kept beside the new one. If Connect then throws,
    // the entry is left with a null connection, which the next attempt or borrow can handle.
    info.Connection.reset();
    info.Connection = TPgConnection::Connect(BuildParams(info));
    {
        // Still borrowed by the caller, so it counts as in use, not idle.
        const std::lock_guard lock(FLock);
        info.State = csInUse;
        info.ReconnectAttempts = 0;
    }
    ++FTotalReconnections;
    Logger().Infof("Conexão recriada com sucesso | Cliente: {} DB: {}", info.ClientID, info.DatabaseName);
}

// Tries to rebuild the connection of an entry the caller has borrowed, recording each failed
// attempt as a loss. Success leaves the entry in csInUse; running out of attempts leaves it in
// csError and returns false. With a limit of zero or less no attempt is made and it fails at once.
bool TDatabaseManager::AttemptReconnection(TConnectionInfo& info) {
    SetState(info, csReconnecting);
    Logger().Warningf("Reconectando | Cliente: {}", info.ClientID);
    const uint64_t start = TickMs();
    for (int attempt = 1; attempt <= FSettings.MaxReconnectAttempts; ++attempt) {
        try {
            RecreateConnection(info);
            ++info.TotalReconnects;
            ++FTotalReconnections;  // RecreateConnection counted it too: one reconnection counts twice
            if (FDiag)
                FDiag->LogReconnected(
                    info.ConnID, info.ClientID, info.DatabaseName, attempt, static_cast<int64_t>(TickMs() - start)
                );
            return true;
        } catch (const std::exception& e) {
            ++info.TotalFailures;
            if (FDiag) {
                TConnLossInfo loss;
                loss.ConnID = info.ConnID;
                loss.ClientID = info.ClientID;
                loss.Database = info.DatabaseName;
                loss.LastCommand = info.LastCommand;
                loss.LastQuery = info.LastQuery;
                loss.CreatedAt = info.CreatedAt;
                loss.LastUsed = info.LastUsed;
                loss.LastHeartbeatAt = info.LastUsed;
                loss.LastSelectAt = info.LastSelectAt;
                loss.ExcClass = ExceptionClassName(e);
                loss.ExcMsg = e.what();
                loss.Reason = TConnectionDiagnostics::ClassifyReason(loss.ExcClass, loss.ExcMsg);
                loss.Attempt = attempt;
                loss.MaxAttempts = FSettings.MaxReconnectAttempts;
                loss.CommandCount = info.TotalCommands;
                loss.SelectCount = info.TotalSelects;
                loss.Reconnects = info.TotalReconnects;
                loss.Failures = info.TotalFailures;
                FDiag->LogLost(loss, &info.BlackBox);
                ++FDailyLossCount;
            }
            ++info.ReconnectAttempts;
            SetState(info, csReconnecting);
            // The pause grows with the attempt number, and none follows the last attempt. With a
            // limit of 3 the waits are one pause, then two.
            if (attempt < FSettings.MaxReconnectAttempts)
                std::this_thread::sleep_for(FSettings.ReconnectPause * attempt);
        }
    }
    SetState(info, csError);
    ++FTotalFailedConnections;
    Logger().Errorf("Reconexão falhou | Cliente: {}", info.ClientID);
    if (FDiag)
        FDiag->LogReconnectFailed(
            info.ConnID,
            info.ClientID,
            info.DatabaseName,
            "ReconnectFailed",
            "Todas as tentativas esgotadas",
            clrUnknown
        );
    return false;
}

// Moves an entry out of the list and gives its ownership to the caller, which holds FLock and
// should let the entry die only after unlocking. An entry not in the list gives null and leaves
// the closed counter alone.
std::unique_ptr<TConnectionInfo> TDatabaseManager::DetachLocked(TConnectionInfo* info) {
    const auto it =
        std::find_if(FConnections.begin(), FConnections.end(), [info](const auto& c) { return c.get() == info; });
    if (it == FConnections.end()) return nullptr;
    std::unique_ptr<TConnectionInfo> detached = std::move(*it);
    FConnections.erase(it);
    ++FTotalConnectionsClosed;
    return detached;
}

// Ends a borrow whose reconnection failed. The entry stays in the pool as csError, where neither
// search will lend it, unless it was marked for closing meanwhile.
void TDatabaseManager::AbandonConnection(TConnectionInfo* info) noexcept {
    if (!info) return;
    // Declared before the lock guard, so it is destroyed after it: the socket closes once FLock is
    // free.
    std::unique_ptr<TConnectionInfo> closing;
    const std::lock_guard lock(FLock);
    info->InUse = false;
    info->State = csError;
    if (info->CloseOnRelease) closing = DetachLocked(info);
}

// Only marks the entry; the removal happens when the borrower releases or abandons it.
void TDatabaseManager::CloseOnRelease(TConnectionInfo& info) {
    const std::lock_guard lock(FLock);
    info.CloseOnRelease = true;
}

// Cleans the session, records the return and only then offers the entry to others. A connection
// that cannot be cleaned is dropped while its entry remains idle, so the next borrow reconnects
// it.
void TDatabaseManager::ReleaseConnection(TConnectionInfo* info) noexcept {
    if (!info) return;
    // The borrower still owns the entry here, so it is cleaned before anyone else can borrow it.
    if (info->Connection && info->Connection->IsConnected() && info->Connection->InTransaction() &&
        !info->Connection->Rollback()) {
        Logger().Warning("Rollback falhou ao liberar conexão (ignorado)");
        // Its transaction state is unknown: the next borrower gets a fresh connection instead.
        info->Connection.reset();
    }
    if (info->DiscardOnRelease) {
        info->DiscardOnRelease = false;
        // Must follow the rollback, because PostgreSQL refuses DISCARD ALL inside a transaction
        // block. The pointer is tested again since a failed rollback has just cleared it.
        if (info->Connection && !info->Connection->DiscardSession()) {
            Logger().Warning("DISCARD ALL falhou ao liberar conexão (ignorado)");
            info->Connection.reset();
        }
    }
    // Goes up once per release, however many statements the borrower ran. This and the return
    // record come before InUse is cleared, as another thread may change the entry right after
    // that.
    ++info->TotalCommands;
    if (FDiag)
        FDiag->LogReturned(
            info->ConnID, info->ClientID, info->DatabaseName, info->CreatedAt, info->TotalCommands, &info->BlackBox
        );
    // As in AbandonConnection, the order of these two declarations makes the socket close after
    // the lock is released.
    std::unique_ptr<TConnectionInfo> closing;
    const std::lock_guard lock(FLock);
    info->InUse = false;
    info->LastUsed = FClock();
    info->State = csIdle;
    if (info->CloseOnRelease) closing = DetachLocked(info);
}

void TDatabaseManager::CloseClientConnections(const std::string& clientID) {
    CloseMatching(clientID, nullptr);
}

void TDatabaseManager::CloseClientConnections(const std::string& clientID, const std::string& database) {
    CloseMatching(clientID, &database);
}

// Closes a client's idle entries now and marks the borrowed ones for closing at release. A null
// database matches all of the client's databases.
void TDatabaseManager::CloseMatching(const std::string& clientID, const std::string* database) {
    TClosingList closing;
    {
        const std::lock_guard lock(FLock);
        for (auto it = FConnections.end(); it != FConnections.begin();) {
            --it;
            if ((*it)->ClientID != clientID || (database && (*it)->DatabaseName != *database)) continue;
            if ((*it)->InUse) {
                (*it)->CloseOnRelease = true;  // its borrower still uses it; closed at release
                continue;
            }
            closing.push_back(std::move(*it));
            // Walking backwards keeps erasing simple: in A, B, C, erasing B returns the position
            // of C, and the next decrement reaches A.
            it = FConnections.erase(it);
            ++FTotalConnectionsClosed;
        }
    }
    // Covers only the entries closed here; borrowed ones that were just marked are not in the
    // logged number.
    const size_t count = closing.size();
    closing.clear();
    Logger().Infof("{} conexão(ões) fechada(s) | Cliente: {}", count, clientID);
}

void TDatabaseManager::SetDatabaseConfig(const std::string& host, int port) {
    // A configured local host takes precedence, so the new address is ignored. Otherwise the
    // change affects later borrows that name no host; existing entries keep the address they were
    // opened with.
    if (!ServerConfig().LocalDBHost.empty()) return;
    const std::lock_guard lock(FLock);
    FHost = NormalizeDbHost(host);
    FPort = port;
}

void TDatabaseManager::CleanIdleConnections() {
    TClosingList closing;
    int total = 0, inUse = 0, idle = 0, reconnecting = 0;
    {
        const std::lock_guard lock(FLock);
        // Counted before anything is removed, so the snapshot includes the entries this pass is
        // about to close. Entries in csError appear in the total but in none of the three state
        // counts.
        total = static_cast<int>(FConnections.size());
        for (const auto& c : FConnections) {
            if (c->State == csInUse) ++inUse;
            if (c->State == csIdle) ++idle;
            if (c->State == csReconnecting) ++reconnecting;
        }
        // The timeout is in minutes and the comparison is strict. With 30 minutes at 12:00 the
        // cutoff is 11:30: an entry last used at 11:29 is closed, one used at exactly 11:30 stays.
        const auto cutoff = FClock() - std::chrono::minutes(FSettings.IdleTimeout);
        for (auto it = FConnections.end(); it != FConnections.begin();) {
            --it;
            if (!(*it)->InUse && (*it)->LastUsed < cutoff) {
                closing.push_back(std::move(*it));
                it = FConnections.erase(it);
                ++FTotalConnectionsClosed;
            }
        }
    }
    // The detached entries belong to this call alone, so their records can be written without the
    // lock, but before clear destroys the data they report.
    if (FDiag) {
        FDiag->LogPoolSnapshot(total, inUse, idle, reconnecting, FDailyLossCount);
        for (const auto& c : closing)
            FDiag->LogDestroyed(
                c->ConnID,
                c->ClientID,
                c->DatabaseName,
                "idle-timeout",
                c->CreatedAt,
                c->TotalReconnects,
                c->TotalCommands,
                c->TotalSelects,
                c->TotalFailures
            );
    }
    const size_t count = closing.size();
    closing.clear();
    if (count > 0) Logger().Infof("Conexoes idle fechadas: {}", count);
}

// Entries in csReconnecting show up only in the total. Three in use, one idle and one reconnecting
// give 3, 1 and 0 with a total of 5. The remaining figures are running counters, not a count of
// current entries.
std::string TDatabaseManager::GetStatistics() const {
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
        FTotalConnectionsCreated.load(),
        FTotalConnectionsClosed.load(),
        FTotalReconnections.load(),
        FTotalFailedConnections.load()
    );
}
