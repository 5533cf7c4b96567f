#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/uAnswerBounds.hpp"
#include "core/uClientSession.hpp"
#include "core/uLookupConfig.hpp"
#include "core/ulogger.hpp"
#include "core/userverconfig.hpp"
#include "database/uRawSql.hpp"
#include "peers/uPeerGate.hpp"
#include "support/InProcessServer.hpp"
#include "support/SilentListener.hpp"

namespace {
using namespace std::chrono_literals;

// The raw statements' limit in the tests that wait it out ([Database] RawStatementTimeout, 30 by default): the
// margins around it are the same seconds as around the default.
constexpr int kRawLimit = 3;
const std::string kRawLimitPassed = "tempo limite de " + std::to_string(kRawLimit) + " s esgotado";

ordered_json Parse(const std::string& line) {
    return ordered_json::parse(line);
}

class LegacyForms : public TInProcessServer {
protected:
    void SetUp() override {
        FTenant = CreateTenant("legacy");
        ServerConfig() = TServerConfig{};
        ServerConfig().LocalDBPort = FTenant.Port;
        // The pool's own server is a port nothing uses: only a session's own server is ever reached.
        StartServer(
            FTenant.Password,
            {.DbHost = "",
             .DbPort = 1,
             .SessionTimeout = 1440,
             .KeepAliveInterval = 60,
             .Pool = {.ConnectTimeoutSec = 2, .ReconnectPause = 10ms, .FailedConnectPause = 10ms}}
        );
    }
    void TearDown() override {
        TInProcessServer::TearDown();
        ServerConfig() = TServerConfig{};
    }

    ordered_json AuthData(const std::string& client = "cli") const {
        return ordered_json{
            {"client_id", client},
            {"username", FTenant.Role},
            {"password", FTenant.Password},
            {"database", FTenant.Database},
            {"servidor_db", "localhost"},
            {"porta_db", FTenant.Port},
        };
    }
    std::string Request(const std::string& command, const ordered_json& data, const std::string& token = {}) {
        ordered_json req{{"command", command}, {"data", data}};
        if (!token.empty()) req["token"] = token;
        return Processor->ProcessRequest(req.dump());
    }
    std::string Login(const ordered_json& data) {
        const ordered_json answer = Parse(Request("auth", data));
        EXPECT_EQ(answer["status"], "success") << answer.dump();
        return answer["data"].value("token", "");
    }
    std::string Login() { return Login(AuthData()); }
    ordered_json Query(const std::string& token, const std::string& sql) {
        return Parse(Request("query", {{"sql", sql}}, token));
    }

    TTenantDb FTenant;
};

TEST_F(LegacyForms, AuthOpensASessionOnlyForThatSessionsServer) {
    ordered_json data = AuthData();
    data["vexafiscal_url"] = "  http://127.0.0.1:8001  ";
    data["ambiente_nfe"] = 2;
    const ordered_json answer = Parse(Request("auth", data));
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["message"], "Autenticado com sucesso");
    const std::string token = answer["data"]["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(answer["data"]["expires_in"], 1800);

    const TClientInfoPtr session = Sessions->GetClientInfo(token);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->LegacyAuth);
    EXPECT_EQ(session->ClientID, "cli");
    EXPECT_EQ(session->UserName, FTenant.Role);
    EXPECT_EQ(session->DBHost, "localhost");
    EXPECT_EQ(session->DBPort, FTenant.Port);
    EXPECT_EQ(session->VexaFiscalURL, "http://127.0.0.1:8001");
    EXPECT_EQ(session->AmbienteNfe, 2);
    // The pool's own server is untouched: other sessions keep connecting where they did.
    EXPECT_EQ(Pool->Host(), "127.0.0.1");
    EXPECT_EQ(Pool->Port(), 1);
    EXPECT_EQ(Pool->ConnectionCount(), 0) << "the password test does not stay pooled";

    // The fiscal peer is sent the company's certificate: a login naming another one keeps the configured peer.
    data["vexafiscal_url"] = "http://127.0.0.1:19597";
    const ordered_json outro = Parse(Request("auth", data));
    ASSERT_EQ(outro["status"], "success") << outro.dump();
    EXPECT_EQ(Sessions->GetClientInfo(outro["data"]["token"])->VexaFiscalURL, "");
}

TEST_F(LegacyForms, NoPasswordOrTokenReachesTheServerLog) {
    Logger().SetFileMinLevel(llDebug);
    ordered_json wrong = AuthData();
    wrong["password"] = RandomPassword();
    EXPECT_EQ(Parse(Request("auth", wrong))["status"], "error");
    const std::string token = Login();
    EXPECT_EQ(Query(token, "SELECT 1 AS a")["status"], "success");
    const std::string log = ReadServerLog();
    ASSERT_NE(
        log.find("Autenticação bem-sucedida | ClientID=cli DB=" + FTenant.Database + " Host=localhost"),
        std::string::npos
    );
    EXPECT_EQ(log.find(FTenant.Password), std::string::npos);
    EXPECT_EQ(log.find(wrong["password"].get<std::string>()), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
}

TEST_F(LegacyForms, AuthFailuresCreateNoSession) {
    struct TCase {
        std::string_view Name;
        std::string Key;
        ordered_json Value;
        std::string Message;
    };
    const TCase cases[] = {
        {"wrong password", "password", "not-the-password", "Erro na autenticação: "},
        {"unknown database", "database", "no_such_db", "Erro na autenticação: "},
        {"missing user", "username", nullptr, "Credenciais incompletas"},
        {"empty server", "servidor_db", "", "Credenciais incompletas"},
        {"port out of range", "porta_db", 70000, "Erro na autenticação: porta do banco de dados inválida"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = AuthData();
        if (c.Value.is_null())
            data.erase(c.Key);
        else
            data[c.Key] = c.Value;
        const ordered_json answer = Parse(Request("auth", data));
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"].get<std::string>().rfind(c.Message, 0), 0u) << answer["message"];
        EXPECT_EQ(answer["message"].get<std::string>().find(FTenant.Password), std::string::npos);
    }
    EXPECT_EQ(Sessions->GetActiveSessionCount(), 0);
}

TEST_F(LegacyForms, ANotAllowedServerIsRefusedWithoutAnyConnectionAttempt) {
    TSilentListener elsewhere("127.0.0.2");  // loopback, but not an allowed host
    ordered_json data = AuthData();
    data["servidor_db"] = "127.0.0.2";
    data["porta_db"] = elsewhere.Port();
    const ordered_json answer = Parse(Request("auth", data));
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"], "Erro na autenticação: servidor de banco de dados não permitido: 127.0.0.2");
    EXPECT_FALSE(elsewhere.AnyoneConnected());
    EXPECT_EQ(Sessions->GetActiveSessionCount(), 0);

    // The same host listed in [Database] AllowedHosts with that port is contacted.
    ServerConfig().AllowedHosts.push_back("127.0.0.2:" + std::to_string(elsewhere.Port()));
    const auto pending = std::async(std::launch::async, [&] { return Request("auth", data); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!elsewhere.AnyoneConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(elsewhere.AnyoneConnected());
}

TEST_F(LegacyForms, OnlyTheConfiguredPortOrOneListedWithItsHostIsContacted) {
    TSilentListener probe;  // on an allowed host
    struct TCase {
        std::string_view Name;
        ordered_json Port;
        std::string Message;
    };
    const TCase cases[] = {
        {"a port the configuration does not list",
         probe.Port(),
         "Erro na autenticação: porta do banco de dados não permitida: " + std::to_string(probe.Port())},
        {"a port sent as text", std::to_string(FTenant.Port), "Erro na autenticação: porta do banco de dados inválida"},
        {"a fraction", 5432.5, "Erro na autenticação: porta do banco de dados inválida"},
        {"a boolean", true, "Erro na autenticação: porta do banco de dados inválida"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ordered_json data = AuthData();
        data["servidor_db"] = "127.0.0.1";
        data["porta_db"] = c.Port;
        const ordered_json answer = Parse(Request("auth", data));
        EXPECT_EQ(answer["status"], "error");
        EXPECT_EQ(answer["message"], c.Message);
    }
    EXPECT_FALSE(probe.AnyoneConnected());
    EXPECT_EQ(Sessions->GetActiveSessionCount(), 0);

    // Listed with its host, the port is contacted; the same port on another allowed host is still refused.
    ServerConfig().AllowedHosts = {"localhost", "127.0.0.1:" + std::to_string(probe.Port())};
    ordered_json data = AuthData();
    data["porta_db"] = probe.Port();
    EXPECT_EQ(
        Parse(Request("auth", data))["message"],
        "Erro na autenticação: porta do banco de dados não permitida: " + std::to_string(probe.Port())
    );
    data["servidor_db"] = "127.0.0.1";
    const auto pending = std::async(std::launch::async, [&] { return Request("auth", data); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!probe.AnyoneConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(probe.AnyoneConnected());
}

TEST_F(LegacyForms, QueryAnswersEveryValueAsTextAndNullAsEmpty) {
    const std::string token = Login();
    const std::string line = Request(
        "query",
        {{"sql", "SELECT 1 AS a, NULL::int AS b, 2.50::numeric AS c, true AS d UNION ALL SELECT 2, 3, NULL, false"}},
        token
    );
    EXPECT_NE(line.find("\"message\" : \"Query executada com sucesso\""), std::string::npos) << line;
    EXPECT_NE(
        line.find("\"data\" : { \"rows\" : [{ \"a\" : \"1\", \"b\" : \"\", \"c\" : \"2.50\", \"d\" : \"t\" }, "
                  "{ \"a\" : \"2\", \"b\" : \"3\", \"c\" : \"\", \"d\" : \"f\" }], \"count\" : 2 }"),
        std::string::npos
    ) << line;

    const ordered_json bad = Query(token, "SELECT * FROM no_such_table");
    EXPECT_EQ(bad["status"], "error");
    EXPECT_EQ(bad["message"].get<std::string>().rfind("Erro: ", 0), 0u);
}

TEST_F(LegacyForms, ExecuteAnswersAffectedRows) {
    const std::string token = Login();
    ASSERT_EQ(Parse(Request("execute", {{"sql", "CREATE TABLE t (v int)"}}, token))["status"], "success");
    ASSERT_EQ(Parse(Request("execute", {{"sql", "INSERT INTO t VALUES (1), (2), (3)"}}, token))["status"], "success");
    const ordered_json answer = Parse(Request("execute", {{"sql", "UPDATE t SET v = v * 10 WHERE v < 3"}}, token));
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["message"], "Comando executado com sucesso");
    EXPECT_EQ(answer["data"]["affected_rows"], 2);

    const ordered_json missing = Parse(Request("execute", ordered_json::object(), token));
    EXPECT_EQ(missing["status"], "error");
    EXPECT_EQ(missing["message"], "SQL não informado");

    const ordered_json failing = Parse(Request("execute", {{"sql", "UPDATE no_such_table SET x = 1"}}, token));
    EXPECT_EQ(failing["message"].get<std::string>().rfind("Erro ao executar comando: ", 0), 0u);
}

// libpq gathers a row whole before it can be counted, so raw SQL returning rows runs wrapped: the database stops a
// row wider than a request may bring before sending it, and the statement whose row was stopped changes nothing.
// Statements of other kinds, and ordinary rows, answer as before.
TEST_F(LegacyForms, RawRowsPastTheBoundAreStoppedBeforeTheyAreSent) {
    const std::string token = Login();
    ASSERT_EQ(Parse(Request("execute", {{"sql", "CREATE TABLE t (v int)"}}, token))["status"], "success");
    const std::string refusal(kRowsTooLarge);
    // 400 000 NULLs: a few bytes each on the wire, but each costs its place once read
    std::string nulos = "SELECT NULL::text AS c0";
    for (int i = 1; i < 20; ++i) nulos += ", NULL::text AS c" + std::to_string(i);
    nulos += " FROM generate_series(1, 20000)";
    const struct {
        std::string_view Command, Sql;
        std::string Answer;  // the message's end, then the rows
    } casos[] = {
        {"query", "SELECT repeat('x', 20000000) AS v", refusal},
        {"query", nulos, refusal},
        {"execute", "SELECT 'a' UNION ALL SELECT repeat('x', 20000000)", refusal},
        {"query", "INSERT INTO t VALUES (1) RETURNING repeat('x', 20000000)", refusal},
        // one message of any kind wider than a request may bring is stopped while it arrives
        {"query", "SELECT repeat('x', 20000000)::int AS v", refusal},
        {"execute", "DO $$ BEGIN RAISE EXCEPTION '%', repeat('e', 20000000); END $$", refusal},
        {"query", "EXPLAIN VERBOSE SELECT repeat('x', 20000000) AS v", refusal},
        {"query", "SELECT 1 / 0 AS v", "division by zero"},
        {"query", "INSERT INTO t VALUES (2) RETURNING v ; -- the statement's end", "sucesso[{\"v\":\"2\"}]"},
        // a COPY would hold the connection; the one sent in is aborted
        {"query", "COPY (SELECT 1) TO STDOUT", "COPY não é aceito por este servidor"},
        {"execute", "COPY t FROM STDIN", "COPY não é aceito por este servidor"},
        {"query", "SELECT v, v + 1 AS w FROM t ORDER BY v", "sucesso[{\"v\":\"2\",\"w\":\"3\"}]"},
        {"query", "SHOW client_encoding", "sucesso[{\"client_encoding\":\"UTF8\"}]"},
        // every statement runs within the time limit, and no notice of any size is sent to the server
        {"execute", "SET statement_timeout = 0", "sucesso"},
        {"query", "SHOW statement_timeout", "sucesso[{\"statement_timeout\":\"30s\"}]"},
        {"query",
         "SELECT current_setting('statement_timeout') || ' ' || current_setting('client_min_messages') AS s",
         "sucesso[{\"s\":\"30s error\"}]"},
        {"execute", "DO $$ BEGIN RAISE NOTICE '%', repeat('n', 1000); END $$", "sucesso"},
        {"query", "CREATE TABLE u (v int)", "sucesso[]"},
        {"execute", "SELECT v FROM t", "sucesso"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(std::string(c.Sql));
        const ordered_json answer = Parse(Request(std::string(c.Command), {{"sql", c.Sql}}, token));
        const std::string message = answer.value("message", "");
        const std::string rows = answer["data"].contains("rows") ? answer["data"]["rows"].dump() : "";
        EXPECT_TRUE((message + rows).ends_with(c.Answer)) << message << rows;
    }
    EXPECT_EQ(Query(token, "SELECT count(*) AS n FROM t")["data"]["rows"][0]["n"], "1");
}

// A deferred trigger fires before the wrapped statement's COMMIT, under the statement's count and time limit: before,
// the COMMIT read its notice or error whole and ran as long as the trigger chose, and the rows stayed written.
TEST_F(LegacyForms, DeferredTriggersOfARawStatementAreCountedAndTimed) {
    ServerConfig().RawStatementTimeout = kRawLimit;
    const std::string token = Login();
    const auto execute = [&](const std::string& sql) {
        const ordered_json answer = Parse(Request("execute", {{"sql", sql}}, token));
        ASSERT_EQ(answer["status"], "success") << sql << answer.dump();
    };
    execute("CREATE TABLE d (v int)");
    const auto trigger = [&](const std::string& body) {
        execute(
            "CREATE OR REPLACE FUNCTION d_tr() RETURNS trigger LANGUAGE plpgsql SET client_min_messages = notice "
            "SET statement_timeout = 0 AS $f$ BEGIN " +
            body + "; RETURN NULL; END $f$"
        );
    };
    trigger("RAISE NOTICE '%', repeat('n', 20000000)");
    execute(
        "CREATE CONSTRAINT TRIGGER d_tr AFTER INSERT ON d DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
        "EXECUTE FUNCTION d_tr()"
    );
    const std::string refusal(kRowsTooLarge);
    const auto refused = [&](const std::string& answer) {
        const ordered_json q = Query(token, "INSERT INTO d VALUES (1) RETURNING v");
        EXPECT_EQ(q["status"], "error") << q.dump();
        EXPECT_NE(q.value("message", "").find(answer), std::string::npos) << q.dump();
    };
    refused(refusal);
    trigger("RAISE EXCEPTION '%', repeat('e', 20000000)");
    refused(refusal);
    trigger("PERFORM pg_sleep(40)");
    const auto start = std::chrono::steady_clock::now();
    refused(kRawLimitPassed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kRawLimit + 8));
    trigger("NULL");
    EXPECT_EQ(Query(token, "SELECT count(*) AS n FROM d")["data"]["rows"][0]["n"], "0");
    EXPECT_EQ(Query(token, "INSERT INTO d VALUES (2) RETURNING v")["data"]["rows"][0]["v"], "2");
}

// Work a trigger defers to the commit runs where the database no longer applies the statement's time limit, and a
// statement may lift that limit itself, or catch the cancel: the server's own deadline cancels the statement, ends
// its backend when it does not stop, and drops the connection. Nothing a refused statement did stays committed, and
// the database's own limit is answered in the same words.
TEST_F(LegacyForms, ARawRequestHoldsItsConnectionNoLongerThanItsLimit) {
    ServerConfig().RawStatementTimeout = kRawLimit;
    const std::string token = Login();
    for (const std::string sql : {
             "CREATE TABLE d (v int)",
             "CREATE SEQUENCE d_pid",
             "CREATE FUNCTION d_tr() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
             "IF NEW.v = 1 THEN PERFORM setval('d_pid', pg_backend_pid()); END IF; "
             "IF NEW.v IN (1, 3) THEN PERFORM pg_sleep(60); END IF; RETURN NULL; END $f$",
             "CREATE CONSTRAINT TRIGGER d_tr AFTER INSERT ON d DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
             "EXECUTE FUNCTION d_tr()",
             // runs on through every cancel until `s` seconds after its statement began
             "CREATE FUNCTION d_stubborn(s int) RETURNS int LANGUAGE plpgsql AS $f$ BEGIN "
             "WHILE clock_timestamp() < statement_timestamp() + make_interval(secs => s) LOOP "
             "BEGIN PERFORM pg_sleep(1); EXCEPTION WHEN query_canceled THEN NULL; END; END LOOP; RETURN 1; END $f$",
         }) {
        const ordered_json answer = Parse(Request("execute", {{"sql", sql}}, token));
        ASSERT_EQ(answer["status"], "success") << sql << answer.dump();
    }
    const struct {
        std::string_view Command;
        std::string Sql;
    } casos[] = {
        // the database's own limit
        {"query", "SELECT pg_sleep(40) AS v"},
        {"execute", "INSERT INTO d VALUES (3)"},
        // the server's deadline
        {"execute",
         "WITH s AS (SELECT set_config('statement_timeout', '0', false) AS v) INSERT INTO d SELECT 1 FROM s"},
        {"query",
         "WITH s AS (SELECT set_config('statement_timeout', '0', false) AS v) INSERT INTO d SELECT 1 FROM s "
         "RETURNING v"},
        // a statement that catches the cancel: its work would end, and be committed, after the answer
        {"execute",
         "DO $$ BEGIN LOOP BEGIN PERFORM pg_sleep(1); EXCEPTION WHEN query_canceled THEN NULL; END; "
         "END LOOP; END $$"},
        {"execute",
         "DO $$ BEGIN INSERT INTO d VALUES (2); PERFORM d_stubborn(" + std::to_string(kRawLimit + 6) + "); END $$"},
        {"query", "INSERT INTO d SELECT d_stubborn(" + std::to_string(kRawLimit + 6) + ") + 2 RETURNING v"},
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<ordered_json>> answers;
    for (size_t i = 0; i < std::size(casos); ++i) {
        // a session each, so the statements hold connections side by side
        const std::string own = Login(AuthData("cli" + std::to_string(i)));
        answers.push_back(std::async(std::launch::async, [this, own, &c = casos[i]] {
            return Parse(Request(std::string(c.Command), {{"sql", c.Sql}}, own));
        }));
    }
    for (size_t i = 0; i < std::size(casos); ++i) {
        SCOPED_TRACE(std::string(casos[i].Sql));
        const ordered_json answer = answers[i].get();
        EXPECT_EQ(answer["status"], "error");
        EXPECT_NE(answer.value("message", "").find(kRawLimitPassed), std::string::npos) << answer.dump();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(kRawLimit + 7));
    // no backend of the tenant's is still at work, and none is left holding a connection slot
    const std::unique_ptr<TPgConnection> admin = TPgConnection::Connect(SuperuserParams());
    const TPgResultSet busy = admin->Exec(
        "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND usename = $1", {TPgParam{FTenant.Role}}
    );
    EXPECT_EQ(busy.Value(0, 0), "0");
    // past the moment the stubborn statements would have ended on their own
    std::this_thread::sleep_until(start + std::chrono::seconds(kRawLimit + 8));
    // the connection a trigger ran on past the deadline is gone
    EXPECT_EQ(
        Query(
            token, "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = (SELECT last_value FROM d_pid)"
        )["data"]["rows"][0]["n"],
        "0"
    );
    EXPECT_EQ(Query(token, "SELECT count(*) AS n FROM d")["data"]["rows"][0]["n"], "0");
}

// A raw session's state (settings, LISTENs) never outlives its request: the pool may lend the connection to another
// session next. Notifications libpq reads are dropped at once: before, a session that LISTENed grew the server's
// memory by every notification sent to it.
TEST_F(LegacyForms, RawSessionStateAndNotificationsDoNotStayOnTheConnection) {
    const std::string token = Login();
    const auto value = [&](const std::string& sql) {
        const ordered_json answer = Query(token, sql);
        EXPECT_EQ(answer["status"], "success") << sql << answer.dump();
        return answer["data"]["rows"][0]["v"].get<std::string>();
    };
    const std::string path = value("SELECT current_setting('search_path') AS v");
    EXPECT_EQ(value("SELECT set_config('search_path', 'pg_catalog', false) AS v"), "pg_catalog");
    EXPECT_EQ(value("SELECT current_setting('search_path') AS v"), path);
    ASSERT_EQ(Parse(Request("execute", {{"sql", "LISTEN vx_canal"}}, token))["status"], "success");
    EXPECT_EQ(value("SELECT count(*)::text AS v FROM pg_listening_channels()"), "0");

    const std::unique_ptr<TPgConnection> conn = TPgConnection::Connect(SuperuserParams());
    const TRowBudgetScope budget(kMaxRequestRowBytes, kRowsTooLarge);
    ExecRawSql(*conn, "LISTEN vx_canal");
    for (int i = 0; i < 3; ++i) {
        ExecRawSql(*conn, "SELECT count(pg_notify('vx_canal', g::text)) AS n FROM generate_series(1, 100) g");
        EXPECT_EQ(PQnotifies(conn->Raw()), nullptr);
        ExecRawSql(*conn, "SELECT pg_notify('vx_canal', 'x') IS NULL AS n");
        EXPECT_EQ(PQnotifies(conn->Raw()), nullptr);
    }
}

// The server's own steps on a connection (a setting, the end of a transaction, the reset of a session, the
// description of a raw statement) read their replies under the same count as a statement's rows: a session that
// LISTENs is sent whatever others NOTIFY meanwhile, and such a step gathered 21 MB of notifications whole.
TEST_F(LegacyForms, TheServersOwnStepsReadTheirRepliesUnderTheCount) {
    const struct {
        std::string_view Name;
        std::function<bool(TPgConnection&)> Step;  // whether it succeeded
    } steps[] = {
        {"a setting",
         [](TPgConnection& c) {
             c.ExecScript("SET search_path = public");
             return true;
         }},
        {"a rollback", [](TPgConnection& c) { return c.Rollback(); }},
        {"a session reset", [](TPgConnection& c) { return c.DiscardSession(); }},
        {"a raw statement's description",
         [](TPgConnection& c) {
             ExecRawSql(c, "SELECT 1 AS v");
             return true;
         }},
    };
    const std::unique_ptr<TPgConnection> sender = TPgConnection::Connect(SuperuserParams());
    for (const auto& s : steps) {
        SCOPED_TRACE(s.Name);
        const std::unique_ptr<TPgConnection> conn = TPgConnection::Connect(SuperuserParams());
        conn->ExecScript("LISTEN vx_enchente");
        sender->ExecScript(
            "SELECT count(pg_notify('vx_enchente', g::text || repeat('x', 7000))) FROM generate_series(1, 3000) g"
        );
        const TRowBudgetScope budget(kMaxRequestRowBytes, kRowsTooLarge);
        bool succeeded = false;
        try {
            succeeded = s.Step(*conn);
        } catch (const TDbError& e) {
            EXPECT_TRUE(e.ConnectionLost() || std::string(e.what()) == kRowsTooLarge) << e.what();
        }
        EXPECT_FALSE(succeeded);
        EXPECT_FALSE(conn->IsConnected());  // shut at the bound, the rest never read
    }
}

// A reply is counted as libpq takes it off the socket, whatever the transport (a Unix socket keeps no count in the
// kernel): a notice the statement lifted the notice level for, an error text and a COPY row are stopped at the
// bound. Before, a 200 MB NOTICE was gathered whole (+440 MB, 41 s) and over a Unix socket nothing was counted.
TEST_F(LegacyForms, RepliesAreCountedAsTheyArriveOverEveryTransport) {
    // Peer authentication on the socket takes the system user's own role.
    const TPgConnectParams super = SuperuserParams();
    TPgConnectParams p = super;
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    p.User = pw->pw_name;
    if (p.User != super.User) {
        p.Password = RandomPassword();
        ExecAsSuperuser(
            "DO $$ BEGIN CREATE ROLE " + QuoteIdent(p.User) +
            " LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END $$"
        );
        ExecAsSuperuser("ALTER ROLE " + QuoteIdent(p.User) + " LOGIN PASSWORD '" + p.Password + "'");
    }
    const std::string dirs = std::string(ExecAsSuperuser("SHOW unix_socket_directories").Value(0, 0));
    const std::string refusal(kRowsTooLarge);
    const struct {
        std::string_view Sql;
        std::string Answer;
    } casos[] = {
        {"DO $$ BEGIN PERFORM set_config('client_min_messages', 'notice', true); "
         "RAISE NOTICE '%', repeat('n', 20000000); END $$",
         refusal},
        {"SELECT repeat('x', 20000000)::int AS v", refusal},
        {"COPY (SELECT repeat('x', 20000000)) TO STDOUT", refusal},
        {"SELECT 1 / 0 AS v", "division by zero"},
    };
    for (const std::string& host : {super.Host, dirs.substr(0, dirs.find(','))}) {
        p.Host = host;
        for (const auto& c : casos) {
            SCOPED_TRACE(host + ": " + std::string(c.Sql).substr(0, 60));
            const std::unique_ptr<TPgConnection> conn = TPgConnection::Connect(p);
            const TRowBudgetScope budget(kMaxRequestRowBytes, kRowsTooLarge);
            try {
                ExecRawSql(*conn, std::string(c.Sql));
                ADD_FAILURE() << "answered";
            } catch (const TDbError& e) {
                EXPECT_NE(std::string(e.what()).find(c.Answer), std::string::npos) << e.what();
            }
        }
    }
}

TEST_F(LegacyForms, RawSqlOnlyForSessionsOfTheOlderAuth) {
    const std::string token = Sessions->CreateSessionForUser("cli", 1, 1, "Empresa", FTenant.Role, FTenant.Database);
    const ordered_json query = Query(token, "SELECT 1");
    EXPECT_EQ(query["status"], "error");
    EXPECT_EQ(query["message"], "Erro: comando disponível apenas para sessões autenticadas com credenciais do banco");
    const ordered_json exec = Parse(Request("execute", {{"sql", "SELECT 1"}}, token));
    EXPECT_EQ(exec["status"], "error");
    EXPECT_EQ(Pool->ConnectionCount(), 0);
    EXPECT_EQ(Query("not-a-token", "SELECT 1")["status"], "invalid_token");
}

// The peer gate's share belongs to the tenant's database, however a session of the older auth spelt its host: with
// the share taken, every spelling is refused before anything is sent, and gets out again once it is given back.
TEST_F(LegacyForms, EverySpellingOfTheTenantsHostSharesOnePeerShare) {
    LookupConfig().ViaCepURL = "http://127.0.0.1:1";  // nothing listens: a call that goes out fails to connect
    std::vector<std::string> tokens;
    for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "Localhost"}) {
        ordered_json data = AuthData();
        data["servidor_db"] = host;
        data["client_id"] = std::string("cli-") + host;
        tokens.push_back(Login(data));
    }
    std::vector<std::unique_ptr<TPeerGate::TSlot>> share;
    {
        const TPeerCaller tenant(FTenant.Database);
        for (size_t i = 0; i < PeerGate().PerTenant(); ++i)
            share.push_back(std::make_unique<TPeerGate::TSlot>(PeerGate()));
    }
    const auto cep = [&](const std::string& token) {
        return Parse(Request("geral.consultarcep", {{"cep", "01310200"}}, token))["message"].get<std::string>();
    };
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        EXPECT_NE(cep(token).find("Serviço externo ocupado"), std::string::npos);
    }
    share.clear();
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        const std::string message = cep(token);
        EXPECT_EQ(message.find("Serviço externo ocupado"), std::string::npos) << message;
    }
    LookupConfig() = TLookupConfig{};
}

TEST_F(LegacyForms, SessionsOfTwoRolesOfOneClientNeverShareConnections) {
    const TTestRole second = CreateRole("second", FTenant.Password);
    ExecAsSuperuser("GRANT CONNECT ON DATABASE " + QuoteIdent(FTenant.Database) + " TO " + QuoteIdent(second.Name));
    const std::string first = Login();
    ordered_json data = AuthData();
    data["username"] = second.Name;
    const std::string other = Login(data);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Query(first, "SELECT current_user AS u")["data"]["rows"][0]["u"], FTenant.Role);
        EXPECT_EQ(Query(other, "SELECT current_user AS u")["data"]["rows"][0]["u"], second.Name);
    }
    EXPECT_EQ(Pool->ConnectionCount(), 2);
}

TEST_F(LegacyForms, TheNextRequestRecoversAfterTheBackendWasTerminated) {
    const std::string token = Login();
    const std::string pid = Query(token, "SELECT pg_backend_pid() AS p")["data"]["rows"][0]["p"];
    ASSERT_EQ(TerminateBackends(FTenant.Role), 1);
    const ordered_json answer = Query(token, "SELECT pg_backend_pid() AS p");
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_NE(answer["data"]["rows"][0]["p"], pid);
}

TEST_F(LegacyForms, AnUnreachableDatabaseLeavesOtherSessionsAndPingsAnswering) {
    TSilentListener silent;
    TClientInfo stalled;
    stalled.ClientID = "stalled";
    stalled.UserName = FTenant.Role;
    stalled.DatabaseName = FTenant.Database;
    stalled.LegacyAuth = true;
    stalled.DBHost = "127.0.0.1";
    stalled.DBPort = silent.Port();
    const std::string stalledToken = Sessions->AuthenticateLegacyClient(stalled);
    const std::string token = Login();

    std::atomic<bool> stalledDone{false};
    auto pending = std::async(std::launch::async, [&] {
        const std::string line = Request("query", {{"sql", "SELECT 1"}}, stalledToken);
        stalledDone = true;
        return line;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!silent.AnyoneConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(silent.AnyoneConnected());

    EXPECT_EQ(Parse(Processor->ProcessRequest(R"({"command":"ping"})"))["message"], "pong");
    EXPECT_EQ(Query(token, "SELECT 5 AS v")["data"]["rows"][0]["v"], "5");
    EXPECT_EQ(Parse(Request("status", ordered_json::object(), token))["message"], "Servidor operacional");
    EXPECT_FALSE(stalledDone) << "answered while the unreachable connect still waited";

    const ordered_json answer = Parse(pending.get());
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["message"].get<std::string>().rfind("Erro: ", 0), 0u);
}
}  // namespace
