#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct pg_cancel;

struct TPgCancelFree {
    void operator()(pg_cancel* c) const noexcept;
};
using TPgCancel = std::unique_ptr<pg_cancel, TPgCancelFree>;

// What lets a request's statements be cancelled from another thread: when the client that sent the request goes
// away, the statement the request is running is cancelled on the database server and the request starts no other.
// Only statements run on the request's own thread while its scope (TRequestCancelScope) is set are reached, so
// nothing of another request is ever cancelled.
class TRequestCancel {
public:
    // Cancels the statement under way, if any, and refuses the request's next ones. Waits for the cancel request's
    // round trip to the database server, so it runs on a thread of its own (TStatementCanceller).
    void Cancel() noexcept;
    bool Cancelled() const;
    // The request this thread runs was cancelled (its client went away): a failure now may be its own doing.
    static bool CurrentCancelled();

private:
    friend class TStatementScope;
    // A statement of the request starts on a connection whose cancel handle is `handle`; throws when the request
    // was cancelled (the statement is not sent).
    void Enter(pg_cancel* handle);
    // It ended: waits while a cancel request is still on its way, so the connection is never handed to another
    // borrower whose statement the late cancel would reach.
    void Leave() noexcept;

    mutable std::mutex FLock;  // guards the fields below
    std::condition_variable FCancelSent;
    pg_cancel* FRunning = nullptr;  // the handle of the statement under way, not owned
    bool FCancelled = false;
    bool FSending = false;  // a cancel request for FRunning is on its way
};

// The request the statements of this thread belong to, for the scope's life.
class TRequestCancelScope {
public:
    explicit TRequestCancelScope(TRequestCancel& request);
    ~TRequestCancelScope();
    TRequestCancelScope(const TRequestCancelScope&) = delete;
    TRequestCancelScope& operator=(const TRequestCancelScope&) = delete;

private:
    TRequestCancel* FPrevious;
};

// Around one statement on a connection (TPgConnection): makes it cancellable through the thread's request, if any.
class TStatementScope {
public:
    explicit TStatementScope(pg_cancel* handle);
    ~TStatementScope();
    TStatementScope(const TStatementScope&) = delete;
    TStatementScope& operator=(const TStatementScope&) = delete;

private:
    TRequestCancel* FRequest;
};

// One thread that sends the cancels, in order, so neither a network thread nor a lock waits for the database
// server's answer to one.
class TStatementCanceller {
public:
    TStatementCanceller();
    ~TStatementCanceller();  // sends what is queued, then joins
    TStatementCanceller(const TStatementCanceller&) = delete;
    TStatementCanceller& operator=(const TStatementCanceller&) = delete;

    void Post(std::shared_ptr<TRequestCancel> request);

private:
    void Loop();

    std::mutex FLock;  // guards FQueue and FStopping
    std::condition_variable FWake;
    std::deque<std::shared_ptr<TRequestCancel>> FQueue;
    bool FStopping = false;
    std::thread FThread;  // last: started once the fields it uses exist
};
