/*
 * Checks, against a live PostgreSQL, how many connections the pool keeps and how long statements
 * and commits may run. The pool tests rebuild the pool with a small cap, take leases for several
 * clients and roles, and compare the pool's own counters with the backends the server reports. The
 * commit test uses a bare connection without the pool. The last fixture sends JSON requests
 * through an in-process server, logs in for a token, and reads the answers or the label left on
 * the pooled connection. Leases are scoped, because what the pool does next depends on which
 * connections are idle.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/uClientSession.hpp"
#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"
#include "database/uPgConnection.hpp"
#include "database/uStatementCancel.hpp"
#include "server/uCommandProcessor.hpp"
#include "support/InProcessServer.hpp"
#include "support/PgFixture.hpp"
#include "support/TestClock.hpp"

namespace {
using namespace std::chrono_literals;

class PoolLimits : public TPgFixture {
protected:
    void SetUp() override {
        // The cap comes from a default-built settings object, so tests that don't call StartPool
        // again run with whatever the default is.
        FTenant = CreateTenant("cap");
        StartPool(TPoolSettings{}.MaxConnectionsPerDatabase);
    }
    void StartPool(int maxPerDatabase) {
        // The old pool is destroyed before the new one is built; a plain assignment would have
        // both alive for a moment.
        FPool.reset();
        FPool = std::make_unique<TDatabaseManager>(
            FTenant.Host,
            FTenant.Port,
            SystemNow,
            nullptr,
            TPoolSettings{
                .ConnectTimeoutSec = 2, .MaxConnectionsPerDatabase = maxPerDatabase, .FailedConnectPause = 10ms}
        );
    }
    void TearDown() override {
        // The pool goes before the base teardown, so it is no longer alive when the fixture ends
        // its own part.
        FPool.reset();
        TPgFixture::TearDown();
    }
    // Two targets of one tenant differ only in the client name. Database, role and password stay
    // equal, which is what lets the cap test lend one client's idle connection to another.
    TDbTarget Target(const TTenantDb& db, const std::string& client) const {
        return TDbTarget{client, db.Database, db.Role, db.Password, {}, 0};
    }
    // Asks the server itself, so a connection that the pool has forgotten but not closed would
    // still be counted.
    int Backends(const TTenantDb& db) {
        const TPgResultSet rs =
            ExecAsSuperuser("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {{db.Database, pgoid::kText}});
        return std::stoi(std::string(rs.Value(0, 0)));
    }

    TTenantDb FTenant;
    std::unique_ptr<TDatabaseManager> FPool;
};

TEST_F(PoolLimits, ADatabaseTargetHoldsAtMostItsCapWithoutTouchingOtherTargets) {
    StartPool(2);
    const TTenantDb other = CreateTenant("cap_other");
    {
        // Both leases stay alive to the end of the block, so the third request finds the cap of 2
        // reached and nothing idle to borrow.
        TConnectionLease a = FPool->GetConnection(Target(FTenant, "pdv-a-1"));
        TConnectionLease b = FPool->GetConnection(Target(FTenant, "pdv-b-1"));
        // A try block instead of EXPECT_THROW, because the text of the error is checked too.
        try {
            (void)FPool->GetConnection(Target(FTenant, "pdv-c-1"));
            ADD_FAILURE() << "a third connection was opened";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Conexão não disponível");
        }
        EXPECT_EQ(Backends(FTenant), 2);
        TConnectionLease elsewhere = FPool->GetConnection(Target(other, "pdv-c-1"));
        EXPECT_EQ(Backends(other), 1);
    }
    // Both idle now: a new client of the same role is lent one of them, nothing is opened or closed.
    {
        TConnectionLease c = FPool->GetConnection(Target(FTenant, "pdv-c-1"));
        // The three are a, b and elsewhere; serving c raised nothing, so it was lent an idle one.
        EXPECT_EQ(FPool->TotalConnectionsCreated(), 3);
        EXPECT_EQ(Backends(FTenant), 2);
    }
    // Another role of the full database takes the place of the longest idle connection instead.
    const TTestRole role = CreateRole("cap_r2");
    // Names of databases and roles are identifiers, which PostgreSQL doesn't accept as bound
    // parameters, so they are formatted into the text.
    ExecAsSuperuser(fmt::format("GRANT CONNECT ON DATABASE {} TO {}", FTenant.Database, role.Name));
    TConnectionLease d = FPool->GetConnection(TDbTarget{"pdv-d-1", FTenant.Database, role.Name, role.Password, {}, 0});
    const auto deadline = std::chrono::steady_clock::now() + 10s;  // the closed backend leaves a moment later
    // Each turn runs a query on the server. The deadline turns a backend that never leaves into a
    // failed expectation instead of an endless loop.
    while (Backends(FTenant) > 2 && std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_EQ(Backends(FTenant), 2);
    // Three are held: one left of the first role, d, and the one of the other tenant. Four were
    // created in all, the fourth being d, so the last lease had to reuse an idle connection.
    EXPECT_EQ(FPool->ConnectionCount(), 3);
    TConnectionLease again = FPool->GetConnection(Target(other, "pdv-c-1"));  // the other target's one stayed
    EXPECT_EQ(FPool->TotalConnectionsCreated(), 4);
}

TEST_F(PoolLimits, AFailedConnectionGivesItsPlaceBack) {
    // With a single place, one failed attempt that kept it would make the final lease with the
    // right password fail.
    StartPool(1);
    TDbTarget wrong = Target(FTenant, "cli");
    wrong.Password = "not-the-password";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW((void)FPool->GetConnection(wrong), std::exception);
    }
    TConnectionLease ok = FPool->GetConnection(Target(FTenant, "cli"));
    EXPECT_TRUE(ok);
}

// A request whose client went away fails the test of its new connection by its own cancel: that says nothing of the
// target, so the next login of the tenant connects at once instead of being answered that failure.
TEST_F(PoolLimits, ARequestWhoseClientLeftLeavesNoFailureBehind) {
    TRequestCancel saiu;
    saiu.Cancel();
    {
        // The scope ends before the next lease is asked for, so the second client isn't run under
        // the cancelled request.
        const TRequestCancelScope escopo(saiu);
        EXPECT_THROW((void)FPool->GetConnection(Target(FTenant, "pdv-login")), std::exception);
    }
    TConnectionLease ok = FPool->GetConnection(Target(FTenant, "pdv-outro"));
    EXPECT_TRUE(ok);
}

// The database no longer applies statement_timeout when a COMMIT runs the triggers deferred to it: the COMMIT of
// an ordinary transaction is held to the same time (and a little more) by the server, which cancels it and drops
// the connection. Before, such a trigger held a command for as long as it ran (320 s).
TEST_F(PoolLimits, ACommitRunsNoLongerThanTheStatementTimeOut) {
    TPgConnectParams params = FTenant.Params();
    params.StatementTimeoutSec = 1;
    const std::unique_ptr<TPgConnection> conn = TPgConnection::Connect(params);
    // The constraint trigger is deferred, so the insert returns at once and the sleep happens
    // inside COMMIT. Only v = 2 sleeps, which lets the same table serve the quick commit and the
    // slow one.
    conn->ExecScript(
        "CREATE TABLE d (v int);"
        "CREATE FUNCTION d_tr() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
        "IF NEW.v = 2 THEN PERFORM pg_sleep(60); END IF; RETURN NULL; END $f$;"
        "CREATE CONSTRAINT TRIGGER d_tr AFTER INSERT ON d DEFERRABLE INITIALLY DEFERRED FOR EACH ROW "
        "EXECUTE FUNCTION d_tr()"
    );
    conn->ExecScript("BEGIN; INSERT INTO d VALUES (1)");
    conn->Commit();  // a quick commit stays as it was
    conn->ExecScript("BEGIN; INSERT INTO d VALUES (2)");
    const auto start = std::chrono::steady_clock::now();
    try {
        conn->Commit();
        ADD_FAILURE() << "the commit should have been cancelled";
    } catch (const TDbError& e) {
        // 57014 is PostgreSQL's query_canceled.
        EXPECT_EQ(e.SqlState(), "57014");
        EXPECT_EQ(std::string(e.what()), "tempo limite de 1 s esgotado: a instrução foi cancelada");
        EXPECT_TRUE(e.ConnectionLost());
        EXPECT_TRUE(e.MayHaveRun());
    }
    // The bound sits between the 1 s limit with its margin and the 60 s sleep, so it tells a
    // cancelled commit from one that ran to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A new connection is needed because the first was dropped. Reading "1" and not "1,2" shows
    // that the cancelled transaction left no row.
    const std::unique_ptr<TPgConnection> other = TPgConnection::Connect(FTenant.Params());
    EXPECT_EQ(other->Exec("SELECT string_agg(v::text, ',') FROM d").Value(0, 0), "1");
}

// The server configuration is global to the process, so it is set to defaults before the server
// starts and again after it has stopped; a limit changed by one test doesn't reach the next.
class LegacyStatementRules : public TInProcessServer {
protected:
    void SetUp() override {
        FTenant = CreateTenant("legacy_rules");
        ServerConfig() = TServerConfig{};
        ServerConfig().LocalDBPort = FTenant.Port;
        StartServer(
            FTenant.Password,
            {.DbHost = "",
             .DbPort = FTenant.Port,
             .SessionTimeout = 1440,
             .KeepAliveInterval = 60,
             .Pool = {.StatementTimeoutSec = 1}}
        );
    }
    void TearDown() override {
        TInProcessServer::TearDown();
        ServerConfig() = TServerConfig{};
    }
    ordered_json Request(const std::string& command, const ordered_json& data, const std::string& token = {}) {
        ordered_json req{{"command", command}, {"data", data}};
        // The field is left out when there is no token, as in the login request itself.
        if (!token.empty()) req["token"] = token;
        return ordered_json::parse(Processor->ProcessRequest(req.dump()));
    }
    std::string Login() {
        const ordered_json answer = Request(
            "auth",
            {{"client_id", "cli"},
             {"username", FTenant.Role},
             {"password", FTenant.Password},
             {"database", FTenant.Database},
             {"servidor_db", "127.0.0.1"},
             {"porta_db", FTenant.Port}}
        );
        EXPECT_EQ(answer["status"], "success") << answer.dump();
        return answer["data"].value("token", "");
    }

    TTenantDb FTenant;
};

TEST_F(LegacyStatementRules, AStatementPastTheTimeOutIsEndedWithItsErrorAnswer) {
    // The pool was started with a limit of 1 s, so the "2 s" in the answer shows that raw queries
    // follow this setting and not the pool's.
    ServerConfig().RawStatementTimeout = 2;  // 30 by default: the answer names the limit in force
    const std::string token = Login();
    const ordered_json slow = Request("query", {{"sql", "SELECT pg_sleep(30)"}}, token);
    EXPECT_EQ(slow["status"], "error");
    EXPECT_EQ(slow["message"], "Erro: tempo limite de 2 s esgotado: a instrução foi cancelada");
    const ordered_json next = Request("query", {{"sql", "SELECT 1 AS a"}}, token);
    EXPECT_EQ(next["status"], "success") << "the connection stays usable";
}

TEST_F(LegacyStatementRules, TheConnectionKeepsALabelInsteadOfTheClientsSql) {
    const std::string token = Login();
    const std::string sql = "SELECT 'senha-secreta-ç' AS s";
    ASSERT_EQ(Request("query", {{"sql", sql}}, token)["status"], "success");
    // Same client, database, role, password, host and port as in Login, so the pool lends the
    // connection that the request has just used.
    TConnectionLease lease = Pool->GetConnection(TDbTarget{
        "cli", FTenant.Database, FTenant.Role, FTenant.Password, "127.0.0.1", FTenant.Port});
    // The label counts characters, not bytes: the text has 29 characters, though ç takes two bytes
    // in UTF-8.
    EXPECT_EQ(lease.Info().LastQuery, "query, 29 caracteres");
    // Given back before the next request, which has to run on this same connection to change its
    // label.
    lease.Release();
    ASSERT_EQ(Request("execute", {{"sql", "SELECT 1"}}, token)["status"], "success");
    lease = Pool->GetConnection(TDbTarget{
        "cli", FTenant.Database, FTenant.Role, FTenant.Password, "127.0.0.1", FTenant.Port});
    EXPECT_EQ(lease.Info().LastQuery, "execute, 8 caracteres");
}
}  // namespace
