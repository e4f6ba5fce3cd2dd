#include "base/proc/CrashHandler.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <system_error>
#include <thread>
#include <vector>

namespace crashtest {
struct Oddity {};
}  // namespace crashtest

namespace {

// Crash reports come from a child; "threadsafe" re-executes the test binary so
// the child starts without the parent's threads.
class CrashReport : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Signal, code and address lines, then registers of 16 hex digits and the
// 8-digit processor state, then the backtrace with at least one frame.
const char kRegisterBlock[] =
    "Registers:\n"
    "( [a-z0-9]+ +[0-9a-f]{16}\n)+"
    " (eflags|cpsr  ) [0-9a-f]{8}\n"
    "Backtrace:\n"
    "[^\n]*\\[0x[0-9a-f]+\\]\n";

// The fault itself is what is tested: the sanitizer's null check would report
// it before the signal arrives. Never inlined: inlined into a checked caller
// the store would be checked after all.
__attribute__((noinline, no_sanitize("null"))) void storeThrough(volatile int* volatile p) { *p = 1; }

// Escapes through a thread so that the death test's own catch does not see it.
template <typename T>
void throwInThread(T value) {
    installCrashHandlers();
    std::thread t([value] { throw value; });
    t.join();
}

TEST_F(CrashReport, NullDereference) {
    const std::string want = std::string("^Signal 11:\n code   1\n addr   \\(nil\\)\n") + kRegisterBlock;
    EXPECT_EXIT(
        {
            installCrashHandlers();
            storeThrough(nullptr);
        },
        ::testing::KilledBySignal(SIGSEGV), want);
}

TEST_F(CrashReport, FaultAddressIsPrinted) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            storeThrough(reinterpret_cast<int*>(0x10));
        },
        ::testing::KilledBySignal(SIGSEGV), "^Signal 11:\n code   1\n addr   0x10\n");
}

// A signal sent by raise or kill does not recur on return from the handler;
// it must still end the process after the report.
TEST_F(CrashReport, SentSignalStillEndsProcess) {
    const std::string want = std::string("^Signal 8:\n code   -6\n addr   0x[0-9a-f]+\n") + kRegisterBlock;
    EXPECT_EXIT(
        {
            installCrashHandlers();
            raise(SIGFPE);
            fprintf(stderr, "survived\n");
            _exit(0);
        },
        ::testing::KilledBySignal(SIGFPE), want);
}

TEST_F(CrashReport, RuntimeErrorOutOfThread) {
    const std::string want =
        std::string("^Uncaught exception \"std::runtime_error\": bad thing happened\n"
                    "Signal 6:\n code   -6\n addr   0x[0-9a-f]+\n") +
        kRegisterBlock;
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::thread t([] { throw std::runtime_error("bad thing happened"); });
            t.join();
        },
        ::testing::KilledBySignal(SIGABRT), want);
}

TEST_F(CrashReport, NonStdExceptionTypesHaveEmptyMessage) {
    EXPECT_EXIT(throwInThread(crashtest::Oddity()), ::testing::KilledBySignal(SIGABRT),
                "^Uncaught exception \"crashtest::Oddity\": \nSignal 6:\n");
    EXPECT_EXIT(throwInThread(42), ::testing::KilledBySignal(SIGABRT),
                "^Uncaught exception \"int\": \nSignal 6:\n");
    EXPECT_EXIT(throwInThread("text"), ::testing::KilledBySignal(SIGABRT),
                "^Uncaught exception \"char const\\*\": \nSignal 6:\n");
}

struct QuietSystemError : std::system_error {
    using std::system_error::system_error;
    const char* what() const noexcept override { return ""; }
};

TEST_F(CrashReport, SystemErrorWithEmptyWhatUsesCodeMessage) {
    EXPECT_EXIT(
        {
            throwInThread(QuietSystemError(std::make_error_code(std::errc::no_such_file_or_directory)));
        },
        ::testing::KilledBySignal(SIGABRT),
        "^Uncaught exception \"[^\"]*QuietSystemError\": No such file or directory\n");
}

TEST_F(CrashReport, TerminateWithoutExceptionPrintsNoExceptionLine) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "^Signal 6:\n");
}

TEST(ProcessFacts, SystemInfoText) {
    const char* info = systemInfo();
    EXPECT_EQ(systemInfo(), info);  // built once
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    std::string want = std::string("os version: ") + uts.sysname + " " + uts.release + "\n";
    const unsigned long cap0 = getauxval(AT_HWCAP), cap1 = getauxval(AT_HWCAP2);
    if (cap0 != 0) {
        char line[80];
        snprintf(line, sizeof line, "  features: %08lx %08lx\n", cap0, cap1);
        want += line;
    }
    const std::string text(info);
    EXPECT_EQ(text.substr(0, want.size()), want);
    const std::string rest = text.substr(want.size());
    if (cap0 == 0) {
        EXPECT_EQ(rest, "");
    } else if (!rest.empty()) {
        char tail[32];
        unsigned id = 0;
        ASSERT_EQ(sscanf(rest.c_str(), "   main id: %8x%31[^$]", &id, tail), 2) << rest;
        EXPECT_STREQ(tail, "\n");
    }
}

TEST(ProcessFacts, HardwareCapabilities) {
    EXPECT_EQ(hardwareCapabilities(0), getauxval(AT_HWCAP));
    EXPECT_EQ(hardwareCapabilities(1), getauxval(AT_HWCAP2));
    EXPECT_EQ(hardwareCapabilities(2), 0ul);
    EXPECT_EQ(hardwareCapabilities(~0u), 0ul);
}

TEST(ProcessFacts, WallClock) {
    const double before = std::chrono::duration<double>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    const double now = currentTimeSeconds();
    const double after = std::chrono::duration<double>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_GE(now, before - 1e-3);
    EXPECT_LE(now, after + 1e-3);
}

// VmRSS / VmHWM of /proc/self/status, in bytes: an independent reading.
long statusKb(const char* field) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0) kb = atol(line + n + 1);
    fclose(f);
    return kb;
}

TEST(ProcessFacts, ResidentMemoryFollowsTouchedPages) {
    const long before = getCurrentRss();
    ASSERT_GT(before, 0);
    const size_t size = 64 << 20;
    std::vector<char> block(size);
    for (size_t i = 0; i < size; i += 4096) block[i] = static_cast<char>(i);
    const long during = getCurrentRss();
    EXPECT_GE(during - before, static_cast<long>(size) / 2);
    const long statusRss = statusKb("VmRSS") << 10;
    EXPECT_NEAR(static_cast<double>(during), static_cast<double>(statusRss), 4.0 * (1 << 20));
    // The kernel's resident counters are batched per thread, so readings of
    // the same moment may differ by a few hundred KiB.
    const long slack = 4 << 20;
    const long hwm = statusKb("VmHWM") << 10;
    EXPECT_GE(getPeakRss() + slack, during);
    EXPECT_GE(getPeakRss() + slack, hwm);
    EXPECT_GE(getPeakRss(), static_cast<long>(size));
    EXPECT_EQ(block[4096], static_cast<char>(4096));
}

}  // namespace
