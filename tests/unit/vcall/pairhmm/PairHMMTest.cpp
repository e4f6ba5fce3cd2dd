// The calculator (matrix filling, padding, skipped rows, fallback engine),
// the engine names, and the read models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/vcall/pairhmm/PairHMMModel.h"
#include "algo/vcall/pairhmm/PcrIndelModel.h"
#include "readdata/bam/ReadFileHeader.h"
#include "../../../support/TestUtil.h"

namespace {

// A read over caller-owned bases and qualities.
struct TestRead {
    // read points into these two strings, so they must live as long as it does and must not be
    // reallocated.
    std::string bases, quals;
    Read read;
    TestRead(const std::string& b, int q, uint8_t mapq = 60) : bases(b), quals(b.size(), char(q)) {
        read.qname = "r1";
        read.bases = reinterpret_cast<const uint8_t*>(bases.data());
        read.quals = reinterpret_cast<const uint8_t*>(quals.data());
        read.len = int(bases.size());
        read.mapq = mapq;
    }
    // A copied read would still point into the strings of the source object. Deleting the copy
    // also suppresses the implicit move.
    TestRead(const TestRead&) = delete;
};

// Records what a model hands to the engine.
class RecordingEngine : public PairHMM::Engine {
public:
    struct T {
        int pos;
        int bq, iq, dq, gcp;
    };
    std::vector<T> calls;
    RecordingEngine() { initialize(400, 400, 1600); }
    void setTransitions(int, int pos, uint8_t b, uint8_t i, uint8_t d, uint8_t g) override {
        // Position 0 starts a new read, so calls holds the latest read only. When a model goes
        // through the positions in order, calls[i] belongs to read position i.
        if (pos == 0) calls.clear();
        calls.push_back({pos, b, i, d, g});
    }
    double computeLikelihood(int, const char*, int, const char*, bool) override { return 0; }
    const char* name() const override { return "recording"; }
};

class EnvEngine {
public:
    // Selects the engine for one scope through the phmm variable; a null name removes it, which
    // selects the default. Declare it before anything that creates engines.
    explicit EnvEngine(const char* name) {
        if (name) setenv("phmm", name, 1);
        else unsetenv("phmm");
        // Engines left from earlier work are dropped after the variable is set, so those a test
        // then sees were created under the new name.
        releasePairHMMEngines();
    }
    ~EnvEngine() {
        // The variable is removed rather than restored to its earlier value, so scopes must not be
        // nested.
        unsetenv("phmm");
        releasePairHMMEngines();
    }
};

// Keeps the finishing step from altering scores: no row is marked NaN, and the floor for weak
// alleles drops so far that raw engine values reach the matrix. Tests that compare with direct
// engine results depend on this.
std::map<std::string, double> noFilter() {
    return {{"filterPoorlyModeledRead", 0}, {"log10MismapRate", -1e9}};
}

TEST(PairHMMCalc, EngineNamesAndFallback) {
    {
        EnvEngine env(nullptr);
        initPairHMMEngines();
        // With the variable unset the single-precision vector engine is primary, and its fallback
        // is the double-precision engine of the same form: fhrneon with dhrneon, as frh with drh
        // below.
        EXPECT_STREQ(pairHMMPrimaryEngine()->name(), "fhrneon");
        ASSERT_NE(pairHMMFallbackEngine(), nullptr);
        EXPECT_STREQ(pairHMMFallbackEngine()->name(), "dhrneon");
    }
    {
        EnvEngine env("frh");
        initPairHMMEngines();
        EXPECT_STREQ(pairHMMPrimaryEngine()->name(), "frh");
        EXPECT_STREQ(pairHMMFallbackEngine()->name(), "drh");
    }
    {
        EnvEngine env("drh");
        initPairHMMEngines();
        EXPECT_STREQ(pairHMMPrimaryEngine()->name(), "drh");
        // A primary that is already double precision has nothing better to fall back to, so
        // callers must expect null here.
        EXPECT_EQ(pairHMMFallbackEngine(), nullptr);
    }
}

TEST(PairHMMCalc, UnknownEngineNameIsAnError) {
    EnvEngine env("turbo");
    TestRead r("ACGT", 30);
    std::vector<ReadClip> reads{ReadClip(&r.read)};
    std::vector<PHMMAllele> alleles{PHMMAllele("ACGT", 4, 1)};
    PairHMM hmm(0);
    double m[1] = {0};
    // Caught by hand and not with EXPECT_THROW, because the message must name the rejected engine.
    // The error appears at the first scoring call, not when the variable is set.
    try {
        calcPairHMMLikelihoods(&hmm, reads, alleles, m, 0, 1, 0);
        FAIL() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("turbo"), std::string::npos) << e.what();
    }
}

TEST(PairHMMCalc, EmptyRangesAndAlleleLists) {
    EnvEngine env(nullptr);
    TestRead r("ACGTACGT", 30);
    std::vector<ReadClip> reads{ReadClip(&r.read)};
    PairHMM hmm(0);
    // No alleles: no cell exists, nothing is read or written.
    calcPairHMMLikelihoods(&hmm, reads, {}, nullptr, 0, 1, 0);
    // begin >= end: nothing touched, engines still made.
    std::vector<PHMMAllele> alleles{PHMMAllele("ACGTACGT", 8, 1)};
    // 7.0 is a marker that no log10 likelihood can equal, so any write to the cell would show.
    double m[1] = {7.0};
    calcPairHMMLikelihoods(&hmm, reads, alleles, m, 1, 1, 0);
    EXPECT_EQ(m[0], 7.0);
    EXPECT_NE(pairHMMPrimaryEngine(), nullptr);
    // An empty read and an empty allele return without crashing.
    TestRead empty("", 30);
    std::vector<ReadClip> er{ReadClip(&empty.read)};
    std::vector<PHMMAllele> ea{PHMMAllele("", 0, 1), PHMMAllele("ACGT", 4, 0)};
    double m2[2] = {0, 0};
    calcPairHMMLikelihoods(&hmm, er, ea, m2, 0, 1, 0);
    calcPairHMMLikelihoods(&hmm, reads, ea, m2, 0, 1, 0);
    // The filter for poorly modelled reads is still on here and may replace the infinite value
    // with NaN, so both are accepted.
    EXPECT_TRUE(std::isinf(m2[0]) || std::isnan(m2[0]));
}

TEST(PairHMMCalc, FillsMatrixSkipsNaNRowsAndHandlesPadding) {
    EnvEngine env(nullptr);
    std::mt19937 g(9);
    std::string ref(60, 'A');
    for (auto& c : ref) c = "ACGT"[g() % 4];
    std::string alt = ref;
    alt[30] = alt[30] == 'A' ? 'C' : 'A';
    // The reads start at 10, 12 and 5 and are 40 long, so each one covers position 30, the only
    // place where ref and alt differ.
    TestRead r0(ref.substr(10, 40), 30), r1(alt.substr(12, 40), 30), r2(ref.substr(5, 40), 30);
    std::vector<ReadClip> reads{ReadClip(&r0.read), ReadClip(&r1.read), ReadClip(&r2.read)};
    // ref, alt, ref again (same bases), ref with padding flags but no padded read
    std::vector<PHMMAllele> alleles{PHMMAllele(ref.data(), 60, 1), PHMMAllele(alt.data(), 60, 0),
                                    PHMMAllele(ref.data(), 60, 0), PHMMAllele(ref.data(), 60, 6)};
    PairHMM hmm(0);
    ASSERT_TRUE(hmm.setParams(noFilter()));
    std::vector<double> m(12, 0.0);
    // Cells are stored by row, four alleles each, so index 4 is the first cell of row 1. NaN there
    // tells the calculator to skip the row, and the 1.5 beside it proves that the rest is
    // untouched.
    m[4] = NAN;
    m[5] = 1.5;
    calcPairHMMLikelihoods(&hmm, reads, alleles, m.data(), 0, 3, 0);
    EXPECT_TRUE(std::isnan(m[4]));
    EXPECT_EQ(m[5], 1.5);
    for (int row : {0, 2}) {
        // Exact equality holds because columns 0, 2 and 3 have the same bases. The flags on column
        // 3 have no effect while no read in the batch is padded.
        EXPECT_EQ(m[size_t(row * 4)], m[size_t(row * 4 + 2)]);
        EXPECT_EQ(m[size_t(row * 4)], m[size_t(row * 4 + 3)]);
        EXPECT_GT(m[size_t(row * 4)], m[size_t(row * 4 + 1)]);  // read from ref prefers ref
        EXPECT_LT(m[size_t(row * 4)], 0.0);
    }
    // A padded read: 'Z' padding on the read and flagged alleles.
    ReadClip padded(&r0.read);
    padded.padLeft = 3;
    padded.padRight = 2;
    std::vector<ReadClip> pr{padded, ReadClip(&r0.read)};
    std::vector<double> pm(8, 0.0);
    calcPairHMMLikelihoods(&hmm, pr, alleles, pm.data(), 0, 2, 0);
    // Both alleles have the bases of ref, so only the padding flags can cause the difference.
    EXPECT_GT(pm[3], pm[2]);  // padded allele explains the padded read better
    // The same unpadded read was scored earlier without a padded neighbour. A small tolerance is
    // left because longer padded haplotypes can change the rounding.
    EXPECT_NEAR(pm[4], m[0], 1e-4);  // rows are independent of their neighbours
}

// Scores one read against one haplotype directly on a named engine.
double direct(const char* name, const PairHMM& hmm, const ReadClip& c, const std::string& hap) {
    // A new engine for each call means no columns carry over. The calculator's finishing step is
    // not run either, so the result is the raw value.
    std::unique_ptr<PairHMM::Engine> e(createPairHMMEngine(name));
    e->initialize(c.eoff - c.soff, int(hap.size()), hmm.model()->readBufferSize(c.eoff - c.soff));
    // prepareRead loads the qualities into the engine and returns the number of positions to
    // score, so it has to run after initialize and before computeLikelihood.
    const int L = hmm.model()->prepareRead(c, e.get(), false);
    return e->computeLikelihood(L, reinterpret_cast<const char*>(c.read->bases) + c.soff, int(hap.size()),
                                hap.data(), false);
}

TEST(PairHMMCalc, DoublePrecisionFallbackBelowThreshold) {
    PairHMM hmm(0);
    ASSERT_TRUE(hmm.setParams(noFilter()));
    const std::string hap(40, 'A');
    // Every base of a read of C mismatches (or sits in a long insertion): the
    // likelihood falls with the length. Find the longest read just above the
    // threshold and the next one.
    int nAbove = -1, nBelow = -1;
    // The length grows by one until the first value falls below -64.12, which leaves nAbove and
    // nBelow on the two sides of the threshold. The limit of 300 stops a search that never gets
    // there.
    for (int n = 1; n <= 300 && nBelow < 0; ++n) {
        TestRead r(std::string(size_t(n), 'C'), 40);
        const double v = direct("fhrneon", hmm, ReadClip(&r.read), hap);
        if (v > -64.12) nAbove = n;
        else if (v < -64.12) nBelow = n;
    }
    ASSERT_GE(nAbove, 0);
    ASSERT_GE(nBelow, 0);
    for (int n : {nAbove, nBelow}) {
        TestRead r(std::string(size_t(n), 'C'), 40);
        std::vector<ReadClip> reads{ReadClip(&r.read)};
        std::vector<PHMMAllele> alleles{PHMMAllele(hap.data(), int(hap.size()), 0)};
        {
            EnvEngine env(nullptr);
            double m[1] = {0};
            calcPairHMMLikelihoods(&hmm, reads, alleles, m, 0, 1, 0);
            const double f = direct("fhrneon", hmm, reads[0], hap);
            const double d = direct("dhrneon", hmm, reads[0], hap);
            // If both precisions gave the same number, the next check could not tell which engine
            // had filled the cell.
            EXPECT_NE(f, d);
            // Just above the threshold the single-precision value is kept as it is; just below it
            // the cell must equal the dhrneon value exactly.
            EXPECT_EQ(m[0], n == nAbove ? f : d) << n;
        }
        {
            // A double-precision primary has no fallback: its value stands.
            EnvEngine env("drh");
            double m[1] = {0};
            calcPairHMMLikelihoods(&hmm, reads, alleles, m, 0, 1, 0);
            EXPECT_EQ(m[0], direct("drh", hmm, reads[0], hap));
        }
    }
}

TEST(PairHMMCalc, DebugOutputForOneCell) {
    EnvEngine env(nullptr);
    TestRead r0("ACGTAC", 30), r1("CGTACG", 30);
    // A distinct name lets the output be searched for this read without matching the first one.
    r1.read.qname = "second";
    std::vector<ReadClip> reads{ReadClip(&r0.read), ReadClip(&r1.read)};
    std::vector<PHMMAllele> alleles{PHMMAllele("ACGTACGT", 8, 1), PHMMAllele("ACGAACGT", 8, 0)};
    PairHMM hmm(0);
    std::vector<double> m(4, 0.0);
    testing::internal::CaptureStderr();
    calcPairHMMLikelihoods(&hmm, reads, alleles, m.data(), 0, 2, 1);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("REF\tACGTACGT\n"), std::string::npos) << out;
    // The alternative allele is not listed, so the dump is limited to the reference.
    EXPECT_EQ(out.find("HAP\t"), std::string::npos) << out;
    // Quality 30 is printed with the usual offset of 33, and 63 is the question mark, one for each
    // of the six bases.
    EXPECT_NE(out.find("r1\t1-0\tACGTAC\t??????\t"), std::string::npos) << out;  // read 0 dumped
    EXPECT_NE(out.find("sum = "), std::string::npos);
    EXPECT_EQ(out.find("second"), std::string::npos) << out;  // read 1 not dumped
}

// ------------------------------------------------------------------ models

TEST(PairHMMModels, OriginalIndelQualTables) {
    // The index is the repeat count. A larger init value makes the quality fall more slowly: at
    // count 20 the three tables hold 10, 17 and 33.
    const int r1[] = {40, 40, 39, 38, 37, 36, 34, 32, 28, 23, 17, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    const int r2[] = {40, 40, 40, 39, 39, 39, 38, 38, 37, 37, 36, 35, 34, 33, 32, 30, 28, 26, 23, 20, 17};
    const int r3[] = {40, 40, 40, 40, 39, 39, 39, 39, 39, 38, 38, 38, 37, 37, 37, 36, 36, 35, 34, 33, 33};
    const int* rows[] = {r1, r2, r3};
    for (int k = 0; k < 3; ++k) {
        OriginalIndelQualModel m;
        m.init(k + 1.0);
        for (int i = 0; i <= 20; ++i) EXPECT_EQ(m.table[i], rows[k][i]) << k << " " << i;
    }
}

TEST(PairHMMModels, TandemRepeats) {
    int u, c;
    const char* s = "AAAAC";
    const int expect[][2] = {{1, 4}, {1, 4}, {1, 4}, {1, 1}};
    // Positions 1 to 3 lie inside the run and report all four A, including those before the
    // position. Position 4 is the C, which repeats once.
    for (int pos = 1; pos <= 4; ++pos) {
        findTandemRepeat(s, 5, pos, u, c);
        EXPECT_EQ(u, expect[pos - 1][0]) << pos;
        EXPECT_EQ(c, expect[pos - 1][1]) << pos;
    }
    // From index 1 the unit AC occurs three times, so the unit length is 2 and the count 3.
    findTandemRepeat("GACACACT", 8, 1, u, c);
    EXPECT_EQ(u, 2);
    EXPECT_EQ(c, 3);
}

TEST(PairHMMModels, HaploModelPrepareCapsAndFloors) {
    TestRead r("ACGTACGTAC", 30, 20);
    r.quals[2] = 17;  // below baseQualThresh
    ReadClip c(&r.read);
    HaploModel m;
    RecordingEngine e;
    EXPECT_EQ(m.prepareRead(c, &e, false), 10);
    ASSERT_EQ(e.calls.size(), 10u);
    // The base quality is 30 and the mapping quality 20, so 20 wins. A quality under the threshold
    // is not merely capped: the 17 at position 2 becomes 6.
    EXPECT_EQ(e.calls[0].bq, 20);  // mapping quality caps the base qualities
    EXPECT_EQ(e.calls[2].bq, 6);
    // The character N has code 78, and 78 - 33 = 45.
    EXPECT_EQ(e.calls[0].iq, 45);  // no BI: 'N'
    EXPECT_EQ(e.calls[0].gcp, 10);
    // A mapQualCap above zero takes the place of the read's own mapping quality, so bases rise
    // from 20 back to 30. insQualCap lowers insertions only, and deletions stay at 45.
    ASSERT_TRUE(m.setParams({{"insQualCap", 30}, {"mapQualCap", 60}}));
    m.prepareRead(c, &e, false);
    EXPECT_EQ(e.calls[5].iq, 30);
    EXPECT_EQ(e.calls[5].dq, 45);
    EXPECT_EQ(e.calls[0].bq, 30);
    // A PCR model lowers the qualities of a repeat.
    TestRead rr("AAAAC", 30);
    ReadClip rc(&rr.read);
    auto* o = new OriginalIndelQualModel;
    o->init(1.0);
    m.indelQualModel = o;
    m.prepareRead(rc, &e, false);
    EXPECT_EQ(e.calls[0].iq, 30);  // capped at 30 by the cap above, table[4] = 37
    EXPECT_EQ(e.calls[0].dq, 37);
    // The lookup for position i uses position i + 1: index 3 already sees the C, with count 1 and
    // table value 40. The final base has no next position and keeps 45.
    EXPECT_EQ(e.calls[3].dq, 40);  // count 1
    EXPECT_EQ(e.calls[4].dq, 45);  // last position not looked up
}

TEST(PairHMMModels, FinishRead) {
    TestRead r(std::string(100, 'A'), 30);
    ReadClip c(&r.read);
    HaploModel m;
    double row[3] = {-3.0, -20.0, -12.0};
    // With column 0 as the reference, the floor comes from the best other cell: -12 - 4.5 = -16.5.
    // Only the -20 lies below it and is raised.
    m.finishRead(c, row, 3, 0);
    EXPECT_DOUBLE_EQ(row[0], -3.0);
    EXPECT_DOUBLE_EQ(row[1], -16.5);
    EXPECT_DOUBLE_EQ(row[2], -12.0);
    // The symmetrical cap takes the best of all cells, reference included: -3 - 4.5 = -7.5, which
    // raises both weaker cells.
    m.useSymmetricalCap = 1;
    double row2[3] = {-3.0, -20.0, -12.0};
    m.finishRead(c, row2, 3, 0);
    EXPECT_DOUBLE_EQ(row2[1], -7.5);
    EXPECT_DOUBLE_EQ(row2[2], -7.5);
    // Poorly modelled: best -9 is below the threshold -8.
    double row3[2] = {-9.0, -10.0};
    m.finishRead(c, row3, 2, -1);
    // Only the first cell becomes NaN, the same mark that makes the calculator skip a row, so a
    // rejected read is recognised by that cell alone.
    EXPECT_TRUE(std::isnan(row3[0]));
    EXPECT_DOUBLE_EQ(row3[1], -10.0);
    m.filterPoorlyModeledRead = 0;
    double row4[2] = {-9.0, -10.0};
    m.finishRead(c, row4, 2, -1);
    EXPECT_DOUBLE_EQ(row4[0], -9.0);
}

TEST(PairHMMModels, SetParamsMessages) {
    struct Case {
        const char* name;
        double value;
        const char* message;
    } cases[] = {
        {"insQualCap", 40.5, "Error: PairHMM param insQualCap value 40.500000 is not an integer\n"},
        {"insQualCap", 300, "Error: PairHMM param insQualCap value 300.000000 is out of range\n"},
        {"insQualCap", 300.4, "Error: PairHMM param insQualCap value 300.400000 is not an integer\n"},
        {"insQualCap", 300 + 1e-10, "Error: PairHMM param insQualCap value 300.000000 is out of range\n"},
        {"insQualCap", NAN, "Error: PairHMM param insQualCap value nan is not an integer\n"},
        {"constantGCP", 128, "Error: PairHMM param constantGCP value 128.000000 is out of range\n"},
        {"log10MismapRate", INFINITY, "Error: PairHMM param log10MismapRate value inf is out of range\n"},
    };
    // The integer check comes before the range check and has a small tolerance: 300.4 is reported
    // as not an integer, while 300 + 1e-10 passes it and is then out of range.
    for (const auto& k : cases) {
        HaploModel m;
        testing::internal::CaptureStderr();
        // The call returns false if one name is refused, yet it is not all or nothing: the refused
        // field keeps its default and delQualCap still changes.
        EXPECT_FALSE(m.setParams({{k.name, k.value}, {"delQualCap", 40}}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message);
        EXPECT_EQ(m.insQualCap, 255);
        EXPECT_EQ(m.constantGCP, 10);
        EXPECT_EQ(m.delQualCap, 40);  // the other names are still applied
    }
    IndelModel im(45, 10);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(im.setParams({{"indelGOP", 200}}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(im.indelGOP, 45);
}

TEST(PairHMMModels, TumorNormalParamsByPrefix) {
    // The second argument asks for separate tumor and normal settings. tn points at the live
    // model, so later setParams calls are visible through it.
    PairHMM hmm(0, 1);
    auto* tn = dynamic_cast<const TumorNormalModel*>(hmm.model());
    ASSERT_NE(tn, nullptr);
    EXPECT_EQ(tn->normal.mapQualCap, 60);
    EXPECT_EQ(tn->tumor.mapQualCap, 0);
    // A prefixed name reaches one of the two models, and a plain name reaches both.
    ASSERT_TRUE(hmm.setParams({{"tumor:mapQualCap", 30}, {"baseQualThresh", 10}}));
    EXPECT_EQ(tn->tumor.mapQualCap, 30);
    EXPECT_EQ(tn->tumor.baseQualThresh, 10);
    EXPECT_EQ(tn->normal.baseQualThresh, 10);
    EXPECT_EQ(tn->normal.mapQualCap, 60);
    // When both forms are given in one call, the prefixed value wins for its model: normal gets 20
    // and tumor the general 25.
    ASSERT_TRUE(hmm.setParams({{"normal:insQualCap", 20}, {"insQualCap", 25}}));
    EXPECT_EQ(tn->normal.insQualCap, 20);
    EXPECT_EQ(tn->tumor.insQualCap, 25);
}

TEST(PairHMMModels, TumorNormalPicksModelBySample) {
    PairHMM hmm(0, 1);
    ReadGroup normalRg, tumorRg;
    // Sample index 1 selects the normal model and 0 the tumor model. Both reads have base quality
    // 50 and mapping quality 20, so only the choice of model can change the outcome.
    normalRg.sampleIndex = 1;
    tumorRg.sampleIndex = 0;
    TestRead rn("ACGTACGT", 50, 20), rt("ACGTACGT", 50, 20);
    rn.read.rg = &normalRg;
    rt.read.rg = &tumorRg;
    RecordingEngine e;
    hmm.model()->prepareRead(ReadClip(&rn.read), &e, false);
    EXPECT_EQ(e.calls[0].bq, 50);  // normal: capped at 60
    hmm.model()->prepareRead(ReadClip(&rt.read), &e, false);
    EXPECT_EQ(e.calls[0].bq, 20);  // tumor: the read's mapping quality
}

TEST(PairHMMModels, IndelModelTableAndGapQualities) {
    IndelModel m(45, 10);
    // Runs of up to three keep the full 45. After that each extra base costs one: count 5 gives
    // 43, count 18 gives 30, and count 19 is held at 30.
    const int expect[20] = {45, 45, 45, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 30};
    for (int i = 0; i < 20; ++i) EXPECT_EQ(m.table[i], expect[i]);
    // Small gap-open values reach the floor instead of wrapping.
    IndelModel low(10, 10);
    // With a gap-open value of 10 the falling values would soon drop below zero, which an unsigned
    // byte cannot hold. The floor of 30 applies even though it is above the starting value.
    for (int i = 4; i < 20; ++i) EXPECT_EQ(low.table[i], 30) << i;
    TestRead r("CAAAAAGT", 30);
    ReadClip c(&r.read);
    RecordingEngine e;
    EXPECT_EQ(m.prepareRead(c, &e, false), 8);
    EXPECT_EQ(e.calls[0].iq, 45);
    // The five A at positions 1 to 5 each get table[5] = 43. Unlike HaploModel, the run is judged
    // at the position itself, so the last A still has the full count.
    EXPECT_EQ(e.calls[1].iq, 43);
    EXPECT_EQ(e.calls[5].dq, 43);
    EXPECT_EQ(e.calls[6].iq, 45);
    EXPECT_EQ(e.calls[0].gcp, 10);
}

TEST(PairHMMModels, FiveConstructors) {
    // The casts choose the overload: two plain integers, as in PairHMM hmm(0, 1), build a
    // TumorNormalModel instead.
    PairHMM indel(uint8_t(45), uint8_t(10));
    EXPECT_NE(dynamic_cast<const IndelModel*>(indel.model()), nullptr);
    PairHMM none(0);
    auto* h0 = dynamic_cast<const HaploModel*>(none.model());
    ASSERT_NE(h0, nullptr);
    EXPECT_EQ(h0->indelQualModel, nullptr);
    PairHMM aggressive(2);
    auto* h2 = dynamic_cast<const HaploModel*>(aggressive.model());
    auto* o2 = dynamic_cast<const OriginalIndelQualModel*>(h2->indelQualModel);
    ASSERT_NE(o2, nullptr);
    // 17 is the count-20 entry of the table built with init(2.0), which shows that the constructor
    // argument selects the strength.
    EXPECT_EQ(o2->table[20], 17);
    testutil::TempDir dir("pcr_ctor");
    const std::string path = dir.write("pcr_ctor.txt", "A 2 40 40\n");
    PairHMM file(path.c_str());
    EXPECT_NE(dynamic_cast<const IndelQualCalTable*>(dynamic_cast<const HaploModel*>(file.model())->indelQualModel),
              nullptr);
    PairHMM tnFile(path.c_str(), 1);
    auto* tn = dynamic_cast<const TumorNormalModel*>(tnFile.model());
    ASSERT_NE(tn, nullptr);
    // Tumor and normal each hold their own table object, even though both were loaded from the
    // same file.
    EXPECT_NE(tn->tumor.indelQualModel, tn->normal.indelQualModel);
    EXPECT_EQ(tn->normal.mapQualCap, 60);
    // An unsupported model number and an unreadable file both fail in the constructor, so no
    // half-built calculator is left to use.
    EXPECT_THROW(PairHMM(5), InvalidArgument);
    EXPECT_THROW(PairHMM("/nonexistent/pcr.txt"), std::runtime_error);
}

}  // namespace
