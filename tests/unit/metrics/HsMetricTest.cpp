// Target coverage arrays, interval matching, library size and the counting
// of one read against targets and baits.
#include <gtest/gtest.h>

#include <cmath>

#include "algo/metrics/HsMetric.h"
#include "readdata/bam/ReadFileHeader.h"
#include "MetricsTestUtil.h"

using metricstest::field;
using metricstest::read;
using metricstest::sections;
using readtest::RecordSpec;

namespace {

HsTarget target(const char* contig, Locus s, Locus e) {
    HsTarget t;
    t.contig = contig;
    t.start = s;
    t.end = e;
    return t;
}

TEST(TargetCoverageTest, AddWidensAndSaturates) {
    TargetCoverage a, b;
    a.offset = 5;
    a.counts = {32000, 1};
    b.offset = 2;
    b.counts = {1, 0, 0, 1000, 2};
    a.add(b);
    EXPECT_EQ(a.offset, 2);
    EXPECT_EQ(a.counts, (std::vector<int16_t>{1, 0, 0, 32767, 3}));
}

TEST(FindOverlappingTargetsTest, MarginAndCursor) {
    std::vector<HsTarget> v = {target("c", 100, 200), target("c", 300, 400), target("c", 1000, 1100)};
    std::vector<const HsTarget*> out;
    int32_t cursor = 0;
    findOverlappingTargets(250, 260, v, cursor, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cursor, 1);  // the first ends before 250
    int32_t fresh = 0;
    findOverlappingTargets(250, 260, v, fresh, 60, out);
    ASSERT_EQ(out.size(), 2u);  // both within 60 of [250, 260)
    findOverlappingTargets(500, 600, v, cursor, 0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(cursor, 2);  // the first two end before 500
}

TEST(LibrarySizeTest, Cases) {
    EXPECT_EQ(computeLibrarySize(100, 100), 0);  // no duplicates
    EXPECT_EQ(computeLibrarySize(0, 0), 0);
    EXPECT_EQ(computeLibrarySize(100, 0), 0);
    // n pairs drawn from L molecules give c = L (1 - exp(-n / L)) unique.
    const int64_t L = computeLibrarySize(1000, 800);
    EXPECT_NEAR(double(L) * (1 - std::exp(-1000.0 / double(L))), 800, 1);
}

// Reads name their contig through their read group's header.
ReadGroup* groupWithContigs() {
    static ReadFileHeader header({}, nullptr, 1);
    static ReadGroup rg;
    if (header.contigs.empty()) {
        Contig a, b;
        a.name = "c1";
        a.length = 1000;
        b.name = "c2";
        b.length = 1000;
        header.contigs = {a, b};
        rg.header = &header;
    }
    return &rg;
}

std::unique_ptr<BAMRead> placed(const RecordSpec& s) {
    auto r = read(s);
    r->rg = groupWithContigs();
    return r;
}

struct HsRun {
    HsMetricShared shared;
    std::unique_ptr<HsMetric> metric;
    HsRun() {
        shared.targets["c1"] = {target("c1", 100, 120)};
        shared.baits["c1"] = {target("c1", 90, 130)};
        shared.territory.targetTerritory = 20;
        shared.territory.baitTerritory = 40;
        shared.territory.genomeSize = 1000;
        shared.territory.gcByContig["c1"] = {0.5};
        shared.loadedTargetCount = 1;
        metric = std::make_unique<HsMetric>(&shared);
    }
    // The row after the one finish.
    std::string column(size_t i) {
        if (row.empty()) row = sections(*metric)[0][1];
        return field(row, i);
    }
    std::string row;
};

enum { ON_TARGET_BASES = 17, PCT_EXC_BASEQ = 29, PCT_EXC_OVERLAP = 30, PCT_EXC_OFF_TARGET = 31 };

TEST(TargetMetricTest, MateOnAnotherContigIsNotClipped) {
    for (int mtid : {0, 1}) {
        HsRun run;
        // Read at 100..110, its mate "at" 105: on the same contig it
        // overlaps, on another contig it does not.
        RecordSpec s("r", 0x1 | 0x40, 0, 100, "10M", mtid, 105, 0);
        s.quals.assign(10, 30);
        run.metric->handleRead(*placed(s), "", 0);
        if (mtid == 0) {
            EXPECT_EQ(run.column(ON_TARGET_BASES), "5");
            EXPECT_EQ(run.column(PCT_EXC_OVERLAP), "0.5");
        } else {
            EXPECT_EQ(run.column(ON_TARGET_BASES), "10");
            EXPECT_EQ(run.column(PCT_EXC_OVERLAP), "0");
        }
    }
}

TEST(TargetMetricTest, EachExcludedBaseHasOneReason) {
    HsRun run;
    // 115..125: bases 115-119 on target, 120-124 off; two low-quality bases,
    // one on and one off target; one quality-255 base on target.
    RecordSpec s("r", 0, 0, 115, "10M");
    s.quals = {30, 10, 255, 30, 30, 30, 10, 30, 30, 30};
    run.metric->handleRead(*placed(s), "", 0);
    EXPECT_EQ(run.column(ON_TARGET_BASES), "4");
    EXPECT_EQ(run.column(PCT_EXC_BASEQ), "0.2");
    EXPECT_EQ(run.column(PCT_EXC_OFF_TARGET), "0.4");
}

}  // namespace
