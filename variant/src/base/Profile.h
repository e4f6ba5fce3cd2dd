// Named timers: a process-wide registry of counters that accumulate the CPU
// and wall-clock time spent in named pieces of work, reported at exit.
//
// Look a counter up once per call site and keep the pointer:
//     static ProfileCounter* c = getProfileCounter("fetch");
//     ProfileTimer t(c);
// Counters are never freed, so a kept pointer stays valid for the whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// One sample in microseconds: user CPU, system CPU, wall clock.
struct ProfileTimes {
    uint64_t user = 0;
    uint64_t sys = 0;
    uint64_t real = 0;

    // Calling thread's user and system CPU time and the time of day; a value
    // whose query fails is 0.
    static void sample(ProfileTimes& out);
};

struct ProfileCounter {
    std::atomic<uint64_t> user{0};   // microseconds
    std::atomic<uint64_t> sys{0};    // microseconds
    std::atomic<uint64_t> real{0};   // microseconds
    std::atomic<uint32_t> calls{0};  // timed calls
    std::atomic<uint32_t> counted{0};  // calls counted without timing

    ProfileCounter() = default;
    ProfileCounter(const ProfileCounter&) = delete;
    ProfileCounter& operator=(const ProfileCounter&) = delete;
};

// The counter registered under `name`, created (zero) on first lookup. Never
// null; the address is stable for the life of the process.
ProfileCounter* getProfileCounter(const std::string& name);

// One line per counter with timed calls, in name order, then the process
// totals line.
void reportProfile(FILE* out);

// Unregisters the counter of that name (a later lookup creates a fresh one).
// Pointers already handed out stay valid; their updates are simply no longer
// reported.
void eraseProfileCounters(const std::string& name);

// The report lines, exposed so their arithmetic can be checked directly.
// Empty when the counter has no timed calls.
std::string formatProfileLine(const std::string& name, const ProfileCounter& c);
// `used` holds user, system and real microseconds since start-up.
std::string formatProfileOverall(uint64_t memBytes, const ProfileTimes& used);

// Scoped timer. The CPU times are the calling thread's, so stop it on the
// thread that started it.
class ProfileTimer {
public:
    ProfileTimer() = default;
    // countOnly: count the call without sampling clocks (cheap).
    explicit ProfileTimer(ProfileCounter* counter, bool countOnly = false) {
        start(counter, countOnly);
    }
    ~ProfileTimer() { stop(); }
    ProfileTimer(const ProfileTimer&) = delete;
    ProfileTimer& operator=(const ProfileTimer&) = delete;

    // Restarts the timer on `counter` (a running timer is not stopped first).
    void start(ProfileCounter* counter, bool countOnly = false) {
        counter_ = counter;
        running_ = 0;
        countOnly_ = 0;
        if (countOnly)
            countOnly_ = 1;
        else
            ProfileTimes::sample(start_);
        running_ = 1;
    }

    // Adds this call to the counter; a second stop does nothing.
    void stop();

    bool running() const { return running_ != 0; }

private:
    ProfileCounter* counter_ = nullptr;
    ProfileTimes start_;
    int running_ = 0;
    int countOnly_ = 0;
    ProfileTimes stop_;
};

// Sampled timing: time one call in 100 (starting with the first), count the
// others. Due when the counter's timed plus counted calls are a multiple of 100.
inline bool profileSampleDue(const ProfileCounter* c) {
    if (!c)
        return true;
    uint32_t total = c->calls.load(std::memory_order_relaxed) +
                     c->counted.load(std::memory_order_relaxed);
    return total % 100 == 0;
}

class SampledProfileTimer : public ProfileTimer {
public:
    explicit SampledProfileTimer(ProfileCounter* counter)
        : ProfileTimer(counter, !profileSampleDue(counter)) {}
};
