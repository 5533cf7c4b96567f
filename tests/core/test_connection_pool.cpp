/*
 * Runs the connection pool against a real PostgreSQL server, with a tenant database, a log folder
 * and a manual clock for each fixture test. A borrowed connection is held by a lease and goes back
 * to the pool when the lease is destroyed, so the inner braces in these tests decide what is lent
 * and what is idle at each step. Results are checked from three sides: the pool's counters, the
 * server's view (process id, current user, table contents) and the text of the diagnostics log.
 * Idle times follow the manual clock, while connect timeouts and the cleanup thread's interval run
 * in real time, so those tests poll with a deadline.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/userverconfig.hpp"
#include "database/uDatabaseManager.hpp"
#include "support/PgFixture.hpp"
#include "support/SilentListener.hpp"
#include "support/TestClock.hpp"
#include "support/TestReads.hpp"

namespace {
using namespace std::chrono_literals;

// The value is copied into a string because the result set ends with this function. The query must
// return at least one row.
std::string LeaseScalar(TConnectionLease& lease, const std::string& sql) {
    const TPgResultSet rs = lease.Conn().Exec(sql);
    return std::string(rs.Value(0, 0));
}

class ConnectionPool : public TPgFixture {
protected:
    void SetUp() override {
        FTenant = CreateTenant("pool");
        FDiag = std::make_unique<TConnectionDiagnostics>(FDir.Path(), FClock.Fn());
        StartPool(TPoolSettings{}.IdleTimeout);
    }
    // The old pool is destroyed before the new one is built; plain assignment would build the new
    // one first and let both exist for a moment. The short pauses keep the retry tests quick, and
    // the 2-second connect timeout bounds the test with a silent server.
    void StartPool(int idleMinutes) {
        FPool.reset();
        FPool = std::make_unique<TDatabaseManager>(
            FTenant.Host,
            FTenant.Port,
            FClock.Fn(),
            FDiag.get(),
            TPoolSettings{
                .IdleTimeout = idleMinutes, .ConnectTimeoutSec = 2, .ReconnectPause = 10ms, .FailedConnectPause = 10ms}
        );
    }
    void TearDown() override {
        // The pool goes first, so its connections are not left open while the base fixture tears
        // down.
        FPool.reset();
        TPgFixture::TearDown();
    }
    TDbTarget Target(const std::string& client = "cli") const {
        // Host and port are left unset, so the pool uses those it was built with. Tests that aim
        // elsewhere fill them in.
        return TDbTarget{client, FTenant.Database, FTenant.Role, FTenant.Password, {}, 0};
    }
    std::string LogText() const { return ReadAll(FDiag->CurrentFile()); }

    TTenantDb FTenant;
    TTempDir FDir;
    TManualClock FClock;
    std::unique_ptr<TConnectionDiagnostics> FDiag;
    // Declared after the diagnostics and the clock, which the pool uses through a plain pointer
    // and a function: members are destroyed in reverse order, so the pool ends before them.
    std::unique_ptr<TDatabaseManager> FPool;
};

TEST_F(ConnectionPool, ReusesPerClientAndConcurrentBorrowsGetDistinctConnections) {
    int firstId = 0;
    {
        TConnectionLease a = FPool->GetConnection(Target());
        // The first lease is still held, so the pool must open a second connection. At the closing
        // brace b is returned before a, yet a is lent next: age decides, not the order of return.
        TConnectionLease b = FPool->GetConnection(Target());
        firstId = a.Info().ConnID;
        EXPECT_NE(a.Info().ConnID, b.Info().ConnID);
        EXPECT_NE(a.Conn().BackendPid(), b.Conn().BackendPid());
    }
    TConnectionLease again = FPool->GetConnection(Target());
    EXPECT_EQ(again.Info().ConnID, firstId) << "the older connection is lent first";
    TConnectionLease other = FPool->GetConnection(Target("other-client"));
    EXPECT_EQ(FPool->ConnectionCount(), 3);
    EXPECT_EQ(FPool->TotalConnectionsCreated(), 3);
    // Two leases are held here (again and other), and the connection first lent as b is idle: 2 +
    // 1 = 3.
    EXPECT_NE(FPool->GetStatistics().find("Ativas: 2 | Idle: 1 | Erro: 0\r\nTotal: 3 | Criadas: 3"), std::string::npos);
}

TEST_F(ConnectionPool, ARoleNeverGetsAConnectionOpenedForAnotherRole) {
    // Both roles share one password, so the two targets differ in the user name alone. Without the
    // grant below, the second role might be refused by the database rather than kept apart by the
    // pool.
    const TTestRole second = CreateRole("second", FTenant.Password);
    ExecAsSuperuser("GRANT CONNECT ON DATABASE " + QuoteIdent(FTenant.Database) + " TO " + QuoteIdent(second.Name));
    {
        TConnectionLease lease = FPool->GetConnection(Target());
        EXPECT_EQ(LeaseScalar(lease, "SELECT current_user"), FTenant.Role);
    }
    TDbTarget t = Target();
    t.User = second.Name;
    TConnectionLease lease = FPool->GetConnection(t);
    EXPECT_EQ(LeaseScalar(lease, "SELECT current_user"), second.Name);
    // The first role's connection was idle and for the same client and database, yet a second one
    // was opened.
    EXPECT_EQ(FPool->ConnectionCount(), 2);
}

TEST_F(ConnectionPool, ATransactionLeftOpenIsRolledBackOnRelease) {
    int pid = 0;
    {
        TConnectionLease lease = FPool->GetConnection(Target());
        // The table is created before BEGIN, so it survives the rollback and can be counted below.
        lease.Conn().ExecScript("CREATE TABLE t (v int)");
        lease.Conn().Exec("BEGIN");
        lease.Conn().Exec("INSERT INTO t VALUES (1)");
        pid = lease.Conn().BackendPid();
    }
    TConnectionLease lease = FPool->GetConnection(Target());
    // The same process id proves that the session itself was reused. A new session would also show
    // an empty table, but because of the disconnect and not of a rollback.
    EXPECT_EQ(lease.Conn().BackendPid(), pid);
    EXPECT_FALSE(lease.Conn().InTransaction());
    EXPECT_EQ(LeaseScalar(lease, "SELECT count(*) FROM t"), "0");
}

TEST_F(ConnectionPool, ATerminatedBackendIsReconnectedAtTheNextBorrow) {
    int id = 0, pid = 0;
    {
        // The command name is shared state outside the pool that ends up in the BORROW record. It
        // must stay set until the second borrow, and is cleared at the end so that later tests do
        // not inherit it.
        ConnDiagCommand = "produto.listar";
        TConnectionLease lease = FPool->GetConnection(Target());
        id = lease.Info().ConnID;
        pid = lease.Conn().BackendPid();
    }
    // The connection is idle in the pool when the server ends it, so the pool finds out at the
    // next borrow.
    ASSERT_EQ(TerminateBackends(FTenant.Role), 1);
    {
        TConnectionLease lease = FPool->GetConnection(Target());
        EXPECT_EQ(lease.Info().ConnID, id) << "the same entry, reconnected";
        EXPECT_EQ(LeaseScalar(lease, "SELECT 1"), "1");
        EXPECT_NE(lease.Conn().BackendPid(), pid);
    }
    EXPECT_EQ(FPool->ConnectionCount(), 1);
    EXPECT_EQ(FPool->TotalReconnections(), 2) << "a reconnection counts in the recreation and in the retry loop";
    const std::string log = LogText();
    EXPECT_NE(
        log.find("RECONNECTED  #" + std::to_string(id) + "  cli/" + FTenant.Database + "  Tentativa=1"),
        std::string::npos
    );
    EXPECT_NE(log.find("BORROW  #" + std::to_string(id) + "  Cmd=produto.listar"), std::string::npos);
    ConnDiagCommand.clear();
}

TEST_F(ConnectionPool, AFailedReconnectionIsReportedAndTheEntryIsNeverLentAgain) {
    int id = 0;
    {
        ConnDiagCommand = "cliente.obter";
        TConnectionLease lease = FPool->GetConnection(Target());
        id = lease.Info().ConnID;
    }
    // Login is withdrawn before the session is ended. In the other order a reconnection could
    // still succeed; this way each attempt is refused.
    ExecAsSuperuser("ALTER ROLE " + QuoteIdent(FTenant.Role) + " NOLOGIN");
    ASSERT_EQ(TerminateBackends(FTenant.Role), 1);
    std::string error;
    try {
        TConnectionLease lease = FPool->GetConnection(Target());
    } catch (const std::exception& e) {
        error = e.what();
    }
    // The borrower gets the pool's general message, while the details of the failure go to the
    // log.
    EXPECT_EQ(error, "Não foi possível conectar ao banco de dados");
    EXPECT_NE(FPool->GetStatistics().find("Ativas: 0 | Idle: 0 | Erro: 1"), std::string::npos);
    // Each of the three failed attempts counts as a loss, in step with "Tentativa..: 3/3" in the
    // log.
    EXPECT_EQ(FPool->DailyLossCount(), 3);

    const std::string log = LogText();
    EXPECT_NE(log.find("] CONNECTION LOST\n  Conn#......: " + std::to_string(id)), std::string::npos);
    EXPECT_NE(log.find("  Último cmd.: cliente.obter\n"), std::string::npos);
    EXPECT_NE(log.find("  Tentativa..: 3/3\n"), std::string::npos);
    EXPECT_NE(log.find("  --- BLACK BOX (últimos eventos antes da queda) ---\n"), std::string::npos);
    // This entry comes from the second borrow: lending a new connection adds no BORROW entry, so
    // the pool notes the borrow before it finds the connection dead.
    EXPECT_NE(log.find("] BORROW cliente.obter\n"), std::string::npos);
    EXPECT_NE(log.find("] RECONNECT FAILED — CONN DEAD\n  Conn#.....: " + std::to_string(id)), std::string::npos);

    // The dead entry goes with its client.
    FPool->CloseClientConnections("cli");
    EXPECT_EQ(FPool->ConnectionCount(), 0);
    ConnDiagCommand.clear();
}

TEST_F(ConnectionPool, AnUnreachableDatabaseStallsNoOtherTenant) {
    TSilentListener silent;
    TDbTarget stalled = Target("stalled");
    stalled.Host = "127.0.0.1";
    stalled.Port = silent.Port();
    std::atomic<bool> stalledDone{false};
    // The async policy forces a separate thread; a deferred call would not start before get(). If
    // an assertion ends the test early, the future's destructor waits for the thread, so the
    // listener and target it uses, declared earlier, outlive it.
    auto pending = std::async(std::launch::async, [&] {
        try {
            TConnectionLease lease = FPool->GetConnection(stalled);
        } catch (const std::exception& e) {
            stalledDone = true;
            return std::string(e.what());
        }
        stalledDone = true;
        return std::string();
    });
    // Wait until the stalled borrow is really inside its connect.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!silent.AnyoneConnected() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(silent.AnyoneConnected());

    {
        TConnectionLease lease = FPool->GetConnection(Target());
        EXPECT_EQ(LeaseScalar(lease, "SELECT 2"), "2");
    }
    // Statistics and cleanup must also get through during the stalled connect. If either waited
    // for it, stalledDone would be true at the check below.
    FPool->GetStatistics();
    FPool->CleanIdleConnections();
    EXPECT_FALSE(stalledDone) << "the other tenant was served while the connect still waited";

    // Waits for the stalled borrow to give up at its connect timeout; a non-empty text means that
    // it threw.
    EXPECT_NE(pending.get(), "");
    EXPECT_EQ(FPool->TotalFailedConnections(), 1);
    // The failed connect leaves no entry behind: the one counted is the connection opened for
    // "cli".
    EXPECT_EQ(FPool->ConnectionCount(), 1);
}

TEST_F(ConnectionPool, APortWhereNothingListensFailsWithTheDriverMessage) {
    TDbTarget target = Target();
    {
        TSilentListener closed;  // a port that was free a moment ago
        // The name is turned into the loopback address before connecting, which is why the
        // driver's message below contains 127.0.0.1.
        target.Host = "localhost";
        target.Port = closed.Port();
    }
    try {
        FPool->GetConnection(target);
        FAIL() << "connected to a closed port";
    } catch (const TDbError& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(FPool->TotalFailedConnections(), 1);
    EXPECT_EQ(FPool->ConnectionCount(), 0);
    // Named again at once, the target is answered with the same failure without a new attempt.
    EXPECT_THROW(FPool->GetConnection(target), TDbError);
    EXPECT_EQ(FPool->TotalFailedConnections(), 1);
}

TEST_F(ConnectionPool, IdleConnectionsCloseAfterTheTimeoutByTheInjectedClock) {
    StartPool(30);
    int kept = 0;
    {
        TConnectionLease a = FPool->GetConnection(Target());
        TConnectionLease b = FPool->GetConnection(Target("b"));
        kept = b.Info().ConnID;
    }
    TConnectionLease borrowed = FPool->GetConnection(Target("busy"));
    // Timeline in minutes, with a limit of 30. At 29 nothing has expired. At 31 the first
    // connection has been idle for 31 and closes, while b, used at 29, has been idle for 2. At 60
    // b has been idle for 31 and closes. The busy one is lent throughout and stays.
    FClock.Advance(29min);
    {
        TConnectionLease b = FPool->GetConnection(Target("b"));  // used 29 minutes later: stays
    }
    FPool->CleanIdleConnections();
    EXPECT_EQ(FPool->ConnectionCount(), 3);
    FClock.Advance(2min);
    FPool->CleanIdleConnections();
    EXPECT_EQ(FPool->ConnectionCount(), 2);
    FClock.Advance(29min);
    FPool->CleanIdleConnections();
    EXPECT_EQ(FPool->ConnectionCount(), 1) << "only the borrowed one is left";
    EXPECT_EQ(FPool->TotalConnectionsClosed(), 2);
    const std::string log = LogText();
    // This snapshot fits the first pass, at minute 29, when one of the three connections was lent
    // and two were idle.
    EXPECT_NE(log.find("POOL  Total=3  InUso=1  Idle=2  Reconn=0  PerdidaHoje=0"), std::string::npos);
    EXPECT_NE(
        log.find("DESTROYED  #" + std::to_string(kept) + "  b/" + FTenant.Database + "  Motivo=idle-timeout"),
        std::string::npos
    );
}

TEST_F(ConnectionPool, TheCleanupThreadRunsOnItsIntervalAndStopsPromptly) {
    StartPool(1);
    { TConnectionLease lease = FPool->GetConnection(Target()); }
    FClock.Advance(2min);
    FPool->SetCleanupInterval(20ms);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Both conditions are awaited because the two counters are read separately, and either may
    // change first.
    while ((FPool->ConnectionCount() > 0 || FPool->CleanupPasses() == 0) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(FPool->ConnectionCount(), 0);
    EXPECT_GE(FPool->CleanupPasses(), 1);

    // Destroying the pool must wake a thread that is waiting between passes. Were the 20 ms
    // interval kept, the thread would end quickly even without being woken, and the test would
    // prove nothing.
    FPool->SetCleanupInterval(CLEANUP_INTERVAL);
    const auto start = std::chrono::steady_clock::now();
    FPool.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ConnectionPool, ClosingAClientClosesIdleNowAndBorrowedAtRelease) {
    TConnectionLease other = FPool->GetConnection(Target("keep"));
    {
        TConnectionLease borrowed = FPool->GetConnection(Target());
        { TConnectionLease idle = FPool->GetConnection(Target()); }
        // Two connections belong to "cli" now, since the second had to be opened while the first
        // was lent. The idle one closes at once; the lent one is marked by this call and closes
        // when its lease ends instead of becoming idle.
        FPool->CloseClientConnections("cli");
        EXPECT_EQ(FPool->ConnectionCount(), 2) << "the borrowed one stays with its borrower";
        EXPECT_EQ(LeaseScalar(borrowed, "SELECT 3"), "3");
    }
    EXPECT_EQ(FPool->ConnectionCount(), 1);
    EXPECT_EQ(FPool->TotalConnectionsClosed(), 2);
    FPool->CloseClientConnections("nobody");
    // Naming a client without connections is no error and leaves the others alone.
    EXPECT_EQ(FPool->ConnectionCount(), 1);
}

TEST_F(ConnectionPool, NewConnectionsAreLoggedAndTested) {
    ConnDiagCommand = "x.y";
    int id = 0;
    {
        TConnectionLease lease = FPool->GetConnection(Target());
        id = lease.Info().ConnID;
        // The test query of a new connection counts as a SELECT, although the borrower has not run
        // anything yet.
        EXPECT_EQ(lease.Info().TotalSelects, 1);
        EXPECT_EQ(lease.Info().BlackBox.EntryCount(), 1) << "the SELECT 1 test";
    }
    { TConnectionLease lease = FPool->GetConnection(Target()); }
    const std::string log = LogText();
    const std::string c = std::to_string(id);
    EXPECT_NE(log.find("] CREATED  #" + c + "\n  Cliente.: cli  DB: " + FTenant.Database + "\n"), std::string::npos);
    // Cmds counts borrows here, as the test runs no query of its own: 1 at the first return, still
    // 1 in the next BORROW line, which is written before the new borrow is added, and 2 at the
    // second return.
    EXPECT_NE(log.find("] RETURN  #" + c + "  Uptime=00:00:00  Cmds=1\n"), std::string::npos);
    EXPECT_NE(
        log.find("] BORROW  #" + c + "  Cmd=x.y  Idle=agora  Uptime=00:00:00  Cmds=1  SELs=1  Reconn=0\n"),
        std::string::npos
    );
    EXPECT_NE(log.find("] RETURN  #" + c + "  Uptime=00:00:00  Cmds=2\n"), std::string::npos);
    ConnDiagCommand.clear();
}

TEST(ConnectionPoolHost, LocalhostInAnyCaseAndEmptyMeanLoopback) {
    EXPECT_EQ(NormalizeDbHost(""), "127.0.0.1");
    EXPECT_EQ(NormalizeDbHost("LOCALHOST"), "127.0.0.1");
    EXPECT_EQ(NormalizeDbHost("db.example"), "db.example");
    // Needs no server: building the pool opens no connection, and it accepts having no
    // diagnostics.
    TDatabaseManager pool("LocalHost", 5439, SystemNow, nullptr);
    EXPECT_EQ(pool.Host(), "127.0.0.1");
    pool.SetDatabaseConfig("", 6000);
    EXPECT_EQ(pool.Port(), 6000);

    ServerConfig().LocalDBHost = "db.pinned";  // a host named in the configuration file wins
    pool.SetDatabaseConfig("other", 7000);
    EXPECT_EQ(pool.Host(), "127.0.0.1");
    EXPECT_EQ(pool.Port(), 6000);
    // The configuration is shared by the whole process, so the defaults are put back for the tests
    // that follow.
    ServerConfig() = TServerConfig{};
}
}  // namespace
