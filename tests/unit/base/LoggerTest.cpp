/*
 * Checks the log line's layout and the Logger's filtering, cutting and thread behaviour. Layout is
 * tested through writeLogLine with a chosen time, in a fixed time zone, so whole lines can be
 * compared. Logger stamps the real time, so its tests capture standard error, split it into lines
 * and match each against one pattern. The capture has to begin before the first call that may
 * write, which for a null tag is the constructor.
 */
#include "base/Logger.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../support/TestRegex.h"

namespace {

std::string lineAt(time_t sec, long usec, int level, const char* msg, const char* tag) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    writeLogLine(f, tv, level, msg, tag);
    // Closing flushes the line and settles buf and size. The string then copies by size, and the
    // buffer is the caller's to free.
    fclose(f);
    std::string s(buf, size);
    free(buf);
    return s;
}

// Pins the zone to UTC while a test compares wall-clock text, then puts the former setting back
// for the tests that follow in the same process.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied, because the setenv below may invalidate the pointer getenv gave.
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        // An unset TZ and an empty one are different settings, so the flag decides, not the
        // string.
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(UtcZone, LineFormat) {
    // 1798225200 is 2026-12-25 19:00:00 UTC.
    EXPECT_EQ(lineAt(1798225200, 42, Logger::Info, "hello 1", "Vuzizavazi"),
              "2026-12-25/19:00:00.000042 Vuzizavazi INFO :hello 1\n");
    EXPECT_EQ(lineAt(0, 999999, Logger::Error, "", "T"), "1970-01-01/00:00:00.999999 T ERROR:\n");
    // 86399 is 24 * 3600 - 1, the last second of the first day.
    EXPECT_EQ(lineAt(86399, 0, Logger::Warn, "w", "T"), "1970-01-01/23:59:59.000000 T WARN :w\n");
}

TEST(Logger, LevelNamesLineUp) {
    const char* want[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
    for (int level = 0; level <= 4; ++level) {
        EXPECT_STREQ(Logger::levelName(level), want[level]);
        EXPECT_EQ(strlen(Logger::levelName(level)), 5u);
    }
}

// Group 1 is the tag, 2 the level padded to five characters, 3 the message. The tests below read
// them by these numbers.
const std::string kLine(R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} (\S+) (ERROR|WARN |INFO |DEBUG|TRACE):(.*))");

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Logger, WritesInfoAndBelowSuppressesDebugAndTrace) {
    static Logger logger("LoggerTest");
    EXPECT_EQ(logger.level(), Logger::Info);
    EXPECT_NE(logger.engine(), nullptr);
    EXPECT_TRUE(logger.enabled(Logger::Info));
    EXPECT_FALSE(logger.enabled(Logger::Debug));

    testing::internal::CaptureStderr();
    logger.error("e%d", 0);
    logger.warn("w%s", "1");
    logger.info("i%c", '2');
    logger.debug("d3");
    logger.trace("t4");
    // Levels grow with detail: 3 is Debug and is dropped at the default Info, while 2 is Info
    // itself and is written. Four of the seven calls leave a line.
    logger.log(3, "l3");
    logger.log(2, "l2");
    const auto got = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(got.size(), 4u);
    const char* wantLevel[] = {"ERROR", "WARN ", "INFO ", "INFO "};
    const char* wantMsg[] = {"e0", "w1", "i2", "l2"};
    for (size_t i = 0; i < got.size(); ++i) {
        std::vector<std::string> m;
        ASSERT_TRUE(testutil::regexMatch(got[i], kLine, &m)) << got[i];
        EXPECT_EQ(m[1], "LoggerTest");
        EXPECT_EQ(m[2], wantLevel[i]);
        EXPECT_EQ(m[3], wantMsg[i]);
    }
}

TEST(Logger, LongTextIsCutTo1023) {
    static Logger logger("Long");
    const std::string big(3000, 'x');
    testing::internal::CaptureStderr();
    logger.info("%s", big.c_str());
    const auto got = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> m;
    ASSERT_TRUE(testutil::regexMatch(got[0], kLine, &m));
    // The limit is on the message alone: group 3 leaves out the time, tag and level.
    EXPECT_EQ(m[3], std::string(1023, 'x'));
}

TEST(Logger, NullTagComplainsOnceAndNeverWrites) {
    testing::internal::CaptureStderr();
    Logger logger(nullptr);
    logger.error("should not appear");
    const auto got = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> m;
    ASSERT_TRUE(testutil::regexMatch(got[0], kLine, &m)) << got[0];
    EXPECT_EQ(m[1], "INIT");
    EXPECT_EQ(m[2], "ERROR");
    EXPECT_EQ(m[3], "Initial logger with NULL tag.");
    // A null engine marks a logger that writes nothing. The single captured line is the
    // constructor's complaint, under its own INIT tag, so the error call added none.
    EXPECT_EQ(logger.engine(), nullptr);
    EXPECT_EQ(logger.level(), Logger::Info);
}

TEST(Logger, ConcurrentLinesStayWhole) {
    static Logger logger("Threads");
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) logger.warn("thread %d line %d %s", t, i, "payload-payload");
        });
    // All writers must be done before the capture ends, or some of the 8 * 200 = 1600 lines would
    // be missed.
    for (auto& th : threads) th.join();
    const auto got = lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(got.size(), 1600u);
    std::vector<int> next(8, 0);
    const std::string msg(R"(thread (\d) line (\d+) payload-payload)");
    for (const auto& l : got) {
        std::vector<std::string> m, mm;
        ASSERT_TRUE(testutil::regexMatch(l, kLine, &m)) << l;
        const std::string text = m[3];
        ASSERT_TRUE(testutil::regexMatch(text, msg, &mm)) << l;
        const int t = std::stoi(mm[1]);
        // Threads may interleave freely, so each has its own counter: next[t] is the number its
        // next line must carry.
        EXPECT_EQ(std::stoi(mm[2]), next[t]++);  // per-thread order kept
    }
}

}  // namespace
