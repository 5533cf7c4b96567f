/*
 * Cancels the statement a request is running when another thread asks for it. TRequestCancelScope
 * sets the thread's current request, TStatementScope registers each statement's handle with it
 * through Enter and Leave, and TStatementCanceller calls Cancel from its own thread. FLock in the
 * request orders these steps, so a cancel either finds the statement registered or makes the next
 * Enter throw.
 */
#include "database/uStatementCancel.hpp"

#include <libpq-fe.h>

#include "database/uPgConnection.hpp"

void TPgCancelFree::operator()(pg_cancel* c) const noexcept {
    PQfreeCancel(c);
}

namespace {
thread_local TRequestCancel* GRequest = nullptr;  // the request this thread runs, if any
}  // namespace

void TRequestCancel::Cancel() noexcept {
    pg_cancel* target = nullptr;
    {
        const std::lock_guard lock(FLock);
        if (FCancelled) return;
        FCancelled = true;
        if (!FRunning) return;
        target = FRunning;
        // Set under the same lock that read FRunning, so Leave cannot slip between the two and
        // release the handle.
        FSending = true;
    }
    // The statement's thread waits in Leave until this is done, so the handle and its connection stay alive.
    char error[256];
    (void)PQcancel(target, error, sizeof error);  // a statement that ended meanwhile is not affected
    {
        const std::lock_guard lock(FLock);
        FSending = false;
    }
    FCancelSent.notify_all();
}

bool TRequestCancel::Cancelled() const {
    const std::lock_guard lock(FLock);
    return FCancelled;
}

bool TRequestCancel::CurrentCancelled() {
    return GRequest && GRequest->Cancelled();
}

void TRequestCancel::Enter(pg_cancel* handle) {
    const std::lock_guard lock(FLock);
    // Thrown from TStatementScope's constructor, so its destructor does not run and Leave is not
    // called. 57014 is PostgreSQL's own SQLSTATE for a cancelled query.
    if (FCancelled) throw TDbError("canceling statement: the client went away", "57014", false, false);
    FRunning = handle;
}

void TRequestCancel::Leave() noexcept {
    std::unique_lock lock(FLock);
    FCancelSent.wait(lock, [this] { return !FSending; });
    FRunning = nullptr;
}

TRequestCancelScope::TRequestCancelScope(TRequestCancel& request) : FPrevious(GRequest) {
    GRequest = &request;
}

TRequestCancelScope::~TRequestCancelScope() {
    // Restores the outer request, so scopes may nest; GRequest is per thread, so a scope must end
    // on the thread that began it.
    GRequest = FPrevious;
}

TStatementScope::TStatementScope(pg_cancel* handle) : FRequest(handle ? GRequest : nullptr) {
    if (FRequest) FRequest->Enter(handle);
}

TStatementScope::~TStatementScope() {
    if (FRequest) FRequest->Leave();
}

TStatementCanceller::TStatementCanceller() : FThread([this] { Loop(); }) {}

TStatementCanceller::~TStatementCanceller() {
    {
        const std::lock_guard lock(FLock);
        FStopping = true;
    }
    FWake.notify_all();
    FThread.join();
}

void TStatementCanceller::Post(std::shared_ptr<TRequestCancel> request) {
    {
        const std::lock_guard lock(FLock);
        FQueue.push_back(std::move(request));
    }
    FWake.notify_one();
}

void TStatementCanceller::Loop() {
    std::unique_lock lock(FLock);
    for (;;) {
        FWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
        if (FQueue.empty()) return;  // stopping, and nothing left to send
        const std::shared_ptr<TRequestCancel> next = std::move(FQueue.front());
        FQueue.pop_front();
        // Cancel waits on the network, so the queue is unlocked meanwhile and Post is not held up.
        lock.unlock();
        next->Cancel();
        lock.lock();
    }
}
