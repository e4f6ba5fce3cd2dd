// Real signals sent to the own process reach their handlers on the watcher
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <unistd.h>

#include "base/SignalWatcher.h"

namespace {

using namespace std::chrono_literals;

TEST(SignalWatcher, SignalRunsHandlerOnWatcherThread) {
    SignalWatcher w;
    std::promise<std::thread::id> usr1;
    std::promise<void> usr2;
    std::atomic<int> usr1Calls{0};
    w.add(SIGUSR1, [&] {
        if (usr1Calls++ == 0) usr1.set_value(std::this_thread::get_id());
    });
    w.add(SIGUSR2, [&] { usr2.set_value(); });
    w.add(SIGWINCH, [] { FAIL() << "SIGWINCH is the watcher's own"; });
    w.start();
    // Changes after the start have no effect: SIGUSR1 still has its handler.
    w.remove(SIGUSR1);
    w.add(SIGUSR1, [] { FAIL() << "registered after start"; });

    auto f1 = usr1.get_future();
    auto f2 = usr2.get_future();
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_EQ(f1.wait_for(60s), std::future_status::ready);
    EXPECT_NE(f1.get(), std::this_thread::get_id());
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    ASSERT_EQ(f2.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    w.stop();
    EXPECT_EQ(usr1Calls.load(), 1);

    // The signals stay blocked in this thread after the stop.
    sigset_t mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&mask, SIGUSR2), 1);
}

TEST(SignalWatcher, StopWithoutStartReturns) {
    SignalWatcher w;
    w.add(SIGUSR1, [] {});
    w.stop();
    w.stop();
}

TEST(SignalWatcher, StopRightAfterStartAndFromDestructor) {
    {
        SignalWatcher w;
        w.add(SIGHUP, [] {});
        w.start();
        w.stop();
    }
    {
        SignalWatcher w;
        w.start();  // no handlers: only the wake-up signal is watched
    }  // the destructor stops and joins
}

TEST(SignalWatcher, WakesWhenOtherThreadsDoNotBlock) {
    // A thread started before the watcher does not block its signals; the
    // stop must still reach the watcher.
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!done) std::this_thread::sleep_for(1ms);
    });
    for (int i = 0; i < 20; ++i) {
        SignalWatcher w;
        w.add(SIGUSR2, [] {});
        w.start();
        w.stop();
    }
    done = true;
    other.join();
}

}  // namespace
