#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/LineClient.hpp"
#include "support/PgFixture.hpp"
#include "support/ServerProcess.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
constexpr std::string_view kPong = R"({"status":"ok","message":"pong"})";

// The real server against a tenant of the test cluster; each case starts its own with its caps.
class ConnectionCapsTcp : public TPgFixture {
protected:
    void SetUp() override { Tenant = CreateTenant("caps"); }

    std::unique_ptr<TServerProcess> Start(const std::string& serverSection) {
        TServerProcess::TOptions opt;
        opt.Ini = "[Server]\n" + serverSection + "[Database]\nPort=" + std::to_string(Tenant.Port) +
                  "\nDefaultRolePassword=" + Tenant.Password + "\n";
        return std::make_unique<TServerProcess>(opt);
    }

    // A connection from `from`, its acceptance proved by an answered ping.
    static std::unique_ptr<TLineClient> Open(const TServerProcess& srv, const std::string& from) {
        auto c = std::make_unique<TLineClient>();
        EXPECT_TRUE(c->ConnectFrom(srv.Port(), from));
        EXPECT_EQ(c->Request(R"({"command":"ping"})"), kPong) << from;
        return c;
    }

public:
    // A fresh session through the older "auth" form (the line carries no token: the connection stays unbound).
    std::string Login(TLineClient& c) {
        const json auth = {
            {"command", "auth"},
            {"data",
             {{"client_id", "cli"},
              {"username", Tenant.Role},
              {"password", Tenant.Password},
              {"database", Tenant.Database},
              {"servidor_db", Tenant.Host},
              {"porta_db", Tenant.Port}}}};
        const auto answer = c.Request(auth.dump());
        if (!answer) return "";
        return json::parse(*answer).value("data", json::object()).value("token", "");
    }

protected:
    static std::string PingWith(const std::string& token) { return R"({"command":"ping","token":")" + token + "\"}"; }

    static bool Serves(TLineClient& c, const std::string& token) {
        const auto status = c.Request(R"({"command":"status","token":")" + token + "\"}");
        return status && status->find("Servidor operacional") != std::string::npos;
    }

    TTenantDb Tenant;
};

struct TCapCase {
    std::string_view Name;
    std::string ServerSection;
    std::function<void(ConnectionCapsTcp&, TServerProcess&)> Check;
};

TEST_F(ConnectionCapsTcp, NoAddressSessionOrFloodTakesEveryPlace) {
    const TCapCase cases[] = {
        {"one address holds at most its cap of connections not logged in",
         "MaxConnectionsPerAddress=4\n",
         [](ConnectionCapsTcp& t, TServerProcess& srv) {
             std::vector<std::unique_ptr<TLineClient>> bare;
             for (int i = 0; i < 4; ++i) bare.push_back(Open(srv, "127.0.0.2"));
             TLineClient fifth;
             ASSERT_TRUE(fifth.ConnectFrom(srv.Port(), "127.0.0.2"));
             EXPECT_TRUE(fifth.WaitClosed(5s));
             Open(srv, "127.0.0.3");  // other addresses are served
             // One of them logs in: it no longer counts against its address.
             const std::string token = t.Login(*bare[0]);
             ASSERT_EQ(token.size(), 32u);
             ASSERT_EQ(bare[0]->Request(PingWith(token)), kPong);
             Open(srv, "127.0.0.2");
             EXPECT_TRUE(Serves(*bare[0], token));
         }},
        {"one session binds at most its cap of connections; the one past it is told and closed, the session stays",
         "MaxConnectionsPerSession=3\n",
         [](ConnectionCapsTcp& t, TServerProcess& srv) {
             std::vector<std::unique_ptr<TLineClient>> bound;
             bound.push_back(Open(srv, "127.0.0.1"));
             const std::string token = t.Login(*bound[0]);
             ASSERT_EQ(token.size(), 32u);
             for (int i = 0; i < 3; ++i) {
                 if (i > 0) bound.push_back(Open(srv, "127.0.0.1"));
                 ASSERT_EQ(bound.back()->Request(PingWith(token)), kPong) << i;
             }
             TLineClient fourth;
             ASSERT_TRUE(fourth.Connect(srv.Port()));
             const auto refused = fourth.Request(PingWith(token));
             EXPECT_NE(
                 refused.value_or("").find(
                     R"("status" : "error", "message" : "Limite de conexões abertas desta sessão atingido")"
                 ),
                 std::string::npos
             ) << refused.value_or("(none)");
             EXPECT_TRUE(fourth.WaitClosed(5s));
             for (auto& c : bound) EXPECT_TRUE(Serves(*c, token));
             // Another session has places of its own.
             TLineClient other;
             ASSERT_TRUE(other.Connect(srv.Port()));
             const std::string second = t.Login(other);
             ASSERT_EQ(second.size(), 32u);
             EXPECT_TRUE(Serves(other, second));
             EXPECT_NE(
                 srv.ServerLog().find("Limite de conexões da sessão atingido — desconectando: 127.0.0.1"),
                 std::string::npos
             );
         }},
        {"one user binds at most its cap over all its sessions; the one past it is told and closed, its session stays",
         "MaxConnectionsPerUser=3\n",
         [](ConnectionCapsTcp& t, TServerProcess& srv) {
             // The same role logs in twice: two tokens, one user.
             std::vector<std::unique_ptr<TLineClient>> bound;
             std::vector<std::string> tokens;
             for (int i = 0; i < 2; ++i) {
                 bound.push_back(Open(srv, "127.0.0.1"));
                 tokens.push_back(t.Login(*bound.back()));
                 ASSERT_EQ(tokens.back().size(), 32u);
                 ASSERT_EQ(bound.back()->Request(PingWith(tokens.back())), kPong);
             }
             bound.push_back(Open(srv, "127.0.0.1"));
             ASSERT_EQ(bound.back()->Request(PingWith(tokens[1])), kPong);
             TLineClient fourth;
             ASSERT_TRUE(fourth.Connect(srv.Port()));
             const auto refused = fourth.Request(PingWith(tokens[1]));
             EXPECT_NE(
                 refused.value_or("").find(
                     R"("status" : "error", "message" : "Limite de conexões abertas deste usuário atingido")"
                 ),
                 std::string::npos
             ) << refused.value_or("(none)");
             EXPECT_TRUE(fourth.WaitClosed(5s));
             EXPECT_TRUE(Serves(*bound[1], tokens[1]));
             EXPECT_TRUE(Serves(*bound[2], tokens[1]));
             // A third login does not add places either.
             TLineClient third;
             ASSERT_TRUE(third.Connect(srv.Port()));
             const std::string token = t.Login(third);
             ASSERT_EQ(token.size(), 32u);
             EXPECT_TRUE(third.Request(PingWith(token)).value_or("").find("deste usuário") != std::string::npos);
             EXPECT_TRUE(third.WaitClosed(5s));
             // A bound connection that closes gives its place back.
             bound[0].reset();
             bool served = false;
             for (int i = 0; i < 50 && !served; ++i) {
                 if (i > 0) std::this_thread::sleep_for(100ms);  // its close is seen by the server shortly
                 TLineClient again;
                 ASSERT_TRUE(again.Connect(srv.Port()));
                 served = again.Request(PingWith(tokens[1])) == kPong;
             }
             EXPECT_TRUE(served);
             EXPECT_NE(
                 srv.ServerLog().find("Limite de conexões do usuário atingido — desconectando: 127.0.0.1"),
                 std::string::npos
             );
         }},
        {"a flood not logged in keeps off the logged-in share, and a new login takes the oldest flood place",
         "MaxConnections=8\nMaxConnectionsPerAddress=100\n",
         [](ConnectionCapsTcp& t, TServerProcess& srv) {
             std::vector<std::unique_ptr<TLineClient>> sessions;
             std::vector<std::string> tokens;
             for (int i = 0; i < 2; ++i) {
                 sessions.push_back(Open(srv, "127.0.0.1"));
                 tokens.push_back(t.Login(*sessions.back()));
                 ASSERT_EQ(sessions.back()->Request(PingWith(tokens.back())), kPong);
             }
             // Six of the eight places (three quarters) may be held by connections not logged in.
             std::vector<std::unique_ptr<TLineClient>> flood;
             for (int i = 0; i < 6; ++i) flood.push_back(Open(srv, "127.0.0.2"));
             TLineClient newcomer;
             ASSERT_TRUE(newcomer.ConnectFrom(srv.Port(), "127.0.0.3"));
             EXPECT_TRUE(flood.front()->WaitClosed(5s));
             const std::string token = t.Login(newcomer);
             ASSERT_EQ(token.size(), 32u);
             EXPECT_TRUE(Serves(newcomer, token));
             for (size_t i = 0; i < sessions.size(); ++i) EXPECT_TRUE(Serves(*sessions[i], tokens[i]));
             // Three logged in and five not: the house is full, and a newcomer now finds no place.
             TLineClient late;
             ASSERT_TRUE(late.ConnectFrom(srv.Port(), "127.0.0.4"));
             EXPECT_TRUE(late.WaitClosed(5s));
             for (size_t i = 1; i < flood.size(); ++i) EXPECT_EQ(flood[i]->Request(R"({"command":"ping"})"), kPong);
         }},
        {"a flood gives up its own places, never a login on its way from elsewhere",
         "MaxConnections=8\nMaxConnectionsPerAddress=100\n",
         [](ConnectionCapsTcp& t, TServerProcess& srv) {
             std::vector<std::unique_ptr<TLineClient>> flood;
             for (int i = 0; i < 6; ++i) flood.push_back(Open(srv, "127.0.0.2"));
             const std::unique_ptr<TLineClient> newcomer = Open(srv, "127.0.0.3");  // not logged in yet
             EXPECT_TRUE(flood.front()->WaitClosed(5s));
             for (int i = 0; i < 8; ++i) flood.push_back(Open(srv, "127.0.0.2"));
             const std::string token = t.Login(*newcomer);
             ASSERT_EQ(token.size(), 32u);
             EXPECT_TRUE(Serves(*newcomer, token));
         }},
    };
    for (const TCapCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::unique_ptr<TServerProcess> srv = Start(c.ServerSection);
        c.Check(*this, *srv);
        EXPECT_TRUE(srv->Running());
    }
}

TEST_F(ConnectionCapsTcp, AHalfSentLineHasLimitedTimeAndItsClientLimitedBytes) {
    // Time: a line not ended within LineTimeout of its first byte closes its connection, bound or not.
    {
        const std::unique_ptr<TServerProcess> srv = Start("LineTimeout=1\n");
        struct TTimeCase {
            std::string_view Name;
            bool Bound;
            bool Trickle;
        };
        const TTimeCase cases[] = {
            {"a silent half line, not logged in", false, false},
            {"a silent half line, logged in", true, false},
            {"a trickled line, logged in", true, true},
        };
        for (const TTimeCase& c : cases) {
            SCOPED_TRACE(c.Name);
            TLineClient conn;
            ASSERT_TRUE(conn.Connect(srv->Port()));
            if (c.Bound) {
                // Its own session: closing a bound connection ends its session.
                const std::string token = Login(conn);
                ASSERT_EQ(token.size(), 32u);
                ASSERT_EQ(conn.Request(PingWith(token)), kPong);
            }
            const auto t0 = std::chrono::steady_clock::now();
            ASSERT_TRUE(conn.SendRaw(R"({"command":"status")"));
            bool closed = false;
            while (!closed && std::chrono::steady_clock::now() - t0 < 10s) {
                closed = conn.WaitClosed(200ms);
                if (!closed && c.Trickle) conn.SendRaw(" ");
            }
            EXPECT_TRUE(closed);
            EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
        }
        // A line that ends in time is served.
        TLineClient steady;
        ASSERT_TRUE(steady.Connect(srv->Port()));
        ASSERT_TRUE(steady.SendRaw(R"({"command":)"));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(steady.Request(R"("ping"})"), kPong);
        EXPECT_NE(
            srv->ServerLog().find("Linha incompleta por mais de 1 s — desconectando: 127.0.0.1"), std::string::npos
        );
    }
    // Bytes: the half-sent lines of one session's connections, bound or not yet logged in and naming its token first
    // thing, stay within 8 MiB: the connection that would pass it is closed, the others stay.
    const std::unique_ptr<TServerProcess> srv = Start("");
    TLineClient loginConn;
    ASSERT_TRUE(loginConn.Connect(srv->Port()));
    const std::string token = Login(loginConn);
    ASSERT_EQ(token.size(), 32u);
    const std::string threeMiB =
        "{\"command\":\"status\",\"token\":\"" + token + "\",\"x\":\"" + std::string(3 * 1024 * 1024, 'x');
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "bound to the session" : "not logged in, the session's token first");
        std::vector<std::unique_ptr<TLineClient>> conns;
        for (int i = 0; i < 3; ++i) {
            conns.push_back(Open(*srv, bound ? "127.0.0.1" : "127.0.0.5"));
            if (bound) {
                ASSERT_EQ(conns.back()->Request(PingWith(token)), kPong);
            }
        }
        for (auto& c : conns) ASSERT_TRUE(c->SendRaw(threeMiB));
        // Whichever the server read last passes the bound (a loaded machine reads them in any order): one is closed,
        // the other two stay.
        int closed = -1;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (closed < 0 && std::chrono::steady_clock::now() < deadline)
            for (size_t i = 0; i < conns.size() && closed < 0; ++i)
                if (conns[i]->WaitClosed(50ms)) closed = static_cast<int>(i);
        ASSERT_GE(closed, 0);
        for (size_t i = 0; i < conns.size(); ++i) {
            if (static_cast<int>(i) != closed) {
                EXPECT_FALSE(conns[i]->WaitClosed(200ms)) << i;
            }
        }
    }
    EXPECT_NE(
        srv->ServerLog().find("Bytes pendentes do cliente acima do limite — desconectando: 127.0.0.5"),
        std::string::npos
    );
    EXPECT_TRUE(srv->Running());
}

// A complete line of exactly `bytes` bytes before its LF: `head` opens a string member that is filled up to `tail`.
std::string CapsLineOfSize(const std::string& head, size_t bytes, const std::string& tail = "\"}") {
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail + "\n";
}

// Before its login a connection's line holds what a login needs (64 KiB) unless a live session vouches for it: its
// top-level "token", named once and plainly within those 64 KiB, or a login this connection had answered. Past it the
// connection is answered in the server's words, after the lines before it, and closed.
TEST_F(ConnectionCapsTcp, BeforeLoginALineHoldsWhatALoginNeedsUnlessALiveSessionVouchesForIt) {
    const std::unique_ptr<TServerProcess> srv = Start("");
    TLineClient loginConn;
    ASSERT_TRUE(loginConn.Connect(srv->Port()));
    const std::string token = Login(loginConn);  // a live session no case's connection is bound to
    ASSERT_EQ(token.size(), 32u);
    const std::string tail(70000, 'x');  // no LF: a line still arriving
    const std::string refused = R"("status" : "error", "message" : "Linha excede o máximo de 64 KiB antes do login")";
    const std::string pong(kPong);
    const std::string served = R"("message" : "Servidor operacional")";
    const std::string escapedValue = fmt::format("\\u{:04x}", token[0]) + token.substr(1);
    // A login on the case's own connection first; Bound: a line of it carried the token (the connection is bound to
    // that session), then it logged out; BoundAndBack: and logged in again.
    enum class TOwn { None, LoggedIn, LoggedInAndEnded, BoundAndLoggedOut, BoundAndBack };
    struct TLineCase {
        std::string_view Name;
        TOwn Own;
        std::string Bytes;                 // "{own}": the token of the case's own login
        std::vector<std::string> Answers;  // found in the answer lines, in order; then closed unless Stays
        bool Stays;
    };
    const TLineCase cases[] = {
        {"a line of exactly 64 KiB", TOwn::None, CapsLineOfSize(R"({"command":"ping","x":")", 65536), {pong}, true},
        {"one byte more", TOwn::None, CapsLineOfSize(R"({"command":"ping","x":")", 65537), {refused}, false},
        {"no token", TOwn::None, R"({"command":"auth.login","x":")" + tail, {refused}, false},
        {"a token of no session",
         TOwn::None,
         R"({"command":"status","token":"0123456789abcdef0123456789abcdef","x":")" + tail,
         {refused},
         false},
        {"a live token nested in data",
         TOwn::None,
         R"({"command":"ping","data":{"token":")" + token + R"("},"x":")" + tail,
         {refused},
         false},
        {"a live token under an escaped member name",
         TOwn::None,
         R"({"command":"ping","tok\u0065n":")" + token + R"(","x":")" + tail,
         {refused},
         false},
        {"a live token written with an escape",
         TOwn::None,
         R"({"command":"ping","token":")" + escapedValue + R"(","x":")" + tail,
         {refused},
         false},
        {"a live token named twice",
         TOwn::None,
         R"({"command":"ping","token":")" + token + R"(","token":")" + token + R"(","x":")" + tail,
         {refused},
         false},
        {"a live token past the first 64 KiB",
         TOwn::None,
         R"({"command":"status","x":")" + tail + R"(","token":")" + token + "\"}\n",
         {refused},
         false},
        {"lines before it are answered first",
         TOwn::None,
         "{\"command\":\"ping\"}\n{\"command\":\"ping\"}\n{\"x\":\"" + tail,
         {pong, pong, refused},
         false},
        {"a login on the connection, then a long request with its token last",
         TOwn::LoggedIn,
         CapsLineOfSize(R"({"command":"status","x":")", 200000, R"(","token":"{own}"})"),
         {served},
         true},
        {"a login whose session has ended since",
         TOwn::LoggedInAndEnded,
         CapsLineOfSize(R"({"command":"status","x":")", 200000, R"(","token":"{own}"})"),
         {refused},
         false},
        {"a bound connection whose session logged out",
         TOwn::BoundAndLoggedOut,
         CapsLineOfSize(R"({"command":"status","x":")", 200000, R"(","token":"{own}"})"),
         {refused},
         false},
        {"a bound connection that logged out and in again",
         TOwn::BoundAndBack,
         CapsLineOfSize(R"({"command":"status","x":")", 200000, R"(","token":"{own}"})"),
         {served},
         true},
        // Last: the connection it binds ends that session when it closes.
        {"a live token first thing",
         TOwn::None,
         R"({"command":"ping","token":")" + token + R"(","x":")" + std::string(1 << 20, 'x') + "\"}\n",
         {pong},
         true},
    };
    int address = 10;
    for (const TLineCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TLineClient conn;
        ASSERT_TRUE(conn.ConnectFrom(srv->Port(), "127.0.1." + std::to_string(++address)));
        std::string bytes = c.Bytes;
        if (c.Own != TOwn::None) {
            std::string own = Login(conn);
            ASSERT_EQ(own.size(), 32u);
            if (c.Own == TOwn::BoundAndLoggedOut || c.Own == TOwn::BoundAndBack) {
                EXPECT_NE(
                    conn.Request(R"({"command":"auth.logout","token":")" + own + "\"}")
                        .value_or("")
                        .find("Logout realizado com sucesso"),
                    std::string::npos
                );
                if (c.Own == TOwn::BoundAndBack) {
                    own = Login(conn);
                    ASSERT_EQ(own.size(), 32u);
                }
            }
            if (c.Own == TOwn::LoggedInAndEnded) {
                TLineClient other;
                ASSERT_TRUE(other.Connect(srv->Port()));
                EXPECT_NE(
                    other.Request(R"({"command":"logoff","token":")" + own + "\"}")
                        .value_or("")
                        .find("Sessão encerrada com sucesso"),
                    std::string::npos
                );
            }
            bytes.replace(bytes.find("{own}"), 5, own);
        }
        ASSERT_TRUE(conn.SendRaw(bytes));
        for (const std::string& answer : c.Answers) {
            const std::string line = conn.ReadLine(10s).value_or("(closed)");
            EXPECT_NE(line.find(answer), std::string::npos) << line.substr(0, 300);
        }
        EXPECT_EQ(conn.WaitClosed(c.Stays ? 200ms : 10s), !c.Stays);
    }
    EXPECT_NE(
        srv->ServerLog().find("Linha acima de 64 KiB sem token válido antes do login — desconectando: 127.0.1.12"),
        std::string::npos
    );
    // A logged-in line holds 4 MiB: exactly that stays buffered, one byte more closes.
    TLineClient bound;
    ASSERT_TRUE(bound.Connect(srv->Port()));
    const std::string own = Login(bound);
    ASSERT_EQ(bound.Request(PingWith(own)), kPong);
    ASSERT_TRUE(bound.SendRaw("{" + std::string(4194304 - 1, 'a')));
    EXPECT_FALSE(bound.WaitClosed(500ms));
    ASSERT_TRUE(bound.SendRaw("b"));
    EXPECT_TRUE(bound.WaitClosed(10s));
    EXPECT_NE(srv->ServerLog().find("Buffer overflow (sem LF) — desconectando: 127.0.0.1"), std::string::npos);
    EXPECT_TRUE(srv->Running());
}

// All connections not logged in together buffer at most MaxUnauthenticatedMiB: past it the connection whose half
// line would pass it is answered busy and closed, while one holding no more than a login needs always fits, so real
// logins still get in; what closed connections held is given back.
TEST_F(ConnectionCapsTcp, ConnectionsNotLoggedInShareABoundedBufferAndLoginsStillGetIn) {
    const std::unique_ptr<TServerProcess> srv = Start("MaxUnauthenticatedMiB=1\n");
    const std::string busy =
        R"("status" : "error", "message" : "Servidor ocupado com outras conexões sem login: tente novamente em alguns segundos")";
    const auto halfLine = [](size_t bytes) {
        const std::string head = R"({"command":"ping","x":")";
        return head + std::string(bytes - head.size(), 'x');
    };
    // Eighteen half lines of 62,000 bytes from as many addresses pass 1 MiB by two of them: whichever two the server
    // read last are answered busy and closed, the sixteen others stay.
    std::vector<std::unique_ptr<TLineClient>> held;
    for (int i = 0; i < 18; ++i) held.push_back(Open(*srv, "127.0.2." + std::to_string(i + 1)));
    for (auto& c : held) ASSERT_TRUE(c->SendRaw(halfLine(62000)));
    std::vector<size_t> over;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (over.size() < 2 && std::chrono::steady_clock::now() < deadline)
        for (size_t i = 0; i < held.size() && over.size() < 2; ++i)
            if (held[i] && held[i]->WaitClosed(20ms)) over.push_back(i);
    ASSERT_EQ(over.size(), 2u);
    for (const size_t i : over) {
        EXPECT_NE(held[i]->ReadLine(0ms).value_or("(none)").find(busy), std::string::npos) << i;
        EXPECT_NE(
            srv->ServerLog().find(
                "Bytes pendentes das conexões sem login acima do limite — desconectando: 127.0.2." +
                std::to_string(i + 1)
            ),
            std::string::npos
        ) << i;
        held[i].reset();
    }
    // Login-sized half lines fit beside them even past the share (four of 16,000 bytes take it 7,424 bytes past), and
    // a real login gets in and is served.
    std::vector<std::unique_ptr<TLineClient>> small;
    for (int i = 0; i < 4; ++i) {
        small.push_back(Open(*srv, "127.0.3." + std::to_string(i + 1)));
        ASSERT_TRUE(small.back()->SendRaw(halfLine(16000)));
    }
    TLineClient login;
    ASSERT_TRUE(login.ConnectFrom(srv->Port(), "127.0.3.100"));
    const std::string token = Login(login);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_TRUE(Serves(login, token));
    for (size_t i = 0; i < small.size(); ++i) EXPECT_FALSE(small[i]->WaitClosed(20ms)) << i;
    size_t stayed = 0;
    for (auto& c : held)
        if (c && !c->WaitClosed(20ms)) ++stayed;
    EXPECT_GE(stayed, 15u);  // a sixteenth may have been read after the small ones and passed the share
    // Every byte comes back as its connection closes: sixteen such half lines fit again (the server may take a moment
    // to see the closes).
    held.clear();
    small.clear();
    bool fits = false;
    for (int round = 0; round < 20 && !fits; ++round) {
        std::vector<std::unique_ptr<TLineClient>> again;
        for (int i = 0; i < 16; ++i) {
            again.push_back(std::make_unique<TLineClient>());
            ASSERT_TRUE(again.back()->ConnectFrom(srv->Port(), "127.0.4." + std::to_string(i + 1)));
            ASSERT_TRUE(again.back()->SendRaw(halfLine(62000)));
        }
        fits = true;
        for (auto& c : again) fits = !c->WaitClosed(100ms) && fits;
    }
    EXPECT_TRUE(fits);
    EXPECT_TRUE(srv->Running());
}
}  // namespace
