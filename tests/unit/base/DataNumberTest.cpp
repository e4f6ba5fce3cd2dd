#include "base/DataNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

struct IntCase {
    const char* text;
    int64_t lo, hi;
    NumberText want;
    int64_t value;
};

TEST(DataNumber, IntegersFillTheTextAndStayInRange) {
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    const IntCase cases[] = {
        {"12", 0, 100, NumberText::Ok, 12},
        {"-7", -10, 10, NumberText::Ok, -7},
        {"100", 0, 100, NumberText::Ok, 100},
        {"101", 0, 100, NumberText::OutOfRange, 0},
        {"-1", 0, 100, NumberText::OutOfRange, 0},
        {"99999999999999999999", 0, kMax, NumberText::OutOfRange, 0},
        {"12x", 0, 100, NumberText::NotANumber, 0},
        {"0x10", 0, 100, NumberText::NotANumber, 0},  // decimal only
        {"1.5", 0, 100, NumberText::NotANumber, 0},
        {"", 0, 100, NumberText::NotANumber, 0},
        {" ", 0, 100, NumberText::NotANumber, 0},
        {nullptr, 0, 100, NumberText::NotANumber, 0},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        int64_t out = -12345;
        EXPECT_EQ(readDecimalInt64(c.text, c.lo, c.hi, &out), c.want);
        EXPECT_EQ(out, c.want == NumberText::Ok ? c.value : -12345);  // untouched unless Ok
        EXPECT_EQ(parseDecimalInt64(c.text, c.lo, c.hi, &out), c.want == NumberText::Ok);
    }
}

TEST(DataNumber, RealsAreFiniteAndFillTheText) {
    const struct {
        const char* text;
        NumberText want;
    } cases[] = {
        {"0.25", NumberText::Ok},      {"-3e2", NumberText::Ok},         {"nan", NumberText::NotANumber},
        {"inf", NumberText::OutOfRange}, {"-inf", NumberText::OutOfRange}, {"1e999", NumberText::OutOfRange},
        {"1e-999", NumberText::OutOfRange}, {"0.5x", NumberText::NotANumber}, {"", NumberText::NotANumber},
        {nullptr, NumberText::NotANumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        double out = -1.5;
        EXPECT_EQ(readFiniteDouble(c.text, &out), c.want);
        if (c.want != NumberText::Ok) {
            EXPECT_EQ(out, -1.5);
        }
        EXPECT_EQ(parseFiniteDouble(c.text, &out), c.want == NumberText::Ok);
    }
    double out = 0;
    ASSERT_TRUE(parseFiniteDouble("-3e2", &out));
    EXPECT_EQ(out, -300.0);
}

}  // namespace
