#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "database/uPgConnection.hpp"

// Polls, with a deadline, until `n` backends of the connection's database wait on a lock: a request a test sent
// from another thread has reached the row lock the test holds. Pass a connection outside a transaction: inside
// one, the activity view is read once and kept.
inline bool WaitForLockWaiters(TPgConnection& db, int n) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::string(db.Exec(sql).Value(0, 0)) == std::to_string(n)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
