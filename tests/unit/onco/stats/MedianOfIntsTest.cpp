// The integer median against numpy (SomaticModelCases.h) and its two paths.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "algo/onco/stats/MedianOfInts.h"
#include "../OncoFixtures.h"
#include "../SomaticModelCases.h"

namespace {

// Checks that medianOfInts gives the same result whether it sorts the list or counts values in a
// histogram, and that medianOfIntsCounts picks the path by list size and value range. The sorted
// path serves as the reference for generated lists, while literals and the numpy table anchor the
// absolute results. The path functions are also called directly, so they can be compared on sizes
// where the choice would go the other way.
TEST(MedianOfInts, SmallLists) {
    struct {
        std::vector<int> v;
        // Halves round up: 1, 2, 3, 10 has the middle pair 2 and 3, and 2.5 becomes 3. An empty
        // list gives 0. The INT_MAX pair would overflow if summed as int.
        int expected;
    } cases[] = {{{7}, 7}, {{3, 4}, 4}, {{1, 2, 3, 10}, 3}, {{}, 0}, {{10, 1, 3, 2}, 3}, {{5, 5}, 5},
                 {{INT_MAX, INT_MAX - 1}, INT_MAX}};
    for (auto& c : cases) EXPECT_EQ(medianOfInts(c.v), c.expected);
}

TEST(MedianOfInts, PathChoice) {
    struct {
        size_t n;
        int lo, hi;
        // Counting needs more than 1000 values, none negative, and a maximum below 500000.
        bool counts;
    } cases[] = {{1000, 0, 10, false},     {1001, 0, 10, true},      {1001, 0, 499999, true},
                 {1001, 0, 500000, false}, {5000, 0, INT_MAX, false}, {1001, -1, 10, false}};
    for (const auto& c : cases) EXPECT_EQ(medianOfIntsCounts(c.n, c.lo, c.hi), c.counts) << c.n << " " << c.hi;
}

// Puts the twenties in the middle of the tens, so the list is not already in order.
std::vector<int> tens(int n10, int n20) {
    std::vector<int> v(size_t(n10), 10);
    v.insert(v.begin() + n10 / 2, size_t(n20), 20);
    return v;
}

TEST(MedianOfInts, MiddleRanksOnBothPaths) {
    struct {
        // With 501 of each, ranks 500 and 501 (from 0) hold 10 and 20, giving 15; one ten fewer
        // leaves 1001 values and a 20 at rank 500.
        int n10, n20, expected;
    } cases[] = {{500, 501, 20}, {501, 501, 15}, {501, 500, 10}, {1000, 1, 10}};
    for (const auto& c : cases) {
        auto v = tens(c.n10, c.n20);
        ASSERT_TRUE(medianOfIntsCounts(v.size(), 10, 20));
        EXPECT_EQ(medianOfIntsCounted(v, 20), c.expected);
        auto s = v;
        EXPECT_EQ(medianOfIntsSorted(s), c.expected);
        EXPECT_EQ(medianOfInts(v), c.expected);
    }
}

TEST(MedianOfInts, MatchesNumpy) {
    for (const auto& c : kMedianCases) {
        auto v = intValues(c.seed, c.n, c.maxValue);
        EXPECT_EQ(medianOfInts(v), c.expected) << c.seed << " n " << c.n << " max " << c.maxValue;
    }
}

TEST(MedianOfInts, PathsAgreeAroundTheBoundaries) {
    uint64_t seed = 7000;
    for (int n : {998, 999, 1000, 1001, 1002, 1003, 1500, 4000})
        for (int maxValue : {0, 1, 3, 1000, 499998, 499999}) {
            auto v = intValues(++seed, n, maxValue);
            // Sorting gets its own copy, so the other two calls still see the generated order.
            auto sorted = v;
            const int want = medianOfIntsSorted(sorted);
            EXPECT_EQ(medianOfIntsCounted(v, maxValue), want) << n << " " << maxValue;
            EXPECT_EQ(medianOfInts(v), want) << n << " " << maxValue;
        }
}

TEST(MedianOfInts, LargeOrNegativeValuesAreSorted) {
    // Counting INT_MAX would need a histogram of 2^31 counters; a negative
    // value would index below it.
    auto v = intValues(1, 2001, 100);
    // 2001 values are enough for counting, so only this one value forces the sort.
    v[17] = INT_MAX;
    auto s = v;
    const int want = medianOfIntsSorted(s);
    EXPECT_EQ(medianOfInts(v), want);
    auto w = intValues(2, 2001, 100);
    w[3] = -5;
    w[4] = -7;
    s = w;
    EXPECT_EQ(medianOfInts(w), medianOfIntsSorted(s));
}

}  // namespace
