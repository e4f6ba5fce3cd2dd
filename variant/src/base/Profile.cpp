/*
 * Timers add microseconds to named counters, and reportProfile turns the sums into text. One mutex
 * guards the name map during lookup, erasure and the report, while stop updates its counter
 * through the kept pointer with atomic additions and no lock. The wall-clock baseline is fixed
 * during static initialisation, and the totals line measures elapsed time from it.
 */
#include "base/Profile.h"

#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

uint64_t toMicros(const timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t nowMicros() {
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return toMicros(tv);
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ProfileCounter>> counters;
    // Erased counters are kept alive: call sites hold their pointers.
    std::vector<std::unique_ptr<ProfileCounter>> retired;
};

// Built on first use so that lookups from other files' static initialisers
// work whatever the initialisation order.
Registry& registry() {
    static Registry r;
    return r;
}

// Only real is set; user and sys stay 0, so the CPU totals in the report cover the whole process.
ProfileTimes& baseline() {
    static ProfileTimes b = [] {
        ProfileTimes t;
        t.real = nowMicros();
        return t;
    }();
    return b;
}

// Fix the baseline and build the registry during static initialisation.
[[maybe_unused]] const bool initialised = (baseline(), registry(), true);

// Unsigned subtraction would wrap to a huge value if the clock went back, so a negative difference
// counts as 0.
uint64_t delta(uint64_t to, uint64_t from) { return to > from ? to - from : 0; }

}  // namespace

void ProfileTimes::sample(ProfileTimes& out) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        out.user = toMicros(ru.ru_utime);
        out.sys = toMicros(ru.ru_stime);
    } else {
        out.user = 0;
        out.sys = 0;
    }
    out.real = nowMicros();
}

ProfileCounter* getProfileCounter(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    // An unknown name gets a null entry here, filled below under the same lock, so threads racing
    // on a first lookup share one counter.
    auto& slot = r.counters[name];
    if (!slot)
        slot = std::make_unique<ProfileCounter>();
    return slot.get();
}

void eraseProfileCounters(const std::string& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    auto it = r.counters.find(name);
    if (it == r.counters.end())
        return;
    // Ownership must move to retired before the entry is erased, or the erase would destroy a
    // counter that call sites still point at.
    r.retired.push_back(std::move(it->second));
    r.counters.erase(it);
}

void ProfileTimer::stop() {
    if (!running_ || !counter_)
        return;
    if (countOnly_) {
        counter_->counted.fetch_add(1);
    } else {
        ProfileTimes::sample(stop_);
        // Clamped: the time of day may step backwards.
        counter_->user.fetch_add(delta(stop_.user, start_.user));
        counter_->sys.fetch_add(delta(stop_.sys, start_.sys));
        counter_->real.fetch_add(delta(stop_.real, start_.real));
        counter_->calls.fetch_add(1);
    }
    running_ = 0;
}

std::string formatProfileLine(const std::string& name, const ProfileCounter& c) {
    // Returning on zero also protects the division below.
    const uint32_t timed = c.calls.load();
    if (timed == 0)
        return std::string();
    // With 2 timed calls totalling 3000 us and 198 counted ones, scale is 200 * 0.000001 / 2 =
    // 0.0001, and 0.300 is printed.
    const uint32_t calls = timed + c.counted.load();
    // Extrapolate the timed calls to all calls, in seconds.
    const double scale = calls * 0.000001 / timed;
    char buf[1024];
    int len = snprintf(buf, sizeof buf, "%s: %u calls %.3f user %.3f sys %.3f real\n",
                       name.c_str(), calls, c.user.load() * scale, c.sys.load() * scale,
                       c.real.load() * scale);
    if (len < 0)
        return std::string();
    // snprintf returns the untruncated length, so it is capped at the 1023 characters buf can
    // hold.
    return std::string(buf, std::min<size_t>(static_cast<size_t>(len), sizeof buf - 1));
}

std::string formatProfileOverall(uint64_t memBytes, const ProfileTimes& used) {
    char buf[256];
    // Milliseconds are cut, not rounded: 1234567 us prints as 1.234.
    auto sec = [](uint64_t us) { return static_cast<unsigned long>(us / 1000000); };
    auto ms = [](uint64_t us) { return static_cast<unsigned long>((us % 1000000) / 1000); };
    snprintf(buf, sizeof buf, "overall: %lu mem %lu.%03lu user %lu.%03lu sys %lu.%03lu real\n",
             static_cast<unsigned long>(memBytes), sec(used.user), ms(used.user), sec(used.sys),
             ms(used.sys), sec(used.real), ms(used.real));
    return buf;
}

void reportProfile(FILE* out) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    for (const auto& entry : r.counters) {
        std::string line = formatProfileLine(entry.first, *entry.second);
        if (!line.empty())
            fputs(line.c_str(), out);
    }

    const ProfileTimes& base = baseline();
    ProfileTimes used;
    uint64_t mem = 0;
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        used.user = delta(toMicros(ru.ru_utime), base.user);
        used.sys = delta(toMicros(ru.ru_stime), base.sys);
        // Linux gives the peak resident size in KiB; the shift makes it bytes.
        mem = static_cast<uint64_t>(ru.ru_maxrss) << 10;
    }
    uint64_t now = nowMicros();
    // A zero from nowMicros means the clock query failed.
    used.real = now ? delta(now, base.real) : 0;
    fputs(formatProfileOverall(mem, used).c_str(), out);
}
