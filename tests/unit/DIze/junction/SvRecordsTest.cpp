// The small records of the structural-variant core: active state through
// groups, the scoring bands, field references and the candidate defaults.
#include <gtest/gtest.h>

#include <vector>

#include "algo/DIze/junction/BNDIndex.h"
#include "algo/DIze/junction/FieldRef.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/QualScore.h"
#include "algo/DIze/junction/RealignCandidate.h"

TEST(SvRecords, ActiveStateFollowsTheGroupWhenGrouped) {
    std::vector<PMUGroup> groups(2);
    PointMtStruct a, b, c;
    b.pmuIndex = 1;
    c.pmuIndex = 1;
    groups[1].members = {{"chr1", 1}, {"chr1", 2}};
    EXPECT_TRUE(a.isActive(groups));
    EXPECT_TRUE(b.isActive(groups));
    // Clearing a grouped record clears the group for every member, not its own flag.
    b.clearActive(groups);
    EXPECT_FALSE(b.isActive(groups));
    EXPECT_FALSE(c.isActive(groups));
    EXPECT_EQ(b.available, 1);
    EXPECT_TRUE(a.isActive(groups));
    a.clearActive(groups);
    EXPECT_FALSE(a.isActive(groups));
    EXPECT_EQ(groups[0].available, 1);
    // A grouped record with its own flag cleared is active while the group is.
    PointMtStruct d;
    d.available = 0;
    d.pmuIndex = 0;
    EXPECT_TRUE(d.isActive(groups));
}

TEST(SvRecords, QualScoreBands) {
    const QualScore q = QualScore::standard();
    const double expect[QualScore::kSize] = {6.0,  40.0,    0.3235294117647059, 20.0, 40.0,  0.1,
                                             10.0, 20.0,    1.4,                0.0,  2.0,   -15.0,
                                             0.0,  10.0,    3.2,                -600.0, 0.0, 0.016666666666666666,
                                             -1000.0, -500.0, 0.02,             5.0,  10.0,  0.2,
                                             0.0,  20.0,    -1.5,               20.0, 50.0,  1.0 / 3};
    for (int i = 0; i < QualScore::kSize; ++i) EXPECT_DOUBLE_EQ(q.v[i], expect[i]) << i;
    // (lower, upper, weight): 0 at or below lower, capped at upper.
    const struct {
        int triple;
        double input, term;
    } cases[] = {{0, 6.0, 0.0},       {0, 5.0, 0.0},        {0, 40.0, 34 * 11.0 / 34}, {0, 100.0, 11.0},
                 {3, 30.0, 1.0},      {27, 35.0, 5.0},      {15, -1000.0, 0.0},        {15, -300.0, 5.0},
                 {15, 7.0, 10.0},     {24, 10.0, -15.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(q.term(c.triple, c.input), c.term) << c.triple << " " << c.input;
}

TEST(SvRecords, FieldRefText) {
    const char line[] = "chr1\t100\t*\t*";
    FieldRef f;
    f.line = line;
    f.offset = 5;
    f.length = 3;
    EXPECT_EQ(fieldRefText(f), "100");
    f.hasOwn = true;
    f.own = "ACGT";
    EXPECT_EQ(fieldRefText(f), "ACGT");
}

TEST(SvRecords, Defaults) {
    const PointMtStruct p;
    EXPECT_EQ(p.available, 1);
    EXPECT_EQ(p.pmuIndex, -1);
    EXPECT_EQ(p.seedOffset, -1);
    const BNDIndex b;
    EXPECT_EQ(b.count1 + b.count2 + b.support1 + b.support2, 0u);
    const ClipRealignment c;
    EXPECT_EQ(c.pos, 2147483647);
    EXPECT_TRUE(c.contig.empty());
}
