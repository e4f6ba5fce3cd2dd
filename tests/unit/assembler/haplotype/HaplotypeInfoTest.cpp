// The candidate-path record and its debug text.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "algo/assembler/haplotype/HaplotypeInfo.h"

namespace {

// Pins the defaults of a path record and the exact text toString() makes from it. The text holds
// the bases, then the letters R, S and E for the flags that are set, in that order, then the
// score. Each case fills a fresh record, so nothing carries over between rows.
TEST(HaplotypeInfo, NewRecord) {
    HaplotypeInfo h;
    EXPECT_EQ(h.score, 0.0);
    EXPECT_TRUE(h.bases.empty());
    EXPECT_FALSE(h.is_ref);
    EXPECT_TRUE(h.is_start);
    EXPECT_TRUE(h.is_end);
    EXPECT_EQ(h.toString(), "bases=,SE,score=0*.00000001");
}

TEST(HaplotypeInfo, PathText) {
    struct {
        // Printed in units of 1e-8, rounded to nearest: log10(0.75) is about -0.1249387366, so
        // -12493873.66 becomes -12493874. A score of -30 would need -3000000000, which is below
        // the 32-bit minimum, and NaN prints as 0.
        double score;
        const char* bases;
        bool ref, start, end;
        const char* want;
    } cases[] = {
        {0, "ACGT", true, true, true, "bases=ACGT,RSE,score=0*.00000001"},
        {0, "ACGT", false, false, false, "bases=ACGT,,score=0*.00000001"},
        {0, "AC", true, false, true, "bases=AC,RE,score=0*.00000001"},
        {0, "AC", false, true, false, "bases=AC,S,score=0*.00000001"},
        {std::log10(0.75), "A", false, true, true, "bases=A,SE,score=-12493874*.00000001"},
        {std::log10(0.25), "A", false, true, true, "bases=A,SE,score=-60205999*.00000001"},
        {0.375, "A", false, true, true, "bases=A,SE,score=37500000*.00000001"},
        // Past the 32-bit range the score saturates instead of overflowing.
        {-30.0, "A", false, true, true, "bases=A,SE,score=-2147483648*.00000001"},
        {30.0, "A", false, true, true, "bases=A,SE,score=2147483647*.00000001"},
        {-INFINITY, "A", false, true, true, "bases=A,SE,score=-2147483648*.00000001"},
        {NAN, "A", false, true, true, "bases=A,SE,score=0*.00000001"},
    };
    for (const auto& c : cases) {
        HaplotypeInfo h;
        h.score = c.score;
        h.bases = c.bases;
        h.is_ref = c.ref;
        h.is_start = c.start;
        h.is_end = c.end;
        EXPECT_EQ(h.toString(), c.want) << c.score;
    }
}

}  // namespace
