// Window haplotypes by assembly: both assemblers on the planted window, the
// Smith-Waterman likelihood, the per-clip floor and mark, clip preparation,
// and the genotype choice checked against a numpy recomputation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HapTestUtil.h"
#include "algo/hybrid/haputil/HapUtil.h"
#include "base/Exception.h"
#include "readdata/reads/ClipPasses.h"
#include "readdata/reads/ReadClip.h"

using haptest::BamReads;
using haptest::Planted;
using haptest::ReadSet;
using haptest::testdata;

namespace {

// The generator is seeded by the caller and its sequence is fixed by the standard, so a test sees
// the same bases in every run.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
    return s;
}

// An ungapped haplotype: the CIGAR is a single M over the whole sequence, which holds only while
// reference and haplotype have the same length there.
HapUtil::Hap hapOf(const std::string& seq, Locus start) {
    HapUtil::Hap h;
    h.seq = seq;
    h.start = start;
    h.cigar.add(uint32_t(seq.size()), CigarOperator::M);
    h.quals.assign(seq.size(), 40);
    return h;
}

// Makes a clip that covers the whole alignment of the read without going through clipReads(), for
// tests that need no window.
ReadClip wholeClip(const Read* r) {
    ReadClip c(r);
    c.sloc = r->pos;
    c.eloc = r->end;
    return c;
}

std::string flip(std::string s, const std::vector<size_t>& at) {
    // A turns into C and anything else into A, so each listed position is certain to differ from
    // before.
    for (size_t i : at) s[i] = s[i] == 'A' ? 'C' : 'A';
    return s;
}

// Aligned bases of seq that differ from the reference under the CIGAR.
int mismatches(const std::vector<unsigned char>& ref, const Cigar& cigar, const std::string& seq) {
    int n = 0;
    // Both walks start at 0, so ref has to begin at the position where the haplotype starts. Only
    // M compares bases; an insertion moves the sequence alone and a deletion the reference alone.
    // The checked access throws if the CIGAR runs past either end.
    size_t r = 0, q = 0;
    for (uint32_t e : cigar) {
        const uint32_t len = Cigar::getLength(e), op = Cigar::getOp(e);
        if (op == CigarOperator::M) {
            for (uint32_t k = 0; k < len; ++k) n += ref.at(r++) != uint8_t(seq.at(q++));
        } else if (op == CigarOperator::I) {
            q += len;
        } else if (op == CigarOperator::D) {
            r += len;
        }
    }
    return n;
}

}  // namespace

TEST(HapUtilAssemble, PlantedHaplotypesByBothAssemblers) {
    BamReads in(testdata("haputil_window.bam"));
    Planted planted;
    // The assemblers may place an indel elsewhere in a repeat: the bases are
    // compared, and each CIGAR must leave only the planted SNP as a mismatch.
    std::set<std::string> want;
    // Only the part of an entry before its first blank is compared, which is the sequence.
    for (const std::string& h : planted.haps) want.insert(h.substr(0, h.find(' ')));
    Interval itv("chr1", 300, 500);
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        HapUtil::Param p;
        p.assemble_mode = mode;
        std::vector<HapUtil::Hap> haps;
        HapUtil::calc_hap_by_assemble(itv, planted.ref, in.reads, haps, p);
        std::set<std::string> got;
        for (const HapUtil::Hap& h : haps) {
            got.insert(h.seq);
            EXPECT_EQ(mismatches(planted.ref, h.cigar, h.seq), 1);  // one planted SNP each
            EXPECT_EQ(h.start, 300u);
            // The window is 300 to 500, so each CIGAR must use up 200 reference bases, even where
            // an indel makes the sequence itself longer or shorter. The qualities follow the
            // sequence length.
            EXPECT_EQ(h.cigar.getReferenceLength(), 200);
            EXPECT_EQ(h.quals, std::vector<uint8_t>(h.seq.size(), 40));
        }
        EXPECT_EQ(got, want);
    }
}

TEST(HapUtilAssemble, BadSettingsAreRefused) {
    BamReads in(testdata("haputil_window.bam"));
    Planted planted;
    Interval itv("chr1", 300, 500);
    // Only 0 and 1 name an assembler. The values on both sides are refused twice, by the assembly
    // call and by the separate parameter check.
    for (int mode : {-1, 2, 3}) {
        HapUtil::Param p;
        p.assemble_mode = mode;
        std::vector<HapUtil::Hap> haps;
        EXPECT_THROW(HapUtil::calc_hap_by_assemble(itv, planted.ref, in.reads, haps, p), InvalidArgument) << mode;
        EXPECT_THROW(HapUtil::checkParam(p, "HybridStage1"), InvalidArgument);
    }
    HapUtil::Param p;
    p.ploidy = 0;
    std::vector<HapUtil::Hap> haps = {hapOf("A", 0), hapOf("C", 0)};
    // The ploidy is checked even with no clips and an empty matrix, so this must throw instead of
    // returning the haplotypes as they are.
    EXPECT_THROW(HapUtil::selectHapsByGL(0, std::vector<double>(), p, haps), InvalidArgument);
    std::vector<HapUtil::Hap> out;
    EXPECT_THROW(HapUtil::calc_hap_by_assemble(itv, planted.ref, in.reads, out, p), InvalidArgument);
    EXPECT_NO_THROW(HapUtil::checkParam(HapUtil::Param(), "HybridStage1"));
}

TEST(HapUtilAssemble, SmithWatermanLikelihood) {
    const std::string hap = randomBases(40, 7);
    // The likelihood is a log10 value: each differing base costs its quality over 10, so one base
    // of quality 30 gives -3.0 and two of 25 give -5.0. A gap costs the same per base, from the BD
    // or BI tag if present and otherwise from the base qualities. BD 45 is capped at 30, so 2
    // bases give -6.0, not -9.0.
    struct Case {
        const char* what;
        std::string seq, cigar;
        int baseQual;
        std::string aux;
        double want;
    } cases[] = {
        {"same", hap, "40M", 30, "", 0.0},
        {"one base of quality 30", flip(hap, {17}), "40M", 30, "", -3.0},
        {"two bases", flip(hap, {5, 30}), "40M", 25, "", -5.0},
        {"2-base deletion, BD 45 capped at 30", hap.substr(0, 20) + hap.substr(22), "20M2D18M", 20,
         readtest::zTag("BD", std::string(38, char(45 + 33))), -6.0},
        {"2-base deletion, base qualities", hap.substr(0, 20) + hap.substr(22), "20M2D18M", 20, "", -4.0},
        {"3-base insertion, BI 10", hap.substr(0, 20) + "TTT" + hap.substr(20), "20M3I20M", 30,
         readtest::zTag("BI", std::string(43, char(10 + 33))), -3.0},
    };
    HapUtil::Param p;
    const HapUtil::Hap h = hapOf(hap, 1000);
    for (const Case& c : cases) {
        ReadSet rs;
        const Read* r = rs.add("r", 1000, c.cigar, c.seq, std::vector<uint8_t>(c.seq.size(), uint8_t(c.baseQual)), 60,
                               c.aux);
        EXPECT_DOUBLE_EQ(HapUtil::calc_likelihood_by_sw(h, wholeClip(r), p), c.want) << c.what;
    }
}

// 150-base clips: the floor at best - 4.5 and the mark of a clip whose best
// is below the expected -12.
TEST(HapUtilAssemble, LikelihoodMatrixFloorAndMark) {
    const std::string a = randomBases(150, 11);
    // These ten positions and those flipped in the reads are disjoint, so differences add up: the
    // read "five" is 5 bases away from a and 15 from b.
    const std::string b = flip(a, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
    std::vector<HapUtil::Hap> haps = {hapOf(a, 0), hapOf(b, 0)};
    ReadSet rs;
    rs.add("exact", 0, "150M", a, std::vector<uint8_t>(150, 30));
    rs.add("five", 0, "150M", flip(a, {15, 25, 35, 45, 55}), std::vector<uint8_t>(150, 30));
    rs.add("four", 0, "150M", flip(a, {15, 25, 35, 45}), std::vector<uint8_t>(150, 30));
    std::vector<ReadClip> clips;
    for (Read* r : rs.reads) clips.push_back(wholeClip(r));
    std::vector<double> m;
    // The matrix has a row for each clip and a column for each haplotype. At quality 30 a mismatch
    // costs 3, so "exact" scores 0 and -30, "five" -15 and -45, "four" -12 and -42.
    HapUtil::calc_likelihood_matrix(Interval("chr1", 0, 150), haps, clips, HapUtil::Param(), m);
    ASSERT_EQ(m.size(), 6u);
    EXPECT_DOUBLE_EQ(m[0], 0.0);
    EXPECT_DOUBLE_EQ(m[1], -4.5);  // -30 raised to the floor
    EXPECT_TRUE(std::isnan(m[2]));  // best -15 < -12
    // The mark replaces only the first entry of the row. The second is still raised to the floor,
    // -15 - 4.5, so code that reads the matrix has to test the first column.
    EXPECT_DOUBLE_EQ(m[3], -19.5);
    EXPECT_DOUBLE_EQ(m[4], -12.0);  // best -12 is not below the expected -12
    EXPECT_DOUBLE_EQ(m[5], -16.5);
}

TEST(HapUtilAssemble, LargeInsertionSplitsTheClip) {
    const int a = 5;
    // An insertion of exactly 2 * a bases leaves the clip whole; one base more splits it.
    for (int len : {2 * a, 2 * a + 1}) {
        SCOPED_TRACE(len);
        ReadSet rs;
        const std::string seq = randomBases(30, 3) + std::string(size_t(len), 'T') + randomBases(30, 4);
        rs.add("r", 100, "30M" + std::to_string(len) + "I30M", seq);
        std::vector<ReadClip> clips;
        clipReads(100, 160, 6, rs.reads, clips, 1);
        ASSERT_EQ(clips.size(), 1u);
        // A copy, because clipLargeIndel() changes the vector in place.
        const ReadClip whole = clips[0];
        clipLargeIndel(clips, 100, 160, a);
        if (len == 2 * a) {
            ASSERT_EQ(clips.size(), 1u);
            EXPECT_EQ(clips[0].soff, whole.soff);
            EXPECT_EQ(clips[0].eoff, whole.eoff);
            continue;
        }
        ASSERT_EQ(clips.size(), 2u);
        // the head ending a bases into the insertion, then the rest
        EXPECT_EQ(clips[0].soff, 0);
        // With 11 inserted bases the head ends at offset 35 and the tail starts at 36, so the one
        // base between them belongs to neither clip.
        EXPECT_EQ(clips[0].eoff, 30 + a);
        EXPECT_EQ(clips[0].sloc, 100u);
        // The a inserted bases are given reference positions as if aligned, 130 to 135, while e0
        // keeps the true end of the alignment at 130. The tail mirrors this with sloc 125 and s0
        // 130.
        EXPECT_EQ(clips[0].eloc, 130u + a);
        EXPECT_EQ(clips[0].e0, 130u);
        EXPECT_EQ(clips[1].soff, 30 + len - a);
        EXPECT_EQ(clips[1].eoff, 60 + len);
        EXPECT_EQ(clips[1].sloc, 130u - a);
        EXPECT_EQ(clips[1].eloc, 160u);
        EXPECT_EQ(clips[1].s0, 130u);
    }
}

// A clip that a window edge inside a long deletion cut short is carried a
// bases over the deletion, as if those bases were aligned there.
TEST(HapUtilAssemble, LargeDeletionAtTheClipEdge) {
    const int a = 5;
    struct Case {
        Locus ws, we;  // the window
        int soff, eoff;
        Locus sloc, eloc, s0, e0;
    } cases[] = {
        {125, 200, 40 - a, 100, 140 - a, 200, 140, 200},  // deletion before the clip
        {100, 130, 20, 40 + a, 100, 120 + a, 80, 120},    // deletion after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ws);
        ReadSet rs;
        rs.add("r", 80, "40M20D60M", randomBases(100, 9));
        std::vector<ReadClip> clips;
        clipReads(c.ws, c.we, 6, rs.reads, clips, 1);
        ASSERT_EQ(clips.size(), 1u);
        clipLargeIndel(clips, c.ws, c.we, a);
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_EQ(clips[0].soff, c.soff);
        EXPECT_EQ(clips[0].eoff, c.eoff);
        EXPECT_EQ(clips[0].sloc, c.sloc);
        EXPECT_EQ(clips[0].eloc, c.eloc);
        EXPECT_EQ(clips[0].s0, c.s0);
        EXPECT_EQ(clips[0].e0, c.e0);
    }
}

// The genotype choice against numpy: every genotype of the ploidy, its
// likelihood from the matrix, the best kept; one oracle run for all cases.
TEST(HapUtilAssemble, GenotypeChoiceMatchesNumpy) {
    QV_NEED(system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0, "python3-numpy");
    testutil::TempDir dir;
    const std::string script = std::string(QV_TESTDATA_DIR) + "/../tests/tools/haputil_gl_oracle.py";
    std::mt19937 rng(2026);
    std::uniform_real_distribution<double> u(-12.0, 0.0);
    std::ostringstream text;
    // Seventeen significant digits carry a double through text without loss, so both sides choose
    // from identical numbers.
    text.precision(17);
    std::vector<std::string> ours;
    for (int ploidy : {1, 2, 3}) {
        for (int nHap : {2, 3, 4}) {
            for (int trial = 0; trial < 6; ++trial) {
                const int nClips = 3 + trial * 2;
                std::vector<double> m(size_t(nClips * nHap));
                for (double& v : m) v = u(rng);
                // Not-a-number in the first column marks the whole clip, as
                // calc_likelihood_matrix() does.
                if (trial == 1) m[0] = std::nan("");  // a clip that does not vote
                std::vector<HapUtil::Hap> haps;
                // Each haplotype is a single letter, A for index 0, so the indices of those that
                // remain can be read back from the sequences after the choice.
                for (int k = 0; k < nHap; ++k) haps.push_back(hapOf(std::string(1, char('A' + k)), 0));
                HapUtil::Param p;
                p.ploidy = ploidy;
                HapUtil::selectHapsByGL(size_t(nClips), m, p, haps);
                std::string kept;
                // The indices are written in the order the haplotypes are left in, each followed
                // by a blank. The comparison is by string, so the script has to use the same order
                // and the same trailing blank.
                for (const HapUtil::Hap& h : haps) kept += std::to_string(h.seq[0] - 'A') + " ";
                ours.push_back(kept);
                // Each case is a line with ploidy, haplotype count and clip count, followed by the
                // matrix with one value per line, clip by clip.
                text << ploidy << " " << nHap << " " << nClips << "\n";
                for (double v : m) text << v << "\n";
            }
        }
    }
    const std::string in = dir.write("m.txt", text.str());
    const std::vector<std::string> oracle =
        testutil::lines(testutil::runOutput("/usr/bin/python3 '" + script + "' '" + in + "'"));
    // Checked first because the loop below indexes both lists by the same number.
    ASSERT_EQ(oracle.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], oracle[i]) << "case " << i;
}

// With equal likelihoods everywhere the first genotype, (0,0), wins: one
// haplotype remains.
TEST(HapUtilAssemble, TiesKeepTheFirstGenotype) {
    std::vector<HapUtil::Hap> haps = {hapOf("A", 0), hapOf("C", 0), hapOf("G", 0)};
    // Twelve equal values for 4 clips and 3 haplotypes. A later genotype must be strictly better
    // to replace the best one so far; accepting an equal one would end with another haplotype.
    HapUtil::selectHapsByGL(4, std::vector<double>(12, -1.0), HapUtil::Param(), haps);
    ASSERT_EQ(haps.size(), 1u);
    EXPECT_EQ(haps[0].seq, "A");
}

TEST(HapUtilAssemble, DownSamplingPrefersSpanningClips) {
    // The total is held to 50 clips, and spanning ones are kept first: with 50 of them the single
    // partial clip goes, and with 10 there is room for 40 of the 41 partial ones.
    struct Case {
        int spanning, partial;
        size_t wantSpanning, wantTotal;
        int maxPartialDepth;
    } cases[] = {
        {50, 1, 50, 50, 0},
        {10, 41, 10, 50, 40},
        {10, 40, 10, 50, 40},  // 50 clips: all kept
    };
    for (const Case& c : cases) {
        ReadSet rs;
        const std::string s = randomBases(60, 5);
        for (int i = 0; i < c.spanning; ++i) rs.add("s" + std::to_string(i), 100, "60M", s);
        // These reads start at 130 and run past the window, so their clips cover 130 to 160 and do
        // not span it.
        for (int i = 0; i < c.partial; ++i) rs.add("p" + std::to_string(i), 130, "60M", s);
        std::vector<ReadClip> clips;
        clipReads(100, 160, 6, rs.reads, clips, 1);
        downSampleWindowClips(Interval("chr1", 100, 160), clips);
        size_t spanning = 0;
        for (const ReadClip& k : clips) spanning += k.sloc <= 100 && k.eloc >= 160;
        EXPECT_EQ(spanning, c.wantSpanning);
        EXPECT_EQ(clips.size(), c.wantTotal);
        // All partial clips cover the same bases, so their number is also their depth.
        EXPECT_LE(int(clips.size() - spanning), c.maxPartialDepth);
    }
}
