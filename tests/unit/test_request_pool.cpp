/*
 * Checks that the thread and connection numbers read from an ini file are clamped, that the
 * request pool starts, reuses and ends threads as posted work demands, and that a recent
 * connection failure is answered from memory. Several pool tests hold their tasks on a shared
 * future, the gate, so that the started and queued numbers stand still while they are compared.
 * The polling loops stop at a deadline, so a lost task fails a check instead of hanging the run.
 * The failure memory reads its time from a variable that the test moves by hand.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/userverconfig.hpp"
#include "database/uFailedTargets.hpp"
#include "server/uRequestPool.hpp"

using namespace std::chrono_literals;

namespace {
// One ini text and the settings it must yield. Rows that leave Connections out also check that the
// limit stays 1000 when the ini does not set it.
struct TThreadsCase {
    std::string_view Name;
    std::string Ini;
    int Expected;
    int Connections = 1000;  // [Server] MaxConnections
};

TEST(RequestThreadsSetting, ReadAndClamped) {
    // Taken from this machine's core count, so the rows that expect the default hold on any
    // machine.
    const int byDefault = DefaultRequestThreads(std::thread::hardware_concurrency());
    const TThreadsCase cases[] = {
        {"absent: four per core", "[Server]\n", byDefault},
        {"in range", "[Server]\nRequestThreads=20\n", 20},
        {"below the least", "[Server]\nRequestThreads=3\n", 8},
        {"zero", "[Server]\nRequestThreads=0\n", 8},
        {"above the most", "[Server]\nRequestThreads=5000\n", 256},
        {"not a number", "[Server]\nRequestThreads=many\n", byDefault},
        {"connections set", "[Server]\nMaxConnections=250\n", byDefault, 250},
        {"connections zero", "[Server]\nMaxConnections=0\n", byDefault, 1},
        {"connections below zero", "[Server]\nMaxConnections=-5\n", byDefault, 1},
        {"connections not a number", "[Server]\nMaxConnections=many\n", byDefault, 1000},
    };
    // The process id keeps test processes that run side by side from writing the same file.
    const std::filesystem::path ini =
        std::filesystem::temp_directory_path() / ("rt_" + std::to_string(::getpid()) + ".ini");
    for (const TThreadsCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before it is loaded; opening it also cuts off the previous row's text.
        std::ofstream(ini) << c.Ini;
        LoadServerConfig(ini.string());
        EXPECT_EQ(ServerConfig().RequestThreads, c.Expected);
        EXPECT_EQ(ServerConfig().MaxConnections, c.Connections);
    }
    std::filesystem::remove(ini);
    // Four per core, held within 8 to 256: 1 core gives 4, raised to 8; 8 cores give 32; 128 cores
    // give 512, cut to 256.
    EXPECT_EQ(DefaultRequestThreads(1), 8);
    EXPECT_EQ(DefaultRequestThreads(8), 32);
    EXPECT_EQ(DefaultRequestThreads(128), 256);
    // The cap never passes the open files the process may have, after raising its soft limit to the hard one.
    EXPECT_EQ(FitConnectionsToFileLimit(20), 20);
    // So large a wish makes the file limit decide the answer. The call has to come before
    // getrlimit, because it is what raises the soft limit compared below.
    const int most = FitConnectionsToFileLimit(std::numeric_limits<int>::max());
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_EQ(files.rlim_cur, files.rlim_max);
    // Strictly less, so at least one descriptor remains beyond the connections. An unlimited
    // process has no number to compare with.
    EXPECT_TRUE(files.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(most) < files.rlim_cur) << most;
}

TEST(RequestPool, RunsEveryTaskAndRefusesAfterStop) {
    TRequestPool pool(3);
    EXPECT_EQ(pool.Threads(), 3);
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.Post([&] { ++done; }));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (done < 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(done, 50);
    // Stop returns how many tasks were still running when its time ran out; here all 50 have
    // ended.
    EXPECT_EQ(pool.Stop(1s), 0);
    EXPECT_FALSE(pool.Post([&] { ++done; }));
}

TEST(RequestPool, AThrowingTaskDoesNotEndItsThread) {
    // With a bound of one thread, both tasks depend on the same place in the pool. An exception
    // that left a std::thread's function would end the whole test program through std::terminate.
    TRequestPool pool(1);
    ASSERT_TRUE(pool.Post([] { throw std::runtime_error("falha"); }));
    std::promise<void> ran;
    ASSERT_TRUE(pool.Post([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(RequestPool, StopAbandonsTasksStillRunningAtTheDeadlineAndDropsQueuedOnes) {
    // On the heap so that ownership can be given up below; a local pool would be destroyed at the
    // end of the test while its thread is still inside a task.
    auto pool = std::make_unique<TRequestPool>(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> queuedRan{false};
    // The task holds its own copy of the gate, which stays valid even if the test's locals are
    // gone before it wakes.
    ASSERT_TRUE(pool->Post([&started, gate] {
        started.set_value();
        gate.wait();
    }));
    ASSERT_TRUE(pool->Post([&queuedRan] { queuedRan = true; }));
    // Without this wait Stop could come before the first task was taken, and would then find two
    // queued tasks and none running.
    started.get_future().wait();
    EXPECT_EQ(pool->Stop(50ms), 1);
    (void)pool.release();  // the abandoned thread still uses the pool when its task ends
    release.set_value();
    EXPECT_FALSE(queuedRan);
}

// Waits (bounded) until the pool has no task running; a thread that ends its task parks in the same step.
bool WaitIdle(const TRequestPool& pool) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.Busy() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Asked again because the loop also ends at the deadline, with a task possibly still running.
    return pool.Busy() == 0;
}

TEST(RequestPool, StartsThreadsOnlyAsTheWorkNeedsThemUpToTheBound) {
    TRequestPool pool(3);
    EXPECT_EQ(pool.Started(), 0);
    // One task at a time: the thread that went idle takes the next one, no other starts.
    for (int i = 0; i < 5; ++i) {
        std::promise<void> ran;
        ASSERT_TRUE(pool.Post([&ran] { ran.set_value(); }));
        ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
        // The promise is set inside the task, before its thread is idle again. A post in that gap
        // could find no free thread and start a second one.
        ASSERT_TRUE(WaitIdle(pool));
    }
    EXPECT_EQ(pool.Started(), 1);

    // Four tasks that wait for each other's start: three threads run three of them, the fourth waits its turn.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0}, done{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.Post([&, gate] {
            ++started;
            gate.wait();
            ++done;
        }));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The closed gate keeps three tasks inside their threads, so these numbers cannot move: 3
    // running, 3 started, 4 - 3 = 1 queued.
    EXPECT_EQ(started, 3);
    EXPECT_EQ(pool.Started(), 3);
    EXPECT_EQ(pool.Queued(), 1u);
    release.set_value();
    while (done < 4 && std::chrono::steady_clock::now() < deadline + 5s) std::this_thread::yield();
    EXPECT_EQ(done, 4);
    EXPECT_EQ(pool.Started(), 3);
}

TEST(RequestPool, ThreadsWithoutWorkEndButTheLastStays) {
    TRequestPool pool(4, 1ms);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.Post([&, gate] {
            ++started;
            gate.wait();
        }));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (started < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(pool.Started(), 3);
    release.set_value();
    deadline = std::chrono::steady_clock::now() + 5s;
    while (pool.Started() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The loop would also stop at 0, so this equality is what shows that the last thread stays.
    EXPECT_EQ(pool.Started(), 1);
    // The ended threads are replaced when work comes again.
    std::promise<void> ran;
    ASSERT_TRUE(pool.Post([&ran] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pool.Stop(1s), 0);
}

TEST(FailedTargets, ARecentFailureIsAnsweredAtOnceUntilItExpires) {
    // The pool of time is this variable: remembered at 1000 with 3000 ms to live, a failure is
    // recent at 3999 and expired at 4000.
    uint64_t now = 1000;
    TFailedTargets failed([&now] { return now; }, 3000ms);
    const std::string key = TFailedTargets::Key("127.0.0.1", 5432, "db", "role", "secret");
    EXPECT_NO_THROW(failed.ThrowIfRecent(key));
    failed.Remember(key, std::make_exception_ptr(std::runtime_error("connection refused")));
    now += 2999;
    // The inner catch compares the text and rethrows, so that the outer macro can check the type;
    // both must survive being remembered.
    EXPECT_THROW(
        {
            try {
                failed.ThrowIfRecent(key);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "connection refused");
                throw;
            }
        },
        std::runtime_error
    );
    // Another password, database or port is another target.
    EXPECT_NO_THROW(failed.ThrowIfRecent(TFailedTargets::Key("127.0.0.1", 5432, "db", "role", "other")));
    EXPECT_NO_THROW(failed.ThrowIfRecent(TFailedTargets::Key("127.0.0.1", 5433, "db", "role", "secret")));
    now += 1;
    EXPECT_NO_THROW(failed.ThrowIfRecent(key));
}
}  // namespace
