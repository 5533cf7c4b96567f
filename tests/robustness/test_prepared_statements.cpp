// The per-connection cache of prepared statements: it must give the same answers as unprepared statements,
// also after the table changed under it or the server forgot the statement.
#include <gtest/gtest.h>

#include <string>

#include "database/uPgConnection.hpp"
#include "support/PgFixture.hpp"

namespace {
class PreparedStatements : public TPgFixture {
protected:
    void SetUp() override {
        Db = CreateTenant("prep");
        Conn = TPgConnection::Connect(Db.Params());
        Conn->ExecScript("CREATE TABLE t (id int PRIMARY KEY, a text); INSERT INTO t VALUES (1, 'um'), (2, 'dois');");
    }
    TTenantDb Db;
    // Declared after Db so that it is destroyed first, closing the connection before the tenant
    // handle goes.
    std::unique_ptr<TPgConnection> Conn;
};

TEST_F(PreparedStatements, RepeatedCallsBindTheirOwnValues) {
    const std::string sql = "SELECT a FROM t WHERE id = $1";
    // Going back to "1" after "2" would expose a value left over from the previous call.
    for (const auto& [id, expected] : {std::pair{"1", "um"}, {"2", "dois"}, {"1", "um"}}) {
        const TPgResultSet rs = Conn->ExecPrepared(sql, {{std::string(id), pgoid::kInt4}});
        ASSERT_EQ(rs.Rows(), 1);
        EXPECT_EQ(rs.Value(0, 0), expected);
    }
    // NULL and a value of another declared type are separate statements, not a type error.
    EXPECT_EQ(Conn->ExecPrepared(sql, {TPgParam{std::nullopt, pgoid::kInt4}}).Rows(), 0);
    EXPECT_EQ(Conn->ExecPrepared(sql, {{std::string("2"), pgoid::kInt8}}).Rows(), 1);
}

TEST_F(PreparedStatements, ColumnAddedUnderAStarSelectIsPreparedAfresh) {
    const std::string sql = "SELECT * FROM t WHERE id = $1";
    EXPECT_EQ(Conn->ExecPrepared(sql, {{std::string("1"), pgoid::kInt4}}).Cols(), 2);
    // PostgreSQL refuses to run a prepared statement whose result columns have changed, so the
    // three columns below can only come from preparing the same text again.
    Conn->ExecScript("ALTER TABLE t ADD COLUMN b int DEFAULT 7");
    const TPgResultSet rs = Conn->ExecPrepared(sql, {{std::string("1"), pgoid::kInt4}});
    EXPECT_EQ(rs.Cols(), 3);
    EXPECT_EQ(rs.Value(0, 2), "7");
}

TEST_F(PreparedStatements, StatementsTheServerForgotArePreparedAgain) {
    const std::string sql = "UPDATE t SET a = $1 WHERE id = 1";
    EXPECT_EQ(Conn->ExecPrepared(sql, {{std::string("x"), pgoid::kText}}).AffectedRows(), 1);
    // Drops the session's statements on the server behind the cache's back. Executing a forgotten
    // name fails before any row is touched, so running the UPDATE again cannot apply it twice.
    Conn->ExecScript("DEALLOCATE ALL");
    EXPECT_EQ(Conn->ExecPrepared(sql, {{std::string("y"), pgoid::kText}}).AffectedRows(), 1);
    EXPECT_EQ(Conn->Exec("SELECT a FROM t WHERE id = 1").Value(0, 0), "y");  // ran once, not twice
}

TEST_F(PreparedStatements, ErrorsAreTheServersAndInATransactionNothingIsRetried) {
    try {
        Conn->ExecPrepared("SELECT nope FROM t");
        FAIL() << "no error";
    } catch (const TDbError& e) {
        EXPECT_EQ(e.SqlState(), "42703");
        EXPECT_FALSE(e.MayHaveRun());  // it failed while being prepared
        EXPECT_FALSE(e.ConnectionLost());
    }
    const std::string sql = "SELECT * FROM t WHERE id = $1";
    Conn->ExecPrepared(sql, {{std::string("1"), pgoid::kInt4}});
    Conn->ExecScript("ALTER TABLE t ADD COLUMN c int");
    // An error aborts the open transaction and the server then rejects everything until it ends,
    // so preparing again could not succeed here and the error must reach the caller.
    Conn->Exec("BEGIN");
    EXPECT_THROW(Conn->ExecPrepared(sql, {{std::string("1"), pgoid::kInt4}}), TDbError);
    Conn->Exec("ROLLBACK");
    // The ALTER ran before BEGIN, so the rollback does not undo it and the new column makes three.
    EXPECT_EQ(Conn->ExecPrepared(sql, {{std::string("1"), pgoid::kInt4}}).Cols(), 3);
}

TEST_F(PreparedStatements, BeyondTheCapTheLeastRecentlyUsedIsDeallocated) {
    const size_t cap = TPgConnection::kMaxPrepared;
    // The number is part of the SQL text, so each value of i needs a statement of its own.
    const auto run = [&](size_t i) {
        return std::string(Conn->ExecPrepared("SELECT " + std::to_string(i) + " AS n").Value(0, 0));
    };
    // Asks the server through the unprepared call, so that counting adds no entry to what is
    // counted.
    const auto onServer = [&] {
        return std::string(Conn->Exec("SELECT count(*) FROM pg_prepared_statements").Value(0, 0));
    };
    // With 44 more statements than the cap, numbers 0 to 43 are evicted and 44 is the oldest left,
    // the one that run(0) then pushes out.
    for (size_t i = 0; i < cap + 44; ++i) ASSERT_EQ(run(i), std::to_string(i));
    EXPECT_EQ(Conn->PreparedCount(), cap);
    EXPECT_EQ(onServer(), std::to_string(cap)) << "the evicted ones were deallocated";
    EXPECT_EQ(run(0), "0");  // evicted long ago: prepared again in place of another
    EXPECT_EQ(Conn->PreparedCount(), cap);
    EXPECT_EQ(onServer(), std::to_string(cap));
}
}  // namespace
