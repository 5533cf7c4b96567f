/*
 * Checks the text log of database connections: a diagnostics object writes records into a
 * temporary folder, and the tests read the day's file back and compare its lines. A manually
 * advanced clock supplies the times, so stamps, uptimes and idle times can be compared exactly.
 * Calls that are handed a black box also add a short entry to that in-memory ring, which a loss
 * record later dumps into the file. Destroying the diagnostics object appends the shutdown record,
 * so a test that reads the file inside the object's scope sees none, while one that reads after
 * the scope must count it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/uConnectionDiagnostics.hpp"
#include "support/TestClock.hpp"
#include "support/TestReads.hpp"

namespace {
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty vector, like an empty file. Blank lines are kept as
// empty strings, so the positions used by the tests match the file's real lines.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
// "aa" twice.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

class ConnectionDiagnostics : public ::testing::Test {
protected:
    TTempDir FDir;
    TManualClock FClock;  // 2026-12-14 10:20:30.000 local time
    // The day in the name is that of the clock's starting date. It does not follow the clock, so
    // after midnight it still names the first day's file.
    std::string FilePath() const { return FDir.Path() + "/20261214_connection.log"; }
};

TEST_F(ConnectionDiagnostics, EventRecordsHaveTheirExactLines) {
    TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
    TConnBlackBox bb(FClock.Fn());
    const TSystemTime created = FClock.Now();
    // 3723 = 1 * 3600 + 2 * 60 + 3, so every stamp below reads 10:20:30 + 01:02:03 = 11:22:33,
    // while the creation time stays 10:20:30.
    FClock.Advance(3723s);  // 01:02:03 after creation
    diag.LogCreated(7, "cli", "db1", created);
    // A last use 90 seconds ago must print as "1min 30s". The numbers 4, 2, 1 come out as Cmds,
    // SELs and Reconn.
    diag.LogBorrowed(7, "cli", "db1", "cliente.listar", created, FClock.Now() - 90s, 4, 2, 1, &bb);
    diag.LogReturned(7, "cli", "db1", created, 5, &bb);
    diag.LogReconnected(7, "cli", "db1", 2, 1500);
    diag.LogReconnectFailed(7, "cli", "db1", "ReconnectFailed", "Todas as tentativas esgotadas", clrUnknown);
    // Here the counters go in as 1, 5, 2, 3 but print as Cmds=5, SELs=2, Reconn=1, Falhas=3: the
    // reconnections come first in the call and third in the line. Distinct values make a swapped
    // argument show up.
    diag.LogDestroyed(7, "cli", "db1", "idle-timeout", created, 1, 5, 2, 3);
    diag.LogPoolSnapshot(3, 1, 2, 0, 4);

    const std::string sep(48, '-');
    const std::vector<std::string> expected = {
        "",
        sep,
        "[11:22:33.000] CREATED  #7",
        "  Cliente.: cli  DB: db1",
        "  Criada..: 2026-12-14 10:20:30",
        "  Estado..: CREATED",
        sep,
        "[11:22:33.000] BORROW  #7  Cmd=cliente.listar  Idle=1min 30s atrás  Uptime=01:02:03  Cmds=4  SELs=2  Reconn=1",
        "[11:22:33.000] RETURN  #7  Uptime=01:02:03  Cmds=5",
        "[11:22:33.000] RECONNECTED  #7  cli/db1  Tentativa=2  t=1500ms",
        "",
        sep,
        "[11:22:33.000] RECONNECT FAILED — CONN DEAD",
        "  Conn#.....: 7",
        "  Cliente...: cli  DB: db1",
        "  Causa.....: Unknown",
        "  Exc.Class.: ReconnectFailed",
        "  Exc.Msg...: Todas as tentativas esgotadas",
        sep,
        "[11:22:33.000] DESTROYED  #7  cli/db1  Motivo=idle-timeout  Uptime=01:02:03  Cmds=5  SELs=2  Reconn=1  "
        "Falhas=3",
        "[11:22:33.000] POOL  Total=3  InUso=1  Idle=2  Reconn=0  PerdidaHoje=4",
    };
    // The object is still alive here, so each record must already have reached the file when its
    // call returned, and no shutdown record follows the POOL line.
    EXPECT_EQ(ReadLines(FilePath()), expected);
    // The borrow and the return were given the box; the other calls take none.
    EXPECT_EQ(bb.EntryCount(), 2);
}

// The pool's threads write at once: each record (here seven lines) stays whole, and none is lost.
TEST_F(ConnectionDiagnostics, RecordsOfConcurrentWritersStayWhole) {
    // 8 threads * 300 records = 2400 records, and 2400 * 7 = 16800 lines.
    constexpr int kThreads = 8, kEach = 300, kLines = 7;
    {
        // The inner scope ends the object before the file is read, which adds the two lines of the
        // shutdown record: a separator and the message.
        TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                // Each thread has its own range of ids, so no two records share one: thread 2 at i
                // = 5 writes 2 * 300 + 5 = 605.
                for (int i = 0; i < kEach; ++i) diag.LogCreated(t * kEach + i, "cli", "db1", FClock.Now());
            });
        for (std::thread& w : writers) w.join();
    }
    const std::vector<std::string> lines = ReadLines(FilePath());
    // A fatal check, because the loop below indexes lines by position and would run past the end
    // of a shorter file.
    ASSERT_EQ(lines.size(), size_t{kThreads * kEach * kLines} + 2);  // and the shutdown record
    std::set<std::string> ids;
    for (size_t k = 0; k < size_t{kThreads * kEach}; ++k) {
        // Record k starts at line k * 7 with a blank line and a separator, so its title is two
        // lines further on: record 1 has its title at index 9. A line slipped in by another thread
        // would shift every later position.
        const std::string& head = lines[k * kLines + 2];
        ASSERT_EQ(head.rfind("[10:20:30.000] CREATED  #", 0), 0u) << head;
        // The title from '#' onward is unique per record. 2400 different ids in the set mean that
        // none was lost or written twice.
        ids.insert(head.substr(head.find('#')));
        EXPECT_EQ(lines[k * kLines + 3], "  Cliente.: cli  DB: db1");
        EXPECT_EQ(lines[k * kLines + 5], "  Estado..: CREATED");
    }
    EXPECT_EQ(ids.size(), size_t{kThreads * kEach});
}

TEST_F(ConnectionDiagnostics, OnlySlowOrFailedPingsAreWrittenButAllEnterTheBlackBox) {
    TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
    TConnBlackBox bb(FClock.Fn());
    // 20 ms enters the box but not the file, while 150 ms enters both. The failed ping passes -1
    // as its time, and its line shows no duration.
    diag.LogSelectPing(3, "cli", 20, true, &bb);
    diag.LogSelectPing(3, "cli", 150, true, &bb);
    diag.LogSelectPing(3, "cli", -1, false, &bb);
    EXPECT_EQ(
        ReadLines(FilePath()),
        (std::vector<std::string>{
            "[10:20:30.000] PING  #3  cli  SELECT1 OK  150ms",
            "[10:20:30.000] PING  #3  cli  SELECT1 FAIL",
        })
    );
    std::vector<std::string> dump;
    bb.Dump(dump);
    EXPECT_EQ(
        dump,
        (std::vector<std::string>{
            "  [10:20:30.000] SELECT1 OK  20ms",
            "  [10:20:30.000] SELECT1 OK  150ms",
            "  [10:20:30.000] SELECT1 FAIL",
        })
    );
}

TEST_F(ConnectionDiagnostics, LossRecordCarriesContextAndOnlyTheLastHundredEvents) {
    TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
    TConnBlackBox bb(FClock.Fn());
    for (int i = 1; i <= 120; ++i) bb.Add("BORROW cmd" + std::to_string(i));
    TConnLossInfo loss;
    loss.ConnID = 9;
    loss.ClientID = "cli";
    loss.Database = "db1";
    loss.LastCommand = "produto.listar";
    // The query is longer than what the record shows: 350 characters go in, and 300 plus "..."
    // come out.
    loss.LastQuery = std::string(350, 'x');
    loss.CreatedAt = FClock.Now() - 10s;
    loss.LastUsed = FClock.Now() - 5s;
    // The heartbeat gets the time of the last use, hence "5s atrás" twice. The time of the last
    // SELECT 1 is left unset and must print as "nunca".
    loss.LastHeartbeatAt = loss.LastUsed;
    loss.ExcMsg = "FATAL:  terminating connection due to administrator command";
    loss.ExcClass = "TDbError";
    loss.Reason = TConnectionDiagnostics::ClassifyReason(loss.ExcClass, loss.ExcMsg);
    loss.Attempt = 1;
    loss.MaxAttempts = 3;
    loss.CommandCount = 4;
    // The loss enters the box before the box is dumped, which is why the dump ends with the LOST
    // entry itself.
    diag.LogLost(loss, &bb);

    const std::vector<std::string> lines = ReadLines(FilePath());
    ASSERT_GT(lines.size(), 25u);
    EXPECT_EQ(lines[2], "[10:20:30.000] CONNECTION LOST");
    const std::vector<std::string> head(lines.begin() + 3, lines.begin() + 17);
    EXPECT_EQ(
        head,
        (std::vector<std::string>{
            "  Conn#......: 9",
            "  Cliente....: cli",
            "  Database...: db1",
            "  Criada em..: 2026-12-14 10:20:20",
            "  Uptime.....: 00:00:10",
            "  Idle.......: 5s atrás",
            "  Heartbeat..: 5s atrás",
            "  SELECT 1...: nunca",
            "  Último cmd.: produto.listar",
            "  Última SQL.: " + std::string(300, 'x') + "...",
            "  Causa......: ServerRestart",
            "  Exc.Class..: TDbError",
            "  Exc.Msg....: FATAL:  terminating connection due to administrator command",
            "  Tentativa..: 1/3",
        })
    );
    EXPECT_EQ(lines[18], "  Contadores.: Cmds=4  SELs=0  Reconn=0  Falhas=0");
    EXPECT_EQ(lines[19], "  Estado.....: LOST");
    EXPECT_EQ(lines[20], "  --- BLACK BOX (últimos eventos antes da queda) ---");
    // 121 events (120 borrows and the loss): the ring keeps the last 100, oldest first.
    EXPECT_EQ(lines[21], "  [10:20:30.000] BORROW cmd22");
    EXPECT_EQ(lines[119], "  [10:20:30.000] BORROW cmd120");
    EXPECT_EQ(lines[120], "  [10:20:30.000] LOST ServerRestart");
    EXPECT_EQ(lines[121], std::string(48, '-'));
    EXPECT_EQ(diag.LossCount(clrServerRestart), 1);
}

TEST_F(ConnectionDiagnostics, EighthLossWithinThirtySecondsIsAStorm) {
    TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
    // Three clients in mixed order with repeats: the storm record must name each once, sorted,
    // however many losses it had.
    const char* clients[] = {"b", "a", "b", "c", "a", "b", "c", "a"};
    for (int i = 0; i < 8; ++i) {
        TConnLossInfo loss;
        loss.ClientID = clients[i];
        loss.ExcMsg = "server closed the connection unexpectedly";
        loss.Reason = clrPostgresClosed;
        diag.LogLost(loss, nullptr);
        // Losses come 3 seconds apart, so the eighth falls 7 * 3 = 21 seconds after the first,
        // inside the 30-second window.
        FClock.Advance(3s);
        if (i == 6) {
            EXPECT_EQ(CountOf(ReadAll(FilePath()), "STORM"), 0u) << "seven losses are no storm";
        }
    }
    const std::string text = ReadAll(FilePath());
    EXPECT_EQ(CountOf(text, "***** CONNECTION STORM DETECTADO *****"), 1u);
    EXPECT_NE(
        text.find("  8 conexões perdidas nos últimos 30s\n  Clientes afetados:\n    → a\n    → b\n    → c\n"),
        std::string::npos
    );
    // Later losses outside the window do not repeat it.
    FClock.Advance(60s);
    TConnLossInfo loss;
    loss.ClientID = "a";
    diag.LogLost(loss, nullptr);
    EXPECT_EQ(CountOf(ReadAll(FilePath()), "STORM"), 1u);
}

TEST(ConnectionDiagnosticsClassify, CausesFromTheMessage) {
    struct TCase {
        std::string_view Msg;
        TConnLostReason Expected;
    };
    // The tail of the message decides where the start is shared: "could not receive data" gives a
    // reset or a read timeout, and "could not send data" a broken pipe or a write timeout. The
    // bare "timeout expired" names no direction and stays unknown.
    const TCase cases[] = {
        {"server closed the connection unexpectedly", clrPostgresClosed},
        {"FATAL: terminating connection due to administrator command", clrServerRestart},
        {"could not send data to server: Broken pipe", clrBrokenPipe},
        {"could not receive data from server: Connection reset by peer", clrSocketReset},
        {"could not receive data from server: timed out", clrReadTimeout},
        {"SSL connection has been closed unexpectedly", clrReadTimeout},
        {"could not send data to server: Resource temporarily unavailable", clrWriteTimeout},
        {"timeout expired", clrUnknown},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Msg);
        EXPECT_EQ(TConnectionDiagnostics::ClassifyReason("TDbError", c.Msg), c.Expected);
    }
}

TEST_F(ConnectionDiagnostics, ShutdownWritesTheLossSummaryOnlyAfterLosses) {
    {
        TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
        diag.LogPoolSnapshot(0, 0, 0, 0, 0);
    }
    std::string text = ReadAll(FilePath());
    EXPECT_EQ(text.find("RESUMO"), std::string::npos);
    EXPECT_NE(text.find("[10:20:30.000] SERVER SHUTDOWN — connection log fechado\n"), std::string::npos);

    // The second part uses the same day's file, so it is removed first and the text read below
    // comes from the second object alone.
    std::filesystem::remove(FilePath());
    {
        TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
        // The order and the repeat are deliberate: PostgresClosed is printed first although it
        // came second and is rarer, so the summary follows neither arrival nor frequency.
        for (const TConnLostReason r : {clrSocketReset, clrPostgresClosed, clrSocketReset}) {
            TConnLossInfo loss;
            loss.Reason = r;
            diag.LogLost(loss, nullptr);
        }
    }
    text = ReadAll(FilePath());
    const std::string sep2(48, '=');
    // Causes without losses get no line, and names are padded to 20 characters. The summary closes
    // with a separator and the shutdown record opens with its own, hence two in a row.
    EXPECT_NE(
        text.find(
            sep2 + "\n[10:20:30.000] RESUMO DE PERDAS — 3 total\n  PostgresClosed      1\n  SocketReset         2\n" +
            sep2 + "\n" + sep2 + "\n[10:20:30.000] SERVER SHUTDOWN"
        ),
        std::string::npos
    );
}

TEST_F(ConnectionDiagnostics, LinesAfterMidnightGoToTheNewDayFile) {
    TConnectionDiagnostics diag(FDir.Path(), FClock.Fn());
    diag.LogPoolSnapshot(1, 0, 1, 0, 0);
    // 10:20:30 plus 14 hours is 00:20:30 on the next day. The same object must change files by
    // itself, leaving a single line in the old one.
    FClock.Advance(14h);
    diag.LogPoolSnapshot(2, 0, 2, 0, 0);
    EXPECT_EQ(ReadLines(FilePath()).size(), 1u);
    const std::vector<std::string> next = ReadLines(FDir.Path() + "/20261215_connection.log");
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0], "[00:20:30.000] POOL  Total=2  InUso=0  Idle=2  Reconn=0  PerdidaHoje=0");
}

TEST_F(ConnectionDiagnostics, AnUnwritableFolderLosesLinesWithoutFailing) {
    const std::string notADir = FDir.Path() + "/file";
    // The temporary stream closes at the end of this statement, so a regular file now stands where
    // the log folder is expected and no log can be created below it.
    std::ofstream(notADir) << "x";
    TConnectionDiagnostics diag(notADir, FClock.Fn());
    TConnBlackBox bb(FClock.Fn());
    diag.LogCreated(1, "cli", "db", FClock.Now());
    diag.LogBorrowed(1, "cli", "db", "x", FClock.Now(), FClock.Now(), 0, 0, 0, &bb);
    diag.LogLost(TConnLossInfo{}, &bb);
    // The borrow and the loss still reach the box: its entries do not depend on the file being
    // written.
    EXPECT_EQ(bb.EntryCount(), 2);
}
}  // namespace
