#pragma once

#include <chrono>

// How long a session's command waits for a lock another request holds (a row, a table, a transaction's advisory key):
// past it the command is rolled back whole and answered busy, so waiters on one held row or turn hold their request
// threads no longer than this, however many sessions of one user send them.
// [Database] LockWaitTimeout; zero when there is no bound.
std::chrono::milliseconds SessionLockWait();

// While it lives, commands run on this thread wait at most SessionLockWait() for any lock: each transaction of the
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

// While it lives, transactions begun on this thread wait for locks as long as they must. For writes a busy answer
// would lose: what records something already done outside (a peer's reply, a mail sent), a follow-up run after its
// command committed, a turn that must be taken rather than refused. Begin it outside a transaction: a transaction's
// bound is set when it begins.
class TUnboundedLockWaits {
public:
    TUnboundedLockWaits();
    ~TUnboundedLockWaits();
    TUnboundedLockWaits(const TUnboundedLockWaits&) = delete;
    TUnboundedLockWaits& operator=(const TUnboundedLockWaits&) = delete;

private:
    bool FOuter;
};
