/*
 * Checks when a client session counts as alive and what ending one does. A manual clock shared
 * with the manager moves time past the 720 idle minutes without waiting, and the token from a
 * login is then tried against the reading, binding and refreshing calls. The removal tests use the
 * default clock, because no time has to pass in them.
 */
#include <gtest/gtest.h>

#include "core/uClientSession.hpp"
#include "support/TestClock.hpp"

namespace {
using namespace std::chrono_literals;

// Between its idle expiry and the next cleanup pass a session is already gone: nothing may bind or revive it.
TEST(SessionExpiry, AnExpiredTokenCannotBeBoundOrRefreshedBeforeTheCleanup) {
    // Declared before the manager, so it is destroyed after the object that reads time through it.
    TManualClock clock;
    TClientSessionManager mgr(1440, 60, 720, clock.Fn());
    const std::string token = mgr.AuthenticateClient("estacao", "role", "db");
    clock.Advance(721min);

    // Tried first on purpose: had it refreshed the expired session, the checks that follow would
    // find it alive.
    mgr.UpdateActivity(token);
    EXPECT_EQ(mgr.GetClientInfo(token), nullptr);
    const bool bound = mgr.UpdateSession(token, [](TClientInfo& s) {
        s.UserID = 1;
        s.CompanyID = 1;
    });
    EXPECT_FALSE(bound);
    EXPECT_FALSE(mgr.ValidateToken(token));
    EXPECT_EQ(mgr.GetActiveSessionCount(), 0);
}

TEST(SessionExpiry, ALiveSessionIsStillBoundAndRefreshed) {
    TManualClock clock;
    TClientSessionManager mgr(1440, 60, 720, clock.Fn());
    const std::string token = mgr.AuthenticateClient("estacao", "role", "db");
    clock.Advance(720min);
    EXPECT_TRUE(mgr.UpdateSession(token, [](TClientInfo& s) { s.UserID = 3; }));
    mgr.UpdateActivity(token);
    // 1420 minutes after the login but only 700 after the last activity, so the session lives only
    // if it was refreshed at minute 720.
    clock.Advance(700min);
    const TClientInfoPtr info = mgr.GetClientInfo(token);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->UserID, 3);
}

TEST(SessionExpiry, RemovingReturnsTheSessionOnce) {
    TClientSessionManager mgr(1440, 60, 720);
    const std::string token = mgr.CreateSessionForUser("pdv-maria-1", 2, 1, "", "role", "db_a");
    const TClientInfoPtr removed = mgr.RemoveSession(token);
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(removed->DatabaseName, "db_a");
    // A second removal yields null, so a caller can tie follow-up work to the one call that really
    // ended the session.
    EXPECT_EQ(mgr.RemoveSession(token), nullptr);
}
}  // namespace

namespace {
TEST(SessionExpiry, EndingAUsersSessionsTouchesOnlyThatUserOfThatDatabase) {
    TClientSessionManager mgr(1440, 60, 720);
    const std::string a1 = mgr.CreateSessionForUser("pdv-maria-1", 2, 1, "", "role", "db_a");
    const std::string a2 = mgr.CreateSessionForUser("pdv-maria-3", 2, 3, "", "role", "db_a");
    const std::string otherUser = mgr.CreateSessionForUser("pdv-joao-1", 3, 1, "", "role", "db_a");
    // Same client name and user number as the first session, but in another database: a user
    // number has meaning only within its database.
    const std::string otherDb = mgr.CreateSessionForUser("pdv-maria-1", 2, 1, "", "role", "db_b");
    EXPECT_EQ(mgr.RemoveUserSessions("db_a", 2), 2);
    EXPECT_FALSE(mgr.ValidateToken(a1));
    EXPECT_FALSE(mgr.ValidateToken(a2));
    EXPECT_TRUE(mgr.ValidateToken(otherUser));
    EXPECT_TRUE(mgr.ValidateToken(otherDb));
    // Zero is the UserID of a session not yet bound to a user; none of these has it, so nothing
    // ends.
    EXPECT_EQ(mgr.RemoveUserSessions("db_a", 0), 0);
}
}  // namespace
