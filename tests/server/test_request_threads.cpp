#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LineClient.hpp"
#include "support/PgFixture.hpp"
#include "support/ServerProcess.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {
constexpr std::string_view kCompactPing = R"({"command":"ping"})";
constexpr std::string_view kCompactPong = R"({"status":"ok","message":"pong"})";
constexpr int kLockKey = 4242;
// Well under a second: what "answered promptly" means while other connections' statements are stuck.
constexpr auto kPrompt = 900ms;

// The real server on a tenant, reached with the older "auth" form. Slow statements wait for an advisory lock that
// the test holds, so they stay in flight exactly as long as the test needs, without sleeping.
class RequestThreads : public TPgFixture {
protected:
    void Start(const std::string& serverSection = {}) {
        Tenant = CreateTenant("rt");
        TServerProcess::TOptions opt;
        // The cluster's own port: it is not always 5432 when several clusters run on the machine.
        opt.Ini = "[Database]\nPort=" + std::to_string(Tenant.Port) + "\nDefaultRolePassword=" + Tenant.Password +
                  "\n" + serverSection;
        Srv = std::make_unique<TServerProcess>(opt);
        Holder = TPgConnection::Connect(SuperuserParams(Tenant.Database));
        Holder->Exec("SELECT pg_advisory_lock(" + std::to_string(kLockKey) + ")");
    }

    void TearDown() override {
        Holder.reset();
        Srv.reset();
        TPgFixture::TearDown();
    }

    void ReleaseLock() { Holder->Exec("SELECT pg_advisory_unlock(" + std::to_string(kLockKey) + ")"); }

    TLineClient LoggedIn(std::string& token) {
        TLineClient c;
        EXPECT_TRUE(c.Connect(Srv->Port()));
        const auto answer = c.Request(AuthLine());
        const json j = json::parse(answer.value_or("{}"));
        EXPECT_EQ(j.value("status", ""), "success") << answer.value_or("(none)");
        token = j.value("data", json::object()).value("token", "");
        return c;
    }

    std::string AuthLine() const {
        const json auth = {
            {"command", "auth"},
            {"data",
             {{"client_id", "cli"},
              {"username", Tenant.Role},
              {"password", Tenant.Password},
              {"database", Tenant.Database},
              {"servidor_db", Tenant.Host},
              {"porta_db", Tenant.Port}}}};
        return auth.dump();
    }

    static std::string Query(const std::string& token, const std::string& sql) {
        return json{{"command", "query"}, {"token", token}, {"data", {{"sql", sql}}}}.dump();
    }
    static std::string SlowQuery(const std::string& token) {
        return Query(token, "SELECT pg_advisory_xact_lock_shared(" + std::to_string(kLockKey) + ") AS w");
    }

    // Statements of the tenant that wait for the test's lock.
    int WaitingCount() {
        const TPgResultSet rs = ExecAsSuperuser(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'",
            {TPgParam{Tenant.Database}}
        );
        return std::stoi(std::string(rs.Value(0, 0)));
    }

    // Polls until `n` statements of the tenant wait for the test's lock.
    bool WaitForWaiting(int n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (WaitingCount() >= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // n connections, each with one slow statement in flight.
    std::vector<TLineClient> StartSlow(int n) {
        std::vector<TLineClient> slow;
        for (int i = 0; i < n; ++i) {
            std::string token;
            slow.push_back(LoggedIn(token));
            EXPECT_TRUE(slow.back().SendLine(SlowQuery(token)));
        }
        EXPECT_TRUE(WaitForWaiting(n));
        return slow;
    }

    TTenantDb Tenant;
    std::unique_ptr<TServerProcess> Srv;
    std::unique_ptr<TPgConnection> Holder;
};

TEST_F(RequestThreads, OtherConnectionsAreAnsweredWhileEightSlowStatementsRun) {
    Start();
    std::vector<TLineClient> slow = StartSlow(8);

    std::string token;
    TLineClient other = LoggedIn(token);
    EXPECT_EQ(other.Request(R"({"command":"ping"})", kPrompt), kCompactPong);
    const auto spacedPing = other.Request(R"({"command": "ping"})", kPrompt);
    EXPECT_NE(spacedPing.value_or("").find(R"("message" : "pong")"), std::string::npos) << spacedPing.value_or("");
    const auto read = other.Request(Query(token, "SELECT 1 AS a"), kPrompt);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "a" : "1" }])"), std::string::npos) << read.value_or("(none)");

    ReleaseLock();
    for (TLineClient& c : slow) {
        const auto answer = c.ReadLine(10s);
        EXPECT_NE(answer.value_or("").find("Query executada com sucesso"), std::string::npos)
            << answer.value_or("(none)");
    }
}

TEST_F(RequestThreads, CompactPingIsNotQueuedBehindBusyRequestThreads) {
    Start("[Server]\nRequestThreads=2\n");  // clamped to the least, 8
    EXPECT_NE(Srv->Output().find("[Config] RequestThreads: 8\n"), std::string::npos) << Srv->Output();
    std::string token;
    TLineClient queued = LoggedIn(token);  // before the threads are taken: a login needs one too
    std::vector<TLineClient> slow = StartSlow(8);

    // Every request thread is busy: this read waits in the queue, the compact ping does not.
    ASSERT_TRUE(queued.SendLine(Query(token, "SELECT 2 AS b")));
    TLineClient pinger;
    ASSERT_TRUE(pinger.Connect(Srv->Port()));
    EXPECT_EQ(pinger.Request(R"({"command":"ping"})", kPrompt), kCompactPong);

    ReleaseLock();
    const auto read = queued.ReadLine(10s);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "b" : "2" }])"), std::string::npos) << read.value_or("(none)");
    for (TLineClient& c : slow) EXPECT_TRUE(c.ReadLine(10s).has_value());
}

TEST_F(RequestThreads, PipelinedLinesAreAnsweredInRequestOrder) {
    Start();
    std::string token;
    TLineClient c = LoggedIn(token);
    // One write: a statement that waits, then lines that would be quick on their own.
    const std::string batch = SlowQuery(token) + "\n" + R"({"command":"ping"})" + "\n" + Query(token, "SELECT 2 AS b") +
                              "\n" + R"({"command":"status","token":")" + token + "\"}\n" + R"({"command":"ping"})" +
                              "\n";
    ASSERT_TRUE(c.SendRaw(batch));
    ASSERT_TRUE(WaitForWaiting(1));
    ReleaseLock();

    const std::string expected[] = {
        "Query executada com sucesso",
        std::string(kCompactPong),
        R"("rows" : [{ "b" : "2" }])",
        "Servidor operacional",
        std::string(kCompactPong)};
    for (const std::string& part : expected) {
        SCOPED_TRACE(part);
        const auto line = c.ReadLine(10s);
        EXPECT_NE(line.value_or("").find(part), std::string::npos) << line.value_or("(none)");
    }
}

TEST_F(RequestThreads, OlderAuthRefusesTheServersOwnPort) {
    Start();
    TLineClient c;
    ASSERT_TRUE(c.Connect(Srv->Port()));
    const json auth = {
        {"command", "auth"},
        {"data",
         {{"client_id", "cli"},
          {"username", Tenant.Role},
          {"password", Tenant.Password},
          {"database", Tenant.Database},
          {"servidor_db", "127.0.0.1"},
          {"porta_db", Srv->Port()}}}};
    const auto answer = c.Request(auth.dump(), kPrompt);
    EXPECT_NE(
        answer.value_or("").find("Erro na autenticação: porta do banco de dados é a porta deste servidor"),
        std::string::npos
    ) << answer.value_or("(none)");
}

TEST_F(RequestThreads, StopEndsInTimeWhileSlowStatementsRun) {
    Start();
    std::vector<TLineClient> slow = StartSlow(8);
    // Requests in flight get their grace (2 s), then are abandoned; the process still ends by itself.
    const auto code = Srv->Stop(SIGTERM, 5s);
    ASSERT_TRUE(code.has_value()) << Srv->Output();
    EXPECT_EQ(*code, 0);
    for (TLineClient& c : slow) EXPECT_TRUE(c.WaitClosed(2s));
}

TEST_F(RequestThreads, ACleanStopEndsTheConnectionLogWithAWholeShutdownLine) {
    Start();
    std::string token;
    TLineClient c = LoggedIn(token);
    // A statement borrows a pooled connection: the connection log has its file.
    const auto read = c.Request(Query(token, "SELECT 1 AS a"));
    ASSERT_NE(read.value_or("").find(R"("rows" : [{ "a" : "1" }])"), std::string::npos) << read.value_or("(none)");
    c.Close();
    const auto code = Srv->Stop(SIGTERM);
    ASSERT_TRUE(code.has_value()) << Srv->Output();
    EXPECT_EQ(*code, 0) << Srv->Output();

    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(Srv->Dir() + "/logs")) {
        if (e.path().filename().string().ends_with("_connection.log")) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            text += s.str();
        }
    }
    // The record is written last, whole: the separator and a time-stamped line, nothing else on them.
    static const std::regex kShutdown(
        R"re((^|\n)={48}\n\[\d\d:\d\d:\d\d\.\d{3}\] SERVER SHUTDOWN — connection log fechado\n$)re"
    );
    EXPECT_TRUE(std::regex_search(text, kShutdown)) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

TEST_F(RequestThreads, AStopWithRequestsInFlightExitsWithoutACrash) {
    Start();
    std::vector<TLineClient> slow = StartSlow(8);
    // Clients logging in on connections of their own, over and over, so logins are under way at the stop.
    // Clients logging in on connections of their own, over and over, so logins are under way at the stop. They
    // assert nothing: refusals and closed connections are what a stop looks like to them.
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0};
    const std::string auth = AuthLine();
    const int port = Srv->Port();
    std::vector<std::thread> loginLoops;
    for (int i = 0; i < 16; ++i) {
        loginLoops.emplace_back([&] {
            while (!stop) {
                TLineClient c;
                if (!c.Connect(port, 1s)) break;  // no longer listening
                const auto answer = c.Request(auth, 10s);
                if (!answer) break;
                ++logins;
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (logins < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    (void)Srv->Stop(SIGTERM, 0ms);  // does not wait: the held statements come back during the stop
    ReleaseLock();
    const auto exit = Srv->WaitExit(15s);
    stop = true;
    for (std::thread& t : loginLoops) t.join();
    ASSERT_TRUE(exit.has_value()) << Srv->Output();
    EXPECT_EQ(*exit, 0) << "128 + the signal that ended it\n" << Srv->Output();
}

// Every request thread held by a statement; seven of the eight clients go away. Their statements are cancelled
// (their backends stop waiting), their threads serve another client at once, and the eighth statement, another
// request's, is untouched: it still waits, and answers once the lock is let go.
TEST_F(RequestThreads, ClientsThatGoAwayCancelOnlyTheirOwnStatementsAndFreeTheirThreads) {
    Start("[Server]\nRequestThreads=8\n");
    std::string token;
    TLineClient other = LoggedIn(token);  // before the threads are taken: a login needs one too
    std::vector<TLineClient> slow = StartSlow(8);
    for (size_t i = 0; i + 1 < slow.size(); ++i) slow[i].Close();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int waiting = 8;
    while ((waiting = WaitingCount()) > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiting, 1);
    const auto read = other.Request(Query(token, "SELECT 3 AS c"), 10s);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "c" : "3" }])"), std::string::npos) << read.value_or("(none)");
    EXPECT_EQ(WaitingCount(), 1);

    ReleaseLock();
    const auto kept = slow.back().ReadLine(10s);
    EXPECT_NE(kept.value_or("").find("Query executada com sucesso"), std::string::npos) << kept.value_or("(none)");
}

// Every request thread held: seven by statements, the eighth by a login blocked on its user table. Lines of
// connections not yet logged in then wait for a thread; when their 15 s are up each is answered "busy" before its
// connection closes, and the login under way is let finish and answered, then its connection closes.
TEST_F(RequestThreads, LinesOfConnectionsNotLoggedInAreAnsweredBeforeTheirFifteenSecondClose) {
    Start("[Server]\nRequestThreads=8\n");
    Holder->ExecScript(fmt::format(
        "CREATE SCHEMA usuario AUTHORIZATION {0}; CREATE TABLE usuario.\"user\" (cod int, login text, nome text, "
        "email text, senha text, status boolean); ALTER TABLE usuario.\"user\" OWNER TO {0}",
        QuoteIdent(Tenant.Role)
    ));
    std::vector<TLineClient> slow = StartSlow(7);
    const std::unique_ptr<TPgConnection> locker = TPgConnection::Connect(SuperuserParams(Tenant.Database));
    locker->Exec("BEGIN");
    locker->Exec("LOCK TABLE usuario.\"user\" IN ACCESS EXCLUSIVE MODE");
    const auto direct = [&](const char* command) {
        return json{
            {"command", command},
            {"data",
             {{"dbuser", Tenant.Role},
              {"dbname", Tenant.Database},
              {"login", "ninguem"},
              {"senha", "x"},
              {"empresa_cod", 1}}}}
            .dump();
    };
    TLineClient running;
    ASSERT_TRUE(running.ConnectFrom(Srv->Port(), "127.0.0.2"));
    ASSERT_TRUE(running.SendLine(direct("auth.login")));
    ASSERT_TRUE(WaitForWaiting(8));

    const struct {
        const char* Name;
        std::string Line;
    } queued[] = {
        {"older auth form", AuthLine()},
        {"staff login", direct("auth.login")},
        {"register login", direct("auth.pdvlogin")},
        {"portal login",
         json{{"command", "portal.autenticar"}, {"data", {{"slug", "x"}, {"usuario", "1"}, {"senha", "x"}}}}.dump()},
        {"another request", R"({"command": "ping"})"},
    };
    std::vector<TLineClient> clients(std::size(queued));
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].ConnectFrom(Srv->Port(), fmt::format("127.0.0.{}", 3 + i)));
        ASSERT_TRUE(clients[i].SendLine(queued[i].Line));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(queued[i].Name);
        const auto answer = clients[i].ReadLine(25s);
        ASSERT_TRUE(answer.has_value()) << "closed without an answer";
        const json j = json::parse(*answer);
        EXPECT_EQ(j.value("status", ""), "error");
        EXPECT_EQ(
            j.value("message", ""), "O servidor está ocupado calculando senhas. Tente novamente em alguns segundos."
        );
        EXPECT_TRUE(clients[i].WaitClosed(5s));
    }

    // Its 15 s are up as well: it is still open, and answered once its user table is free.
    EXPECT_FALSE(running.WaitClosed(500ms));
    locker->Exec("COMMIT");
    const auto answer = running.ReadLine(20s);
    ASSERT_TRUE(answer.has_value()) << "closed without an answer";
    EXPECT_EQ(json::parse(*answer).value("message", ""), "Usuário ou senha inválidos") << *answer;
    EXPECT_TRUE(running.WaitClosed(5s));

    // The lines answered "busy" are never run: the threads serve the next clients.
    ReleaseLock();
    for (TLineClient& c : slow) EXPECT_TRUE(c.ReadLine(10s).has_value());
    std::string token;
    TLineClient after = LoggedIn(token);
    EXPECT_FALSE(token.empty());
}

TEST_F(RequestThreads, AClientAtTwentyLinesASecondStaysConnectedThroughASlowRequest) {
    Start();
    std::string token;
    TLineClient c = LoggedIn(token);
    ASSERT_TRUE(c.SendLine(SlowQuery(token)));
    ASSERT_TRUE(WaitForWaiting(1));
    // Three seconds of 20 lines a second while the request is held: counted as they arrive, never 30 in a second.
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += std::string(kCompactPing) + "\n";
    for (int second = 0; second < 3; ++second) {
        ASSERT_TRUE(c.SendRaw(twenty));
        std::this_thread::sleep_for(1100ms);  // pacing of the client under test, not a wait for state
    }
    ReleaseLock();
    const auto answer = c.ReadLine(10s);
    EXPECT_NE(answer.value_or("").find("Query executada com sucesso"), std::string::npos) << answer.value_or("(none)");
    for (int i = 0; i < 60; ++i) ASSERT_EQ(c.ReadLine(), kCompactPong) << i;
    EXPECT_EQ(c.Request(kCompactPing), kCompactPong);
    EXPECT_EQ(Srv->ServerLog().find("Rate limit excedido"), std::string::npos);
}
}  // namespace
