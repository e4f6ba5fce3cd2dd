// Partitions, key labels, depth bins, the statistics aggregate and the report
// formulas of the depth-of-coverage algo, and its gene list.
#include <gtest/gtest.h>

#include "algo/metrics/CoverageStats.h"
#include "algo/metrics/GeneList.h"
#include "readdata/bam/ReadFileHeader.h"
#include "../../support/TestUtil.h"

namespace {

// The masks are sums of bits: sample 1, readgroup 2, library 4, platform 8 and center 16, so all
// four combinable names together give 1 + 4 + 8 + 16 = 29. The order of the names does not matter,
// their case does. One trailing comma is accepted, while an empty item before another name gives
// -1. A read group cannot be combined with anything, which has its own code, -2.
TEST(CoveragePartitionTest, ParsesValues) {
    struct Case {
        const char* value;
        int rc;
        // A mask of -1 marks a refused value, after which the set must still be empty.
        int mask;
    } cases[] = {
        {"sample", 0, 1},
        {"readgroup", 0, 2},
        {"sample,library,platform,center", 0, 29},
        {"library,sample", 0, 5},
        {"sample,", 0, 1},
        {"", -1, -1},  // an empty value names no partition
        {"sample,readgroup", -2, -1},
        {"readgroup,center", -2, -1},
        {"Sample", -1, -1},
        {",sample", -1, -1},
        {"sample,,library", -1, -1},
    };
    for (const Case& c : cases) {
        std::set<int> masks;
        EXPECT_EQ(parsePartitionValue(c.value, masks), c.rc) << c.value;
        if (c.mask >= 0)
            EXPECT_EQ(masks, std::set<int>{c.mask}) << c.value;
        else
            EXPECT_TRUE(masks.empty()) << c.value;
    }
    // Several values add up in one set, and a repeated one is kept once.
    std::set<int> masks;
    parsePartitionValue("library", masks);
    parsePartitionValue("sample", masks);
    parsePartitionValue("sample", masks);
    EXPECT_EQ(masks, (std::set<int>{1, 4}));
}

// Names join the set bits in ascending order. Labels always open with the sample, even where the
// mask lacks its bit, and write null for an attribute the read group does not have.
TEST(CoveragePartitionTest, NamesAndLabels) {
    EXPECT_EQ(partitionName(1), "sample");
    EXPECT_EQ(partitionName(5), "sample_library");
    EXPECT_EQ(partitionName(2), "readgroup");
    EXPECT_EQ(partitionName(24), "platform_center");
    EXPECT_EQ(partitionName(0), "");

    std::vector<ReadGroup> rgs(4);
    const char* ids[] = {"RG1", "RG2", "RG3", "RG4"};
    for (int i = 0; i < 4; ++i) rgs[size_t(i)].id = ids[i];
    rgs[0].sample = "S1", rgs[0].library = "L1", rgs[0].platform = "P1";
    rgs[1].sample = "S2", rgs[1].library = "L1";
    rgs[2].sample = "S1", rgs[2].library = "L2", rgs[2].center = "C";
    rgs[3].library = "L3";
    PartitionNames names;
    // Gives one key per read group in the order of the input, so keys[0] belongs to RG1 and
    // keys[3] to RG4.
    names.build(rgs);
    EXPECT_EQ(names.label(names.keys[0], 1), "S1");
    EXPECT_EQ(names.label(names.keys[0], 2), "S1_rg_RG1");
    // 13 is 1 + 4 + 8: sample, library and platform.
    EXPECT_EQ(names.label(names.keys[0], 13), "S1_lb_L1_pl_P1");
    EXPECT_EQ(names.label(names.keys[1], 16), "S2_cn_null");
    EXPECT_EQ(names.label(names.keys[3], 5), "null_lb_L3");
    // Mask 0, which has an empty name, is still labelled with the sample.
    EXPECT_EQ(names.label(names.keys[2], 0), "S1");

    // Library L1 is shared by S1 and S2: one key, labelled after RG1. Absent
    // attributes sort first.
    PartitionKeys library(4, names.keys);
    ASSERT_EQ(library.keys.size(), 3u);
    EXPECT_EQ(names.label(library.keys[0], 4), "S1_lb_L1");
    EXPECT_EQ(library.keyOfReadGroup, (std::vector<int32_t>{0, 0, 1, 2}));
    PartitionKeys sample(1, names.keys);
    // The keys are null, S1 and S2 in that order. RG1 and RG3 therefore map to 1, RG2 to 2, and
    // RG4, which has no sample, to 0.
    ASSERT_EQ(sample.keys.size(), 3u);
    EXPECT_EQ(names.label(sample.keys[0], 1), "null");
    EXPECT_EQ(sample.keyOfReadGroup, (std::vector<int32_t>{1, 2, 1, 0}));
    // Mask 0 tells no read groups apart, so all four fall under a single key.
    PartitionKeys all(0, names.keys);
    EXPECT_EQ(all.keys.size(), 1u);
    EXPECT_EQ(all.keyOfReadGroup, (std::vector<int32_t>{0, 0, 0, 0}));
}

// Both ends are included: range(0, 500) has 501 values.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

TEST(DepthHistogramTest, Bounds) {
    struct Case {
        int low, high, bins;
        bool log;
        std::vector<int> bounds;
        int binsAfter;
    } cases[] = {
        {1, 500, 499, true, range(0, 500), 499},
        {0, 500, 499, true, range(0, 500), 499},
        {1, 100, 10, false, {0, 1, 11, 21, 31, 41, 51, 60, 70, 80, 90, 100}, 10},
        {0, 5, 10, false, {0, 1, 2, 3, 4, 5}, 5},
        {0, 40, 7, false, {0, 6, 11, 17, 23, 29, 34, 40}, 7},
        // Log bins growing past the top before the top is appended.
        {1, 5, 10, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 5}, 10},
        {1, 1000, 4, true, {0, 1, 2, 6, 32, 1000}, 4},
    };
    for (const Case& c : cases) {
        DepthHistogram h;
        // build() changes its bin count argument, so it gets a copy and the case stays intact for
        // the messages.
        int bins = c.bins;
        ASSERT_TRUE(h.build(c.low, c.high, bins, c.log));
        EXPECT_EQ(h.bounds(), c.bounds) << c.low << " " << c.high << " " << c.bins;
        EXPECT_EQ(bins, c.binsAfter);
        const int last = int(h.bins()) - 1;
        // Depth 0 and negative depths share the first bin, and whatever lies at or above the top
        // shares the last.
        EXPECT_EQ(h.bin(0), 0);
        EXPECT_EQ(h.bin(-4), 0);
        EXPECT_EQ(h.bin(c.high), last);
        EXPECT_EQ(h.bin(c.high + 1000000), last);
        // Every depth below the top lies in the bin whose bound is the
        // largest at or below it among the bounds before it.
        for (int d = 0; d < c.high; ++d) {
            const int b = h.bin(d);
            ASSERT_GE(d, c.bounds[size_t(b)]) << d;
            // The upper limit is checked only against a larger bound that follows. That leaves out
            // the end of the list and the descending pair 10, 5 of the log case.
            if (size_t(b + 1) < c.bounds.size() && c.bounds[size_t(b + 1)] > c.bounds[size_t(b)]) {
                ASSERT_LT(d, c.bounds[size_t(b + 1)]) << d;
            }
        }
    }
}

// Builds the statistics of one key as if each entry of depths were one locus.
KeyDepthStats stats(const DepthHistogram& h, const std::vector<int>& depths) {
    KeyDepthStats s;
    s.counts.assign(h.bins(), 0);
    // Only the address is stored, so the histogram must outlive the result.
    s.histogram = &h;
    for (int d : depths) {
        ++s.counts[size_t(h.bin(d))];
        ++s.loci;
        // The sum takes the real depth, not the bin: 500, 700 and 900 share the last bin but add
        // 2100.
        s.depthSum += d;
    }
    return s;
}

// The formulas add 1e-12 to percentages and to the mean of a non-zero locus count.
// EXPECT_DOUBLE_EQ allows only 4 units in the last place, far less than that at 100, so the
// expected values must include it.
TEST(CoverageFormulaTest, QuantilesPercentagesMeans) {
    DepthHistogram h;
    int bins = 499;
    ASSERT_TRUE(h.build(1, 500, bins, true));
    const KeyDepthStats even = stats(h, std::vector<int>(10, 30));
    // The quantile reports the bound above the bin it lands in, hence 31 for depth 30, whereas
    // intervalMedian below reports 30 itself.
    EXPECT_EQ(granularQuantile(even, 0.25), "31");
    EXPECT_EQ(granularQuantile(even, 0.5), "31");
    EXPECT_EQ(granularQuantile(even, 0.75), "31");
    EXPECT_DOUBLE_EQ(percentAbove(even, h, 15), 100.0 + 1e-12);
    EXPECT_DOUBLE_EQ(percentAbove(even, h, 31), 1e-12);
    EXPECT_EQ(intervalMedian(even, h), 30);
    const KeyDepthStats deep = stats(h, {500, 700, 900});
    // The last bin has no bound above it, so the quantile is written as greater than the top.
    EXPECT_EQ(granularQuantile(deep, 0.5), ">500");
    EXPECT_EQ(intervalMedian(deep, h), 500);
    // With 8 loci the quartiles need 2, 4 and 6 of them. The running count gets there at depths 1,
    // 3 and 10, reported as 2, 4 and 11.
    const KeyDepthStats mixed = stats(h, {0, 1, 2, 3, 10, 10, 10, 40});
    EXPECT_EQ(granularQuantile(mixed, 0.25), "2");
    EXPECT_EQ(granularQuantile(mixed, 0.5), "4");
    EXPECT_EQ(granularQuantile(mixed, 0.75), "11");
    EXPECT_EQ(intervalMedian(mixed, h), 3);
    // The threshold itself counts: 10, 10, 10 and 40 are 4 of 8 loci, or 50 %.
    EXPECT_DOUBLE_EQ(percentAbove(mixed, h, 10), 50.0 + 1e-12);
    EXPECT_DOUBLE_EQ(percentAbove(mixed, h, -5), 100.0 + 1e-12);
    // No loci, no counts and no histogram: the results must still be defined, without a division
    // by zero.
    const KeyDepthStats none;
    EXPECT_EQ(granularQuantile(none, 0.5), "1");
    EXPECT_DOUBLE_EQ(percentAbove(none, h, 15), 1e-12);
    EXPECT_EQ(meanDepth(0, 0), 0);
    EXPECT_DOUBLE_EQ(meanDepth(30, 4), 7.5 + 1e-12);
    // Each entry becomes the sum of itself and those after it: 3, then 2 + 3, then 1 + 5.
    EXPECT_EQ(reverseCumulative({1, 2, 3}), (std::vector<int64_t>{6, 5, 3}));

    // Each call adds one locus with a value per key. The values are ranked from high to low and
    // row r counts the one of rank r, so 3, 40, 0 goes in as 40, 3, 0. The last row then holds 0
    // from the first call and 5 from the second.
    std::vector<KeyCountHistogram> matrix;
    int64_t values[] = {3, 40, 0};
    addRankedValues(matrix, 3, h, values, 3);
    int64_t more[] = {5, 5, 5};
    addRankedValues(matrix, 3, h, more, 3);
    ASSERT_EQ(matrix.size(), 3u);
    EXPECT_EQ(matrix[0].counts[40], 1);
    EXPECT_EQ(matrix[1].counts[3], 1);
    EXPECT_EQ(matrix[2].counts[0], 1);
    EXPECT_EQ(matrix[2].counts[5], 1);
    EXPECT_EQ(matrix[2].total, 2);
}

TEST(CoverageStatsTest, MergeCopiesIntoEmptyAndPads) {
    DepthHistogram h;
    int bins = 499;
    ASSERT_TRUE(h.build(1, 500, bins, true));
    PartitionKey k1, k2;
    // The keys differ in this one id, which is enough to keep them apart in the map.
    k1.ids[0] = 0;
    k2.ids[0] = 1;
    CoverageStats a;
    a.loci = 3;
    a.depthSum = 12;
    a.partition(1)[k1] = stats(h, {2, 4, 6});
    a.partition(1)[k2] = stats(h, {0, 0, 0});
    // Only row 0 is filled. Row 1 stays without counts, and the merge must still carry it over.
    a.keyCounts[1].resize(2);
    a.keyCounts[1][0].counts = {1, 2};
    a.keyCounts[1][0].total = 3;
    a.keyCounts[1][0].histogram = &h;

    CoverageStats empty;
    empty.merge(a);
    EXPECT_EQ(empty.loci, 3);
    EXPECT_EQ(empty.depthSum, 12);
    ASSERT_EQ(empty.perKey.at(1).size(), 2u);
    EXPECT_EQ(empty.perKey.at(1).at(k1).counts, a.perKey.at(1).at(k1).counts);
    // The pointer is carried over, so merged statistics go on referring to the histogram of their
    // source.
    EXPECT_EQ(empty.perKey.at(1).at(k1).histogram, &h);
    EXPECT_EQ(empty.perKey.at(1).at(k1).depthSum, 12);
    EXPECT_EQ(empty.keyCounts.at(1).size(), 2u);
    EXPECT_EQ(empty.keyCounts.at(1)[0].counts, (std::vector<int64_t>{1, 2}));

    // This side is longer in both directions, with 3 rows against 2 and 4 counts against 2.
    // Missing places count as 0: {1, 2} plus {1, 1, 1, 7} is {2, 3, 1, 7}.
    CoverageStats b;
    b.keyCounts[1].resize(3);
    b.keyCounts[1][0].counts = {1, 1, 1, 7};
    b.keyCounts[1][0].total = 10;
    // The opposite case, one count against a full row. It adds to bin 0, 3 + 5 = 8, and the longer
    // row must keep its length.
    KeyDepthStats shortCounts;
    shortCounts.counts = {5};
    shortCounts.loci = 5;
    b.partition(1)[k2] = shortCounts;
    empty.merge(b);
    EXPECT_EQ(empty.keyCounts.at(1).size(), 3u);
    EXPECT_EQ(empty.keyCounts.at(1)[0].counts, (std::vector<int64_t>{2, 3, 1, 7}));
    EXPECT_EQ(empty.keyCounts.at(1)[0].total, 13);
    EXPECT_EQ(empty.perKey.at(1).at(k2).counts[0], 8);
    EXPECT_EQ(empty.perKey.at(1).at(k2).loci, 8);
    EXPECT_EQ(empty.perKey.at(1).at(k2).counts.size(), h.bins());
}

// One RefSeq-style line.
std::string transcript(const char* name, const char* contig, int start, int end, int cdsStart, int cdsEnd,
                       const char* starts, const char* ends, const char* gene, int exons = 2,
                       const char* cds = "cmpl\tcmpl", const char* frames = "0,0,", const char* extra = "") {
    char buf[512];
    // Writes 16 columns. The cds argument fills two of them through its embedded tab, and extra
    // follows the frames directly, so it has to bring its own tab.
    snprintf(buf, sizeof(buf), "0\t%s\t%s\t+\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t0\t%s\t%s\t%s%s\n", name, contig, start,
             end, cdsStart, cdsEnd, exons, starts, ends, gene, cds, frames, extra);
    return buf;
}

// Two of the six transcripts are dropped: t3, whose coding range is empty (150 to 150), and t4,
// whose status is none. t2 shows that missing trailing commas, an incmpl status and a 17th column
// are accepted. That leaves t1, t2, t5 and t6 with two exons each.
TEST(GeneListTest, LoadsAndFinds) {
    testutil::TempDir dir;
    const std::string table = "#bin\tname\n" +
                              transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,500,", "G1") +
                              transcript("t2", "c1", 100, 500, 120, 480, "100,300", "200,500", "G1", 2, "incmpl\tcmpl",
                                         "0,0", "\textra") +
                              transcript("t3", "c1", 150, 350, 150, 150, "150,300,", "200,350,", "NC") +
                              transcript("t4", "c1", 150, 350, 160, 340, "150,300,", "200,350,", "G2", 2,
                                         "none\tcmpl") +
                              transcript("t5", "c1", 400, 900, 410, 890, "400,800,", "450,900,", "G3") +
                              transcript("t6", "c1", 100, 500, 120, 480, "120,300,", "190,500,", "G1");
    GeneList genes;
    ASSERT_TRUE(genes.load(dir.write("genes.txt", table)));
    ASSERT_EQ(genes.geneCount(), 2u);
    EXPECT_EQ(genes.gene(0).name, "G1");
    EXPECT_EQ(genes.gene(1).name, "G3");
    EXPECT_EQ(genes.transcriptCount(), 4u);
    EXPECT_EQ(genes.exonCount(), 8u);
    EXPECT_EQ(genes.findGenes("c1", 150, 160, false), (std::vector<int>{0}));
    // With the last argument true the gene is repeated for each hit, here through t1, t2 and t6.
    EXPECT_EQ(genes.findGenes("c1", 150, 160, true), (std::vector<int>{0, 0, 0}));
    // An intron only.
    EXPECT_TRUE(genes.findGenes("c1", 210, 290, false).empty());
    EXPECT_EQ(genes.findGenes("c1", 420, 430, false), (std::vector<int>{0, 1}));
    EXPECT_TRUE(genes.findGenes("c2", 100, 500, false).empty());
    // Exon ends are exclusive: 199 to 200 still touches t1 and t2, whose first exons end at 200,
    // but not t6, which ends at 190. Starting at 200 finds nothing.
    EXPECT_EQ(genes.findTranscripts("c1", 199, 200).size(), 2u);
    EXPECT_TRUE(genes.findTranscripts("c1", 200, 201).empty());
}

TEST(GeneListTest, RefusesMalformedTables) {
    testutil::TempDir dir;
    const std::string good = transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,500,", "G1");
    // Cutting at the last tab removes the frames and leaves 15 columns.
    std::string fifteen = good.substr(0, good.rfind('\t')) + "\n";
    const std::string cases[] = {
        fifteen,
        "\n",
        transcript("t1", "c1", 100, 500, 120, 480, "100", "200", "G1", 2),
        transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,500,", "G1", 2, "cmpl\tdone"),
        transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,500,", "G1", 2, "cmpl\tcmpl", "0"),
        "x\t" + good.substr(good.find('\t') + 1),
        transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,500,", "G1", -1),
        // Exon starts, ends and frames that are no numbers.
        transcript("t1", "c1", 100, 500, 120, 480, "100,3x0,", "200,500,", "G1"),
        transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,,500,", "G1"),
        transcript("t1", "c1", 100, 500, 120, 480, "100,300,", "200,500,", "G1", 2, "cmpl\tcmpl", "0,x,"),
    };
    for (const std::string& bad : cases) {
        GeneList genes;
        // The bad line follows a good one, so a single malformed line must fail the whole load.
        EXPECT_FALSE(genes.load(dir.write("bad.txt", good + bad))) << bad;
    }
    GeneList missing;
    EXPECT_FALSE(missing.load(dir.file("absent.txt")));
    std::vector<int> v;
    EXPECT_TRUE(parseIntList("5,6,", v));
    EXPECT_EQ(v, (std::vector<int>{5, 6}));
    // The same vector is used again: parsing replaces its content instead of appending.
    EXPECT_TRUE(parseIntList("5,6", v));
    EXPECT_EQ(v, (std::vector<int>{5, 6}));
    // Every item has to be a plain decimal number in full, so a blank, a trailing letter, an empty
    // item in the middle or a hex prefix is refused.
    for (const char* text : {"5,x,", "5,6x,", "5,,6", "5, 6", "5,0x10,"}) EXPECT_FALSE(parseIntList(text, v)) << text;
}

}  // namespace
