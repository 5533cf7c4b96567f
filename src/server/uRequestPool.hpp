#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// The bounded pool of request threads: everything that may wait (database, peers, password hashing) runs here,
// never on the network threads. Tasks run in the order they were posted. Threads start as the work needs them,
// up to the bound, and end after a while without work; a posted task wakes at most one thread, the one that
// went idle last, and a thread that ends a task takes the next queued one without sleeping.
class TRequestPool {
public:
    using TTask = std::function<void()>;

    // threads: the most that may run at once. idleExit: how long a thread without work stays before it ends.
    explicit TRequestPool(int threads, std::chrono::milliseconds idleExit = std::chrono::seconds(60));
    ~TRequestPool();
    TRequestPool(const TRequestPool&) = delete;
    TRequestPool& operator=(const TRequestPool&) = delete;

    // Queues a task; false once the pool is stopping (the task is not run).
    bool Post(TTask task);

    // Takes no more tasks, drops the queued ones, waits up to `grace` for the running ones and joins the threads.
    // Returns the number of tasks still running at the deadline; their threads are detached (abandoned), so
    // whatever they use, this pool included, must outlive them.
    int Stop(std::chrono::milliseconds grace);

    int Threads() const { return FMax; }  // the bound
    int Started() const;                  // threads alive now
    int Busy() const;
    size_t Queued() const;

private:
    struct TWorker {
        std::thread Thread;
        std::condition_variable Wake;
        bool Signalled = false;  // handed a wake-up (work queued, or the stop)
        bool InTask = false;
        bool Ended = false;  // its loop returned (idle too long); joined by the next start or the stop
    };
    void Loop(TWorker& self);
    // Joins the workers that ended (FLock held; the joins are quick, their loops have returned).
    void ReapLocked();

    const int FMax;
    const std::chrono::milliseconds FIdleExit;
    mutable std::mutex FLock;       // guards everything below
    std::condition_variable FIdle;  // signalled when a task ends
    std::deque<TTask> FQueue;
    std::list<TWorker> FWorkers;      // stable addresses
    std::vector<TWorker*> FSleeping;  // idle workers, the one that went idle last at the back
    int FBusy = 0;
    int FAlive = 0;
    bool FStopping = false;
    bool FStopped = false;  // Stop ran: a second call (the destructor's) has nothing left to do
};
