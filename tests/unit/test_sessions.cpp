/*
 * Checks the form of session tokens and the life of a session in the manager: creation, idle
 * expiry, cleanup, removal and counting. Time stands still unless a test moves its clock, so
 * expiry can be tried to the minute. Readers get a shared snapshot, which later updates and
 * removals leave untouched.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/uClientSession.hpp"

namespace {
// Starts at the real time and then moves only when a test changes Now. The function returned by Fn
// keeps a pointer to this object, so the clock must stay in place and outlive the manager using
// it.
struct TSessionClock {
    TSystemTime Now = std::chrono::system_clock::now();
    TClock Fn() {
        return [this] { return Now; };
    }
};

TEST(SessionToken, Is32LowerHexAndUnique) {
    // A set drops duplicates, so 200 entries at the end mean that no token came twice.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string t = GenerateSessionToken();
        ASSERT_EQ(t.size(), 32u);
        for (const char c : t) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SessionManager, IdleExpiryAtMoreThan720Minutes) {
    TSessionClock clock;
    TClientSessionManager mgr(1440, 60, 720, clock.Fn());
    const std::string a = mgr.CreateSessionForUser("c1", 1, 2, "Empresa", "role", "db");
    const std::string b = mgr.AuthenticateClient("c2", "role", "db");

    clock.Now += std::chrono::minutes(720);
    EXPECT_TRUE(mgr.ValidateToken(a));  // exactly 720 is still valid
    EXPECT_TRUE(mgr.ValidateToken(a));  // validation alone does not refresh
    // Only b is refreshed at minute 720. One minute later a has been idle for 721 minutes and b
    // for 1.
    mgr.UpdateActivity(b);

    clock.Now += std::chrono::minutes(1);
    EXPECT_FALSE(mgr.ValidateToken(a));
    EXPECT_EQ(mgr.GetClientInfo(a), nullptr);
    EXPECT_TRUE(mgr.ValidateToken(b));
    EXPECT_EQ(mgr.GetActiveSessionCount(), 1);
    // Both ValidateToken and GetClientInfo met the expired session, yet it is counted once.
    EXPECT_EQ(mgr.TotalSessionsExpired(), 1);
}

TEST(SessionManager, CleanupPassRemovesOnlyIdleSessions) {
    TSessionClock clock;
    TClientSessionManager mgr(1440, 60, 720, clock.Fn());
    const std::string old = mgr.AuthenticateClient("c1", "r", "db");
    clock.Now += std::chrono::minutes(600);
    const std::string fresh = mgr.AuthenticateClient("c2", "r", "db");
    // The first session is now 600 + 121 = 721 minutes idle, the second only 121.
    clock.Now += std::chrono::minutes(121);
    mgr.CleanExpiredSessions();
    EXPECT_EQ(mgr.GetClientInfo(old), nullptr);
    EXPECT_NE(mgr.GetClientInfo(fresh), nullptr);
    EXPECT_EQ(mgr.TotalSessionsExpired(), 1);
}

TEST(SessionManager, RemoveAndStatistics) {
    TClientSessionManager mgr(1440, 60, 720);
    const std::string a = mgr.CreateSessionForUser("c", 1, 1, "E", "r", "db");
    const std::string b = mgr.CreateSessionForUser("c", 1, 1, "E", "r", "db");
    EXPECT_NE(a, b);  // two logins, two sessions
    EXPECT_EQ(mgr.GetActiveSessionCount(), 2);
    mgr.RemoveSession(a);
    // Removing an unknown token changes no number: one session stays active and the total below
    // stays at 1.
    mgr.RemoveSession(a);
    EXPECT_EQ(mgr.GetActiveSessionCount(), 1);
    // A session removed by hand counts in this total as well, not only one that ran out of time.
    EXPECT_EQ(mgr.TotalSessionsExpired(), 1);
    EXPECT_EQ(
        mgr.GetStatistics(),
        "Estatísticas do Session Manager:\r\nSessões ativas: 1\r\nTotal criadas: 2\r\nTotal expiradas: 1\r\n"
        "Timeout: 1440 min | Max Idle: 720 min"
    );
}

TEST(SessionManager, SnapshotOutlivesRemovalAndUpdatesReplaceIt) {
    TClientSessionManager mgr(1440, 60, 720);
    const std::string t = mgr.AuthenticateClient("c9", "role", "db");
    const TClientInfoPtr held = mgr.GetClientInfo(t);
    ASSERT_NE(held, nullptr);
    // AuthenticateClient is given no company, so the name is made from the client id.
    EXPECT_EQ(held->CompanyName, "Cliente c9");
    EXPECT_TRUE(mgr.UpdateSession(t, [](TClientInfo& s) {
        s.UserID = 7;
        s.CompanyID = 3;
    }));
    EXPECT_EQ(held->UserID, 0);  // a request's snapshot does not change under it
    // The update is visible only to those who ask again; holders of the older snapshot must fetch
    // a new one to see it.
    EXPECT_EQ(mgr.GetClientInfo(t)->CompanyID, 3);
    mgr.RemoveSession(t);
    EXPECT_EQ(held->ClientID, "c9");  // still alive for its holder
    EXPECT_FALSE(mgr.UpdateSession(t, [](TClientInfo&) {}));
}
}  // namespace
