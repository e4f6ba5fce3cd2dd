// The TNsnv quality tables, diploid likelihood models, fstar LOD and power
// functions against numpy/scipy (TNsnvModelCases.h), and their exact edges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"
#include "algo/onco/stats/PowerCalculator.h"
#include "algo/onco/tnsnv/TNsnvPileup.h"
#include "algo/onco/tnsnv/TNsnvTables.h"

namespace {
// Compares the TNsnv numeric layers with stored numpy and scipy values, from the per-quality
// tables through the diploid genotype likelihoods and the fstar LOD to the power functions. Bases
// are indices 0 to 3 and genotypes follow the PL order, conventions that the tables, models and
// pileup entries share. The models add onto sums the caller has zeroed, while the power
// calculators must be initialized with their parameters before they are asked for a depth. Exact
// comparisons mark places where two routes must give the same double. kNegInf is defined ahead of
// the case header so that it is visible there.
const double kNegInf = -std::numeric_limits<double>::infinity();
}
#include "../TNsnvModelCases.h"

namespace {

// Relative closeness with an absolute floor, for values that may be 0.
void expectClose(double have, double want, double rel, const char* what) {
    // An infinite expectation needs equality: the difference of two equal infinities is NaN, which
    // EXPECT_NEAR rejects.
    if (std::isinf(want)) {
        EXPECT_EQ(have, want) << what;
        return;
    }
    // The floor of 1e-6 keeps an expected 0 testable: at rel 1e-12 it leaves a margin of 1e-18.
    EXPECT_NEAR(have, want, rel * std::fmax(1e-6, std::fabs(want))) << what;
}

TEST(TNsnvTables, MatchNumpy) {
    const TNsnvTables t(5);
    for (const auto& c : kQualCases) {
        SCOPED_TRACE(c.q);
        expectClose(t.errorProb(c.q), c.err, 1e-14, "e(q)");
        expectClose(t.log10TwoThirdsError(c.q), c.log10TwoThirds, 1e-14, "log10(2e/3)");
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                for (int k = 0; k < 4; ++k) expectClose(t.reference(i, j, k, c.q), c.ref[i][j][k], 1e-14, "T");
    }
}

TEST(TNsnvTables, SameBaseAsRefAndAltIsTwoThirds) {
    // With alt = ref every other observed base is a third base: 2e/3, not e/3.
    const TNsnvTables t(5);
    // Quality 256 is one past what eight bits can hold, and the tables still have an entry for it.
    for (int q : {1, 20, 45, 256})
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k) {
                if (k == i) continue;
                EXPECT_EQ(t.reference(i, i, k, q), t.log10TwoThirdsError(q)) << i << k << q;
                // Rules out the one-third form, which would lie log10(2), about 0.301, lower.
                EXPECT_NE(t.reference(i, i, k, q), std::log10(t.errorProb(q) / 3));
            }
}

TEST(TNsnvTables, QualityFlagsFollowTheOwnThreshold) {
    const TNsnvTables a(5), b(30);
    for (int q = 0; q < TNsnvTables::kQuals; ++q) {
        // The threshold itself passes. The Q20 flag below stays at 20 although this table was
        // built with 5.
        EXPECT_EQ(a.passesQual(q), q >= 5) << q;
        EXPECT_EQ(b.passesQual(q), q >= 30) << q;
        EXPECT_EQ(a.isQ20(q), q >= 20) << q;
    }
}

TEST(TNsnvTables, GenotypeOrderIsThePlOrder) {
    // Position of (a, b), a <= b, in the VCF PL order is b(b + 1)/2 + a.
    for (int g = 0; g < kDiploidGenotypes; ++g) {
        const int a = kGenotypeAlleles[g][0], b = kGenotypeAlleles[g][1];
        EXPECT_LE(a, b);
        // For example CT is (1, 3) and lands at 3 * 4 / 2 + 1 = 7. Tests below use the same
        // numbering when they call AC genotype 1 and GT genotype 8.
        EXPECT_EQ(b * (b + 1) / 2 + a, g);
    }
}

TEST(TNsnvModels, ErrorRateIsTheWidenedSinglePrecisionValue) {
    EXPECT_EQ(double(0.001f), 0.0010000000474974513);
    // The constant must keep the rounding of the float. A double 0.001 is about 4.7e-11 smaller,
    // which exact comparisons would notice.
    EXPECT_EQ(kErrorRate, 0.0010000000474974513);
}

TEST(BaseLikelihoods, MatchNumpy) {
    for (const auto& c : kBaseLikelihoodCases) {
        const auto v = computeBaseLikelihoods(c.k, c.q, c.x);
        for (int i = 0; i < 4; ++i) expectClose(v[i], c.expected[i], 1e-12, "L");
    }
}

TEST(BaseLikelihoods, QualityZeroLeavesTheSumsAlone) {
    for (int k = 0; k < 4; ++k)
        for (double x : {0.0, 0.01}) {
            const auto v = computeBaseLikelihoods(k, 0, x);
            // A log10 likelihood of exactly 0 is a factor of 1, so a base of quality 0 favours no
            // allele, with or without the x term.
            for (double d : v) EXPECT_EQ(d, 0.0);
            const VarAlleleDiploidModel m(0.5, x);
            double sums[kDiploidGenotypes] = {};
            m.addObservation(k, (k + 1) % 4, 0, sums);
            // log10(10^wA + 10^wB) of the weights alone: log10(0.5 + 0.5) = 0.
            for (double s : sums) EXPECT_NEAR(s, 0.0, 1e-15);
        }
}

TEST(DiploidModel, MatchesNumpy) {
    for (const auto& c : kDiploidCases) {
        const VarAlleleDiploidModel m(c.p, c.x);
        // addObservation adds to what is already there, so each case starts from zeros.
        double sums[kDiploidGenotypes] = {};
        m.addObservation(c.r, c.k, c.q, sums);
        for (int g = 0; g < kDiploidGenotypes; ++g) expectClose(sums[g], c.expected[g], 1e-12, "diploid");
    }
}

TEST(DiploidModel, WeightsOfTheGermlineModelAreAllHalf) {
    const VarAlleleDiploidModel m(0.5, 0);
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < kDiploidGenotypes; ++g) {
            // At p = 0.5 the two alleles weigh log10(0.5) whichever base is the reference,
            // homozygous genotypes included.
            EXPECT_EQ(m.weightA(r, g), -0.3010299956639812);
            EXPECT_EQ(m.weightB(r, g), -0.3010299956639812);
        }
    // With p away from one half the reference matters. The arguments are the reference base and
    // then the genotype, so (1, 1) is AC at reference C and (0, 8) is GT at reference A.
    const VarAlleleDiploidModel c(0.02, 0);
    // AC at reference C: A is the alternate allele, of fraction p.
    EXPECT_EQ(c.weightA(1, 1), std::log10(0.02));
    // C is the reference allele here and takes the rest, 1 - 0.02.
    EXPECT_EQ(c.weightB(1, 1), std::log10(0.98));
    // GT at reference A: neither allele is the reference.
    EXPECT_EQ(c.weightA(0, 8), -0.3010299956639812);
}

TEST(DiploidModel, CacheEqualsTheModelEverywhere) {
    // Runs through all 4 * 4 * 256 combinations of reference, base and eight-bit quality for a
    // balanced and a skewed fraction. Equality is exact, so the cache can replace the model
    // without moving a result.
    for (double p : {0.5, 0.02}) {
        const VarAlleleDiploidModel m(p, 0);
        VarAlleleDiploidModelWithCache cached;
        cached.init(p, 0);
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k)
                for (int q = 0; q < 256; ++q) {
                    double a[kDiploidGenotypes] = {}, b[kDiploidGenotypes] = {};
                    m.addObservation(r, k, q, a);
                    cached.addObservation(r, k, q, b);
                    for (int g = 0; g < kDiploidGenotypes; ++g)
                        ASSERT_EQ(a[g], b[g]) << p << " " << r << k << " q" << q << " g" << g;
                }
    }
}

TEST(DiploidModel, CacheTakesQualityAsEightBits) {
    VarAlleleDiploidModelWithCache cached;
    cached.init(0.02, 0);
    // 286 keeps only its low eight bits, 286 - 256 = 30, and so reads the entry of quality 30
    // instead of running past the cache.
    EXPECT_EQ(cached.increments(1, 2, 256 + 30), cached.increments(1, 2, 30));
}

std::vector<PileupEntry> fstarPileup() {
    std::vector<PileupEntry> out;
    for (const auto& c : kFstarPileup) {
        PileupEntry p;
        p.flags = c.flags;
        p.base = uint8_t(c.base);
        p.qual = uint8_t(c.qual);
        // The Phred relation: quality 30 gives an error probability of 0.001.
        p.errorProb = std::pow(10.0, -c.qual / 10.0);
        out.push_back(p);
    }
    return out;
}

TEST(FstarLod, MatchesNumpy) {
    const TNsnvTables t(5);
    const auto pile = fstarPileup();
    for (const auto& c : kFstarCases)
        expectClose(calcFstarLod(pile, c.mask, c.r, c.a, c.F, t), c.expected, 1e-12, "fstar");
}

TEST(FstarLod, MasksSelectStrandsAndSkipDeletions) {
    const TNsnvTables t(5);
    // These are the bits both usable reads share; only the strand bit is added to each. The
    // reference is base 0 and the alternate base 2 in the calls below, so fwd supports the
    // alternate and rev the reference.
    const uint32_t clean = kPileupAligned | kPileupClean | kPileupMapqPositive | kPileupQualPass | kPileupMateKept;
    PileupEntry fwd, rev, del, third;
    fwd.flags = clean | kPileupForward;
    fwd.base = 2;
    fwd.qual = 30;
    rev = fwd;
    rev.flags = clean | kPileupReverse;
    rev.base = 0;
    // A deletion: no aligned bit, no quality bit, base A, quality 60.
    del.flags = kPileupForward | kPileupMapqPositive | kPileupClean | kPileupMateKept;
    // If the missing bits were ignored, this entry would count as a very confident reference read.
    del.base = 0;
    del.qual = 60;
    third = fwd;
    third.base = 3;
    const double F = 0.3;
    const double lf = calcFstarLod({fwd}, kFstarMaskBoth, 0, 2, F, t);
    const double lr = calcFstarLod({rev}, kFstarMaskBoth, 0, 2, F, t);
    const std::vector<PileupEntry> all = {fwd, rev, del, third};
    // Contributions of separate reads add up, and del and third add 0. Summing may round, hence
    // the small tolerance here, while each single-strand call must return its one read's value
    // exactly.
    EXPECT_DOUBLE_EQ(calcFstarLod(all, kFstarMaskBoth, 0, 2, F, t), lf + lr);
    EXPECT_EQ(calcFstarLod(all, kFstarMaskForward, 0, 2, F, t), lf);
    EXPECT_EQ(calcFstarLod(all, kFstarMaskReverse, 0, 2, F, t), lr);
    // A base that is neither reference nor alternate is equally likely at F and at 0, so its log
    // ratio is 0.
    EXPECT_EQ(calcFstarLod({third}, kFstarMaskBoth, 0, 2, F, t), 0.0);
    EXPECT_EQ(calcFstarLod({del}, kFstarMaskBoth, 0, 2, F, t), 0.0);
    EXPECT_GT(lf, 0);  // an alt read favours F > 0
    EXPECT_LT(lr, 0);  // a ref read favours F = 0
}

TEST(NormalPower, MatchesScipy) {
    for (const auto& c : kNormalPowerCases) expectClose(normalPower(c.n, kErrorRate, c.L), c.expected, 1e-9, "normal");
    // Without reads no LOD can be reached, so the power is 0.
    EXPECT_EQ(normalPower(0, 0.001, 2.2), 0.0);
}

TEST(NormalPower, TableAndOnDemandAgree) {
    NormalPowerTable t;
    t.init(1024, kErrorRate, double(2.2f));
    for (const auto& c : kNormalPowerCases) {
        // The table holds one LOD threshold, so cases for others are skipped. The match is exact
        // and needs the widened float: 2.2 as a double is a different number.
        if (c.L != double(2.2f)) continue;
        expectClose(t.getPower(c.n), c.expected, 1e-9, "table");
        EXPECT_EQ(t.getPower(c.n), normalPower(c.n, kErrorRate, c.L)) << c.n;
    }
}

TEST(MinAltCount, MatchesPython) {
    for (const auto& c : kMinAltCases) {
        // An arbitrary marker that shows whether the function wrote to frac; a negative count
        // means that no number of alternate reads reaches the LOD.
        double frac = -7;
        const int m = minAltCountForLod(c.n, kErrorRate, c.f, c.L, frac);
        EXPECT_EQ(m, c.m) << c.n << " f " << c.f << " L " << c.L;
        if (c.m >= 0)
            expectClose(frac, c.frac, 1e-10, "frac");
        else
            EXPECT_EQ(frac, -7) << "frac is left alone when no count qualifies";
    }
}

TEST(TumorPower, MatchesScipy) {
    // The cases come grouped by parameters: one full table per group.
    const TumorPowerCase* group = nullptr;
    TumorPowerCalculator t;
    for (const auto& c : kTumorPowerCases) {
        // A change in one parameter rebuilds the table. Cases out of order would cost time but not
        // correctness, since the table in use always matches the current case.
        if (!group || group->f != c.f || group->L != c.L || group->p != c.p || group->factor != c.factor) {
            group = &c;
            t.init(1024, kErrorRate, c.f, c.L, c.p, c.factor);
        }
        expectClose(t.getPower(c.n), c.expected, 1e-9, "tumor");
        // A small table computes the larger depths on demand, alike.
        TumorPowerCalculator small;
        small.init(4, kErrorRate, c.f, c.L, c.p, c.factor);
        EXPECT_EQ(small.getPower(c.n), t.getPower(c.n)) << c.n;
    }
}

TEST(PowerCalculator, MatchesScipyWithAndWithoutErrorTerm) {
    const CalcPowerCase* group = nullptr;
    PowerCalculator p;
    for (const auto& c : kCalcPowerCases) {
        if (!group || group->f != c.f || group->L != c.L || group->k != c.k) {
            group = &c;
            p.init(1024, kErrorRate, c.f, c.L, c.k);
        }
        const double v = p.calcPower(c.n, c.x);
        // Stops at the first NaN and names its parameters before the numbers are compared.
        ASSERT_FALSE(std::isnan(v)) << c.n << " x " << c.x << " k " << c.k;
        expectClose(v, c.expected, 1e-9, "calcPower");
        PowerCalculator small;
        // A table of size 2 leaves larger depths to be computed on demand, and they must equal the
        // full table's result bit for bit.
        small.init(2, kErrorRate, c.f, c.L, c.k);
        EXPECT_EQ(small.calcPower(c.n, c.x), v) << c.n;
    }
}

TEST(PowerCalculator, DepthZeroHasNoPower) {
    for (double k : {1.0, 0.0}) {
        PowerCalculator p;
        p.init(1024, 0.001, 0.0, 2.0, k);
        // Depth 0 is tested with the error term factor at 1 and at 0, because neither form may
        // divide by the depth or take a log of 0.
        EXPECT_EQ(p.calcPower(0, 0.3), 0.0);
    }
}

TEST(PowerCalculator, FractionZeroWithoutErrorTermIsANumber) {
    // P = 0: Binom(0; n, 0) is 1, where the log form multiplies 0 by -inf.
    // One alternate read reaches LOD 2 at depths 1 to 3, so the power is the
    // interpolation credit of the count below it.
    PowerCalculator p;
    p.init(1024, kErrorRate, 0.0, 2.0, 0.0);
    for (int n = 1; n <= 3; ++n) {
        double frac = 0;
        ASSERT_EQ(minAltCountForLod(n, kErrorRate, 0.0, 2.0, frac), 1);
        // At P = 0 reaching one alternate read has probability 0 and seeing none has probability
        // 1, so the sum is 0 + frac * 1.
        EXPECT_EQ(p.calcPower(n, 0.0), frac) << n;
    }
    // The credit now belongs to a count of one, and Binom(1; 5, 0) is 0.
    EXPECT_EQ(p.calcPower(5, 0.0), 0.0);  // two reads needed: no credit at P = 0
}

}  // namespace
