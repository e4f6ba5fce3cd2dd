// Placement of short reads on haplotype reads, the quality-filtered
// difference count and the tie-break hash against an independent script.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/hybrid/HybridRealigner.h"
#include "base/hash/MurmurHash.h"
#include "../../support/TestUtil.h"

namespace {

// The standard fixes the output of mt19937 for a given seed, so a test sees the same bases on
// every platform.
std::string randomBases(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "ACGT"[g() % 4];
    return s;
}

TEST(MatchError, FoundOffItsExpectedPlace) {
    const std::string hap = randomBases(150, 1);
    auto h = readtest::makeRead(readtest::RecordSpec("hap", 0, 0, 1000, "150M", -1, -1, 0, hap));
    // Expected at offset 10 (position 1010), found 20 bases later: its
    // deletion widens the search window enough.
    auto r = readtest::makeRead(readtest::RecordSpec("r", 0, 0, 1010, "25M10D25M", -1, -1, 0, hap.substr(30, 50)));
    int start = -1;
    Cigar cig;
    EXPECT_EQ(matchError(h.get(), r.get(), start, cig, 0), 0);
    // The offset counts from the haplotype read's first base, and the CIGAR describes the new
    // placement, so the read's own 10D is gone.
    EXPECT_EQ(start, 30);
    EXPECT_EQ(cig.toString(), "50M");
    // Outside the haplotype read: no placement.
    auto out = readtest::makeRead(readtest::RecordSpec("o", 0, 0, 1120, "50M", -1, -1, 0, hap.substr(0, 50)));
    // The bases do occur at haplotype offset 0, but the read is expected at offset 120 and would
    // end at 170, past the 150 bases. The result 6000 stands for no placement.
    EXPECT_EQ(matchError(h.get(), out.get(), start, cig, 0), 6000);
}

// The read differs from the haplotype in one base, at offset 20 + 25 = 45. With haplotype quality
// 3 there the difference is forgiven and the result is 0; with quality 30 the same read is
// refused.
TEST(MatchError, UncertainHaplotypeBaseAlignsBySmithWaterman) {
    const std::string hap = randomBases(150, 2);
    std::string seq = hap.substr(20, 50);
    seq[25] = seq[25] == 'A' ? 'C' : 'A';  // differs at haplotype offset 45
    for (int q : {3, 30}) {
        SCOPED_TRACE(q);
        std::vector<uint8_t> hq(150, 30);
        hq[45] = uint8_t(q);
        auto h = readtest::makeRead(readtest::RecordSpec("hap", 0, 0, 1000, "150M", -1, -1, 0, hap, hq));
        auto r = readtest::makeRead(readtest::RecordSpec("r", 0, 0, 1020, "50M", -1, -1, 0, seq));
        int start = -1;
        Cigar cig;
        const int res = matchError(h.get(), r.get(), start, cig, 0);
        if (q == 3) {
            EXPECT_EQ(res, 0);
            EXPECT_EQ(start, 20);
            EXPECT_EQ(cig.toString(), "50M");
        } else {
            EXPECT_EQ(res, 6000);
        }
    }
}

// Each row compares the read with the haplotype from offset start. In the insertion row the bases
// ACG and TA match around the extra G, so only its length of 1 is counted; in the deletion row AC
// matches on both sides of the skipped GT, which counts 2. Read qualities are all 30, so the
// haplotype quality at offset 4 alone decides whether a difference there counts.
TEST(CountQualMismatch, Table) {
    const std::string hap = "ACGTACGTAC";
    const struct {
        const char* read;
        const char* cigar;
        int start;
        uint8_t hapQ4;  // haplotype quality at window offset 4
        int expected;
    } rows[] = {
        {"ACGT", "4M", 0, 30, 0},    // equal
        {"ACCT", "4M", 0, 30, 1},    // one difference, both qualities good
        {"TCGT", "4M", 4, 5, 0},     // the difference sits on a low haplotype quality
        {"TCGT", "4M", 4, 6, 1},     // 6 is enough
        {"ACGGTA", "3M1I2M", 0, 30, 1},  // an insertion counts its length
        {"ACAC", "2M2D2M", 0, 30, 2},    // a deletion counts its length
        {"ACGT", "", 0, 30, 0},          // empty CIGAR
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.read) + " " + row.cigar);
        std::vector<uint8_t> hq(hap.size(), 30), rq(strlen(row.read), 30);
        hq[4] = row.hapQ4;
        const Cigar cig = row.cigar[0] ? Cigar(row.cigar) : Cigar();
        EXPECT_EQ(countQualMismatch(hap.data(), int(hap.size()), hq.data(), row.read, rq.data(),
                                    int(strlen(row.read)), row.start, cig, 6),
                  row.expected);
    }
}

TEST(MurmurHash64A, AgreesWithIndependentScript) {
    std::mt19937 g(134);
    std::vector<std::string> texts{"", "a", "chr1,100,+,100M,0,0"};
    for (int i = 0; i < 40; ++i) {
        std::string t;
        const size_t n = g() % 70;
        for (size_t j = 0; j < n; ++j) t += char(g() & 0xff);
        texts.push_back(t);
    }
    const std::string in = testutil::processScratch("murmur_in.txt");
    FILE* f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& t : texts) {
        // The texts can hold newlines and zero bytes, so they go out as hex, one text per line; an
        // empty text is an empty line. The unsigned type keeps bytes above 127 from being
        // sign-extended into more than two digits.
        for (unsigned char c : t) fprintf(f, "%02x", c);
        fputc('\n', f);
    }
    // Closing flushes the file, which the script reads as soon as popen starts it.
    fclose(f);
    const std::string cmd =
        std::string("/usr/bin/python3 ") + QV_SOURCE_DIR + "/tests/tools/murmur64a.py c70f6907 < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    size_t i = 0;
    while (fgets(line, sizeof line, p)) {
        // Stops before indexing past the texts if the script prints more lines than it was given.
        ASSERT_LT(i, texts.size());
        char mine[32];
        snprintf(mine, sizeof mine, "%016llx\n",
                 (unsigned long long)murmurHash64A(texts[i].data(), texts[i].size(), 0xc70f6907ULL));
        EXPECT_STREQ(line, mine) << i;
        ++i;
    }
    EXPECT_EQ(pclose(p), 0);
    // A script that stops early would otherwise pass, since the loop compares only the lines that
    // arrive.
    EXPECT_EQ(i, texts.size());
    remove(in.c_str());
}

}  // namespace

// The text needs exactly three fields: a contig found in tids, a start that is a number and not
// negative, and a CIGAR. NO_COOR is accepted alone and although tids does not hold it.
TEST(HapTarget, ParseTable) {
    const std::map<std::string, int> tids = {{"chr1", 0}, {"chr2", 1}};
    auto h = readtest::makeRead(readtest::RecordSpec("hap", 0, 0, 100, "40M", -1, -1, 0, randomBases(40, 3)));
    struct Case {
        const char* zt;
        bool ok;
        const char* contig;
        int start;
        const char* cigar;
    } cases[] = {
        {"chr2,100,20M2I18M", true, "chr2", 100, "20M2I18M"},
        {"NO_COOR", true, "NO_COOR", 0, "40M"},
        {"chr2,100", false, "", 0, ""},
        {"chr2,100,40M,x", false, "", 0, ""},
        {"chr9,100,40M", false, "", 0, ""},
        {"chr2,abc,40M", false, "", 0, ""},
        {"chr2,-5,40M", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zt);
        HapReadTarget t;
        // The read must be set before parsing: for NO_COOR the text has no CIGAR, and the 40M
        // comes from the read's length.
        t.read = h.get();
        ASSERT_EQ(parseHapTarget(c.zt, tids, t), c.ok);
        if (!c.ok) continue;
        EXPECT_STREQ(t.contig, c.contig);
        EXPECT_EQ(t.start, c.start);
        EXPECT_EQ(t.cigar.toString(), c.cigar);
    }
}

// The target puts read offsets [0, 20) at 500-520, [23, 40) at 520-537 and [40, 60) at 541-561. A
// read at offset 35 with 20M thus takes 5 bases up to 537, the 4-base deletion and 15 bases from
// 541 to 556. If the haplotype read is reversed, offsets are mirrored and the CIGAR turned round:
// [2, 15) becomes [45, 58), at 546-559. The result is reverse when exactly one of the two flags
// is.
TEST(HapTarget, ProjectionTable) {
    const std::map<std::string, int> tids = {{"chr2", 1}};
    // The haplotype read's 60 bases against chr2 at 500: 20 bases, 3
    // inserted, 17, a 4-base deletion, 20.
    struct Case {
        int hapFlag, readFlag, offset;
        const char* readCigar;
        int readLen;
        bool ok;
        bool rev;
        int start, end;
        const char* cigar;
    } cases[] = {
        {0, 0, 0, "15M", 15, true, false, 500, 515, "15M"},
        {0, 0, 10, "20M", 20, true, false, 510, 527, "10M3I7M"},
        {0, 16, 35, "20M", 20, true, true, 532, 556, "5M4D15M"},
        {16, 0, 0, "15M", 15, true, true, 546, 561, "15M"},        // last 15 bases of the target
        {16, 16, 20, "20M", 20, true, false, 520, 537, "3I17M"},  // target bases [20, 40)
        {0, 0, 50, "15M", 15, false, false, 0, 0, ""},             // past the haplotype read
        {0, 0, -1, "15M", 15, false, false, 0, 0, ""},
        {0, 0, 0, "15M", 14, false, false, 0, 0, ""},              // CIGAR shorter than the read
        {0, 0, 2, "5M1I8M", 14, true, false, 502, 515, "5M1I8M"},  // the read's own insertion
        {16, 0, 2, "5M1I8M", 14, true, true, 546, 559, "8M1I5M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hapFlag) + " " + std::to_string(c.offset) + " " + c.readCigar);
        auto h = readtest::makeRead(readtest::RecordSpec("hap", c.hapFlag, 0, 100, "60M", -1, -1, 0,
                                                         randomBases(60, 4)));
        // The record's own CIGAR only sets its length. The placement's CIGAR is passed separately
        // below, which lets one row give 15M for a read of 14 bases.
        auto r = readtest::makeRead(readtest::RecordSpec("r", c.readFlag, 0, 110, std::to_string(c.readLen) + "M",
                                                         -1, -1, 0, randomBases(size_t(c.readLen), 5)));
        HapReadTarget t;
        t.read = h.get();
        ASSERT_TRUE(parseHapTarget("chr2,500,20M3I17M4D20M", tids, t));
        AlignInfo ai;
        ASSERT_EQ(projectPlacement(t, r.get(), c.offset, Cigar(c.readCigar), ai), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(ai.rev, c.rev);
        EXPECT_STREQ(ai.alignRange.contig, "chr2");
        EXPECT_EQ(int(ai.alignRange.start), c.start);
        EXPECT_EQ(int(ai.alignRange.end), c.end);
        EXPECT_EQ(ai.cigar.toString(), c.cigar);
    }
}
