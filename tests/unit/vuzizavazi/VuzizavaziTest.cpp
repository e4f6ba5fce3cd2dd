/*
 * Checks helpers of the caller one at a time, without building an engine: limits on ALT alleles,
 * option parsing, the likelihood table, debug locations, and the marking of read positions that
 * can tell an indel from a match. Expected values are literals or come from a formula, while the
 * marking is also compared with a slow, direct version of its definition on generated reads. The
 * tests share no state, so their order does not matter.
 */
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/CallerOptions.h"
#include "base/math/LogMath.h"

// Each limit is the largest ALT count that keeps C(alts + ploidy, ploidy) within 1,000,000. For
// ploidy 2, 1412 ALTs give 1413 x 1414 / 2 = 998,991 genotypes, and 1413 would give 1,000,405.
TEST(VuzizavaziAlgo, MaxAltAllelesFromPloidy) {
    const struct {
        int ploidy, alts;
    } cases[] = {{1, 999999}, {2, 1412}, {3, 179}, {4, 67}};
    for (const auto& c : cases) EXPECT_EQ(Vuzizavazi::defaultMaxAltAlleles(c.ploidy), c.alts) << c.ploidy;
}

// A typed limit is held to what keeps a site's genotypes within 1,000,000.
TEST(VuzizavaziAlgo, SiteAltLimitHoldsTheGenotypeCount) {
    // A maxAlts of 0 takes the ploidy's own limit, and a value below that limit is kept. At ploidy
    // 32 five ALTs give 435,897 genotypes and six give 2,760,681, so both 1000 and 6 come down to
    // 5.
    const struct {
        int maxAlts, ploidy, want;
    } cases[] = {{0, 2, 1412}, {1000, 2, 1000}, {1000, 32, 5}, {1000, 16, 8}, {3, 32, 3}, {6, 32, 5}};
    for (const auto& c : cases) {
        const int got = siteAltLimit("T", c.maxAlts, c.ploidy);
        EXPECT_EQ(got, c.want) << c.maxAlts << " " << c.ploidy;
        double genotypes = 1;
        // After step i this is C(ploidy + i, i), so at ploidy 2 it runs 3, 6, 10.
        for (int i = 1; i <= got; ++i) genotypes = genotypes * (c.ploidy + i) / i;
        EXPECT_LE(genotypes, 1e6) << c.maxAlts << " " << c.ploidy;
    }
}

TEST(VuzizavaziAlgo, KmerSizeLists) {
    // A leading plus adds to the sizes already in the list; otherwise the list is replaced.
    // Numbers follow C notation, so 0x1f is 31 and 010 is 8. Zero, negative numbers, empty items,
    // trailing characters and values beyond 32 bits are refused.
    const struct {
        const char* value;
        bool ok;
        std::vector<int32_t> list;
    } cases[] = {
        {"+31", true, {10, 25, 31}}, {"31", true, {31}},     {"0x1f", true, {31}},    {"010,12", true, {8, 12}},
        {"21,", false, {}},          {"0", false, {}},       {"0x0", false, {}},      {"-5", false, {}},
        {"", false, {}},             {"1,,2", false, {}},    {"12a", false, {}},      {"99999999999", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> list{10, 25};
        EXPECT_EQ(Vuzizavazi::parseKmerSizes(c.value, list), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(list, c.list) << c.value;
        }
    }
}

TEST(VuzizavaziAlgo, PhmmParams) {
    std::map<std::string, double> p;
    // A repeated name takes its last value.
    ASSERT_TRUE(Vuzizavazi::parsePhmmParams("a=1,a=2,b=-0.5", p));
    EXPECT_EQ(p.at("a"), 2);
    EXPECT_EQ(p.at("b"), -0.5);
    for (const char* bad : {"a", "a=", "a=1x", "a=1,", ",a=1", "=1x"}) {
        p.clear();
        EXPECT_FALSE(Vuzizavazi::parsePhmmParams(bad, p)) << bad;
    }
}

TEST(VuzizavaziAlgo, ActivityTableRows) {
    for (int n : {1, 2, 3}) {
        ActivityTable t(n);
        for (int q : {0, 10, 30, 60}) {
            const double e = std::pow(10.0, -q / 10.0);
            const double* row = t.row(q);
            if (q > 0) {
                EXPECT_NEAR(row[0], std::log10(1 - e), 1e-12);
            }
            // The error is shared equally among the three other bases, hence the log10(3): at
            // quality 30 the entry is about -3.477.
            EXPECT_NEAR(row[n], -q / 10.0 - std::log10(3.0), 1e-12);
            // entries fall as more copies carry another allele (a quality of
            // 0, every base an error, is never counted)
            for (int j = 1; j <= n && q > 0; ++j) EXPECT_LE(row[j], row[j - 1] + 1e-12);
            // the activity rows: the same rows, or diploid ones for a haploid
            const double* act = t.row(ActivityTable::kActivityRows + q);
            // From two copies on, the activity rows are the same memory, not a copy; a haploid
            // table has three-entry diploid rows there instead.
            if (n >= 2) {
                EXPECT_EQ(act, row);
            } else {
                ActivityTable diploid(2);
                for (int j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(act[j], diploid.row(q)[j]) << q << " " << j;
            }
        }
        const double* indel = t.row(ActivityTable::kIndelRow);
        // The indel row uses a fixed error of 10^-4.5, with no division by three.
        EXPECT_NEAR(indel[0], std::log10(1 - std::pow(10.0, -4.5)), 1e-12);
        EXPECT_DOUBLE_EQ(indel[n], -4.5);
    }
}

TEST(VuzizavaziAlgo, DebugLocations) {
    DebugLocations d;
    d.parse("chr1:101-200,chr2,#3");
    EXPECT_EQ(d.level, 3);
    ASSERT_EQ(d.loci.size(), 2u);
    // Typed ranges are 1-based and inclusive, so 101-200 is [100, 200): a query from 199 overlaps
    // it, while one from 200 or one that ends at 100 does not.
    EXPECT_EQ(d.levelFor("chr1", 150, 160), 3);
    EXPECT_EQ(d.levelFor("chr1", 199, 400), 3);
    EXPECT_EQ(d.levelFor("chr1", 200, 400), 0);
    EXPECT_EQ(d.levelFor("chr1", 0, 100), 0);
    EXPECT_EQ(d.levelFor("chr2", 5000000, 5000001), 3);
    EXPECT_EQ(d.levelFor("chr3", 0, 100), 0);
    d.parse("*");
    EXPECT_EQ(d.level, 1);
    EXPECT_EQ(d.levelFor("chrX", 7, 8), 1);
}

namespace {

// The definition, position by position: O(k x L^2).
std::vector<uint8_t> naiveInformative(const std::string& bases, const std::vector<uint8_t>& quals, int ro,
                                      int readLimit, const std::string& ref, int rf, int refLimit, int k, int n) {
    // Sum of the base qualities at mismatches when read offset a is laid on reference offset r,
    // counted from i to where either runs out.
    auto S = [&](int a, int r, int i) {
        const int len = std::min(readLimit - a, refLimit - r);
        int s = 0;
        for (int j = i; j < len; ++j)
            if (bases[size_t(a + j)] != ref[size_t(r + j)]) s += quals[size_t(a + j)];
        return s;
    };
    std::vector<uint8_t> out(size_t(n), 0);
    const int L = std::min(refLimit - rf, readLimit - ro);
    // Stopping k short of L leaves at least one base to compare under every shift: with L = 20 and
    // k = 4 the last i is 15, and shift 4 still has 16 bases.
    for (int i = 0; i < n && i < L - k; ++i) {
        bool ok = true;
        const int s0 = S(ro, rf, i);
        // The unshifted alignment must strictly beat each shift of the read and of the reference;
        // a tie, as in a repeat, makes the position uninformative.
        for (int d = 1; d <= k && ok; ++d) ok = s0 < S(ro + d, rf, i) && s0 < S(ro, rf + d, i);
        out[size_t(i)] = ok;
    }
    return out;
}

}  // namespace

TEST(VuzizavaziRefConf, IndelInformativeMatchesDefinition) {
    std::mt19937 rng(7);
    const char* acgt = "ACGT";
    std::vector<int32_t> scratch;
    int informativeSeen = 0, cases = 0;
    for (int round = 0; round < 400; ++round) {
        const int refLen = 20 + int(rng() % 180);
        std::string ref;
        // low-complexity stretches make shifted alignments close
        for (int i = 0; i < refLen; ++i) ref += acgt[(rng() % 5 == 0) ? 0 : rng() % 4];
        const int rf = int(rng() % size_t(refLen / 2));
        std::string read = ref.substr(size_t(rf));
        // an indel or mismatches in some reads
        if (round % 3 == 1 && read.size() > 30) read.erase(10 + rng() % 10, 1 + rng() % 4);
        if (round % 3 == 2 && read.size() > 30) read.insert(10 + rng() % 10, "GA");
        for (size_t i = 0; i < read.size(); ++i)
            if (rng() % 40 == 0) read[i] = acgt[rng() % 4];
        std::vector<uint8_t> quals(read.size());
        for (auto& q : quals) q = uint8_t(2 + rng() % 40);
        const int ro = int(rng() % 5);
        if (ro >= int(read.size())) continue;
        const int readLimit = int(read.size()) - int(rng() % 3);
        const int k = 1 + int(rng() % 12);
        const int n = 1 + int(rng() % size_t(std::max(1, readLimit - ro)));
        const auto want = naiveInformative(read, quals, ro, readLimit, ref, rf, refLen, k, n);
        // Filled with 7, so an entry left unwritten cannot pass for a 0 or 1.
        std::vector<uint8_t> got(size_t(n), 7);
        markIndelInformative(read.data(), quals.data(), ro, readLimit, ref.data(), rf, refLen, k, n, got.data(),
                             scratch);
        ASSERT_EQ(got, want) << "round " << round;
        for (uint8_t v : got) informativeSeen += v;
        ++cases;
    }
    // Without these floors the test could pass on results that are nearly all 0 and say little
    // about the shifts.
    EXPECT_GT(cases, 300);
    EXPECT_GT(informativeSeen, 1000);
}

TEST(VuzizavaziRefConf, IndelInformativeNeedsRoomForTheShift) {
    const std::string ref = "ACGTTGCAACGTAGCTAGGATCCA";
    const std::vector<uint8_t> quals(ref.size(), 30);
    std::vector<int32_t> scratch;
    std::vector<uint8_t> out(ref.size(), 9);
    // a stretch no longer than k bases is informative nowhere
    markIndelInformative(ref.data(), quals.data(), 0, 10, ref.data(), 0, int(ref.size()), 10, 10, out.data(),
                         scratch);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[size_t(i)], 0) << i;
    // the last k positions never are
    markIndelInformative(ref.data(), quals.data(), 0, int(ref.size()), ref.data(), 0, int(ref.size()), 4,
                         int(ref.size()), out.data(), scratch);
    int informative = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        if (i + 4 >= ref.size()) {
            EXPECT_EQ(out[i], 0) << i;
        }
        informative += out[i];
    }
    // The last four of the 24 positions are 0, so more than half of the other 20 have to be
    // marked.
    EXPECT_GT(informative, 10);
}
