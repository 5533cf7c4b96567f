#pragma once

#include <chrono>

// How long a session's command waits for a lock another request holds (a row, a table): past it the command is
// rolled back whole and answered busy (a transaction's own advisory key is a turn it waits for as before), so waiters
// on one held row hold their request threads no longer than this, however many sessions of one user send them.
inline constexpr std::chrono::milliseconds kSessionLockWait{2000};

// While it lives, commands run on this thread wait at most kSessionLockWait for any lock: each transaction of the
// command base sets it for itself, and a statement that may lock or write, sent outside one, runs in one of its own.
class TBoundedLockWaits {
public:
    TBoundedLockWaits();
    ~TBoundedLockWaits();
    TBoundedLockWaits(const TBoundedLockWaits&) = delete;
    TBoundedLockWaits& operator=(const TBoundedLockWaits&) = delete;
    static bool Active();

private:
    bool FOuter;
};
