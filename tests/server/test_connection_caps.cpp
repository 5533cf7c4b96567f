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
    // Bytes: the half-sent lines of one session's connections, or of one address's connections not logged in,
    // stay within 8 MiB: the connection that would pass it is closed, the others stay.
    const std::unique_ptr<TServerProcess> srv = Start("");
    TLineClient loginConn;
    ASSERT_TRUE(loginConn.Connect(srv->Port()));
    const std::string token = Login(loginConn);
    ASSERT_EQ(token.size(), 32u);
    const std::string threeMiB = "{\"command\":\"status\",\"x\":\"" + std::string(3 * 1024 * 1024, 'x');
    for (const bool bound : {false, true}) {
        SCOPED_TRACE(bound ? "one session" : "one address");
        std::vector<std::unique_ptr<TLineClient>> conns;
        for (int i = 0; i < 3; ++i) {
            conns.push_back(Open(*srv, bound ? "127.0.0.1" : "127.0.0.5"));
            if (bound) {
                ASSERT_EQ(conns.back()->Request(PingWith(token)), kPong);
            }
        }
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(conns[static_cast<size_t>(i)]->SendRaw(threeMiB));
        std::this_thread::sleep_for(300ms);  // the first two are buffered before the third arrives
        ASSERT_TRUE(conns[2]->SendRaw(threeMiB));
        EXPECT_TRUE(conns[2]->WaitClosed(10s));
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(conns[static_cast<size_t>(i)]->WaitClosed(200ms)) << i;
    }
    EXPECT_NE(
        srv->ServerLog().find("Bytes pendentes do cliente acima do limite — desconectando: 127.0.0.5"),
        std::string::npos
    );
    EXPECT_TRUE(srv->Running());
}
}  // namespace
