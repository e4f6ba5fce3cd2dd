// Turns asynchronous signals into plain calls on a thread of its own: the
// registered signals are blocked in the starting thread (and every thread it
// creates afterwards) and a watcher thread takes them with sigwait. SIGWINCH
// is the watcher's own wake-up signal and cannot be registered.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <thread>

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
