#include <gtest/gtest.h>

#include <string>

#include "commands/uCommandBaseDetail.hpp"

// The statement-plan cache keeps the plans used last, within a count and a size: no sequence of statement texts
// grows it without end (each distinct list length once made a text of its own, 62 MB in 40 requests).
namespace {
using vxbase::TPlanCache;

std::string Text(int n) {
    return "SELECT :a, :b FROM t WHERE id = " + std::to_string(n);
}

TEST(PlanCache, KeepsThePlansUsedLastWithinItsCount) {
    TPlanCache cache(3, size_t{1} << 20);
    const auto first = cache.Get(Text(1));
    cache.Get(Text(2));
    cache.Get(Text(3));
    EXPECT_EQ(cache.Get(Text(1)), first);  // used again: now the latest
    cache.Get(Text(4));                    // the oldest, 2, goes
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Get(Text(1)), first);
    const auto again = cache.Get(Text(2));  // planned anew
    EXPECT_EQ(again->Sql, "SELECT $1, $2 FROM t WHERE id = 2");
    EXPECT_EQ(cache.Size(), 3u);
    for (int i = 0; i < 1000; ++i) cache.Get(Text(100 + i));
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(first->Sql, "SELECT $1, $2 FROM t WHERE id = 1");  // a plan outlives its place in the cache
}

TEST(PlanCache, KeepsWithinItsSize) {
    TPlanCache cache(1000, 4096);
    for (int i = 0; i < 1000; ++i) cache.Get(Text(i) + std::string(200, ' '));
    EXPECT_LE(cache.Bytes(), 4096u);
    EXPECT_GE(cache.Size(), 1u);
    EXPECT_LT(cache.Size(), 20u);
    const std::string huge = Text(0) + std::string(8192, ' ');  // larger than the whole cache: planned, not kept
    EXPECT_EQ(cache.Get(huge)->Names.size(), 2u);
    EXPECT_LE(cache.Bytes(), 4096u);
}
}  // namespace
