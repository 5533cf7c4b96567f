#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fakes/FakeHttpServer.hpp"
#include "peers/uHttpGet.hpp"
#include "peers/uPeerGate.hpp"

using namespace std::chrono_literals;

namespace {
// A peer that takes connections (the kernel's backlog) and never answers a byte.
struct TSilentPeerForGate {
    int Fd = -1;
    int Port = 0;
    TSilentPeerForGate() {
        Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(Fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(Fd, 64);
        ::getsockname(Fd, reinterpret_cast<sockaddr*>(&a), &len);
        Port = ntohs(a.sin_port);
    }
    ~TSilentPeerForGate() { ::close(Fd); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port) + "/x"; }
};

enum class TGateOutcome { Busy, TimedOut };

TGateOutcome CallAs(const std::string& tenant, const std::string& url, bool post, long readMs = 1000) {
    const TPeerCaller caller(tenant);
    try {
        if (post)
            HttpPost(url, {}, "{}", 1000, readMs, 1024);
        else
            HttpGet(url, {}, 1000, readMs);
    } catch (const TPeerBusy&) {
        return TGateOutcome::Busy;
    } catch (const std::runtime_error&) {
    }
    return TGateOutcome::TimedOut;
}
}  // namespace

// 8 request threads: 2 inside peer calls at once, 1 per tenant. Tenant "a" holds its place on a silent peer; the
// rows run while it waits: past the tenant's share or the whole gate a call is refused at once, within them it
// goes out (and times out on the silent peer).
TEST(PeerGateTest, CallsPastTheCapAreRefusedAtOnceWhileOthersGoOut) {
    PeerGate().FitRequestThreads(8);
    ASSERT_EQ(PeerGate().Total(), 2u);
    ASSERT_EQ(PeerGate().PerTenant(), 1u);
    const TSilentPeerForGate peer;
    auto holder = std::async(std::launch::async, [&] { return CallAs("a", peer.Url(), true, 5000); });
    std::this_thread::sleep_for(300ms);

    struct TCase {
        const char* Tenant;
        bool Post;
        TGateOutcome Expected;
    };
    const std::vector<TCase> cases = {
        {"a", true, TGateOutcome::Busy},       // the tenant's share is taken
        {"a", false, TGateOutcome::Busy},      // GETs count the same
        {"b", false, TGateOutcome::TimedOut},  // another tenant still goes out
    };
    for (const TCase& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(CallAs(c.Tenant, peer.Url(), c.Post), c.Expected) << c.Tenant;
        if (c.Expected == TGateOutcome::Busy) {
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms) << c.Tenant;
        }
    }
    // "a" and "b" inside at once fill the gate: a third tenant is refused.
    auto second = std::async(std::launch::async, [&] { return CallAs("b", peer.Url(), false, 3000); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CallAs("c", peer.Url(), true), TGateOutcome::Busy);
    EXPECT_EQ(holder.get(), TGateOutcome::TimedOut);
    EXPECT_EQ(second.get(), TGateOutcome::TimedOut);
    // Places are given back: everyone goes out again.
    EXPECT_EQ(CallAs("c", peer.Url(), false), TGateOutcome::TimedOut);
    PeerGate().FitRequestThreads(32);
}

// 32 request threads: 8 places, 4 per tenant, the last 2 only for a tenant with no call inside. Tenants ask in this
// order, each admitted place held: three busy tenants never take every place from a fourth.
TEST(PeerGateTest, BusyTenantsLeaveAPlaceForAnotherTenant) {
    TPeerGate gate(8, 4, 2);
    struct TAsk {
        const char* Tenant;
        bool Admitted;
    };
    constexpr TAsk kAsks[] = {
        {"a", true},
        {"a", true},
        {"a", true},
        {"a", true},
        {"a", false},  // its share
        {"b", true},
        {"b", true},
        {"b", false},  // only the reserve is left
        {"c", true},   // a first call takes a reserved place
        {"c", false},
        {"d", true},
        {"e", false},  // the gate is full
    };
    std::vector<std::unique_ptr<TPeerGate::TSlot>> held;
    int step = 0;
    for (const TAsk& ask : kAsks) {
        SCOPED_TRACE(std::to_string(++step) + " " + ask.Tenant);
        const TPeerCaller caller(ask.Tenant);
        bool admitted = true;
        try {
            held.push_back(std::make_unique<TPeerGate::TSlot>(gate));
        } catch (const TPeerBusy&) {
            admitted = false;
        }
        EXPECT_EQ(admitted, ask.Admitted);
    }
    held.erase(held.begin());  // one of "a"'s calls ends: its place goes to the tenant still waiting
    const TPeerCaller caller("e");
    EXPECT_NO_THROW(TPeerGate::TSlot{gate});
}

// A peer that keeps the call alive a byte at a time ends at the call's whole budget, told in the server's words and
// still as a call that may have reached the peer.
TEST(PeerCallWords, ATricklingPeerEndsAtTheBudgetInTheServersWords) {
    TFakeHttpServer fake;
    TFakeReply trickle;
    trickle.Trickle = true;
    fake.Script("/x", trickle);
    const TPeerCaller caller("a");
    try {
        HttpPost(fake.Url() + "/x", {}, "{}", 200, 300, 1024);
        ADD_FAILURE() << "the call ended without the time-out";
    } catch (const THttpNoReply& e) {
        EXPECT_EQ(std::string(e.what()), "tempo esgotado aguardando o serviço externo");
    }
}
