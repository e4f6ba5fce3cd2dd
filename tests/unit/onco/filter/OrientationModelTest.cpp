// The read-orientation vocabulary (contexts, folding, keys), the prior
// model's likelihoods and posterior against scipy's beta-binomial, its fit on
// hand-made counts, the prior table's round trip and read errors, and
// ROdoriro's orientation filter on hand-made records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "algo/onco/orientation/OrientationFiles.h"
#include "algo/onco/orientation/OrientationModel.h"
#include "algo/onco/filter/RODoriro.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "readdata/vcf/VariantContext.h"
#include "../../../support/TestUtil.h"
#include "../../vmodel/VmodelTestUtil.h"

using namespace orientation;

namespace {

std::string scratch(const std::string& name) { return testutil::processScratch(name); }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The buffer iterators keep whitespace and line ends, which the byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty string when f throws nothing, so comparing with a non-empty message also checks
// that there was an error.
template <class F>
std::string errorOf(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(OrientationContexts, CanonicalFormsKeysAndFolding) {
    // A context is a three-digit number in base 4 with A, C, G, T as 0 to 3 and the first base
    // highest: ACG is 0 * 16 + 1 * 4 + 2 = 6.
    EXPECT_EQ(allContexts().size(), 64u);
    EXPECT_EQ(allContexts().front(), "AAA");
    EXPECT_EQ(allContexts()[1], "AAC");
    EXPECT_EQ(allContexts().back(), "TTT");
    EXPECT_EQ(canonicalContexts().size(), 32u);
    // In these pairs the canonical form is the one of a context and its reverse complement that
    // sorts first.
    const std::pair<const char*, const char*> canon[] = {
        {"GAA", "GAA"}, {"TTC", "GAA"}, {"AGA", "AGA"}, {"TCT", "AGA"}, {"CGT", "ACG"}};
    for (const auto& c : canon) EXPECT_EQ(canonicalOf(c.first), c.second) << c.first;
    for (const std::string& c : allContexts()) {
        // With three bases the middle one would have to be its own complement, so no context pairs
        // with itself and 64 contexts fold into exactly 32.
        EXPECT_NE(c, reverseComplement(c));
        // The index comes from the element's address, so the loop must bind by reference and
        // allContexts must return the same vector on every call.
        EXPECT_EQ(contextIndex(c.c_str()), int(&c - &allContexts()[0]));
    }
    EXPECT_EQ(contextIndex("ANA"), -1);
    EXPECT_EQ(contextIndex("acg"), contextIndex("ACG"));

    // 64 contexts times three alts times two orientations make 384, and folding the strands halves
    // that to 192.
    ASSERT_EQ(altKeys().size(), 384u);
    EXPECT_EQ(canonicalAltKeys().size(), 192u);
    EXPECT_EQ(altKeys()[0], "AAA_C_F1R2");
    EXPECT_EQ(altKeys()[1], "AAA_C_F2R1");
    // AAA takes the keys 0 to 5, three alts in two orientations, so AAC starts at 6.
    EXPECT_EQ(altKeys()[6], "AAC_C_F1R2");
    for (int c = 0; c < 64; ++c)
        for (int a = 0; a < 4; ++a) {
            // Two bits per base put the middle base at bits 2 and 3. An alt equal to it is no
            // substitution and has no key.
            if (a == ((c >> 2) & 3)) continue;
            for (bool f1r2 : {true, false}) {
                const std::string key = allContexts()[size_t(c)] + "_" + "ACGT"[a] + (f1r2 ? "_F1R2" : "_F2R1");
                EXPECT_EQ(altKeys()[size_t(altKeyIndex(c, a, f1r2))], key);
            }
        }
    // The states 0 to 3 are F1R2 artifacts to A, C, G, T and 4 to 7 the F2R1 ones, so G is 2 and
    // 6. Letters outside ACGT have no state.
    EXPECT_EQ(f1r2State('G'), 2);
    EXPECT_EQ(f2r1State('G'), 6);
    EXPECT_EQ(f1r2State('N'), kNoState);
    EXPECT_EQ(f2r1State('B'), kNoState);
    EXPECT_EQ(complementBase('D'), 'N');

    // TTC's F1R2 A reads are GAA's F2R1 T reads; TTC's ref sites are GAA's.
    HistogramSet ref(allContexts(), 10), alt(altKeys(), 10);
    // binOf turns a depth into a bin index one lower, so depth 4 lands in bin 3 and depth 7 in bin
    // 6. The 3 sites of TTC and the 2 of GAA share a bin after folding and give 5.
    ref.add(size_t(contextIndex("TTC")), ref.binOf(4), 3);
    ref.add(size_t(contextIndex("GAA")), ref.binOf(4), 2);
    ref.add(size_t(contextIndex("GAA")), ref.binOf(250), 1);
    alt.add(size_t(altKeyIndex(contextIndex("TTC"), 0, true)), alt.binOf(7), 5);
    const HistogramSet fr = collapseRefHistograms(ref), fa = collapseAltHistograms(alt);
    ASSERT_EQ(fr.keys(), canonicalContexts());
    const size_t gaa = size_t(std::find(fr.keys().begin(), fr.keys().end(), "GAA") - fr.keys().begin());
    EXPECT_EQ(fr.count(gaa, 3), 5u);
    EXPECT_EQ(fr.count(gaa, 9), 1u);  // a depth beyond max_depth shares the last bin
    EXPECT_EQ(fr.total(gaa), 6u);
    const size_t key = size_t(std::find(fa.keys().begin(), fa.keys().end(), "GAA_T_F2R1") - fa.keys().begin());
    // find gives the end position for a missing key, so this must hold before key is used as an
    // index.
    ASSERT_LT(key, fa.keys().size());
    EXPECT_EQ(fa.count(key, 6), 5u);

    ContextSite row;
    memcpy(row.context, "TTC", 3);
    row.ref_count = 5;
    row.ref_f1r2 = 2;
    row.alt_count = 3;
    row.alt_f1r2 = 3;
    row.alt = 'A';
    // Seen from the other strand F1R2 and F2R1 swap, so each F1R2 count becomes the rest of its
    // total: 5 - 2 = 3 for the reference and 3 - 3 = 0 for the alt. The alt base A turns into T.
    canonicaliseAltRow(row);
    EXPECT_EQ(std::string(row.context), "GAA");
    EXPECT_EQ(row.ref_f1r2, 3);
    EXPECT_EQ(row.alt, 'T');
    EXPECT_EQ(row.alt_f1r2, 0);
}

TEST(OrientationModel, BetaBinomialMatchesScipy) {
    // scipy.stats.betabinom.logpmf(k, n, alpha, beta)
    const struct {
        double alpha, beta;
        int n, k;
        double expected;
    } cases[] = {
        {1, 9, 30, 2, -1.9463479295154076},     {100, 1, 5, 5, -0.04879016416943216},
        {3, 10000, 50, 0, -0.014961132255848497}, {5, 5, 12, 6, -1.8968818612986151},
        {2, 5, 200, 37, -4.419207682387453},    {10000, 3, 8, 8, -0.002398800730588846},
        {1, 100, 1, 0, -0.009950330853168765},
    };
    // logPmf takes n before k, the reverse of scipy's order. The last case can be done by hand:
    // one trial without success has probability 100 / 101, whose logarithm is -0.00995.
    for (const auto& c : cases) {
        BetaDist b;
        b.set(c.alpha, c.beta);
        // lgamma of large shapes cancels: absolute error near 1e-11.
        EXPECT_NEAR(b.logPmf(c.n, c.k), c.expected, 1e-10);
    }
}

TEST(OrientationModel, PosteriorMatchesNumpy) {
    OrientationPriorModel m;
    m.init();
    // Expected from the same scores in numpy with scipy's beta-binomial.
    const struct {
        // The expected vectors hold the eight artifact states, then hom ref, germline het, somatic
        // het and hom var. The first two cases differ just in having all or none of the alt reads
        // F1R2, which swaps states 3 and 7, the two artifacts to T.
        char alt;
        int altCount, altF1r2, depth;
        bool excludeHomRef;
        StateVector expected;
    } cases[] = {
        {'T', 5, 5, 40, true,
         {0, 0, 0, 0.9611210331586227, 0, 0, 0, 1.0451225490108615e-08, 0, 0.0033971903641880083,
          0.035481766025963646, 2.7902693243145273e-92}},
        {'T', 5, 0, 40, true,
         {0, 0, 0, 1.0451225490108615e-08, 0, 0, 0, 0.9611210331586227, 0, 0.0033971903641880083,
          0.035481766025963646, 2.7902693243145273e-92}},
        {'T', 6, 3, 40, true,
         {0, 0, 0, 0.00033718312045232364, 0, 0, 0, 0.00033718312045232364, 0, 0.12023971529186976,
          0.8790859184672256, 1.0414877261182594e-87}},
        {'A', 2, 1, 100, false,
         {0.2086524800693409, 0, 0, 0, 0.2086524800693409, 0, 0, 0, 0.04090364478251185, 0.001081759253130906,
          0.5407096358256754, 9.904790531499845e-230}},
    };
    for (const auto& c : cases) {
        const StateVector p = m.posterior("AGA", c.alt, c.altCount, c.altF1r2, c.depth, c.excludeHomRef);
        // The tolerance is relative because the values run from 0.96 down to about 1e-229; an
        // absolute one would accept any number for the smallest.
        for (int s = 0; s < kStates; ++s)
            EXPECT_NEAR(p[size_t(s)], c.expected[size_t(s)], 1e-9 * c.expected[size_t(s)] + 1e-300) << s;
        if (c.excludeHomRef) {
            EXPECT_EQ(p[kHomRef], 0.0);
        }
    }
    // An alt equal to the reference base or no base at all scores only the
    // four non-artifact states.
    for (char alt : {'G', 'N'}) {
        // G is the middle base of AGA, so neither letter selects an artifact state.
        const StateVector p = m.posterior("AGA", alt, 2, 1, 30, false);
        for (int s = 0; s < 8; ++s) EXPECT_EQ(p[size_t(s)], 0.0);
    }
    EXPECT_EQ(errorOf([&] { m.posterior("AGN", 'T', 1, 1, 10, true); }), "Un-recognized reference encountered.");
}

TEST(OrientationModel, FitOnHandMadeCounts) {
    HistogramSet ref(canonicalContexts(), 50), alt(canonicalAltKeys(), 50);
    const size_t aga = size_t(std::find(ref.keys().begin(), ref.keys().end(), "AGA") - ref.keys().begin());
    // These are 2000 sites of depth 40 without alt reads.
    ref.add(aga, ref.binOf(40), 2000);
    // Single alt reads at AGA: T reads mostly F1R2.
    const size_t f1 = size_t(std::find(alt.keys().begin(), alt.keys().end(), "AGA_T_F1R2") - alt.keys().begin());
    const size_t f2 = size_t(std::find(alt.keys().begin(), alt.keys().end(), "AGA_T_F2R1") - alt.keys().begin());
    alt.add(f1, alt.binOf(40), 300);
    alt.add(f2, alt.binOf(40), 10);
    AltRows rows;
    // operator[] creates an empty list, so fit is handed an entry for every canonical context and
    // not just for AGA.
    for (const std::string& c : canonicalContexts()) rows[c];
    for (int i = 0; i < 40; ++i) {
        ContextSite r;
        memcpy(r.context, "AGA", 3);
        r.ref_count = 37;
        r.alt_count = 3;
        // All three alt reads are F1R2, which points to the same artifact as the single-read
        // histograms above.
        r.alt_f1r2 = 3;
        r.depth = 40;
        r.alt = 'T';
        rows["AGA"].push_back(r);
    }

    OrientationPriorModel m;
    m.init();
    // Reference-only sites give no artifact state any responsibility.
    const auto refSums = m.refResponsibilities(ref);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(refSums.at("AGA")[size_t(s)], 0.0);
    // The responsibilities of one site add up to 1, so those of 2000 sites add up to 2000.
    EXPECT_NEAR(refSums.at("AGA")[8] + refSums.at("AGA")[9] + refSums.at("AGA")[10] + refSums.at("AGA")[11], 2000,
                1e-6);
    // A context without sites may be missing from the result or be there with zero; both pass.
    EXPECT_FALSE(refSums.count("AAA") && refSums.at("AAA")[8] != 0);

    // The result lists the contexts whose fit did not converge.
    const std::vector<std::string> unconverged = m.fit(ref, alt, rows);
    EXPECT_TRUE(unconverged.empty());
    const StateVector& p = m.priors.at("AGA");
    // State 3 is the F1R2 artifact to T and state 7 its F2R1 counterpart. The input has 300
    // against 10 single reads, plus 40 rows of F1R2 alone.
    EXPECT_GT(p[3], 20 * p[7]);
    // States 2 and 6 would be artifacts from G to G. They stay at exactly zero, so their logarithm
    // is minus infinity.
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(p[6], 0.0);
    EXPECT_EQ(m.logPriors.at("AGA")[2], -std::numeric_limits<double>::infinity());
    double sum = 0;
    for (double v : p) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // The total is 2000 reference sites, 300 + 10 sites with one alt read and 40 rows. The last
    // two groups are the 350 alt examples.
    EXPECT_EQ(m.examples.at("AGA"), 2000 + 310 + 40);
    EXPECT_EQ(m.altExamples.at("AGA"), 350);
    // A context without counts keeps its pseudo-count priors.
    for (int s = 0; s < kStates; ++s) EXPECT_NEAR(m.priors.at("AAA")[size_t(s)], m.pseudoCounts.at("AAA")[size_t(s)], 1e-15);
}

TEST(OrientationPriorTable, WriteAndLoadRoundTrip) {
    OrientationPriorModel m;
    m.init();
    StateVector& aga = m.priors["AGA"];
    // The entries follow the table's column order and add up to 1. The zeros at 2 and 6 are the
    // states of AGA's own base G.
    aga = {0.01, 0.02, 0, 0.3, 0.04, 0.05, 0, 0.06, 0.4, 0.07, 0.03, 0.02};
    m.examples["AGA"] = 12;
    m.altExamples["AGA"] = 5;
    const std::string path = scratch("roundtrip.tsv");
    m.writePriorTable(path, "T", "OrientationBias", path);
    const std::string text = readText(path);
    EXPECT_EQ(text.substr(0, text.find('\n')), "#<METADATA>SAMPLE=T");
    // The leading and closing line breaks make the search match a whole row, not a part of one.
    EXPECT_NE(text.find("\nAGA\tTCT\t0.01\t0.02\t0\t0.3\t0.04\t0.05\t0\t0.06\t0.4\t0.07\t0.03\t0.02\t12\t5\n"),
              std::string::npos);
    // TCT seen from the other strand: f1r2_X is AGA's f2r1 of X's complement.
    EXPECT_NE(text.find("\nTCT\tAGA\t0.06\t0\t0.05\t0.04\t0.3\t0\t0.02\t0.01\t0.4\t0.07\t0.03\t0.02\t12\t5\n"),
              std::string::npos);

    OrientationPriorModel back;
    back.loadPriorTable(path, "T");
    // Both strands of each canonical context are in the table, so 32 contexts come back as 64
    // entries.
    EXPECT_EQ(back.priors.size(), 64u);
    EXPECT_EQ(back.priors.at("AGA"), aga);
    // State 0 of TCT is F1R2 to A, which on the other strand is F2R1 to T, state 7 of AGA: 0.06.
    EXPECT_EQ(back.priors.at("TCT")[0], aga[7]);
    EXPECT_EQ(back.logPriors.at("AGA")[2], -std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ(back.logPriors.at("AGA")[3], std::log(0.3));
}

TEST(OrientationPriorTable, ReadErrors) {
    const std::string head =
        "context\trev_comp\tf1r2_a\tf1r2_c\tf1r2_g\tf1r2_t\tf2r1_a\tf2r1_c\tf2r1_g\tf2r1_t\thom_ref\tgermline_het\t"
        "somatic_het\thom_var\tnum_examples\tnum_alt_examples\n";
    const std::string line = "AGA\tTCT\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\t0.1\t3\t1\n";
    const std::string p = scratch("bad.tsv");
    const struct {
        std::string text, message;
    } cases[] = {
        {"#<METADATA>SAMPLE=OTHER\n" + head + line,
         "Sample name in orientation bias prior table file " + p +
             " does not match tumor sample name. It is OTHER, the tumor sample T"},
        // Saved on Windows: said so, not read as another sample.
        {"#<METADATA>SAMPLE=T\r\n" + head + line,
         "Orientation bias prior table file " + p + " has CRLF (Windows) line ends (line 1)"},
        {head + line, "Empty orientation bias prior table file " + p},
        {"#<METADATA>SAMPLE=T\n" + head + "AGA\tTCT\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0\t0.1\t0.1\t0.1\t0.1\n",
         "Incomplete line in orientation bias prior table file " + p + ": line 3 has 11 of its 12 priors"},
        {"#<METADATA>SAMPLE=T\n" + head + "AGA\tTCT\t0.1\tx\n",
         "Invalid number in orientation bias prior table file " + p + ": \"x\" (not a probability from 0 to 1)"},
        // A damaged number is refused, never read by its prefix; a prior is a
        // probability.
        {"#<METADATA>SAMPLE=T\n" + head + "AGA\tTCT\t0.1\t0.1#\n",
         "Invalid number in orientation bias prior table file " + p + ": \"0.1#\""},
        {"#<METADATA>SAMPLE=T\n" + head + "AGA\tTCT\t0.1\tnan\n",
         "Invalid number in orientation bias prior table file " + p + ": \"nan\""},
        {"#<METADATA>SAMPLE=T\n" + head + "AGA\tTCT\t1.7\t0.1\n",
         "Invalid number in orientation bias prior table file " + p + ": \"1.7\""},
        {"#<METADATA>SAMPLE=T\n" + head + "AGA\tTCT\t0.1\t-1e-3\n",
         "Invalid number in orientation bias prior table file " + p + ": \"-1e-3\""},
    };
    // Each case overwrites the same file and gets a fresh model, so nothing loaded earlier can
    // affect the outcome.
    for (const auto& c : cases) {
        writeText(p, c.text);
        OrientationPriorModel m;
        const std::string what = errorOf([&] { m.loadPriorTable(p, "T"); });
        // The comparison covers the expected text as a prefix, so a message may go on with further
        // detail. A load without an error gives an empty string and fails.
        EXPECT_EQ(what.substr(0, c.message.size()), c.message) << c.text;
    }
    OrientationPriorModel m;
    EXPECT_EQ(errorOf([&] { m.loadPriorTable(scratch("missing.tsv"), "T"); }),
              "Cannot open orientation bias prior table file " + scratch("missing.tsv") +
                  ", No such file or directory");
}

namespace {

// Records over the reference window CAGATCAGGNGAC at 0-based 100.
const char kHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
    "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"x\">\n"
    "##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description=\"x\">\n"
    "##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description=\"x\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n";

// The F1R2 and F2R1 lists hold the reference count first and then one count per alt, so "20,5" is
// 20 reference and 5 alt reads.
std::string record(int pos1, const char* ref, const char* alt, const char* tlod, const char* f1r2, const char* f2r1) {
    char buf[256];
    snprintf(buf, sizeof buf, "c1\t%d\t.\t%s\t%s\t.\t.\tTLOD=%s\tF1R2:F2R1\t%s:%s\n", pos1, ref, alt, tlod, f1r2,
             f2r1);
    return buf;
}

// With an empty table name the parameter is left out altogether, which gives a filter that has no
// opinion and writes nothing.
std::unique_ptr<RODoriro> orientationFilter(const std::string& table) {
    std::map<std::string, std::string> params;
    if (!table.empty()) params["orientation_priors"] = table;
    return roDoriroRegistry().at("orientation")->create(params, RODoriroContext{"T", "", nullptr, nullptr}, "orientation");
}

}  // namespace

TEST(ReadOrientationFilter, ScoresSubstitutionsByTheLargerTlodAllele) {
    OrientationPriorModel m;
    m.init();
    // The prior for F1R2 artifacts to T is raised to 0.3, so a T seen in F1R2 reads alone should
    // score high.
    m.priors["AGA"] = {0.01, 0.01, 0, 0.3, 0.01, 0.01, 0, 0.01, 0.6, 0.02, 0.02, 0.01};
    const std::string table = scratch("filter.tsv");
    m.writePriorTable(table, "T", "OrientationBias", table);
    const std::string ref = "CAGATCAGGNGAC";
    const std::vector<unsigned char> window(ref.begin(), ref.end());
    const Locus start = 100;

    // The expected values come from the same written table that the filter loads, so both start
    // from the same decimals. init is not called on this model, so setupBetas has to run before
    // posterior.
    OrientationPriorModel expect;
    expect.loadPriorTable(table, "T");
    expect.setupBetas();
    // The depth is the sum of both lists, 20 + 5 + 20 + 0 = 45, and all 5 alt reads are F1R2.
    const double oneSided = expect.posterior("AGA", 'T', 5, 5, 45, true)[3];
    // This is the second base of GA to TC: an A at 0-based 103 between G and T, changed to C.
    // States 1 and 5 are the two artifacts to C, and a multi-base substitution takes the highest
    // score among its bases.
    const double gat = std::max(expect.posterior("GAT", 'C', 5, 5, 45, true)[1],
                                expect.posterior("GAT", 'C', 5, 5, 45, true)[5]);

    // POS is 1-based: 103 is the G of AGA at 0-based 102.
    const struct {
        std::string line;
        // There is one value per alt. With TLOD 2,9 the second alt C decides, and its score is
        // given to both alts. A score of 0.0 is an answer for a substitution without a usable
        // context or base, unlike an empty list.
        std::vector<double> expected;  // NaN: compare with oneSided; empty: no opinion
    } cases[] = {
        {record(103, "G", "T", "9", "20,5", "20,0"), {oneSided}},
        {record(103, "GA", "TC", "9", "20,5", "20,0"), {std::max(oneSided, gat)}},
        {record(103, "G", "T,C", "2,9", "20,0,5", "20,0,0"),
         {expect.posterior("AGA", 'C', 5, 5, 45, true)[1], expect.posterior("AGA", 'C', 5, 5, 45, true)[1]}},
        {record(101, "C", "T", "9", "20,5", "20,0"), {0.0}},   // first base of the window
        {record(113, "C", "T", "9", "20,5", "20,0"), {0.0}},   // last base of the window
        {record(111, "G", "T", "9", "20,5", "20,0"), {0.0}},   // context NGA
        {record(103, "G", "N", "9", "20,5", "20,0"), {0.0}},   // no base
        {record(103, "G", "GT", "9", "20,5", "20,0"), {}},     // insertion
        {record(103, "G", "<NON_REF>", "9", "20,5", "20,0"), {}},
        {record(103, "G", "G", "9", "20,5", "20,0"), {}},
        {record(103, "G", "T", "9", "20,.", "20,0"), {}},      // F1R2 missing for the allele
    };
    std::string text = kHeader;
    // The lines go into one VCF in the order of the cases, so event i belongs to case i.
    for (const auto& c : cases) text += c.line;
    const vmodeltest::VcfText vcf(text);
    const auto filter = orientationFilter(table);
    const auto inert = orientationFilter("");
    const auto clone = filter->clone();
    ASSERT_TRUE(clone);
    VariantContext rec;
    for (size_t i = 0; i < vcf.events.size(); ++i) {
        const VariantGetter getter(&vcf.events[i], &vcf.header, &rec);
        SCOPED_TRACE(cases[i].line);
        const std::vector<double> p = filter->predict(getter, window, start);
        // The sizes must agree before the loop indexes both lists; records without an opinion end
        // up with nothing to compare.
        ASSERT_EQ(p.size(), cases[i].expected.size());
        for (size_t a = 0; a < p.size(); ++a) EXPECT_NEAR(p[a], cases[i].expected[a], 1e-12);
        EXPECT_EQ(clone->predict(getter, window, start), p);
        EXPECT_TRUE(inert->predict(getter, window, start).empty());
    }
    EXPECT_GT(oneSided, 0.9);
    // A list shorter than its Number gives is refused, not read as missing.
    {
        const vmodeltest::VcfText shortList(std::string(kHeader) + record(103, "G", "T", "9", "20", "20,0"));
        try {
            const VariantGetter g(&shortList.events[0], &shortList.header, &rec);
            // The error is expected from building the getter, so reaching this statement is itself
            // the failure.
            ADD_FAILURE() << "read";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), "FORMAT F1R2 value \"20\" of sample T at c1:103 has 1 value, where Number=R gives 2");
        }
    }

    // A context the table lacks: no opinion on the whole record.
    const std::string odd = "CARATC";
    const vmodeltest::VcfText one(std::string(kHeader) + record(103, "R", "T", "9", "20,5", "20,0"));
    const VariantGetter getter(&one.events[0], &one.header, &rec);
    EXPECT_TRUE(filter->predict(getter, std::vector<unsigned char>(odd.begin(), odd.end()), start).empty());
}

TEST(ReadOrientationFilter, HeaderAndRoq) {
    OrientationPriorModel m;
    m.init();
    const std::string table = scratch("roq.tsv");
    m.writePriorTable(table, "T", "OrientationBias", table);
    const auto filter = orientationFilter(table);
    // ROQ is the rounded Phred score of the probability: 0.5 gives 3.01 and so 3, 1e-5 gives 50.
    // The range is held to 1 to 93, so 1.0 gives 1 instead of 0, and both zero and an empty list
    // give 93. The pair 0.2 and 0.9 gives 7, the score of 0.2.
    const struct {
        std::vector<double> probs;
        const char* roq;
    } cases[] = {{{0.5}, "3"}, {{1.0}, "1"}, {{}, "93"}, {{0.0}, "93"}, {{1e-5}, "50"}, {{0.2, 0.9}, "7"}};
    for (const auto& c : cases) {
        VariantContext out;
        filter->annotate(out, c.probs, 0.5);
        const std::vector<std::string>* roq = infoValues(out, "ROQ");
        ASSERT_TRUE(roq);
        EXPECT_EQ(*roq, std::vector<std::string>{c.roq});
    }
    VariantContext none;
    orientationFilter("")->annotate(none, {0.5}, 0.5);
    EXPECT_FALSE(infoValues(none, "ROQ"));
    // The probability is reported under the filter's name once it is past the threshold: 0.7
    // against 0.5 is, 0.3 is not. The filter acts on the whole site, so alleleFilters stays empty
    // even for 0.7.
    EXPECT_EQ(filter->siteFilters({0.7}, 0.5), (std::map<std::string, double>{{"orientation", 0.7}}));
    EXPECT_TRUE(filter->siteFilters({0.3}, 0.5).empty());
    EXPECT_TRUE(filter->alleleFilters({0.7}, 0.5).empty());
    EXPECT_EQ(filter->errorCategory(), 0u);
}

TEST(OrientationAltTable, ReadBackCanonicalAndChecked) {
    const std::string p = scratch("alt_table.tsv");
    FILE* out = fopen(p.c_str(), "w");
    ASSERT_TRUE(out);
    writeAltTableHeader(out, "T");
    ContextSite row;
    memcpy(row.context, "TTC", 3);
    row.ref_count = 5;
    row.ref_f1r2 = 2;
    row.alt_count = 3;
    row.alt_f1r2 = 3;
    row.depth = 9;  // the site's depth: the table holds ref + alt instead
    row.alt = 'A';
    writeAltRow(out, row);
    // Just the context and the alt change; the counts carry over from the first row.
    memcpy(row.context, "AGA", 3);
    row.alt = 'T';
    writeAltRow(out, row);
    fclose(out);
    // Rows are written in the strand they were given, TTC included. Folding happens on reading.
    EXPECT_EQ(readText(p),
              "#<METADATA>SAMPLE=T\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n"
              "TTC\t5\t3\t2\t3\t8\tA\nAGA\t5\t3\t2\t3\t8\tT\n");

    // An empty name is filled from the file, while a name already set must match the file's.
    std::string sample;
    const AltRows rows = loadAltTable("OrientationBias", p, &sample);
    EXPECT_EQ(sample, "T");
    // Every canonical context gets an entry, although just two of them have a row.
    EXPECT_EQ(rows.size(), 32u);
    ASSERT_EQ(rows.at("GAA").size(), 1u);
    const ContextSite& gaa = rows.at("GAA")[0];
    EXPECT_EQ(std::string(gaa.context), "GAA");
    // TTC was folded to GAA, so the F1R2 counts are 5 - 2 = 3 and 3 - 3 = 0.
    EXPECT_EQ(gaa.ref_f1r2, 3);
    EXPECT_EQ(gaa.alt_f1r2, 0);
    EXPECT_EQ(gaa.alt, 'T');
    EXPECT_EQ(gaa.depth, 8);
    EXPECT_EQ(rows.at("AGA").size(), 1u);

    std::string other = "N";
    EXPECT_EQ(errorOf([&] { loadAltTable("OrientationBias", p, &other); }),
              "OrientationBias: " + p + " has inconsistent sample name.");
    writeText(p, "#<METADATA>SAMPLE=T\ncontext\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt\n"
                 "TNC\t5\t3\t2\t3\t8\tA\n");
    // The name is emptied so that the sample check cannot stop the load before it reaches the bad
    // row.
    sample.clear();
    EXPECT_EQ(errorOf([&] { loadAltTable("OrientationBias", p, &sample); }),
              "OrientationBias: " + p + " has a malformed row: TNC\t5\t3\t2\t3\t8\tA");
}
