/*
 * Joins copy-ratio segments and SNP segments into one list of records and checks the rules used on
 * the way: how a record counts its targets and sites, how records merge and fit their bounds, and
 * which neighbour takes a small or spurious piece. UnionFixture builds both inputs; copyRatio adds
 * to what an earlier call built, while snps sets all SNP segments in one call. unionSegments makes
 * the list and mergeSmallSegments shortens it, with weights from copy ratios, allele fractions or
 * gaps to choose a side. rows() turns records into tuples so that whole lists compare at once.
 */
#include "algo/cnv/allelic/SegmentUnion.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/segment/Segments.h"
#include "base/Exception.h"

namespace {

using Target = IntervalList::Target;

// A copy-ratio segmentation over targets and SNP segments over sites.
struct UnionFixture {
    cnv::TargetStore store;
    std::unique_ptr<Segments> cr;
    AllelicFraction af;

    // Targets of 100 bases from from, one value each; segments as target
    // index ranges.
    void copyRatio(const std::string& contig, uint32_t from, const std::vector<double>& values,
                   const std::vector<std::pair<int, int>>& ranges) {
        // A second call extends the first: old targets and signal come first, then the new ones,
        // and a fresh Segments is built over both. Pointers to segments of the former cr are dead
        // after the call, so tests take them when all targets are in.
        std::vector<const Target*> targets = cr ? cr->targets() : std::vector<const Target*>{};
        std::vector<double> signal = cr ? std::vector<double>(cr->signal(), cr->signal() + cr->count())
                                        : std::vector<double>{};
        const int offset = static_cast<int>(targets.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const uint32_t start = from + 100 * uint32_t(i);
            targets.push_back(store.add(contig, start, start + 100, contig + "_t" + std::to_string(i)));
            signal.push_back(values[i]);
        }
        auto next = std::make_unique<Segments>(targets, signal.data());
        if (cr)
            for (const auto& s : cr->segments)
                next->segments.push_back(std::make_unique<CBSSegment>(s->contig, next.get(), s->start, s->end));
        for (const auto& [a, b] : ranges)
            next->segments.push_back(std::make_unique<CBSSegment>(contig, next.get(), offset + a, offset + b));
        cr = std::move(next);
    }

    // Sites (contig, position; 30 ref and 20 alt reads) and SNP segments as
    // site index ranges over all sites.
    void snps(const std::vector<std::pair<std::string, uint32_t>>& positions,
              const std::vector<std::pair<int, int>>& ranges) {
        for (const auto& [contig, pos] : positions) {
            HetSite s;
            s.contig = contig;
            s.position = pos;
            s.refCount = 30;
            s.altCount = 20;
            af.inputSites.push_back(s);
        }
        // The ranges index the sorted sites, so positions have to be passed in sorted order,
        // contigs by bytes, for the indices to mean what the caller wrote. initSites also seeds
        // the tie-break generator, so each new fixture starts from the same flips.
        af.sortSites();
        af.initSites();
        af.snpSegments = std::make_unique<Segments>(af.snpTargets, nullptr);
        af.snpSegments->setSignal(af.siteFractions);
        for (const auto& [a, b] : ranges)
            af.snpSegments->segments.push_back(
                std::make_unique<CBSSegment>(af.sites[size_t(a)].contig, af.snpSegments.get(), a, b));
    }
};

// contig, start, end, first target, end target, first site, end site
using Row = std::tuple<std::string, uint32_t, uint32_t, int, int, int, int>;

std::vector<Row> rows(const std::vector<ACNVSegment>& segs) {
    std::vector<Row> out;
    for (const ACNVSegment& s : segs) {
        // Every record that passes through here is also checked for counts that agree with its
        // ranges, with -1 standing for an empty range.
        EXPECT_EQ(s.numTargets, s.firstTarget < 0 ? 0 : s.endTarget - s.firstTarget);
        EXPECT_EQ(s.numSites, s.firstSite < 0 ? 0 : s.endSite - s.firstSite);
        out.emplace_back(s.contig, s.start, s.end, s.firstTarget, s.endTarget, s.firstSite, s.endSite);
    }
    return out;
}

// A record without underlying segments: the ranges are set by hand and the counts follow from
// them, so merge rules can be tested without real targets or sites.
ACNVSegment record(const std::string& contig, uint32_t start, uint32_t end, int firstTarget = -1, int endTarget = -1,
                   int firstSite = -1, int endSite = -1) {
    ACNVSegment s(contig, start, end, nullptr, nullptr);
    s.firstTarget = firstTarget;
    s.endTarget = endTarget;
    s.numTargets = firstTarget < 0 ? 0 : endTarget - firstTarget;
    s.firstSite = firstSite;
    s.endSite = endSite;
    s.numSites = firstSite < 0 ? 0 : endSite - firstSite;
    return s;
}

TEST(ACNVSegmentTest, BuildCountsOverlappingTargetsAndContainedSites) {
    UnionFixture f;
    f.copyRatio("chr1", 0, {1, 1, 1, 1}, {{0, 4}});
    f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}}, {{0, 3}});
    const CBSSegment* cr = f.cr->segments[0].get();
    const CBSSegment* snp = f.af.snpSegments->segments[0].get();
    // A target that only partly overlaps counts; a site at the end does not.
    ACNVSegment s("chr1", 150, 250, cr, snp);
    // Targets 1 and 2, at [100, 200) and [200, 300), reach into [150, 250), giving [1, 3). Of the
    // sites, 150 is inside and 250 is on the open end, giving [1, 2).
    EXPECT_EQ(rows({s}), (std::vector<Row>{{"chr1", 150, 250, 1, 3, 1, 2}}));
    EXPECT_EQ(s.length, 100);
    EXPECT_EQ(s.copyRatioSegments, f.cr.get());
    EXPECT_EQ(s.snpSegments, f.af.snpSegments.get());
    ACNVSegment none("chr1", 300, 400, cr, snp);
    EXPECT_EQ(rows({none}), (std::vector<Row>{{"chr1", 300, 400, 3, 4, -1, -1}}));
}

TEST(ACNVSegmentTest, MergeJoinsRangesAndRefusesTwoContigs) {
    const ACNVSegment withTargets = record("chr1", 100, 300, 2, 5);
    const ACNVSegment sitesOnly = record("chr1", 300, 400, -1, -1, 7, 9);
    const ACNVSegment m = mergeSegments(withTargets, sitesOnly);
    // An empty range gives way to the other record's range, so its -1 must not be taken as the
    // smaller start.
    EXPECT_EQ(rows({m}), (std::vector<Row>{{"chr1", 100, 400, 2, 5, 7, 9}}));
    EXPECT_EQ(m.length, 300);
    EXPECT_EQ(rows({mergeSegments(record("chr1", 0, 10, 0, 2, 0, 1), record("chr1", 10, 20, 2, 6, 1, 4))}),
              (std::vector<Row>{{"chr1", 0, 20, 0, 6, 0, 4}}));
    try {
        mergeSegments(withTargets, record("chr2", 300, 400, 5, 6));
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Cannot merge two segments on two contigs.");
    }
}

TEST(ACNVSegmentTest, FitBoundsTightensToTargetsAndWidensToSites) {
    UnionFixture f;
    f.copyRatio("chr1", 1000, {1, 1, 1}, {{0, 3}});  // 1000-1300
    f.snps({{"chr1", 950}, {"chr1", 1150}, {"chr1", 1400}}, {{0, 3}});
    const CBSSegment* cr = f.cr->segments[0].get();
    const CBSSegment* snp = f.af.snpSegments->segments[0].get();
    struct Case {
        const char* name;
        uint32_t start, end;
        bool withCr, withSnp;
        uint32_t fitStart, fitEnd;
    };
    // Targets can only tighten: [1050, 1250) overlaps targets that span 1000-1300 and stays as it
    // is. Sites then set the bounds where they reach further, up to one past the last position, so
    // 950 and 1400 give 950-1401 although the targets end at 1300.
    const std::vector<Case> cases = {
        {"nothing inside stays", 5000, 6000, true, true, 5000, 6000},
        {"sites only", 900, 1500, false, true, 950, 1401},
        {"targets tighten", 1050, 1250, true, false, 1050, 1250},
        {"targets from a wide interval", 500, 2000, true, false, 1000, 1300},
        {"sites widen past targets", 900, 1500, true, true, 950, 1401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ACNVSegment s("chr1", c.start, c.end, c.withCr ? cr : nullptr, c.withSnp ? snp : nullptr);
        const int length = s.length;
        s.fitBounds();
        EXPECT_EQ(s.start, c.fitStart);
        EXPECT_EQ(s.end, c.fitEnd);
        // length keeps the value from construction: 500-2000 has length 1500 and still has it
        // after its bounds shrink to 1000-1300.
        EXPECT_EQ(s.length, length);
    }
}

TEST(SegmentUnionTest, PiecesAroundASnpSegmentJoinAndASiteLessCopyRatioSegmentStays) {
    UnionFixture f;
    f.copyRatio("chr1", 0, {1, 1, 1}, {{0, 3}});
    f.copyRatio("chr1", 1000, {2, 2, 2}, {{0, 3}});
    f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}}, {{0, 3}});
    const std::vector<ACNVSegment> u = unionSegments(f.af, *f.cr);
    // The SNP segment covers [50, 251), and the pieces before and after it go back to it, which
    // restores 0-300. The second copy-ratio segment has no site and passes through as it is.
    EXPECT_EQ(rows(u), (std::vector<Row>{{"chr1", 0, 300, 0, 3, 0, 3}, {"chr1", 1000, 1300, 3, 6, -1, -1}}));
}

TEST(SegmentUnionTest, SpuriousMiddleJoinsTheSideWithCloserCopyRatios) {
    UnionFixture f;
    f.copyRatio("chr1", 0, {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, {{0, 10}});
    f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}, {"chr1", 750}, {"chr1", 850}, {"chr1", 950}},
           {{0, 3}, {3, 6}});
    const std::vector<ACNVSegment> u = unionSegments(f.af, *f.cr);
    // The middle [251, 750) has targets 2 to 7 with values 1, 1, 2, 2, 2, 2, closer to the right
    // side's 2. Target 2 at [200, 300) is cut by the boundary 251 and counts in both records.
    EXPECT_EQ(rows(u), (std::vector<Row>{{"chr1", 0, 251, 0, 3, 0, 3}, {"chr1", 251, 1000, 2, 10, 3, 6}}));
}

TEST(SegmentUnionTest, CopyRatioKeysAreNeverSpuriousMiddles) {
    UnionFixture f;
    f.copyRatio("chr1", 0, {1, 1, 1, 2, 2, 2, 1, 1, 1}, {{0, 3}, {3, 6}, {6, 9}});
    f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}, {"chr1", 650}, {"chr1", 750}, {"chr1", 850}},
           {{0, 3}, {3, 6}});
    const std::vector<ACNVSegment> u = unionSegments(f.af, *f.cr);
    // The piece [251, 300) is no key and joins its left; the site-less
    // copy-ratio segment [300, 600) stays.
    EXPECT_EQ(rows(u), (std::vector<Row>{{"chr1", 0, 300, 0, 3, 0, 3},
                                         {"chr1", 300, 600, 3, 6, -1, -1},
                                         {"chr1", 600, 900, 6, 9, 3, 6}}));
}

TEST(SegmentUnionTest, DebugSwitchPrintsEachStage) {
    UnionFixture f;
    f.copyRatio("chr1", 0, {1, 1, 1, 2, 2, 2, 1, 1, 1}, {{0, 3}, {3, 6}, {6, 9}});
    f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}, {"chr1", 650}, {"chr1", 750}, {"chr1", 850}},
           {{0, 3}, {3, 6}});
    cnv::tnCnvDebug = true;
    testing::internal::CaptureStderr();
    std::vector<ACNVSegment> u = unionSegments(f.af, *f.cr);
    // Each of the three records has 3 targets, below the minimum of 4, so merging goes on until
    // one record is left.
    mergeSmallSegments(f.af, u, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    cnv::tnCnvDebug = false;
    EXPECT_EQ(err,
              "Merged segments:\n1: chr1 0 -> 251\n2: chr1 251 -> 300\n3: chr1 300 -> 600\n4: chr1 600 -> 900\n"
              "Merged segments after removing spurious middles:\n1: chr1 0 -> 300\n2: chr1 300 -> 600\n"
              "3: chr1 600 -> 900\n"
              "After merging small segments:\n1: chr1 0 -> 900\n");
}

TEST(SegmentUnionTest, TiesAreCoinFlipsFromSeed42InDecisionOrder) {
    // Equal copy-ratio differences and gaps of 1 on both sides: (0.5, 0.5)
    // each time. The first flips of seed 42 are true (left), false (right).
    auto run = [] {
        // Both contigs pose the same tie: middle targets of 1, 1, 1, 2, 2, 2 between a left side
        // of 1s and a right side of 2s. chr1 takes the first flip and goes left, giving [0, 750);
        // chr2 takes the second and goes right, giving [251, 1000).
        UnionFixture f;
        f.copyRatio("chr1", 0, {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}, {{0, 10}});
        f.copyRatio("chr2", 0, {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}, {{0, 10}});
        f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}, {"chr1", 750}, {"chr1", 850}, {"chr1", 950},
                {"chr2", 50}, {"chr2", 150}, {"chr2", 250}, {"chr2", 750}, {"chr2", 850}, {"chr2", 950}},
               {{0, 3}, {3, 6}, {6, 9}, {9, 12}});
        return rows(unionSegments(f.af, *f.cr));
    };
    const std::vector<Row> expected = {{"chr1", 0, 750, 0, 8, 0, 3},
                                       {"chr1", 750, 1000, 7, 10, 3, 6},
                                       {"chr2", 0, 251, 10, 13, 6, 9},
                                       {"chr2", 251, 1000, 12, 20, 9, 12}};
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(run(), expected);
}

TEST(SegmentUnionTest, SmallSegmentsMergeIntoNeighbours) {
    // chr1 starts with two one-target segments (merged rightwards until the
    // minimum is met); chr2 has one small segment (kept); chr3 ends with a
    // small one (joined to its left).
    AllelicFraction af;
    // With a minimum of 3, the first record of chr1 grows from 1 to 2 to 7 targets, and the last
    // of chr3 joins the 5 targets before it for 6. No merge here has to choose between two
    // neighbours, so an empty model is enough.
    std::vector<ACNVSegment> segs = {record("chr1", 0, 100, 0, 1),    record("chr1", 100, 200, 1, 2),
                                     record("chr1", 200, 700, 2, 7),  record("chr2", 0, 100, 7, 8),
                                     record("chr3", 0, 500, 8, 13),   record("chr3", 500, 600, 13, 14)};
    const std::vector<ACNVSegment> out = mergeSmallSegments(af, segs, 3);
    const std::vector<Row> expected = {{"chr1", 0, 700, 0, 7, -1, -1},
                                       {"chr2", 0, 100, 7, 8, -1, -1},
                                       {"chr3", 0, 600, 8, 14, -1, -1}};
    EXPECT_EQ(rows(out), expected);
    EXPECT_EQ(rows(segs), expected);
}

TEST(SegmentUnionTest, SmallMiddleJoinsTheNeighbourWithCloserCopyRatios) {
    UnionFixture f;
    f.copyRatio("chr1", 0, {1, 1, 1, 1, 2, 2, 2, 2, 2, 2}, {{0, 4}, {4, 5}, {5, 10}});
    std::vector<ACNVSegment> u = unionSegments(f.af, *f.cr);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(rows(mergeSmallSegments(f.af, u, 3)),
              (std::vector<Row>{{"chr1", 0, 400, 0, 4, -1, -1}, {"chr1", 400, 1000, 4, 10, -1, -1}}));
}

TEST(SegmentUnionTest, MergeWeightRules) {
    AllelicFraction af;
    // Fills sites and fractions directly, with no contig, position or target, so a case controls
    // exactly what the weights are computed from.
    const auto sitesAt = [&af](std::vector<std::pair<int, int>> counts, std::vector<double> fractions) {
        af.sites.clear();
        for (const auto& [ref, alt] : counts) {
            HetSite s;
            s.refCount = ref;
            s.altCount = alt;
            af.sites.push_back(s);
        }
        af.siteFractions = std::move(fractions);
    };
    using W = std::pair<double, double>;
    // No sites and no targets: the gap rule.
    EXPECT_EQ(mergeWeights(af, record("c", 0, 100), record("c", 200, 300), record("c", 600, 700)),
              W(301.0 / 402, 101.0 / 402));
    // Each gap counts one more than its size, and a side's weight is the other side's share: gaps
    // of 100 and 300 gave 301 / 402 to the nearer left. With both gaps 0 the added 1 avoids 0 / 0
    // and gives 0.5 each.
    EXPECT_EQ(mergeWeights(af, record("c", 0, 100), record("c", 100, 200), record("c", 200, 300)), W(0.5, 0.5));
    // A neighbour without targets gives -1 for both weights, which says that this rule cannot
    // decide.
    EXPECT_EQ(copyRatioWeights(record("c", 0, 100), record("c", 100, 200, 0, 1), record("c", 200, 300, 1, 2)),
              W(-1, -1));

    const ACNVSegment l = record("c", 0, 100, -1, -1, 0, 2);
    const ACNVSegment m = record("c", 100, 200, -1, -1, 2, 4);
    const ACNVSegment r = record("c", 200, 300, -1, -1, 4, 6);
    sitesAt({{5, 5}, {6, 4}, {5, 5}, {6, 4}, {5, 5}, {6, 4}}, {0.5, 0.4, 0.5, 0.4, 0.5, 0.4});
    EXPECT_EQ(alleleFractionWeights(af, l, m, r), W(0.5, 0.5));
    // Kolmogorov-Smirnov distances 0 and 1: all weight on the left.
    sitesAt({{5, 5}, {5, 5}, {5, 5}, {5, 5}, {9, 1}, {9, 1}}, {0.5, 0.5, 0.5, 0.5, 0.1, 0.1});
    EXPECT_EQ(alleleFractionWeights(af, l, m, r), W(1, 0));

    // One site each: the median differences of 1 / site fraction.
    const ACNVSegment l1 = record("c", 0, 100, -1, -1, 0, 1);
    const ACNVSegment m1 = record("c", 100, 200, -1, -1, 1, 2);
    const ACNVSegment r1 = record("c", 200, 300, -1, -1, 2, 3);
    struct Case {
        // The fractions are compared as reciprocals: 0.5, 0.25, 0.2 become 2, 4, 5, so hl = 2 - 4
        // = -2 and hr = 4 - 5 = -1, and the closer right side gets 2 / 3. With opposite signs the
        // whole weight goes to the side with the smaller difference, and to the right when they
        // are equal.
        std::vector<double> fractions;
        W weights;
    };
    const std::vector<Case> cases = {
        {{0.5, 0.25, 0.2}, W(1.0 / 3, 2.0 / 3)},  // hl -2, hr -1
        {{0.3, 0.25, 0.5}, W(1, 0)},              // opposite signs, |hl| < |hr|
        {{0.5, 0.25, 0.5}, W(0, 1)},              // opposite signs, equal sizes
        {{0.4, 0.4, 0.4}, W(0.5, 0.5)},           // both 0
    };
    for (const Case& c : cases) {
        sitesAt({{5, 5}, {5, 5}, {5, 5}}, c.fractions);
        const W w = alleleFractionWeights(af, l1, m1, r1);
        EXPECT_NEAR(w.first, c.weights.first, 1e-15) << c.fractions[0] << " " << c.fractions[2];
        EXPECT_NEAR(w.second, c.weights.second, 1e-15) << c.fractions[0] << " " << c.fractions[2];
    }
    // Without sites in the middle there is nothing to compare, so both weights are -1.
    EXPECT_EQ(alleleFractionWeights(af, l1, record("c", 100, 200), r1), W(-1, -1));
}

TEST(SegmentUnionTest, SetFromRecordsTakesTheSiteRanges) {
    UnionFixture f;
    f.snps({{"chr1", 50}, {"chr1", 150}, {"chr1", 250}, {"chr2", 10}}, {{0, 4}});
    Segments& s = *f.af.snpSegments;
    // Replaces the one segment set by snps. Ranges come from the record's indices, not its bounds:
    // the second record spans 200-300 and so the site at 250, but it has no range and gives an
    // empty segment.
    s.setFromRecords({record("chr1", 0, 200, -1, -1, 0, 2), record("chr1", 200, 300), record("chr2", 0, 20, -1, -1, 3, 4)});
    ASSERT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.segments[0]->start, 0);
    EXPECT_EQ(s.segments[0]->end, 2);
    EXPECT_EQ(s.segments[0]->values, (std::vector<double>{s.signal()[0], s.signal()[1]}));
    EXPECT_EQ(s.segments[1]->n, 0);
    EXPECT_TRUE(s.segments[1]->values.empty());
    EXPECT_EQ(s.segments[2]->contig, "chr2");
    EXPECT_EQ(s.segments[2]->values, (std::vector<double>{s.signal()[3]}));
}

}  // namespace
