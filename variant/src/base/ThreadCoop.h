// Cooperative task pool. Tasks are queued by nesting level: a thread waiting
// for tasks it queued runs queued work meanwhile, but only work at its own
// depth or deeper, so a walker waiting on its sub-tasks never starts another
// walker and the deepest pending work runs first.
//
// Waiting protocol: queue tasks (coop_async), then for each future in order
// call work(0) on the pool and then future.get(). A task that throws stores
// its exception in its future; get() rethrows it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

struct ProfileCounter;

class thread_coop {
public:
    static constexpr int kLevels = 8;

    struct task_type {
        std::function<void()> func;
        std::promise<void> promise;

        task_type() = default;
        task_type(std::function<void()> f, std::promise<void>&& p)
            : func(std::move(f)), promise(std::move(p)) {}
        task_type(task_type&&) = default;
        task_type& operator=(task_type&&) = default;
        task_type(const task_type&) = delete;
        task_type& operator=(const task_type&) = delete;
        // A task dropped without running leaves its future holding the
        // broken-promise error, so no waiter blocks forever.
        ~task_type() = default;

        // Runs the function and fulfils the promise with its outcome.
        void run();
    };

    // idle: optional counter charged with the time threads wait for tasks.
    explicit thread_coop(ProfileCounter* idle = nullptr);
    // Stops the pool first if it still has workers; tasks still queued are
    // dropped (their futures report a broken promise).
    ~thread_coop();
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Starts one worker thread that calls `start` and then runs tasks.
    void startWorker(std::function<void()> start);

    // Worker index of the calling thread, -1 outside pool workers.
    static int worker_id();
    // For a thread outside the pool: its tasks are queued above ordinary
    // top-level tasks. It never runs tasks itself.
    static void prioritize();
    // Calling thread's nesting level (negative outside workers).
    static int nesting();

    void enqueue(task_type&& task);
    // Takes the next task the caller may run, waiting up to timeoutMs
    // (negative: no limit). Only for pool workers.
    bool dequeue(task_type& out, int timeoutMs);
    // Runs tasks until dequeue with this timeout fails. 0: only what is queued
    // now; -1: the workers' loop. Outside workers it just yields.
    void work(int timeoutMs);
    // Workers drain the tasks they may take, then end and are joined. Tasks
    // queued afterwards stay queued.
    void stopPool();

    size_t workerCount() const;
    // Observers for tests and diagnostics.
    int waitingCount(int level) const;
    size_t queuedCount(int level) const;

private:
    struct Level {
        std::deque<task_type> tasks;
        std::condition_variable cv;
        int waiting = 0;
    };

    // Waits until a runnable task is queued; returns its level's list with
    // the lock still held, or null on timeout/stop.
    std::deque<task_type>* nextRunnable(std::unique_lock<std::mutex>& lk, int timeoutMs);
    void workerBody(int index, std::function<void()> start);
    void wakeAll();

    mutable std::mutex mutex_;
    std::vector<Level> taskq;
    std::vector<std::thread> threads_;
    int live_ = 1;
    ProfileCounter* idle_;
};

// Starts a thread running body: the one place the program starts one, the
// pool's workers and every thread of its own outside a pool (the run's
// merger, a read-ahead, a server's loop), so the build's symbol check lists
// each module that starts one. A thread the system will not start (its limit
// of processes or threads met) throws ResourceError naming `what` needed it
// and the system's reason.
std::thread startThread(const char* what, std::function<void()> body);

// The run's thread count (-t), set once by the driver before any work; 1
// until then. A setting that would start threads of its own, or size a pool,
// starts no more than this.
void setRunThreads(int n);
int runThreads();

// Queues `func` on `pool` and returns its future. With a null pool the
// function runs now on the calling thread.
std::future<void> coop_async(thread_coop* pool, std::function<void()> func);

// Waits for every task in order, running queued pool work meanwhile; every
// task finishes before the first failure (in queue order) is rethrown.
void coop_wait_all(thread_coop* pool, std::vector<std::future<void>>& tasks);

// Runs body(begin, end) over [0, n) cut into blocks of `block` items, as pool
// tasks (inline without a pool or with one block), and waits for all; the
// first failure in block order is rethrown.
void coop_for_blocks(thread_coop* pool, size_t n, size_t block, const std::function<void(size_t, size_t)>& body);
