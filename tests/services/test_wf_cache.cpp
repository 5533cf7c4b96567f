#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/services/uWorkflowCache.hpp"

namespace {
using namespace std::chrono_literals;

class TWfCacheTest : public ::testing::Test {
protected:
    TWorkflowModelCache::TTimePoint Now{};
    TWorkflowModelCache Cache{[this] { return Now; }};
    static ordered_json Payload(int n) { return {{"modelo", {{"id", n}}}, {"etapas", ordered_json::array()}}; }
};

TEST_F(TWfCacheTest, EntriesLiveThirtyMinutesFromTheirPut) {
    EXPECT_FALSE(Cache.Get("t", 1, 1));
    Cache.Put("t", 1, 1, Payload(1));
    Now += 29min;
    ASSERT_TRUE(Cache.Get("t", 1, 1));
    EXPECT_EQ(*Cache.Get("t", 1, 1), Payload(1));
    Now += 2min;  // 31 minutes after the put: a hit never renewed it
    EXPECT_FALSE(Cache.Get("t", 1, 1));
    EXPECT_EQ(Cache.Count(), 0u);
}

TEST_F(TWfCacheTest, CopiesAreIsolated) {
    ordered_json p = Payload(1);
    Cache.Put("t", 1, 1, p);
    p["modelo"]["id"] = 99;
    ordered_json got = *Cache.Get("t", 1, 1);
    got["etapas"].push_back(1);
    EXPECT_EQ(*Cache.Get("t", 1, 1), Payload(1));
}

TEST_F(TWfCacheTest, EvictsTheOldestPutAndARePutMovesToTheEnd) {
    for (int i = 1; i <= 100; ++i) Cache.Put("t", 1, i, Payload(i));
    ASSERT_TRUE(Cache.Get("t", 1, 1));  // a hit does not move it
    Cache.Put("t", 1, 2, Payload(22));  // a re-put does
    Cache.Put("t", 1, 101, Payload(101));
    EXPECT_EQ(Cache.Count(), 100u);
    EXPECT_FALSE(Cache.Get("t", 1, 1));
    EXPECT_TRUE(Cache.Get("t", 1, 3));
    Cache.Put("t", 1, 102, Payload(102));
    EXPECT_FALSE(Cache.Get("t", 1, 3));
    EXPECT_EQ((*Cache.Get("t", 1, 2))["modelo"]["id"], 22);
}

// The cache lives for the process: a structure past 1 MiB (one text or many small ones) is not kept, and its put
// drops the template's older entry, so a later hit never serves a stale structure.
TEST_F(TWfCacheTest, StructuresPastTheirBoundAreNotKept) {
    ordered_json many = Payload(2);
    for (size_t i = 0; i < TWorkflowModelCache::CACHE_MAX_ENTRY_BYTES / 8; ++i) many["etapas"].push_back(i);
    const struct {
        std::string_view Name;
        ordered_json Big;
    } cases[] = {
        {"one long text", {{"config", std::string(TWorkflowModelCache::CACHE_MAX_ENTRY_BYTES, 'x')}}},
        {"many small values", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Cache.Put("t", 1, 1, Payload(1));
        Cache.Put("t", 1, 1, c.Big);
        EXPECT_FALSE(Cache.Get("t", 1, 1));
    }
    Cache.Put("t", 1, 1, {{"config", std::string(TWorkflowModelCache::CACHE_MAX_ENTRY_BYTES / 2, 'x')}});
    EXPECT_TRUE(Cache.Get("t", 1, 1));
}

TEST_F(TWfCacheTest, TenantsAndInvalidation) {
    Cache.Put("a", 1, 1, Payload(1));
    Cache.Put("b", 1, 1, Payload(2));
    Cache.Invalidate("a", 1, 7);  // absent: nothing changes
    EXPECT_EQ(Cache.Count(), 2u);
    Cache.Invalidate("a", 1, 1);
    EXPECT_FALSE(Cache.Get("a", 1, 1));
    EXPECT_EQ((*Cache.Get("b", 1, 1))["modelo"]["id"], 2);
    Cache.InvalidateAll();
    EXPECT_EQ(Cache.Count(), 0u);
}

// A write of a tenant's templates drops its entries of every company, and a structure loaded before that write (its
// generation read before) is not kept.
TEST_F(TWfCacheTest, ATenantsWriteDropsItsEntriesOfEveryCompany) {
    Cache.Put("t", 1, 4, Payload(1));
    Cache.Put("t", 3, 5, Payload(3));
    Cache.Put("u", 1, 4, Payload(9));
    const uint64_t antes = Cache.Geracao();
    Cache.InvalidateTenant("t");
    EXPECT_FALSE(Cache.Get("t", 1, 4));
    EXPECT_FALSE(Cache.Get("t", 3, 5));
    EXPECT_EQ((*Cache.Get("u", 1, 4))["modelo"]["id"], 9);
    Cache.Put("t", 1, 4, Payload(1), antes);
    EXPECT_FALSE(Cache.Get("t", 1, 4));
    Cache.Put("t", 1, 4, Payload(2), Cache.Geracao());
    EXPECT_EQ((*Cache.Get("t", 1, 4))["modelo"]["id"], 2);
}

TEST_F(TWfCacheTest, CompaniesOfOneTenantKeepTheirOwnEntries) {
    Cache.Put("t", 1, 4, Payload(1));
    EXPECT_FALSE(Cache.Get("t", 3, 4));  // another company never gets the first one's entry
    Cache.Put("t", 3, 4, Payload(3));
    EXPECT_EQ((*Cache.Get("t", 1, 4))["modelo"]["id"], 1);
    Cache.Invalidate("t", 3, 4);
    EXPECT_FALSE(Cache.Get("t", 3, 4));
    EXPECT_TRUE(Cache.Get("t", 1, 4));
}

TEST(WfCacheShared, SeveralThreadsAtOnce) {
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            TWorkflowModelCache& cache = WorkflowCache();  // first use may race: one instance
            for (int i = 0; i < 200; ++i) {
                const std::string tenant = "thr-" + std::to_string(i % 3);
                const int id = (t * 200 + i) % 150;
                if (!cache.Get(tenant, 1, id)) {
                    ++misses;
                    cache.Put(tenant, 1, id, {{"id", id}});
                }
                if (const auto got = cache.Get(tenant, 1, id); got) {
                    EXPECT_EQ((*got)["id"], id);
                }
                if (i % 50 == 0) cache.Invalidate(tenant, 1, id);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_GT(misses.load(), 0);
    EXPECT_LE(WorkflowCache().Count(), TWorkflowModelCache::CACHE_MAX_ENTRIES);
    EXPECT_EQ(&WorkflowCache(), &WorkflowCache());
}
}  // namespace
