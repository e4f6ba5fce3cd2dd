// Window haplotypes by read clustering: the planted two-haplotype window of
// the pysam fixture, and the edge cases of the allele counting, clustering
// and consensus on small in-memory reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "HapTestUtil.h"
#include "algo/hybrid/haputil/HapCluster.h"
#include "algo/hybrid/haputil/HapUtil.h"
#include "base/Exception.h"

using haptest::BamReads;
using haptest::Planted;
using haptest::ReadSet;
using haptest::testdata;

namespace {

// A multiset makes the comparison blind to the order of the haplotypes but still counts
// duplicates, so a haplotype reported twice does not match one planted once.
std::multiset<std::string> texts(const std::vector<HapUtil::Hap>& haps) {
    std::multiset<std::string> out;
    for (const HapUtil::Hap& h : haps) out.insert(h.seq + " " + h.cigar.toString());
    return out;
}

const std::string kRef = "ACGTACGTACGTACGTACGT";  // [100, 120)

std::vector<unsigned char> refOf(const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); }

// Takes the string by value, so kRef itself stays unchanged; `at` has to be below the length.
// withBase(kRef, 5, 'T') turns the C at reference position 105 into T.
std::string withBase(std::string s, size_t at, char b) {
    s[at] = b;
    return s;
}

}  // namespace

TEST(HapUtilCluster, PlantedHaplotypesInEveryMode) {
    BamReads in(testdata("haputil_window.bam"));
    Planted planted;
    // The Planted constructor reports no error, and a file that cannot be read leaves haps empty.
    // This stops the test before it compares against nothing.
    ASSERT_EQ(planted.haps.size(), 2u);
    const std::multiset<std::string> want(planted.haps.begin(), planted.haps.end());
    Interval itv("chr1", 300, 500);
    for (int mode : {0, 1, 2, 7}) {
        SCOPED_TRACE(mode);
        HapUtil::Param p;
        p.hap_mode = mode;
        std::vector<HapUtil::Hap> haps;
        HapUtil::calc_hap(itv, planted.ref, in.reads, haps, p);
        EXPECT_EQ(texts(haps), want);
        // The CIGAR must span the whole window, 500 - 300 = 200 reference bases. The sequence
        // itself may be longer or shorter through insertions and deletions, so the qualities are
        // counted against seq and not against 200.
        for (const HapUtil::Hap& h : haps) {
            EXPECT_EQ(h.start, 300u);
            EXPECT_EQ(h.cigar.getReferenceLength(), 200);
            EXPECT_EQ(h.quals.size(), h.seq.size());
        }
        // The SimpleHap overload must give the same haplotypes in the same order, as the two
        // vectors are compared index by index. The size check comes first because the loop indexes
        // simple by the length of haps.
        std::vector<HapUtil::SimpleHap> simple;
        HapUtil::calc_hap(itv, planted.ref, in.reads, simple, p);
        ASSERT_EQ(simple.size(), haps.size());
        for (size_t i = 0; i < haps.size(); ++i) {
            EXPECT_EQ(simple[i].seq, haps[i].seq);
            EXPECT_EQ(simple[i].cigar, haps[i].cigar);
        }
    }
}

// Compares by index and not as a set, so the order of the haplotypes and their qualities must
// repeat too, not just which haplotypes are found.
TEST(HapUtilCluster, SameHaplotypesOnEveryRun) {
    BamReads in(testdata("haputil_window.bam"));
    Planted planted;
    Interval itv("chr1", 300, 500);
    HapUtil::Param p;
    std::vector<HapUtil::Hap> first, again;
    HapUtil::calc_hap(itv, planted.ref, in.reads, first, p);
    for (int i = 0; i < 3; ++i) {
        // Emptied before each run, so the test does not depend on whether calc_hap clears its
        // output or appends to it.
        again.clear();
        HapUtil::calc_hap(itv, planted.ref, in.reads, again, p);
        ASSERT_EQ(again.size(), first.size());
        for (size_t k = 0; k < first.size(); ++k) {
            EXPECT_EQ(again[k].seq, first[k].seq);
            EXPECT_EQ(again[k].quals, first[k].quals);
        }
    }
}

// One window [100, 120) of reads built per case; what the haplotypes show.
TEST(HapUtilCluster, EdgeCases) {
    struct Case {
        const char* what;
        int refReads, altReads;  // full-window reads without and with alt
        const char* altSeq;      // the alt reads' bases ("" none)
        const char* altCigar;
        double min_af;
        std::vector<std::string> want;  // "seq cigar quals-summary"
    };
    // The cases keep pointers from alt5.c_str(), so alt5 must outlive the table and stay
    // unmodified.
    const std::string alt5 = withBase(kRef, 5, 'T');
    const std::string q40(20, '(');  // 40 as a character
    // The expected text is "seq cigar quals", with each quality as the character of that code: '('
    // is 40 and '<' is 60. The two min_af rows use the same 12 reads: 2 of 12 is 0.167, which is
    // above 0.13 and gives two haplotypes, but below 0.2, which leaves the reference haplotype
    // alone. One read of 14 is 7.1 %, one of 15 is 6.7 %, which is why the first two rows differ.
    const Case cases[] = {
        // 14 reads: the rare allele stays a feature; its one-read cluster is
        // below min_af, the other gives the reference with quality 40.
        {"14 reads", 13, 1, alt5.c_str(), "20M", 0.13, {kRef + " 20M " + q40}},
        // 15 reads: 1 of 15 is below 7 %: no feature, the reference alone (60).
        {"15 reads", 14, 1, alt5.c_str(), "20M", 0.13, {kRef + " 20M " + std::string(20, '<')}},
        {"min_af keeps", 10, 2, alt5.c_str(), "20M", 0.13, {kRef + " 20M " + q40, alt5 + " 20M " + q40}},
        {"min_af drops", 10, 2, alt5.c_str(), "20M", 0.2, {kRef + " 20M " + q40}},
        {"reference only", 6, 0, "", "", 0.13, {kRef + " 20M " + std::string(20, '<')}},
        // identical rows: distance 0, one cluster
        {"identical rows", 0, 8, alt5.c_str(), "20M", 0.13, {alt5 + " 20M " + q40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadSet rs;
        for (int i = 0; i < c.refReads; ++i) rs.add("ref" + std::to_string(i), 100, "20M", kRef, std::vector<uint8_t>(20, 30));
        // With altReads 0 the loop does not run, so the empty sequence and CIGAR of the "reference
        // only" row are not turned into a read.
        for (int i = 0; i < c.altReads; ++i) rs.add("alt" + std::to_string(i), 100, c.altCigar, c.altSeq, std::vector<uint8_t>(20, 30));
        HapUtil::Param p;
        p.min_af = c.min_af;
        std::vector<HapUtil::Hap> haps;
        HapUtil::calc_hap(Interval("chr1", 100, 120), refOf(kRef), rs.reads, haps, p);
        std::vector<std::string> got;
        for (const HapUtil::Hap& h : haps) {
            std::string q;
            // Appending the raw quality as a character lets one string comparison cover bases,
            // CIGAR and every quality.
            for (uint8_t v : h.quals) q += char(v);
            got.push_back(h.seq + " " + h.cigar.toString() + " " + q);
            EXPECT_EQ(h.start, 100u);
        }
        // Both sides are sorted because the order of the haplotypes is not part of what these
        // cases check.
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

// A cluster whose reads stop before a variable position keeps the
// reference there with quality 0.
TEST(HapUtilCluster, UncoveredPositionGetsQualityZero) {
    // Two variable positions, 105 (C to T) and 115 (T to A). The "b" reads are 10M from 100 and
    // end before 110, so they show the reference at 105 and say nothing about 115.
    const std::string alt = withBase(withBase(kRef, 5, 'T'), 15, 'A');
    ReadSet rs;
    for (int i = 0; i < 6; ++i) rs.add("a" + std::to_string(i), 100, "20M", alt, std::vector<uint8_t>(20, 30));
    for (int i = 0; i < 6; ++i) rs.add("b" + std::to_string(i), 100, "10M", kRef.substr(0, 10), std::vector<uint8_t>(10, 30));
    HapUtil::Param p;
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap(Interval("chr1", 100, 120), refOf(kRef), rs.reads, haps, p);
    // Must stop the test on failure, since the next lines index both haplotypes.
    ASSERT_EQ(haps.size(), 2u);
    // The order of the two haplotypes is not assumed: the one equal to the reference is taken as
    // b, the other as a.
    const HapUtil::Hap& b = haps[0].seq == kRef ? haps[0] : haps[1];
    const HapUtil::Hap& a = haps[0].seq == kRef ? haps[1] : haps[0];
    EXPECT_EQ(a.seq, alt);
    EXPECT_EQ(b.seq, kRef);
    EXPECT_EQ(b.quals[5], 40);
    EXPECT_EQ(b.quals[15], 0);
    EXPECT_EQ(a.quals[15], 40);
}

// Alleles of more than 14 characters at one position are one feature.
TEST(HapUtilCluster, LongAllelesShareOneFeature) {
    ReadSet rs;
    const std::string ins1(16, 'G'), ins2(17, 'T');
    // The insertion follows the base at 109, so the allele there is that C plus the inserted
    // bases: 17 characters here and 18 for s2. Both are over 14, so two different alleles are
    // expected to count as "alleles 1".
    const std::string s1 = kRef.substr(0, 10) + ins1 + kRef.substr(10);
    const std::string s2 = kRef.substr(0, 10) + ins2 + kRef.substr(10);
    for (int i = 0; i < 5; ++i) rs.add("i" + std::to_string(i), 100, "10M16I10M", s1);
    for (int i = 0; i < 5; ++i) rs.add("j" + std::to_string(i), 100, "10M17I10M", s2);
    for (int i = 0; i < 5; ++i) rs.add("r" + std::to_string(i), 100, "20M", kRef);
    HapUtil::Param p;
    p.debug = 2;
    std::vector<HapUtil::Hap> haps;
    // The feature count is read from the debug text on stderr, so the capture has to start before
    // calc_hap runs.
    testing::internal::CaptureStderr();
    HapUtil::calc_hap(Interval("chr1", 100, 120), refOf(kRef), rs.reads, haps, p);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("chr1:100-120 alleles 1\n"), std::string::npos) << err.substr(0, 300);
}

// Split mode: an allele read with quality 3 (value just under 0.5) sends
// every row back to one center after each split; the splits stop.
TEST(HapUtilCluster, SplitModeEndsWhenSplitsDoNotHold) {
    ReadSet rs;
    const std::string alt5 = withBase(kRef, 5, 'T');
    for (int i = 0; i < 6; ++i) rs.add("r" + std::to_string(i), 100, "20M", kRef);
    std::vector<uint8_t> q(20, 30);
    // Index 5 is the changed base at 105. Quality 3 means an error chance of 10^-0.3, about 0.501,
    // which leaves 0.499 for the allele.
    q[5] = 3;
    for (int i = 0; i < 6; ++i) rs.add("a" + std::to_string(i), 100, "20M", alt5, q);
    HapUtil::Param p;
    p.hap_mode = 2;
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap(Interval("chr1", 100, 120), refOf(kRef), rs.reads, haps, p);
    // Reaching this line shows that the splitting ended; the 12 reads then stay together as one
    // haplotype.
    ASSERT_EQ(haps.size(), 1u);
}

TEST(HapUtilCluster, AlleleExtraction) {
    ReadSet rs;
    // insertion at 105, deletion of 108-109
    const Read* r = rs.add("r", 100, "5M3I3M2D5M", "ACGTAGGGCGTCGTAC", std::vector<uint8_t>{10, 11, 12, 13, 14, 15, 16, 17,
                                                                                          18, 19, 20, 21, 22, 23, 24, 25});
    // One allele and one quality per reference position in [s, e). The read covers 100-104,
    // inserts GGG, covers 105-107, skips 108-109 and covers 110-114. The insertion joins the base
    // before it, "AGGG" with 14, the quality of its A. Deleted positions are empty with 21, the
    // quality of the first base after the gap. Positions before the read are also empty but with
    // quality 0, which tells them apart from a deletion.
    struct Case {
        Locus s, e;
        std::vector<std::string> alleles;
        std::vector<int> quals;
    } cases[] = {
        {100, 106, {"A", "C", "G", "T", "AGGG", "C"}, {10, 11, 12, 13, 14, 18}},
        // the insertion at the window start is not attached to anything
        {105, 110, {"C", "G", "T", "", ""}, {18, 19, 20, 21, 21}},
        {98, 101, {"", "", "A"}, {0, 0, 10}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a;
        std::vector<signed char> q;
        HapUtil::getAlleleSeq(r, c.s, c.e, a, q);
        EXPECT_EQ(a, c.alleles) << c.s;
        // Converted to int so that the values compare and print as numbers, not as characters.
        EXPECT_EQ(std::vector<int>(q.begin(), q.end()), c.quals) << c.s;
    }
}

// Each allele stands for one reference position: its first base is M, further bases are I, and an
// empty allele is D. "A", "CGT", "G" thus gives 1M + 1M2I + 1M, merged to 2M2I1M, with quality 30
// repeated for all three bases of CGT. A deletion has no base to carry its quality, so the
// previous base takes the lowest value: 40, 0, 30 becomes 0, while 10 followed by 40 stays 10.
TEST(HapUtilCluster, HaplotypeFromAlleles) {
    struct Case {
        std::vector<std::string> alleles;
        std::vector<unsigned char> quals;
        std::string seq, cigar;
        std::vector<unsigned char> outQuals;
    } cases[] = {
        {{"A", "CGT", "G"}, {40, 30, 20}, "ACGTG", "2M2I1M", {40, 30, 30, 30, 20}},
        // a deletion after the first position lowers the previous base
        {{"A", "", "", "C"}, {40, 0, 30, 40}, "AC", "1M2D1M", {0, 40}},
        {{"A", "", "C"}, {10, 40, 40}, "AC", "1M1D1M", {10, 40}},
        // a deletion first has nothing to lower
        {{"", "A"}, {5, 40}, "A", "1D1M", {40}},
    };
    for (const Case& c : cases) {
        std::string seq;
        Cigar cig;
        std::vector<unsigned char> q;
        HapUtil::getHapFromAllele(c.alleles, c.quals, seq, cig, q);
        EXPECT_EQ(seq, c.seq);
        EXPECT_EQ(cig.toString(), c.cigar);
        EXPECT_EQ(q, c.outQuals);
    }
}

TEST(HapUtilCluster, KMeansSteps) {
    FeatureMatrix rows;
    rows.nF = 2;
    // Stored row by row, two features each: (1,0), (1,-1), (0,1), (0,1). A value of -1 is left out
    // of the average: the first center's second feature comes from the 0 alone and is 0, not -0.5.
    rows.values = {1, 0, 1, -1, 0, 1, 0, 1};
    std::vector<int> ics = {0, 0, 1, -1};
    FeatureMatrix centers;
    FeatureCluster::updateCenters(rows, centers, ics);
    EXPECT_EQ(centers.values, (std::vector<double>{1, 0, 0, 1}));
    std::vector<double> dist;
    // Row 3 starts without a cluster and joins center 1. Row 1 has distance 0 although its second
    // value is -1 and the center's is 0, so missing values add no distance.
    const double total = FeatureCluster::assign({1, 2}, rows, centers, ics, dist);
    EXPECT_EQ(ics, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(dist, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(total, 0);
    // With no centers, every row is set back to -1 instead of keeping its earlier cluster.
    FeatureMatrix none;
    FeatureCluster::assign({1, 2}, rows, none, ics, dist);
    EXPECT_EQ(ics, (std::vector<int>(4, -1)));
}

// The window has 20 positions and the reference 4 bases. The read list is empty, so the length is
// refused even when there is nothing to cluster.
TEST(HapUtilCluster, ShortReferenceIsRefused) {
    ReadSet rs;
    std::vector<HapUtil::Hap> haps;
    EXPECT_THROW(HapUtil::calc_hap(Interval("chr1", 100, 120), refOf("ACGT"), rs.reads, haps, HapUtil::Param()),
                 InvalidArgument);
}
