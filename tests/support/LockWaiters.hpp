#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "database/uPgConnection.hpp"

// Polls, with a deadline, until exactly `n` backends of the connection's database wait on a lock of the kinds
// `condition` selects. Pass a connection outside a transaction: inside one, the activity view is read once and kept.
inline bool WaitForWaitersWhere(TPgConnection& db, int n, std::string_view condition) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND (" +
        std::string(condition) + ")";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::string(db.Exec(sql).Value(0, 0)) == std::to_string(n)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// `n` backends wait on any lock: a request a test sent from another thread has reached the lock the test holds.
inline bool WaitForLockWaiters(TPgConnection& db, int n) {
    return WaitForWaitersWhere(db, n, "TRUE");
}

// `n` backends wait on a row: on the transaction holding it, or queued for it behind another waiter. A request
// that waits on a table (a first use's schema change) or an advisory key is not counted: it has not reached the
// row, and another request may still get there before it.
inline bool WaitForRowLockWaiters(TPgConnection& db, int n) {
    return WaitForWaitersWhere(db, n, "wait_event IN ('transactionid', 'tuple')");
}
