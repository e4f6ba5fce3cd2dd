// Real signals sent to the own process reach their handlers on the watcher
// thread: the right handler, once a signal, and none after the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/proc/SignalWatcher.h"

namespace {

using namespace std::chrono_literals;

const int kSignals[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGWINCH};

bool blockedHere(int sig) {
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

bool pending(int sig) {
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, sig) == 1;
}

size_t threadCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// A joined thread can linger in /proc for a moment after the join.
bool threadCountBecomes(size_t want) {
    for (int i = 0; i < 1000 && threadCount() != want; ++i) std::this_thread::sleep_for(10ms);
    return threadCount() == want;
}

// The count once threads of earlier tests are gone from /proc.
size_t settledThreadCount() {
    size_t n = threadCount();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(10ms);
        const size_t m = threadCount();
        if (m == n) break;
        n = m;
    }
    return n;
}

// A watcher leaves its signals blocked in the starting thread. Each test
// starts with them unblocked and afterwards takes any still pending (which
// would end the process once unblocked) and restores the old mask.
class SignalWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        sigset_t set = testSignals();
        ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &set, &saved), 0);
        // The thread sanitizer starts a thread of its own with the first
        // thread created: let that happen before threads are counted.
        std::thread([] {}).join();
    }
    void TearDown() override {
        sigset_t set = testSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        const timespec now{0, 0};
        while (sigtimedwait(&set, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    static sigset_t testSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kSignals) sigaddset(&set, s);
        return set;
    }

    sigset_t saved;
};

// Counts the calls of one handler and the threads they ran on; wait(n)
// returns once n calls have been made (false after a minute without).
class Calls {
public:
    std::function<void()> handler() {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++count;
            changed.notify_all();
        };
    }
    bool wait(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return count >= n; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }
    std::set<std::thread::id> callers() {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::set<std::thread::id> threads;
};

TEST_F(SignalWatcherTest, EachSignalRunsItsOwnHandlerOnceOnTheWatcherThread) {
    SignalWatcher w;
    Calls usr1, usr2, winch, late;
    w.add(SIGUSR1, usr1.handler());
    w.add(SIGUSR2, usr2.handler());
    w.add(SIGWINCH, winch.handler());  // the watcher's own: refused
    const size_t before = settledThreadCount();
    w.start();
    EXPECT_TRUE(threadCountBecomes(before + 1));
    EXPECT_TRUE(blockedHere(SIGUSR1));
    EXPECT_TRUE(blockedHere(SIGUSR2));
    // Changes after the start have no effect: SIGUSR1 keeps its handler.
    w.remove(SIGUSR1);
    w.add(SIGUSR1, late.handler());

    // One signal at a time: a signal sent while the same one is pending
    // would merge with it.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
        ASSERT_TRUE(usr1.wait(i)) << "SIGUSR1 number " << i << " not handled";
    }
    EXPECT_EQ(usr2.calls(), 0);
    ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
    ASSERT_TRUE(usr2.wait(1));
    // SIGWINCH only wakes the watcher.
    ASSERT_EQ(kill(getpid(), SIGWINCH), 0);
    w.stop();
    EXPECT_TRUE(threadCountBecomes(before));

    EXPECT_EQ(usr1.calls(), 3);
    EXPECT_EQ(usr2.calls(), 1);
    EXPECT_EQ(winch.calls(), 0);
    EXPECT_EQ(late.calls(), 0);
    // Every call on one thread, the watcher's, not this one.
    std::set<std::thread::id> callers = usr1.callers();
    for (auto id : usr2.callers()) callers.insert(id);
    EXPECT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers.count(std::this_thread::get_id()), 0u);

    // The signals stay blocked here after the stop, and nothing takes them
    // any more: the next one stays pending.
    EXPECT_TRUE(blockedHere(SIGUSR1));
    EXPECT_TRUE(blockedHere(SIGUSR2));
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    EXPECT_TRUE(pending(SIGUSR1));
    EXPECT_EQ(usr1.calls(), 3);
}

TEST_F(SignalWatcherTest, StopWithoutStartChangesNothing) {
    Calls usr1;
    const size_t before = settledThreadCount();
    {
        SignalWatcher w;
        w.add(SIGUSR1, usr1.handler());
        w.stop();
        w.stop();
        EXPECT_EQ(threadCount(), before);
        EXPECT_FALSE(blockedHere(SIGUSR1));
        EXPECT_FALSE(blockedHere(SIGWINCH));
    }
    EXPECT_EQ(threadCount(), before);
    EXPECT_EQ(usr1.calls(), 0);
}

TEST_F(SignalWatcherTest, StopRightAfterStartAndFromDestructorJoinTheWatcher) {
    const size_t before = settledThreadCount();
    Calls hup;
    {
        SignalWatcher w;
        w.add(SIGHUP, hup.handler());
        w.start();
        EXPECT_TRUE(threadCountBecomes(before + 1));
        w.stop();
        EXPECT_TRUE(threadCountBecomes(before));
        w.stop();  // a second stop does nothing
    }
    EXPECT_EQ(hup.calls(), 0);
    EXPECT_TRUE(blockedHere(SIGHUP));
    {
        SignalWatcher w;
        w.start();  // no handlers: only the wake-up signal is watched
        EXPECT_TRUE(threadCountBecomes(before + 1));
        EXPECT_TRUE(blockedHere(SIGWINCH));
    }  // the destructor stops and joins
    EXPECT_TRUE(threadCountBecomes(before));
}

TEST_F(SignalWatcherTest, StopWaitsForARunningHandler) {
    std::promise<void> started;
    std::atomic<bool> finished{false};
    SignalWatcher w;
    w.add(SIGUSR1, [&] {
        started.set_value();
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    w.start();
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
    w.stop();
    EXPECT_TRUE(finished);
}

TEST_F(SignalWatcherTest, StopWakesTheWatcherWhenOtherThreadsDoNotBlock) {
    // A thread started before the watcher does not block its signals, so a
    // wake-up sent to the process could land there; the stop must still
    // reach the watcher.
    std::atomic<bool> done{false};
    std::promise<std::pair<bool, bool>> otherBlocks;
    std::thread other([&] {
        otherBlocks.set_value({blockedHere(SIGWINCH), blockedHere(SIGUSR2)});
        while (!done) std::this_thread::sleep_for(1ms);
    });
    const std::pair<bool, bool> blocks = otherBlocks.get_future().get();
    EXPECT_FALSE(blocks.first) << "the other thread blocks SIGWINCH: nothing tested";
    EXPECT_FALSE(blocks.second);
    const size_t before = settledThreadCount();
    Calls usr2;
    for (int i = 0; i < 20; ++i) {
        SignalWatcher w;
        w.add(SIGUSR2, usr2.handler());
        w.start();
        w.stop();
        ASSERT_TRUE(threadCountBecomes(before)) << "round " << i;
    }
    EXPECT_EQ(usr2.calls(), 0);
    done = true;
    other.join();
}


// What the kernel does with each signal at its default action, seen in a
// child that raises it: the system's own table, against which the run's
// set is judged.
SignalDefault observedDefault(int sig) {
    const pid_t pid = fork();
    if (pid == 0) {
        // A group of its own under this one: the kernel drops the stop
        // signals sent to an orphaned group (a test started without job
        // control may be one), which would read as if they were ignored.
        setpgid(0, 0);
        // No core file, whatever the system's core pattern.
        prctl(PR_SET_DUMPABLE, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(sig, &dfl, nullptr);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
        _exit(sig == SIGCONT ? 7 : 0);
    }
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return SignalDefault::Stop;
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == sig) return SignalDefault::End;
    EXPECT_TRUE(WIFEXITED(status)) << sig;
    return WEXITSTATUS(status) == 7 ? SignalDefault::Continue : SignalDefault::Ignore;
}

TEST(TerminatingSignals, EverySignalTheSystemEndsAProcessWithButTheFaults) {
    const std::vector<int> got = terminatingSignals();
    std::vector<int> want;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        SCOPED_TRACE(sig);
        if (sig >= __SIGRTMIN && sig < SIGRTMIN) {
            // The C library's own: no program may take one.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            errno = 0;
            EXPECT_NE(sigaction(sig, &dfl, nullptr), 0);
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        const SignalDefault seen = observedDefault(sig);
        EXPECT_EQ(int(signalDefault(sig)), int(seen));
        // The C library knows it by name: a real-time signal by its number.
        if (sig < SIGRTMIN)
            EXPECT_NE(sigabbrev_np(sig), nullptr);
        else
            EXPECT_NE(std::string(strsignal(sig)).find("Real-time signal"), std::string::npos) << strsignal(sig);
        if (seen == SignalDefault::End && sig != SIGKILL && sig != SIGSEGV && sig != SIGBUS && sig != SIGFPE &&
            sig != SIGILL)
            want.push_back(sig);
    }
    EXPECT_EQ(got, want);
    // The ones the old list left out are there.
    for (int sig : {SIGPWR, SIGIO, SIGPROF, SIGSYS, SIGTRAP, SIGSTKFLT, SIGABRT, SIGRTMIN, SIGRTMAX})
        EXPECT_NE(std::find(got.begin(), got.end(), sig), got.end()) << sig;
}

}  // namespace
