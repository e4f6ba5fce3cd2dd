// Branch-tree error models: family scoring, consensus qualities of pairs,
// the indel tree and the multinomial coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "base/Exception.h"

using namespace UMI_MODEL;

namespace {

// In the expected values below, a change shared by k reads costs kRates[k - 1] / 3: the rate is
// split evenly over the three other bases. The three rates differ, so taking the wrong one shows.
const double kRates[3] = {1e-3, 4e-4, 1e-4};

// Error probability of a Phred quality: 20 gives 0.01.
double qe(int q) { return std::pow(10.0, -q / 10.0); }

// The tolerance scales with the larger value: around 2e-3 the default allows a difference of
// 2e-15. This suits likelihoods that span many orders of magnitude.
void expectNear(double a, double b, double rel = 1e-12) {
    EXPECT_NEAR(a, b, rel * std::max(std::fabs(a), std::fabs(b)) + 1e-300) << a << " vs " << b;
}

// Built once: each base model holds two 32 MiB pair tables.
const PCRAsBranchTreeBaseErrorModel& baseTree() {
    // The model is never freed. Initialising a local static is thread-safe in C++, and callers get
    // a const reference because the tests share this one object.
    static PCRAsBranchTreeBaseErrorModel* m = [] {
        auto* x = new PCRAsBranchTreeBaseErrorModel();
        x->setup(0, kRates, 3);
        return x;
    }();
    return *m;
}

// Starts from ones, so the result is exactly the factor the model multiplies in. The size comes
// from the model: 4 bases for the base tree, 8 states for the indel tree below.
std::vector<double> scoreSingles(const ErrorModel& m, const std::vector<bq_t>& obs) {
    std::vector<double> lik(m.dim, 1.0);
    m.applySingles(obs, lik.data());
    return lik;
}

}  // namespace

TEST(UmiMultinomial, ExactUpTo20AndLogAbove) {
    // Values from Python's math.factorial.
    struct Case {
        // The four counts add up to n. For n = 5 with 2, 2 and 1 the value is 120 / (2 * 2 * 1) =
        // 30.
        int n, k[4];
        double want;
    } cases[] = {
        {2, {1, 1, 0, 0}, 2},
        {5, {2, 2, 1, 0}, 30},
        {12, {3, 3, 3, 3}, 369600},
        {20, {5, 5, 5, 5}, 11732745024.0},
        {20, {20, 0, 0, 0}, 1},
        {20, {17, 1, 1, 1}, 6840},
        {21, {7, 7, 7, 0}, 399072960.0},
        {25, {10, 8, 5, 2}, 441723882600.0},
        {40, {10, 10, 10, 10}, 4.70536087107357e+21},
        {100, {97, 1, 1, 1}, 970200.0},
        {30, {30, 0, 0, 0}, 1.0},
    };
    for (const Case& c : cases) {
        // Up to 20 the result must match to the last bit. 20! still fits a 64-bit integer and 21!
        // does not, so the rows at 20 and 21 sit on both sides of that limit.
        if (c.n <= 20)
            EXPECT_EQ(multinomial(c.n, c.k), c.want) << c.n;
        else
            expectNear(multinomial(c.n, c.k), c.want, 1e-11);
    }
}

TEST(UmiBranchTreeBase, NewModelAndSetupFields) {
    PCRAsBranchTreeBaseErrorModel fresh;
    EXPECT_EQ(fresh.dim, 4);
    EXPECT_EQ(fresh.err_rate, 1e-10);
    EXPECT_FALSE(fresh.simple_model);
    EXPECT_TRUE(fresh.rates.empty());

    const auto& m = baseTree();
    EXPECT_EQ(m.rates, std::vector<double>(kRates, kRates + 3));
    // The logarithm is that of the rate divided by three, the share of one particular wrong base,
    // and not of the rate itself.
    expectNear(m.log_rates[1], std::log10(4e-4 / 3));
    ASSERT_EQ(m.qual_err.size(), 100u);
    EXPECT_EQ(m.simple_model->err_rate, 1e-3);
    EXPECT_EQ(m.seq_model->err_rate, 0.0);
    EXPECT_TRUE(m.simple_model->has_pair_table && m.seq_model->has_pair_table);
    EXPECT_FALSE(m.trans_matrix);
    // Rates are looked up from 1, with 0 for no step at all. Past the end the last rate repeats,
    // so three rates serve families of any size.
    EXPECT_EQ(m.rate(0), 0.0);
    EXPECT_EQ(m.rate(1), 1e-3);
    EXPECT_EQ(m.rate(3), 1e-4);
    EXPECT_EQ(m.rate(50), 1e-4);
    EXPECT_EQ(m.lookupOne(2, 30), m.simple_model->lookupOne(2, 30));
}

TEST(UmiBranchTreeBase, ConsensusQualities) {
    const auto& m = baseTree();
    // With p = 0.75 all four bases are equally likely and the formula below gives g = 0.75. An
    // error probability of 1 would give g = 1 and a quality of 0 instead.
    EXPECT_EQ(m.agree_qual[0][0], 1);  // -10 log10(0.75) = 1.25
    // Two agreeing reads at 30: g = 3 (p/3)^2 / ((1 - p)^2 + 3 (p/3)^2).
    const double p = 1e-3;
    // Here g is about 3.34e-7, which is 64.8 and rounds to 65.
    const double g = 3 * (p / 3) * (p / 3) / ((1 - p) * (1 - p) + 3 * (p / 3) * (p / 3));
    EXPECT_EQ(m.agree_qual[30][30], (int)std::nearbyint(-10 * std::log10(g)));
    EXPECT_EQ(m.agree_qual[30][30], 65);
    // Disagreeing 30 and 20: the better read's base against the rest.
    const double p2 = 1e-2;
    // w0: the better read is right and the other one misread; w1: the reverse; w2: both misread
    // one of the two remaining bases, hence counted twice in the sum. The share of w0 is about
    // 0.909, which gives quality 10.
    const double w0 = (1 - p) * p2 / 3, w1 = p / 3 * (1 - p2), w2 = p / 3 * p2 / 3;
    const int want = (int)std::nearbyint(-10 * std::log10(1 - w0 / (w0 + w1 + 2 * w2)));
    EXPECT_EQ(m.disagree_qual[30][20], want);
    // The table is symmetric, so callers need not put the better read first.
    EXPECT_EQ(m.disagree_qual[20][30], want);
    EXPECT_EQ(m.agree_qual[255][255], 255);  // g below 1e-25
    // Quality 120 uses the error probability of 99.
    EXPECT_EQ(m.qualErr(120), m.qualErr(99));
    expectNear(m.qualErr(99), std::pow(10.0, -9.9));
}

TEST(UmiBranchTreeBase, TwoReadsOfAAtQuality30) {
    const auto& m = baseTree();
    std::vector<double> lik = scoreSingles(m, {{0, 30}, {0, 30}});
    const double r0 = kRates[0], r1 = kRates[1], e = 1e-3;
    // Probability that exactly one of the two reads is a sequencing error towards a given base:
    // the product of both being right, with one factor (1 - e) swapped for e / 3, summed over the
    // reads.
    const double S = (1 - e) * (1 - e) * 2 * (e / 3) / (1 - e);
    expectNear(lik[0], (1 - r0) * (1 - r0) * (1 - e) * (1 - e));
    // Three ways for two A to come from another base: both misread, both carrying one shared
    // change, or one changed and the other misread.
    const double other =
        (1 - r0) * (1 - r0) * (e / 3) * (e / 3) + r1 / 3 * (1 - e) * (1 - e) + S * (1 - r0) * 2 * r0 / 3;
    for (int t : {1, 2, 3}) expectNear(lik[t], other);
}

TEST(UmiBranchTreeBase, UnanimousFamilyIgnoresLowQualities) {
    const auto& m = baseTree();
    // Three C at 20, 25 and 40 (sorted inside), plus readings of quality 0
    // and 1 that are dropped.
    std::vector<double> lik = scoreSingles(m, {{1, 40}, {3, 1}, {1, 20}, {0, 0}, {1, 25}});
    const double e[3] = {qe(20), qe(25), qe(40)};
    // Pc is all three right and Pe all three misread. Pc * ratio sums the cases where a single
    // read is misread, whichever it is.
    double Pc = 1, Pe = 1, ratio = 0;
    for (double x : e) {
        Pc *= 1 - x;
        Pe *= x / 3;
        ratio += (x / 3) / (1 - x);
    }
    // The exponent is 3 and not 5, and the shared change takes the third rate, because the two
    // dropped readings must not count towards the family size.
    const double r0 = kRates[0], stay = std::pow(1 - r0, 3);
    expectNear(lik[1], stay * Pc);
    const double other = stay * Pe + kRates[2] / 3 * Pc + Pc * ratio * (1 - r0) * 2 * kRates[1] / 3;
    for (int t : {0, 2, 3}) expectNear(lik[t], other);
}

TEST(UmiBranchTreeBase, AllLowQualityOrSingleReadings) {
    const auto& m = baseTree();
    // Once every reading is dropped, the family says nothing and the likelihoods keep their
    // starting value.
    std::vector<double> low = scoreSingles(m, {{0, 1}, {2, 0}, {3, 1}});
    for (double v : low) EXPECT_EQ(v, 1.0);
    // One reading: the per-observation model.
    std::vector<double> one = scoreSingles(m, {{2, 33}});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(one[k], m.simple_model->lookupOne(2, 33)[k]);
}

TEST(UmiBranchTreeBase, MixedFamilyConfigurations) {
    const auto& m = baseTree();
    std::vector<double> lik = scoreSingles(m, {{0, 30}, {1, 20}, {0, 30}});
    const double r0 = kRates[0], r1 = kRates[1], r2 = kRates[2];
    const double eA = 1e-3, eC = 1e-2, s = 1 - r0;
    const double pcA = (1 - eA) * (1 - eA), pcC = 1 - eC, peA = (eA / 3) * (eA / 3), peC = eC / 3;
    // Main base A (quality sum 60 against 20); M = 3!/(2! 1!) = 3.
    struct Config {
        double a[4];
        double w;
    } configs[] = {
        {{2, 1, 0, 0}, pcA * pcC},           // C1: as seen
        {{3, 0, 0, 0}, 3 * pcA * peC},       // C2(A)
        {{0, 3, 0, 0}, 3 * pcC * peA},       // C2(C)
        {{3, 0, 0, 0}, 3 * (eC / 3) * pcA},  // C3(C): the C is a sequencing error
    };
    // L[t] of each configuration, written out.
    auto L = [&](const Config& c, int t) {
        // The count of A tells the configurations apart: 2 is the mixed one, 3 has A as its single
        // base and 0 has C.
        if (c.a[0] == 2) {
            const double v[4] = {3 * s * s * r0 / 3, 2 * s * r1 / 3, r1 / 3 * r0 / 3, r1 / 3 * r0 / 3};
            return v[t];
        }
        const int major = c.a[0] == 3 ? 0 : 1;
        return t == major ? s * s * s : r2 / 3;
    };
    double T[4] = {0, 0, 0, 0};
    for (const Config& c : configs)
        for (int t = 0; t < 4; ++t) T[t] += c.w * L(c, t);
    // A mixed family is divided by its total, so the four values add up to 1. The unanimous
    // families above keep their raw products.
    const double sum = T[0] + T[1] + T[2] + T[3];
    for (int t = 0; t < 4; ++t) expectNear(lik[t], T[t] / sum);
}

TEST(UmiBranchTreeBase, ZeroTotalLeavesLikelihoodsUnchanged) {
    // With every rate 0 and reads too sure of themselves for products of e/3
    // to stay above the smallest double, no configuration explains the family.
    PCRAsBranchTreeBaseErrorModel m;
    // A single zero is enough, since the last rate repeats.
    const double zero[1] = {0.0};
    m.setup(0, zero, 1);
    std::vector<bq_t> obs;
    // An error of 10^-9.9 divided by 3 is about 4e-11. Its 40th power is near 1e-415, below the
    // smallest double, and becomes 0.
    for (int i = 0; i < 40; ++i) obs.push_back({0, 99});
    for (int i = 0; i < 40; ++i) obs.push_back({1, 99});
    // Uneven starting values tell likelihoods left alone from ones reset to 1 or normalised.
    // Dividing by the zero total would give NaN.
    double lik[4] = {0.5, 0.25, 0.125, 1};
    m.applySingles(obs, lik);
    EXPECT_EQ(lik[0], 0.5);
    EXPECT_EQ(lik[1], 0.25);
    EXPECT_EQ(lik[2], 0.125);
    EXPECT_EQ(lik[3], 1.0);
}

TEST(UmiBranchTreeBase, PairsConvertToConsensusReadings) {
    const auto& m = baseTree();
    // Fewer than two pairs: the per-observation pair model.
    std::vector<bq_pair_t> one = {{{0, 30}, {2, 20}}};
    double lik1[4] = {1, 1, 1, 1};
    m.applyPairs(one, lik1);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lik1[k], m.simple_model->lookupPair(0, 30, 2, 20)[k]);

    // Covers agreement, disagreement with the first read better, a tie and the second read better.
    // On a tie the base of the first reading is kept, as the converted list shows with base 2.
    std::vector<bq_pair_t> pairs = {{{0, 30}, {0, 30}}, {{0, 30}, {1, 20}}, {{2, 10}, {3, 10}}, {{1, 5}, {3, 35}}};
    const std::vector<bq_t> converted = {{0, m.agree_qual[30][30]},
                                         {0, m.disagree_qual[30][20]},
                                         {2, m.disagree_qual[10][10]},
                                         {3, m.disagree_qual[5][35]}};
    double lik[4] = {1, 1, 1, 1};
    m.applyPairs(pairs, lik);
    std::vector<double> want = scoreSingles(m, converted);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(lik[k], want[k]);

    // applyModel: singles then converted pairs, with no two-pair threshold.
    std::vector<bq_t> singles = {{1, 30}};
    double both[4] = {1, 1, 1, 1};
    m.applyModel(&singles, &one, both);
    // One single and one converted pair make two readings, so the family goes through the tree,
    // although the same pair alone used the pair model above.
    std::vector<double> want2 = scoreSingles(m, {{1, 30}, {0, m.disagree_qual[30][20]}});
    for (int k = 0; k < 4; ++k) EXPECT_EQ(both[k], want2[k]);
}

TEST(UmiBranchTreeBase, SetupNeedsARate) {
    PCRAsBranchTreeBaseErrorModel m;
    // With no rates there would be no last one to repeat.
    EXPECT_THROW(m.setup(0, kRates, 0), InvalidArgument);
}

TEST(UmiBranchTreeBase, RecordRoundTrip) {
    const auto& m = baseTree();
    std::string bytes = testutil::fileText([&](FILE* f) { EXPECT_TRUE(m.write(f)); });
    // A 4-byte count and three 8-byte rates. The lookup tables are not part of the record.
    ASSERT_EQ(bytes.size(), 4u + 24);
    PCRAsBranchTreeBaseErrorModel back;
    FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
    ASSERT_TRUE(back.read(f));
    fclose(f);
    EXPECT_EQ(back.rates, m.rates);
    // A count of zero makes read return false, where setup throws for the same input.
    std::string none = testutil::fileText([](FILE* f) { writeInt32(f, 0); });
    f = fmemopen(none.data(), none.size(), "r");
    EXPECT_FALSE(back.read(f));
    fclose(f);
}

namespace {
// maxLen 3, n = 4: h = 2; ins_rate r0, ins_ext r1, del_rate r2, del_ext r3.
const double kIndelRates[4] = {1e-3, 0.3, 2e-3, 0.25};

// Gives each test its own model with 8 states. State 3 is no indel; an indel of length d is
// counted at state 3 + d, kept within 0 and 6.
std::unique_ptr<PCRAsBranchTreeIndelErrorModel> indelTree() {
    auto m = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    m->setup(3, kIndelRates, 4);
    return m;
}
}  // namespace

TEST(UmiBranchTreeIndel, SetupBuildsTwoDepths) {
    PCRAsBranchTreeIndelErrorModel fresh;
    EXPECT_EQ(fresh.dim, 0);
    EXPECT_EQ(fresh.depths, 10);
    auto m = indelTree();
    ASSERT_EQ(m->dim, 8);
    EXPECT_EQ(m->depths, 2);
    EXPECT_EQ(m->ins_rate, 1e-3);
    EXPECT_EQ(m->ins_ext, 0.3);
    EXPECT_EQ(m->del_rate, 2e-3);
    EXPECT_EQ(m->del_ext, 0.25);
    // The rates are split into two halves with one entry per depth: the first half serves negative
    // shifts, the second half positive ones.
    EXPECT_EQ(m->first_half[1], 0.3);
    EXPECT_EQ(m->second_half[0], 2e-3);
    // At depth one, a shift of -k costs 1e-3 * 0.25^(k - 1). Summed over all k this is the
    // geometric series 1e-3 / (1 - 0.25). Positive shifts give 2e-3 / (1 - 0.3) in the same way.
    expectNear(m->stay_a, 1e-3 / 0.75);
    expectNear(m->stay_b, 2e-3 / 0.7);
    ASSERT_EQ(m->tree_prob.size(), 2u);
    // Shifts from -7 to 7 between 8 states, with shift 0 at index 7. An index is therefore 7 +
    // observed state - true state.
    ASSERT_EQ(m->tree_prob[0].size(), 15u);
    const double stay = 1 - m->stay_sum;
    struct Case {
        int depth, shift;
        double want;
    } cases[] = {
        {1, 0, stay},           {2, 0, stay * stay},     {1, -1, 1e-3},          {2, -1, 0.3},
        {2, -2, 0.3 * 0.25},    {1, -7, 1e-3 * std::pow(0.25, 6)}, {1, 1, 2e-3}, {2, 1, 0.25},
        {1, 3, 2e-3 * 0.09},    {2, 7, 0.25 * std::pow(0.3, 6)},
    };
    for (const Case& c : cases) {
        // For depth 1 and shift 3 this reads index 10 and expects 2e-3 * 0.3^2 = 1.8e-4.
        expectNear(m->tree_prob[c.depth - 1][7 + c.shift], c.want);
        expectNear(m->tree_log_prob[c.depth - 1][7 + c.shift], std::log10(c.want));
    }
}

TEST(UmiBranchTreeIndel, UnanimousFamilyOfFiveUsesDepthTwo) {
    auto m = indelTree();
    // The base field carries the signed indel length here. Quality 0 does not drop a reading,
    // unlike in the base tree.
    std::vector<bq_t> five(5, bq_t{1, 0});
    std::vector<double> lik = scoreSingles(*m, five);
    // An insertion of 1 is observed at state 4. The model has two depths, so five readings take
    // the deeper one.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(lik[s], m->tree_prob[1][7 + 4 - s]) << s;
}

TEST(UmiBranchTreeIndel, MixedFamilyMultipliesOneStepPerState) {
    auto m = indelTree();
    // Three without indel (state 3), one insertion of 1 (state 4), one
    // deletion of 9 counted at state 0.
    std::vector<double> lik = scoreSingles(*m, {{0, 0}, {1, 0}, {0, 0}, {-9, 0}, {0, 0}});
    for (int s = 0; s < 8; ++s)
        expectNear(lik[s], m->tree_prob[0][7 + 0 - s] * m->tree_prob[1][7 + 3 - s] * m->tree_prob[0][7 + 4 - s]);
    // An insertion beyond the range is counted at 2 max_len, not at the top state.
    std::vector<double> top = scoreSingles(*m, {{100, 0}, {100, 0}});
    for (int s = 0; s < 8; ++s) EXPECT_EQ(top[s], m->tree_prob[1][7 + 6 - s]);
}

TEST(UmiBranchTreeIndel, FewReadingsAndPairs) {
    auto m = indelTree();
    std::vector<double> one = scoreSingles(*m, {{-2, 0}});
    // The per-observation lookup takes sign and length apart: -2 becomes (-1, 2). No indel is
    // passed with sign 1 and length 0, as in the pair lookup below.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(one[s], m->lookupOne(-1, 2)[s]);

    std::vector<bq_pair_t> single = {{{1, 0}, {0, 0}}};
    double lik1[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    m->applyPairs(single, lik1);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(lik1[s], m->lookupPair(1, 1, 1, 0)[s]);

    // Agreeing pairs become readings; the disagreeing one is dropped.
    std::vector<bq_pair_t> pairs = {{{1, 0}, {1, 0}}, {{0, 0}, {-1, 0}}, {{1, 7}, {1, 9}}};
    double lik[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    m->applyPairs(pairs, lik);
    std::vector<double> want = scoreSingles(*m, {{1, 0}, {1, 0}});
    for (int s = 0; s < 8; ++s) EXPECT_EQ(lik[s], want[s]);

    std::vector<bq_t> singles = {{0, 0}};
    double both[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    m->applyModel(&singles, &pairs, both);
    std::vector<double> want2 = scoreSingles(*m, {{0, 0}, {1, 0}, {1, 0}});
    for (int s = 0; s < 8; ++s) EXPECT_EQ(both[s], want2[s]);
    // With neither singles nor pairs the likelihoods must stay as they were.
    double untouched[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    m->applyModel(nullptr, nullptr, untouched);
    EXPECT_EQ(untouched[0], 3.0);
}

TEST(UmiBranchTreeIndel, StateProbPowersMultipliesIntoOut) {
    auto m = indelTree();
    double out[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    m->stateProbPowers(5, out);
    // Five readings without an indel, observed at state 3. Starting from 2 shows that values are
    // multiplied in and not overwritten; doubling is exact in binary, so strict equality holds.
    for (int s = 0; s < 8; ++s) EXPECT_EQ(out[s], 2 * m->tree_prob[1][7 + 3 - s]);
    double same[8] = {2, 2, 2, 2, 2, 2, 2, 2};
    m->stateProbPowers(0, same);
    EXPECT_EQ(same[4], 2.0);
}

TEST(UmiBranchTreeIndel, FewerThanTwoRatesAreRefused) {
    PCRAsBranchTreeIndelErrorModel m;
    EXPECT_THROW(m.setup(3, kIndelRates, 1), InvalidArgument);
    EXPECT_THROW(m.setup(3, kIndelRates, 0), InvalidArgument);
    // A record holding max_len 3 and a single rate. Reading it reports false, whereas setup throws
    // for the same rate count.
    std::string one = testutil::fileText([](FILE* f) {
        writeInt32(f, 3);
        writeInt32(f, 1);
        writeDouble(f, 1e-3);
    });
    FILE* f = fmemopen(one.data(), one.size(), "r");
    EXPECT_FALSE(m.read(f));
    fclose(f);

    auto t = indelTree();
    std::string bytes = testutil::fileText([&](FILE* f) { EXPECT_TRUE(t->write(f)); });
    // Two 4-byte integers and four 8-byte rates. The tables are not stored, so the equal tree_prob
    // below shows that read rebuilds them. It does so on the model that has just refused bad
    // input.
    ASSERT_EQ(bytes.size(), 8u + 32);
    f = fmemopen(bytes.data(), bytes.size(), "r");
    ASSERT_TRUE(m.read(f));
    fclose(f);
    EXPECT_EQ(m.depths, 2);
    EXPECT_EQ(m.tree_prob, t->tree_prob);
}

TEST(UmiBranchTreeBase, ThreadsScoreWithOneModelAtOnce) {
    // Each thread has its own scratch lists; shared ones would mix families.
    const auto& m = baseTree();
    auto indel = indelTree();
    std::vector<std::vector<bq_t>> families;
    // Sizes 2 to 39, some unanimous and some mixed: when n % 4 is 2, both branches give base 2.
    // Scratch data carried from one family to another would then change a score.
    for (int n = 2; n < 40; ++n) {
        std::vector<bq_t> f;
        for (int i = 0; i < n; ++i) f.push_back({(int8_t)((i * 7 + n) % 4 == 0 ? 2 : n % 4), (uint8_t)(5 + (i * 13) % 40)});
        families.push_back(f);
    }
    auto scoreAll = [&] {
        std::vector<double> out;
        for (int round = 0; round < 20; ++round)
            for (const auto& f : families) {
                std::vector<double> b = scoreSingles(m, f);
                std::vector<double> d = scoreSingles(*indel, f);
                out.insert(out.end(), b.begin(), b.end());
                out.insert(out.end(), d.begin(), d.end());
            }
        return out;
    };
    // The single-threaded result is computed first and is the reference for all threads, which
    // must match it bit for bit.
    const std::vector<double> want = scoreAll();
    // Sized before the threads start, so each one assigns its own element and the vector does not
    // move.
    std::vector<std::vector<double>> got(4);
    std::vector<std::thread> threads;
    // The index is captured by value, because the loop changes t while earlier threads may still
    // be running.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = scoreAll(); });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
}
