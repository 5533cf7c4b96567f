/*
 * Keeps the server's logged-in sessions in memory, keyed by a random token. The creating methods
 * fill a session object and hand it to one shared step that stamps, publishes and counts it;
 * look-ups then return shared pointers to constant snapshots. Idle time alone decides expiry, and
 * it is tested on look-up as well as by a background thread that runs a cleanup pass each minute.
 * Look-ups and activity updates hold the session lock shared, while adding, replacing or removing
 * entries needs it exclusively. The cleanup thread's stop flag has a lock of its own, so stopping
 * does not contend with requests.
 */
#include "core/uClientSession.hpp"

#include <openssl/rand.h>

#include <iostream>
#include <stdexcept>
#include <vector>

#include "core/ulogger.hpp"

std::string GenerateSessionToken() {
    unsigned char bytes[16];
    // Without random bytes no token is issued: the exception reaches the caller before a session
    // is stored.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Falha ao gerar token de sessão");
    static constexpr char kHexLower[] = "0123456789abcdef";
    std::string token(32, '0');
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // Two characters per byte, high half first: 0xA7 becomes "a7".
        token[2 * i] = kHexLower[bytes[i] >> 4];
        token[2 * i + 1] = kHexLower[bytes[i] & 15];
    }
    return token;
}

TClientSessionManager::TClientSessionManager(int sessionTimeout, int keepAliveInterval, int maxIdleTime, TClock clock)
    : FSessionTimeout(sessionTimeout),
      FKeepAliveInterval(keepAliveInterval),
      FMaxIdleTime(maxIdleTime),
      FClock(std::move(clock)) {
    const std::string bar(47, '=');
    std::cout << bar << "\nIniciando Client Session Manager\n" << bar << '\n';
    std::cout.flush();
    // Started in the constructor body, when the members the thread uses are already initialised.
    StartCleanupThread();
    Logger().Info("Client Session Manager iniciado");
}

TClientSessionManager::~TClientSessionManager() {
    Logger().Info("Encerrando Client Session Manager");
    // The thread is joined before the sessions go, since it walks them, and because destroying a
    // joinable std::thread ends the process.
    StopCleanupThread();
    {
        const std::lock_guard lock(FLock);
        FSessions.clear();
    }
    Logger().Info("Client Session Manager encerrado");
}

std::string TClientSessionManager::AddSession(std::shared_ptr<TClientInfo> info) {
    const TSystemTime now = FClock();
    // The object is still private to this call, so it can be written without the lock; once in the
    // map it is seen only as const.
    info->Token = GenerateSessionToken();
    info->ConnectedAt = now;
    info->LastActivity = now;
    std::string token = info->Token;
    const std::lock_guard lock(FLock);
    // try_emplace leaves an existing entry alone, so a repeated token would otherwise keep the
    // former session.
    FSessions.erase(token);
    FSessions.try_emplace(token, std::move(info), now);
    ++FTotalSessionsCreated;
    return token;
}

std::string TClientSessionManager::AuthenticateClient(
    const std::string& clientID, const std::string& userName, const std::string& databaseName
) {
    TClientInfo info;
    info.ClientID = clientID;
    info.UserName = userName;
    info.DatabaseName = databaseName;
    return AuthenticateLegacyClient(std::move(info));
}

std::string TClientSessionManager::AuthenticateLegacyClient(TClientInfo info) {
    auto ptr = std::make_shared<TClientInfo>(std::move(info));
    // Replaces whatever company name the caller supplied: client "42" becomes "Cliente 42".
    ptr->CompanyName = "Cliente " + ptr->ClientID;
    return AddSession(std::move(ptr));
}

std::string TClientSessionManager::CreateSessionForUser(
    const std::string& clientID,
    int userID,
    int companyID,
    const std::string& companyName,
    const std::string& userName,
    const std::string& databaseName
) {
    auto info = std::make_shared<TClientInfo>();
    info->ClientID = clientID;
    info->UserID = userID;
    info->CompanyID = companyID;
    info->CompanyName = companyName;
    info->UserName = userName;
    info->DatabaseName = databaseName;
    std::string token = AddSession(std::move(info));
    Logger().Infof("Sessão PDV criada | ClientID: {} | UserID: {} | CompanyID: {}", clientID, userID, companyID);
    return token;
}

// Whole minutes, rounded down: with a limit of 30, a session idle for 30 min 59 s is still valid
// and expires at 31 min. If the clock steps back the result is zero or negative, which counts as
// active.
int64_t TClientSessionManager::IdleMinutes(const TEntry& e, TSystemTime now) const {
    return std::chrono::duration_cast<std::chrono::minutes>(now - e.Activity()).count();
}

// Looks the token up twice at most. The usual case, a live session, ends under the shared lock; an
// expired one needs the exclusive lock, which a std::shared_mutex cannot upgrade to, so the lock
// is released and the whole test repeated.
TClientInfoPtr TClientSessionManager::Check(const std::string& token, bool touch) {
    if (token.empty()) return nullptr;
    {
        const std::shared_lock lock(FLock);
        const auto it = FSessions.find(token);
        if (it == FSessions.end()) return nullptr;
        const TSystemTime now = FClock();
        if (IdleMinutes(it->second, now) <= FMaxIdleTime) {
            // Allowed under the shared lock because the time is atomic and the map itself does not
            // change.
            if (touch) it->second.Touch(now);
            return it->second.Info;
        }
    }
    // Expired: removed under the exclusive lock, unless another request touched or removed it meanwhile.
    std::string expiredClient;
    int64_t idle = 0;
    {
        const std::lock_guard lock(FLock);
        // The earlier iterator may have been invalidated while no lock was held, hence a new
        // search.
        const auto it = FSessions.find(token);
        if (it == FSessions.end()) return nullptr;
        const TSystemTime now = FClock();
        idle = IdleMinutes(it->second, now);
        if (idle <= FMaxIdleTime) {
            if (touch) it->second.Touch(now);
            return it->second.Info;
        }
        // Copied before the erase destroys the entry, so that the warning can be logged after the
        // lock is released.
        expiredClient = it->second.Info->ClientID;
        FSessions.erase(it);
        ++FTotalSessionsExpired;
    }
    Logger().Warningf("Token expirado por inatividade | Cliente: {} | Idle: {} min", expiredClient, idle);
    return nullptr;
}

bool TClientSessionManager::ValidateToken(const std::string& token) {
    return Check(token, false) != nullptr;
}

TClientInfoPtr TClientSessionManager::ValidateAndTouch(const std::string& token) {
    return Check(token, true);
}

TClientInfoPtr TClientSessionManager::GetClientInfo(const std::string& token) const {
    // The stored snapshot itself, whose LastActivity is that of its last change: a copy per call only to carry
    // the current activity time cost every request an allocation and a copy of the session under the lock, and
    // no reader uses that time.
    const std::shared_lock lock(FLock);
    const auto it = FSessions.find(token);
    if (it == FSessions.end() || ExpiredLocked(it->second)) return nullptr;
    return it->second.Info;
}

void TClientSessionManager::UpdateActivity(const std::string& token) {
    const std::shared_lock lock(FLock);
    const auto it = FSessions.find(token);
    // An expired session is not revived here, even if the cleanup has yet to remove it.
    if (it != FSessions.end() && !ExpiredLocked(it->second)) it->second.Touch(FClock());
}

// Does not test for expiry, so a session that is idle past the limit but still stored is returned
// too.
TClientInfoPtr TClientSessionManager::RemoveSession(const std::string& token) {
    const std::lock_guard lock(FLock);
    const auto it = FSessions.find(token);
    if (it == FSessions.end()) return nullptr;
    TClientInfoPtr removed = std::move(it->second.Info);
    FSessions.erase(it);
    // The expired total counts every kind of removal, not just idleness.
    ++FTotalSessionsExpired;
    return removed;
}

int TClientSessionManager::RemoveUserSessions(
    const std::string& databaseName, int userID, const std::string& keepToken
) {
    // Sessions created without a user have UserID 0; a call with 0 must not end them.
    if (userID < 1) return 0;
    const std::lock_guard lock(FLock);
    int removed = 0;
    for (auto it = FSessions.begin(); it != FSessions.end();) {
        // The database is compared too, as the same user number in another tenant database is
        // another user.
        if (it->second.Info->UserID == userID && it->second.Info->DatabaseName == databaseName &&
            (keepToken.empty() || it->first != keepToken)) {
            it = FSessions.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    FTotalSessionsExpired += removed;
    return removed;
}

// Collects candidates under the shared lock, so requests keep running during the full scan, then
// takes the exclusive lock only when there is something to remove.
void TClientSessionManager::CleanExpiredSessions() {
    std::vector<std::string> expired;
    {
        const std::shared_lock lock(FLock);
        const TSystemTime now = FClock();
        for (const auto& [token, entry] : FSessions)
            if (IdleMinutes(entry, now) > FMaxIdleTime) expired.push_back(token);
    }
    if (expired.empty()) return;
    // Removed only if still idle: a request may have touched one since the scan.
    const std::lock_guard lock(FLock);
    const TSystemTime now = FClock();
    for (const std::string& token : expired) {
        const auto it = FSessions.find(token);
        if (it == FSessions.end() || IdleMinutes(it->second, now) <= FMaxIdleTime) continue;
        FSessions.erase(it);
        ++FTotalSessionsExpired;
    }
}

// The same pass under a second name, as idle time is the only expiry rule.
void TClientSessionManager::CleanIdleSessions() {
    CleanExpiredSessions();
}

int TClientSessionManager::GetActiveSessionCount() const {
    const std::shared_lock lock(FLock);
    // Includes sessions already past the idle limit that no look-up or cleanup pass has removed
    // yet.
    return static_cast<int>(FSessions.size());
}

int TClientSessionManager::TotalSessionsCreated() const {
    const std::shared_lock lock(FLock);
    return FTotalSessionsCreated;
}

int TClientSessionManager::TotalSessionsExpired() const {
    const std::shared_lock lock(FLock);
    return FTotalSessionsExpired;
}

std::string TClientSessionManager::GetStatistics() const {
    const std::shared_lock lock(FLock);
    return fmt::format(
        "Estatísticas do Session Manager:\r\nSessões ativas: {}\r\nTotal criadas: {}\r\nTotal expiradas: {}\r\n"
        "Timeout: {} min | Max Idle: {} min",
        FSessions.size(),
        FTotalSessionsCreated,
        FTotalSessionsExpired,
        FSessionTimeout,
        FMaxIdleTime
    );
}

void TClientSessionManager::StartCleanupThread() {
    // Assigning to a std::thread that is still joinable ends the process, so a second start is
    // ignored.
    if (FCleanupThread.joinable()) return;
    {
        const std::lock_guard lock(FStopLock);
        // Cleared so that the thread can be started again after a stop; otherwise the new loop
        // would leave at its first wait.
        FStopping = false;
    }
    FCleanupThread = std::thread([this] { CleanupLoop(); });
}

// May be called repeatedly, since a joined thread is no longer joinable. It must not run on the
// cleanup thread itself, which cannot join itself.
void TClientSessionManager::StopCleanupThread() {
    {
        const std::lock_guard lock(FStopLock);
        // Set under the lock so the change cannot fall between the waiting thread's test of the
        // flag and its sleep, where the notification would be missed.
        FStopping = true;
    }
    FStopCv.notify_all();
    if (FCleanupThread.joinable()) FCleanupThread.join();
}

void TClientSessionManager::CleanupLoop() {
    constexpr auto kInterval = std::chrono::seconds(60);
    std::unique_lock lock(FStopLock);
    // wait_for returns the flag: false after 60 seconds without a stop, which runs a pass, and
    // true as soon as a stop is signalled, which ends the loop.
    while (!FStopCv.wait_for(lock, kInterval, [this] { return FStopping; })) {
        // Released during the pass so that StopCleanupThread can set the flag without waiting for
        // it.
        lock.unlock();
        try {
            CleanExpiredSessions();
            CleanIdleSessions();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process; the loop logs it and
            // tries again at the next interval.
            Logger().Error("Erro na thread de limpeza de sessoes", e);
        } catch (...) {
            Logger().Error("Erro na thread de limpeza de sessoes");
        }
        lock.lock();
    }
}
