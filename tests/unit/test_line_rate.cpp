#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/LineScript.hpp"

namespace {
// One read of the connection: the clock moves by AfterMs, then Lines compact pings arrive together.
struct TRead {
    uint64_t AfterMs;
    int Lines;
};

struct TRateCase {
    std::string_view Name;
    std::vector<TRead> Reads;
    size_t Answered;
    bool Closed;
};

// `lines` reads of one line each, `everyMs` apart.
std::vector<TRead> Steady(int lines, uint64_t everyMs, std::vector<TRead> before = {}) {
    for (int i = 0; i < lines; ++i) before.push_back({everyMs, 1});
    return before;
}

std::vector<TRead> TwentyASecondWithAReadPause() {
    std::vector<TRead> reads = Steady(20, 50);
    reads.push_back({600, 12});  // the server did not read for 0.6 s: twelve lines come in one read
    return Steady(40, 50, reads);
}

TEST(LineRate, ABucketOfThirtyLinesRefilledAtThirtyASecond) {
    const TRateCase cases[] = {
        {"thirty at once are answered, the thirty-first closes", {{0, 31}}, 30, true},
        {"twenty a second with a read pause of 0.6 s stays", TwentyASecondWithAReadPause(), 72, false},
        {"thirty a second for ten seconds stays", Steady(300, 34), 300, false},
        {"a full burst, then a line 10 ms later closes", {{0, 30}, {10, 1}}, 30, true},
        {"a second refills the whole bucket", {{0, 30}, {1000, 30}}, 60, false},
        {"half a second refills half of it", {{0, 30}, {500, 15}}, 45, false},
        {"one line more than half a second gives", {{0, 30}, {500, 16}}, 45, true},
        {"an idle minute keeps no more than thirty", {{0, 1}, {60000, 31}}, 31, true},
    };
    TLineScriptWorld world;
    // Every line carries a live session's token: the connection is past its 15 s login deadline.
    const std::string token = world.Sessions.AuthenticateClient("rate", "rate_role", "rate_db");
    const std::string ping = R"({"command":"ping","token":")" + token + "\"}\n";
    for (const TRateCase& c : cases) {
        SCOPED_TRACE(c.Name);
        uint64_t now = 1'000'000;
        TLineSession lines(world.Sessions, world.Processor, "127.0.0.1", [&now] { return now; });
        size_t answered = 0;
        bool closed = false;
        for (const TRead& read : c.Reads) {
            now += read.AfterMs;
            std::string bytes;
            for (int i = 0; i < read.Lines; ++i) bytes += ping;
            std::string out;
            closed = lines.OnRead(bytes, out) == TLineSession::TResult::Close;
            for (const char ch : out) answered += ch == '\n';
            if (closed) break;
        }
        EXPECT_EQ(answered, c.Answered);
        EXPECT_EQ(closed, c.Closed);
    }
    world.Sessions.RemoveSession(token);
}
}  // namespace
