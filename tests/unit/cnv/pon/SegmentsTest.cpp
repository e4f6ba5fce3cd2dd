/*
 * Takes copy-number segmentation from a target list and a signal to finished segments: preparing
 * the signal, splitting it by contig, undoing weak splits, calling gains and losses, and writing
 * and reading segment files. The splitting tests build targets with targetsOf and a rippled signal
 * with steps, then compare half-open index spans. A Segments object is driven in a fixed order:
 * setParameters where options matter, then prepare, then segment. Splitting draws from one global
 * random generator, so the order in which contigs are handled affects the result. The calling,
 * merging and file tests skip the splitting and load their segments from text through readBack.
 */
#include "algo/cnv/segment/Segments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/common/CnvStats.h"
#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "../../../support/TestUtil.h"

namespace {

using Target = IntervalList::Target;

// Targets of 100 bases, 1000 apart, on the contigs of runs ({contig, count}).
std::vector<const Target*> targetsOf(cnv::TargetStore& store, std::vector<std::pair<std::string, int>> runs) {
    // Positions restart at 0 on each contig and a contig's targets stay adjacent, so an index in
    // this list is also an index into the signal. The pointers come from the store, so the tests
    // declare it first and keep it alive while the targets are in use.
    std::vector<const Target*> out;
    for (const auto& [contig, count] : runs)
        for (int i = 0; i < count; ++i)
            out.push_back(store.add(contig, Locus(1000 * i), Locus(1000 * i + 100), contig + "_" + std::to_string(i)));
    return out;
}

// Levels with a small fixed ripple, so the noise estimate is not 0.
std::vector<double> steps(std::initializer_list<std::pair<int, double>> runs, double ripple = 0.02) {
    // The phase follows the index in the whole vector, not in the run, so the ripple carries on
    // across a level change and is the same on each run of the tests. Index 0 has sin(0) = 0 and
    // so equals its level exactly.
    std::vector<double> v;
    for (const auto& [count, level] : runs)
        for (int i = 0; i < count; ++i) v.push_back(level + ripple * std::sin(1.7 * double(v.size())));
    return v;
}

// Half-open range of target indexes: {0, 40} covers targets 0 to 39, and the next segment starts
// at 40.
struct Span {
    int start, end;
    bool operator==(const Span& o) const { return start == o.start && end == o.end; }
};
// Lets a failed comparison print its spans as [0,40) instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Span& s) { return os << "[" << s.start << "," << s.end << ")"; }

// Keeps only the bounds, so that expected results can be written as plain lists without building
// segments.
std::vector<Span> spans(const std::vector<std::unique_ptr<CBSSegment>>& segs) {
    std::vector<Span> out;
    for (const auto& s : segs) out.push_back({s->start, s->end});
    return out;
}

// Runs one full segmentation and returns the bounds. undo picks the method that takes splits back:
// "sdundo" reads undoSD, "prune" reads undoPrune, and an empty string keeps the splits as found.
std::vector<Span> segmentWith(const std::vector<const Target*>& targets, const std::vector<double>& signal,
                              const std::string& undo, double undoPrune, double undoSD) {
    // The constructor gets a bare pointer and no length, so the signal needs at least one value
    // per target.
    Segments s(targets, signal.data());
    s.setParameters(2, 1000, 25, 200, undo, 0.01, 0.05, 0.025, undoPrune, undoSD);
    // The first flag asks for outlier smoothing and the second for the log2 transform. Both are
    // off because the step signals are already on a log scale and their levels must stay as built.
    s.prepare(false, false);
    s.segment();
    return spans(s.segments);
}

// Of 1, 0, -2 and 4 only the first and last have a logarithm: log2 gives 0 and 2, and the targets
// shrink in step to chr1_0 and chr1_3. If the targets were not cut along with the values, later
// segments would get the wrong positions.
TEST(SegmentsTest, LogTransformDropsNonPositiveValuesWithTheirTargets) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 4}});
    const std::vector<double> mixed = {1, 0, -2, 4}, positive = {1, 2, 4, 8};
    Segments a(targets, mixed.data());
    a.prepare(false, true);
    ASSERT_EQ(a.count(), 2);
    EXPECT_EQ(a.signal()[0], 0.0);
    EXPECT_EQ(a.signal()[1], 2.0);
    ASSERT_EQ(a.targets().size(), 2u);
    EXPECT_EQ(a.targets()[1]->name, "chr1_3");
    Segments b(targets, positive.data());
    b.prepare(false, true);
    ASSERT_EQ(b.count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.signal()[i], double(i));
}

// Runs follow the order of the target list, so chr10 stays between chr1 and chr2. On a constant
// signal the neighbouring differences are 0, and so is the noise estimate.
TEST(SegmentsTest, ContigRunsAndAnEmptySignal) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 2}, {"chr10", 1}, {"chr2", 3}});
    const std::vector<double> v(6, 0.5);
    Segments s(targets, v.data());
    s.prepare(false, false);
    const std::vector<std::pair<std::string, int>> expect = {{"chr1", 2}, {"chr10", 1}, {"chr2", 3}};
    EXPECT_EQ(s.contigRuns, expect);
    EXPECT_EQ(s.trimmedSD, 0.0);

    // An empty signal makes prepare throw, yet contigRuns still holds a single entry with an empty
    // name and count 0.
    Segments empty({}, nullptr);
    EXPECT_THROW(empty.prepare(true, false), RuntimeError);
    ASSERT_EQ(empty.contigRuns.size(), 1u);
    EXPECT_EQ(empty.contigRuns[0], std::make_pair(std::string(), 0));
}

// The estimate comes from differences between neighbours, not from distances to a mean, so a level
// change adds only one large difference. For 0, 1, 0, 1 the three squared differences are 1, and
// half their mean is 0.5.
TEST(SegmentsTest, TrimmedStandardDeviation) {
    const std::vector<double> alternating = {0, 1, 0, 1};
    // Untrimmed: the mean square difference over two, no inflation.
    EXPECT_DOUBLE_EQ(cnv::trimmedStdDev(alternating.data(), 4, 0.0), std::sqrt(0.5));
    // One value has no neighbour to differ from, and the result is 0 rather than a division by
    // zero.
    EXPECT_EQ(cnv::trimmedStdDev(alternating.data(), 1, 0.025), 0.0);
    // Trimming drops the largest differences and inflates the rest.
    const std::vector<double> spiky = {0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 5, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1,
                                       0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1, 0, 0.1};
    // Two of the 39 differences are 5 and the other 37 are 0.1. Untrimmed, the estimate would be
    // about 0.80. The lower bound is what the 0.1 steps give without inflation, and the upper one
    // can only hold if both large differences were dropped.
    const double trimmed = cnv::trimmedStdDev(spiky.data(), int(spiky.size()), 0.025);
    EXPECT_GT(trimmed, 0.1 / std::sqrt(2.0));
    EXPECT_LT(trimmed, 0.2);
}

TEST(SegmentsTest, SmoothingMovesOutliersToTheirNeighbourhood) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 200}, {"chr2", 1}});
    std::vector<double> v = steps({{200, 0.0}});
    v[12] = 3.0;   // far above its neighbours
    v[20] = -3.0;  // far below
    v.push_back(0.7);  // a contig of one target
    Segments s(targets, v.data());
    s.prepare(true, false);
    // Taken from the raw values, outliers included, because smoothing needs its noise level before
    // it changes anything.
    const double sd = cnv::trimmedStdDev(v.data(), int(v.size()), 0.025);
    ASSERT_GT(sd, 0);
    // Median over the target and up to ten neighbours on either side, cut off at the ends of chr1
    // (indexes 0 to 199). For 12 that is indexes 2 to 22, so the window holds both outliers, which
    // hardly move a median of 21 values.
    auto hoodMedian = [&](int i) {
        std::vector<double> h(v.begin() + std::max(0, i - 10), v.begin() + std::min(199, i + 10) + 1);
        return cnv::median(h.data(), int(h.size()), true);
    };
    // An outlier is not set to the median itself but to two noise levels from it, on the side
    // where it lay.
    EXPECT_DOUBLE_EQ(s.signal()[12], hoodMedian(12) + 2 * sd);
    EXPECT_DOUBLE_EQ(s.signal()[20], hoodMedian(20) - 2 * sd);
    // With no neighbours the window is the value itself, so the median is 0.7, and the result
    // follows the same formula as a low outlier.
    EXPECT_DOUBLE_EQ(s.signal()[200], 0.7 - 2 * sd);
    // Indexes 5, 11 and 13 have the spike at 12 in their windows and still keep their exact
    // values. Index 199 is untouched by the 0.7 after it, which belongs to another contig.
    for (int i : {0, 5, 11, 13, 199}) EXPECT_EQ(s.signal()[i], v[size_t(i)]) << i;
    // The noise estimate is taken after smoothing.
    EXPECT_DOUBLE_EQ(s.trimmedSD, cnv::trimmedStdDev(s.signal(), 201, 0.025));
}

// In byte order "chr10" comes before "chr2", since '1' sorts before '2', although chr2 is first in
// the target list. The test repeats the work by hand in that order and expects identical spans, so
// a change in processing order or an extra reseed can show up as different splits.
TEST(SegmentsTest, ContigsAreSegmentedInByteWiseNameOrderFromOneReseed) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr2", 60}, {"chr10", 60}});
    // Mild steps: the permutation tests draw numbers.
    std::vector<double> v = steps({{30, 0.0}, {30, 0.25}}, 0.3);
    const std::vector<double> second = steps({{25, 0.2}, {35, -0.1}}, 0.3);
    v.insert(v.end(), second.begin(), second.end());
    Segments s(targets, v.data());
    s.setParameters(2, 1000, 25, 200, "", 0.05, 0.05, 0.025, 0.05, 3);
    s.prepare(false, false);
    MTRandom::global().random();  // the reseed makes earlier draws irrelevant
    s.segment();

    // A second object prepared in the same way supplies signal and parameters to segments built by
    // hand. Their ranges are indexes into the whole list: chr2 is 0 to 59 and chr10 is 60 to 119.
    Segments owner(targets, v.data());
    owner.setParameters(2, 1000, 25, 200, "", 0.05, 0.05, 0.025, 0.05, 3);
    owner.prepare(false, false);
    // One reseed comes before both contigs. chr2 then starts from the generator state that chr10
    // leaves behind, so these two calls must not be swapped.
    MTRandom::global().reseed(-1);
    auto chr10 = CBSSegment::segment(std::make_unique<CBSSegment>("chr10", &owner, 60, 120));
    auto chr2 = CBSSegment::segment(std::make_unique<CBSSegment>("chr2", &owner, 0, 60));
    // Results are listed in target order, chr2 first, although chr10 was computed first.
    std::vector<Span> expect = spans(chr2);
    for (const Span& sp : spans(chr10)) expect.push_back(sp);
    EXPECT_EQ(spans(s.segments), expect);
    EXPECT_EQ(s.segments.front()->contig, "chr2");
    for (const auto& seg : s.segments) {
        // The stored mean is back on the linear scale: the average is taken over the log2 values
        // and then raised with exp2, so an average of 0 becomes 1.
        double sum = 0;
        for (int i = seg->start; i < seg->end; ++i) sum += v[size_t(i)];
        EXPECT_DOUBLE_EQ(seg->mean, std::exp2(sum / seg->n));
    }
}

TEST(SegmentsTest, UndoBySDMergesStepsBelowTheThreshold) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 120}});
    const std::vector<double> v = steps({{40, 0.0}, {40, 0.3}, {40, 1.0}});
    // undoSD counts in units of this noise level, so the cases below are derived from it to give
    // thresholds near 0.5 and 2 whatever the ripple yields.
    const double sd = cnv::trimmedStdDev(v.data(), int(v.size()), 0.025);
    const std::vector<Span> three = {{0, 40}, {40, 80}, {80, 120}};
    // Fixes the starting point: without undo all three levels are found, so any missing split
    // below is the work of the undo step.
    ASSERT_EQ(segmentWith(targets, v, "", 0.05, 3), three);
    struct Case {
        double undoSD;
        // The jumps are 0.3 and 0.7. One noise level is below both, so nothing merges. Rounding
        // down gives a threshold just under 0.5, which joins the first two; their common level of
        // about 0.15 is then 0.85 from the last. Rounding up gives at least 2, which joins
        // everything.
        std::vector<Span> expect;
    } cases[] = {{1, three},
                 {std::floor(0.5 / sd), {{0, 80}, {80, 120}}},
                 {std::ceil(2 / sd), {{0, 120}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.undoSD);
        EXPECT_EQ(segmentWith(targets, v, "sdundo", 0.05, c.undoSD), c.expect);
        // The other method's option does nothing here.
        EXPECT_EQ(segmentWith(targets, v, "", 0.05, c.undoSD), three);
    }
}

TEST(SegmentsTest, PruneMergesTheCheapestNeighboursWithinTheTolerance) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 120}});
    const std::vector<double> v = steps({{40, 0.0}, {40, 0.1}, {40, 0.6}});
    const std::vector<Span> three = {{0, 40}, {40, 80}, {80, 120}};
    ASSERT_EQ(segmentWith(targets, v, "", 0.05, 3), three);
    // The fit's residual with the three levels and with the first two joined.
    auto rssOf = [&](const std::vector<Span>& parts) {
        double rss = 0;
        for (const Span& p : parts) {
            double sum = 0, ssq = 0;
            for (int i = p.start; i < p.end; ++i) {
                sum += v[size_t(i)];
                ssq += v[size_t(i)] * v[size_t(i)];
            }
            rss += ssq - sum * sum / (p.end - p.start);
        }
        return rss;
    };
    // How much worse the fit gets when the first two levels are joined, as a ratio to the
    // three-level fit. Both tolerances below are scaled from it, so they keep their place if the
    // ripple changes.
    const double r = rssOf({{0, 80}, {80, 120}}) / rssOf(three);
    ASSERT_GT(r, 1.5);
    // Joined when the cost lies between 1 + undoPrune and 1 + 2 undoPrune
    // times the residual; kept when it is beyond.
    EXPECT_EQ(segmentWith(targets, v, "prune", 0.75 * (r - 1), 3), (std::vector<Span>{{0, 80}, {80, 120}}));
    // With r = 9, for example, the factor 0.75 gives undoPrune 6 and limits of 7 and 13, which
    // enclose 9. The factor 0.4 gives 3.2 and limits of 4.2 and 7.4, so 9 is too costly and the
    // split stays.
    EXPECT_EQ(segmentWith(targets, v, "prune", 0.4 * (r - 1), 3), three);
}

// A segment file over targets, read back with signal.
std::unique_ptr<Segments> readBack(const testutil::TempDir& dir, const std::string& text,
                                   const std::vector<const Target*>& targets, const std::vector<double>& signal,
                                   const std::string& sample = "S1") {
    // The fixed name means a later call in the same folder replaces the text of an earlier one.
    // ReaderCases relies on this name when it builds its expected messages.
    return readCnvSegments(sample, dir.write("seg.txt", text), targets, signal.data());
}

// Rows match these seven tab-separated columns. Start is 1-based, so a target at 0 to 100 is
// written as 1 and 100. Segment_Mean is a linear ratio, and Segment_Call is +, - or 0.
const char kHeader[] = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";

TEST(SegmentsTest, CallsUseTheSpreadOfTheNeutralValues) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 8}});
    const std::vector<double> signal = {0.1, -0.1, 0.3, -0.3, 5, 0.05, -0.05, 0.2};
    testutil::TempDir dir;
    const std::string file = std::string(kHeader) +
                             "S1\tchr1\t1\t3100\t4\t1.000000\t0\n"
                             "S1\tchr1\t4001\t4100\t1\t32.000000\t0\n"
                             "S1\tchr1\t5001\t7100\t3\t1.100000\t0\n";
    // Neutral below log2 1.5: seven values (the 5 is not among them); the
    // threshold is their spread, about 0.2.
    auto segs = readBack(dir, file, targets, signal);
    // Holds segs by reference, so each use reads the calls left by the latest callSegments, which
    // replace the earlier ones.
    auto calls = [&segs]() {
        std::vector<int> c;
        for (const auto& s : segs->segments) c.push_back(s->call);
        return c;
    };
    // The means 1, 32 and 1.1 have log2 values of 0, 5 and about 0.14. Against a threshold of
    // about 0.2 only the second is called; at 0.08 the third is called too.
    segs->callSegments(std::log2(1.5), 10);
    std::vector<double> neutral = {0.1, -0.1, 0.3, -0.3, 0.05, -0.05, 0.2};
    ASSERT_GT(cnv::stdDev(neutral.data(), 7), std::log2(1.1));
    EXPECT_EQ(calls(), (std::vector<int>{0, 1, 0}));
    // A tight outlier cutoff keeps only 0.1, 0.05 and -0.05: a threshold of
    // about 0.08.
    segs->callSegments(std::log2(1.5), 0.5);
    EXPECT_EQ(calls(), (std::vector<int>{0, 1, 1}));

    // Fewer than two neutral values: threshold 0, every level has its sign.
    auto one = readBack(dir,
                        std::string(kHeader) + "S1\tchr1\t1\t100\t1\t0.500000\t0\n"
                                               "S1\tchr1\t1001\t6100\t6\t1.010000\t0\n"
                                               "S1\tchr1\t7001\t7100\t1\t2.000000\t0\n",
                        targets, signal);
    // The log2 means are -1, about 0.014 and 1. Only the first lies below -0.5, and it has a
    // single target; none lies below -5. Both cutoffs therefore end at threshold 0.
    one->callSegments(-0.5, 2);
    EXPECT_EQ(one->segments[0]->call, -1);
    EXPECT_EQ(one->segments[1]->call, 1);
    EXPECT_EQ(one->segments[2]->call, 1);
    one->callSegments(-5, 2);
    EXPECT_EQ(one->segments[0]->call, -1);
}

TEST(SegmentsTest, MergeNeutralSegmentsStaysWithinAContig) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 6}, {"chr2", 4}});
    std::vector<double> signal(10);
    for (int i = 0; i < 10; ++i) signal[size_t(i)] = i;
    testutil::TempDir dir;
    auto segs = readBack(dir,
                         std::string(kHeader) + "S1\tchr1\t1\t1100\t2\t1.0\t0\n"
                                                "S1\tchr1\t2001\t3100\t2\t1.0\t0\n"
                                                "S1\tchr1\t4001\t4100\t1\t2.0\t+\n"
                                                "S1\tchr1\t5001\t5100\t1\t1.0\t0\n"
                                                "S1\tchr2\t1\t100\t1\t1.0\t0\n"
                                                "S1\tchr2\t1001\t2100\t2\t1.5\t0\n"
                                                "S1\tchr2\t3001\t3100\t1\t0.5\t-\n",
                         targets, signal);
    segs->mergeNeutralSegments();
    // The neutral target at 5 stays apart from 0 to 3 because a gain lies between them, and from 6
    // because chr2 starts there. Within chr2 the neutral segments at 6 and at 7 to 8 become one.
    EXPECT_EQ(spans(segs->segments), (std::vector<Span>{{0, 4}, {4, 5}, {5, 6}, {6, 9}, {9, 10}}));
    EXPECT_EQ(segs->segments[0]->values, (std::vector<double>{0, 1, 2, 3}));
    EXPECT_EQ(segs->segments[3]->n, 3);
    EXPECT_EQ(segs->segments[3]->mean, 1.0);  // the first keeps its mean
}

TEST(SegmentFileTest, WritesContigByContigAndReadsBack) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 4}, {"chr2", 3}});
    const std::vector<double> signal = {0, 0, 1, 1, 0, -1, -1};
    testutil::TempDir dir;
    const std::string text = std::string(kHeader) +
                             "S1\tchr1\t1\t1100\t2\t1.000000\t0\n"
                             "S1\tchr1\t2001\t3100\t2\t2.000000\t+\n"
                             "S1\tchr2\t1\t100\t1\t1.000000\t0\n"
                             "S1\tchr2\t1001\t2100\t2\t0.500000\t-\n";
    auto segs = readBack(dir, text, targets, signal);
    // A mean with more digits than the file keeps, so that the rounding on write can be seen.
    segs->segments[0]->mean = 1.23456789;
    const std::string out = dir.file("out.txt");
    // chrM has no segments here and adds no rows; a listed contig may be empty.
    segs->write(out, "S1", {"chr1", "chrM", "chr2"});
    // write only stages its output, and the file appears under its final name after the commit, so
    // this must come before reading it.
    ASSERT_TRUE(commitRunOutputs());
    std::string expect = text;
    // find returns the first match, which is the mean of the first row. The later row with the
    // same text must stay as it is.
    expect.replace(expect.find("1.000000"), 8, "1.234568");
    EXPECT_EQ(testutil::readFile(out), expect);
    auto again = readCnvSegments("S1", out, targets, signal.data());
    ASSERT_EQ(again->segments.size(), 4u);
    // Six decimals, then single precision.
    EXPECT_EQ(again->segments[0]->mean, double(1.234568f));
    EXPECT_NE(again->segments[0]->mean, 1.23456789);
    EXPECT_EQ(again->segments[1]->call, 1);
    EXPECT_EQ(again->segments[3]->call, -1);
    EXPECT_EQ(again->segments[3]->values, (std::vector<double>{-1, -1}));

    // Written in another contig order, the file no longer follows the list.
    const std::string swapped = dir.file("swapped.txt");
    segs->write(swapped, "S1", {"chr2", "chr1"});
    ASSERT_TRUE(commitRunOutputs());
    // The reader walks the target list alongside the rows, so a first row on chr2 meets a chr1
    // target and is rejected.
    EXPECT_THROW(readCnvSegments("S1", swapped, targets, signal.data()), RuntimeError);

    // A contig the list lacks is an error naming it, and nothing is written.
    const std::string partial = dir.file("partial.txt");
    try {
        segs->write(partial, "S1", {"chr1"});
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("contig chr2"), std::string::npos) << e.what();
    }
    // Committing after the failure shows that the broken write left nothing staged that could
    // still appear under the final name.
    commitRunOutputs();
    EXPECT_FALSE(std::ifstream(partial).good());
}

// The three targets span 1 to 2100 in file coordinates. A row must name the contig, the 1-based
// start of its first target, the end of its last one and the count between them; a disagreement in
// any of these gives the one mismatch message.
TEST(SegmentFileTest, ReaderCases) {
    cnv::TargetStore store;
    const auto targets = targetsOf(store, {{"chr1", 3}});
    const std::vector<double> signal = {1, 2, 3};
    const std::string mismatch = "Interval list contig/start/end locus does not match those in the CNV result file.";
    // Ends with a tab so that each case can append its own call field.
    const std::string ok = "S1\tchr1\t1\t2100\t3\t1.5\t";
    struct Case {
        const char* what;
        std::string text;
        // {path} stands for the name of the segment file, which is known only once the folder
        // exists.
        std::string error;  // empty: reads, with calls
        // A call counts only as a single + or -, so "+1" reads as 0.
        std::vector<int> calls;
    } cases[] = {
        {"header only", kHeader, "", {}},
        {"comment lines", "# a\n" + std::string(kHeader) + "#b\n" + ok + "+\n#c\n", "", {1}},
        {"calls other than a lone sign", ok + "+1\n", "", {0}},
        {"minus", ok + "-\n", "", {-1}},
        {"no header, hex start", "S1\tchr1\t0x1\t2100\t3\t1\t0\n", "", {0}},
        {"trailing empty line", ok + "+\n\n", "CNV result file {path} is ill-formed.", {}},
        {"six fields", "S1\tchr1\t1\t2100\t3\t1.5\n", "CNV result file {path} is ill-formed.", {}},
        {"empty start", "S1\tchr1\t\t2100\t3\t1.5\t0\n", "CNV result file {path} is ill-formed.", {}},
        {"start with a tail", "S1\tchr1\t1x\t2100\t3\t1.5\t0\n", "CNV result file {path} is ill-formed.", {}},
        {"count with a tail", "S1\tchr1\t1\t2100\t3x\t1.5\t0\n", "CNV result file {path} is ill-formed.", {}},
        {"mean not a number", "S1\tchr1\t1\t2100\t3\tnan\t0\n", "CNV result file {path} is ill-formed.", {}},
        {"other sample", "S2\tchr1\t1\t2100\t3\t1.5\t0\n", "Sample name of the CNV result file {path} does not match.",
         {}},
        {"other contig", "S1\tchr2\t1\t2100\t3\t1.5\t0\n", mismatch, {}},
        {"0-based start", "S1\tchr1\t0\t2100\t3\t1.5\t0\n", mismatch, {}},
        {"wrong end", "S1\tchr1\t1\t2000\t3\t1.5\t0\n", mismatch, {}},
        {"no targets", "S1\tchr1\t1\t2100\t0\t1.5\t0\n", mismatch, {}},
        {"negative count", "S1\tchr1\t1\t2100\t-2\t1.5\t0\n", mismatch, {}},
        {"past the list", "S1\tchr1\t1\t2100\t3\t1.5\t0\nS1\tchr1\t2001\t2100\t1\t1\t0\n", mismatch, {}},
    };
    testutil::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An expected error that is empty means the text must load; such a case ends here and does
        // not reach the error check.
        if (c.error.empty()) {
            auto segs = readBack(dir, c.text, targets, signal);
            std::vector<int> calls;
            for (const auto& s : segs->segments) calls.push_back(s->call);
            EXPECT_EQ(calls, c.calls);
            continue;
        }
        try {
            readBack(dir, c.text, targets, signal);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            std::string want = c.error;
            const size_t at = want.find("{path}");
            // 6 is the length of "{path}". The whole message is compared afterwards, not just a
            // part of it.
            if (at != std::string::npos) want.replace(at, 6, dir.file("seg.txt"));
            EXPECT_EQ(e.what(), want);
        }
    }
    // A file that cannot be opened raises InvalidArgument, a different type from the RuntimeError
    // used for bad content.
    try {
        readCnvSegments("S1", dir.file("missing.txt"), targets, signal.data());
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "Failed to open file segment file.");
    }
}

}  // namespace
