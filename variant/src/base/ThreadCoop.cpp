/*
 * Runs queued tasks on worker threads and lets a worker that waits for tasks run others meanwhile.
 * coop_async queues a function at a level derived from the caller's nesting, work takes tasks
 * through nextRunnable, and coop_wait_all calls work(0) before it blocks on each future. One mutex
 * guards the queues, the thread list and live_, while nesting level and worker index are kept per
 * thread. live_ counts one share for the pool and one for each start function still to return;
 * workers end once it is zero and nothing they may take is queued.
 */
#include "base/ThreadCoop.h"

#include <cassert>
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/Exception.h"
#include "base/Profile.h"

namespace {

// Worker index, and the nesting level: 0 for a worker between tasks, +1 per
// running task; -1 outside workers, lower on prioritized threads.
thread_local int tlWorkerId = -1;
thread_local int nested = -1;

std::atomic<int> gRunThreads{1};

}  // namespace

std::thread startThread(const char* what, std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        const int code = e.code().value();
        throw ResourceError(std::string("Error: the system would not start a thread for ") + what + ": " +
                            (code ? std::strerror(code) : e.what()) +
                            (code == EAGAIN ? " (the limit of processes and threads is reached: see ulimit -u)" : ""));
    }
}

void setRunThreads(int n) { gRunThreads.store(std::max(n, 1)); }

int runThreads() { return gRunThreads.load(); }

void thread_coop::task_type::run() {
    std::exception_ptr failure;
    try {
        func();
    } catch (...) {
        // The waiter sees the failure through the future.
        failure = std::current_exception();
    }
    // Release what the function holds before the waiter is released.
    func = nullptr;
    if (failure)
        promise.set_exception(failure);
    else
        promise.set_value();
}

thread_coop::thread_coop(ProfileCounter* idle) : taskq(kLevels), idle_(idle) {}

thread_coop::~thread_coop() {
    bool running;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        running = !threads_.empty();
    }
    if (running)
        stopPool();
}

int thread_coop::worker_id() { return tlWorkerId; }

int thread_coop::nesting() { return nested; }

void thread_coop::prioritize() {
    assert(nested < 0);
    // From -1 to -2, which enqueue maps to level 1 instead of level 0.
    --nested;
}

void thread_coop::startWorker(std::function<void()> start) {
    std::lock_guard<std::mutex> lk(mutex_);
    const int index = static_cast<int>(threads_.size());
    threads_.push_back(startThread("a worker of the task pool", [this, index, start = std::move(start)]() mutable {
        workerBody(index, std::move(start));
    }));
    // Counted only once the thread exists, so a failed start leaves no share behind. The new
    // thread cannot drop its share earlier, as that needs the mutex held here.
    ++live_;
}

void thread_coop::workerBody(int index, std::function<void()> start) {
    tlWorkerId = index;
    nested = 0;
    assert(start);
    start();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // When stopPool has already given up the pool's share, the last start function to return
        // brings live_ to zero, and sleeping workers must wake to see it.
        if (--live_ <= 0)
            wakeAll();
    }
    work(-1);
}

void thread_coop::wakeAll() {
    for (auto& level : taskq)
        level.cv.notify_all();
}

void thread_coop::enqueue(task_type&& task) {
    assert(nested < (int)taskq.size());
    const int level = nested >= 0 ? nested : -nested - 1;
    assert(level < (int)taskq.size());
    std::lock_guard<std::mutex> lk(mutex_);
    // Wake one thread able to run the task, preferring the deepest.
    for (int l = level; l >= 0; --l) {
        // Waiters at l may run tasks of level l or deeper, so levels beyond the task's own are not
        // tried. The task is pushed after the notify, but the mutex keeps the woken thread out
        // until then.
        if (taskq[l].waiting > 0) {
            taskq[l].cv.notify_one();
            break;
        }
    }
    taskq[level].tasks.push_back(std::move(task));
}

std::deque<thread_coop::task_type>* thread_coop::nextRunnable(std::unique_lock<std::mutex>& lk,
                                                              int timeoutMs) {
    assert(nested >= 0);
    const int n = nested;
    assert(n < (int)taskq.size());
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (int l = (int)taskq.size() - 1; l >= n; --l) {
            if (!taskq[l].tasks.empty())
                return &taskq[l].tasks;
        }
        // Tested only after the scan found nothing, so a timeout of 0 still takes what is queued
        // and a stopping pool is drained first.
        if ((timeoutMs >= 0 && Clock::now() >= deadline) || live_ <= 0)
            return nullptr;
        Level& level = taskq[n];
        ++level.waiting;
        ProfileTimer idle;
        if (idle_)
            idle.start(idle_);
        if (timeoutMs >= 0)
            level.cv.wait_until(lk, deadline);
        else
            level.cv.wait_for(lk, std::chrono::hours(1));
        --level.waiting;
        idle.stop();
    }
}

bool thread_coop::dequeue(task_type& out, int timeoutMs) {
    std::unique_lock<std::mutex> lk(mutex_);
    std::deque<task_type>* q = nextRunnable(lk, timeoutMs);
    if (!q)
        return false;
    out = std::move(q->front());
    q->pop_front();
    return true;
}

void thread_coop::work(int timeoutMs) {
    if (nested < 0) {
        std::this_thread::yield();
        return;
    }
    for (;;) {
        std::optional<task_type> task;
        {
            std::unique_lock<std::mutex> lk(mutex_);
            std::deque<task_type>* q = nextRunnable(lk, timeoutMs);
            if (!q)
                return;
            task.emplace(std::move(q->front()));
            q->pop_front();
        }
        // The level rises by one from the worker's own, whichever queue the task came from: a
        // worker at 0 that takes a level 1 task runs it at 1, and its sub-tasks queue at level 1.
        ++nested;
        task->run();
        --nested;
    }
}

// Must be called from outside the pool, since a worker would join itself.
void thread_coop::stopPool() {
    std::this_thread::yield();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (--live_ <= 0)
            wakeAll();
        // Joined from a local list with the mutex released, because the workers need it to take
        // their last tasks and end.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    std::lock_guard<std::mutex> lk(mutex_);
    // Restores the pool's share, so workers started later wait for tasks again.
    ++live_;
}

size_t thread_coop::workerCount() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return threads_.size();
}

int thread_coop::waitingCount(int level) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return taskq.at(level).waiting;
}

size_t thread_coop::queuedCount(int level) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return taskq.at(level).tasks.size();
}

std::future<void> coop_async(thread_coop* pool, std::function<void()> func) {
    thread_coop::task_type task(std::move(func), std::promise<void>());
    std::future<void> future = task.promise.get_future();
    if (pool)
        pool->enqueue(std::move(task));
    else
        task.run();
    return future;
}

void coop_wait_all(thread_coop* pool, std::vector<std::future<void>>& tasks) {
    std::exception_ptr first;
    for (auto& t : tasks) {
        // If every worker only blocked in get(), no thread would be left to run the sub-tasks they
        // wait for.
        if (pool) pool->work(0);
        try {
            t.get();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void coop_for_blocks(thread_coop* pool, size_t n, size_t block, const std::function<void(size_t, size_t)>& body) {
    if (block == 0) block = 1;
    if (!pool || n <= block) {
        if (n) body(0, n);
        return;
    }
    std::vector<std::future<void>> tasks;
    tasks.reserve((n + block - 1) / block);
    for (size_t b = 0; b < n; b += block) {
        const size_t e = std::min(n, b + block);
        // Holding body by reference works because coop_wait_all returns only after every block has
        // finished. With n 10 and block 4 the blocks are [0,4), [4,8) and [8,10).
        tasks.push_back(coop_async(pool, [&body, b, e] { body(b, e); }));
    }
    coop_wait_all(pool, tasks);
}

