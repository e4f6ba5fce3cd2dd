/*
 * Checks how raw annotation texts are parsed, combined and written back as one value. The cases go
 * through run, which feeds texts to accumulate and then calls format once, so that a rejected
 * text, a declined value and a written value can be compared as plain strings. The single-value
 * classes come first, then the allele-specific ones, where a map says which group of the input
 * text belongs to each output allele.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/RawData.h"

namespace {

// Feeds texts (with the allele map) and returns the formatted value, or
// "<none>" when format declines, or "<bad>" when a text is rejected.
std::string run(Annotator::RawData& rd, const std::vector<std::string>& texts,
                const std::vector<int>& map = {0, 1}) {
    // Stops at the first rejected text. run does not reset the object, so a second call on the
    // same one adds to what it already holds.
    for (const auto& t : texts)
        if (!rd.accumulate(map, t.data(), t.size())) return "<bad>";
    std::string k = "untouched", v = "untouched";
    if (!rd.format(k, v)) {
        // Declining must leave both outputs alone, which the "untouched" markers make visible.
        EXPECT_EQ(k, "untouched");
        EXPECT_EQ(v, "untouched");
        return "<none>";
    }
    EXPECT_EQ(k, rd.key);
    return v;
}

struct SingleCase {
    std::vector<std::string> texts;
    const char* median;
    const char* sum;
};

// With an even count the median is the upper of the two middle values: 1, 2, 3, 10 gives 3. Plain
// digits keep the whole-number form, while a point, sign or exponent in one text turns the result
// into three decimals, as "4" with "-1" gives 4.000.
const SingleCase kSingle[] = {
    {{"3", "1", "2", "10"}, "3", "16"},
    {{"1.5", "2"}, "2.000", "3.500"},
    {{"4", "-1"}, "4.000", "3.000"},
    {{"12.0"}, "12.000", "12.000"},
    {{"1e3", "1"}, "1000.000", "1001.000"},
    {{""}, "<bad>", "<bad>"},  // an empty value is no 0
    // read whole and decimal: no nan, infinity, hexadecimal or blank
    {{"nan"}, "<bad>", "<bad>"},
    {{"inf"}, "<bad>", "<bad>"},
    {{"1e999"}, "<bad>", "<bad>"},
    {{"0x10"}, "<bad>", "<bad>"},
    {{" 5"}, "<bad>", "<bad>"},
    {{}, "<none>", "<none>"},
    {{"12x"}, "<bad>", "<bad>"},
    {{"3", " "}, "<bad>", "<bad>"},
    // A whole sum past the VCF Integer range is written at its end (and
    // flagged: see SumPastTheIntegerRangeIsCappedAndSaid), never wrapped.
    {{"2000000000", "2000000000"}, "2000000000", "2147483647"},
    // Decimal, not octal.
    {{"010", "010"}, "10", "20"},
};

TEST(RawData, MedianAndSum) {
    for (const auto& c : kSingle) {
        // Fresh objects per case, so values from one row cannot leak into the next.
        std::unique_ptr<Annotator::RawData> m(MedianRawData::create("X"));
        SumRawData s("X");
        EXPECT_EQ(run(*m, c.texts), c.median) << c.texts.size();
        EXPECT_EQ(run(s, c.texts), c.sum) << c.texts.size();
    }
}

TEST(RawData, SumPastTheIntegerRangeIsCappedAndSaid) {
    SumRawData s("X");
    EXPECT_EQ(run(s, {"2147483647"}), "2147483647");
    EXPECT_FALSE(s.capped);
    s.reset();
    // The limit itself is still exact; one more gives 2147483648, which is written as 2147483647
    // while cappedFrom keeps the true sum.
    EXPECT_EQ(run(s, {"2147483647", "1"}), "2147483647");
    EXPECT_TRUE(s.capped);
    EXPECT_EQ(s.cappedFrom, 2147483648.0);
    s.reset();
    // A fractional sum is a Float: written whole, never capped.
    EXPECT_EQ(run(s, {"2000000000.5", "2000000000"}), "4000000000.500");
    // Also shows that the flag set by the earlier overflow does not outlive the reset.
    EXPECT_FALSE(s.capped);
}

TEST(RawData, ResetForgetsValues) {
    MedianRawData m("X");
    EXPECT_EQ(run(m, {"1.5"}), "1.500");
    m.reset();
    // The form is forgotten along with the value: had the 1.5 survived, the output would be 7.000
    // instead of 7.
    EXPECT_EQ(run(m, {"7"}), "7");
    SumRawData s("X");
    EXPECT_EQ(run(s, {"-1"}), "-1.000");
    s.reset();
    EXPECT_EQ(run(s, {"7"}), "7");
}

// Each text is "sum of squares,count", and both parts are added up before the root is taken: (3600
// + 1600) / 2 = 2600, whose root is 50.99. A total count of 0 makes format decline, so nothing is
// divided by zero.
TEST(RawData, RootMeanSquare) {
    struct {
        std::vector<std::string> texts;
        const char* out;
    } cases[] = {
        {{"3600,1", "1600,1"}, "50.99"},
        {{"3600;1"}, "<bad>"},
        {{"3600,1x"}, "<bad>"},
        {{"3600, 1"}, "<bad>"},
        {{"0x10,1"}, "<bad>"},
        {{"abc"}, "<bad>"},
        {{"3600,"}, "<none>"},  // count 0
        {{"0,0"}, "<none>"},
        {{"010,01"}, "3.16"},  // base 10: sqrt(10)
        // Sums beyond 32 bits stay exact.
        {{"8000000000,2", "8000000000,2"}, "63245.55"},
    };
    for (const auto& c : cases) {
        RMSRawData<long> r("RAW_MQandDP");
        EXPECT_EQ(run(r, c.texts), c.out) << c.texts[0];
    }
}

// map[i] is the input group for output allele i, and -1 means that the text lacks that allele.
// With {0, -1, 1}, "5,3|2,0" becomes "5,3|0,0|2,0".
TEST(RawData, AlleleSpecificSums) {
    struct {
        std::vector<int> map;
        std::vector<std::string> texts;
        const char* out;
    } cases[] = {
        {{0, -1, 1}, {"5,3|2,0"}, "5,3|0,0|2,0"},
        {{0, 1}, {"5,3|2,0", "1,1|1,1"}, "6,4|3,1"},
        {{0, 1}, {"5,3|2,0,1"}, "<bad>"},
        {{0, 1}, {"5,3|2"}, "<bad>"},
        {{0, 1}, {"5,3|2,x"}, "<bad>"},
        {{0, 2}, {"5,3|2,0"}, "<bad>"},  // map beyond the groups
        {{0, 1}, {"5,3|,"}, "5,3|0,0"},   // empty tokens are zeros
        {{0, 1}, {"2000000000,0|0,0", "2000000000,0|0,0"}, "4000000000,0|0,0"},
    };
    for (const auto& c : cases) {
        // The second argument is the number of values per group, and a group with more or fewer is
        // rejected. Totals may pass the int range, as the 4000000000 case requires.
        ASSumRawData<int> r("AS_SB_TABLE", 2);
        EXPECT_EQ(run(r, c.texts, c.map), c.out) << c.texts[0];
    }
    ASSumRawData<double> d("AS_RAW_MQ", 1);
    EXPECT_EQ(run(d, {"3600.5|100", "0|0.25"}, {0, 1}), "3600.500|100.250");
    ASSumRawData<int> mixed("AS_SB_TABLE", 2);
    std::string t = "1,1|1,1";
    // The first accepted text fixes the number of output alleles; a later map of another length is
    // refused.
    EXPECT_TRUE(mixed.accumulate({0, 1}, t.data(), t.size()));
    EXPECT_FALSE(mixed.accumulate({0, 1, 1}, t.data(), t.size()));  // another map length
}

// Groups hold value,count pairs, and equal values have their counts added: "20,3" and "20,2,21,0"
// give "20,5", the zero count being left out. Output is sorted by value, and an absent allele
// leaves an empty group instead of zeros.
TEST(RawData, AlleleSpecificHistograms) {
    struct {
        std::vector<int> map;
        std::vector<std::string> texts;
        const char* out;
    } cases[] = {
        {{0, 1}, {"20,3,25,1|30,2"}, "20,3,25,1|30,2"},
        {{0, 1}, {"20,3,25|30,2"}, "<bad>"},
        {{0}, {"20,3", "20,2,21,0"}, "20,5"},
        {{0, 1}, {"25,1,20,3|"}, "20,3,25,1|"},
        {{0, -1, 1}, {"5,1|7,2"}, "5,1||7,2"},
        {{0, 1}, {"5,1|7,x"}, "<bad>"},
        {{1, 0}, {"5,1|7,2"}, "7,2|5,1"},
    };
    for (const auto& c : cases) {
        ASKVRawData<int, int> r("AS_RAW_MQRankSum");
        EXPECT_EQ(run(r, c.texts, c.map), c.out) << c.texts[0];
    }
    ASKVRawData<int, int> r("K");
    // With no text fed there are no groups to write, so format declines.
    EXPECT_EQ(run(r, {}), "<none>");
}

}  // namespace
