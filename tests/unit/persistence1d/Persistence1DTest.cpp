// Persistence pairs against the brute-force finder of
// scripts/gen_persistence_cases.py, and the documented small series.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "external/persistence1d/Persistence1D.h"

namespace {

// Runs the persistence finder over stored series and compares its pairs and global minimum, as
// text, with the expected lines; small hand-checked series cover the edges. pairsText writes each
// pair as minimum index, maximum index and persistence in the order the finder returns them, so a
// change of order fails as well as a change of value.
std::string pairsText(const p1d::Persistence1D& p) {
    std::string out = "pairs";
    for (const p1d::ExtremaPair& e : p.ExtremaPairs) {
        char buf[64];
        snprintf(buf, sizeof buf, " %d,%d,%g", e.MinimumIndex, e.MaximumIndex, double(e.Persistence));
        out += buf;
    }
    return out;
}

TEST(Persistence1D, MatchesTheBruteForceFinder) {
    std::ifstream in(std::string(QV_TESTDATA_DIR) + "/persistence1d/cases.txt");
    std::string values, pairs, global;
    int cases = 0;
    while (std::getline(in, values) && std::getline(in, pairs) && std::getline(in, global)) {
        // Drops the label before the first space; the numbers follow it.
        std::istringstream words(values.substr(values.find(' ') + 1));
        std::vector<float> series;
        for (float v; words >> v;) series.push_back(v);
        p1d::Persistence1D p;
        p.ComputePersistence(series);
        EXPECT_EQ(pairsText(p), pairs) << values;
        EXPECT_EQ("global " + std::to_string(p.GetGlobalMinimumIndex()), global) << values;
        ++cases;
    }
    // A missing or cut-off file just ends the loop early, so this count is what makes the test
    // fail then.
    EXPECT_EQ(cases, 205);
}

TEST(Persistence1D, SmallSeries) {
    p1d::Persistence1D p;
    // The minima 1 and 0 meet at the maximum 2 at index 2. The higher one is paired there with
    // persistence 2 - 1 = 1, and the global minimum at index 3 stays unpaired.
    p.ComputePersistence({3, 1, 2, 0, 4});
    ASSERT_EQ(p.ExtremaPairs.size(), 1u);
    EXPECT_EQ(p.ExtremaPairs[0].MinimumIndex, 1);
    EXPECT_EQ(p.ExtremaPairs[0].MaximumIndex, 2);
    EXPECT_EQ(p.ExtremaPairs[0].Persistence, 1.0f);
    EXPECT_EQ(p.GetGlobalMinimumIndex(), 3);

    p1d::Persistence1D rising;
    rising.ComputePersistence({1, 2, 3, 4});
    EXPECT_TRUE(rising.ExtremaPairs.empty());
    EXPECT_EQ(rising.GetGlobalMinimumIndex(), 0);

    p1d::Persistence1D flat;
    // Equal neighbours must join one component rather than each start a minimum of its own.
    flat.ComputePersistence({5, 5, 5});
    EXPECT_TRUE(flat.ExtremaPairs.empty());
    EXPECT_EQ(flat.Components.size(), 1u);

    p1d::Persistence1D empty;
    empty.ComputePersistence({});
    EXPECT_TRUE(empty.Components.empty());
    EXPECT_EQ(empty.GetGlobalMinimumIndex(), -1);

    // NaN values sort last and never break the sort.
    p1d::Persistence1D withNan;
    withNan.ComputePersistence({2, NAN, 0, 3, 1, NAN});
    // The lowest finite value is 0 at index 2; a NaN must not take its place.
    EXPECT_EQ(withNan.GetGlobalMinimumIndex(), 2);
}

}  // namespace
