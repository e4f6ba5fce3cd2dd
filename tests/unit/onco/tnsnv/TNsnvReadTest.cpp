// The per-read walks of the TNsnv caller and its small text and number
// helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "algo/onco/tnsnv/TNsnv.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/reads/Read.h"

namespace {

struct TestRead {
    std::vector<uint32_t> cigar;
    Read read;

    TestRead(Locus pos, std::vector<std::pair<int, uint32_t>> ops, int len) {
        Locus end = pos;
        for (auto& o : ops) {
            cigar.push_back(bam_cigar_word(o.first, o.second));
            if (bam_cigar_consumes_ref(o.first)) end += Locus(o.second);
        }
        read.pos = pos;
        read.end = end;
        read.len = len;
        read.cigar = cigar.data();
        read.ncigar = int32_t(cigar.size());
    }
};

TEST(TNsnvRead, DeletedLociInsideTheWindow) {
    TestRead r(100, {{BAM_CMATCH, 10}, {BAM_CDEL, 3}, {BAM_CMATCH, 5}, {BAM_CINS, 2}, {BAM_CDEL, 1}, {BAM_CMATCH, 4}},
               21);
    std::vector<Locus> out;
    r.read.getDeletedLoci(0, 1000, out);
    EXPECT_EQ(out, (std::vector<Locus>{110, 111, 112, 118}));
    out.clear();
    r.read.getDeletedLoci(111, 118, out);
    EXPECT_EQ(out, (std::vector<Locus>{111, 112}));
}

TEST(TNsnvRead, IndelNeighbourhoodFirstMarkWins) {
    // S3 M4 I2 M10 D1 M5: the insertion starts after 7 bases of CIGAR, the
    // deletion after 7 + 2 + 10 = 19.
    TestRead r(0, {{BAM_CSOFT_CLIP, 3}, {BAM_CMATCH, 4}, {BAM_CINS, 2}, {BAM_CMATCH, 10}, {BAM_CDEL, 1},
                   {BAM_CMATCH, 5}},
               24);
    std::vector<uint8_t> marks;
    r.read.markIndelNeighbourhood(marks);
    ASSERT_EQ(marks.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        const int want = (i >= 2 && i < 13) ? 2 : (i >= 14 && i < 24) ? 1 : 0;
        EXPECT_EQ(int(marks[size_t(i)]), want) << i;
    }
}

TEST(TNsnvRead, FragmentWindow) {
    struct {
        uint16_t flag;
        Locus pos;
        int mpos, tlen;
        Locus begin, end;
    } cases[] = {
        // forward read of a 60-base template: its first 60 positions
        {BAM_FPAIRED | BAM_FMREVERSE, 1000, 1000, 60, 1000, 1060},
        // template over 100: the whole read
        {BAM_FPAIRED | BAM_FMREVERSE, 1000, 1000, 101, 1000, 1100},
        // reverse read whose mate starts inside it: from the mate start
        {BAM_FPAIRED | BAM_FREVERSE, 1000, 1020, -80, 1020, 1100},
        // same strands, unpaired, mate unmapped, template 0: untouched
        {BAM_FPAIRED, 1000, 1000, 60, 1000, 1100},
        {0, 1000, 1000, 60, 1000, 1100},
        {BAM_FPAIRED | BAM_FMREVERSE | BAM_FMUNMAP, 1000, 1000, 60, 1000, 1100},
        {BAM_FPAIRED | BAM_FMREVERSE, 1000, 1000, 0, 1000, 1100},
    };
    for (auto& c : cases) {
        TestRead r(c.pos, {{BAM_CMATCH, 100}}, 100);
        r.read.flag = c.flag;
        r.read.mpos = c.mpos;
        r.read.isize = c.tlen;
        Locus b = 0, e = 0;
        tnsnvFragmentWindow(r.read, b, e);
        EXPECT_EQ(b, c.begin) << c.flag << " " << c.tlen;
        EXPECT_EQ(e, c.end) << c.flag << " " << c.tlen;
    }
}

TEST(TNsnvText, ObservedInNormalsCount) {
    struct {
        const char* info;
        int count;
    } cases[] = {
        {"AC=2,3", 5},
        {"DP=10;AC=2,3", 5},
        {"AC=2,3;DP=10", 5},
        {"MLEAC=7;AC=1", 1},   // the key must start a field
        {"MLEAC=7", 0},
        {"DP=3", 0},
        {"", 0},
        {".", 0},
    };
    for (auto& c : cases) EXPECT_EQ(tnsnvObservedInNormals(c.info), c.count) << c.info;
    // "." counts nothing; a count that is no whole number is named, not read as its prefix.
    const struct {
        const char* info;
        int count;
        const char* bad;
    } checked[] = {
        {"AC=.", 0, nullptr}, {"AC=2,.;DP=1", 2, nullptr}, {"AC=2,3", 5, nullptr},
        {"AC=2x", 0, "2x"},   {"AC=1,abc", 0, "abc"},      {"AC=-1", 0, "-1"},
        {"AC=1.5;DP=3", 0, "1.5"}, {"AC=", 0, ""},         {"AC= 2", 0, " 2"},
    };
    for (const auto& c : checked) {
        std::optional<std::string> bad;
        EXPECT_EQ(tnsnvObservedInNormals(c.info, &bad), c.count) << c.info;
        EXPECT_EQ(bad.has_value(), c.bad != nullptr) << c.info;
        if (bad && c.bad) EXPECT_EQ(*bad, c.bad) << c.info;
    }
}

TEST(TNsnvNumber, Log10SumPairIsExactAndFinite) {
    // Where the plain form is finite the result is the plain form.
    for (double a : {-5.0, -0.3, 0.0, 2.5, 100.0})
        for (double b : {-7.0, 0.0, 1.0, 250.0}) {
            const double plain = std::log10(std::pow(10.0, a) + std::pow(10.0, b));
            EXPECT_EQ(tnsnvLog10SumPair(a, b), plain) << a << " " << b;
        }
    // Panel depth: the plain sum overflows or underflows.
    EXPECT_NEAR(tnsnvLog10SumPair(400.0, 400.0), 400.0 + std::log10(2.0), 1e-12);
    EXPECT_NEAR(tnsnvLog10SumPair(-800.0, -801.0), -800.0 + std::log10(1.1), 1e-12);
    EXPECT_EQ(tnsnvLog10SumPair(-1000.0, 5.0), 5.0);
    EXPECT_TRUE(std::isfinite(tnsnvLog10SumPair(5000.0, -5000.0)));
}

TEST(TNsnvMerge, CoverageTrackState) {
    CoverageTrackState s;
    EXPECT_TRUE(s.update("chr1", 10));  // first use
    s.contig = "chr1";
    s.next = 50;
    EXPECT_FALSE(s.update("chr1", 50));  // continues
    EXPECT_TRUE(s.update("chr1", 51));   // a gap
    EXPECT_TRUE(s.update("chr2", 50));   // another contig
}

}  // namespace
