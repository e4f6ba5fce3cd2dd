#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/filters/BarcodeDistance.h"

namespace {

struct Case {
    int countBound, editBound, dangling, useBaseCounts;
    const char* a;
    const char* b;
    int expected;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << "C=" << c.countBound << " E=" << c.editBound << " Dg=" << c.dangling << " P=" << c.useBaseCounts
              << " " << c.a << " vs " << c.b;
}

int run(const Case& c) {
    BarcodeDistance d{c.countBound, c.editBound, c.dangling, c.useBaseCounts};
    return d.distance(c.a, int(strlen(c.a)), c.b, int(strlen(c.b)));
}

const int kNC = kBarcodeNotComparable;

const Case kCases[] = {
    // Hamming only
    {2, 0, 0, 0, "ACGT", "ACGA", 1},
    {2, 0, 0, 0, "ACGT", "ACG", kNC},
    {2, 0, 1, 1, "ACGTACGT", "CGTACGTA", 8},
    // length-difference bound
    {2, 2, 0, 0, "AAAA", "AAAAAAA", 3},
    {2, 2, 0, 0, "AAAA", "AAAAAA", 2},
    // base-composition bound
    {2, 2, 0, 1, "TTTTTTTT", "TTTTTGGG", 3},
    // a shift costs 2 where Hamming says 8
    {2, 2, 0, 0, "ACGTACGT", "CGTACGTA", 2},
    {2, 2, 0, 1, "ACGTACGTAC", "ACGTACGTA", 1},
    {2, 2, 1, 1, "ACGTACGTAC", "ACGTACGTA", 0},
    {2, 2, 0, 1, "ACGTACGTACGTACGT", "CGTACGTACGTACGTA", 2},
    {2, 2, 1, 1, "ACGTACGTACGTACGT", "CGTACGTACGTACGTA", 1},
    // bounded: anything past E comes back as E + 1
    {2, 2, 0, 0, "AAAAAAAA", "CCCCCCCC", 3},
    {2, 1, 0, 0, "ACGTACGT", "CGTACGTA", 2},
    // exact edit distance without bound
    {2, -1, 0, 0, "AAAAAAAA", "CCCCCCCC", 8},
    {2, -1, 0, 0, "AAAA", "AAAAAAA", 3},
    {2, -1, 0, 0, "", "ACG", 3},
    {2, -1, 0, 0, "ACG", "", 3},
    // nothing dangles below four bases of the shorter barcode
    {2, 2, 1, 0, "ACG", "AC", 1},
    {2, 2, 1, 0, "ACGT", "ACGTT", 0},
    // E = -1 dangles one base at most, E <= -2 none
    {2, -1, 1, 0, "ACGTACGTAA", "ACGTACGT", 1},
    {2, -2, 1, 0, "ACGTACGTAA", "ACGTACGT", 2},
    {2, 3, 1, 0, "ACGTACGTAA", "ACGTACGT", 0},
    // bounds as large as an int
    {2147483647, 2147483647, 1, 1, "ACGTACGTAA", "ACGTACGT", 0},
    {2147483647, -1, 0, 1, "AAAACCCC", "CCCCAAAA", 8},
    // empty barcodes
    {2, 2, 0, 0, "", "", 0},
    {2, 0, 0, 0, "", "", 0},
};

}  // namespace

TEST(BarcodeDistanceTest, Table) {
    for (const Case& c : kCases) EXPECT_EQ(run(c), c.expected) << c;
}

TEST(BarcodeDistanceTest, HammingCountsAndBaseIndex) {
    EXPECT_EQ(hammingDistance("ACGT", "TCGA", 4), 2);
    EXPECT_EQ(hammingDistance("ACGT", "TCGA", 0), 0);
    EXPECT_EQ(hammingDistance("ACGT", "TCGA", -3), 0);
    BaseCounts a, b;
    countBases("ACGTNacgt", 9, a);
    countBases("AA", 2, a);  // adds, does not clear
    EXPECT_EQ(std::vector<int>(a.counts, a.counts + 5), (std::vector<int>{3, 1, 1, 1, 5}));
    countBases("CCCCC", 5, b);
    EXPECT_EQ(a.distance(b), 3 + 4 + 1 + 1 + 5);
    EXPECT_EQ(b.distance(a), a.distance(b));
    for (int v = 0; v < 256; ++v) {
        const int want = v == 'A' ? 0 : v == 'C' ? 1 : v == 'G' ? 2 : v == 'T' ? 3 : 4;
        EXPECT_EQ(barcodeBaseIndex[size_t(v)], want) << v;
    }
}

TEST(BarcodeDistanceTest, DualBarcodesHalfByHalf) {
    BarcodeDistance d{2, 0, 0, 0};
    EXPECT_EQ(d.dualDistance("AAAA-CCCC", 9, "AAAT-CCCC", 9, true), 1);
    EXPECT_EQ(d.dualDistance("AAAA-CCCC", 9, "AAAT-CCCG", 9, true), 1);
    EXPECT_EQ(d.dualDistance("AAAA-CCCC", 9, "AAAA-CCGG", 9, true), 2);
    EXPECT_EQ(d.dualDistance("AAAACCCC", 8, "AAAT-CCCC", 9, true), kBarcodeNotComparable);
    EXPECT_EQ(d.dualDistance("AAAA-CCCC", 9, "AAAT-CCCC", 9, false), 1);
    // halves of different lengths are not comparable by Hamming
    EXPECT_EQ(d.dualDistance("AAA-CCCCC", 9, "AAAT-CCCC", 9, true), kBarcodeNotComparable);
}

// Tag values of any length: the matrix rows must not live on the stack at the
// value's length, and the long path must agree with the short one.
TEST(BarcodeDistanceTest, LongValuesMatchShortOnes) {
    std::string base;
    for (int i = 0; i < 3000; ++i) base += "ACGT"[(i * 7 + i / 3) % 4];
    std::string shifted = base.substr(1) + "A";
    std::string edited = base;
    edited[1000] = edited[1000] == 'A' ? 'C' : 'A';
    edited.erase(2000, 1);
    for (int dg = 0; dg <= 1; ++dg) {
        BarcodeDistance exact{2, -1, dg, 0};
        EXPECT_EQ(exact.distance(base.data(), 1500, edited.data(), 1500), 1) << dg;
        BarcodeDistance bounded{5, 5, dg, 1};
        EXPECT_EQ(bounded.distance(base.data(), int(base.size()), shifted.data(), int(shifted.size())), dg ? 1 : 2);
        EXPECT_EQ(bounded.distance(base.data(), int(base.size()), edited.data(), int(edited.size())), 2);
    }
}

namespace {

// Textbook full-matrix Levenshtein distance, the judge of the row-by-row one.
int levenshtein(const std::string& a, const std::string& b) {
    std::vector<std::vector<int>> m(a.size() + 1, std::vector<int>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) m[i][0] = int(i);
    for (size_t j = 0; j <= b.size(); ++j) m[0][j] = int(j);
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j)
            m[i][j] = std::min({m[i - 1][j] + 1, m[i][j - 1] + 1, m[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
    return m[a.size()][b.size()];
}

}  // namespace

// Random pairs of short barcodes: without a bound the distance is the
// Levenshtein distance; with one, every distance within the bound is exact
// and every other one lies beyond it; dropping dangling ends never costs.
TEST(BarcodeDistanceTest, AgreesWithLevenshteinOnRandomPairs) {
    std::mt19937 rng(7);
    auto barcode = [&rng](int len) {
        std::string s;
        for (int i = 0; i < len; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    for (int n = 0; n < 4000; ++n) {
        const std::string a = barcode(int(rng() % 13));
        std::string b = rng() % 2 ? barcode(int(rng() % 13)) : a;
        for (int edits = int(rng() % 4); edits > 0 && !b.empty(); --edits) {
            const size_t at = rng() % b.size();
            if (rng() % 2) b[at] = "ACGT"[rng() % 4];
            else b.erase(at, 1);
        }
        const int lev = levenshtein(a, b);
        const int la = int(a.size()), lb = int(b.size());
        EXPECT_EQ((BarcodeDistance{2, -1, 0, 0}.distance(a.data(), la, b.data(), lb)), lev) << a << " " << b;
        EXPECT_EQ((BarcodeDistance{100, -1, 0, 1}.distance(a.data(), la, b.data(), lb)), lev) << a << " " << b;
        EXPECT_LE((BarcodeDistance{2, -1, 1, 0}.distance(a.data(), la, b.data(), lb)), lev) << a << " " << b;
        for (int bound = 1; bound <= 3; ++bound) {
            const int d = BarcodeDistance{2, bound, 0, 0}.distance(a.data(), la, b.data(), lb);
            if (lev <= bound) EXPECT_EQ(d, lev) << bound << " " << a << " " << b;
            else EXPECT_GT(d, bound) << bound << " " << a << " " << b;
        }
    }
}
