// Fitting UMI error models: the likelihood of a family, its sum over the
// training data with and without the pool, the rate search, and the fits by
// read class, family size and repeat category.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../../support/TestPool.h"
#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

using namespace UMI_MODEL;
using namespace readtest;

namespace {

// Families of reads at one position, owned by the test.
struct Families {
    std::vector<std::unique_ptr<BAMRead>> owned;

    // Read names come from the running size of owned, so they stay unique across families of one
    // fixture. The returned raw pointers survive growth of owned, because only the unique_ptrs
    // move; they die with the Families object.
    std::vector<Read*> family(const std::vector<std::string>& seqs, uint16_t flag = 0, int pos = 100) {
        std::vector<Read*> v;
        for (const std::string& s : seqs) {
            const std::string cigar = std::to_string(s.size()) + "M";
            owned.push_back(makeRead(RecordSpec("r" + std::to_string(owned.size()), flag, 0, pos, cigar, -1, -1, 0, s)));
            v.push_back(owned.back().get());
        }
        return v;
    }
};

// The pointers are borrowed from m.data, so the model must outlive the deque, and families added
// later are not in it.
std::deque<UMIErrorModel::Datum*> view(const UMIErrorModel& m) {
    std::deque<UMIErrorModel::Datum*> d;
    for (const auto& p : m.data) d.push_back(p.get());
    return d;
}

// Casting to a reference makes an item of the wrong kind throw std::bad_cast instead of giving a
// null to check.
const UMIBaseErrorModel::AccumItem& baseItem(const std::unique_ptr<UMIErrorModel::AccumItem>& p) {
    return dynamic_cast<const UMIBaseErrorModel::AccumItem&>(*p);
}

// n families of k reads over len bases; each read base is replaced with
// probability rate. Returns the column patterns (bases in read order).
std::map<std::string, int> addRandomFamilies(UMIErrorModel& m, Families& fam, int n, int k, int len, double rate,
                                             unsigned seed, uint16_t flag = 0) {
    // A fixed seed makes the families repeat from run to run, so the tolerances below are not
    // tested against a fresh sample each time.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::map<std::string, int> patterns;
    for (int f = 0; f < n; ++f) {
        std::string truth;
        for (int i = 0; i < len; ++i) truth += "ACGT"[rng() % 4];
        std::vector<std::string> seqs(size_t(k), truth);
        // The index moves on by 1 to 3, modulo 4, so a hit always yields a different base: A is 0,
        // and a draw of 2 gives (0 + 1 + 2) & 3 = 3, which is T. The planted rate is therefore the
        // true mismatch rate.
        for (auto& s : seqs)
            for (auto& c : s)
                if (u(rng) < rate) c = "ACGT"[(std::string("ACGT").find(c) + 1 + rng() % 3) & 3];
        // Columns are counted after the errors went in: three reads with A, A and C at one
        // position add one to "AAC". Read order is kept, so "AAC" and "ACA" are separate keys.
        for (int i = 0; i < len; ++i) {
            std::string col;
            for (const auto& s : seqs) col += s[size_t(i)];
            ++patterns[col];
        }
        m.addDatum(fam.family(seqs, flag));
    }
    return patterns;
}

// Sum over states of the product of the reads' single cells at one column.
double columnLogLik(const ErrorModel& em, const std::string& bases, int qual) {
    // One running product for each possible true base, starting at 1 so that the first read's cell
    // is taken as it is.
    double lik[4] = {1, 1, 1, 1};
    for (char c : bases) {
        const double* cell = em.lookupOne(int(std::string("ACGT").find(c)), qual);
        for (int k = 0; k < 4; ++k) lik[k] *= cell[k];
    }
    // The four products are summed without a prior weight, and only then is the logarithm taken,
    // which matches the scale of the model's lik.
    return std::log10(lik[0] + lik[1] + lik[2] + lik[3]);
}

}  // namespace

TEST(UmiErrorModelTrain, BaseDatumColumns) {
    ErrorModelParam p;
    const double rate = 1e-3;
    const struct {
        const char* what;
        std::vector<std::string> reads;
        double wantLik;  // NAN: computed from the columns
        // The first read of a column is not an observation, so obs is length times (reads - 1):
        // two reads of 4 bases give 4, three give 8 and a single read gives 0.
        int64_t obs, subs;
    } rows[] = {
        {"one read adds nothing but no observations either", {"ACGT"}, 0.0, 0, 0},
        {"two agreeing reads", {"ACGT", "ACGT"}, NAN, 4, 0},
        {"A against C takes A and counts one substitution", {"AAGT", "ACGT"}, NAN, 4, 1},
        {"three reads, one disagreeing", {"ACGT", "ACGA", "ACGT"}, NAN, 8, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        UMIBaseErrorModel m(p);
        Families fam;
        m.addDatum(fam.family(r.reads));
        std::unique_ptr<ErrorModel> em(m.newModel(&rate, 1));
        UMIBaseErrorModel::AccumItem item;
        m.accumDatum(em.get(), m.data.front().get(), &item);
        double want = r.wantLik;
        // NAN compares unequal even to itself, so the marker has to be found with isnan.
        if (std::isnan(want)) {
            want = 0;
            for (size_t c = 0; c < r.reads[0].size(); ++c) {
                std::string col;
                for (const auto& s : r.reads) col += s[c];
                // Quality 30 is used for every base, so the comparison depends on the helper's
                // reads carrying that quality.
                want += columnLogLik(*em, col, 30);
            }
        }
        EXPECT_NEAR(item.lik, want, 1e-12);
        EXPECT_EQ(item.n1, r.obs);
        EXPECT_EQ(item.n2, r.subs);
    }
}

// Families whose reads share one alignment are kept as a DatumDummy, and their likelihood is a
// multiple of one log probability. The test checks that shortcut over the whole family and then
// over the columns of one repeat range.
TEST(UmiErrorModelTrain, IndelDummyDatums) {
    ErrorModelParam p;
    p.max_rep_unit_len = 2;
    p.rep_len_thresh = 4;
    UMIIndelErrorModel m(p);
    Families fam;
    // The same alignment: a compact datum. The first has an AAAAAA run.
    ASSERT_FALSE(m.addDatum(fam.family({"CGAAAAAACGTC", "CGAAAAAACGTC", "CGAAAAAACGTC"})));
    ASSERT_FALSE(m.addDatum(fam.family({"CGTACGTAGCTC", "CGTACGTAGCTC"})));
    const double prm[4] = {1e-3, 0.25, 1e-3, 0.25};
    std::unique_ptr<ErrorModel> em(m.newModel(prm, 4));
    // The log probability of a base with no indel event; every expected likelihood below is a
    // count of bases times this value.
    const double g = dynamic_cast<IndelErrorModel&>(*em).stateLogProb(0, 0);
    const auto& d0 = dynamic_cast<const UMIErrorModel::DatumDummy&>(*m.data[0]);
    const auto& d1 = dynamic_cast<const UMIErrorModel::DatumDummy&>(*m.data[1]);
    // The mask is stored just for the family with a repeat. The repeat-mode half relies on both
    // cases, one mask filled and one empty.
    ASSERT_FALSE(d0.rep_mask.empty());
    ASSERT_TRUE(d1.rep_mask.empty());
    {
        UMIIndelErrorModel::AccumItem item;
        m.accumDatum(em.get(), &d0, &item);
        m.accumDatum(em.get(), &d1, &item);
        EXPECT_EQ(item.n1, d0.nBases + d1.nBases);
        // Observations leave out one read per column: 12 * (3 - 1) = 24 for the first family and
        // 12 * (2 - 1) = 12 for the second.
        EXPECT_EQ(item.n1, 24 + 12);
        // The likelihood takes in all reads, unlike the count: 3 * 12 = 36 bases and 2 * 12 = 24
        // bases.
        EXPECT_NEAR(item.lik, double(36 + 24) * g, 1e-12);
    }
    {
        // Repeat mode restricts the sums to columns whose mask value lies in the half-open range
        // [repLo, repHi), here 1 to 4.
        m.repMode = 1;
        m.repLo = 1;
        m.repHi = 5;
        int64_t inRange = 0;
        for (uint8_t c : d0.rep_mask) inRange += c >= 1 && c < 5;
        // Without a column in the range, both expectations below would compare zero with zero and
        // prove nothing.
        ASSERT_GT(inRange, 0);
        UMIIndelErrorModel::AccumItem item;
        m.accumDatum(em.get(), &d0, &item);
        // This family has no mask, so in repeat mode it must add nothing; the expected values come
        // from the first family alone.
        m.accumDatum(em.get(), &d1, &item);
        EXPECT_EQ(item.n1, inRange * 2);
        EXPECT_NEAR(item.lik, double(inRange * 3) * g, 1e-12);
    }
}

// The pool must not alter the result, since the rate search compares likelihoods that differ very
// little. Equality is therefore exact for the two cost calls, and a tolerance is allowed just for
// the sum made in one accumulator.
TEST(UmiErrorModelTrain, CostIsTheSameWithAndWithoutThePool) {
    ErrorModelParam p;
    UMIBaseErrorModel m(p);
    Families fam;
    addRandomFamilies(m, fam, 1500, 3, 30, 0.01, 7);
    const auto data = view(m);
    const double x = 2e-3;
    UMIBaseErrorModel::ErrorOptimizeFunc serial(&m, data, 0, nullptr);
    auto a = serial.cost(&x, 1);
    Pool pool(8);
    UMIBaseErrorModel::ErrorOptimizeFunc parallel(&m, data, 0, &pool.pool);
    auto b = parallel.cost(&x, 1);
    EXPECT_EQ(baseItem(a).lik, baseItem(b).lik);  // same sums in the same order
    EXPECT_EQ(baseItem(a).n1, baseItem(b).n1);
    EXPECT_EQ(baseItem(a).n2, baseItem(b).n2);
    EXPECT_EQ(baseItem(a).n1, 1500 * 30 * 2);
    // A datum at a time gives the same counts.
    UMIBaseErrorModel::AccumItem one;
    std::unique_ptr<ErrorModel> em(m.newModel(&x, 1));
    // This bypasses the way cost gathers its sums: one item takes the whole range. Integer counts
    // must still match exactly, while the floating-point sum may round differently, hence the
    // relative 1e-9.
    serial.accumRange(em.get(), 0, int(data.size()), &one);
    EXPECT_EQ(one.n2, baseItem(a).n2);
    EXPECT_NEAR(one.lik, baseItem(a).lik, 1e-9 * std::fabs(one.lik));
}

// An empty training set must still give a usable item, so callers can read its sums without a null
// check.
TEST(UmiErrorModelTrain, CostOfNoDataIsAZeroItem) {
    ErrorModelParam p;
    const double x = 1e-3;
    const std::deque<UMIErrorModel::Datum*> none;
    UMIBaseErrorModel b(p);
    UMIBaseErrorModel::ErrorOptimizeFunc fb(&b, none, 0, nullptr);
    auto ib = fb.cost(&x, 1);
    EXPECT_EQ(baseItem(ib).lik, 0.0);
    EXPECT_EQ(baseItem(ib).n1, 0);
    UMIIndelErrorModel i(p);
    UMIIndelErrorModel::ErrorOptimizeFunc fi(&i, none, -1, nullptr);
    auto ii = fi.cost(&x, 1);
    const auto& v = dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*ii);
    EXPECT_EQ(v.lik, 0.0);
    // The histogram has to exist even when it is empty. The assertion stops the test here, because
    // the next line dereferences it.
    ASSERT_TRUE(v.ins);
    EXPECT_TRUE(v.ins->empty());
}

// The indel objective searches one rate and holds its other values in fields, so a second
// parameter is refused.
TEST(UmiErrorModelTrain, IndelObjectiveTakesOneParameter) {
    ErrorModelParam p;
    UMIIndelErrorModel m(p);
    const std::deque<UMIErrorModel::Datum*> none;
    UMIIndelErrorModel::ErrorOptimizeFunc f(&m, none, 0, nullptr);
    const double x[2] = {1e-3, 1e-3};
#ifdef NDEBUG
    // With NDEBUG set, the refusal arrives as an exception. In a debug build an assertion ends the
    // process first, so that branch needs a death test matching the text of the condition.
    EXPECT_THROW(f.cost(x, 2), InvalidArgument);
#else
    EXPECT_DEATH(f.cost(x, 2), "n == 1");
#endif
}

// The third constructor argument is the first step number. Starting at 7, two evaluations print
// steps 7 and 8 and leave iter at 9.
TEST(UmiErrorModelTrain, BaseObjectiveDebugLinesCountUp) {
    ErrorModelParam p;
    p.debug = 1;
    UMIBaseErrorModel m(p);
    Families fam;
    addRandomFamilies(m, fam, 20, 2, 10, 0.05, 3);
    const auto data = view(m);
    UMIBaseErrorModel::ErrorOptimizeFunc f(&m, data, 7, nullptr);
    testing::internal::CaptureStderr();
    f(1e-3);
    f(2e-3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.iter, 9);
    // rfind with position 0 tests for a prefix, so nothing may be printed ahead of the first step.
    EXPECT_EQ(err.rfind("7: 0.001 ", 0), 0u) << err;
    EXPECT_NE(err.find("\n8: 0.002 "), std::string::npos) << err;
    // 20 families of two reads over 10 bases give 20 * 10 * (2 - 1) = 200 observations.
    EXPECT_NE(err.find(" obs 200 sub "), std::string::npos) << err;
    // The switch is changed in the model, not in p, and the existing objective sees it at its next
    // call. With it off, the step number also stands still.
    m.params.debug = 0;
    testing::internal::CaptureStderr();
    f(1e-3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(f.iter, 9);
}

// error_model_iter is read once per process: these run in a fresh one, so
// the other tests of the binary keep the default step limit.
TEST(UmiErrorModelTrain, FiveStepsMeanAtMostSixEvaluations) {
    // The threadsafe style starts the test binary again for the child, where a plain fork would
    // inherit a limit already read by an earlier test. The environment change also stays in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("error_model_iter", "5", 1);
            int calls = 0;
            const auto r = minimizeErrorRate([&calls](double x) {
                ++calls;
                return (x - 0.03) * (x - 0.03);
            });
            exit(calls <= 6 && r.first >= 1e-7 && r.first <= 0.1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Only the InvalidArgument handler exits with 0. A normal return falls through to exit(1), so an
// accepted -1 fails the test.
TEST(UmiErrorModelTrain, NegativeStepLimitIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("error_model_iter", "-1", 1);
            try {
                errorModelIterations();
            } catch (const InvalidArgument&) {
                exit(0);
            }
            exit(1);
        },
        testing::ExitedWithCode(0), "");
}

// The script fits the same rate from the column patterns alone, which checks both the likelihood
// and the minimiser against code that shares nothing with the C++ model.
TEST(UmiErrorModelTrain, BrentAgreesWithScipy) {
    QV_NEED(system("/usr/bin/python3 -c 'import scipy, numpy' >/dev/null 2>&1") == 0, "python3 scipy");
    ErrorModelParam p;
    UMIBaseErrorModel m(p);
    Families fam;
    const auto patterns = addRandomFamilies(m, fam, 300, 3, 20, 0.01, 11);
    const auto data = view(m);
    UMIBaseErrorModel::ErrorOptimizeFunc f(&m, data, 0, nullptr);
    const auto ours = minimizeErrorRate([&f](double x) { return f(x); });
    std::string args = "30";
    // Each pattern becomes a word such as "AAC:12", after the leading quality of 30. Equal columns
    // need only one likelihood each, times their count.
    for (const auto& kv : patterns) args += " " + kv.first + ":" + std::to_string(kv.second);
    // std::to_string writes six decimals, so the script evaluates a slightly rounded rate. The
    // likelihood is nearly flat at its peak, which keeps the effect small against the tolerance
    // used below.
    args += " --at=" + std::to_string(ours.first);
    const auto words = umisim::oracleWords("umi/umi_rate_fit_oracle.py", args);
    ASSERT_EQ(words.size(), 2u);
    // The first output line holds the script's best rate and its log likelihood; the second holds
    // the log likelihood at our rate. The objective is minimised, so ours.second has the opposite
    // sign.
    const double sx = std::stod(words[0][0]), sl = std::stod(words[0][1]);
    // Our likelihood at our minimiser, recomputed independently.
    EXPECT_NEAR(-ours.second, std::stod(words[1][0]), 1e-6 * std::fabs(sl));
    EXPECT_NEAR(ours.first, sx, 1e-4 * sx);
    // This check is one-sided: finding a better likelihood than the script is fine, and being
    // worse is allowed by one part in ten million.
    EXPECT_GE(-ours.second, sl - 1e-7 * std::fabs(sl));
}

TEST(UmiErrorModelTrain, BaseFitFindsThePlantedRate) {
    ErrorModelParam p;
    p.err_model_min_train_data_size = 100;
    UMIBaseErrorModel m(p);
    Families fam;
    // The amplification rate and the q30 sequencing error of the reads.
    const double amp = 2e-3, seq = 1e-3;
    // Two independent substitution steps disagree with the truth at rate a + s - 4/3 * a * s,
    // because a second hit restores the original base one time in three. Here that is 0.002 +
    // 0.001 - 0.0000027 = 0.0029973.
    addRandomFamilies(m, fam, 600, 4, 50, amp + seq - 4.0 / 3.0 * amp * seq, 5);
    Pool pool(3);
    double err = 1e-4;
    auto em = m.fitModel(view(m), &pool.pool, &err);
    ASSERT_TRUE(em);
    // 600 * 4 * 50 = 120000 bases carry about 360 errors, 240 of them from amplification. Chance
    // moves the total by about 19, or 8 percent of 240, so a 25 percent margin leaves room.
    EXPECT_NEAR(err, amp, 0.25 * amp);
    EXPECT_EQ(dynamic_cast<SimpleBaseErrorModelWithLookupTable&>(*em).err_rate, err);
    EXPECT_TRUE(dynamic_cast<SimpleBaseErrorModelWithLookupTable&>(*em).has_pair_table);
}

// With 60 percent errors the likelihood still rises at the end of the search range. Such a fit is
// refused with a null model, yet err is overwritten with the bound of 0.1, so callers must test
// the pointer and not the rate.
TEST(UmiErrorModelTrain, BaseFitAtTheUpperBoundFails) {
    ErrorModelParam p;
    UMIBaseErrorModel m(p);
    Families fam;
    addRandomFamilies(m, fam, 50, 2, 20, 0.6, 9);
    double err = 1e-4;
    EXPECT_FALSE(m.fitModel(view(m), nullptr, &err));
    EXPECT_EQ(err, 0.1);
}

TEST(UmiErrorModelTrain, MuC) {
    const struct {
        std::map<int32_t, int64_t> h;
        double want;
    } rows[] = {
        {{{1, 100}, {2, 10}, {3, 1}}, 0.1},
        {{{1, 100}}, 0.7},
        {{}, 0.7},
        {{{1, 100}, {2, 100}}, 1.0},
        {{{1, 100}, {2, 10}, {3, 1}, {4, 500}}, 0.1},
    };
    // The value follows the drop in count from one indel length to the next: 10/100 and 1/10 both
    // give 0.1, and equal counts give 1. With no second length the fallback of 0.7 is returned.
    // The last row shows that 500 events of length 4 change nothing.
    for (const auto& r : rows) EXPECT_NEAR(mu_c(r.h, 0.7), r.want, 1e-12);
}

TEST(UmiErrorModelTrain, SetFixedModel) {
    ErrorModelParam p;
    UMIBaseErrorModel b(p);
    const double r = 0.02;
    b.setFixedModel(&r, 1);
    ASSERT_EQ(b.group.models.size(), 1u);
    ASSERT_EQ(b.group.modelTable.size(), 1u);
    EXPECT_EQ(dynamic_cast<const BaseErrorModel*>(b.getModel(3, 0))->err_rate, 0.02);
    // The base model takes exactly one value here; given a count of two it falls back to a rate of
    // 1e-10.
    b.setFixedModel(&r, 2);
    EXPECT_EQ(dynamic_cast<const BaseErrorModel*>(b.getModel(3, 0))->err_rate, 1e-10);

    UMIIndelErrorModel i(p);
    const double two[2] = {0.3, 0.4};
    // Two values do not describe an indel model, so 0.3 and 0.4 are ignored in favour of 1e-10 for
    // the rates and 0.25 for the extension.
    i.setFixedModel(two, 2);
    const auto* im = dynamic_cast<const IndelErrorModel*>(i.getModel(2, 1));
    ASSERT_TRUE(im);
    EXPECT_EQ(im->ins_rate, 1e-10);
    EXPECT_EQ(im->ins_ext, 0.25);
    EXPECT_EQ(im->del_rate, 1e-10);
    const double four[4] = {1e-3, 0.2, 2e-3, 0.3};
    // Four values are taken in the order insertion rate, insertion extension, deletion rate,
    // deletion extension.
    i.setFixedModel(four, 4);
    // The pointer is fetched again because the call above may have replaced the model it referred
    // to. The group still holds a single model at the end, so fixed models do not pile up.
    im = dynamic_cast<const IndelErrorModel*>(i.getModel(2, 1));
    EXPECT_EQ(im->del_rate, 2e-3);
    EXPECT_EQ(im->del_ext, 0.3);
    EXPECT_EQ(i.group.models.size(), 1u);
}

// In mode 0 each read class and family size is fitted by itself. Rows of the table are read
// classes and columns are sizes counted from minGroupSize, so [0][1] is the model for unpaired
// families of three.
TEST(UmiErrorModelTrain, TrainByClassAndSize) {
    ErrorModelParam p;
    p.err_model_train_mode = 0;
    p.err_model_min_train_data_size = 100;
    p.debug = 1;
    UMIBaseErrorModel m(p);
    Families fam;
    addRandomFamilies(m, fam, 100, 2, 20, 0.01, 1);
    addRandomFamilies(m, fam, 100, 3, 20, 0.01, 2);
    addRandomFamilies(m, fam, 99, 2, 20, 0.01, 3, BAM_FPAIRED | BAM_FREAD1);  // one short of the minimum
    testing::internal::CaptureStderr();
    m.train(nullptr, &m.group);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.minGroupSize, 2);
    // The upper size is exclusive: 10 - 2 gives the 8 columns checked below.
    EXPECT_EQ(m.maxGroupSize, 10);
    ASSERT_EQ(m.group.modelTable.size(), 3u);
    for (const auto& row : m.group.modelTable) ASSERT_EQ(row.size(), 8u);
    EXPECT_TRUE(m.group.modelTable[0][0]);
    EXPECT_TRUE(m.group.modelTable[0][1]);
    // Sizes 4 to 9 had no families, and their cells stay empty instead of borrowing a neighbour's
    // model.
    for (int s = 2; s < 8; ++s) EXPECT_FALSE(m.group.modelTable[0][size_t(s)]);
    EXPECT_FALSE(m.group.modelTable[1][0]);
    EXPECT_EQ(m.group.models.size(), 2u);
    EXPECT_NE(err.find("UMIBaseErrorModel: read0 group size 2 training data size 100 err_rate "), std::string::npos);
    EXPECT_NE(err.find("UMIBaseErrorModel: read0 group size 3 training data size 100 err_rate "), std::string::npos);
    EXPECT_EQ(err.find("read1"), std::string::npos) << err;
}

// Mode 2 pools everything, so the table shrinks to one cell. The minimum is inclusive: 49 families
// train nothing, and the 50th, though of another size, completes the set.
TEST(UmiErrorModelTrain, TrainOneModelForAll) {
    ErrorModelParam p;
    p.err_model_train_mode = 2;
    p.err_model_min_train_data_size = 50;
    UMIBaseErrorModel m(p);
    Families fam;
    addRandomFamilies(m, fam, 49, 2, 20, 0.01, 1);
    m.train(nullptr, &m.group);
    EXPECT_TRUE(m.group.models.empty());
    addRandomFamilies(m, fam, 1, 3, 20, 0.01, 2);
    m.train(nullptr, &m.group);
    EXPECT_EQ(m.minGroupSize, 0);
    EXPECT_EQ(m.maxGroupSize, 1);
    ASSERT_EQ(m.group.modelTable.size(), 1u);
    ASSERT_EQ(m.group.modelTable[0].size(), 1u);
    // Any class and size must lead to the one model, even a family size of 7 that was not in the
    // training data.
    EXPECT_EQ(m.getModel(7, 2), m.group.models[0].get());
}

TEST(UmiErrorModelTrain, RepeatCategories) {
    ErrorModelParam p;
    p.err_model_train_mode = 2;
    p.err_model_min_train_data_size = 10;
    p.max_rep_unit_len = 2;
    p.rep_len_thresh = 4;
    UMIBaseErrorModel m(p);
    Families fam;
    // Homopolymers only: the two-base category has no column to fit.
    std::mt19937 rng(4);
    for (int f = 0; f < 60; ++f) {
        std::string s = "CGTACAAAAAAGTCAGT";
        std::string t = s;
        // The run of A covers indexes 5 to 10, and index 11 is the G after it. When f is 13, 34 or
        // 55 that G is replaced by itself, so those three families carry no difference.
        t[size_t(5 + f % 7)] = "CGT"[f % 3];
        m.addDatum(fam.family({s, t, s}));
    }
    // The categories cover mask values [1, 5) and [5, 21), widths of 4 and 16: one value for each
    // repeat unit of one base, then of two.
    m.repCategories = 2;
    testing::internal::CaptureStderr();
    m.trainRepModel(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("training rep model category [1-5)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("training rep model category [5-21)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Not enough data for rep model category [1-5)"), std::string::npos) << err;
    EXPECT_EQ(m.rep_groups.count({1, 5}), 1u);
    // Training narrows the repeat range for each category and must restore it afterwards, or later
    // costs would skip most columns. The restored end is 1 + 4 + 16 + 64 = 85.
    EXPECT_EQ(m.repMode, 0);
    EXPECT_EQ(m.repLo, 1);
    EXPECT_EQ(m.repHi, 85);
    EXPECT_FALSE(m.group.models.empty());

    m.repCategories = 4;
    EXPECT_THROW(m.trainRepModel(nullptr), InvalidArgument);
}

namespace {

// Families of three reads over ACGTACGTACGT at 100: two agree with it, the
// third carries the given CIGAR and sequence.
void addIndelFamilies(UMIErrorModel& m, Families& fam, int n, const char* cigar, const char* seq) {
    const std::string ref = "ACGTACGTACGT";
    for (int f = 0; f < n; ++f) {
        std::vector<Read*> v = fam.family({ref, ref});
        // The name counts on from owned.size(), and the x prefix keeps it apart from the r names.
        // The CIGAR must consume the whole sequence: 6M1I6M needs 13 bases and 5M1D6M needs 11.
        fam.owned.push_back(makeRead(RecordSpec("x" + std::to_string(fam.owned.size()), 0, 0, 100, cigar, -1, -1, 0, seq)));
        v.push_back(fam.owned.back().get());
        m.addDatum(v);
    }
}

}  // namespace

// The fit first gathers indel length histograms and derives its extension value from them, then
// searches one rate. The debug text exposes the intermediate numbers, so a wrong final rate can be
// traced to its stage.
TEST(UmiErrorModelTrain, IndelFit) {
    ErrorModelParam p;
    p.indel_err_ext = 0;
    p.debug = 1;
    UMIIndelErrorModel m(p);
    Families fam;
    addIndelFamilies(m, fam, 40, "6M1I6M", "ACGTACAGTACGT");
    addIndelFamilies(m, fam, 4, "6M2I6M", "ACGTACAAGTACGT");
    addIndelFamilies(m, fam, 20, "5M1D6M", "ACGTAGTACGT");
    addIndelFamilies(m, fam, 200, "12M", "ACGTACGTACGT");
    double err = 1e-4;
    testing::internal::CaptureStderr();
    std::unique_ptr<ErrorModel> em = m.fitModel(view(m), nullptr, &err);
    const std::string out = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(em) << out;
    EXPECT_NE(out.find("INS 1 : 40\nINS 2 : 4\nDEL 1 : 20\n"), std::string::npos) << out;
    // All families count as training data, including those without an indel: 40 + 4 + 20 + 200 =
    // 264.
    EXPECT_NE(out.find("training data size 264 obs "), std::string::npos) << out;
    // Events are counted whatever their length, so the insertions are 40 + 4 = 44 although four of
    // them are two bases long.
    EXPECT_NE(out.find(" ins 44 del 20 rep_ins 0 rep_del 0\n"), std::string::npos) << out;
    // Insertions decay by 4/40; one deletion length leaves its estimate.
    char want[128];
    snprintf(want, sizeof want, "mu_c ins = %f mu_c dl %f mu_c mean %f\n", 0.1, 0.25, std::sqrt(0.1 * 0.25));
    EXPECT_NE(out.find(want), std::string::npos) << out;
    const auto& im = dynamic_cast<const IndelErrorModel&>(*em);
    EXPECT_EQ(im.ins_rate, err);
    EXPECT_NEAR(im.del_rate, err * 44.0 / 20.0, 1e-15);
    // Both extension estimates are merged by their geometric mean: sqrt(0.1 * 0.25) is about
    // 0.158.
    EXPECT_NEAR(im.ins_ext, std::sqrt(0.1 * 0.25), 1e-12);
    // A rate strictly inside the bracket shows that the search did not end on one of its bounds.
    EXPECT_GT(err, 1e-7);
    EXPECT_LT(err, 0.1);

    // The same objective at the fitted rate is no worse than nearby rates.
    const auto data = view(m);
    UMIIndelErrorModel::ErrorOptimizeFunc f(&m, data, 0, nullptr);
    // A fresh objective has not seen the histograms, so mu and ratio must be set to the fit's
    // values before it describes the same curve.
    f.mu = std::sqrt(0.1 * 0.25);
    f.ratio = 44.0 / 20.0;
    m.params.debug = 0;
    EXPECT_LE(f(err), f(err * 1.5));
    EXPECT_LE(f(err), f(err / 1.5));
}

// Without an insertion no model is returned, and err keeps the caller's value, unlike the base fit
// that stops at its bound. The extension line is still printed before the fit gives up.
TEST(UmiErrorModelTrain, IndelFitWithoutInsertionsIsNull) {
    ErrorModelParam p;
    UMIIndelErrorModel m(p);
    Families fam;
    addIndelFamilies(m, fam, 20, "5M1D6M", "ACGTAGTACGT");
    double err = 1e-4;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.fitModel(view(m), nullptr, &err));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("mu_c ins = 0.100000 mu_c dl 0.100000 mu_c mean 0.100000\n"), std::string::npos) << out;
    EXPECT_EQ(err, 1e-4);
}

namespace {

// The sums of cost at a few rates and in repeat mode, as hexadecimal floats.
std::string costSums(UMIErrorModel& m, thread_coop* pool) {
    const auto data = view(m);
    std::string out;
    // The %a format writes a double exactly, so comparing the strings compares the sums bit for
    // bit.
    char buf[160];
    for (int rep = 0; rep < 2; ++rep) {
        m.repMode = rep;
        m.repLo = 1;
        m.repHi = 5;
        const bool indel = dynamic_cast<UMIIndelErrorModel*>(&m) != nullptr;
        // One objective evaluated again and again, as the rate search does.
        UMIIndelErrorModel::ErrorOptimizeFunc f(&m, data, 0, pool);
        f.mu = 0.3;
        f.ratio = 1.5;
        // 1e-3 comes first and last. If anything kept between evaluations depended on the rate,
        // the fourth sum would differ from the first.
        for (double x : {1e-3, 2e-5, 0.05, 1e-3}) {
            // One objective type serves both models. For the base model the qualified name
            // switches off virtual dispatch and runs the general cost instead of the indel
            // override.
            std::unique_ptr<UMIErrorModel::AccumItem> c = indel ? f.cost(&x, 1) : f.UMIErrorModel::ErrorOptimizeFunc::cost(&x, 1);
            if (indel) {
                const auto& v = dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*c);
                snprintf(buf, sizeof buf, "%a %ld\n", v.lik, long(v.n1));
            } else {
                const auto& v = baseItem(c);
                snprintf(buf, sizeof buf, "%a %ld %ld\n", v.lik, long(v.n1), long(v.n2));
            }
            out += buf;
        }
    }
    // The same model is passed in again by the caller, so the normal mode and the full range are
    // put back.
    m.repMode = 0;
    m.repHi = 85;
    return out;
}

}  // namespace

// The rate search evaluates one objective many times: the sums do not change
// from evaluation to evaluation, with or without the pool, and are the ones
// the datum walk gave (recorded from it).
TEST(UmiErrorModelTrain, RepeatedCostsGiveTheSameSums) {
    ErrorModelParam p;
    p.max_rep_unit_len = 2;
    p.rep_len_thresh = 4;
    Families fam;
    UMIBaseErrorModel base(p);
    addRandomFamilies(base, fam, 200, 3, 30, 0.01, 7);
    for (int f = 0; f < 60; ++f) {
        std::string s = "CGTACAAAAAAGTCAGT";
        std::string t = s;
        t[size_t(5 + f % 7)] = "CGT"[f % 3];
        base.addDatum(fam.family({s, t, s}));
    }
    UMIIndelErrorModel indel(p);
    addIndelFamilies(indel, fam, 40, "6M1I6M", "ACGTACAGTACGT");
    addIndelFamilies(indel, fam, 4, "6M2I6M", "ACGTACAAGTACGT");
    addIndelFamilies(indel, fam, 20, "5M1D6M", "ACGTAGTACGT");
    addIndelFamilies(indel, fam, 30, "12M", "ACGTACGTACGT");
    Pool pool(4);
    // The counts can be checked by hand: 200 * 30 * 2 + 60 * 17 * 2 = 14040 for the base model and
    // 94 * 12 * 2 = 2256 for the indel model. The indel families contain no repeat, so their sums
    // in repeat mode are zero.
    const std::string want[2] = {
        "-0x1.72a5df33447bbp+9 14040 228\n-0x1.8f89083bf1afbp+9 14040 228\n-0x1.b4df75894c94cp+9 14040 228\n"
        "-0x1.72a5df33447bbp+9 14040 228\n0x1.528150c0cbce8p+11 2966 11067\n0x1.4fd552eaa479ap+11 2966 11067\n"
        "0x1.58dba12212464p+11 2966 11067\n0x1.528150c0cbce8p+11 2966 11067\n",
        "-0x1.7ef0f580aaafcp+7 2256\n-0x1.272e10cd84f59p+8 2256\n-0x1.6702d910a03d6p+8 2256\n"
        "-0x1.7ef0f580aaafcp+7 2256\n0x0p+0 0\n0x0p+0 0\n0x0p+0 0\n0x0p+0 0\n"};
    UMIErrorModel* models[2] = {&base, &indel};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(models[k]->name);
        EXPECT_EQ(costSums(*models[k], nullptr), want[k]);
        // The second call runs on a model already used without the pool, so it also shows that
        // costSums left no state behind.
        EXPECT_EQ(costSums(*models[k], &pool.pool), want[k]);
    }
    // One walk records every datum; a histogram pass after it walks again
    // and finds the same histograms.
    const auto data = view(indel);
    UMIIndelErrorModel::ErrorOptimizeFunc f(&indel, data, -1, &pool.pool);
    const double stats[4] = {1e-3, 0.25, 1e-3, 0.25};
    auto first = f.costFull(stats, 4);
    // One reading per datum, each marked as recorded, shows that the first pass filled them all,
    // with the pool's threads sharing the work.
    ASSERT_EQ(f.readings.size(), data.size());
    for (const auto& r : f.readings) EXPECT_TRUE(r.recorded);
    auto again = f.costFull(stats, 4);
    const auto& a = dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*first);
    const auto& b = dynamic_cast<const UMIIndelErrorModel::AccumItem&>(*again);
    ASSERT_TRUE(a.ins && b.ins);
    // The maps are compared by content, since each pass returns an item of its own.
    EXPECT_EQ(*a.ins, *b.ins);
    EXPECT_EQ(*a.del, *b.del);
    EXPECT_EQ(a.lik, b.lik);
}
