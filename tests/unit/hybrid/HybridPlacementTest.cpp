// Placement of short reads on haplotype reads, the quality-filtered
// difference count and the tie-break hash against an independent script.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/hybrid/HybridRealigner.h"
#include "base/MurmurHash.h"

namespace {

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
    EXPECT_EQ(start, 30);
    EXPECT_EQ(cig.toString(), "50M");
    // Outside the haplotype read: no placement.
    auto out = readtest::makeRead(readtest::RecordSpec("o", 0, 0, 1120, "50M", -1, -1, 0, hap.substr(0, 50)));
    EXPECT_EQ(matchError(h.get(), out.get(), start, cig, 0), 6000);
}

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
    const std::string in = ::testing::TempDir() + "murmur_in.txt";
    FILE* f = fopen(in.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& t : texts) {
        for (unsigned char c : t) fprintf(f, "%02x", c);
        fputc('\n', f);
    }
    fclose(f);
    const std::string cmd =
        std::string("/usr/bin/python3 ") + QV_SOURCE_DIR + "/tests/tools/murmur64a.py c70f6907 < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    size_t i = 0;
    while (fgets(line, sizeof line, p)) {
        ASSERT_LT(i, texts.size());
        char mine[32];
        snprintf(mine, sizeof mine, "%016llx\n",
                 (unsigned long long)murmurHash64A(texts[i].data(), texts[i].size(), 0xc70f6907ULL));
        EXPECT_STREQ(line, mine) << i;
        ++i;
    }
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(i, texts.size());
    remove(in.c_str());
}

}  // namespace
