// Anchoring an alternate haplotype on its reference: planted edits with a
// known coordinate map, tandem repeats, shifts beyond the band, and the
// cases without anchors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/minimizer/MinimizerAlign.h"

namespace {

using MinimizerAligner::Minimizer;
using MinimizerAligner::Param;
using MinimizerAligner::wordPos;

std::string randomBases(size_t n, std::mt19937& g) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

// An alternate haplotype made from ref by edits, with the reference
// position of every alternate base (-1 for inserted bases).
struct Edited {
    std::string alt;
    std::vector<int> refPos;

    void copy(const std::string& ref, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            alt += ref[i];
            refPos.push_back(int(i));
        }
    }
    void insert(const std::string& bases) {
        alt += bases;
        refPos.insert(refPos.end(), bases.size(), -1);
    }
    // The reference end of the alternate k-mer ending at a, or -1 when the
    // k-mer is not a plain copy of k reference bases.
    int mapKmer(uint32_t a, int k) const {
        if (int(a) < k - 1) return -1;
        for (int i = 0; i < k; ++i) {
            const int r = refPos[a - uint32_t(i)];
            if (r < 0 || r != refPos[a] - i) return -1;
        }
        return refPos[a];
    }
};

bool anchor(const Param& p, const std::string& ref, const std::string& alt, std::vector<Minimizer>& refOut,
            std::vector<Minimizer>& altOut) {
    return MinimizerAligner::getNearPerfectAlign(p, ref.data(), int32_t(ref.size()), alt.data(), int32_t(alt.size()),
                                                 refOut, altOut);
}

void expectPairsAgree(const std::vector<Minimizer>& refOut, const std::vector<Minimizer>& altOut) {
    ASSERT_EQ(refOut.size(), altOut.size());
    for (size_t i = 0; i < refOut.size(); ++i) {
        EXPECT_EQ(refOut[i].x, altOut[i].x);
        EXPECT_EQ(refOut[i].y & 1, altOut[i].y & 1);
        if (i) {
            EXPECT_LT(wordPos(altOut[i - 1].y), wordPos(altOut[i].y));
            EXPECT_LT(wordPos(refOut[i - 1].y), wordPos(refOut[i].y));
        }
    }
}

TEST(MinimizerNearPerfectAlign, PlantedEditsFollowTheCoordinateMap) {
    const Param p;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 g(seed);
        const std::string ref = randomBases(3000, g);
        Edited e;
        int drift = 0;
        size_t at = 0;
        while (at < ref.size()) {
            const size_t next = std::min(ref.size(), at + 60 + g() % 200);
            e.copy(ref, at, next);
            at = next;
            if (at >= ref.size()) break;
            const int kind = int(g() % 3);
            const int n = 1 + int(g() % 4);
            // Indels that could not sit one base further left or right (the
            // map would be one of several), and a drift within the band of
            // 2 x cluster_dist bases.
            const char before = ref[at - 1], after = ref[at];
            const bool delOk = at + size_t(n) < ref.size() && ref[at] != ref[at + size_t(n)] &&
                               ref[at - 1] != ref[at + size_t(n) - 1];
            char ins = 'A';
            while (ins == before || ins == after) ins = "ACGT"[g() % 4];
            if (kind == 1 && drift + n <= 8) {
                e.insert(std::string(size_t(n), ins));
                drift += n;
            } else if (kind == 2 && drift - n >= -8 && delOk) {
                at += size_t(n);
                drift -= n;
            } else {
                e.insert(std::string(1, after == 'A' ? 'C' : 'A'));  // a substitution
                ++at;
            }
        }
        std::vector<Minimizer> refOut, altOut;
        ASSERT_TRUE(anchor(p, ref, e.alt, refOut, altOut));
        expectPairsAgree(refOut, altOut);
        EXPECT_GT(refOut.size(), 150u);
        for (size_t i = 0; i < refOut.size(); ++i)
            EXPECT_EQ(e.mapKmer(wordPos(altOut[i].y), p.k), int(wordPos(refOut[i].y))) << i;
    }
}

TEST(MinimizerNearPerfectAlign, TandemRepeatTakesTheLeastDrift) {
    Param p;
    p.k = 15;
    p.w = 5;
    std::mt19937 g(8);
    const std::string unit = "ACGGTC";
    std::string repeat;
    for (int i = 0; i < 12; ++i) repeat += unit;
    const std::string ref = randomBases(400, g) + repeat + randomBases(400, g);
    std::string alt = ref;
    alt[100] = alt[100] == 'A' ? 'C' : 'A';
    alt[700] = alt[700] == 'A' ? 'C' : 'A';
    std::vector<Minimizer> refOut, altOut;
    p.verbose = 3;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(anchor(p, ref, alt, refOut, altOut));
    // Some anchor had several partners: the table was filled.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("dp_buff"), std::string::npos);
    expectPairsAgree(refOut, altOut);
    size_t inRepeat = 0;
    for (size_t i = 0; i < refOut.size(); ++i) {
        EXPECT_EQ(wordPos(refOut[i].y), wordPos(altOut[i].y)) << i;
        inRepeat += wordPos(altOut[i].y) >= 400 + 14 && wordPos(altOut[i].y) < 472;
    }
    // The repeat's minimizers were anchored, each among several partners in
    // the band (the key comes back every 6 bases).
    EXPECT_GE(inRepeat, 5u);
}

TEST(MinimizerNearPerfectAlign, ShiftBeyondTheBandDropsLaterAnchors) {
    const Param p;
    std::mt19937 g(4);
    const std::string ref = randomBases(1200, g);
    const std::string alt = ref.substr(0, 600) + randomBases(40, g) + ref.substr(600);
    std::vector<Minimizer> refOut, altOut;
    ASSERT_TRUE(anchor(p, ref, alt, refOut, altOut));
    expectPairsAgree(refOut, altOut);
    ASSERT_GT(refOut.size(), 30u);
    for (size_t i = 0; i < refOut.size(); ++i) {
        EXPECT_LT(wordPos(altOut[i].y), 600u);
        EXPECT_EQ(wordPos(altOut[i].y), wordPos(refOut[i].y));
    }
}

TEST(MinimizerNearPerfectAlign, NoMinimizerOrNoAnchor) {
    const Param p;
    std::mt19937 g(6);
    const std::string ref = randomBases(500, g), other = randomBases(500, g);
    const Minimizer junk{5, 5};
    struct Case {
        const char* what;
        std::string ref, alt;
        bool ok;
    };
    const Case cases[] = {
        {"alternate shorter than k", ref, ref.substr(0, 20), false},
        {"reference shorter than k", ref.substr(0, 22), ref, false},
        {"only N", std::string(100, 'N'), ref, false},
        {"unrelated sequences", ref, other, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Minimizer> refOut{junk}, altOut{junk};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(anchor(p, c.ref, c.alt, refOut, altOut), c.ok);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(refOut.empty());
        EXPECT_TRUE(altOut.empty());
    }
}

TEST(MinimizerNearPerfectAlign, DebugTextAtVerbose3) {
    Param p;
    p.k = 4;
    p.w = 1;
    p.verbose = 3;
    // One minimizer each side (AACC at pos 3), single partner.
    std::vector<Minimizer> refOut, altOut;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(anchor(p, "AACC", "AACC", refOut, altOut));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ref_chain : 5:0:3:0 \nalt_chain : 5:0:3:0 \n"
              "matched_ref_candidates : 5:0:3:0, \nmatched_alt_chain : 5:0:3:0 \n"
              "matched_ref_chain : 5:0:3:0 \nmatched_alt_chain : 5:0:3:0 \n");
    // Two partners: the table is printed.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(anchor(p, "AACCAACC", "AACCAACC", refOut, altOut));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dp_buff : \n"), std::string::npos) << err;
    expectPairsAgree(refOut, altOut);
    for (size_t i = 0; i < refOut.size(); ++i) EXPECT_EQ(refOut[i].y, altOut[i].y);
}

}  // namespace
