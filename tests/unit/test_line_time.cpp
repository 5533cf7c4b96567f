/*
 * Drives TLineSession with a hand-moved clock and scripted reads, to pin down when a line still
 * arriving becomes overdue and what a token gate's refusal does to a connection. In the timing
 * test each step moves the clock, feeds bytes if there are some, then queries the deadline, which
 * runs from the first byte of the unfinished line. The gate test sends the same token through two
 * connections, one admitted and one refused, and checks that the session itself survives both.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/LineScript.hpp"

namespace {
// The clock moves by AfterMs, then Bytes arrive (none: the clock only moves); then the line under way is overdue
// or not.
struct TLineStep {
    uint64_t AfterMs;
    std::string Bytes;
    // Expected state after the clock has moved and the bytes, if there are some, were read.
    bool Overdue;
};

struct TLineTimeCase {
    std::string_view Name;
    std::vector<TLineStep> Steps;
};

TEST(LineTime, ALineMustEndThirtySecondsAfterItsFirstByte) {
    TLineScriptWorld world;
    const std::string token = world.Sessions.AuthenticateClient("linha", "linha_role", "linha_db");
    const std::string ping = R"({"command":"ping","token":")" + token + "\"}";
    // The first ten characters are {"command" so the cut leaves a line with no end; rest completes
    // it and adds the line feed.
    const std::string half = ping.substr(0, 10);
    const std::string rest = ping.substr(10) + "\n";
    // In the trickle row the last byte comes at 20000 ms, yet the line is fine at 29999 and
    // overdue at 30000, counted from the first byte. In the row after next, the second line starts
    // at 20000, so it is overdue at 50000.
    const TLineTimeCase cases[] = {
        {"half a line is not overdue a millisecond before 30 s", {{0, half, false}, {29999, "", false}}},
        {"half a line is overdue at 30 s", {{0, half, false}, {30000, "", true}}},
        {"a trickle does not move the deadline",
         {{0, "{", false}, {10000, "\"", false}, {10000, "c", false}, {9999, "", false}, {1, "", true}}},
        {"an ended line stops the clock", {{0, half, false}, {29000, rest, false}, {60000, "", false}}},
        {"the next line's time starts at its own first byte",
         {{0, half, false}, {20000, rest + half, false}, {29999, "", false}, {1, "", true}}},
        {"whole lines alone start no clock", {{0, ping + "\n" + ping + "\n", false}, {60000, "", false}}},
    };
    for (const TLineTimeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        uint64_t now = 1'000'000;
        TLineSession lines(world.Sessions, world.Processor, "127.0.0.1", [&now] { return now; });
        std::string bound;
        // This ping carries the token, so the connection is authenticated before the steps move
        // the clock by as much as a minute.
        ASSERT_EQ(lines.OnRead(ping + "\n", bound), TLineSession::TResult::Continue);  // past the login deadline later
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            SCOPED_TRACE(i);
            const TLineStep& step = c.Steps[i];
            now += step.AfterMs;
            std::string out;
            // With no bytes OnRead is skipped, so LineOverdue has to notice the passing time from
            // the clock alone.
            if (!step.Bytes.empty()) {
                ASSERT_EQ(lines.OnRead(step.Bytes, out), TLineSession::TResult::Continue);
            }
            EXPECT_EQ(lines.LineOverdue(), step.Overdue);
            // A deadline of zero stands for no line under way, so it must be zero exactly when
            // nothing is buffered.
            EXPECT_EQ(lines.LineDeadline() != 0, lines.Buffered() != 0);
        }
    }
    // Restarting the clock (the server stopped reading) gives the line its whole time again.
    uint64_t now = 1'000'000;
    TLineSession lines(world.Sessions, world.Processor, "127.0.0.1", [&now] { return now; });
    std::string out;
    ASSERT_EQ(lines.OnRead(half, out), TLineSession::TResult::Continue);
    now += 30000;
    ASSERT_TRUE(lines.LineOverdue());
    lines.RestartLineClock();
    EXPECT_FALSE(lines.LineOverdue());
    // The new deadline counts from the restart at 1,030,000, not from the first byte at 1,000,000,
    // though the half line stays buffered.
    EXPECT_EQ(lines.LineDeadline(), now + kLineTimeoutMs);
    world.Sessions.RemoveSession(token);
}

TEST(LineTime, ASessionAtItsCapIsAnsweredAndClosedWithoutBindingIt) {
    TLineScriptWorld world;
    const std::string token = world.Sessions.AuthenticateClient("cheia", "cheia_role", "cheia_db");
    const std::string line = R"({"command":"ping","token":")" + token + "\"}\n";
    for (const bool admitted : {true, false}) {
        SCOPED_TRACE(admitted);
        TLineSession lines(world.Sessions, world.Processor, "127.0.0.1");
        int asked = 0;
        // The gate runs inside OnRead and its answer decides whether the token is bound to this
        // connection.
        lines.SetTokenGate([&](const std::string& seen) {
            ++asked;
            EXPECT_EQ(seen, token);
            return admitted ? TLineSession::TBind::Admitted : TLineSession::TBind::SessionFull;
        });
        std::string out;
        const TLineSession::TResult first = lines.OnRead(line, out);
        EXPECT_EQ(first, admitted ? TLineSession::TResult::Continue : TLineSession::TResult::Close);
        EXPECT_EQ(lines.Authenticated(), admitted);
        EXPECT_EQ(lines.Token(), admitted ? token : "");
        if (admitted) {
            EXPECT_EQ(out, std::string(kCompactPong) + "\n");
            out.clear();
            EXPECT_EQ(lines.OnRead(line, out), TLineSession::TResult::Continue);  // asked once, for the first token
        } else {
            // Close still comes with a reply in out, so a caller has to send it before dropping
            // the connection for the client to learn why.
            EXPECT_NE(
                out.find(R"("status" : "error", "message" : "Limite de conexões abertas desta sessão atingido")"),
                std::string::npos
            ) << out;
        }
        EXPECT_EQ(asked, 1);
        // The refused connection ends without its session: the session's own connections go on.
        EXPECT_TRUE(world.Sessions.ValidateToken(token));
    }
    world.Sessions.RemoveSession(token);
}
}  // namespace
