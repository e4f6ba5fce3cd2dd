// Turns asynchronous signals into plain calls on a thread of its own: the
// registered signals are blocked in the starting thread (and every thread it
// creates afterwards) and a watcher thread takes them with sigwait. SIGWINCH
// is the watcher's own wake-up signal and cannot be registered.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

class SignalWatcher {
public:
    SignalWatcher() = default;
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Register or replace / drop a handler; ignored once started and for
    // SIGWINCH. Handlers must be non-empty.
    void add(int signal, std::function<void()> handler);
    void remove(int signal);
    // Blocks the signals in the calling thread and starts the watcher. Once.
    void start();
    // Wakes the watcher and joins it; nothing when never started. The
    // signals stay blocked in the starting thread.
    void stop();

private:
    void run();

    std::thread thread;
    std::map<int, std::function<void()>> handlers;
    bool running = false;
    std::atomic<bool> stopping{false};
};

// What a signal does to a process that neither catches nor ignores it
// (signal(7)'s table): ends it (with or without a core dump), nothing,
// stops it, or lets a stopped one go on.
enum class SignalDefault { End, Ignore, Stop, Continue };
SignalDefault signalDefault(int signal);

// The signals a run takes to end on its own terms: every number from 1 to
// SIGRTMAX whose default action ends the process, but SIGKILL (no program
// can take it), the faults the kernel raises in the thread that caused them
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL: the crash handler's) and the real-time
// signals the C library keeps for itself (those below SIGRTMIN), in
// increasing order.
std::vector<int> terminatingSignals();
