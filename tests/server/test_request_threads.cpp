#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
// Of 8 request threads one tenant's commands hold at most 3: half of the three quarters that commands may hold.
constexpr int kTenantShareOf8 = 3;
constexpr std::string_view kTenantBusy =
    "Servidor ocupado com outras requisições desta base: tente novamente em alguns segundos";
// Eight request threads, and commands that wait on the test's row as long as the test holds it.
constexpr const char* kOitoSemLimiteDeEspera = "[Server]\nRequestThreads=8\n[Database]\nLockWaitTimeout=0\n";

// The real server on a tenant, reached with the older "auth" form. Slow statements wait for an advisory lock that
// the test holds, so they stay in flight exactly as long as the test needs, without sleeping.
class RequestThreads : public TPgFixture {
protected:
    // 32 request threads unless told: one tenant's share of them (12) holds the eight slow statements of a test.
    void Start(const std::string& serverSection = "[Server]\nRequestThreads=32\n") {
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
        UserLocker.reset();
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

    std::string AuthLine() const { return AuthLine(Tenant); }
    static std::string AuthLine(const TTenantDb& tenant) {
        const json auth = {
            {"command", "auth"},
            {"data",
             {{"client_id", "cli"},
              {"username", tenant.Role},
              {"password", tenant.Password},
              {"database", tenant.Database},
              {"servidor_db", tenant.Host},
              {"porta_db", tenant.Port}}}};
        return auth.dump();
    }

    std::string DirectLogin(const char* command) const {
        return json{
            {"command", command},
            {"data",
             {{"dbuser", Tenant.Role},
              {"dbname", Tenant.Database},
              {"login", "ninguem"},
              {"senha", "x"},
              {"empresa_cod", 1}}}}
            .dump();
    }

    // The tenant's user table, locked from outside: its logins wait on it, each holding a request thread (a
    // tenant's logins hold at most three quarters of the threads, 6 of 8, apart from its commands' share).
    void LockUserTable() {
        Holder->ExecScript(fmt::format(
            "CREATE SCHEMA usuario AUTHORIZATION {0}; CREATE TABLE usuario.\"user\" (cod int, login text, nome text, "
            "email text, senha text, status boolean); ALTER TABLE usuario.\"user\" OWNER TO {0}",
            QuoteIdent(Tenant.Role)
        ));
        UserLocker = TPgConnection::Connect(SuperuserParams(Tenant.Database));
        UserLocker->Exec("BEGIN");
        UserLocker->Exec("LOCK TABLE usuario.\"user\" IN ACCESS EXCLUSIVE MODE");
    }
    void UnlockUserTable() { UserLocker->Exec("COMMIT"); }

    // n staff logins from addresses of their own (127.0.1.x), each waiting on the locked user table.
    std::vector<TLineClient> BlockedLogins(int n) {
        std::vector<TLineClient> logins(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(logins[static_cast<size_t>(i)].ConnectFrom(Srv->Port(), fmt::format("127.0.1.{}", 2 + i)));
            EXPECT_TRUE(logins[static_cast<size_t>(i)].SendLine(DirectLogin("auth.login")));
        }
        EXPECT_TRUE(WaitForWaiting(n, "relation"));
        return logins;
    }

    static std::string Query(const std::string& token, const std::string& sql) {
        return json{{"command", "query"}, {"token", token}, {"data", {{"sql", sql}}}}.dump();
    }
    static std::string Execute(const std::string& token, const std::string& sql) {
        return json{{"command", "execute"}, {"token", token}, {"data", {{"sql", sql}}}}.dump();
    }
    static std::string SlowQuery(const std::string& token) {
        return Query(token, "SELECT pg_advisory_xact_lock_shared(" + std::to_string(kLockKey) + ") AS w");
    }

    // Statements of the tenant that wait for a lock: the test's advisory lock by default, or any lock of `event`
    // ("relation": the user table; "" any at all).
    int WaitingCount(const std::string& event = "advisory") {
        const TPgResultSet rs = ExecAsSuperuser(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock' "
            "AND ($2 = '' OR wait_event = $2)",
            {TPgParam{Tenant.Database}, TPgParam{event}}
        );
        return std::stoi(std::string(rs.Value(0, 0)));
    }

    // Polls until `n` statements of the tenant wait for a lock (as WaitingCount counts them).
    bool WaitForWaiting(int n, const std::string& event = "advisory") {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (WaitingCount(event) >= n) return true;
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
    std::unique_ptr<TPgConnection> UserLocker;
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
    LockUserTable();
    // Every request thread is busy: the tenant's share by statements, the rest by logins.
    std::vector<TLineClient> slow = StartSlow(kTenantShareOf8);
    std::vector<TLineClient> logins = BlockedLogins(8 - kTenantShareOf8);

    // This read waits in the queue (it is let in once a statement of the tenant ends), the compact ping does not.
    ASSERT_TRUE(queued.SendLine(Query(token, "SELECT 2 AS b")));
    TLineClient pinger;
    ASSERT_TRUE(pinger.Connect(Srv->Port()));
    EXPECT_EQ(pinger.Request(R"({"command":"ping"})", kPrompt), kCompactPong);

    ReleaseLock();
    const auto read = queued.ReadLine(10s);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "b" : "2" }])"), std::string::npos) << read.value_or("(none)");
    for (TLineClient& c : slow) EXPECT_TRUE(c.ReadLine(10s).has_value());
    UnlockUserTable();
    for (TLineClient& c : logins) EXPECT_TRUE(c.ReadLine(10s).has_value());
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

// Every request thread held: the tenant's whole share by statements, the rest by logins. Two of the three clients
// with a statement go away. Their statements are cancelled (their backends stop waiting), their threads and places
// in the share serve another client of the tenant at once, and the third statement, another request's, is
// untouched: it still waits, and answers once the lock is let go.
TEST_F(RequestThreads, ClientsThatGoAwayCancelOnlyTheirOwnStatementsAndFreeTheirThreads) {
    Start("[Server]\nRequestThreads=8\n");
    std::string token;
    TLineClient other = LoggedIn(token);  // before the threads are taken: a login needs one too
    LockUserTable();
    std::vector<TLineClient> slow = StartSlow(kTenantShareOf8);
    std::vector<TLineClient> logins = BlockedLogins(8 - kTenantShareOf8);
    for (size_t i = 0; i + 1 < slow.size(); ++i) slow[i].Close();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int waiting = 8;
    // Polled for exactly one: a waiter leaving the lock's queue can show the others out of it for an instant.
    while ((waiting = WaitingCount()) != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiting, 1);
    EXPECT_EQ(WaitingCount("relation"), 8 - kTenantShareOf8);
    const auto read = other.Request(Query(token, "SELECT 3 AS c"), 10s);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "c" : "3" }])"), std::string::npos) << read.value_or("(none)");
    EXPECT_EQ(WaitingCount(), 1);

    ReleaseLock();
    const auto kept = slow.back().ReadLine(10s);
    EXPECT_NE(kept.value_or("").find("Query executada com sucesso"), std::string::npos) << kept.value_or("(none)");
    UnlockUserTable();
    for (TLineClient& c : logins) EXPECT_TRUE(c.ReadLine(10s).has_value());
}

// Every request thread held: the tenant's share by statements, the rest by logins blocked on its user table.
// Lines of connections not yet logged in then wait for a thread; when their 15 s are up each is answered busy with
// other requests (no password is being hashed) before its connection closes, and the logins under way are let finish
// and answered, then their connections close. Shown with the time without a login at 6 s ([Server] LoginTimeout).
TEST_F(RequestThreads, LinesOfConnectionsNotLoggedInAreAnsweredBeforeTheirFifteenSecondClose) {
    constexpr auto kLimit = 6s;
    Start("[Server]\nRequestThreads=8\nLoginTimeout=6\n");
    LockUserTable();
    std::vector<TLineClient> slow = StartSlow(kTenantShareOf8);
    std::vector<TLineClient> running = BlockedLogins(8 - kTenantShareOf8);
    const auto direct = [&](const char* command) { return DirectLogin(command); };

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
        const auto answer = clients[i].ReadLine(kLimit + 10s);
        ASSERT_TRUE(answer.has_value()) << "closed without an answer";
        const json j = json::parse(*answer);
        EXPECT_EQ(j.value("status", ""), "error");
        EXPECT_EQ(
            j.value("message", ""),
            "O servidor está ocupado com outras requisições. Tente novamente em alguns segundos."
        );
        EXPECT_TRUE(clients[i].WaitClosed(5s));
    }

    // Their time is up as well: they are still open, and answered once the user table is free. Their checks then
    // queue for the hashes together, past their time: those that find no place are answered "busy".
    for (TLineClient& c : running) EXPECT_FALSE(c.WaitClosed(100ms));
    UnlockUserTable();
    int checked = 0;
    for (TLineClient& c : running) {
        const auto answer = c.ReadLine(20s);
        ASSERT_TRUE(answer.has_value()) << "closed without an answer";
        const std::string message = json::parse(*answer).value("message", "");
        if (message == "Usuário ou senha inválidos") {
            ++checked;
        } else {
            EXPECT_EQ(message, "O servidor está ocupado calculando senhas. Tente novamente em alguns segundos.");
        }
        EXPECT_TRUE(c.WaitClosed(5s));
    }
    EXPECT_GE(checked, 1);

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

// One tenant's commands all wait on a row held from outside, more of them than there are request threads. They
// hold only the tenant's share of the threads: past it the tenant's commands, in either form, are answered busy at
// once and change nothing, while its logins and pings and another tenant's login, ping and commands are served at
// once. Once the row is let go the waiters are answered and their writes are in.
TEST_F(RequestThreads, OneTenantsLockWaitersHoldOnlyItsShareOfTheThreads) {
    Start(kOitoSemLimiteDeEspera);
    Holder->ExecScript(fmt::format(
        "CREATE TABLE nota (id int PRIMARY KEY, obs text NOT NULL DEFAULT ''); ALTER TABLE nota OWNER TO {}; "
        "INSERT INTO nota (id) VALUES (1)",
        QuoteIdent(Tenant.Role)
    ));
    const std::unique_ptr<TPgConnection> locker = TPgConnection::Connect(SuperuserParams(Tenant.Database));
    locker->Exec("BEGIN");
    locker->Exec("SELECT id FROM nota WHERE id = 1 FOR UPDATE");

    constexpr int kWaiters = 12;
    std::vector<TLineClient> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        std::string token;
        waiters.push_back(LoggedIn(token));
        ASSERT_TRUE(
            waiters.back().SendLine(Execute(token, fmt::format("UPDATE nota SET obs = obs || '<{}>' WHERE id = 1", i)))
        );
    }
    ASSERT_TRUE(WaitForWaiting(kTenantShareOf8, ""));
    std::vector<int> held;
    for (int i = 0; i < kWaiters; ++i) {
        const auto answer = waiters[static_cast<size_t>(i)].ReadLine(kPrompt);
        if (!answer) {
            held.push_back(i);
            continue;
        }
        const json j = json::parse(*answer);
        EXPECT_EQ(j.value("status", ""), "error") << i;
        EXPECT_EQ(j.value("message", ""), kTenantBusy) << i;
    }
    EXPECT_EQ(held.size(), static_cast<size_t>(kTenantShareOf8));
    EXPECT_EQ(WaitingCount(""), kTenantShareOf8);

    // The tenant logs in and is answered the compact ping; its commands are refused at once, never queued.
    std::string tokenA;
    TLineClient moreA = LoggedIn(tokenA);
    EXPECT_EQ(moreA.Request(kCompactPing, kPrompt), kCompactPong);
    const std::string statusA = json{{"command", "status.info"}, {"token", tokenA}}.dump();
    // A session's own auth commands wait on the tenant's rows too, and count.
    const std::string trocarA =
        json{{"command", "auth.trocar_empresa"}, {"token", tokenA}, {"data", {{"nova_empresa_cod", 1}}}}.dump();
    for (const std::string& line : {Query(tokenA, "SELECT 1 AS a"), statusA, trocarA}) {
        SCOPED_TRACE(line);
        const auto answer = moreA.Request(line, kPrompt);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(json::parse(*answer).value("message", ""), kTenantBusy);
    }

    // Another tenant (its role with the password the server's pool uses): login, ping and commands at once.
    TTenantDb other = CreateTenant("rt2");
    other.Password = Tenant.Password;
    ExecAsSuperuser(fmt::format("ALTER ROLE {} PASSWORD '{}'", QuoteIdent(other.Role), other.Password));
    TLineClient b;
    ASSERT_TRUE(b.Connect(Srv->Port()));
    const auto login = b.Request(AuthLine(other), kPrompt);
    ASSERT_TRUE(login.has_value());
    const std::string tokenB = json::parse(*login).value("data", json::object()).value("token", "");
    ASSERT_FALSE(tokenB.empty()) << *login;
    EXPECT_EQ(b.Request(kCompactPing, kPrompt), kCompactPong);
    const auto read = b.Request(Query(tokenB, "SELECT 2 AS b"), kPrompt);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "b" : "2" }])"), std::string::npos) << read.value_or("(none)");
    const auto status = b.Request(json{{"command", "status.info"}, {"token", tokenB}}.dump(), kPrompt);
    EXPECT_NE(status.value_or("").find("Servidor operacional"), std::string::npos) << status.value_or("(none)");

    locker->Exec("COMMIT");
    for (const int i : held) {
        const auto answer = waiters[static_cast<size_t>(i)].ReadLine(10s);
        EXPECT_NE(answer.value_or("").find("Comando executado com sucesso"), std::string::npos)
            << answer.value_or("(none)");
    }
    const TPgResultSet rs = ExecAsSuperuser("SELECT obs FROM nota WHERE id = 1", {}, Tenant.Database);
    const std::string obs(rs.Value(0, 0));
    for (int i = 0; i < kWaiters; ++i) {
        const bool ran = std::find(held.begin(), held.end(), i) != held.end();
        EXPECT_EQ(obs.find(fmt::format("<{}>", i)) != std::string::npos, ran) << i << ": " << obs;
    }
    // Their places are given back: the tenant's commands run again.
    const auto again = moreA.Request(Query(tokenA, "SELECT 3 AS c"), 10s);
    EXPECT_NE(again.value_or("").find(R"("rows" : [{ "c" : "3" }])"), std::string::npos) << again.value_or("(none)");
}
// One session's commands all wait on a row held from outside: the session holds only its part of its tenant's share
// (one place of three with eight request threads), its other lines in either form are answered busy at once and
// change nothing, and another session of the same tenant is served meanwhile, its own command on the held row
// waiting in the tenant's share. Once the row is let go the waiters are answered and only their writes are in.
TEST_F(RequestThreads, OneSessionsLockWaitersLeaveItsTenantsOtherSessionsServed) {
    Start(kOitoSemLimiteDeEspera);
    Holder->ExecScript(fmt::format(
        "CREATE TABLE nota (id int PRIMARY KEY, obs text NOT NULL DEFAULT ''); ALTER TABLE nota OWNER TO {}; "
        "INSERT INTO nota (id) VALUES (1)",
        QuoteIdent(Tenant.Role)
    ));
    const std::unique_ptr<TPgConnection> locker = TPgConnection::Connect(SuperuserParams(Tenant.Database));
    locker->Exec("BEGIN");
    locker->Exec("SELECT id FROM nota WHERE id = 1 FOR UPDATE");
    const auto write = [](const std::string& token, const std::string& mark) {
        return Execute(token, fmt::format("UPDATE nota SET obs = obs || '<{}>' WHERE id = 1", mark));
    };

    std::string flooder;
    TLineClient first = LoggedIn(flooder);
    ASSERT_TRUE(first.SendLine(write(flooder, "a0")));
    ASSERT_TRUE(WaitForWaiting(1, ""));
    const struct {
        const char* Name;
        std::string Line;
    } more[] = {
        {"older execute", write(flooder, "a1")},
        {"older query", Query(flooder, "SELECT 1 AS a")},
        {"dotted command", json{{"command", "status.info"}, {"token", flooder}}.dump()},
    };
    // Kept open: closing a connection that carried a token ends its session.
    std::vector<TLineClient> refused(std::size(more));
    for (size_t i = 0; i < refused.size(); ++i) {
        const auto& m = more[i];
        SCOPED_TRACE(m.Name);
        TLineClient& c = refused[i];
        ASSERT_TRUE(c.Connect(Srv->Port()));
        const auto answer = c.Request(m.Line, kPrompt);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(json::parse(*answer).value("message", ""), kTenantBusy);
    }

    std::string other;
    TLineClient second = LoggedIn(other);
    const auto read = second.Request(Query(other, "SELECT 2 AS b"), kPrompt);
    EXPECT_NE(read.value_or("").find(R"("rows" : [{ "b" : "2" }])"), std::string::npos) << read.value_or("(none)");
    const auto status = second.Request(json{{"command", "status.info"}, {"token", other}}.dump(), kPrompt);
    EXPECT_NE(status.value_or("").find("Servidor operacional"), std::string::npos) << status.value_or("(none)");
    ASSERT_TRUE(second.SendLine(write(other, "b0")));
    ASSERT_TRUE(WaitForWaiting(2, ""));

    locker->Exec("COMMIT");
    for (TLineClient* c : {&first, &second}) {
        const auto answer = c->ReadLine(10s);
        EXPECT_NE(answer.value_or("").find("Comando executado com sucesso"), std::string::npos)
            << answer.value_or("(none)");
    }
    const TPgResultSet rs = ExecAsSuperuser("SELECT obs FROM nota WHERE id = 1", {}, Tenant.Database);
    const std::string obs(rs.Value(0, 0));
    EXPECT_NE(obs.find("<a0>"), std::string::npos) << obs;
    EXPECT_NE(obs.find("<b0>"), std::string::npos) << obs;
    EXPECT_EQ(obs.find("<a1>"), std::string::npos) << obs;
    // The session's place is given back: its commands run again.
    const auto again = first.Request(Query(flooder, "SELECT 3 AS c"), 10s);
    EXPECT_NE(again.value_or("").find(R"("rows" : [{ "c" : "3" }])"), std::string::npos) << again.value_or("(none)");
}
}  // namespace
