#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/uplatform.hpp"

// A customer that the portal front end of a session logged in through the portal, until ExpiresAt.
struct TPortalLogin {
    int Company = 0;
    int Customer = 0;
    TSystemTime ExpiresAt{};
};

// One session. Published as an immutable snapshot: changes replace the object under the manager's lock,
// so a request holding a snapshot never sees it change or freed under it.
struct TClientInfo {
    std::string ClientID;
    std::string Token;
    std::string CompanyName;
    std::string DatabaseName;
    TSystemTime ConnectedAt{};
    TSystemTime LastActivity{};
    std::string UserName;  // the database role its pooled connections use
    int UserID = 0;
    int CompanyID = 0;
    std::string VexaFiscalURL;
    int AmbienteNfe = 0;
    // Set only by the older "auth" form: the role's password was proven, and the session may name its own
    // database host (one of the allowed hosts) and run raw SQL.
    bool LegacyAuth = false;
    std::string DBHost;
    int DBPort = 0;
    // Customers logged in through the portal on this session; they end with it.
    std::vector<TPortalLogin> PortalLogins;
};

using TClientInfoPtr = std::shared_ptr<const TClientInfo>;

// 32 lower-case hex characters from 16 bytes of a CSPRNG.
std::string GenerateSessionToken();

class TClientSessionManager {
public:
    TClientSessionManager(int sessionTimeout, int keepAliveInterval, int maxIdleTime, TClock clock = SystemNow);
    ~TClientSessionManager();
    TClientSessionManager(const TClientSessionManager&) = delete;
    TClientSessionManager& operator=(const TClientSessionManager&) = delete;

    // Older "auth" form: the caller has verified the password.
    std::string AuthenticateClient(
        const std::string& clientID, const std::string& userName, const std::string& databaseName
    );
    // Session of the older "auth" form with its own database target and fiscal settings.
    std::string AuthenticateLegacyClient(TClientInfo info);
    std::string CreateSessionForUser(
        const std::string& clientID,
        int userID,
        int companyID,
        const std::string& companyName,
        const std::string& userName,
        const std::string& databaseName
    );

    bool ValidateToken(const std::string& token);
    TClientInfoPtr GetClientInfo(const std::string& token) const;
    void UpdateActivity(const std::string& token);
    // Validates and, when valid, refreshes in one step; returns the session or null.
    TClientInfoPtr ValidateAndTouch(const std::string& token);
    // Returns the removed session (null when the token was unknown).
    TClientInfoPtr RemoveSession(const std::string& token);
    // Ends every session of one user of one tenant database (deactivated, or its password replaced) but
    // `keepToken`'s; returns how many.
    int RemoveUserSessions(const std::string& databaseName, int userID, const std::string& keepToken = {});

    // Applies a change to a session under the lock (user/company binding, fiscal settings).
    // Returns false when the token is unknown.
    template <typename F>
    bool UpdateSession(const std::string& token, F&& change) {
        const std::lock_guard lock(FLock);
        const auto it = FSessions.find(token);
        if (it == FSessions.end() || ExpiredLocked(it->second)) return false;
        auto copy = std::make_shared<TClientInfo>(*it->second.Info);
        change(*copy);
        copy->LastActivity = it->second.Activity();
        it->second.Info = std::move(copy);
        return true;
    }

    void CleanExpiredSessions();
    void CleanIdleSessions();
    int GetActiveSessionCount() const;
    std::string GetStatistics() const;

    int SessionTimeout() const { return FSessionTimeout; }
    int KeepAliveInterval() const { return FKeepAliveInterval; }
    int MaxIdleTime() const { return FMaxIdleTime; }
    int TotalSessionsCreated() const;
    int TotalSessionsExpired() const;

    void StartCleanupThread();
    void StopCleanupThread();

private:
    // The activity time is touched by every request under the shared lock, hence atomic; the entry stays put
    // in its map node.
    struct TEntry {
        TEntry(std::shared_ptr<const TClientInfo> info, TSystemTime at)
            : Info(std::move(info)), LastActivity(at.time_since_epoch().count()) {}
        std::shared_ptr<const TClientInfo> Info;  // replaced only under the exclusive lock
        std::atomic<TSystemTime::rep> LastActivity;
        TSystemTime Activity() const {
            return TSystemTime(TSystemTime::duration(LastActivity.load(std::memory_order_relaxed)));
        }
        void Touch(TSystemTime at) { LastActivity.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
    };
    std::string AddSession(std::shared_ptr<TClientInfo> info);
    int64_t IdleMinutes(const TEntry& e, TSystemTime now) const;
    // Idle past the limit: gone for every caller, even before a cleanup pass removes it.
    bool ExpiredLocked(const TEntry& e) const { return IdleMinutes(e, FClock()) > FMaxIdleTime; }
    TClientInfoPtr Check(const std::string& token, bool touch);
    void CleanupLoop();

    const int FSessionTimeout;
    const int FKeepAliveInterval;
    const int FMaxIdleTime;
    TClock FClock;

    // Guards FSessions and the two counters. Look-ups, every request's, share it; adding, changing and removing
    // a session take it alone.
    mutable std::shared_mutex FLock;
    std::unordered_map<std::string, TEntry> FSessions;
    int FTotalSessionsCreated = 0;
    int FTotalSessionsExpired = 0;

    std::mutex FStopLock;  // guards FStopping for the cleanup thread's wait
    std::condition_variable FStopCv;
    bool FStopping = false;
    std::thread FCleanupThread;
};
