#include "base/math/StatTests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace {

struct StirlingCase {
    double n, expected, tolerance;
};

// mpmath at 50 digits: loggamma(n + 1) - (n + 1/2) log n + n - log sqrt(2 pi).
// Covers the table, the lgamma path (7.3, 14.75: the difference of terms
// near ln n! cancels, so the error is absolute) and each series band (the
// truncated series are good to a few 1e-17 absolute).
const StirlingCase kStirling[] = {
    {0.5, 0.15342640972002736, 1e-17},       {1.0, 0.08106146679532726, 1e-17},
    {7.3, 0.011408422368027265, 1e-14},      {15.0, 0.005554733551962801, 1e-18},
    {14.75, 0.005648853038639998, 1e-14},    {15.5, 0.005375599032926835, 4e-16},
    {20.0, 0.004166319691996922, 5e-17},     {35.0, 0.002380887608234112, 5e-17},
    {35.5, 0.002347355765761607, 5e-17},     {50.0, 0.0016666444469833656, 5e-17},
    {80.0, 0.0010416612415616192, 5e-17},    {80.5, 0.001035191362724942, 5e-17},
    {100.0, 0.0008333305556349147, 5e-17},   {500.0, 0.00016666664444446984, 5e-17},
    {500.5, 0.0001665001443445031, 5e-17},   {1000.0, 8.333333055555635e-05, 5e-17},
    {1e6, 8.333333333333056e-08, 1e-21},
};

struct DevianceCase {
    double x, np, expected;
};

// mpmath at 50 digits: x log(x/np) + np - x.
const DevianceCase kDeviance[] = {
    {10.0, 9.99, 5.003335835334788e-06},        {10.0, 5.0, 1.931471805599453},
    {1000.0, 1000.5, 0.00012495834895208594},   {3.0, 3.0, 0.0},
    {0.5, 0.6, 0.008839221603022683},           {7.0, 7.7, 0.032828741369725994},
    {100.0, 0.001, 1051.2935464970228},         {2000000.0, 2000001.0, 2.4999991666669794e-07},
};

struct DensityCase {
    double x, n, p, q, expectedLog;
};

// Natural log of C(n, x) p^x (1 - p)^(n - x) with mpmath at 50 digits,
// checked against scipy.stats.binom.pmf.
const DensityCase kDensity[] = {
    {3.0, 10.0, 0.2, 0.8, -1.6028268537197234},
    {0.0, 10.0, 0.05, 0.95, -0.5129329438755054},
    {10.0, 10.0, 0.95, 0.050000000000000044, -0.5129329438755058},
    {0.0, 10.0, 0.5, 0.5, -6.931471805599453},
    {10.0, 10.0, 0.5, 0.5, -6.931471805599453},
    {500.0, 1000.0, 0.5, 0.5, -3.6799189920941293},
    {1.0, 1000.0, 0.3, 0.7, -350.6144865201374},
    {999.0, 1000.0, 0.001, 0.999, -6893.940768924506},
    {37.0, 80.0, 0.41, 0.5900000000000001, -2.8679080075743415},
    {2.0, 5.0, 0.999, 0.0010000000000000009, -18.42268174461953},
};

struct TableCase {
    Table2x2 table;
    double expectedLog;
};

// Natural log of C(a + b, a) C(c + d, c) / C(N, a + c) with mpmath, checked
// against scipy.stats.hypergeom.pmf(a, N, a + b, a + c).
const TableCase kTables[] = {
    {{3, 1, 1, 3}, -1.4759065198095778},    {{10, 2, 3, 15}, -7.70692994857932},
    {{0, 5, 5, 0}, -5.529429087511423},     {{1, 0, 0, 1}, -0.6931471805599453},
    {{20, 30, 40, 10}, -10.253933611005},   {{100, 3, 2, 120}, -131.05636952886113},
    {{1, 200, 300, 2}, -319.50203983372694},
};

struct RankSumCase {
    int alternative;
    std::vector<int> sample1, sample2;
    double expected;
};

// Independent oracle in Python: mid-ranks from scipy.stats.rankdata; when
// both samples hold at most 9 values, scipy.stats.norm.ppf of the mid-p value
// from enumerating every subset (itertools.combinations; checked against
// scipy.stats.mannwhitneyu(method="exact") on tie-free data); otherwise
// (U - n1 n2 / 2 - step / 2) / sd with the tie-corrected sd.
const RankSumCase kRankSums[] = {
    {0, {5}, {1}, 0.6744897501960817},
    {0, {1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 0.0},
    {0, {1, 1, 1}, {1, 1, 1, 1}, 0.0},
    {0, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3.7418482827913495},
    {-1, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3.817441177393195},
    {1, {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3.7418482827913495},
    {0, {3, 5, 5, 7, 9, 9, 9, 12, 30}, {1, 5, 7, 7, 8, 9, 11, 12, 13}, -0.042442913549945074},
    {-1, {3, 5, 5, 7, 9, 9, 9, 12, 30}, {1, 5, 7, 7, 8, 9, 11, 12, 13, 14}, -0.2881854393574164},
    {0, {3, 5, 5, 7, 9, 9, 9, 12, 30}, {1, 5, 7, 7, 8, 9, 11, 12, 13, 14}, -0.2881854393574164},
    {1, {2, 2, 2, 3}, {2, 3, 3, 3, 4, 4, 1}, -1.215324308258271},
    {0, {0, 0, 1}, {1, 1, 1, 1, 2, 2, 2, 2, 2}, -2.2779883330287345},
    {0,
     {0, 0, 1, 1, 2, 3, 3, 3, 3, 4, 5, 5, 6, 7, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11},
     {2, 2, 3, 3, 4, 4, 5, 6, 7, 7, 8, 8, 8, 8, 8, 8, 9, 9, 9, 10, 11, 12, 12, 12, 12, 13, 14, 14, 14, 14},
     -2.249213069590714},
    {-1,
     {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 4, 4, 5, 5, 5, 5, 6,
      6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 9, 9, 10, 10, 10, 11, 11, 11, 11, 11},
     {2, 3, 6, 8, 9, 9, 9, 10, 10, 10, 11, 13},
     -2.169725764532986},
    {1, {1, 2, 3, 4, 4, 4, 4, 4, 5, 6, 7, 7, 7, 9, 11}, {3, 6, 7, 7, 9, 9, 10, 10, 14}, -2.2893945952076415},
    {0, {0, 1, 2, 4, 4, 9, 11}, {2, 2, 4, 5, 8, 10, 13, 14}, -1.2610139885051344},
    {0,
     {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 6, 6,
      6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 10, 10, 11, 11, 11, 11, 11, 11, 11},
     {2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 8, 8, 8,
      8, 8, 8, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14,
      14, 14, 14, 14, 14, 14, 14},
     -3.493534974912634},
};

std::vector<RankSumTieGroup> tieGroups(const std::vector<int>& s1, const std::vector<int>& s2) {
    std::map<int, RankSumTieGroup> byValue;
    for (int v : s1) ++byValue[v].first;
    for (int v : s2) ++byValue[v].second;
    std::vector<RankSumTieGroup> groups;
    for (const auto& [value, g] : byValue) groups.push_back(g);
    return groups;
}

double rankSum(int alternative, const std::vector<int>& s1, const std::vector<int>& s2) {
    RankSumSettings settings;
    settings.alternative = alternative;
    return settings.rankSumTest(static_cast<int>(s1.size()), static_cast<int>(s2.size()), tieGroups(s1, s2));
}

}  // namespace

TEST(StatTests, StirlingError) {
    for (const auto& c : kStirling) {
        SCOPED_TRACE(c.n);
        EXPECT_NEAR(stirlingError(c.n), c.expected, c.tolerance);
        EXPECT_NEAR(stirlingErrorF(static_cast<float>(c.n)), c.expected,
                    std::max(1e-6 * c.expected, 1e8 * c.tolerance));
    }
    EXPECT_EQ(stirlingError(0.0), 0.0);  // table entry 0, never used by the density
    EXPECT_TRUE(std::isnan(stirlingError(-0.5)));
    EXPECT_TRUE(std::isnan(stirlingError(-0.3)));
    EXPECT_TRUE(std::isnan(stirlingError(std::nan(""))));
}

TEST(StatTests, BinomialDeviance) {
    for (const auto& c : kDeviance) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.np);
        // The series keeps full relative accuracy where the plain formula
        // would cancel (x close to np).
        EXPECT_NEAR(binomialDeviance(c.x, c.np), c.expected, 1e-13 * c.expected + 1e-300);
        EXPECT_NEAR(binomialDevianceF(static_cast<float>(c.x), static_cast<float>(c.np)), c.expected,
                    1e-3 * c.expected + 1e-6);
    }
}

TEST(StatTests, BinomialDensity) {
    for (const auto& c : kDensity) {
        SCOPED_TRACE(testing::Message() << c.x << " of " << c.n << " p=" << c.p);
        const double tol = 1e-13 * std::max(1.0, std::fabs(c.expectedLog));
        EXPECT_NEAR(binomialDensity(true, c.x, c.n, c.p, c.q), c.expectedLog, tol);
        EXPECT_NEAR(binomialDensity(false, c.x, c.n, c.p, c.q), std::exp(c.expectedLog),
                    1e-12 * std::exp(c.expectedLog));
        EXPECT_NEAR(binomialDensityF(true, static_cast<float>(c.x), static_cast<float>(c.n), static_cast<float>(c.p),
                                     static_cast<float>(c.q)),
                    c.expectedLog, 1e-4 * std::max(1.0, std::fabs(c.expectedLog)));
    }
    // x = 0 with p < 0.1 takes the deviance form and still matches 0.95^10.
    EXPECT_NEAR(binomialDensity(false, 0, 10, 0.05, 0.95), std::pow(0.95, 10), 1e-15);
    // Limits the saddle-point form leaves open.
    EXPECT_EQ(binomialDensity(false, 0, 0, 0.3, 0.7), 1.0);
    EXPECT_EQ(binomialDensity(true, 0, 0, 0.3, 0.7), 0.0);
    EXPECT_EQ(binomialDensity(false, 0, 5, 0.0, 1.0), 1.0);
    EXPECT_EQ(binomialDensity(false, 2, 5, 0.0, 1.0), 0.0);
    EXPECT_EQ(binomialDensity(false, 5, 5, 1.0, 0.0), 1.0);
    EXPECT_EQ(binomialDensity(false, 4, 5, 1.0, 0.0), 0.0);
    EXPECT_EQ(binomialDensity(false, 6, 5, 0.5, 0.5), 0.0);
    EXPECT_EQ(binomialDensity(false, -1, 5, 0.5, 0.5), 0.0);
    EXPECT_EQ(binomialDensityF(false, 0, 0, 0.3f, 0.7f), 1.0f);
}

TEST(StatTests, HypergeometricTableProbability) {
    for (const auto& c : kTables) {
        const Table2x2& t = c.table;
        SCOPED_TRACE(testing::Message() << t.a << " " << t.b << " " << t.c << " " << t.d);
        EXPECT_NEAR(t.hypergeomProb(true), c.expectedLog, 1e-12 * std::max(1.0, std::fabs(c.expectedLog)));
        EXPECT_NEAR(t.hypergeomProb(false), std::exp(c.expectedLog), 1e-12 * std::exp(c.expectedLog));
        EXPECT_NEAR(t.hypergeomProbF(true), c.expectedLog, 1e-4 * std::max(1.0, std::fabs(c.expectedLog)));
    }
    for (const Table2x2& empty : {Table2x2{0, 0, 3, 4}, Table2x2{0, 3, 0, 4}, Table2x2{3, 4, 0, 0},
                                  Table2x2{3, 0, 4, 0}, Table2x2{0, 0, 0, 0}}) {
        EXPECT_EQ(empty.hypergeomProb(false), 1.0);
        EXPECT_EQ(empty.hypergeomProb(true), 0.0);
        EXPECT_EQ(empty.hypergeomProbF(false), 1.0f);
        EXPECT_EQ(empty.hypergeomProbF(true), 0.0f);
    }
}

TEST(StatTests, FisherTablesWithSharedMarginsSumToOne) {
    // Walk every table with the margins of the given one, as Fisher's exact
    // test does.
    for (const Table2x2& seed : {Table2x2{3, 1, 1, 3}, Table2x2{10, 2, 3, 15}, Table2x2{40, 55, 61, 22}}) {
        const int r1 = seed.a + seed.b, r2 = seed.c + seed.d, c1 = seed.a + seed.c;
        double sum = 0, sumF = 0;
        for (int a = std::max(0, c1 - r2); a <= std::min(r1, c1); ++a) {
            Table2x2 t{a, r1 - a, c1 - a, r2 - (c1 - a)};
            sum += t.hypergeomProb(false);
            sumF += t.hypergeomProbF(false);
        }
        EXPECT_NEAR(sum, 1.0, 1e-13);
        EXPECT_NEAR(sumF, 1.0, 1e-4);
    }
}

TEST(StatTests, RankSumAgainstOracle) {
    for (const auto& c : kRankSums) {
        SCOPED_TRACE(testing::Message() << "alt " << c.alternative << " n1 " << c.sample1.size() << " n2 "
                                        << c.sample2.size());
        EXPECT_NEAR(rankSum(c.alternative, c.sample1, c.sample2), c.expected, 1e-13);
    }
}

TEST(StatTests, RankSumEdges) {
    RankSumSettings settings;
    const std::vector<RankSumTieGroup> none;
    EXPECT_TRUE(std::isnan(settings.rankSumTest(0, 3, {{0, 3}})));
    EXPECT_TRUE(std::isnan(settings.rankSumTest(3, 0, {{3, 0}})));
    EXPECT_TRUE(std::isnan(settings.rankSumTest(0, 0, none)));
    // Groups that do not add up to the sample sizes are refused.
    EXPECT_TRUE(std::isnan(settings.rankSumTest(3, 3, {{1, 1}, {1, 1}})));
    EXPECT_TRUE(std::isnan(settings.rankSumTest(12, 12, {{12, 11}})));
    EXPECT_TRUE(std::isnan(settings.rankSumTest(2, 2, {{3, 1}, {-1, 1}})));

    // 10 against 10, sample 1 above: W = 200, variance 700.
    std::vector<RankSumTieGroup> separated;
    for (int i = 0; i < 10; ++i) separated.push_back({0, 1});
    for (int i = 0; i < 10; ++i) separated.push_back({1, 0});
    EXPECT_NEAR(settings.rankSumTest(10, 10, separated), 99 / std::sqrt(700.0), 1e-14);
    settings.alternative = -1;
    EXPECT_NEAR(settings.rankSumTest(10, 10, separated), 101 / std::sqrt(700.0), 1e-14);
    settings.alternative = 5;  // only the sign counts
    EXPECT_NEAR(settings.rankSumTest(10, 10, separated), 99 / std::sqrt(700.0), 1e-14);

    // Below and at the exact-path limit: 9 against 10 is normal (continuity
    // step visible), 9 against 9 is exact and ignores the alternative.
    std::vector<int> s1 = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<int> s2_9 = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    std::vector<int> s2_10 = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    // Normal: W = 90 - 9 * 10 = 0, W - n1 n2 = -90, variance 9 * 10 * 20 / 3.
    EXPECT_NEAR(rankSum(0, s1, s2_10), (-90 + 1) / std::sqrt(600.0), 1e-14);
    EXPECT_NEAR(rankSum(1, s1, s2_10), (-90 - 1) / std::sqrt(600.0), 1e-14);
    // Exact: only one arrangement of C(18, 9) = 48620 is as low, mid-p 0.5/48620.
    const double exact = rankSum(0, s1, s2_9);
    EXPECT_EQ(exact, rankSum(1, s1, s2_9));
    EXPECT_EQ(exact, rankSum(-1, s1, s2_9));
    EXPECT_NEAR(exact, -4.258637516143349, 1e-12);  // scipy.stats.norm.ppf(0.5 / 48620)
}

TEST(StatTests, RankSumExactMatchesBruteForce) {
    // Walk every arrangement of n1 sample-1 marks over the rank positions,
    // as the definition does, and compare mid-p z-scores on tied data.
    const std::vector<std::vector<RankSumTieGroup>> inputs = {
        {{1, 0}, {2, 3}, {0, 1}, {3, 1}, {1, 2}, {2, 2}},
        {{0, 2}, {4, 0}, {1, 1}, {1, 3}, {3, 2}},
        {{9, 9}},
        {{1, 2}, {1, 0}},
    };
    for (const auto& groups : inputs) {
        int n1 = 0, n2 = 0;
        std::vector<int> doubledRank;
        std::vector<char> isSample1;
        for (const auto& g : groups) {
            int t = g.first + g.second;
            int r = 2 * static_cast<int>(doubledRank.size()) + t + 1;
            for (int i = 0; i < t; ++i) {
                doubledRank.push_back(r);
                isSample1.push_back(i < g.first);
            }
            n1 += g.first;
            n2 += g.second;
        }
        int observed = 0;
        for (size_t i = 0; i < doubledRank.size(); ++i)
            if (isSample1[i]) observed += doubledRank[i];
        std::vector<char> marks(doubledRank.size(), 1);
        std::fill(marks.begin(), marks.begin() + n1, 0);  // 0 = sample 1
        double below = 0, equal = 0, total = 0;
        do {
            int s = 0;
            for (size_t i = 0; i < marks.size(); ++i)
                if (marks[i] == 0) s += doubledRank[i];
            total += 1;
            below += s < observed;
            equal += s == observed;
        } while (std::next_permutation(marks.begin(), marks.end()));
        double midp = (below + equal / 2) / total;
        // Φ⁻¹(midp) through the complementary error function of the C library.
        double lo = -40, hi = 40;
        for (int it = 0; it < 200; ++it) {
            double mid = (lo + hi) / 2;
            (0.5 * std::erfc(-mid / std::sqrt(2.0)) < midp ? lo : hi) = mid;
        }
        RankSumSettings settings;
        SCOPED_TRACE(testing::Message() << "n1 " << n1 << " n2 " << n2);
        EXPECT_NEAR(settings.rankSumTest(n1, n2, groups), lo, 1e-12 * std::max(1.0, std::fabs(lo)));
    }
}
