#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "server/uTenantShare.hpp"

namespace {
// Takes places for `tenant` until one is refused; the places taken stay in `held`.
size_t FillTenantShare(
    TTenantShare& share,
    const std::string& tenant,
    std::deque<TTenantShare::TSlot>& held,
    const std::string& session = {},
    TTenantShare::TKind kind = TTenantShare::TKind::skCommand
) {
    size_t taken = 0;
    for (;;) {
        try {
            held.emplace_back(share, tenant, session, kind);
        } catch (const TTenantBusy&) {
            return taken;
        }
        ++taken;
    }
}
}  // namespace

TEST(TenantShareTest, SizesFollowTheRequestThreads) {
    struct TCase {
        size_t Threads, Total, PerTenant, Reserved, PerSession;
    };
    const TCase cases[] = {
        {8, 6, 3, 1, 1},
        {32, 24, 12, 6, 6},
        {256, 192, 96, 48, 48},
        {1, 1, 1, 0, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Threads);
        TTenantShare share;
        share.FitRequestThreads(c.Threads);
        EXPECT_EQ(share.Total(), c.Total);
        EXPECT_EQ(share.PerTenant(), c.PerTenant);
        EXPECT_EQ(share.Reserved(), c.Reserved);
        EXPECT_EQ(share.PerSession(), c.PerSession);
    }
}

// One session's commands take at most its own part; the tenant's other sessions take the rest of its share in
// turn, and past it every session of the tenant is refused. Commands that name no session fill the tenant's share.
TEST(TenantShareTest, OneSessionLeavesItsTenantsOtherSessionsServed) {
    struct TCase {
        size_t Threads;
        std::vector<size_t> Taken;  // by sessions "s0", "s1", ... of one tenant, in that order
    };
    const TCase cases[] = {
        {8, {1, 1, 1, 0}},
        {32, {6, 6, 0}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Threads);
        TTenantShare share;
        share.FitRequestThreads(c.Threads);
        std::deque<TTenantShare::TSlot> held;
        for (size_t i = 0; i < c.Taken.size(); ++i)
            EXPECT_EQ(FillTenantShare(share, "t", held, "s" + std::to_string(i)), c.Taken[i]) << "s" << i;
        EXPECT_EQ(FillTenantShare(share, "u", held, "su"), share.PerSession());  // another tenant's session
        held.pop_front();  // s0 gives one back: s0 takes it again, once
        EXPECT_EQ(FillTenantShare(share, "t", held, "s0"), 1u);
        held.clear();
        EXPECT_EQ(FillTenantShare(share, "t", held), share.PerTenant());
    }
}

// A tenant's logins are counted apart, at most as many as all commands: past that they are refused, whatever its
// commands hold, and they take no place of the whole, nor of the tenant's commands.
TEST(TenantShareTest, LoginsCountAgainstTheirTenantsOwnLoginShare) {
    constexpr auto kLogin = TTenantShare::TKind::skLogin;
    for (const size_t threads : {8u, 32u}) {
        SCOPED_TRACE(threads);
        TTenantShare share;
        share.FitRequestThreads(threads);
        std::deque<TTenantShare::TSlot> held;
        EXPECT_EQ(FillTenantShare(share, "t", held, {}, kLogin), share.Total());
        EXPECT_EQ(share.Inside(), 0u);
        EXPECT_EQ(FillTenantShare(share, "t", held, "s1"), share.PerSession());
        EXPECT_EQ(FillTenantShare(share, "u", held, {}, kLogin), share.Total());
        EXPECT_EQ(FillTenantShare(share, "t", held, {}, kLogin), 0u);
        held.clear();
        EXPECT_EQ(FillTenantShare(share, "t", held, "s2", kLogin), share.Total());  // a login has no session
    }
}

// Tenants fill the share in turn: each takes what is left to it, the reserved places go one to each tenant with
// none inside, and nothing is taken past the whole share. Places given back are taken again.
TEST(TenantShareTest, BusyTenantsLeaveEveryOtherTenantAPlace) {
    struct TCase {
        size_t Threads;
        std::vector<size_t> Taken;  // by tenants "t0", "t1", ... in that order
    };
    const TCase cases[] = {
        {8, {3, 2, 1, 0}},
        {32, {12, 6, 1, 1, 1, 1, 1, 1, 0}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Threads);
        TTenantShare share;
        share.FitRequestThreads(c.Threads);
        std::deque<TTenantShare::TSlot> held;
        for (size_t i = 0; i < c.Taken.size(); ++i)
            EXPECT_EQ(FillTenantShare(share, "t" + std::to_string(i), held), c.Taken[i]) << "t" << i;
        EXPECT_EQ(share.Inside(), share.Total());
        // A place given back falls in the reserved part: not for t0, which is inside still, but for a newcomer.
        held.pop_front();
        EXPECT_EQ(FillTenantShare(share, "t0", held), 0u);
        EXPECT_EQ(FillTenantShare(share, "new", held), 1u);
        held.clear();
        EXPECT_EQ(share.Inside(), 0u);
        EXPECT_EQ(FillTenantShare(share, "t1", held), share.PerTenant());
    }
}

TEST(TenantShareTest, UnfittedOrLiftedItNeverRefuses) {
    TTenantShare share;
    std::deque<TTenantShare::TSlot> held;
    for (int i = 0; i < 1000; ++i) held.emplace_back(share, "t");
    EXPECT_EQ(share.Inside(), 1000u);
    // Fitted while they are inside, later ones are refused; lifted again, taken.
    share.FitRequestThreads(8);
    EXPECT_THROW(TTenantShare::TSlot(share, "t"), TTenantBusy);
    EXPECT_THROW(TTenantShare::TSlot(share, "u"), TTenantBusy);
    share.FitRequestThreads(0);
    EXPECT_NO_THROW(TTenantShare::TSlot(share, "u"));
    held.clear();
    EXPECT_EQ(share.Inside(), 0u);
}
