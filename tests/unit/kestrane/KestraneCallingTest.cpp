// Region calling rules of Kestrane: breakend alleles and their haplotype,
// the event kinds it calls, the realigned reads' mapping quality, the PairHMM
// chunking and the reference-confidence accumulation edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../vcall/HaplotypeCallerTestHarness.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/RegionScoring.h"
#include "algo/vcall/SiteGenotyping.h"
#include "algo/vcall/kestrane/Kestrane.h"

using namespace sitegenotype;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

RegionVariant entry(int index, const char* ref, int32_t r, const char* alt, int32_t a, int32_t mark) {
    RegionVariant e;
    e.index = index;
    e.ref = PHMMAllele(ref, r);
    e.alt = PHMMAllele(alt, a, mark);
    return e;
}

std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

using Site = gttest::SiteBuild;

}  // namespace

TEST(KestraneCalling, BreakendAltTextsKeepTheirBasesThroughTheSuffixTrim) {
    const char* ref = "ACGTACGT";
    Site s;
    // a clip at the haplotype's start (clip bases then the anchor), one at
    // its end (anchor then clip), and a deletion that makes the site 3 long
    s.entries = {entry(1, ref, 1, "TTA", 3, kClipStartMark), entry(2, ref, 1, "AGG", 3, kClipEndMark),
                 entry(3, ref, 3, "A", 1, kIndelMark), entry(4, ref, 1, "C", 1, 0)};
    s.build(ref, 5);
    ASSERT_EQ(s.alts.size(), 4u);
    EXPECT_EQ(text(s.alts[0]), ".TTA");
    EXPECT_EQ(text(s.alts[1]), "AGG.");
    EXPECT_EQ(text(s.alts[2]), "A");
    EXPECT_EQ(text(s.alts[3]), "CCG");
    EXPECT_EQ(s.site.appended, (std::vector<int32_t>{2, 2, 0, 2}));
    EXPECT_TRUE(isBreakend(s.alts[0]) && isBreakend(s.alts[1]) && !isBreakend(s.alts[3]));
    EXPECT_FALSE(s.site.allSnp);
    // the deletion is not emitted: the rest share 2 appended bases; the
    // breakends keep their texts
    std::vector<Allele> alts = s.alts;
    alts[2].length = 0;
    Allele r(ref, s.v);
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, false), 0);
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, true), 2);
    EXPECT_EQ(text(r), "A");
    EXPECT_EQ(text(alts[0]), ".TTA");
    EXPECT_EQ(text(alts[1]), "AGG.");
    EXPECT_EQ(text(alts[3]), "C");
}

TEST(KestraneCalling, DeletionAndSnpShareOneRefAndKeepThePadding) {
    const char* ref = "ACGTACGT";
    Site s;
    s.entries = {entry(1, ref, 3, "A", 1, kIndelMark), entry(2, ref, 1, "T", 1, 0)};
    s.build(ref, 3);
    EXPECT_EQ(s.v, 3);
    EXPECT_EQ(text(s.alts[1]), "TCG");
    // Kestrane's rule counts every ALT: the deletion's pad of 0 keeps it
    std::vector<Allele> alts = s.alts;
    Allele r(ref, s.v);
    EXPECT_EQ(trimSharedSuffix(r, s.v, alts, s.site, false), 0);
    EXPECT_EQ(text(r), "ACG");
    EXPECT_EQ(text(alts[1]), "TCG");
}

TEST(KestraneCalling, BreakendHaplotypePick) {
    // reads x alleles (REF, the breakend, a SNP); haplotypes 1 and 2 carry
    // the breakend
    const std::vector<std::vector<int>> haps = {{0}, {1, 2}, {3}};
    const struct {
        const char* what;
        std::vector<double> cells;  // 2 reads x 3 alleles
        std::vector<double> hapRows;  // 2 reads x 4 haplotypes
        std::vector<std::vector<int>> lists;
        int want;
    } cases[] = {
        {"prefers by 0.2: the better sum wins", {-5, -1, -1.2, -5, -1, -1.3}, {-5, -3, -1, -5, -5, -2, -1, -5},
         haps, 2},
        {"a margin of 0.1 counts for nothing: tie, first wins", {-5, -1, -1.1, -5, -1, -1.1},
         {-5, -3, -1, -5, -5, -2, -1, -5}, haps, 1},
        {"equal sums: the first in the list", {-5, -1, -2, -5, -1, -2}, {-5, -1, -1, -5, -5, -1, -1, -5}, haps, 1},
        {"REF not a number: the read is left out", {std::nan(""), -1, -2, -5, -1, -2},
         {-5, -9, -1, -5, -5, -1, -2, -5}, haps, 1},
        {"every sum minus infinity: none", {-5, -1, -2, -5, -1, -2}, {-5, -kInf, -kInf, -5, -5, -kInf, -kInf, -5},
         haps, -1},
        {"no haplotype: none", {-5, -1, -2, -5, -1, -2}, {-5, -1, -1, -5, -5, -1, -1, -5}, {{0}, {}, {3}}, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pickBreakendHaplotype(1, 3, 2, 4, c.lists, c.hapRows, c.cells), c.want) << c.what;
}

TEST(KestraneCalling, BreakendHaplotypeText) {
    Haplotype h;
    h.bases = "TTTTACGTAC";
    h.length = 10;
    h.cigar = Cigar("4S6M");
    // a start clip ".TTTTA": from offset 4 (ALT length - 2), 6 bases
    EXPECT_EQ(breakendHaplotypeText(Allele(".TTTTA", 6), h), "ACGTAC|4S6M");
    Haplotype e;
    e.bases = "ACGTACGGGG";
    e.length = 10;
    e.cigar = Cigar("6M4S");
    // an end clip "CGGGG.": from 0, 10 - 6 + 2 = 6 bases
    EXPECT_EQ(breakendHaplotypeText(Allele("CGGGG.", 6), e), "ACGTAC|6M4S");
    // an ALT longer than its haplotype allows gives no text
    EXPECT_EQ(breakendHaplotypeText(Allele(".TTTTTTTTTTTTTTTA", 17), h), "");
}

TEST(KestraneCalling, EventKindsByVariantTypes) {
    static const char refBases[] = "ACGTACGTACGTACGTACGT";
    Haplotype ref;
    ref.bases = refBases;
    ref.length = 20;
    ref.loc = GenomeLoc{100, 120, "c"};
    ref.isRef = true;
    ref.cigar = Cigar("20M");
    // 3 clipped bases, ACTTAC (a SNP at 102), GT deleted after 105,
    // ACGTACGTA, 2 clipped bases
    Haplotype h;
    h.bases = "GGGACTTACACGTACGTATT";
    h.length = 20;
    h.loc = GenomeLoc{100, 117, "c"};
    h.cigar = Cigar("3S6M2D9M2S");
    const std::vector<const Haplotype*> haps = {&ref, &h};
    const struct {
        int types;
        std::vector<int32_t> marks;
    } cases[] = {
        {1, {0}},
        {2, {kIndelMark}},
        {3, {0, kIndelMark}},
        {8, {kClipStartMark, kClipEndMark}},
        {11, {kClipStartMark, 0, kIndelMark, kClipEndMark}},
    };
    for (const auto& c : cases) {
        RegionVarMap vars;
        std::vector<PHMMAllele> alleles;
        EXPECT_EQ(buildRegionVariants(haps, false, vars, alleles, c.types), &ref);
        std::vector<int32_t> marks;
        for (const auto& kv : vars)
            for (const RegionVariant& e : kv.second) marks.push_back(e.alt.tag);
        EXPECT_EQ(marks, c.marks) << c.types;
        ASSERT_EQ(alleles.size(), 2u);
        EXPECT_EQ(alleles[0].tag, PHMMAllele::IS_REF);
    }
}

TEST(KestraneCalling, RealignedMappingQuality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        std::vector<double> row;
        int full, plain;
    } cases[] = {
        {{-1.0, -3.34}, 23, 23},        // 10 x 2.34
        {{-1.0}, 255, 42},              // one haplotype
        {{-1.0, -26.44}, 254, 254},     // 254.4
        {{-1.0, -26.46}, 255, 254},     // 254.6: the 8-bit top
        {{-1.0, -90.0}, 255, 254},      // far above: clamped
        {{-1.0, -kInf}, 255, 254},
        {{-2.0, -2.0}, 0, 0},           // a tie
        {{std::copysign(nan, 1.0), -1.0}, 0, 0},   // rejected by the model
        {{unscoredMark(), -1.0}, 42, 42},          // not used: its own
    };
    for (const auto& c : cases) {
        EXPECT_EQ(realignedMappingQuality(c.row.data(), c.row.size(), 42, true), c.full) << c.row[0];
        EXPECT_EQ(realignedMappingQuality(c.row.data(), c.row.size(), 42, false), c.plain) << c.row[0];
    }
}

TEST(KestraneCalling, PairHmmChunking) {
    const struct {
        int chunk;
        size_t rows, haps;
        bool pool, splits;
        size_t chunkRows;
    } cases[] = {
        {60, 20, 3, true, false, 20},   // equal to clips x haplotypes: one thread
        {59, 20, 3, true, true, 20},    // one below: split (ceil(59 / 3) rows)
        {1000, 300, 10, true, true, 100},
        {59, 20, 3, false, false, 20},  // no pool
        {0, 20, 3, true, false, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scoringSplits(c.chunk, c.rows, c.haps, c.pool), c.splits) << c.chunk;
        EXPECT_EQ(scoringChunkRows(c.chunk, c.rows, c.haps, c.pool), c.chunkRows) << c.chunk;
    }
}

TEST(KestraneCalling, RealignmentChunks) {
    const struct {
        size_t clips;
        bool pool;
        size_t rows, pieces;
    } cases[] = {
        {200, true, 200, 1},  // one thread
        {201, true, 200, 2},  // two pool tasks
        {201, false, 201, 1},
        {0, true, 0, 0},
    };
    for (const auto& c : cases) {
        const size_t rows = realignChunkRows(c.clips, c.pool);
        EXPECT_EQ(rows, c.rows) << c.clips;
        EXPECT_EQ(rows ? (c.clips + rows - 1) / rows : 0, c.pieces) << c.clips;
    }
}

TEST(KestraneCalling, AltLimitTieKeepsTheFirst) {
    std::vector<uint8_t> keep;
    altLimit(1, {0.0, -5.0, -5.0}, keep);
    EXPECT_EQ(keep, (std::vector<uint8_t>{1, 0}));
    altLimit(1, {0.0, -7.0, -5.0}, keep);
    EXPECT_EQ(keep, (std::vector<uint8_t>{0, 1}));
}

namespace {

constexpr Locus kWindow = 400;
const std::string kRef = gttest::randomReference(kWindow, 31);

struct KestraneCaller : gttest::HaplotypeCallerFixture<Kestrane, Kestrane::Engine> {
    explicit KestraneCaller(std::vector<std::string> args)
        : gttest::HaplotypeCallerFixture<Kestrane, Kestrane::Engine>("Kestrane", std::move(args), kRef) {}
};

// Depth and informative depth at locus 150 from reads of n bases starting
// at 100 with every quality q (a read of the reference).
std::pair<int, int> refDepth(int n, int q, int reads) {
    KestraneCaller caller({});
    auto e = caller.engine();
    gttest::ReadSet set;
    for (int i = 0; i < reads; ++i)
        set.add(readtest::RecordSpec("r" + std::to_string(i), 0, 0, 100, std::to_string(n) + "M", -1, -1, 0,
                                     kRef.substr(100, size_t(n)), std::vector<uint8_t>(size_t(n), uint8_t(q)), "",
                                     60));
    std::vector<ReadClip> clips;
    clipReads(100, 200, 0, set.list, clips, 0);
    e->resetBuffers(100);
    e->calcRefLikelihoods(100, 200, 100, kWindow, clips, 6, 10);
    const int at = 100 + n - 1 - 100;  // the read's last base
    return {e->depth[size_t(at)] & 0x7fffffff, e->clipCount[size_t(at)]};
}

}  // namespace

TEST(KestraneCalling, RefConfidenceEdges) {
    // clips of 9 read bases add nothing, 10 do; quality 6 adds no depth, 7
    // does (informative depth counts whatever the quality)
    EXPECT_EQ(refDepth(9, 30, 1).first, 0);
    EXPECT_EQ(refDepth(10, 30, 1).first, 1);
    EXPECT_EQ(refDepth(30, 6, 1).first, 0);
    EXPECT_EQ(refDepth(30, 7, 1).first, 1);
}

TEST(KestraneCalling, InformativeCapAtFortyReads) {
    // the hom-reference confidence of 40 and of 41 informative reads of
    // quality 50 (above the cap's 45) is capped alike
    auto gl = [](int reads) {
        KestraneCaller caller({});
        auto e = caller.engine();
        gttest::ReadSet set;
        for (int i = 0; i < reads; ++i)
            set.add(readtest::RecordSpec("r" + std::to_string(i), 0, 0, 60, "150M", -1, -1, 0, kRef.substr(60, 150),
                                         std::vector<uint8_t>(150, 50), "", 60));
        std::vector<ReadClip> clips;
        clipReads(100, 200, 0, set.list, clips, 0);
        e->resetBuffers(100);
        e->calcRefLikelihoods(100, 200, 100, kWindow, clips, 6, 10);
        const double* x = e->sampleBlock(0) + 20 * 3;  // locus 120
        return std::vector<double>(x, x + 3);
    };
    const std::vector<double> forty = gl(40), fortyOne = gl(41), ten = gl(10);
    EXPECT_EQ(forty, fortyOne);
    EXPECT_LT(ten[1], 0);
    EXPECT_GT(ten[1], forty[1]);
}
