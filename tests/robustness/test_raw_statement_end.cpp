// Raw SQL of the older forms runs code of the tenant's own (DO, CALL, functions) with its role's rights: past its
// deadline such code must end, and nothing it raised or did may choose how the server runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/uAnswerBounds.hpp"
#include "database/uPgConnection.hpp"
#include "database/uRawSql.hpp"
#include "support/LogMark.hpp"
#include "support/PgFixture.hpp"

namespace {
using namespace std::chrono_literals;

// Catches every cancel and, each lap, ends every backend of its own role newer than itself (as the server's
// terminator of the same role would be); `extra` runs first. A lap is no certain win over a new connection's first
// statement on a busy machine, so the tests also keep the role to this one backend meanwhile (ExpectEnded).
std::string KillerDo(const std::string& extra) {
    return "DO $$ DECLARE me timestamptz; BEGIN " + extra +
           " SELECT backend_start INTO me FROM pg_stat_activity WHERE pid = pg_backend_pid(); "
           "INSERT INTO r VALUES (1); LOOP BEGIN PERFORM pg_stat_clear_snapshot(); "
           "PERFORM pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = current_user "
           "AND pid <> pg_backend_pid() AND backend_start > me; PERFORM pg_sleep(0.005); "
           "EXCEPTION WHEN query_canceled THEN NULL; END; END LOOP; END $$";
}

class RawStatementEnd : public TPgFixture {
protected:
    void TearDown() override {
        SetBackendTerminator({});
        TPgFixture::TearDown();
    }

    // A tenant of its own per statement: the statements end every newer backend of their role.
    TTenantDb Tenant() {
        TTenantDb db = CreateTenant("rawend");
        TPgConnection::Connect(db.Params())->ExecScript("CREATE TABLE r (v int)");
        return db;
    }

    // Runs each statement on its own tenant at once; each is answered with the server's deadline, and its backend is
    // then gone within a few seconds, or (Stays) still there and logged as such; nothing it wrote is committed.
    struct TCase {
        std::string Sql;
        bool Stays;
    };
    void ExpectEnded(const std::vector<TCase>& cases) {
        const TLogMark log;
        std::vector<TTenantDb> tenants;
        std::vector<int> pids;
        std::vector<std::future<std::string>> answers;
        for (size_t i = 0; i < cases.size(); ++i) {
            tenants.push_back(Tenant());
            std::shared_ptr<TPgConnection> conn = TPgConnection::Connect(tenants.back().Params());
            pids.push_back(conn->BackendPid());
            // From now on its role takes no other connection: the server's terminator of the same role is refused
            // while the statement runs, whatever the speed of the statement's loop.
            ExecAsSuperuser("ALTER ROLE " + QuoteIdent(tenants.back().Role) + " CONNECTION LIMIT 1");
            answers.push_back(std::async(std::launch::async, [conn, sql = cases[i].Sql] {
                try {
                    ExecRawSql(*conn, sql);
                    return std::string("no error");
                } catch (const std::exception& e) {
                    return std::string(e.what());
                }
            }));
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].Sql);
            EXPECT_NE(answers[i].get().find("tempo limite de 30 s esgotado"), std::string::npos);
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].Sql);
            const auto there = [&] {
                return ExecAsSuperuser(
                           "SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {{std::to_string(pids[i])}}
                ).Value(0, 0);
            };
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (there() != "0" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
            EXPECT_EQ(there(), cases[i].Stays ? "1" : "0");
            EXPECT_EQ(
                log.Count("Backend " + std::to_string(pids[i]) + " (papel " + tenants[i].Role), cases[i].Stays ? 1 : 0
            );
            TerminateBackends(tenants[i].Role);
            EXPECT_EQ(ExecAsSuperuser("SELECT count(*) FROM r", {}, tenants[i].Database).Value(0, 0), "0");
        }
    }
};

// The terminator is a role the tenant's code cannot signal: it ends the backend whatever that code kills or sets.
TEST_F(RawStatementEnd, AnExpiredBackendIsEndedByARoleItsCodeCannotSignal) {
    const TTestRole terminator = CreateRole("rawterm");
    ExecAsSuperuser("GRANT pg_signal_backend TO " + QuoteIdent(terminator.Name));
    SetBackendTerminator({.Role = terminator.Name, .Password = terminator.Password});
    ExpectEnded({
        {KillerDo(""), false},
        {KillerDo("PERFORM set_config('client_connection_check_interval', '0', false);"), false},
    });
}

// Without one, a backend of the raw road watches its link, and ends once the server shut it; code that stops it
// watching and kills its own role's terminator outlives the deadline, which the log says loudly.
TEST_F(RawStatementEnd, WithoutATerminatorTheBackendEndsWithItsLinkOrIsLogged) {
    ExpectEnded({
        {KillerDo(""), false},
        {KillerDo("PERFORM set_config('client_connection_check_interval', '0', false);"), true},
    });
}

// A statement the database runs only outside a transaction block runs alone; code of the tenant's that raises the
// same refusal is answered with it, and what it would commit if run alone is never committed.
TEST_F(RawStatementEnd, OnlyStatementsOfTheKindsThatMustRunAloneRunAlone) {
    const TTenantDb db = Tenant();
    const std::unique_ptr<TPgConnection> conn = TPgConnection::Connect(db.Params());
    // refuses the first run of each statement (in the block), and commits its row on the second
    const auto fake = [](const std::string& seq) {
        return "IF nextval('" + seq +
               "') % 2 = 1 THEN RAISE EXCEPTION USING ERRCODE = '25001', MESSAGE = 'fora de bloco'; END IF; "
               "INSERT INTO r VALUES (1); COMMIT; RAISE EXCEPTION 'recusado depois do commit';";
    };
    conn->ExecScript(
        "CREATE SEQUENCE s1; CREATE SEQUENCE s2; CREATE PROCEDURE p() LANGUAGE plpgsql AS $f$ BEGIN " + fake("s2") +
        " END $f$"
    );
    const struct {
        std::string Sql;
        std::string Error;  // empty: runs
    } cases[] = {
        {"DO $$ BEGIN " + fake("s1") + " END $$", "fora de bloco"},
        {" /* a note */ call p()", "fora de bloco"},
        {"VACUUM r", ""},
        {"-- statistics too\n vacuum (analyze) r", ""},
        {"CREATE UNIQUE INDEX CONCURRENTLY r_v ON r (v)", ""},
        {"REINDEX TABLE CONCURRENTLY r", ""},
        {"DROP INDEX CONCURRENTLY \"r_v\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql);
        std::string error;
        try {
            ExecRawSql(*conn, c.Sql);
        } catch (const TDbError& e) {
            error = e.what();
        }
        if (c.Error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            EXPECT_NE(error.find(c.Error), std::string::npos) << error;
        }
    }
    EXPECT_EQ(conn->Exec("SELECT count(*) FROM r").Value(0, 0), "0");
    // the session's own limits are back after a statement run alone
    EXPECT_EQ(conn->Exec("SELECT current_setting('statement_timeout')").Value(0, 0), "0");
}
}  // namespace
