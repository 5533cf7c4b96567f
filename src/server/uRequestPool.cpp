#include "server/uRequestPool.hpp"

#include <algorithm>

#include "core/ulogger.hpp"
#include "database/uConnectionDiagnostics.hpp"

TRequestPool::TRequestPool(int threads) {
    const size_t count = static_cast<size_t>(std::max(threads, 1));
    FInTask.assign(count, 0);
    FThreads.reserve(count);
    for (size_t i = 0; i < count; ++i) FThreads.emplace_back([this, i] { Loop(i); });
}

TRequestPool::~TRequestPool() {
    Stop(std::chrono::milliseconds::max());
}

bool TRequestPool::Post(TTask task) {
    {
        const std::lock_guard lock(FLock);
        if (FStopping) return false;
        FQueue.push_back(std::move(task));
    }
    FWork.notify_one();
    return true;
}

void TRequestPool::Loop(size_t index) {
    std::unique_lock lock(FLock);
    for (;;) {
        FWork.wait(lock, [this] { return FStopping || !FQueue.empty(); });
        if (FStopping) return;
        TTask task = std::move(FQueue.front());
        FQueue.pop_front();
        ++FBusy;
        FInTask[index] = 1;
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
        FInTask[index] = 0;
        FIdle.notify_all();
    }
}

int TRequestPool::Stop(std::chrono::milliseconds grace) {
    std::deque<TTask> dropped;
    int running = 0;
    std::vector<char> inTask;
    {
        std::unique_lock lock(FLock);
        if (FThreads.empty()) return 0;
        FStopping = true;
        dropped.swap(FQueue);
        FWork.notify_all();
        const auto idle = [this] { return FBusy == 0; };
        if (grace == std::chrono::milliseconds::max()) {
            FIdle.wait(lock, idle);
        } else {
            FIdle.wait_for(lock, grace, idle);
        }
        running = FBusy;
        inTask = FInTask;
    }
    dropped.clear();
    // A thread outside a task returns at once, since no task is taken once stopping.
    for (size_t i = 0; i < FThreads.size(); ++i) {
        if (!FThreads[i].joinable()) continue;
        if (inTask[i]) {
            FThreads[i].detach();  // abandoned: it ends with the process
        } else {
            FThreads[i].join();
        }
    }
    FThreads.clear();
    return running;
}

int TRequestPool::Busy() const {
    const std::lock_guard lock(FLock);
    return FBusy;
}

size_t TRequestPool::Queued() const {
    const std::lock_guard lock(FLock);
    return FQueue.size();
}
