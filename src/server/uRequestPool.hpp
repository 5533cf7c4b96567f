#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// The bounded pool of request threads: everything that may wait (database, peers, password hashing) runs here,
// never on the network threads. Tasks run in the order they were posted.
class TRequestPool {
public:
    using TTask = std::function<void()>;

    explicit TRequestPool(int threads);
    ~TRequestPool();
    TRequestPool(const TRequestPool&) = delete;
    TRequestPool& operator=(const TRequestPool&) = delete;

    // Queues a task; false once the pool is stopping (the task is not run).
    bool Post(TTask task);

    // Takes no more tasks, drops the queued ones, waits up to `grace` for the running ones and joins the threads.
    // Returns the number of tasks still running at the deadline; their threads are detached (abandoned), so
    // whatever they use, this pool included, must outlive them.
    int Stop(std::chrono::milliseconds grace);

    int Threads() const { return static_cast<int>(FThreads.size()); }
    int Busy() const;
    size_t Queued() const;

private:
    void Loop(size_t index);

    mutable std::mutex FLock;  // guards FQueue, FBusy, FInTask and FStopping
    std::condition_variable FWork;
    std::condition_variable FIdle;  // signalled when a task ends
    std::deque<TTask> FQueue;
    int FBusy = 0;
    std::vector<char> FInTask;  // per thread: running a task now
    bool FStopping = false;
    std::vector<std::thread> FThreads;
};
