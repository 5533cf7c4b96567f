// Clients that misbehave at the socket: one that stops reading while the server writes, and ones that go away
// in the middle of a line or of an answer. The server must keep serving everyone else and free their places.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"

using namespace std::chrono_literals;
using FaultClock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kPing = R"({"command":"ping"})";
constexpr std::string_view kPong = R"({"status":"ok","message":"pong"})";

// The older "status" form without a token answers "invalid_token" and echoes its request id: a large answer
// from a connection that needs no session.
std::string BigEchoLine(size_t bytes) {
    return R"({"command":"status","request_id":")" + std::string(bytes, 'x') + "\"}\n";
}

// Peer reset or hang-up seen without reading what is queued.
bool PeerGone(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void Abort(TLineClient& c) {
    const linger lg{1, 0};  // close sends RST
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c.Close();
}

// Polls until a fresh connection gets its ping answered.
bool ServesANewClient(int port, std::chrono::milliseconds within) {
    const auto deadline = FaultClock::now() + within;
    while (FaultClock::now() < deadline) {
        TLineClient c;
        if (c.Connect(port, 1s) && c.Request(kPing, 1s) == kPong) return true;
    }
    return false;
}

TServerProcess::TOptions OneAddressOptions() {
    // A hundred connections from one address that never log in: past the default cap per address.
    TServerProcess::TOptions options;
    options.Ini = "[Server]\nMaxConnectionsPerAddress=1000\n";
    return options;
}

class TcpFaults : public ::testing::Test {
protected:
    TServerProcess Srv{OneAddressOptions()};
};

TEST_F(TcpFaults, ClientThatStopsReadingIsClosedAfterTheWriteTimeoutWhileOthersAreServed) {
    TLineClient stalled;
    ASSERT_TRUE(stalled.Connect(Srv.Port()));
    const int small = 64 * 1024;  // a small receive window fixed on our side, so the server's writes stall soon
    ::setsockopt(stalled.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    // 200 answers of 60 KiB (12 MB) exceed any socket buffering; the sender blocks until the server gives up. Lines
    // of a connection not logged in hold at most 64 KiB, and go at 25 a second, under the 30 lines a second rule.
    const std::string line = BigEchoLine(60 * 1024);
    std::atomic<bool> sendFailed{false};
    std::atomic<bool> stopSending{false};
    std::thread sender([&] {
        for (int i = 0; i < 200 && !sendFailed && !stopSending; ++i) {
            if (!stalled.SendRaw(line)) sendFailed = true;
            std::this_thread::sleep_for(40ms);  // pacing, not a wait for state
        }
    });
    const auto t0 = FaultClock::now();

    // Connections that never log in are closed 15 s after connecting: on a slow machine the loop may outlast that,
    // so each probe is a connection of its own.
    int servedMeanwhile = 0;
    bool closed = false;
    while (FaultClock::now() - t0 < 30s) {
        if (PeerGone(stalled.Fd()) || sendFailed) {
            closed = true;
            break;
        }
        TLineClient other;
        if (other.Connect(Srv.Port(), 2s) && other.Request(kPing, 2s) == kPong) ++servedMeanwhile;
        std::this_thread::sleep_for(200ms);  // pacing under the 30 lines a second rule, not a wait for state
    }
    const auto elapsed = FaultClock::now() - t0;
    stopSending = true;
    ::shutdown(stalled.Fd(), SHUT_RDWR);  // frees the sender if the server never closed
    sender.join();

    EXPECT_TRUE(closed);
    EXPECT_GE(elapsed, 4500ms);  // not before the 5 s write time-out
    EXPECT_GT(servedMeanwhile, 5);
    EXPECT_TRUE(ServesANewClient(Srv.Port(), 10s));
    EXPECT_TRUE(Srv.Running());
}

TEST_F(TcpFaults, AbruptDisconnectsMidLineAndMidAnswerFreeTheirPlaces) {
    // Sixteen lines of 60 KiB (a line of a connection not logged in holds at most 64 KiB): 1 MB of answers.
    std::string bigAnswer;
    for (int i = 0; i < 16; ++i) bigAnswer += BigEchoLine(60 * 1024);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<TLineClient>> clients;
        for (int i = 0; i < 100; ++i) {
            auto c = std::make_unique<TLineClient>();
            ASSERT_TRUE(c->Connect(Srv.Port()));
            switch (i % 4) {
                case 0:  // half a line
                    c->SendRaw(R"({"command":"pi)");
                    break;
                case 1:  // a whole request, then half of the next
                    c->SendRaw("{\"command\":\"ping\"}\n{\"command\":\"status\",\"request_id\":\"");
                    break;
                case 2:  // a request whose answer is still being written when the peer goes
                    c->SendRaw(bigAnswer);
                    break;
                default:  // nothing at all
                    break;
            }
            clients.push_back(std::move(c));
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            if (i % 2 == 0) {
                Abort(*clients[i]);
            } else {
                clients[i]->Close();
            }
        }
        EXPECT_TRUE(ServesANewClient(Srv.Port(), 10s));
    }
    // Every place is free again: a full house of 100 is served. Counted as each is answered: a slow machine that
    // takes past 15 s, when the first ones are closed for not logging in, still counts them.
    std::vector<std::unique_ptr<TLineClient>> full;
    const auto deadline = FaultClock::now() + 60s;
    while (full.size() < 100 && FaultClock::now() < deadline) {
        auto c = std::make_unique<TLineClient>();
        if (c->Connect(Srv.Port(), 1s) && c->Request(kPing, 1s) == kPong) full.push_back(std::move(c));
    }
    EXPECT_EQ(full.size(), 100u);
    EXPECT_TRUE(Srv.Running());
}
TEST_F(TcpFaults, DeeplyNestedLineIsAnsweredAndTheServerLives) {
    // 200 KB of brackets once overflowed a worker's stack and took the whole server down; before a login a line
    // holds 64 KiB, and 64,000 of brackets still reach the parser. The line was read whole: it is answered in the
    // server's words and the connection goes on.
    const size_t depth = 32000;
    TLineClient c;
    ASSERT_TRUE(c.Connect(Srv.Port()));
    ASSERT_TRUE(c.SendLine(R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":1})"));
    const std::string answer = c.ReadLine(5s).value_or("(closed)");
    EXPECT_NE(answer.find("JSON com aninhamento acima de 512 níveis"), std::string::npos) << answer.substr(0, 200);
    EXPECT_FALSE(c.WaitClosed(200ms));
    EXPECT_TRUE(ServesANewClient(Srv.Port(), 5s));
    EXPECT_TRUE(Srv.Running());
}
}  // namespace
