#include "base/Profile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

std::string captureReport() {
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    reportProfile(f);
    fclose(f);
    std::string text(data, size);
    free(data);
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Index of the report line starting with prefix, -1 if absent.
int findLine(const std::vector<std::string>& ls, const std::string& prefix) {
    for (size_t i = 0; i < ls.size(); ++i)
        if (ls[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

uint64_t threadCpuMicros() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

TEST(ProfileTest, LookupCreatesOnceAndKeepsAddress) {
    ProfileCounter* a = getProfileCounter("pt_lookup");
    EXPECT_EQ(a, getProfileCounter("pt_lookup"));
    EXPECT_NE(a, getProfileCounter("\"pt_lookup\""));
    EXPECT_EQ(0u, a->calls.load());
    EXPECT_EQ(0u, a->user.load());
}

TEST(ProfileTest, LineExtrapolatesTimedCallsToAllCalls) {
    ProfileCounter c;
    c.user = 2000;
    c.sys = 1000;
    c.real = 4000;
    c.calls = 1;
    c.counted = 99;
    EXPECT_EQ("x: 100 calls 0.200 user 0.100 sys 0.400 real\n", formatProfileLine("x", c));
}

TEST(ProfileTest, CounterWithoutTimedCallsPrintsNothing) {
    ProfileCounter* c = getProfileCounter("pt_counted_only");
    c->counted = 5;
    EXPECT_EQ("", formatProfileLine("pt_counted_only", *c));
    EXPECT_EQ(-1, findLine(lines(captureReport()), "pt_counted_only:"));
}

TEST(ProfileTest, LongNamesAreCut) {
    ProfileCounter c;
    c.calls = 1;
    std::string line = formatProfileLine(std::string(2000, 'n'), c);
    EXPECT_EQ(1023u, line.size());
}

TEST(ProfileTest, ReportOrdersNamesBytewiseAndEndsWithTotals) {
    ProfileCounter* plain = getProfileCounter("pt_order");
    ProfileCounter* quoted = getProfileCounter("\"pt_order\"");
    plain->calls = 1;
    plain->user = 1000000;
    quoted->calls = 2;
    quoted->real = 3000000;
    auto ls = lines(captureReport());
    int q = findLine(ls, "\"pt_order\": 2 calls 0.000 user 0.000 sys 3.000 real");
    int p = findLine(ls, "pt_order: 1 calls 1.000 user 0.000 sys 0.000 real");
    ASSERT_GE(q, 0);
    ASSERT_GE(p, 0);
    EXPECT_LT(q, p);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(0u, ls.back().rfind("overall: ", 0));
}

TEST(ProfileTest, OverallLineSplitsSecondsAndMilliseconds) {
    ProfileTimes used;
    used.user = 1234567;
    used.sys = 999;
    used.real = 3500000;
    EXPECT_EQ("overall: 4096 mem 1.234 user 0.000 sys 3.500 real\n",
              formatProfileOverall(4096, used));
}

TEST(ProfileTest, TimerCountsOneCallAndStopsOnce) {
    ProfileCounter c;
    {
        ProfileTimer t(&c);
        EXPECT_TRUE(t.running());
        t.stop();
        EXPECT_FALSE(t.running());
        t.stop();
    }
    EXPECT_EQ(1u, c.calls.load());
    EXPECT_EQ(0u, c.counted.load());
}

TEST(ProfileTest, CountOnlyAndNullCounter) {
    ProfileCounter c;
    { ProfileTimer t(&c, true); }
    EXPECT_EQ(0u, c.calls.load());
    EXPECT_EQ(1u, c.counted.load());
    EXPECT_EQ(0u, c.real.load());
    ProfileTimer none(nullptr);
    none.stop();  // nothing to count, must not crash
}

TEST(ProfileTest, TimerStopsDuringUnwinding) {
    ProfileCounter c;
    try {
        ProfileTimer t(&c);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(1u, c.calls.load());
}

TEST(ProfileTest, TimerChargesThisThreadsCpuTime) {
    ProfileCounter c;
    uint64_t begin = threadCpuMicros();
    {
        ProfileTimer t(&c);
        volatile uint64_t sink = 0;
        while (threadCpuMicros() - begin < 20000)
            sink = sink + 1;
    }
    // The kernel's user/system split is tick-based, their sum is not; allow
    // for one coarse tick at either end.
    EXPECT_GE(c.user.load() + c.sys.load(), 20000u - 8000u);
    EXPECT_GE(c.real.load(), c.user.load() + c.sys.load() - 8000u);
}

TEST(ProfileTest, SampledTimingTimesOneCallInHundred) {
    ProfileCounter c;
    for (int i = 0; i < 250; ++i)
        SampledProfileTimer t(&c);
    EXPECT_EQ(3u, c.calls.load());  // calls 0, 100 and 200
    EXPECT_EQ(247u, c.counted.load());
}

TEST(ProfileTest, ConcurrentTimersLoseNoCalls) {
    ProfileCounter* c = getProfileCounter("pt_concurrent");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            ProfileCounter* mine = getProfileCounter("pt_concurrent");
            for (int i = 0; i < 2000; ++i) {
                ProfileTimer timer(mine, i % 2 == 1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(8000u, c->calls.load());
    EXPECT_EQ(8000u, c->counted.load());
}

TEST(ProfileTest, EraseUnregistersButKeepsHeldCounterUsable) {
    ProfileCounter* old = getProfileCounter("pt_erase");
    old->calls = 1;
    ASSERT_GE(findLine(lines(captureReport()), "pt_erase:"), 0);
    eraseProfileCounters("pt_erase");
    eraseProfileCounters("pt_never_registered");
    EXPECT_EQ(-1, findLine(lines(captureReport()), "pt_erase:"));
    { ProfileTimer t(old); }  // a call site's kept pointer still works
    EXPECT_EQ(2u, old->calls.load());
    ProfileCounter* fresh = getProfileCounter("pt_erase");
    EXPECT_NE(old, fresh);
    EXPECT_EQ(0u, fresh->calls.load());
}

}  // namespace
