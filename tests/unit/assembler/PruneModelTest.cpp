// The prune-factor and k-mer size model of the multi-k-mer assembler against
// scipy's binomial and normal distributions (PruneModelCases.h), its
// estimations, the low-fraction test and its debug table.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Exception.h"
#include "PruneModelCases.h"

namespace {

// Replaces the assembly step with an empty body. The tests below set the model's public fields and
// call its estimators directly, so no reads are assembled.
struct Mk : MultiKmerAssembler {
    void runLocalAssembly_(const GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

const char kName[] = "r";

// A list whose read sequences have the given lengths.
void fillLengths(GRAPH::ReadSequenceList& list, const std::vector<int>& lengths, std::string& text) {
    // One run of A's as long as the longest entry serves all sequences, each being a prefix of it.
    // The caller owns the text, so the pointers passed to add stay valid after the return while
    // the string is left alone. No lengths give an empty text and leave the list untouched.
    size_t longest = 0;
    for (int l : lengths) longest = std::max(longest, size_t(l));
    text.assign(longest, 'A');
    for (int l : lengths) {
        list.add(kName, kName, text.c_str(), 0, l, 1, false, 0, l);
        list.countSequence(l);
    }
}

// These values come from construction alone, without initPruneParam: zMissing is 3 here, whereas
// InitAgreesWithScipy gets 6 from that function for the same rate 1e-9.
TEST(PruneModel, Defaults) {
    const MultiKmerAssembler::PruneParam p;
    EXPECT_EQ(p.af, 0.2);
    EXPECT_EQ(p.missingRate, 1e-9);
    EXPECT_EQ(p.log10MissingRate, -9.0);
    EXPECT_EQ(p.zMissing, 3.0);
    EXPECT_EQ(p.errorRate, 0.001);
    EXPECT_EQ(p.log10ErrorRate, -3.0);
    EXPECT_EQ(p.minDepth, 200);
    EXPECT_EQ(p.count, 25);
    EXPECT_FALSE(p.afTest);
    EXPECT_EQ(p.zThreshold, 2.0);
}

TEST(PruneModel, MissProbabilityAgreesWithScipy) {
    const std::vector<std::vector<int>> sets = {{}, {30, 50, 50, 100}};
    for (const MissCase& c : kMissCases) {
        // A new assembler per case keeps one row's fraction and error rate out of the next.
        Mk mk;
        mk.pruneParam.af = c.af;
        mk.pruneParam.errorRate = c.errorRate;
        GRAPH::ReadSequenceList list(1, 0);
        std::string text;
        fillLengths(list, sets[size_t(c.lengthSet)], text);
        const double got = mk.missProbability(c.n, c.readLen, c.count, c.k, list);
        // The value is a log10 probability. The allowance grows with the count, as each summed
        // term can add a table error: count 5 permits 0.005.
        SCOPED_TRACE(testing::Message() << "n " << c.n << " L " << c.readLen << " c " << c.count << " k " << c.k
                                        << " af " << c.af << " set " << c.lengthSet);
        // The model sums with the log table (steps of 1e-4).
        EXPECT_NEAR(got, c.expected, 1e-3 * c.count + 1e-9 * std::fabs(c.expected));
    }
}

TEST(PruneModel, InitAgreesWithScipy) {
    for (const MinDepthCase& c : kMinDepthCases) {
        MultiKmerAssembler::PruneParam p;
        initPruneParam(c.k, c.pf, p, 30, c.af, c.missingRate, c.readLen);
        SCOPED_TRACE(testing::Message() << "k " << c.k << " pf " << c.pf << " af " << c.af << " rate "
                                        << c.missingRate << " L " << c.readLen);
        EXPECT_EQ(p.minDepth, c.expected);
        EXPECT_GE(p.minDepth, 10);
        // Up to prune factor 10 the depth must lie on the grid 10, 15, 20 and so on; above that
        // just the floor of 10 and the table value are checked.
        if (c.pf <= 10) {
            EXPECT_EQ((p.minDepth - 10) % 5, 0);
        }
        EXPECT_EQ(p.af, c.af);
        EXPECT_EQ(p.missingRate, c.missingRate);
        EXPECT_DOUBLE_EQ(p.log10MissingRate, std::log10(c.missingRate));
        EXPECT_DOUBLE_EQ(p.errorRate, 0.001);
        EXPECT_DOUBLE_EQ(p.log10ErrorRate, -3.0);
        EXPECT_EQ(p.avgBQ, 30);
    }
    for (const ZCase& c : kZCases) {
        MultiKmerAssembler::PruneParam p;
        // Base quality 20 means an error rate of 10^(-20/10) = 0.01, against 0.001 for the 30 used
        // above.
        initPruneParam(10, 2, p, 20, 0.5, c.missingRate, 80);
        EXPECT_EQ(p.zMissing, c.expected) << c.missingRate;
        EXPECT_DOUBLE_EQ(p.errorRate, 0.01);
    }
    MultiKmerAssembler::PruneParam p;
    initPruneParam(10, 2, p, 30, 0.25, 1e-9, 80);
    EXPECT_NEAR(p.zMissing, 6.0, 1e-12);
    // The expression is the normal cumulative probability at 5.8. Its upper tail, about 3.3e-9,
    // still exceeds 1e-9, while at 6.0 the tail is about 9.9e-10, so 5.8 is not yet enough and 6.0
    // is.
    EXPECT_LE(0.5 * std::erfc(-5.8 / std::sqrt(2.0)), 1 - 1e-9);
}

TEST(PruneModel, InitRefusesSettingsWithoutAnEnd) {
    struct Bad {
        const char* what;
        int k;
        double af, rate, readLen;
        const char* message;
    };
    // Two rows depend on floating point: 1 - 1e-17 rounds to exactly 1, a probability no partial
    // sum can be relied on to reach, and NaN makes every ordered comparison false, so a plain test
    // for "too low or too high" would let it pass.
    const Bad cases[] = {
        {"k at the read length", 80, 0.2, 1e-9, 80, "k-mer size 80"},
        {"k above the read length", 100, 0.2, 1e-9, 80, "below the read length"},
        {"zero read length", 10, 0.2, 1e-9, 0, "below the read length"},
        {"af 0", 10, 0.0, 1e-9, 80, "allele fraction 0"},
        {"negative af", 10, -0.5, 1e-9, 80, "allele fraction"},
        {"af above 1", 10, 1.5, 1e-9, 80, "allele fraction"},
        {"rate 0", 10, 0.2, 0.0, 80, "missing rate 0"},
        {"rate 1", 10, 0.2, 1.0, 80, "missing rate 1"},
        {"rate too small for 1 - rate", 10, 0.2, 1e-17, 80, "1 - rate"},
        {"NaN rate", 10, 0.2, NAN, 80, "missing rate"},
    };
    for (const Bad& b : cases) {
        SCOPED_TRACE(b.what);
        MultiKmerAssembler::PruneParam p;
        try {
            initPruneParam(b.k, 2, p, 30, b.af, b.rate, b.readLen);
            // Reached only when nothing was thrown. Matching the message as well makes sure that
            // the row was refused for its own reason and not for another argument.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(PruneModel, LegacyEstimation) {
    {
        SCOPED_TRACE("first step fails: nothing changes");
        Mk mk;
        mk.dp = 10;
        mk.pruneParam.af = 0.5;
        mk.pruneFactor = 2;
        mk.estimateParameter(100);
        EXPECT_EQ(mk.minKmerSize, 10);
        EXPECT_EQ(mk.pruneFactor, 2);
    }
    {
        SCOPED_TRACE("normal branch, capped at maxPruneFactor");
        Mk mk;
        mk.dp = 1000;
        mk.pruneParam.af = 0.5;
        mk.estimateParameter(100);
        EXPECT_EQ(mk.minKmerSize, 60);
        EXPECT_EQ(mk.pruneFactor, 15);
    }
    {
        // scipy: the smallest m with poisson.cdf(m, 40) >= 1e-9 is 9.
        SCOPED_TRACE("Poisson branch");
        Mk mk;
        // The Poisson mean 40 equals 200 * 0.5 * (100 - 60) / 100, with the k-mer size 60 expected
        // below.
        mk.dp = 200;
        mk.pruneParam.af = 0.5;
        mk.estimateParameter(100);
        EXPECT_EQ(mk.minKmerSize, 60);
        EXPECT_EQ(mk.pruneFactor, 9);
        Mk high;
        high.dp = 200;
        high.pruneParam.af = 0.5;
        high.pruneFactor = 12;
        high.estimateParameter(100);
        EXPECT_EQ(high.pruneFactor, 12);  // never lowered
    }
}

TEST(PruneModel, ModelEstimation) {
    const GRAPH::ReadSequenceList empty(10, 6);
    Mk mk;
    mk.pruneParam.af = 0.5;
    // Both starting factors exceed the 3 reads, so the result has to come down to between 1 and 3.
    for (int pf : {5, 8}) {
        SCOPED_TRACE("fewer reads than the prune factor keep k");
        int k = 20, f = pf;
        mk.estimateKmerSizeAndPruneFactor(3, 100, 60, k, f, empty);
        EXPECT_EQ(k, 20);
        EXPECT_GE(f, 1);
        EXPECT_LE(f, 3);
    }
    // k and pf are both input and output: k enters as the smallest size allowed, pf as a starting
    // factor that, unlike in estimateParameter, may be lowered.
    int k = 20, pf = 50;
    mk.estimateKmerSizeAndPruneFactor(200, 100, 90, k, pf, empty);
    EXPECT_LT(pf, 50);
    EXPECT_GE(k, 20);
    // The size must be the one that belongs to the lowered factor, not to 50. Mind the argument
    // order: here the smallest k precedes the largest.
    EXPECT_EQ(k, mk.largestKmerSize(200, 100, 20, 90, pf, empty));
    // the model's prune factor c is the first count whose cumulative
    // probability P(X <= c) reaches the rate: fewer than c reads are rarer
    EXPECT_LE(mk.missProbability(200, 100, pf, 20, empty), mk.pruneParam.log10MissingRate);
    // Checked at the starting size 20, not at the resulting k. One read more must reach the rate,
    // which makes pf the largest factor within it, give or take 1e-3 for rounding.
    EXPECT_GE(mk.missProbability(200, 100, pf + 1, 20, empty), mk.pruneParam.log10MissingRate - 1e-3);
    // Without the read-length term the same depth allows longer k-mers.
    Mk noLen;
    noLen.pruneParam.af = 0.5;
    noLen.estimateMode = 2;
    // The comparison is strict, so depth 60 and the range 10 to 95 have to keep the two results
    // from meeting at the same bound.
    EXPECT_GT(noLen.largestKmerSize(60, 100, 10, 95, 3, empty), mk.largestKmerSize(60, 100, 10, 95, 3, empty));
    EXPECT_EQ(mk.pruneParam.pruneFactorFor(0, 20, empty), 0);
}

// In the worked scores a third argument of 1 doubles the trials: 20 * 0.2 = 4 expected, variance
// 20 * 0.2 * 0.8 = 3.2. With 0 there are 10 trials, giving 2 and 1.6. A score must pass
// zThreshold, 2, to count as low.
TEST(PruneModel, LowFraction) {
    MultiKmerAssembler::PruneParam p;  // af 0.2, z 2
    EXPECT_FALSE(p.isLowFraction(0, 0, 3));
    EXPECT_FALSE(p.isLowFraction(10, 2, 3));  // at the fraction
    EXPECT_TRUE(p.isLowFraction(10, 0, 1));   // (4 - 0) / sqrt(3.2) = 2.24
    EXPECT_FALSE(p.isLowFraction(10, 1, 0));  // (2 - 1) / sqrt(1.6) = 0.79
}

TEST(PruneModel, ParamTable) {
    Mk mk;
    testing::internal::CaptureStderr();
    mk.printParamTable(10, 12, 10, 40, 3);
    const std::string out = testing::internal::GetCapturedStderr();
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);
    // Six decimals show the default rate 1e-9 as zero.
    EXPECT_EQ(line, "Af 0.200000 AvgBQ 30 MissingRate 0.000000");
    std::getline(in, line);
    EXPECT_EQ(line, "Dp\tPf=1\tPf=2\tPf=3\tpf,K");
    const GRAPH::ReadSequenceList empty(10, 6);
    // The expected rows come from the same model functions, so this checks the layout and the
    // arguments passed on, not the numbers. The 40 serves as read length and as largest k.
    for (int dp = 10; dp <= 12; ++dp) {
        ASSERT_TRUE(std::getline(in, line));
        std::string want = std::to_string(dp);
        for (int pf = 1; pf <= 3; ++pf) want += "\t" + std::to_string(mk.largestKmerSize(dp, 40, 10, 40, pf, empty));
        // Reset for every depth because the call overwrites both; the last column prints the
        // factor before the size.
        int k = 10, pf = 3;
        mk.estimateKmerSizeAndPruneFactor(dp, 40, 40, k, pf, empty);
        want += "\t" + std::to_string(pf) + "," + std::to_string(k);
        EXPECT_EQ(line, want);
    }
    EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
