#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/userverconfig.hpp"
#include "support/LineClient.hpp"
#include "support/ServerProcess.hpp"

using namespace std::chrono_literals;

namespace {
bool Contains(const std::optional<std::string>& s, std::string_view part) {
    return s && s->find(part) != std::string::npos;
}

TLineClient Connect(const TServerProcess& srv) {
    TLineClient c;
    EXPECT_TRUE(c.Connect(srv.Port()));
    return c;
}

TEST(ServerStart, NoIniUsesDefaultsAndPrintsTheBanner) {
    TServerProcess::TOptions opt;
    opt.Ini = std::nullopt;
    TServerProcess srv(opt);
    ASSERT_TRUE(srv.WaitForOutput(" Pressione CTRL+C para encerrar\n", 10s));  // printed after the port opens
    const std::string out = srv.Output();
    EXPECT_NE(out.find("[Config] Arquivo existe: False"), std::string::npos) << out;
    EXPECT_NE(out.find(" Tarlix AppServer v2.6.0 (anti-bot)\n"), std::string::npos);
    EXPECT_NE(out.find(" Build: 2026/09/25 12:58:32\n"), std::string::npos);
    EXPECT_NE(out.find(" Relay:  desabilitado (conexao direta)\n"), std::string::npos);
    EXPECT_NE(out.find(" Porta: " + std::to_string(srv.Port()) + "\n"), std::string::npos);
    EXPECT_NE(out.find(std::string(47, '=') + "\n SERVIDOR ATIVO\n"), std::string::npos);
    // TARLIX_PORT=0: the banner names the port the system picked, and the server listens there.
    ASSERT_NE(srv.Port(), 0);
    EXPECT_TRUE(WaitForPort(srv.Port(), 1s));
}

TEST(ServerStart, WithoutPortSettingsListensOn9090) {
    if (WaitForPort(9090, 50ms)) GTEST_SKIP() << "port 9090 is taken on this machine";
    TServerProcess::TOptions opt;
    opt.Ini = std::nullopt;
    opt.Env["TARLIX_PORT"] = "";
    opt.WaitForPort = false;
    TServerProcess srv(opt);
    EXPECT_TRUE(WaitForPort(9090, 10s)) << srv.Output();
    EXPECT_TRUE(srv.WaitForOutput(" Porta: 9090\n", 5s));
}

TEST(ServerStart, InvalidPortsStopTheStart) {
    const char* inis[] = {"[Server]\nPort=0\n", "[Server]\nPort=70000\n", "[Database]\nPort=0\n[Server]\nPort=9999\n"};
    for (const char* ini : inis) {
        SCOPED_TRACE(ini);
        TServerProcess::TOptions opt;
        opt.Ini = ini;
        opt.WaitForPort = false;
        TServerProcess srv(opt);
        const auto code = srv.WaitExit(10s);
        ASSERT_TRUE(code.has_value());
        EXPECT_NE(*code, 0);
        EXPECT_NE(srv.Output().find("Porta invalida em vexaserver.ini (1 a 65535)."), std::string::npos)
            << srv.Output();
    }
}

TEST(ServerStart, TarlixPortWinsOverTheIni) {
    TServerProcess::TOptions opt;
    opt.Ini = "[Server]\nPort=1\n";  // would need root-only port 1 if it were used
    opt.Env["TARLIX_PORT"] = "0";    // any free port
    TServerProcess srv(opt);
    TLineClient c = Connect(srv);
    EXPECT_EQ(c.Request(R"({"command":"ping"})"), R"({"status":"ok","message":"pong"})");
}

TEST(ServerStart, RelayWithoutIdentityStaysOff) {
    TServerProcess::TOptions opt;
    opt.Ini = "[Relay]\nEnabled=true\nHost=relay.example\n";
    TServerProcess srv(opt);
    ASSERT_TRUE(srv.WaitForOutput(" Pressione CTRL+C para encerrar\n", 10s));
    const std::string out = srv.Output();
    EXPECT_NE(out.find("[Config] Relay desabilitado: EmpresaID ou Token vazios"), std::string::npos) << out;
    EXPECT_NE(out.find(" Relay:  desabilitado (conexao direta)"), std::string::npos);
}

TEST(ServerStop, StopsOnSigintAndSigterm) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        TServerProcess srv;
        TLineClient c = Connect(srv);  // an open connection must not hold the stop up
        const auto t0 = std::chrono::steady_clock::now();
        const auto code = srv.Stop(sig, 5s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        EXPECT_NE(srv.Output().find("] Encerrando servidor..."), std::string::npos);
    }
}

// Connections accepted while the stop runs must not keep the network threads busy (an auth timer of 15 s did).
TEST(ServerStop, ConnectionsArrivingDuringTheStopDoNotHoldItUp) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TServerProcess srv;
        std::atomic<bool> done{false};
        std::thread dialer([&] {
            std::vector<TLineClient> open;
            while (!done) {
                TLineClient c;
                if (!c.Connect(srv.Port(), 200ms)) break;
                open.push_back(std::move(c));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        const auto t0 = std::chrono::steady_clock::now();
        const auto code = srv.Stop(SIGTERM, 5s);
        done = true;
        dialer.join();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
}

class TcpServer : public ::testing::Test {
protected:
    TServerProcess Srv;
};

TEST_F(TcpServer, PingForms) {
    TLineClient c = Connect(Srv);
    EXPECT_EQ(c.Request(R"({"command":"ping"})"), R"({"status":"ok","message":"pong"})");
    EXPECT_EQ(c.Request(R"({"command":"PING"})"), R"({"status":"ok","message":"pong"})");
    const auto spaced = c.Request(R"({"command": "ping"})");
    EXPECT_TRUE(
        spaced &&
        spaced->rfind(R"({ "status" : "success", "message" : "pong", "request_id" : "", "timestamp" : ")", 0) == 0
    ) << spaced.value_or("");
    EXPECT_TRUE(Contains(c.Request(R"({"command":"auth.ping"})"), R"("message" : "pong")"));
    // A ping inside "data" is not the top-level command: the line is processed normally.
    const auto inner = c.Request(R"({"command":"empresa.listar","data":{"command":"ping"}})");
    EXPECT_TRUE(Contains(inner, R"("status" : "invalid_token")")) << inner.value_or("");
}

TEST_F(TcpServer, TokenGates) {
    TLineClient c = Connect(Srv);
    EXPECT_TRUE(Contains(
        c.Request(R"({"command":"empresa.listar"})"),
        R"({ "status" : "invalid_token", "message" : "Token inválido ou expirado", "request_id" : "")"
    ));
    // The "auth." test is case-sensitive.
    EXPECT_TRUE(Contains(c.Request(R"({"command":"AUTH.login","data":{}})"), R"("status" : "invalid_token")"));
    // A command without a dot is the older form; without a command word it is "auth".
    EXPECT_TRUE(Contains(c.Request(R"({"command":"xyz"})"), R"("message" : "Credenciais incompletas")"));
}

TEST_F(TcpServer, FramingOfSegmentsAndLineEnds) {
    TLineClient c = Connect(Srv);
    // Two requests in one segment, the second with CR LF, then half a line completed by a later write.
    ASSERT_TRUE(c.SendRaw("{\"command\":\"ping\"}\n{\"command\":\"ping\"}\r\n{\"comm"));
    EXPECT_EQ(c.ReadLine(), R"({"status":"ok","message":"pong"})");
    EXPECT_EQ(c.ReadLine(), R"({"status":"ok","message":"pong"})");
    EXPECT_FALSE(c.ReadLine(200ms).has_value());
    ASSERT_TRUE(c.SendRaw("and\":\"ping\"}\n\n"));  // the empty line gets no answer
    EXPECT_EQ(c.ReadLine(), R"({"status":"ok","message":"pong"})");
    EXPECT_EQ(c.Request(R"({"command":"ping"})"), R"({"status":"ok","message":"pong"})");
}

TEST_F(TcpServer, LinesThatCloseTheConnection) {
    const char* closers[] = {
        "hello",                                         // not starting with {
        "\r",                                            // a lone CR is a one-byte line
        R"({"command":"status.x","token":"deadbeef"})",  // unknown token: closed without an answer
        "{",                                             // invalid JSON before authentication
    };
    for (const char* line : closers) {
        SCOPED_TRACE(line);
        TLineClient c = Connect(Srv);
        ASSERT_TRUE(c.SendLine(line));
        EXPECT_TRUE(c.WaitClosed(5s));
    }
}

TEST_F(TcpServer, ThirtyFirstLineInASecondCloses) {
    TLineClient c = Connect(Srv);
    std::string burst;
    for (int i = 0; i < 31; ++i) burst += "{\"command\":\"ping\"}\n";
    ASSERT_TRUE(c.SendRaw(burst));
    for (int i = 0; i < 30; ++i) ASSERT_EQ(c.ReadLine(), R"({"status":"ok","message":"pong"})") << i;
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_NE(Srv.ServerLog().find("Rate limit excedido — desconectando: 127.0.0.1"), std::string::npos);
}

// Before its login a line holds what a login needs: exactly 64 KiB stays buffered, one byte more is answered and
// closes (the 4 MiB of a logged-in line: ConnectionCapsTcp).
TEST_F(TcpServer, BufferLimitWithoutLineEndBeforeLogin) {
    TLineClient c = Connect(Srv);
    ASSERT_TRUE(c.SendRaw("{" + std::string(65536 - 1, 'a')));
    EXPECT_FALSE(c.WaitClosed(500ms));
    ASSERT_TRUE(c.SendRaw("b"));
    EXPECT_TRUE(
        Contains(c.ReadLine(5s), R"("status" : "error", "message" : "Linha excede o máximo de 64 KiB antes do login")")
    );
    EXPECT_TRUE(c.WaitClosed(5s));
    EXPECT_NE(
        Srv.ServerLog().find("Linha acima de 64 KiB sem token válido antes do login — desconectando: 127.0.0.1"),
        std::string::npos
    );
}

// 15 s by default ([Server] LoginTimeout); shown here at 4 s, with the same margins around it.
TEST_F(TcpServer, UnauthenticatedConnectionsGoAfterFifteenSeconds) {
    EXPECT_EQ(TServerConfig().LoginTimeout, 15);
    constexpr auto kLimit = 4s;
    TServerProcess::TOptions options;
    options.Ini = "[Server]\nLoginTimeout=4\n";
    const TServerProcess limited(options);
    TLineClient silent = Connect(limited);
    TLineClient trickle = Connect(limited);
    const auto t0 = std::chrono::steady_clock::now();
    // The trickler sends a byte every half second without ever ending a line.
    ASSERT_TRUE(trickle.SendRaw("{"));
    bool trickleClosed = false;
    while (std::chrono::steady_clock::now() - t0 < kLimit + 5s) {
        if (trickle.WaitClosed(500ms)) {
            trickleClosed = true;
            break;
        }
        trickle.SendRaw("a");
    }
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(trickleClosed);
    EXPECT_GE(elapsed, kLimit - 1s);
    EXPECT_LT(elapsed, kLimit + 3s);
    EXPECT_TRUE(silent.WaitClosed(3s));
}

TEST_F(TcpServer, HundredAndFirstConnectionIsRefused) {
    // The cap is [Server] MaxConnections (1000 unless set); the caps on connections not logged in are lifted here,
    // since every one of these comes from one address and none logs in.
    TServerProcess::TOptions options;
    options.Ini = "[Server]\nMaxConnections=100\nMaxConnectionsPerAddress=100\nMaxUnauthenticatedConnections=100\n";
    const TServerProcess capped(options);
    std::vector<std::unique_ptr<TLineClient>> clients;
    for (int i = 0; i < 100; ++i) {
        clients.push_back(std::make_unique<TLineClient>());
        ASSERT_TRUE(clients.back()->Connect(capped.Port()));
        // A request on each makes sure the server has accepted it before the next one.
        ASSERT_EQ(clients.back()->Request(R"({"command":"ping"})"), R"({"status":"ok","message":"pong"})") << i;
    }
    TLineClient extra;
    ASSERT_TRUE(extra.Connect(capped.Port()));
    EXPECT_TRUE(extra.WaitClosed(5s));
    clients.back()->Close();
    clients.pop_back();
    // A freed place is available again.
    // The server notices the close on its own time: retry until a generous hang guard.
    bool accepted = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !accepted && std::chrono::steady_clock::now() < deadline;) {
        TLineClient again;
        ASSERT_TRUE(again.Connect(capped.Port()));
        accepted = again.Request(R"({"command":"ping"})", 500ms).has_value();
        if (!accepted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(accepted);
}
}  // namespace
