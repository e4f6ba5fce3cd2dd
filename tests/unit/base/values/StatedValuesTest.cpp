// The values text shared by option rows and read-filter parameters.
#include <gtest/gtest.h>

#include <string>

#include "base/Exception.h"
#include "base/values/StatedValues.h"

namespace {

// A square bracket includes its bound, a round one excludes it, and a missing bound sets no limit,
// so "(0,1)" rejects 1 while "[1,)" accepts 1e300. Keywords match in any case. With '/' as the
// joiner, "1,2" is not split at the comma; it stays one item that is no number, and so passes.
TEST(StatedValuesTest, ValuesWithinTheirText) {
    struct Case {
        const char* values;
        const char* value;
        bool within;
    } cases[] = {
        {"[0,255]", "0", true},        {"[0,255]", "255", true},       {"[0,255]", "-1", false},
        {"[0,255]", "255.001", false}, {"(0,1)", "1", false},          {"[1,)", "1e300", true},
        {"-1|[1,100]", "-1", true},    {"-1|[1,100]", "0", false},     {"true|false", "TRUE", true},
        {"true|false", "1", false},    {"list<=2:[1,9]", "1,9", true}, {"list<=2:[1,9]", "1,1,1", false},
        {"list:[1,9]", "1,10", false},
        // Items joined by another character.
        {"list<=3/:[0,93]", "10/20/93", true}, {"list<=3/:[0,93]", "10/94", false},
        {"list<=3/:[0,93]", "1/1/1/1", false}, {"list/:[0,93]", "1,2", true},
        // No number where numbers are stated: the caller's reader names it.
        {"[0,255]", "12x", true},      {"[0,255]", "", true},
        {"[,] a seed", "-7", true},    {nullptr, "anything", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.within, withinStatedValues(c.values, c.value)) << (c.values ? c.values : "null") << " " << c.value;
}

TEST(StatedValuesTest, TextReasonSentinelsAndKeywords) {
    EXPECT_EQ("in [0, 255]", statedValuesText("[0,255]"));
    // The words after the first space are the reason and stay out of the text; with no upper bound
    // the range reads ">= 1".
    EXPECT_EQ("-1 or >= 1", statedValuesText("-1|[1,] a count"));
    EXPECT_EQ("one of low_bq, soft, hard", statedValuesText("low_bq|soft|hard"));
    EXPECT_EQ("a list of at most 4 values each in [1, 9]", statedValuesText("list<=4:[1,9]"));
    EXPECT_EQ("a list of values joined by '/' each in [0, 93]", statedValuesText("list/:[0,93]"));
    EXPECT_EQ("[,]", statedValues("[,] a seed"));
    EXPECT_STREQ("a seed", statedValuesReason("[,] a seed"));
    EXPECT_STREQ("", statedValuesReason("[0,1]"));
    EXPECT_TRUE(isStatedSentinel("-1|[1,100]", "-1"));
    // 1 lies within the range, but only the value listed beside it counts as a sentinel.
    EXPECT_FALSE(isStatedSentinel("-1|[1,100]", "1"));
    EXPECT_TRUE(isStatedKeyword("auto|[1,8]", "AUTO"));
    EXPECT_FALSE(isStatedKeyword("auto|[1,8]", "2"));
}

// An unclosed range, a bound that is no number and a list limit that is no number each throw, even
// though the value "0" is a plain number.
TEST(StatedValuesTest, MalformedTextIsAFaultOfTheTable) {
    for (const char* bad : {"[0,1", "[a,1]", "list<=x:[0,1]"})
        EXPECT_THROW(withinStatedValues(bad, "0"), RuntimeError) << bad;
}

}  // namespace
