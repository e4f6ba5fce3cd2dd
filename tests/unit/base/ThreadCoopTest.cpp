/*
 * These tests run real worker threads against the cooperative pool and check where, in which order
 * and at which nesting level tasks run. A task queued from inside another one lands on a deeper
 * level, and a waiting task may run such deeper work itself through work(0) before it blocks on a
 * future. Timing is controlled by polling the pool's waiting counts or by queueing before any
 * worker starts, not by sleeping. Local variables captured by reference must outlive the tasks,
 * hence each test waits for its futures or stops the pool first.
 */
#include "base/ThreadCoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "base/Profile.h"

namespace {

using namespace std::chrono_literals;

// Spins without a time limit, so a condition that never comes true hangs the test. The predicate
// is evaluated while other threads run and must read atomics or otherwise synchronised state.
void waitFor(const std::function<bool()>& pred) {
    while (!pred())
        std::this_thread::yield();
}

// Queues `fn` from a thread outside the pool whose tasks land on `level`.
std::future<void> enqueueAtLevel(thread_coop& pool, int level, std::function<void()> fn) {
    // A fresh thread is used so that raising the level doesn't affect the calling thread's later
    // tasks. The join also makes the write to fut visible before it is returned.
    std::future<void> fut;
    std::thread t([&] {
        for (int i = 0; i < level; ++i)
            thread_coop::prioritize();
        fut = coop_async(&pool, std::move(fn));
    });
    t.join();
    return fut;
}

// Guards against a lost wake-up hanging the whole test binary.
void expectReady(std::future<void>& f) {
    // A failed ASSERT leaves only this helper, not the calling test. After success, get() rethrows
    // whatever the task threw.
    ASSERT_EQ(std::future_status::ready, f.wait_for(60s)) << "task never ran";
    f.get();
}

// Tasks on different workers may add at once, hence the lock. The tests read items without it, but
// only after stopPool() has ended the workers.
struct Log {
    std::mutex m;
    std::vector<std::string> items;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> lk(m);
        items.push_back(s);
    }
};

TEST(ThreadCoopTest, WorkerIdsAndNesting) {
    EXPECT_EQ(-1, thread_coop::worker_id());
    EXPECT_EQ(-1, thread_coop::nesting());
    thread_coop pool;
    // Starts at -2 because -1 is already the answer for a thread outside the pool; a callback that
    // never ran would otherwise look like one that ran outside.
    std::atomic<int> startedOn{-2};
    pool.startWorker([&] { startedOn = thread_coop::worker_id(); });
    pool.startWorker([] {});
    pool.startWorker([] {});
    std::atomic<int> arrived{0};
    std::mutex m;
    std::set<int> ids;
    std::set<int> levels;
    std::vector<std::future<void>> futs;
    for (int i = 0; i < 3; ++i)
        futs.push_back(coop_async(&pool, [&] {
            // Hold every worker so each task runs on a different one.
            ++arrived;
            // This needs all three workers at once: with fewer, the tasks would spin here forever.
            waitFor([&] { return arrived.load() == 3; });
            std::lock_guard<std::mutex> lk(m);
            ids.insert(thread_coop::worker_id());
            levels.insert(thread_coop::nesting());
        }));
    for (auto& f : futs)
        f.get();
    pool.stopPool();
    EXPECT_EQ(0, startedOn.load());
    EXPECT_EQ((std::set<int>{0, 1, 2}), ids);
    // A task queued from outside sits on level 0 and runs at nesting 1, so what it queues lands on
    // level 1.
    EXPECT_EQ((std::set<int>{1}), levels);
    EXPECT_EQ(0u, pool.workerCount());
}

TEST(ThreadCoopTest, WorkWithZeroTimeoutReturnsWhenNothingQueued) {
    thread_coop pool;
    pool.work(0);  // outside the pool: yields only
    pool.startWorker([] {});
    auto f = coop_async(&pool, [&] { pool.work(0); });
    expectReady(f);
    pool.stopPool();
}

TEST(ThreadCoopTest, DeepestLevelFirstThenQueueingOrder) {
    thread_coop pool;
    Log log;
    std::vector<std::future<void>> futs;
    futs.push_back(coop_async(&pool, [&] { log.add("a0"); }));
    futs.push_back(enqueueAtLevel(pool, 2, [&] { log.add("b2"); }));
    futs.push_back(coop_async(&pool, [&] { log.add("c0"); }));
    futs.push_back(enqueueAtLevel(pool, 2, [&] { log.add("d2"); }));
    futs.push_back(enqueueAtLevel(pool, 1, [&] { log.add("e1"); }));
    EXPECT_EQ(2u, pool.queuedCount(0));
    EXPECT_EQ(1u, pool.queuedCount(1));
    EXPECT_EQ(2u, pool.queuedCount(2));
    // The single worker starts only after everything is queued, which makes the order depend on
    // the queues alone. Level 2 goes first in queueing order (b2, d2), then e1, then a0 and c0.
    pool.startWorker([] {});
    pool.stopPool();
    for (auto& f : futs)
        f.get();
    EXPECT_EQ((std::vector<std::string>{"b2", "d2", "e1", "a0", "c0"}), log.items);
}

TEST(ThreadCoopTest, WaitingTaskRunsDeeperWorkButNotSiblings) {
    thread_coop pool;
    Log log;
    // Task a runs at nesting 1, so c lands on level 1 while b waits on level 0. work(0) may take c
    // but not b; otherwise b would appear between "a begin" and "a end".
    auto a = coop_async(&pool, [&] {
        log.add("a begin");
        auto c = coop_async(&pool, [&] { log.add("c"); });
        // With one worker, c.get() would block forever if c hadn't been run here first.
        pool.work(0);
        c.get();
        log.add("a end");
    });
    auto b = coop_async(&pool, [&] { log.add("b"); });
    pool.startWorker([] {});
    pool.stopPool();
    a.get();
    b.get();
    EXPECT_EQ((std::vector<std::string>{"a begin", "c", "a end", "b"}), log.items);
}

TEST(ThreadCoopTest, IdleWorkerAtLevelZeroIsWokenByDeepTask) {
    thread_coop pool;
    pool.startWorker([] {});
    // Once the worker counts as waiting on level 0, the deep task has to wake it, rather than
    // being found by a worker still on its way to wait.
    waitFor([&] { return pool.waitingCount(0) == 1; });
    std::atomic<int> ranOn{-2};
    auto f = enqueueAtLevel(pool, 3, [&] { ranOn = thread_coop::worker_id(); });
    expectReady(f);
    EXPECT_EQ(0, ranOn.load());
    pool.stopPool();
}

TEST(ThreadCoopTest, WakeUpGoesToTheDeepestWaiterThatCanRunTheTask) {
    thread_coop pool;
    pool.startWorker([] {});
    std::atomic<int> gotOn{-2};
    std::atomic<bool> delivered{false};
    // Worker 0: a top-level task whose nested task waits for work at level 2.
    auto outer = coop_async(&pool, [&] {
        auto inner = coop_async(&pool, [&] {
            thread_coop::task_type t;
            // This runs at nesting 2, two tasks deep, and the negative timeout keeps it waiting
            // until work arrives. A dequeued task belongs to the caller, who must run it or its
            // future is never fulfilled.
            if (pool.dequeue(t, -1)) {
                delivered = true;
                t.run();
            }
        });
        pool.work(0);
        inner.get();
    });
    // Worker 1 may start only after worker 0 is waiting at level 2. Started earlier, it could take
    // the inner task itself and the expected worker ids would no longer hold.
    waitFor([&] { return pool.waitingCount(2) == 1; });
    pool.startWorker([] {});
    waitFor([&] { return pool.waitingCount(0) == 1; });

    // A level-1 task cannot run at level 2: the idle worker 1 takes it.
    std::atomic<int> level1On{-2};
    auto y = enqueueAtLevel(pool, 1, [&] { level1On = thread_coop::worker_id(); });
    expectReady(y);
    EXPECT_EQ(1, level1On.load());
    EXPECT_FALSE(delivered.load());

    // A level-2 task wakes the level-2 waiter, not the idle worker.
    waitFor([&] { return pool.waitingCount(0) == 1; });
    auto z = enqueueAtLevel(pool, 2, [&] { gotOn = thread_coop::worker_id(); });
    expectReady(z);
    EXPECT_TRUE(delivered.load());
    EXPECT_EQ(0, gotOn.load());
    expectReady(outer);
    pool.stopPool();
}

TEST(ThreadCoopTest, StopRunsEveryQueuedTaskAndPoolRestarts) {
    thread_coop pool;
    std::atomic<int> ran{0};
    std::vector<std::future<void>> futs;
    for (int i = 0; i < 50; ++i)
        futs.push_back(coop_async(&pool, [&] { ++ran; }));
    pool.startWorker([] {});
    pool.startWorker([] {});
    // Stopping drains the queue before the workers end, so all 50 tasks have run when it returns.
    pool.stopPool();
    EXPECT_EQ(50, ran.load());
    EXPECT_EQ(0u, pool.workerCount());
    for (auto& f : futs)
        f.get();

    // Queueing on a stopped pool is allowed: the task stays in the queue until a worker is started
    // again.
    auto later = coop_async(&pool, [&] { ++ran; });
    EXPECT_EQ(1u, pool.queuedCount(0));
    EXPECT_EQ(50, ran.load());
    pool.startWorker([] {});
    expectReady(later);
    pool.stopPool();
    EXPECT_EQ(51, ran.load());
}

TEST(ThreadCoopTest, TaskExceptionReachesTheWaiter) {
    // The failing task runs on a worker in one case and on the waiting thread
    // (inside work(0)) in the other.
    for (bool onWaiter : {false, true}) {
        SCOPED_TRACE(onWaiter ? "run by waiter" : "run by worker");
        thread_coop pool;
        // A lone worker blocked in get() would leave nobody to run the task.
        for (int i = 0; i < (onWaiter ? 1 : 2); ++i)
            pool.startWorker([] {});
        auto outer = coop_async(&pool, [&] {
            auto f = coop_async(&pool, [] { throw RuntimeError("boom"); });
            if (onWaiter)
                pool.work(0);
            try {
                f.get();
                ADD_FAILURE() << "failure reported as success";
            } catch (const RuntimeError& e) {
                // The exception arrives with its own type and text, as the handler names
                // RuntimeError and compares the message.
                EXPECT_STREQ("boom", e.what());
            }
        });
        expectReady(outer);
        // The worker that ran the failing task keeps serving.
        auto after = coop_async(&pool, [] {});
        expectReady(after);
        pool.stopPool();
    }
}

TEST(ThreadCoopTest, NonProgramExceptionAlsoReachesTheWaiter) {
    thread_coop pool;
    pool.startWorker([] {});
    auto f = coop_async(&pool, [] { throw std::out_of_range("range"); });
    EXPECT_THROW(f.get(), std::out_of_range);
    pool.stopPool();
}

TEST(ThreadCoopTest, TaskDroppedWithoutRunningBreaksItsPromise) {
    std::future<void> f;
    {
        // The inner scope destroys the pool while the task is still queued and no worker ever
        // existed. Its promise dies with it, so the waiter gets an error instead of blocking
        // forever.
        thread_coop pool;
        f = coop_async(&pool, [] {});
    }
    try {
        f.get();
        FAIL() << "dropped task reported success";
    } catch (const std::future_error& e) {
        EXPECT_EQ(std::future_errc::broken_promise, e.code());
    }
}

TEST(ThreadCoopTest, CoopAsyncWithoutPoolRunsNow) {
    int ran = 0;
    // With a null pool the function runs inside the call, before the future is returned. A throw
    // still goes into the future and doesn't escape from coop_async itself.
    auto ok = coop_async(nullptr, [&] { ++ran; });
    EXPECT_EQ(1, ran);
    ok.get();
    auto bad = coop_async(nullptr, [] { throw InvalidArgument("bad"); });
    EXPECT_THROW(bad.get(), InvalidArgument);
}

TEST(ThreadCoopTest, IdleTimeIsCharged) {
    ProfileCounter idle;
    thread_coop pool(&idle);
    pool.startWorker([] {});
    // The worker has to be waiting before the task is queued, so that there is an idle period to
    // charge to the counter.
    waitFor([&] { return pool.waitingCount(0) == 1; });
    auto f = coop_async(&pool, [] {});
    expectReady(f);
    pool.stopPool();
    EXPECT_GE(idle.calls.load(), 1u);
}

TEST(ThreadCoopTest, NestedFanOutCompletes) {
    thread_coop pool;
    for (int i = 0; i < 4; ++i)
        pool.startWorker([] {});
    std::atomic<long> sum{0};
    std::vector<std::future<void>> top;
    // Eight top tasks share four workers, and each one waits for 50 subtasks. This finishes only
    // because waiters call work(0) before get(); if all four just blocked, nobody would be left to
    // run the subtasks.
    for (int t = 0; t < 8; ++t)
        top.push_back(coop_async(&pool, [&, t] {
            std::vector<std::future<void>> subs;
            for (int s = 0; s < 50; ++s)
                subs.push_back(coop_async(&pool, [&, t, s] {
                    // t and s are copied because the loop variables move on before the leaf runs.
                    // The values add up to 28 * 5000 + 8 * 1225 = 149800, so a lost or repeated
                    // leaf changes the sum.
                    auto leaf = coop_async(&pool, [&, t, s] { sum += t * 100 + s; });
                    pool.work(0);
                    leaf.get();
                }));
            for (auto& f : subs) {
                pool.work(0);
                f.get();
            }
        }));
    for (auto& f : top)
        f.get();
    pool.stopPool();
    long expect = 0;
    for (int t = 0; t < 8; ++t)
        for (int s = 0; s < 50; ++s)
            expect += t * 100 + s;
    EXPECT_EQ(expect, sum.load());
}

// Has no end of its own: each call goes one level deeper, until the pool's assertion on the number
// of levels stops the process.
void nestDeeper(thread_coop* pool) {
    auto f = coop_async(pool, [pool] { nestDeeper(pool); });
    pool->work(0);
    f.get();
}

TEST(ThreadCoopDeathTest, MisuseFailsItsAssertion) {
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // after a bare fork, which matters for code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread_coop pool;
            pool.startWorker([] {});
            coop_async(&pool, [&] { nestDeeper(&pool); }).get();
        },
        "nested < \\(int\\)taskq.size\\(\\)");
    // The main thread isn't a worker, so its nesting is -1 and dequeue must refuse it.
    EXPECT_DEATH(
        {
            thread_coop pool;
            thread_coop::task_type t;
            pool.dequeue(t, 0);
        },
        "nested >= 0");
    // Raising the level is meant for threads outside the pool; inside a task the nesting is
    // already set and the call must fail.
    EXPECT_DEATH(
        {
            thread_coop pool;
            pool.startWorker([] {});
            coop_async(&pool, [] { thread_coop::prioritize(); }).get();
        },
        "nested < 0");
}

TEST(ThreadCoopTest, ForBlocksCoversEveryItemOnceAndRethrowsTheFirstFailure) {
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    // The cast is needed because a bare nullptr and &pool have different types, from which the
    // list's element type couldn't be deduced.
    for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
        for (size_t n : {size_t(0), size_t(5), size_t(1000)}) {
            std::vector<int> hits(n, 0);
            coop_for_blocks(p, n, 7, [&](size_t b, size_t e) {
                EXPECT_TRUE(!p || e - b <= 7);  // without a pool: one call
                for (size_t i = b; i < e; ++i) ++hits[i];
            });
            // Counting the ones catches both skipped and repeated items. The blocks write to
            // separate elements, so hits needs no lock.
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), long(n));
        }
    }
    std::atomic<int> ran{0};
    try {
        coop_for_blocks(&pool, 100, 10, [&](size_t b, size_t) {
            ++ran;
            // Blocks 30 and 70 may fail in either order on different workers, yet the caller must
            // get the one with the lower start. A failure doesn't cancel the rest: all ten blocks
            // still run.
            if (b == 30 || b == 70) throw RuntimeError("block " + std::to_string(b));
        });
        ADD_FAILURE() << "failure reported as success";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ("block 30", e.what());
    }
    EXPECT_EQ(ran.load(), 10);
    pool.stopPool();
}

}  // namespace
