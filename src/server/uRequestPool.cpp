#include "server/uRequestPool.hpp"

#include <algorithm>

#include "core/ulogger.hpp"
#include "database/uConnectionDiagnostics.hpp"

TRequestPool::TRequestPool(int threads, std::chrono::milliseconds idleExit)
    : FMax(std::max(threads, 1)), FIdleExit(idleExit) {}

TRequestPool::~TRequestPool() {
    Stop(std::chrono::milliseconds::max());
}

bool TRequestPool::Post(TTask task) {
    TWorker* wake = nullptr;
    {
        const std::lock_guard lock(FLock);
        if (FStopping) return false;
        FQueue.push_back(std::move(task));
        if (!FSleeping.empty()) {
            // The one that went idle last: its stack and caches are the warmest.
            wake = FSleeping.back();
            FSleeping.pop_back();
            wake->Signalled = true;
        } else if (FAlive < FMax) {
            // Every thread is busy (or none started yet): one more, up to the bound.
            ReapLocked();
            TWorker& w = FWorkers.emplace_back();
            ++FAlive;
            try {
                w.Thread = std::thread([this, &w] { Loop(w); });
            } catch (...) {
                --FAlive;
                FWorkers.pop_back();
                // With a thread left the task waits for it; with none it is refused.
                if (FAlive == 0) {
                    FQueue.pop_back();
                    return false;
                }
            }
        }
    }
    if (wake) wake->Wake.notify_one();
    return true;
}

void TRequestPool::Loop(TWorker& self) {
    std::unique_lock lock(FLock);
    for (;;) {
        if (FStopping) return;
        if (FQueue.empty()) {
            // Parks only when nothing is queued; a wake-up is always for this thread alone.
            self.Signalled = false;
            FSleeping.push_back(&self);
            const bool woken = self.Wake.wait_for(lock, FIdleExit, [&] { return self.Signalled || FStopping; });
            if (!woken) {
                // Idle too long and still parked: leaves, unless it is the last thread.
                if (FAlive > 1) {
                    FSleeping.erase(std::find(FSleeping.begin(), FSleeping.end(), &self));
                    --FAlive;
                    self.Ended = true;
                    return;
                }
                FSleeping.erase(std::find(FSleeping.begin(), FSleeping.end(), &self));
            }
            continue;
        }
        TTask task = std::move(FQueue.front());
        FQueue.pop_front();
        ++FBusy;
        self.InTask = true;
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            Logger().Error("Erro em thread de requisição", e);
        } catch (...) {
            Logger().Error("Erro em thread de requisição");
        }
        task = nullptr;  // what the task captured goes before the thread is counted idle
        ConnDiagCommand.clear();
        lock.lock();
        --FBusy;
        self.InTask = false;
        if (FStopping) FIdle.notify_all();
    }
}

void TRequestPool::ReapLocked() {
    for (auto it = FWorkers.begin(); it != FWorkers.end();) {
        if (!it->Ended) {
            ++it;
            continue;
        }
        if (it->Thread.joinable()) it->Thread.join();
        it = FWorkers.erase(it);
    }
}

int TRequestPool::Stop(std::chrono::milliseconds grace) {
    std::deque<TTask> dropped;
    int running = 0;
    std::list<TWorker> workers;
    {
        std::unique_lock lock(FLock);
        if (FStopped) return 0;
        FStopped = true;
        FStopping = true;
        dropped.swap(FQueue);
        for (TWorker* w : FSleeping) {
            w->Signalled = true;
            w->Wake.notify_one();
        }
        FSleeping.clear();
        const auto idle = [this] { return FBusy == 0; };
        if (grace == std::chrono::milliseconds::max()) {
            FIdle.wait(lock, idle);
        } else {
            FIdle.wait_for(lock, grace, idle);
        }
        running = FBusy;
        // A thread outside a task returns at once, since no task is taken once stopping. Those still in a task
        // are abandoned: they keep their entry (and this pool) until the process ends.
        for (auto it = FWorkers.begin(); it != FWorkers.end();) {
            if (it->InTask) {
                it->Thread.detach();
                ++it;
            } else {
                auto next = std::next(it);
                workers.splice(workers.end(), FWorkers, it);
                it = next;
            }
        }
    }
    dropped.clear();
    for (TWorker& w : workers)
        if (w.Thread.joinable()) w.Thread.join();
    return running;
}

int TRequestPool::Started() const {
    const std::lock_guard lock(FLock);
    return FAlive;
}

int TRequestPool::Busy() const {
    const std::lock_guard lock(FLock);
    return FBusy;
}

size_t TRequestPool::Queued() const {
    const std::lock_guard lock(FLock);
    return FQueue.size();
}
