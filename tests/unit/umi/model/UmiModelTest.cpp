// Base and indel error models: matrices, lookup tables, applications, model
// selection and the model records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiModel.h"
#include "base/Exception.h"

using namespace UMI_MODEL;

namespace {

// The Phred scale: quality 30 is an error of 0.001, and quality 0 is an error of 1.
double qualErr(int q) { return std::pow(10.0, -q / 10.0); }

// The bound is relative to the larger value. The added 1e-300 keeps it above zero when both values
// are 0.
void expectNear(double a, double b, double rel = 1e-13) {
    EXPECT_NEAR(a, b, rel * std::max(std::fabs(a), std::fabs(b)) + 1e-300) << a << " vs " << b;
}

// The 7 is an arbitrary mark that a test below looks for in aux_param. With pairs false the model
// has no pair table, and lookupPair then returns null.
std::unique_ptr<SimpleBaseErrorModelWithLookupTable> baseModel(double err, bool pairs) {
    auto m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    m->initLookupTable(7, pairs, err);
    return m;
}

// amp() below repeats these four rates, so the two must be changed together. A prior needs 2 *
// maxLen + 2 values, one per state.
std::unique_ptr<IndelErrorModel> indelModel(int maxLen, const double* prior = nullptr) {
    auto m = std::make_unique<IndelErrorModel>();
    const double ins[2] = {1e-3, 0.2}, del[2] = {2e-3, 0.3};
    m->initTransMatrix(ins, del, maxLen, prior);
    return m;
}

}  // namespace

TEST(UmiIpow, ProductsUpTo16AndPowBeyond) {
    const double x = 0.987654321;
    EXPECT_EQ(ipow(0, x), 1.0);
    EXPECT_EQ(ipow(0, 0.0), 1.0);
    double p = 1.0;
    // Multiplies one factor at a time, since the test asks for the same bits and not just a near
    // value. Exponent 16 still goes this way; 17 and negative ones must equal std::pow exactly.
    for (int i = 0; i < 16; ++i) p *= x;
    EXPECT_EQ(ipow(16, x), p);
    EXPECT_EQ(ipow(17, x), std::pow(x, 17));
    EXPECT_EQ(ipow(-3, x), std::pow(x, -3));
    EXPECT_EQ(ipow(1, x), x);
}

TEST(UmiBaseModel, NewModelHasNoTables) {
    SimpleBaseErrorModelWithLookupTable m;
    EXPECT_EQ(m.dim, 4);
    EXPECT_EQ(m.err_rate, 1e-10);
    EXPECT_FALSE(m.trans_matrix);
    EXPECT_FALSE(m.table_buf);
}

TEST(UmiBaseModel, TransitionMatrixAndFields) {
    auto m = baseModel(0.03, false);
    EXPECT_EQ(m->aux_param, 7);
    EXPECT_EQ(m->cell_size, 4);
    EXPECT_FALSE(m->has_pair_table);
    // The rate 0.03 is shared by the three other bases, 0.01 each, and 0.97 stays on the diagonal,
    // so a row adds up to 1.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(m->trans_matrix[i * 4 + j], i == j ? 0.97 : 0.01);
}

TEST(UmiBaseModel, ZeroErrorRateGivesIdentityAndSequencingEmissions) {
    auto m = baseModel(0.0, true);
    // With the identity as transition matrix, a lookup is the bare sequencing emission, which the
    // checks below can work out from the quality alone.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(m->trans_matrix[i * 4 + j], i == j ? 1.0 : 0.0);
    // The single cell of (q, b) is E(b | k).
    for (int q : {2, 20, 30, 60}) {
        // For quality 20, p is 0.01: the read base gets 0.99 and each of the others 0.01 / 3.
        const double p = qualErr(q);
        for (int b = 0; b < 4; ++b) {
            const double* c = m->lookupOne(b, q);
            for (int k = 0; k < 4; ++k) expectNear(c[k], k == b ? 1 - p : p / 3);
        }
    }
    // Quality 0 is not special for singles: 0 for the base, 1/3 elsewhere.
    const double* c0 = m->lookupOne(2, 0);
    // The error is exactly 1 here, so 1 - p is an exact 0 and can be compared without tolerance.
    EXPECT_EQ(c0[2], 0.0);
    for (int k : {0, 1, 3}) expectNear(c0[k], 1.0 / 3);
}

TEST(UmiBaseModel, PairWithQualityZeroScoresLikeTheOtherRead) {
    auto m = baseModel(0.0, true);
    struct Case {
        // alone and qualAlone name the mate whose quality is not 0, the one the pair has to score
        // like.
        int b1, q1, b2, q2, alone, qualAlone;
    } cases[] = {{2, 0, 1, 30, 1, 30}, {3, 25, 0, 0, 3, 25}, {1, 0, 1, 40, 1, 40}};
    for (const Case& c : cases) {
        // A plain product of two emissions would give 0 for the base of the quality 0 read. In a
        // pair such a read must drop out instead, which the first case shows with base 2 at
        // quality 0 against base 1 at quality 30.
        const double* pair = m->lookupPair(c.b1, c.q1, c.b2, c.q2);
        const double* one = m->lookupOne(c.alone, c.qualAlone);
        for (int k = 0; k < 4; ++k) expectNear(pair[k], one[k], 1e-12);
    }
    // Both at quality 0: no information at all.
    const double* none = m->lookupPair(0, 0, 3, 0);
    for (int k = 0; k < 4; ++k) expectNear(none[k], 1.0);
}

TEST(UmiBaseModel, WithoutPairTableLookupsAreNullAndLikelihoodsStay) {
    auto m = baseModel(1e-3, false);
    EXPECT_EQ(m->lookupPair(0, 30, 0, 30), nullptr);
    std::vector<bq_pair_t> pairs = {{{0, 30}, {0, 30}}, {{1, 20}, {2, 20}}};
    double lik[4] = {0.1, 0.2, 0.3, 0.4};
    // Without the table the pairs are passed over with no error and no change, so a caller that
    // has pairs must ask for the table when it sets up the model.
    m->applyPairs(pairs, lik);
    m->applyModel(nullptr, &pairs, lik);
    EXPECT_EQ(lik[0], 0.1);
    EXPECT_EQ(lik[1], 0.2);
    EXPECT_EQ(lik[2], 0.3);
    EXPECT_EQ(lik[3], 0.4);
}

TEST(UmiBaseModel, ApplyMultipliesLookupsInto) {
    auto m = baseModel(1e-3, true);
    std::vector<bq_t> singles = {{0, 30}, {2, 15}};
    std::vector<bq_pair_t> pairs = {{{1, 20}, {1, 35}}};
    // Uneven start values show that the model multiplies into what is there and does not overwrite
    // it.
    double lik[4] = {1, 2, 3, 4};
    m->applyModel(&singles, &pairs, lik);
    for (int k = 0; k < 4; ++k) {
        double want = (k + 1.0) * m->lookupOne(0, 30)[k] * m->lookupOne(2, 15)[k] * m->lookupPair(1, 20, 1, 35)[k];
        expectNear(lik[k], want);
    }
    // Null is allowed for both lists and leaves the likelihoods alone.
    double same[4] = {1, 1, 1, 1};
    m->applyModel(nullptr, nullptr, same);
    EXPECT_EQ(same[3], 1.0);
}

TEST(UmiBaseModel, ApplyModelOneAndMany) {
    auto m = baseModel(0.06, false);
    // With rate 0.06 the diagonal is 0.94 and the rest 0.02, so out[0] is 0.94 * 1 + 0.02 * 2 +
    // 0.02 * 0.5 = 0.99.
    const double in[4] = {1, 0, 2, 0.5};
    double out[4];
    m->applyModelOne(in, out);
    for (int i = 0; i < 4; ++i) {
        double want = 0;
        for (int j = 0; j < 4; ++j) want += m->trans_matrix[i * 4 + j] * in[j];
        expectNear(out[i], want);
    }
    // Two equal blocks of 4 and one value left over. The blocks are replaced in place and the 42
    // must survive.
    double v[9] = {1, 0, 2, 0.5, 1, 0, 2, 0.5, 42};
    m->applyModelMany(v, 9);  // two blocks; the tail is no block
    for (int i = 0; i < 4; ++i) {
        expectNear(v[i], out[i]);
        expectNear(v[4 + i], out[i]);
    }
    EXPECT_EQ(v[8], 42.0);
}

TEST(UmiBaseModelDeathTest, ApplyModelOneWithoutMatrix) {
    SimpleBaseErrorModelWithLookupTable m;
    double in[4] = {1, 1, 1, 1}, out[4];
    // A model that was never set up has no matrix, and the call has to stop at its check before it
    // reads through the null pointer.
    EXPECT_DEATH(m.applyModelOne(in, out), "trans_matrix && dim");
}

namespace {
// A(i, j) of the indel model in indelModel().
double amp(int i, int j) {
    // What is left after two geometric sums: insertions add up to 1e-3 / (1 - 0.2) = 0.00125 and
    // deletions to 2e-3 / (1 - 0.3) = 0.002857, so p0 is about 0.995893. The sums run without end
    // while the matrix stops at its last state, so its rows add up to a little less than 1.
    const double p0 = 1 - 1e-3 / 0.8 - 2e-3 / 0.7;
    if (i == j) return p0;
    // Below the diagonal is a loss, above it a gain: from state 3 to 1 it is 2e-3 * 0.3 = 6e-4,
    // and from 3 to 5 it is 1e-3 * 0.2 = 2e-4.
    return j < i ? 2e-3 * std::pow(0.3, i - j - 1) : 1e-3 * std::pow(0.2, j - i - 1);
}
}  // namespace

TEST(UmiIndelModel, MatrixStatesAndRows) {
    IndelErrorModel fresh;
    EXPECT_EQ(fresh.dim, 0);
    auto m = indelModel(3);
    // A maximum length of 3 gives 2 * 3 + 2 = 8 states, for -3 to +4.
    ASSERT_EQ(m->dim, 8);
    EXPECT_DOUBLE_EQ(m->seq_ins_rate, std::pow(10.0, -4.5));
    EXPECT_EQ(m->seq_del_ext, 0.1);
    EXPECT_DOUBLE_EQ(m->log_del_rate, std::log10(2e-3));
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            expectNear(m->trans_matrix[i * 8 + j], amp(i, j), 1e-14);
            expectNear(m->lookupOne(i < 3 ? -1 : 1, std::abs(i - 3))[j], amp(i, j), 1e-14);
        }
    for (int s = 0; s < 8; ++s) {
        // The state probabilities are the matrix row of state 3, the one without a difference.
        expectNear(m->stateProbs()[s], amp(3, s), 1e-14);
        expectNear(m->stateLogProbs()[s], std::log10(amp(3, s)), 1e-14);
    }
    EXPECT_EQ(m->stateProb(-1, 2), m->stateProbs()[1]);
    EXPECT_EQ(m->stateLogProb(1, 4), m->stateLogProbs()[7]);
    EXPECT_EQ(m->prior, nullptr);
}

TEST(UmiIndelModel, NegativeMaximumLengthIsRefused) {
    IndelErrorModel m;
    const double ins[2] = {1e-3, 0.2}, del[2] = {2e-3, 0.3};
    // By the rule 2 * maxLen + 2, a length of -1 would leave no state and -2 a negative number of
    // them, so both setups have to throw.
    EXPECT_THROW(m.initTransMatrix(ins, del, -1, nullptr), InvalidArgument);
    PCRAsBranchTreeIndelErrorModel t;
    const double r[4] = {1e-3, 0.3, 2e-3, 0.25};
    EXPECT_THROW(t.setup(-2, r, 4), InvalidArgument);
}

TEST(UmiIndelModel, StatesClampAtBothEnds) {
    auto m = indelModel(3);
    struct Case {
        // state is the expected index for maxLen 3, sign * len + 3 held within 0 to 7: -6 goes to
        // 0, -2 to 1 and +100 to 7.
        int sign, len, state;
    } cases[] = {{-1, 6, 0}, {-1, 3, 0}, {-1, 2, 1}, {1, 0, 3}, {1, 4, 7}, {1, 100, 7}, {-1, 128, 0}};
    for (const Case& c : cases) {
        // Compares addresses, so a clamped reading has to use the very cells of the end state. A
        // state below 3 is passed as sign 1 with a negative length, which must mean the same as
        // sign -1 with the positive one.
        EXPECT_EQ(m->lookupOne(c.sign, c.len), m->lookupOne(1, c.state - 3)) << c.sign * c.len;
        EXPECT_EQ(m->stateProb(c.sign, c.len), m->stateProbs()[c.state]);
        EXPECT_EQ(m->lookupPair(c.sign, c.len, 1, 0), m->lookupPair(1, c.state - 3, 1, 0));
    }
    // Readings beyond the range, as bq_t lengths, score as the end states.
    std::vector<bq_t> obs = {{-6, 0}, {100, 0}, {-128, 0}};
    double lik[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    m->applySingles(obs, lik);
    for (int s = 0; s < 8; ++s)
        expectNear(lik[s], m->lookupOne(-1, 3)[s] * m->lookupOne(1, 4)[s] * m->lookupOne(-1, 3)[s]);
}

TEST(UmiIndelModel, PriorWeightsTheSingleRowsOnly) {
    std::vector<double> prior(6);
    // The weights add up to 2.1. The model must take them as they are, without normalising.
    for (int s = 0; s < 6; ++s) prior[s] = 0.1 * (s + 1);
    auto m = indelModel(2, prior.data());
    ASSERT_TRUE(m->prior);
    for (int s = 0; s < 6; ++s)
        for (int t = 0; t < 6; ++t) {
            const int d = s - 2;
            // The weight goes with the column t, the state being scored, not with the observed
            // state s: for s = t = 2 the cell is 0.995893 * 0.3.
            expectNear(m->lookupOne(d < 0 ? -1 : 1, std::abs(d))[t], amp(s, t) * prior[t], 1e-14);
            expectNear(m->trans_matrix[s * 6 + t], amp(s, t), 1e-14);
        }
}

TEST(UmiIndelModel, PairCellsAndApplyPairs) {
    auto m = indelModel(2);
    const double sq = std::pow(10.0, -4.5);
    // Sequencing error between two states: a rate of 10^-4.5 for one step, a tenth of that for
    // each further step, and the same for gains and losses, hence the factor 2 on the diagonal.
    auto S = [&](int i, int j) {
        if (i == j) return 1 - 2 * sq / 0.9;
        return sq * std::pow(0.1, std::abs(i - j) - 1);
    };
    for (int s = 0; s < 6; ++s)
        for (int t = 0; t < 6; ++t) {
            const double* c = m->lookupPair(s < 2 ? -1 : 1, std::abs(s - 2), t < 2 ? -1 : 1, std::abs(t - 2));
            for (int k = 0; k < 6; ++k) {
                double want = 0;
                // Sums over the unknown state u. amp enters once and S twice, because both mates
                // read the same copy: their sequencing errors are independent but the
                // amplification error is shared.
                for (int u = 0; u < 6; ++u) want += amp(k, u) * S(s, u) * S(t, u);
                expectNear(c[k], want, 1e-12);
            }
        }
    // The 9s sit in the quality field and must not matter, as the second pair is expected to score
    // like two plain zero readings.
    std::vector<bq_pair_t> pairs = {{{-1, 0}, {1, 0}}, {{0, 9}, {0, 9}}};
    double lik[6] = {1, 1, 1, 1, 1, 1};
    m->applyPairs(pairs, lik);
    for (int k = 0; k < 6; ++k)
        expectNear(lik[k], m->lookupPair(-1, 1, 1, 1)[k] * m->lookupPair(1, 0, 1, 0)[k]);
}

namespace {
// Counts the blocks the indel model actually transforms.
class CountingIndelModel : public IndelErrorModel {
public:
    // applyModelMany calls this virtual method for a block it has to compute, so the counter shows
    // how many blocks were not reused. calls is mutable because the method is const.
    void applyModelOne(const double* in, double* out) const override {
        ++calls;
        IndelErrorModel::applyModelOne(in, out);
    }
    mutable int calls = 0;
};
}  // namespace

TEST(UmiIndelModel, ApplyModelManyReusesAnEqualBlock) {
    CountingIndelModel m;
    const double ins[2] = {1e-3, 0.2}, del[2] = {2e-3, 0.3};
    m.initTransMatrix(ins, del, 1, nullptr);
    ASSERT_EQ(m.dim, 4);
    const double x[4] = {0.1, 0.7, 0.2, 0}, y[4] = {1, 0, 0, 0};
    std::vector<double> v;
    // The blocks are x x y y x. A block is reused when it equals the one right before it, so the
    // last x is computed again and the count is 3.
    for (const double* b : {x, x, y, y, x}) v.insert(v.end(), b, b + 4);
    m.calls = 0;
    m.applyModelMany(v.data(), (int)v.size());
    EXPECT_EQ(m.calls, 3);
    double tx[4], ty[4];
    // The qualified name skips the counting override and gives the plain result to compare with.
    m.IndelErrorModel::applyModelOne(x, tx);
    m.IndelErrorModel::applyModelOne(y, ty);
    const double* want[5] = {tx, tx, ty, ty, tx};
    for (int b = 0; b < 5; ++b)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(v[b * 4 + k], want[b][k]) << b;
}

TEST(UmiIndelModel, StateProbPowersSetsOut) {
    auto m = indelModel(2);
    // Starts at 9 to show that the powers are written over the old content, unlike the apply
    // methods, which multiply into it.
    double out[6] = {9, 9, 9, 9, 9, 9};
    m->stateProbPowers(3, out);
    for (int s = 0; s < 6; ++s) EXPECT_EQ(out[s], ipow(3, m->stateProbs()[s]));
}

TEST(UmiErrorModelGroup, GetErrorModelAsOneTable) {
    SimpleBaseErrorModelWithLookupTable a, b, c;
    const ErrorModel* A = &a;
    const ErrorModel* B = &b;
    const ErrorModel* C = &c;
    using Table = std::vector<std::vector<const ErrorModel*>>;
    const Table empty;
    // A table with a single row and a single entry serves whatever size and flag are asked for.
    const Table one = {{A}};
    // One row per read flag, with entries for growing family sizes. In row 0 sizes 1 to 3 give A,
    // as the null entry falls back to the one before it, and 4 and 99 give B. Row 1 has nothing to
    // fall back to below size 4, so it gives null there, and so does the empty row.
    const Table three = {{A, nullptr, B}, {nullptr, nullptr, C}, {}};
    const Table allNull = {{nullptr, nullptr}, {nullptr}, {nullptr}};
    struct Case {
        const Table* table;
        int size, flag;
        const ErrorModel* want;
    } cases[] = {
        {&empty, 5, 0, nullptr},  {&one, 1, 0, A},          {&one, 40, 2, A},        {&three, 1, 0, A},
        {&three, 2, 0, A},        {&three, 3, 0, A},        {&three, 4, 0, B},       {&three, 99, 0, B},
        {&three, 2, 1, nullptr},  {&three, 4, 1, C},        {&three, 30, 1, C},      {&three, 3, 2, nullptr},
        {&allNull, 3, 0, nullptr}, {&allNull, 1, 1, nullptr},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ErrorModelGroup::getErrorModel(*k.table, k.size, k.flag), k.want) << k.size << " " << k.flag;
}

TEST(UmiErrorModelGroupDeathTest, BrokenTables) {
    SimpleBaseErrorModelWithLookupTable a;
    const ErrorModel* A = &a;
    using Table = std::vector<std::vector<const ErrorModel*>>;
    // A one-row table must hold exactly one entry; beyond that a table needs three rows, and the
    // flag must lie within 0 to 2.
    EXPECT_DEATH(ErrorModelGroup::getErrorModel(Table{{A, A}}, 2, 0), "modelTable\\[0\\].size\\(\\) == 1u");
    EXPECT_DEATH(ErrorModelGroup::getErrorModel(Table{{A}, {A}, {A}}, 2, 3), "readflag >= 0 && readflag <= 2");
    EXPECT_DEATH(ErrorModelGroup::getErrorModel(Table{{A}, {A}}, 2, 1), "modelTable.size\\(\\) == 3");
}

TEST(UmiModelRecords, BaseRecordRoundTripsWithPairTable) {
    auto m = baseModel(0.0125, false);
    std::string bytes = testutil::fileText([&](FILE* f) { EXPECT_TRUE(m->write(f)); });
    // The record is the error rate as one double. aux_param and the choice of pair table are not
    // stored.
    ASSERT_EQ(bytes.size(), 8u);
    FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
    SimpleBaseErrorModelWithLookupTable back;
    ASSERT_TRUE(back.read(f));
    fclose(f);
    EXPECT_EQ(back.err_rate, 0.0125);
    // The model that was written had no pair table; reading builds one regardless.
    EXPECT_TRUE(back.has_pair_table);
    EXPECT_EQ(back.lookupOne(2, 17)[1], m->lookupOne(2, 17)[1]);
    // Five of eight bytes: a short read has to be reported as false.
    std::string cut = bytes.substr(0, 5);
    f = fmemopen(cut.data(), cut.size(), "r");
    EXPECT_FALSE(back.read(f));
    fclose(f);
}

TEST(UmiModelRecords, IndelRecordsWithAndWithoutPrior) {
    std::vector<double> prior(8, 0.5);
    for (const double* p : {(const double*)nullptr, (const double*)prior.data()}) {
        auto m = indelModel(3, p);
        std::string bytes = testutil::fileText([&](FILE* f) { EXPECT_TRUE(m->write(f)); });
        // Four bytes of max_len, four doubles of rates, four bytes of prior count, and then 8
        // doubles if there is a prior. The count is written even when it is 0.
        ASSERT_EQ(bytes.size(), 4u + 32 + 4 + (p ? 64 : 0));
        FILE* f = fmemopen(bytes.data(), bytes.size(), "r");
        IndelErrorModel back;
        ASSERT_TRUE(back.read(f));
        fclose(f);
        EXPECT_EQ(back.max_len, 3);
        EXPECT_EQ(back.del_ext, 0.3);
        EXPECT_EQ(back.prior != nullptr, p != nullptr);
        EXPECT_EQ(back.lookupPair(1, 2, -1, 1)[5], m->lookupPair(1, 2, -1, 1)[5]);
    }
}

TEST(UmiModelRecords, DamagedIndelRecordsAreRefused) {
    // Announced count and written values are separate arguments, so a record can promise more
    // values than it holds.
    auto record = [](int32_t maxLen, int32_t nPrior, int nValues) {
        return testutil::fileText([&](FILE* f) {
            writeInt32(f, maxLen);
            for (double v : {1e-3, 0.2, 1e-3, 0.2}) writeDouble(f, v);
            writeInt32(f, nPrior);
            for (int i = 0; i < nValues; ++i) writeDouble(f, 0.5);
        });
    };
    // For max_len 3 a prior must have 8 values: 5 is refused even though all 5 are there, and 8
    // with 7 written runs out of data. Cutting at 36 bytes keeps max_len and the rates and drops
    // the count.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"negative max_len", record(-1, 0, 0)},
        {"max_len beyond a signed byte", record(100000, 0, 0)},
        {"prior of the wrong size", record(3, 5, 5)},
        {"prior cut short", record(3, 8, 7)},
        {"no prior count", record(3, 0, 0).substr(0, 36)},
    };
    for (Case& c : cases) {
        FILE* f = fmemopen(c.bytes.data(), c.bytes.size(), "r");
        IndelErrorModel m;
        EXPECT_FALSE(m.read(f)) << c.what;
        fclose(f);
    }
}

// The 32 MiB pair table depends on the rate only: models of one rate share
// it, and it goes with the last of them.
TEST(UmiBaseModel, ModelsOfOneRateShareThePairTable) {
    // 1024 by 1024 pairs of readings with 4 doubles each make the 32 MiB, which is why the table
    // is shared.
    SimpleBaseErrorModelWithLookupTable a, b, c, fresh;
    a.initLookupTable(0, true, 1.2345e-3);
    b.initLookupTable(7, true, 1.2345e-3);
    c.initLookupTable(0, true, 2.3456e-3);
    fresh.initLookupTable(0, true, 2.3456e-3);
    // Equal addresses mean one table. The differing first argument, 0 and 7, must not separate the
    // two models.
    EXPECT_EQ(a.lookupPair(1, 30, 2, 20), b.lookupPair(1, 30, 2, 20));
    EXPECT_NE(a.lookupPair(1, 30, 2, 20), c.lookupPair(1, 30, 2, 20));
    // Two owners, a and b. Whatever finds the table for the next model of this rate must not own
    // it, or the memory would outlive the models.
    EXPECT_EQ(a.pair_table.use_count(), 2);
    // A rebuilt model lets its old table go; a table of a rate no model holds
    // is made again, with the same cells.
    std::vector<double> before(c.lookupPair(3, 40, 0, 10), c.lookupPair(3, 40, 0, 10) + 4);
    c.initLookupTable(0, true, 6.789e-4);
    // Rebuilding without pairs drops the last hold on the table for this rate, so the model below
    // has to compute it anew.
    fresh.initLookupTable(0, false, 2.3456e-3);
    EXPECT_FALSE(fresh.pair_table);
    SimpleBaseErrorModelWithLookupTable again;
    again.initLookupTable(0, true, 2.3456e-3);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(again.lookupPair(3, 40, 0, 10)[k], before[size_t(k)]) << k;
}
