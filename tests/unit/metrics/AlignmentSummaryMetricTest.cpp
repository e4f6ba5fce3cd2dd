// The alignment summary of one category and the multi-category table.
#include <gtest/gtest.h>

#include "algo/metrics/AlignmentStat.h"
#include "algo/metrics/AlignmentSummaryMetric.h"
#include "MetricsTestUtil.h"

using metricstest::field;
using metricstest::iTag;
using metricstest::read;
using metricstest::sections;
using readtest::RecordSpec;

namespace {

// Columns of the summary row (without the category column).
enum {
    // The values are the 0-based positions of the tab-separated fields, so the order must follow
    // the written row exactly; a column added in between shifts all later ones. In the
    // multi-category table the category comes first and each position is one higher.
    TOTAL_READS, PF_READS, PCT_PF_READS, PF_NOISE_READS, PF_READS_ALIGNED, PCT_PF_READS_ALIGNED, PF_ALIGNED_BASES,
    PF_HQ_ALIGNED_READS, PF_HQ_ALIGNED_BASES, PF_HQ_ALIGNED_Q20_BASES, PF_HQ_MEDIAN_MISMATCHES, PF_MISMATCH_RATE,
    PF_HQ_ERROR_RATE, PF_INDEL_RATE, MEAN_READ_LENGTH, READS_ALIGNED_IN_PAIRS, PCT_READS_ALIGNED_IN_PAIRS,
    BAD_CYCLES, STRAND_BALANCE, PCT_CHIMERAS, PCT_ADAPTER
};

// The text repeats every four bases, so the base at locus 100 + i is the letter i % 4 of ACGT, and
// a read ACGTACGT placed at 100 matches exactly.
const std::string kRef = "ACGTACGTACGTACGTACGTACGTACGTACGT";  // positions 100..131

// Holds one builder and the single metric made from it. The builder must be declared first:
// members are initialised in order of declaration, and metric calls builder.create().
struct Summary {
    AlignmentSummaryMetricBuilder builder;
    std::unique_ptr<ReadMetrics> metric;
    explicit Summary(std::vector<std::string> adapters = {}, bool bisulfite = false, bool hasRef = true)
        : builder(adapters, hasRef, 100000, bisulfite), metric(builder.create()) {}
    void add(const RecordSpec& s, const std::string& ref = kRef, Locus refStart = 100) {
        // The read is a temporary that ends with this statement, so whatever the metric needs from
        // it must be taken during the call.
        metric->handleRead(*read(s), ref, refStart);
    }
    std::string value(int column) { return field(sections(*metric)[0][1], size_t(column)); }
};

// One M operation spans the whole sequence from locus 100, so base i of seq is compared with
// kRef[i] and each differing letter is one mismatch.
RecordSpec mapped(const std::string& seq, uint16_t flag = 0, uint8_t mapq = 60) {
    RecordSpec s("r", flag, 0, 100, std::to_string(seq.size()) + "M");
    s.seq = seq;
    s.mapq = mapq;
    return s;
}

// The default flags mean paired, mate on the reverse strand and first of pair, with both reads on
// the same reference. Leaving out 0x20 puts both on the forward strand.
RecordSpec pairRead(int32_t isize, uint16_t flag = 0x1 | 0x20 | 0x40, std::string aux = "", int32_t mtid = 0,
                    int32_t mpos = 300) {
    RecordSpec s("p", flag, 0, 100, "8M", mtid, mpos, isize);
    s.seq = kRef.substr(0, 8);
    s.aux = aux;
    return s;
}

}  // namespace

TEST(AlignmentSummaryMetricTest, EmptyCategoryWritesZeros) {
    // No read is handled, so the ratios have nothing to divide by; they must print as 0.000000 and
    // not as nan.
    Summary m;
    const auto out = sections(*m.metric);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][1], "0\t0\t0.000000\t0\t0\t0.000000\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t0.000000\t"
                         "0.000000\t0\t0.000000\t0\t0.000000\t0.000000\t0.000000");
}

TEST(AlignmentSummaryMetricTest, CountsMismatchesLowerCaseAndBisulfite) {
    // Each read has 8 aligned bases, so one mismatch gives 1 / 8 = 0.125. Bisulfite treatment
    // turns C into T, which shows as G read as A on the reverse strand; only the change that fits
    // the read's strand is forgiven.
    struct Case {
        const char* what;
        std::string seq;
        uint16_t flag;
        bool bisulfite;
        std::string ref;
        const char* aligned;
        const char* rate;
    };
    std::string lower = kRef;
    for (char& c : lower) c = char(tolower(c));
    const std::vector<Case> cases = {
        {"exact", "ACGTACGT", 0, false, kRef, "8", "0.000000"},
        {"lower-case reference", "ACGTACGT", 0, false, lower, "8", "0.000000"},
        {"one mismatch", "ACGAACGT", 0, false, kRef, "8", "0.125000"},
        // Reference C read as T on the forward strand.
        {"C>T without bisulfite", "ATGTACGT", 0, false, kRef, "8", "0.125000"},
        {"C>T with bisulfite", "ATGTACGT", 0, true, kRef, "8", "0.000000"},
        {"G>A reverse with bisulfite", "ACATACGT", 0x10, true, kRef, "8", "0.000000"},
        {"C>T reverse with bisulfite", "ATGTACGT", 0x10, true, kRef, "8", "0.125000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Summary m({}, c.bisulfite);
        m.add(mapped(c.seq, c.flag), c.ref);
        EXPECT_EQ(m.value(PF_ALIGNED_BASES), c.aligned);
        EXPECT_EQ(m.value(PF_MISMATCH_RATE), c.rate);
    }
}

TEST(AlignmentSummaryMetricTest, HighQualityNeedsMapq20) {
    Summary m;
    m.add(mapped("ACGAACGT", 0, 19));
    EXPECT_EQ(m.value(PF_HQ_ALIGNED_READS), "0");
    // With no read of high mapping quality the rate has no bases to divide by and is 0, while the
    // general mismatch rate still sees the mismatch.
    EXPECT_EQ(m.value(PF_HQ_ERROR_RATE), "0.000000");
    EXPECT_EQ(m.value(PF_MISMATCH_RATE), "0.125000");
    Summary hq;
    hq.add(mapped("ACGAACGT", 0, 20));
    hq.add(mapped("ACGTACGT", 0, 255));
    EXPECT_EQ(hq.value(PF_HQ_ALIGNED_READS), "2");
    EXPECT_EQ(hq.value(PF_HQ_ALIGNED_Q20_BASES), "16");
    // The two reads have 1 mismatch in 16 bases, 1 / 16 = 0.0625. The median is taken over
    // mismatches per read, here 1 and 0, which gives 0.5. A mapping quality of 255 counts as high.
    EXPECT_EQ(hq.value(PF_HQ_ERROR_RATE), "0.062500");
    EXPECT_EQ(hq.value(PF_HQ_MEDIAN_MISMATCHES), "0.500000");
}

TEST(AlignmentSummaryMetricTest, MedianOfHistogram) {
    // Pairs of value and count in rising order of value. {0, 3}, {2, 1} stands for 0, 0, 0, 2 with
    // median 0; an even total averages the two middle values, so 100 and 101 give 100.5 and must
    // not be cut to an integer.
    typedef std::vector<std::pair<int64_t, int64_t>> H;
    const std::vector<std::pair<H, double>> cases = {
        {{}, 0}, {{{7, 1}}, 7}, {{{0, 3}, {2, 1}}, 0}, {{{1, 1}, {3, 1}}, 2}, {{{1, 1}, {2, 1}, {9, 1}}, 2},
        {{{100, 1}, {101, 1}}, 100.5},
    };
    for (const auto& c : cases) EXPECT_EQ(histogramMedian<int64_t>(c.first.begin(), c.first.end()), c.second);
}

TEST(AlignmentSummaryMetricTest, ChimeraCandidatesAndChimeras) {
    // Every case follows one clean pair with insert 200. A chimeric read therefore gives 1 of 2
    // candidates, 0.5, while a read that is no candidate leaves 0 of 1. The magnitude of INT32_MIN
    // does not fit into int32_t, so negating it in that type would overflow.
    struct Case {
        const char* what;
        RecordSpec spec;
        const char* candidates;  // PCT_CHIMERAS after one more clean candidate pair
    };
    const std::vector<Case> cases = {
        {"insert 100000 is not chimeric", pairRead(100000), "0.000000"},
        {"insert 100001 is chimeric", pairRead(100001), "0.500000"},
        {"INT_MIN insert is chimeric, no overflow", pairRead(INT32_MIN), "0.500000"},
        {"same strand", pairRead(200, 0x1 | 0x40), "0.500000"},
        {"SA tag", pairRead(200, 0x1 | 0x20 | 0x40, readtest::zTag("SA", "chr1,5,+,8M,60,0;")), "0.500000"},
        {"mate MQ 10 is no candidate", pairRead(100001, 0x1 | 0x20 | 0x40, iTag("MQ", 10)), "0.000000"},
        // Forward read whose mate lies before it: start + TLEN <= start.
        {"outward pair", pairRead(-50), "0.500000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Summary m;
        m.add(pairRead(200));
        m.add(c.spec);
        EXPECT_EQ(m.value(PCT_CHIMERAS), c.candidates);
        // Both reads count here even when the mate's quality keeps one of them out of the chimera
        // ratio.
        EXPECT_EQ(m.value(READS_ALIGNED_IN_PAIRS), "2");
    }
}

TEST(AlignmentSummaryMetricTest, AdapterReads) {
    const std::string adapter = "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG";
    auto unmapped = [](const std::string& seq) {
        // Flag 0x4 with no reference, no position and an empty CIGAR makes the read unmapped.
        RecordSpec s("u", 0x4, -1, -1, "");
        s.seq = seq;
        return s;
    };
    auto rc = [](std::string s) {
        std::string out(s.rbegin(), s.rend());
        // Every letter other than A, T and C becomes C, so this holds for plain ACGT text only.
        for (char& c : out) c = c == 'A' ? 'T' : c == 'T' ? 'A' : c == 'C' ? 'G' : 'C';
        return out;
    };
    std::string oneOff = adapter.substr(5, 16) + "GGGG";
    // The replacement always differs from the base: here A at offset 3 becomes C, and for twoOff C
    // at offset 9 becomes A.
    oneOff[3] = oneOff[3] == 'A' ? 'C' : 'A';
    std::string twoOff = oneOff;
    twoOff[9] = twoOff[9] == 'A' ? 'C' : 'A';
    const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
        {"exact window", adapter.substr(3, 16) + "TTTT", "1.000000"},
        {"one byte off", oneOff, "1.000000"},
        {"two bytes off", twoOff, "0.000000"},
        {"reverse complement", rc(adapter.substr(10, 16)), "1.000000"},
        {"15 bases", adapter.substr(3, 15), "0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::get<0>(c));
        Summary m({adapter});
        m.add(unmapped(std::get<1>(c)));
        EXPECT_EQ(m.value(PCT_ADAPTER), std::get<2>(c));
    }
}

TEST(AlignmentSummaryMetricTest, AdapterKmerSet) {
    // Two N in a window: no k-mer from it; short adapters give none; equal
    // adapters give theirs once.
    EXPECT_TRUE(AdapterKmers({"ACGT"}).kmers().empty());
    // The text is 16 bases long and so holds a single window, and that window contains both N's.
    EXPECT_TRUE(AdapterKmers({"ACGTNNACGTACGTAC"}).kmers().empty());
    EXPECT_EQ(AdapterKmers({"ACGTNAACGTACGTAC"}).kmers().size(), 2u);
    const AdapterKmers defaults(defaultAdapters());
    std::vector<std::string> distinct = {defaultAdapters()[0], defaultAdapters()[1], defaultAdapters()[3],
                                         defaultAdapters()[5]};
    // Equal sizes show that the default adapters left out of distinct add no k-mers of their own.
    EXPECT_EQ(defaults.kmers().size(), AdapterKmers(distinct).kmers().size());
    std::vector<std::string> list;
    parseAdapterList("", list);
    EXPECT_TRUE(list.empty());
    parseAdapterList("A,,C", list);
    // An empty item between two commas is kept as an empty string, whereas empty text gives no
    // item at all.
    EXPECT_EQ(list, std::vector<std::string>({"A", "", "C"}));
}

TEST(AlignmentSummaryMetricTest, BadCyclesCountNoCallsAndMismatches) {
    Summary m;
    // Cycle 4 is a mismatch in 4 of 5 reads (80 %); cycle 2 a no-call in 3.
    for (int i = 0; i < 4; ++i) m.add(mapped(i < 3 ? "ANGAACGT" : "ACGAACGT"));
    m.add(mapped("ACGTACGT"));
    // Cycle 2 is a no-call in 3 of 5 reads, 60 %, and does not count as bad, so only cycle 4
    // remains.
    EXPECT_EQ(m.value(BAD_CYCLES), "1");
    // A QC-failed read counts its no-calls only.
    Summary q;
    RecordSpec s = mapped("NNNNNNNN", 0x200);
    q.add(s);
    EXPECT_EQ(q.value(BAD_CYCLES), "8");
    EXPECT_EQ(q.value(PF_READS), "0");
    // QC-failed reads count in the mean read length.
    EXPECT_EQ(q.value(MEAN_READ_LENGTH), "8.000000");
    EXPECT_EQ(q.value(PCT_ADAPTER), "0.000000");
}

TEST(AlignmentSummaryMetricTest, IndelsAndNoise) {
    Summary m;
    RecordSpec s("r", 0, 0, 100, "3M1I2M2D2M");
    s.seq = "ACGAGTAC";
    s.aux = iTag("XN", 1);
    m.add(s);
    EXPECT_EQ(m.value(PF_NOISE_READS), "1");
    EXPECT_EQ(m.value(PF_ALIGNED_BASES), "7");
    // The rate counts events and not bases: one insertion and one deletion over 3 + 2 + 2 = 7
    // aligned bases. Counting the 3 inserted and deleted bases would give 3 / 7. The noise read is
    // still part of both numbers.
    EXPECT_EQ(m.value(PF_INDEL_RATE), formatText("%lf", 2.0 / 7));
}

TEST(MultiCategoryMetricTest, RowsByCategory) {
    // The pair rows are expected only when a first-of-pair read (0x40) was seen; otherwise a lone
    // UNPAIRED row is written, even without reads.
    struct Case {
        const char* what;
        std::vector<uint16_t> flags;
        std::vector<std::string> categories;
    };
    const std::vector<Case> cases = {
        {"no read", {}, {"UNPAIRED"}},
        {"single-end", {0, 0x10}, {"UNPAIRED"}},
        {"pairs", {0x41, 0x81}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"}},
        {"mixture", {0x41, 0x81, 0}, {"FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR", "UNPAIRED"}},
        {"second reads only", {0x81, 0x81}, {"UNPAIRED"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultiCategroyAlignmentSummaryMetricBuilder builder({}, true, 100000, false);
        std::unique_ptr<ReadMetrics> m = builder.create();
        for (uint16_t f : c.flags) m->handleRead(*read(mapped("ACGTACGT", f)), kRef, 100);
        // Secondary reads count nowhere.
        m->handleRead(*read(mapped("ACGTACGT", 0x100 | 0x41)), kRef, 100);
        const auto out = sections(*m);
        // The extra line is the header. The size is asserted first because the checks below index
        // the rows.
        ASSERT_EQ(out[0].size(), c.categories.size() + 1);
        EXPECT_EQ(out[0][0].substr(0, 21), "CATEGORY\tTOTAL_READS\t");
        for (size_t i = 0; i < c.categories.size(); ++i) EXPECT_EQ(field(out[0][i + 1], 0), c.categories[i]);
        // what is a char pointer, so one side is made a std::string to compare the text and not
        // the addresses.
        if (c.what == std::string("second reads only")) {
            // The two second reads appear in no row, so the UNPAIRED count stays 0.
            EXPECT_EQ(field(out[0][1], 1), "0");
        }
        if (c.what == std::string("mixture")) {
            // Row 3 is PAIR, the sum of one first and one second read, and row 4 is UNPAIRED. The
            // secondary read also carries 0x41 and would raise PAIR to 3 if it were counted.
            EXPECT_EQ(field(out[0][3], 1), "2");
            EXPECT_EQ(field(out[0][4], 1), "1");
        }
    }
}
