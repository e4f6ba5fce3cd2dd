/*
 * Checks the artifact counts from single bases up to formatted table rows. Bases become indices,
 * reference stretches become context codes, and both select the cells into which
 * ArtifactCountTable counts each read base, once for the substitution and once for its complement.
 * Separately, tests fill LibraryArtifactTables cells by hand, call finishLibrary to derive the
 * summaries and OxoG counts, and only then format rows. The expected numbers depend on the base
 * order A, C, G, T and on the cell order reference, alternate, context.
 */
#include "algo/metrics/SequenceArtifactMetrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"

namespace {

int idx(char b) { return artifactBaseIndex(b); }

// The rows of one table kind for a library, without line ends.
std::vector<std::string> rows(const LibraryArtifactTables& lib, int kind) {
    // formatArtifactRows writes all rows into one string. Only text closed by a line end becomes a
    // row, so an unterminated last line would be dropped and show up as a wrong row count.
    std::string out;
    formatArtifactRows(lib, out, kind, "S", "L");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t p; (p = out.find('\n', start)) != std::string::npos; start = p + 1)
        lines.push_back(out.substr(start, p - start));
    return lines;
}

// contextSize and the number of cells must agree, because cell indices are computed from the
// context size. Tests fill in counts after this and then call finishLibrary.
LibraryArtifactTables emptyLibrary(int c) {
    LibraryArtifactTables lib;
    lib.contextSize = c;
    lib.cells.assign(artifactCellCount(c), ArtifactCounts());
    return lib;
}

}  // namespace

TEST(SequenceArtifact, CellGeometry) {
    // 4 reference bases * 3 alternates * 16^c contexts: 12 for c = 0, 12 * 16 = 192 for c = 1 and
    // 12 * 1048576 for c = 5.
    EXPECT_EQ(artifactCellCount(0), 12u);
    EXPECT_EQ(artifactCellCount(1), 192u);
    EXPECT_EQ(artifactCellCount(5), 12582912u);
    struct Case {
        char ref, alt;
        uint32_t u;
        int c;
        size_t cell;
    };
    // The cell is (3 * ref + slot) * 16^c + u, where slot numbers the three alternates with the
    // reference left out. C>G with u = 3: C is 1 and G takes slot 1, so (3 + 1) * 16 + 3 = 67. A>G
    // with u = 255 and c = 2: 1 * 256 + 255 = 511.
    const Case cases[] = {
        {'A', 'C', 0, 1, 0},     {'A', 'T', 15, 1, 47},  {'C', 'A', 0, 1, 48},  {'C', 'G', 3, 1, 67},
        {'G', 'T', 5, 1, 133},   {'T', 'G', 15, 1, 191}, {'G', 'C', 0, 0, 7},   {'T', 'A', 0, 0, 9},
        {'A', 'G', 255, 2, 511},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(1, k.ref) + ">" + k.alt);
        EXPECT_EQ(artifactCellIndex(idx(k.ref), idx(k.alt), k.u, k.c), k.cell);
        int r, a;
        // The way back: ref and alt must come out of the cell whatever context it holds.
        substitutionOfCell(k.cell, k.c, r, a);
        EXPECT_EQ(r, idx(k.ref));
        EXPECT_EQ(a, idx(k.alt));
    }
    // Lower case, N, gap and ambiguity characters have no index; only upper-case A, C, G and T do.
    for (char b : std::string("acgtNn=R.")) EXPECT_EQ(artifactBaseIndex(b), -1) << b;
}

TEST(SequenceArtifact, ContextCodes) {
    struct Case {
        const char* ref;
        int c;
        std::vector<int> refBase;
        std::vector<uint32_t> forward, reverse;
    };
    // A sequence of n bases gives n - 2c entries, one for each base with c neighbours on both
    // sides. The forward code reads the neighbours from left to right as base-4 digits, leaving
    // out the middle base. The reverse code does the same on the other strand: for the C of ACG
    // forward is A,G = 0 * 4 + 2, and reverse is C,T = 1 * 4 + 3.
    const Case cases[] = {
        // ACA: the C between two A, code 0; reverse complement TGT, code 15.
        {"ACA", 1, {1}, {0}, {15}},
        {"ACGTA", 1, {1, 2, 3}, {0 * 4 + 2, 1 * 4 + 3, 2 * 4 + 0}, {1 * 4 + 3, 0 * 4 + 2, 3 * 4 + 1}},
        // An N within one base: both neighbours of it are not counted.
        {"ACNTA", 1, {-1, -1, -1}, {0, 0, 0}, {0, 0, 0}},
        {"ACgTA", 1, {-1, -1, -1}, {0, 0, 0}, {0, 0, 0}},
        {"AGT", 0, {0, 2, 3}, {0, 0, 0}, {0, 0, 0}},
        // AC G TT: left AC (1), right TT (15): 1 * 16 + 15; reverse AA G GT.
        {"ACGTT", 2, {2}, {31}, {0 * 16 + 11}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ref);
        ArtifactContexts x;
        const std::string ref = k.ref;
        ASSERT_TRUE(x.build(ref.data(), ref.size(), k.c));
        ASSERT_EQ(x.size(), k.refBase.size());
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_EQ(x.refBase[i], k.refBase[i]) << i;
            // A base of -1 marks the entry as not counted, so its codes are not compared.
            if (k.refBase[i] < 0) continue;
            EXPECT_EQ(x.forward[i], k.forward[i]) << i;
            EXPECT_EQ(x.reverse[i], k.reverse[i]) << i;
        }
    }
    ArtifactContexts x;
    // Two bases are fewer than the 2c + 1 = 3 that one context needs, so build refuses and there
    // are no entries.
    EXPECT_FALSE(x.build("AC", 2, 1));
    EXPECT_EQ(x.size(), 0u);
}

TEST(SequenceArtifact, CountingBases) {
    const int c = 1;
    ArtifactCountTable t;
    ASSERT_TRUE(t.allocate(c));
    // Packs the three alternates of a reference base into 0 to 2 by skipping the reference: for C,
    // A is 0, G is 1 and T is 2. Passing a == r would name the slot of another base.
    auto slot = [](int r, int a) { return a > r ? a - 1 : a; };
    auto cell = [&](char r, char a, uint32_t u) { return t.cell(idx(r), slot(idx(r), idx(a)), u); };
    // The C of ACA read as C in the pro orientation.
    t.count(idx('C'), 0, 15, idx('C'), true);
    // A base that matches the reference belongs to no single substitution, so it is counted as a
    // reference base in all three cells of its column. Each substitution thus has its own
    // denominator.
    for (char a : std::string("AGT")) {
        EXPECT_EQ(cell('C', a, 0).proRefBases, 1) << a;
        EXPECT_EQ(cell('C', a, 0).fwdCxtRefBases, 1) << a;
        EXPECT_EQ(cell('C', a, 0).conRefBases, 0) << a;
        EXPECT_EQ(cell('C', a, 0).revCxtRefBases, 0) << a;
    }
    // The same base seen from the other strand is a G in context code 15. There pro becomes con
    // and forward context becomes reverse context.
    for (char a : std::string("ACT")) {
        EXPECT_EQ(cell('G', a, 15).conRefBases, 1) << a;
        EXPECT_EQ(cell('G', a, 15).revCxtRefBases, 1) << a;
        EXPECT_EQ(cell('G', a, 15).proRefBases, 0) << a;
        EXPECT_EQ(cell('G', a, 15).fwdCxtRefBases, 0) << a;
    }
    // Read as T, again pro: C>T forward, G>A reverse.
    t.count(idx('C'), 0, 15, idx('T'), true);
    // An alternate goes to the one cell of its substitution, plus the cell of the complementary
    // substitution.
    EXPECT_EQ(cell('C', 'T', 0).proAltBases, 1);
    EXPECT_EQ(cell('C', 'T', 0).fwdCxtAltBases, 1);
    EXPECT_EQ(cell('G', 'A', 15).conAltBases, 1);
    EXPECT_EQ(cell('G', 'A', 15).revCxtAltBases, 1);
    // Con orientation swaps pro and con only.
    t.count(idx('C'), 0, 15, idx('T'), false);
    // The context strand depends on the reference and not on the read, so the forward count of C>T
    // rises to 2 while its reverse count stays 0.
    EXPECT_EQ(cell('C', 'T', 0).conAltBases, 1);
    EXPECT_EQ(cell('C', 'T', 0).fwdCxtAltBases, 2);
    EXPECT_EQ(cell('C', 'T', 0).revCxtAltBases, 0);
    EXPECT_EQ(cell('G', 'A', 15).proAltBases, 1);
    EXPECT_EQ(cell('G', 'A', 15).revCxtAltBases, 2);
    // Every base: 1 forward and 1 reverse context count in each family.
    int64_t fwd = 0, rev = 0, pro = 0, con = 0;
    // Three bases were counted: the match fills 3 cells per column, the two mismatches 1 each,
    // hence 5 forward counts in the C column and 5 reverse counts in the G column. Pro and con
    // together see both columns, hence 10.
    for (int r = 0; r < 4; ++r)
        for (int s = 0; s < 3; ++s)
            for (uint32_t u = 0; u < 16; ++u) {
                const ArtifactCounts x = t.cell(r, s, u);
                fwd += x.fwdCxtRefBases + x.fwdCxtAltBases;
                rev += x.revCxtRefBases + x.revCxtAltBases;
                pro += x.proRefBases + x.proAltBases;
                con += x.conRefBases + x.conAltBases;
            }
    EXPECT_EQ(fwd, 3 + 1 + 1);
    EXPECT_EQ(rev, 3 + 1 + 1);
    EXPECT_EQ(pro + con, 2 * (3 + 1 + 1));
    // Clearing a column zeroes its reference counts and its three cells.
    t.clearColumn(idx('C'), 0);
    // Both the match and the two T reads are gone from this column.
    for (char a : std::string("AGT")) EXPECT_EQ(cell('C', a, 0), ArtifactCounts()) << a;
    // Clearing touches only the named column; the mirrored counts under G in context 15 stay.
    EXPECT_EQ(cell('G', 'A', 15).proAltBases, 1);

    // Context size 0: only the reference base keys the cells.
    ArtifactCountTable z;
    ASSERT_TRUE(z.allocate(0));
    z.count(idx('A'), 0, 0, idx('G'), true);
    EXPECT_EQ(z.cell(idx('A'), slot(idx('A'), idx('G')), 0).proAltBases, 1);
    // A>G is T>C on the other strand, so the mirrored count lands there as con.
    EXPECT_EQ(z.cell(idx('T'), slot(idx('T'), idx('C')), 0).conAltBases, 1);
    // Half the bytes of one ArtifactCounts per cell.
    for (int k = 0; k <= 5; ++k)
        EXPECT_EQ(2 * ArtifactCountTable::bytes(k), artifactCellCount(k) * sizeof(ArtifactCounts)) << k;
    // 12582912 cells at 32 bytes each are 402653184 bytes, or 384 MiB.
    EXPECT_EQ(ArtifactCountTable::bytes(5), size_t(384) << 20);
}

TEST(SequenceArtifact, Orientation) {
    struct Case {
        uint16_t flag;
        bool tandem, pro;
    };
    // For a pair, a forward first read or a reverse second read is pro. Without the paired bit the
    // second-read bit has no effect, so 0x80 is judged by strand alone. Tandem pairs are judged by
    // strand alone too, which turns 0x91 and 0x81 around.
    const Case cases[] = {
        {0x41, false, true},  {0x51, false, false}, {0x81, false, false}, {0x91, false, true},
        {0x0, false, true},   {0x10, false, false}, {0x80, false, true},  {0x91, true, false},
        {0x81, true, true},   {0x51, true, false},  {0x41, true, true},
    };
    for (const Case& k : cases)
        EXPECT_EQ(artifactProOrientation(k.flag, k.tandem), k.pro) << std::hex << k.flag << " " << k.tandem;
}

TEST(SequenceArtifact, ReadFilters) {
    using metricstest::RecordSpec;
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t isize;
        uint8_t mapq;
        // Changes one option away from the defaults. It is a plain function pointer, so the
        // lambdas in the table must not capture anything.
        void (*set)(ArtifactOptions&);
        bool counted;
    };
    auto none = [](ArtifactOptions&) {};
    // Each row differs from an accepted read in one respect, and most rejections are paired with
    // the option that lifts them. The insert size is compared without its sign. A maximum of 0
    // means no limit, and includeUnpaired also lets through a pair whose insert is too short.
    const Case cases[] = {
        {"pair in range", 0x41, 300, 60, none, true},
        {"negative insert", 0x81, -300, 60, none, true},
        {"short insert", 0x41, 50, 60, none, false},
        {"short insert, unpaired allowed", 0x41, 50, 60, [](ArtifactOptions& o) { o.includeUnpaired = true; },
         true},
        {"long insert", 0x41, 601, 60, none, false},
        {"no maximum", 0x41, 6000, 60, [](ArtifactOptions& o) { o.maxInsertSize = 0; }, true},
        {"unpaired", 0x0, 0, 60, none, false},
        {"unpaired, minimum 0", 0x0, 0, 60, [](ArtifactOptions& o) { o.minInsertSize = 0; }, true},
        {"low mapq", 0x41, 300, 29, none, false},
        {"negative mapq limit", 0x41, 300, 0, [](ArtifactOptions& o) { o.minMapQual = -1; }, true},
        {"duplicate", 0x441, 300, 60, none, false},
        {"duplicate allowed", 0x441, 300, 60, [](ArtifactOptions& o) { o.includeDuplicates = true; }, true},
        {"qc fail", 0x241, 300, 60, none, false},
        {"qc fail allowed", 0x241, 300, 60, [](ArtifactOptions& o) { o.includeNonPfReads = true; }, true},
    };
    for (const Case& k : cases) {
        ArtifactOptions o;
        k.set(o);
        // The read and its mate are on the same contig in all rows; only flag, insert size and
        // mapping quality vary.
        auto r = metricstest::read(RecordSpec("r", k.flag, 0, 100, "10M", 0, 400, k.isize, "", {}, "", k.mapq));
        EXPECT_EQ(artifactReadCounted(*r, o), k.counted) << k.what;
    }
}

TEST(SequenceArtifact, RatesAndScores) {
    EXPECT_EQ(artifactQscore(1e-10), 100);
    EXPECT_EQ(artifactQscore(1.0), 0);
    // -10 * log10(1) is negative zero in floating point. It compares equal to 0, so the sign needs
    // its own check.
    EXPECT_FALSE(std::signbit(artifactQscore(1.0)));
    // -10 * log10(0.5) is 3.01, rounded to 3.
    EXPECT_EQ(artifactQscore(0.5), 3);
    ArtifactCounts x;
    x.proRefBases = 90;
    x.proAltBases = 6;
    x.conRefBases = 100;
    x.conAltBases = 4;
    x.fwdCxtRefBases = 999;
    x.fwdCxtAltBases = 1;
    x.revCxtRefBases = 1000;
    ArtifactRates d = artifactRates(x);
    // The pre-adapter rate is the surplus of pro over con alternates, 6 - 4 = 2, over all 200 pro
    // and con bases. 0.01 is Q20.
    EXPECT_DOUBLE_EQ(d.preAdapterErrorRate, 2.0 / 200);
    EXPECT_EQ(d.preAdapterQscore, 20);
    EXPECT_DOUBLE_EQ(d.fwdErrorRate, 0.001);
    // 0 of 1000 alternates gives the floor 1e-10, not 0, which keeps the logarithm finite.
    EXPECT_DOUBLE_EQ(d.revErrorRate, 1e-10);
    // The bait bias rate is the forward rate minus the reverse rate, about 0.001, hence Q30.
    EXPECT_EQ(d.baitBiasQscore, 30);
    // More con than pro alternates: the floor.
    std::swap(x.proAltBases, x.conAltBases);
    d = artifactRates(x);
    EXPECT_DOUBLE_EQ(d.preAdapterErrorRate, 1e-10);
    EXPECT_EQ(d.preAdapterQscore, 100);
    // With no bases at all nothing is divided by zero: the rates fall to the floor, and both
    // scores are 100.
    d = artifactRates(ArtifactCounts());
    EXPECT_EQ(d.preAdapterQscore, 100);
    EXPECT_EQ(d.baitBiasQscore, 100);
}

TEST(SequenceArtifact, NamesAndKmers) {
    EXPECT_EQ(allKmers(0), std::vector<std::string>{""});
    const std::vector<std::string> two = allKmers(2);
    ASSERT_EQ(two.size(), 16u);
    EXPECT_EQ(two.front(), "AA");
    // K-mers are listed in code order, so the index is the base-4 code: CG is 1 * 4 + 2 = 6.
    EXPECT_EQ(two[6], "CG");
    EXPECT_EQ(two.back(), "TT");
    EXPECT_EQ(reverseComplementContext("AGC"), "GCT");
    EXPECT_EQ(reverseComplementContext(""), "");
    EXPECT_EQ(artifactContextName(0, 'C', 1), "ACA");
    // 31 is 1 * 16 + 15: AC on the left and TT on the right, with the reference base put between
    // them.
    EXPECT_EQ(artifactContextName(31, 'G', 2), "ACGTT");
    EXPECT_EQ(artifactContextName(0, 'T', 0), "T");
    // The name depends on the table kind as well as the substitution: G>T is OxoG in one table and
    // Gref in the other, while C>A has a name only for bait bias. An unknown kind gives NA.
    EXPECT_STREQ(artifactNameOf('G', 'T', "pre_adapt"), "OxoG");
    EXPECT_STREQ(artifactNameOf('C', 'T', "pre_adapt"), "Deamination");
    EXPECT_STREQ(artifactNameOf('C', 'A', "pre_adapt"), "NA");
    EXPECT_STREQ(artifactNameOf('G', 'T', "bait_bias"), "Gref");
    EXPECT_STREQ(artifactNameOf('C', 'A', "bait_bias"), "Cref");
    EXPECT_STREQ(artifactNameOf('C', 'T', "bait_bias"), "NA");
    EXPECT_STREQ(artifactNameOf('G', 'T', "other"), "NA");
    // No cells: index 0 with the score -1, which no real cell can have.
    EXPECT_EQ(worstContext({}, "pre_adapt"), std::make_pair(size_t(0), -1.0));
    std::vector<ArtifactCounts> cells(3);
    cells[1].proAltBases = cells[2].proAltBases = 1;
    cells[1].proRefBases = cells[2].proRefBases = 9;
    // Cells 1 and 2 both have the rate 1 / 10, or Q10, and the first of equals is kept. Cell 0 has
    // no bases and scores 100, so it does not win.
    EXPECT_EQ(worstContext(cells, "pre_adapt"), std::make_pair(size_t(1), 10.0));
    EXPECT_EQ(worstContext(cells, "bait_bias").first, 0u);
}

TEST(SequenceArtifact, EmptyLibraryTables) {
    LibraryArtifactTables lib = emptyLibrary(1);
    finishLibrary(lib);
    const std::vector<std::string> detail = rows(lib, ATK_PRE_ADAPTER_DETAIL);
    ASSERT_EQ(detail.size(), 192u);
    // The floor rate 1e-10 prints as 0.000000 with six decimals, next to its score of 100.
    EXPECT_EQ(detail[0], "S\tL\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t100");
    EXPECT_EQ(detail[191], "S\tL\tT\tG\tTTT\t0\t0\t0\t0\t0.000000\t100");
    EXPECT_EQ(rows(lib, ATK_BAIT_BIAS_DETAIL)[0], "S\tL\tA\tC\tAAA\t0\t0\t0\t0\t0.000000\t0.000000\t0.000000\t100");
    const std::vector<std::string> summary = rows(lib, ATK_PRE_ADAPTER_SUMMARY);
    ASSERT_EQ(summary.size(), 12u);
    // Row 8 is G>T: 2 * 3 + 2. All contexts tie at 100, so the first one is named as the worst; N
    // stands for the side that is summed over.
    EXPECT_EQ(summary[8], "S\tL\tG\tT\t100\tAGA\t100\tAGN\t100\tNGA\t100\tOxoG");
    EXPECT_EQ(rows(lib, ATK_BAIT_BIAS_SUMMARY)[3], "S\tL\tC\tA\t100\tACA\t100\tACN\t100\tNCA\t100\tCref");
    const std::vector<std::string> errors = rows(lib, ATK_ERROR_SUMMARY);
    ASSERT_EQ(errors.size(), 6u);
    // Six rows, because each substitution is folded with its complement; only those with reference
    // A or C are listed.
    EXPECT_EQ(errors[5], "C\tT\tC>T\t0\t0\t0.000000");
    const std::vector<std::string> oxog = rows(lib, ATK_OXOG);
    ASSERT_EQ(oxog.size(), 16u);
    EXPECT_EQ(oxog[0], "S\tL\tACA\t0\t0\t0\t0\t0\t0\t0\t0.000000\t100\t0\t0\t0\t0\t0.000000\t100\t0.000000\t100");
    // One row per context of a C, named with the C in the middle; code 15 is T and T, hence TCT.
    EXPECT_EQ(oxog[15].substr(0, 8), "S\tL\tTCT\t");

    LibraryArtifactTables zero = emptyLibrary(0);
    finishLibrary(zero);
    // Without neighbours the context is the reference base alone, in all three worst-context
    // columns.
    EXPECT_EQ(rows(zero, ATK_PRE_ADAPTER_SUMMARY)[0], "S\tL\tA\tC\t100\tA\t100\tA\t100\tA\t100\tNA");
    EXPECT_EQ(rows(zero, ATK_OXOG).size(), 1u);
}

TEST(SequenceArtifact, FinishedCounts) {
    const int c = 1;
    LibraryArtifactTables lib = emptyLibrary(c);
    // Only the outer letters of cx select the cell; the reference base comes from r. The reference
    // returned points into lib.cells, so the vector must not be resized while it is in use.
    auto at = [&](char r, char a, const char* cx) -> ArtifactCounts& {
        const uint32_t u = uint32_t(idx(cx[0]) * 4 + idx(cx[2]));
        return lib.cells[artifactCellIndex(idx(r), idx(a), u, c)];
    };
    // G>T in AGC: 3 pro alternates of 1000 (rate 0.003, Q25); G>T in TGG worse.
    ArtifactCounts& agc = at('G', 'T', "AGC");
    agc.proRefBases = 497;
    agc.proAltBases = 3;
    agc.conRefBases = 500;
    agc.fwdCxtRefBases = 990;
    agc.fwdCxtAltBases = 10;
    agc.revCxtRefBases = 1000;
    ArtifactCounts& tgg = at('G', 'T', "TGG");
    tgg.proRefBases = 45;
    tgg.proAltBases = 5;
    tgg.conRefBases = 50;
    // C>A in GCT, the OxoG key of AGC's reverse complement.
    ArtifactCounts& gct = at('C', 'A', "GCT");
    gct.fwdCxtRefBases = 7;
    gct.revCxtRefBases = 8;
    gct.fwdCxtAltBases = 2;
    gct.revCxtAltBases = 1;
    gct.proRefBases = 15;
    gct.proAltBases = 3;
    finishLibrary(lib);

    const ArtifactSummary& gt = lib.summaries[8];
    EXPECT_EQ(gt.refBase + gt.altBase, "GT");
    // (8 - 0) / 1100 -> Q21.
    EXPECT_EQ(gt.preAdapter.totalQscore, 21);
    EXPECT_EQ(gt.preAdapter.worstCxt, "TGG");
    // 5 of 100 bases is 0.05, or Q13, worse than the Q25 of AGC.
    EXPECT_EQ(gt.preAdapter.worstCxtQscore, 13);
    EXPECT_EQ(gt.preAdapter.worstPreCxt, "TGN");
    EXPECT_EQ(gt.preAdapter.worstPostCxt, "NGG");
    // Bait bias uses the context counts, which only AGC has: 10 / 1000 against 0 / 1000 is Q20.
    // The worst context can therefore differ from the pre-adapter one.
    EXPECT_EQ(gt.baitBias.worstCxt, "AGC");
    EXPECT_EQ(gt.baitBias.worstCxtQscore, 20);
    EXPECT_EQ(gt.baitBias.totalQscore, 20);
    EXPECT_EQ(lib.errorSummaries[8].refCount, 497 + 500 + 45 + 50);
    EXPECT_EQ(lib.errorSummaries[8].altCount, 8);

    // The entry is stored under GCT, code 2 * 4 + 3 = 11, and not under AGC: OxoG rows are keyed
    // by the context of the C.
    const OxoGCounts& o = lib.oxog[uint32_t(idx('G') * 4 + idx('T'))];
    // 497 + 500 reference and 3 alternate bases, all from G>T in AGC.
    EXPECT_EQ(o.totalBases, 1000);
    EXPECT_EQ(o.refOxoBases, 497);
    EXPECT_EQ(o.refNonOxoBases, 500);
    EXPECT_EQ(o.refTotalBases, 997);
    EXPECT_EQ(o.altOxoBases, 3);
    EXPECT_EQ(o.altNonOxoBases, 0);
    EXPECT_EQ(o.oxidationQ, 25);
    // From the bait bias of G>T in AGC, 0.01, whereas the fields below come from C>A in GCT.
    EXPECT_EQ(o.gRefOxoQ, 20);
    EXPECT_EQ(o.cRefRefBases, 7);
    EXPECT_EQ(o.gRefRefBases, 8);
    EXPECT_EQ(o.cRefAltBases, 2);
    EXPECT_EQ(o.gRefAltBases, 1);
    // 2/9 - 1/9 = 0.111 -> Q10.
    EXPECT_EQ(o.cRefOxoQ, 10);
    const std::string row = rows(lib, ATK_OXOG)[size_t(idx('G') * 4 + idx('T'))];
    EXPECT_EQ(row, "S\tL\tGCT\t0\t1000\t500\t497\t997\t0\t3\t0.003000\t25\t7\t8\t2\t1\t0.111111\t10\t0.010000\t20");

    // The error summary folds G>T into C>A (11 - 3 = 8).
    const std::string ca = rows(lib, ATK_ERROR_SUMMARY)[3];
    // C>A's own 15 reference and 3 alternate bases join the 1092 and 8 of G>T: 11 / (1107 + 11) =
    // 0.009839.
    EXPECT_EQ(ca, "C\tA\tC>A\t" + std::to_string(497 + 500 + 45 + 50 + 15) + "\t11\t0.009839");
}

TEST(SequenceArtifact, RateFormat) {
    // Rates are rounded to millionths in single precision, halves away from
    // zero, and written with six decimals.
    struct Case {
        int64_t ref, alt;
        const char* text;
    };
    // The rate is alt / (ref + alt). 1 in 2000000 is half a millionth and rounds up to 0.000001, 1
    // in 3000000 rounds down to 0, and 1 in 80000 is 12.5 millionths, written as 0.000013. No
    // bases at all gives 0.
    const Case cases[] = {
        {0, 5, "1.000000"}, {0, 0, "0.000000"}, {799999, 1, "0.000001"}, {1999999, 1, "0.000001"}, {2999999, 1, "0.000000"},
        {2, 1, "0.333333"}, {1, 2, "0.666667"}, {79999, 1, "0.000013"},
    };
    for (const Case& k : cases) {
        LibraryArtifactTables lib = emptyLibrary(0);
        finishLibrary(lib);
        // Set after finishLibrary, which derives these summaries from the cells. The rate is
        // worked out only when the row is formatted, and the complement T>G adds nothing as its
        // counts are 0.
        lib.errorSummaries[0].refCount = k.ref;
        lib.errorSummaries[0].altCount = k.alt;
        EXPECT_EQ(metricstest::field(rows(lib, ATK_ERROR_SUMMARY)[0], 5), k.text) << k.ref << " " << k.alt;
    }
}
