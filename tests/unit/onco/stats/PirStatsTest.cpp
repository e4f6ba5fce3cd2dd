// Median and MAD of read offsets.
#include <gtest/gtest.h>

#include <vector>

#include "algo/onco/stats/PirStats.h"

namespace {

// Feeds offsets to PirStats one at a time and checks the median and the median absolute deviation
// it returns through references. Even-sized lists average the two middle values, for the offsets
// and for their deviations.
TEST(PirStats, MedianAndMad) {
    struct {
        std::vector<uint64_t> offsets;
        // With no offsets both results are -1, which cannot be mistaken for a real median or
        // deviation.
        double median, mad;
    } cases[] = {
        {{}, -1, -1},
        {{40, 3, 11, 10}, 10.5, 4},  // deviations 0.5 0.5 7.5 29.5
        {{7}, 7, 0},
        {{5, 1, 9}, 5, 4},
        {{2, 2, 2, 50, 51}, 2, 0},
        // The middle pair sums to 2^24 + 1, which single precision rounds
        // to 2^24 before halving.
        {{8388608, 8388609}, 8388608, 0.5},
    };
    for (auto& c : cases) {
        PirStats s;
        for (uint64_t o : c.offsets) s.add(o);
        double median = 0, mad = 0;
        s.getMedianAndMad(median, mad);
        EXPECT_EQ(median, c.median) << c.offsets.size();
        EXPECT_EQ(mad, c.mad) << c.offsets.size();
    }
}

TEST(PirStats, RepeatedCallsAgree) {
    PirStats s;
    for (uint64_t o : {30u, 1u, 17u, 4u, 99u, 23u}) s.add(o);
    double m1, d1, m2, d2;
    s.getMedianAndMad(m1, d1);
    // Had the first call left its deviations in place of the offsets, this median would be 13
    // instead of 20.
    s.getMedianAndMad(m2, d2);
    EXPECT_EQ(m1, 20);
    EXPECT_EQ(d1, 13);  // deviations 3 3 10 16 19 79
    EXPECT_EQ(m2, m1);
    EXPECT_EQ(d2, d1);
}

}  // namespace
