#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "server/uTenantShare.hpp"

namespace {
// Takes places for `tenant` until one is refused; the places taken stay in `held`.
size_t FillTenantShare(TTenantShare& share, const std::string& tenant, std::deque<TTenantShare::TSlot>& held) {
    size_t taken = 0;
    for (;;) {
        try {
            held.emplace_back(share, tenant);
        } catch (const TTenantBusy&) {
            return taken;
        }
        ++taken;
    }
}
}  // namespace

TEST(TenantShareTest, SizesFollowTheRequestThreads) {
    struct TCase {
        size_t Threads, Total, PerTenant, Reserved;
    };
    const TCase cases[] = {
        {8, 6, 3, 1},
        {32, 24, 12, 6},
        {256, 192, 96, 48},
        {1, 1, 1, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Threads);
        TTenantShare share;
        share.FitRequestThreads(c.Threads);
        EXPECT_EQ(share.Total(), c.Total);
        EXPECT_EQ(share.PerTenant(), c.PerTenant);
        EXPECT_EQ(share.Reserved(), c.Reserved);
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
