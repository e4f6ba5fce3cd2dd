#include "base/proc/SignalWatcher.h"
#include "base/ThreadCoop.h"

#include <cassert>
#include <csignal>

#include <pthread.h>

namespace {

void ignoreWakeup(int) {}

}  // namespace

SignalWatcher::~SignalWatcher() { stop(); }

void SignalWatcher::add(int signal, std::function<void()> handler) {
    if (running || signal == SIGWINCH) return;
    handlers[signal] = std::move(handler);
}

void SignalWatcher::remove(int signal) {
    if (running || signal == SIGWINCH) return;
    handlers.erase(signal);
}

void SignalWatcher::start() {
    assert(!running);
    running = true;
    sigset_t set;
    sigemptyset(&set);
    for (const auto& h : handlers) sigaddset(&set, h.first);
    sigaddset(&set, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // SIGWINCH is ignored by default and could be dropped; a do-nothing
    // handler makes it count. Installed before the thread exists so that a
    // stop right after start cannot lose its wake-up.
    struct sigaction sa {};
    sa.sa_handler = ignoreWakeup;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    thread = startThread("the signal watcher", [this] { run(); });
}

void SignalWatcher::stop() {
    if (!thread.joinable()) return;
    stopping = true;
    // Aimed at the watcher thread itself: sent to the process, the wake-up
    // could land on a thread started before the watcher that does not block
    // it, and the watcher would never wake.
    pthread_kill(thread.native_handle(), SIGWINCH);
    thread.join();
}

void SignalWatcher::run() {
    sigset_t set;
    sigemptyset(&set);
    for (const auto& h : handlers) sigaddset(&set, h.first);
    sigaddset(&set, SIGWINCH);
    while (!stopping) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        auto it = handlers.find(sig);
        if (it != handlers.end()) it->second();
    }
}

SignalDefault signalDefault(int signal) {
    // POSIX names the few signals whose default leaves the process alive;
    // every other one, the real-time signals included, ends it.
    switch (signal) {
        case SIGCHLD:
        case SIGURG:
        case SIGWINCH:
            return SignalDefault::Ignore;
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            return SignalDefault::Stop;
        case SIGCONT:
            return SignalDefault::Continue;
        default:
            return SignalDefault::End;
    }
}

std::vector<int> terminatingSignals() {
    std::vector<int> out;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (signalDefault(sig) != SignalDefault::End) continue;
        if (sig == SIGKILL || sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) continue;
        // The kernel's first real-time numbers, below the C library's
        // SIGRTMIN, are the library's own (thread cancellation, set*id
        // across threads): no program may take or block them.
        if (sig >= __SIGRTMIN && sig < SIGRTMIN) continue;
        out.push_back(sig);
    }
    return out;
}
