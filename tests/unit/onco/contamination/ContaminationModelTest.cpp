#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/onco/contamination/ContaminationModel.h"

namespace {

std::vector<contamination::PileupRecord> withDepths(const std::vector<int>& depths) {
    std::vector<contamination::PileupRecord> out;
    for (size_t i = 0; i < depths.size(); ++i) {
        contamination::PileupRecord r;
        r.position = uint32_t(i);
        r.ref_count = depths[i] - 1;
        r.other_alt_count = 1;
        out.push_back(r);
    }
    return out;
}

std::vector<uint32_t> kept(const std::vector<contamination::PileupRecord>& records) {
    std::vector<uint32_t> out;
    for (const auto& r : records) out.push_back(r.position);
    return out;
}

}  // namespace

TEST(ContaminationDepthFilter, BoundsFromMedianAndMean) {
    struct Case {
        std::vector<int> depths;
        int minDepth;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        // Depths above 10: 12 20 22 24, median 21, mean 19.5: keep (10.5, 58.5).
        {{12, 20, 22, 24, 5, 10}, 10, {0, 1, 2, 3}},
        // Median 100 lifts the lower bound to 50; mean 115.7 caps below 347.
        {{100, 100, 100, 100, 100, 51, 400, 40, 50}, 10, {0, 1, 2, 3, 4, 5}},
        // Nothing above the minimum: everything goes.
        {{3, 10, 7}, 10, {}},
    };
    for (const Case& c : cases) {
        auto records = withDepths(c.depths);
        contamination::filterByDepth(records, c.minDepth, 0.5, 3.0);
        EXPECT_EQ(kept(records), c.expected);
        for (const auto& r : records) EXPECT_EQ(r.depth(), c.depths[r.position]);
        // The kept sites stay to the end of the run: no spare room with them.
        EXPECT_EQ(records.capacity(), records.size());
    }
}

// Covered: some read reached the site, counted or not. The depth is computed
// from the three 32-bit counts: records read back from a file must keep
// that sum within an int32 (countsFit).
TEST(ContaminationRecords, CoveredAndCountsThatFit) {
    struct Case {
        int32_t ref, alt, other, excluded;
        bool covered, fits;
    };
    const Case cases[] = {
        {0, 0, 0, 0, false, true},
        {1, 0, 0, 0, true, true},
        {0, 1, 0, 0, true, true},
        {0, 0, 1, 0, true, true},
        {0, 0, 0, 1, true, true},
        {INT32_MAX, 0, 0, INT32_MAX, true, true},
        {INT32_MAX - 2, 1, 1, 0, true, true},
        {INT32_MAX - 1, 1, 1, 0, true, false},
        {1 << 30, 1 << 30, 1 << 30, 0, true, false},
        {5, -1, 0, 0, true, false},
        {0, 0, 0, -1, true, false},
    };
    for (const Case& c : cases) {
        contamination::PileupRecord r;
        r.ref_count = c.ref;
        r.alt_count = c.alt;
        r.other_alt_count = c.other;
        r.excluded_count = c.excluded;
        SCOPED_TRACE(std::to_string(c.ref) + " " + std::to_string(c.alt) + " " + std::to_string(c.other) + " " +
                     std::to_string(c.excluded));
        EXPECT_EQ(contamination::covered(r), c.covered);
        EXPECT_EQ(contamination::countsFit(r), c.fits);
        if (c.fits) EXPECT_EQ(int64_t(r.depth()), int64_t(c.ref) + c.alt + c.other);
    }
}
