// The unit tests' check for what they need from the system: a missing oracle
// skips the test, or fails it when oracles are required (as CI does).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"

namespace {

bool reachedEnd = false;

// QV_NEED leaves the function that uses it when the tool is missing, so it gets a function of its
// own here. The test can then go on and see from reachedEnd whether the body ran.
void needTool(const char* tool) {
    QV_NEED(testutil::haveTool(tool), tool);
    reachedEnd = true;
}

// Sets or unsets QV_REQUIRE_ORACLES for one scope; CI runs with it set.
class RequireOracles {
public:
    explicit RequireOracles(const char* value) {
        // An empty value is saved as an empty string and an unset variable as no value, so the
        // destructor can restore either exactly.
        if (const char* v = getenv(kName)) saved = v;
        if (value)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }
    ~RequireOracles() {
        if (saved)
            setenv(kName, saved->c_str(), 1);
        else
            unsetenv(kName);
    }
    // A copy would restore the variable a second time, at the end of its own scope.
    RequireOracles(const RequireOracles&) = delete;
    RequireOracles& operator=(const RequireOracles&) = delete;

private:
    static constexpr const char* kName = "QV_REQUIRE_ORACLES";
    std::optional<std::string> saved;
};

// Unset, empty and "0" all mean skip; "1" and "yes" both mean fail. A tool that is present runs
// under either setting.
TEST(NeedOracle, SkipsOrFailsAsTheSwitchSays) {
    enum Outcome { kRuns, kSkips, kFails };
    struct Case {
        const char* tool;
        const char* value;  // of QV_REQUIRE_ORACLES; nullptr: unset
        Outcome outcome;
    } cases[] = {
        {"sh", nullptr, kRuns},
        {"sh", "1", kRuns},
        {"qv-no-such-tool", nullptr, kSkips},
        {"qv-no-such-tool", "", kSkips},
        {"qv-no-such-tool", "0", kSkips},
        {"qv-no-such-tool", "1", kFails},
        {"qv-no-such-tool", "yes", kFails},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.tool) + " QV_REQUIRE_ORACLES=" + (c.value ? c.value : "(unset)");
        testing::TestPartResultArray results;
        reachedEnd = false;
        {
            // Both objects last only for this block. The reporter diverts the skip or failure into
            // results, and must be gone before the checks below, whose own failures have to reach
            // the real test.
            RequireOracles env(c.value);
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            needTool(c.tool);
        }
        EXPECT_EQ(reachedEnd, c.outcome == kRuns) << label;
        if (c.outcome == kRuns) {
            EXPECT_EQ(results.size(), 0) << label;
            continue;
        }
        // Stops here on any other count, since the next line reads entry 0.
        ASSERT_EQ(results.size(), 1) << label;
        const testing::TestPartResult& r = results.GetTestPartResult(0);
        EXPECT_EQ(r.skipped(), c.outcome == kSkips) << label;
        EXPECT_EQ(r.fatally_failed(), c.outcome == kFails) << label;
        const std::string message = r.message();
        EXPECT_NE(message.find("needs qv-no-such-tool, which is missing"), std::string::npos)
            << label << ": " << message;
        // The message names the switch only when the switch caused the failure.
        EXPECT_EQ(message.find("QV_REQUIRE_ORACLES") != std::string::npos, c.outcome == kFails) << label;
    }
}

}  // namespace
