/*
 * Checks the allele count computations against slow oracles that enumerate all genotype
 * combinations of a few samples. The genotype order is tested first, against a recursive listing,
 * because likelihood vectors are read by that order. For the models, bruteForceCounts() gives one
 * likelihood per allele count, summarize() joins these with the priors into a result, and
 * expectSiteNear() compares it with the computed one. The multi-allelic tests use likelihoods that
 * collapse without loss, so the same oracle applies to them. The multinomial tests have no oracle
 * and check clear cases, limits and the number of rounds. Random input uses fixed seeds, so a
 * failure can be repeated.
 */
#include "algo/vcall/genotype/AlleleCount.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/math/LogMath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- oracles

// Genotypes of ploidy P over A alleles in VCF order: the last allele of the
// sorted tuple varies slowest (for (a_P) for (a_{P-1} <= a_P) ...).
void vcfOrder(int P, int A, std::vector<std::vector<int>>& out, std::vector<int>& cur, int maxAllele) {
    // A full tuple is turned into copies per allele, the form that GenotypeIndex keeps in counts.
    if ((int)cur.size() == P) {
        std::vector<int> counts(A, 0);
        for (int a : cur) ++counts[a];
        out.push_back(counts);
        return;
    }
    // cur holds a_P, a_{P-1}, ... (descending positions); next is at most the last.
    for (int a = 0; a <= maxAllele; ++a) {
        cur.push_back(a);
        vcfOrder(P, A, out, cur, a);
        // Takes the allele back, so that the next one in the loop is tried at the same position.
        cur.pop_back();
    }
}

// The first chosen allele may be any of the A alleles, hence the limit A - 1. For P = 2 and A = 2
// the result is {2,0}, {1,1}, {0,2}.
std::vector<std::vector<int>> genotypesInVcfOrder(int P, int A) {
    std::vector<std::vector<int>> out;
    std::vector<int> cur;
    // Iterate a_P outermost ascending: recursion with the first chosen allele
    // as the slowest index gives the VCF order.
    vcfOrder(P, A, out, cur, A - 1);
    return out;
}

// Log10 of a sum of values given as log10. The largest is taken out first, so its term becomes 1
// and very small inputs do not all underflow to 0. For an empty list or one of minus infinities
// the result is minus infinity; without the early return, x - m would be NaN.
double exactLSE(const std::vector<double>& v) {
    double m = -kInf;
    for (double x : v) m = std::max(m, x);
    if (m == -kInf) return -kInf;
    double s = 0;
    for (double x : v) s += std::pow(10.0, x - m);
    return m + std::log10(s);
}

double binom(int n, int k) { return (double)GenotypeIndex::binomial(n, k); }

// Likelihood of each total count j of a "marked" allele over all samples, by
// enumerating every combination of the samples' genotypes. copies(s, g) is
// the marked copies of genotype g of sample s.
template <class Copies>
std::vector<double> bruteForceCounts(const std::vector<std::vector<double>>& L, const std::vector<int>& ploidy,
                                     Copies copies) {
    int numChr = std::accumulate(ploidy.begin(), ploidy.end(), 0);
    std::vector<double> sum(numChr + 1, 0.0);
    // One genotype number per sample, advanced like the digits of a counter. With no samples the
    // loop body runs once and gives weight 1 to count 0.
    std::vector<size_t> idx(L.size(), 0);
    while (true) {
        double w = 1;
        int j = 0;
        for (size_t s = 0; s < L.size(); ++s) {
            int c = copies(s, idx[s]);
            j += c;
            // binom(ploidy, c) counts the ways to place c marked copies on the chromosomes of one
            // sample. The division by binom(numChr, j) below turns the sum into a mean over all
            // placements. For two flat diploid samples and j = 1 the sum is 2 + 2 = 4, and 4 /
            // binom(4, 1) = 1, a log10 of 0.
            w *= binom(ploidy[s], c) * std::pow(10.0, L[s][idx[s]]);
        }
        sum[j] += w;
        // Advances the first sample and carries into the next one when a sample has run through
        // its genotypes. If the carry passes the last sample, all combinations have been seen.
        size_t s = 0;
        for (; s < L.size(); ++s) {
            if (++idx[s] < L[s].size()) break;
            idx[s] = 0;
        }
        if (s == L.size()) break;
    }
    std::vector<double> out(numChr + 1);
    // A count that no combination with nonzero likelihood reaches gives log10(0), which is minus
    // infinity and is handled by the users of the result.
    for (int j = 0; j <= numChr; ++j) out[j] = std::log10(sum[j] / binom(numChr, j));
    return out;
}

// Shifts both log10 values so that their linear values sum to 1. At least one of them has to be
// finite, or the subtraction gives NaN.
void normalize2(double& a, double& b) {
    double m = std::max(a, b);
    double s = std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
    a = a - m - s;
    b = b - m - s;
}

// The site summary the biallelic computations derive from the count
// likelihoods (scan stop 6 below the best, ties to the lower count).
AlleleCountResult summarize(const std::vector<double>& Lj, const std::vector<double>& priors) {
    AlleleCountResult r;
    int numChr = (int)Lj.size() - 1;
    double maxL = -kInf, maxP = -kInf;
    int mle = -1, map = -1, j = 0;
    for (;; ++j) {
        // Strictly greater, so that the lower count is kept on a tie, both here and for the
        // posterior.
        if (Lj[j] > maxL) maxL = Lj[j], mle = j;
        if (Lj[j] + priors[j] > maxP) maxP = Lj[j] + priors[j], map = j;
        // The test comes after count j has been taken in, so j is the last count that enters the
        // sums. For likelihoods 0, -3, -7, -1 the scan ends at 2, because -7 is more than 6 below
        // the best, and count 3 is not looked at.
        if (maxL - 6 > Lj[j] || j == numChr) break;
    }
    r.log10LikelihoodOfZero = Lj[0];
    // j is 0 only if there are no chromosomes, since the first value cannot lie below itself.
    // There is nothing to sum then, and kLog10Zero stands in.
    r.log10LikelihoodOfNonZero = j == 0 ? kLog10Zero : exactLSE(std::vector<double>(Lj.begin() + 1, Lj.begin() + j + 1));
    r.log10PriorOfZero = priors[0];
    // The prior is summed over all counts it holds, also those after the scan stop and those
    // beyond the chromosomes of the samples.
    r.log10PriorOfNonZero = exactLSE(std::vector<double>(priors.begin() + 1, priors.end()));
    r.log10PosteriorOfZero = r.log10LikelihoodOfZero + r.log10PriorOfZero;
    r.log10PosteriorOfNonZero = r.log10LikelihoodOfNonZero + r.log10PriorOfNonZero;
    normalize2(r.log10LikelihoodOfZero, r.log10LikelihoodOfNonZero);
    normalize2(r.log10PosteriorOfZero, r.log10PosteriorOfNonZero);
    r.mleAlleleCounts = {mle};
    // Absence is all or nothing here: if the best posterior count is above 0 the allele counts as
    // present and gets kLog10Zero, otherwise it gets 0, which is probability 1.
    r.log10ProbAbsent = {map > 0 ? kLog10Zero : 0.0};
    return r;
}

// i copies get het / i and count 0 gets the rest, so the priors sum to 1. For two chromosomes and
// 0.001 they are 0.9985, 0.001 and 0.0005 before the logarithm. The sum of the het / i must stay
// below 1.
std::vector<double> coalescentPriors(int numChr, double het = 0.001) {
    std::vector<double> p(numChr + 1);
    double s = 0;
    for (int i = 1; i <= numChr; ++i) {
        p[i] = std::log10(het / i);
        s += het / i;
    }
    p[0] = std::log10(1 - s);
    return p;
}

// Equal infinities compare equal.
::testing::AssertionResult near(double a, double b, double tol) {
    // The equality comes first because the difference of two equal infinities is NaN, which would
    // fail the comparison with tol.
    if (a == b || std::fabs(a - b) <= tol) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << a << " vs " << b << " (tol " << tol << ")";
}

// Compares only the six numbers of the site. The vectors per allele are left to the caller, which
// mostly wants them exact.
void expectSiteNear(const AlleleCountResult& want, const AlleleCountResult& got, double tol, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(near(want.log10LikelihoodOfZero, got.log10LikelihoodOfZero, tol)) << "log10LikelihoodOfZero";
    EXPECT_TRUE(near(want.log10LikelihoodOfNonZero, got.log10LikelihoodOfNonZero, tol)) << "log10LikelihoodOfNonZero";
    EXPECT_TRUE(near(want.log10PriorOfZero, got.log10PriorOfZero, tol)) << "log10PriorOfZero";
    EXPECT_TRUE(near(want.log10PriorOfNonZero, got.log10PriorOfNonZero, tol)) << "log10PriorOfNonZero";
    EXPECT_TRUE(near(want.log10PosteriorOfZero, got.log10PosteriorOfZero, tol)) << "log10PosteriorOfZero";
    EXPECT_TRUE(near(want.log10PosteriorOfNonZero, got.log10PosteriorOfNonZero, tol)) << "log10PosteriorOfNonZero";
}

std::vector<double> randomLikelihoods(std::mt19937& rng, size_t n, double spread) {
    std::uniform_real_distribution<double> u(-spread, 0.0);
    std::vector<double> v(n);
    for (auto& x : v) x = u(rng);
    // One random genotype is raised to 0, so the vector has a best value of 0 as scaled
    // likelihoods do. n must be above 0.
    v[rng() % n] = 0.0;
    return v;
}

}  // namespace

// ---------------------------------------------------------------- GenotypeIndex

TEST(GenotypeIndex, WalkAndPositionEqualVcfOrder) {
    for (int P = 1; P <= 4; ++P) {
        for (int A = 1; A <= 5; ++A) {
            auto order = genotypesInVcfOrder(P, A);
            // There are C(P + A - 1, A - 1) genotypes; for two copies of three alleles that is
            // C(4, 2) = 6.
            ASSERT_EQ((int64_t)order.size(), GenotypeIndex::binomial(P + A - 1, A - 1));
            GenotypeIndex gi(A, P);
            for (size_t i = 0; i < order.size(); ++i) {
                ASSERT_EQ(gi.index, (int)i) << "P=" << P << " A=" << A;
                ASSERT_EQ(gi.counts, order[i]) << "P=" << P << " A=" << A << " i=" << i;
                // probe starts without copies and gets its counts one allele at a time, so
                // position() is checked apart from the walk with next().
                GenotypeIndex probe(A, 0);
                for (int a = 0; a < A; ++a) probe.set(a, order[i][a]);
                ASSERT_EQ(probe.position(), (int)i);
                // sum over sorted alleles of C(a_i + i - 1, i)
                std::vector<int> sorted;
                for (int a = 0; a < A; ++a)
                    for (int c = 0; c < order[i][a]; ++c) sorted.push_back(a);
                int64_t pos = 0;
                // For the diploid genotype 1/2 this is C(1, 1) + C(3, 2) = 1 + 3 = 4, which
                // matches its place in 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
                for (int k = 1; k <= P; ++k) pos += GenotypeIndex::binomial(sorted[k - 1] + k - 1, k);
                ASSERT_EQ(pos, (int64_t)i);
                gi.next();
            }
            // A step past the last genotype ends the walk with index -1 and clears the counts.
            // Loops over genotypes elsewhere in these tests stop on that -1.
            EXPECT_EQ(gi.index, -1);
            EXPECT_EQ(std::accumulate(gi.counts.begin(), gi.counts.end(), 0), 0);
        }
    }
    // diploid: (a, b) at b(b + 1)/2 + a
    GenotypeIndex d(4, 0);
    for (int b = 0; b < 4; ++b)
        for (int a = 0; a <= b; ++a) {
            d.reset(0);
            d.set(0, 0);
            d.set(a, 1);
            // Adds to the count already there, so that a homozygous genotype, where a equals b,
            // ends with two copies and not one.
            d.set(b, d.counts[b] + 1);
            EXPECT_EQ(d.position(), b * (b + 1) / 2 + a);
        }
}

TEST(GenotypeIndex, EdgeCases) {
    GenotypeIndex g(3, 2);
    std::vector<std::vector<int>> want = {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}};
    // next() also runs after the sixth genotype, which is what brings the index to -1 below.
    for (int i = 0; i < 6; ++i, g.next()) {
        EXPECT_EQ(g.index, i);
        EXPECT_EQ(g.counts, want[i]);
    }
    EXPECT_EQ(g.index, -1);
    g.set(0, 0);
    g.set(1, 1);
    g.set(2, 1);
    // set() was used to write the counts directly; recalc() then derives the index from them. {0,
    // 1, 1} is entry 4 of the list above.
    g.recalc();
    EXPECT_EQ(g.index, 4);

    GenotypeIndex z(3, 0);
    EXPECT_EQ(z.index, -1);
    // 7 is a value that recalc() would not give here, so it shows that the call leaves the index
    // alone when there are no copies.
    z.index = 7;
    z.recalc();  // all counts 0: unchanged
    EXPECT_EQ(z.index, 7);
}

TEST(GenotypeIndexDeath, NegativeCount) {
    GenotypeIndex g(2, 2);
    // The pattern is matched against the message of the failed assertion, so it has to follow the
    // wording of the condition in the code under test.
    EXPECT_DEATH(g.set(1, -1), "c >= 0");
}

// ---------------------------------------------------------------- biallelic

TEST(BiallelicModels, MatchBruteForceDiploidAndTriploid) {
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 120; ++trial) {
        // The sample number cycles by 4 and the mode by 3, so twelve trials in a row cover all
        // pairs of the two.
        const int N = 1 + trial % 4;
        const int mode = trial % 3;  // 0 diploid, 1 triploid, 2 mixed 1..3
        std::vector<GenotypeLikelihoods> gl;
        std::vector<std::vector<double>> L;
        std::vector<int> ploidy;
        for (int s = 0; s < N; ++s) {
            int p = mode == 0 ? 2 : mode == 1 ? 3 : 1 + (int)(rng() % 3);
            // With spread 12 many values fall more than 6 below the best, so the early stop of the
            // scan comes into play. With spread 3 it hardly does.
            auto v = randomLikelihoods(rng, p + 1, trial % 2 ? 12.0 : 3.0);
            // In trial 0 this is the only sample, so the computations also run with no chromosomes
            // at all.
            if (trial % 11 == 0 && s == 0) v.assign(p + 1, 0.0);  // left out by both forms
            gl.emplace_back(p, v);
            // gl keeps the flat sample and the oracle leaves it out. The computations therefore
            // have to skip it themselves to agree.
            if (isNonInformative(gl.back())) continue;
            L.push_back(v);
            ploidy.push_back(p);
        }
        int numChr = std::accumulate(ploidy.begin(), ploidy.end(), 0);
        // The priors may hold up to four entries more than the samples need, which checks that the
        // presence prior is summed over the whole vector.
        auto priors = coalescentPriors(numChr + (trial % 5), trial % 7 ? 0.001 : 0.05);
        auto Lj = bruteForceCounts(L, ploidy, [](size_t, size_t g) { return (int)g; });
        auto want = summarize(Lj, priors);
        std::string what = "trial " + std::to_string(trial);

        AlleleCountResult got;
        got.mleAlleleCounts = {42, 43};  // emptied by every computation
        // The last argument is false here and true for the diploid form below, yet both are
        // compared with an oracle that leaves flat samples out.
        biallelic_omniploid_compute(gl, priors, got, false);
        expectSiteNear(want, got, 2e-3, what + " omniploid");
        EXPECT_EQ(want.mleAlleleCounts, got.mleAlleleCounts) << what;
        EXPECT_EQ(want.log10ProbAbsent, got.log10ProbAbsent) << what;
        // The diploid form is tried only when all samples have ploidy 2. It writes into the same
        // result object, so it must also replace what the first computation left there.
        if (mode == 0) {
            biallelic_diploid_compute(gl, priors, got, true);
            expectSiteNear(want, got, 2e-3, what + " diploid");
            EXPECT_EQ(want.mleAlleleCounts, got.mleAlleleCounts) << what;
            EXPECT_EQ(want.log10ProbAbsent, got.log10ProbAbsent) << what;
        }
    }
}

TEST(BiallelicModels, NoSampleTaken) {
    // The first entry is default constructed and the second is flat, so neither adds evidence.
    // Both models must then report count 0 and certain absence.
    std::vector<GenotypeLikelihoods> gl(2);
    gl[1] = GenotypeLikelihoods(2, {0, 0, 0});  // non-informative, skipped
    std::vector<double> priors = {-0.01, -2.0, -2.3};
    for (int form = 0; form < 2; ++form) {
        AlleleCountResult r;
        if (form == 0) BiAllelicDiploidACModel::compute(1, gl, priors, r);
        else BiAllelicACModel::compute(1, gl, priors, r);
        EXPECT_DOUBLE_EQ(r.log10LikelihoodOfNonZero, 0.0 + kLog10Zero - 0.0);  // normalised pair (0, -1e6)
        EXPECT_NEAR(r.log10LikelihoodOfZero, 0.0, 1e-12);
        EXPECT_EQ(r.mleAlleleCounts, std::vector<int32_t>{0});
        EXPECT_EQ(r.log10ProbAbsent, std::vector<double>{0.0});
        // Without evidence the presence side is the summed prior plus the kLog10Zero likelihood,
        // so after normalising nearly all the weight is on absence.
        double pz = -0.01, pnz = log10SumLog10(priors.data() + 1, priors.data() + 3) + kLog10Zero;
        normalize2(pz, pnz);
        EXPECT_NEAR(r.log10PosteriorOfZero, pz, 1e-12);
    }
}

TEST(BiallelicModels, NonInformativeThresholdAndSkipFlag) {
    // sum exactly -0.1 is non-informative; -0.1000001 is informative
    EXPECT_TRUE(isNonInformative(GenotypeLikelihoods(2, {0, -0.05, -0.05})));
    EXPECT_TRUE(isNonInformative(GenotypeLikelihoods(2, {-0.1, 0, 0})));
    EXPECT_FALSE(isNonInformative(GenotypeLikelihoods(2, {-0.1000001, 0, 0})));
    // A NaN makes the comparison with the limit false, so the sample counts as informative and is
    // not dropped without notice.
    EXPECT_FALSE(isNonInformative(GenotypeLikelihoods(2, {NAN, 0, 0})));

    // A flat sample counts as two chromosomes without evidence when not skipped.
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, {-5, 0, -5}), GenotypeLikelihoods(2, {0, 0, 0})};
    auto priors = coalescentPriors(4);
    AlleleCountResult skip, keep;
    // The same samples give two different answers by the last argument: true leaves the flat
    // sample out, false keeps its two chromosomes. The oracles below use two chromosomes for the
    // first case and four for the second.
    biallelic_diploid_compute(gl, priors, skip, true);
    biallelic_diploid_compute(gl, priors, keep, false);
    auto Lj = bruteForceCounts({{-5, 0, -5}, {0, 0, 0}}, {2, 2}, [](size_t, size_t g) { return (int)g; });
    expectSiteNear(summarize(Lj, priors), keep, 2e-3, "kept");
    auto Lj1 = bruteForceCounts({{-5, 0, -5}}, {2}, [](size_t, size_t g) { return (int)g; });
    expectSiteNear(summarize(Lj1, priors), skip, 2e-3, "skipped");
}

TEST(BiallelicModels, TiesKeepTheLowerCount) {
    // One haploid-like diploid sample with equal 0/1 and 1/1: L1 = L2 under
    // the hypergeometric weights only when the raw values differ by log10 2.
    // one diploid sample: the count likelihoods are its raw genotype
    // likelihoods, so equal 0/1 and 1/1 tie between counts 1 and 2
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, {-9, 0, 0})};
    // Equal priors leave the decision to the likelihoods.
    std::vector<double> flat(3, 0.0);
    AlleleCountResult r;
    biallelic_omniploid_compute(gl, flat, r, false);
    EXPECT_EQ(r.mleAlleleCounts[0], 1);
}

TEST(BiallelicModelsDeath, Assertions) {
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, {0, -1, -2})};
    AlleleCountResult r;
    // One diploid sample can have 0, 1 or 2 copies, so three priors are needed and two must be
    // refused.
    std::vector<double> shortPriors = {0, -1};
    EXPECT_DEATH(biallelic_diploid_compute(gl, shortPriors, r, true), "log10Priors.size\\(\\) >= numChr\\+1");
    std::vector<double> priors = coalescentPriors(2);
    EXPECT_DEATH(BiAllelicDiploidACModel::compute(2, gl, priors, r), "alts == 1");
    // A triploid sample with one alternate needs four likelihoods, one for each count from 0 to 3,
    // but only three are given.
    std::vector<GenotypeLikelihoods> bad = {GenotypeLikelihoods(3, {0, -1, -2})};
    EXPECT_DEATH(biallelic_omniploid_compute(bad, coalescentPriors(3), r, true), "ploidy\\+1");
}

// ---------------------------------------------------------------- multi-allelic

TEST(MultiAllelicModels, QuantisationRoundsHalvesAway) {
    std::vector<double> v = {-0.04, 0, -3.26};
    quantizeLikelihoods(v);
    EXPECT_EQ(v[0], 0.0);
    EXPECT_EQ(v[1], 0.0);
    // Written as a product because the comparison is exact: 33 * (-0.1) and the literal -3.3 may
    // differ in the last bit. -3.26 is 32.6 tenths and goes to 33.
    EXPECT_EQ(v[2], 33 * (-0.1));
    std::vector<double> h = {0, -0.35, -kInf};
    quantizeLikelihoods(h);
    // -0.35 lies halfway between 3 and 4 tenths and goes away from zero, to 4. Minus infinity has
    // to pass unchanged.
    EXPECT_EQ(h[1], 4 * (-0.1));
    EXPECT_EQ(h[2], -kInf);
}

namespace {

// Likelihood vectors whose every collapse (per alternate allele, and
// reference versus any alternate) sums at most one finite genotype per class,
// so the collapse is exact and quantisation-free for values in tenths; the
// brute force over full multi-allelic genotype combinations is then the
// exact oracle of the collapsed computations.
std::vector<double> separatedLikelihoods(std::mt19937& rng, int P, int alts) {
    GenotypeIndex gi(alts + 1, P);
    std::vector<std::vector<int>> gts;
    for (; gi.index != -1; gi.next()) gts.push_back(gi.counts);
    std::vector<size_t> perm(gts.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<double> v(gts.size(), -kInf);
    std::vector<size_t> chosen;
    // The class of a genotype in one collapse: for part 0 its number of alternate copies of
    // whatever kind, for the other parts its copies of that allele.
    auto key = [&](size_t g, int part) {
        const auto& c = gts[g];
        return part == 0 ? P - c[0] : c[part];
    };
    for (size_t g : perm) {
        bool clash = false;
        for (size_t h : chosen)
            for (int part = 0; part <= alts; ++part)
                if (key(g, part) == key(h, part)) clash = true;
        // A genotype is kept only if it shares no class with one kept before; the rest stay at
        // minus infinity. With two alternates, 0/0 and 0/1 clash because both hold no copy of
        // allele 2, while 0/0 and 1/2 differ in all three parts and can stay together.
        if (clash) continue;
        chosen.push_back(g);
        // The first one kept is the best at 0. The others lie between -0.1 and -6 in whole tenths,
        // so rounding to tenths does not change their meaning.
        v[g] = chosen.size() == 1 ? 0.0 : -0.1 * (double)(1 + rng() % 60);
    }
    return v;
}

}  // namespace

TEST(MultiAllelicModels, MatchBruteForceDiploidAndTriploid) {
    std::mt19937 rng(99);
    int checkedTriples = 0;
    for (int trial = 0; trial < 80; ++trial) {
        const int N = 1 + trial % 4;
        const int alts = 2 + trial % 2;
        const bool diploid = trial % 3 != 2;
        const int P = diploid ? 2 : 3;
        std::vector<GenotypeLikelihoods> gl;
        std::vector<std::vector<double>> L;
        std::vector<int> ploidy(N, P);
        for (int s = 0; s < N; ++s) {
            auto v = separatedLikelihoods(rng, P, alts);
            gl.emplace_back(P, v);
            L.push_back(v);
        }
        // Copies per allele for each genotype number, in the order of the likelihood vectors. The
        // lambdas below use it to find the marked copies of a genotype.
        std::vector<std::vector<int>> counts;
        for (GenotypeIndex gi(alts + 1, P); gi.index != -1; gi.next()) counts.push_back(gi.counts);
        auto priors = coalescentPriors(N * P);

        AlleleCountResult got;
        if (diploid) MultiAllelicDiploidACModel::compute(alts, gl, priors, got);
        else MultiAllelicACModel::compute(alts, gl, priors, got);
        std::string what = "trial " + std::to_string(trial);

        // site: reference against any alternate
        auto site = bruteForceCounts(L, ploidy, [&](size_t, size_t g) { return P - counts[g][0]; });
        expectSiteNear(summarize(site, priors), got, 2e-3, what + " site");

        // per allele: MLE counts and absence with the rank prior
        ASSERT_EQ((int)got.mleAlleleCounts.size(), alts);
        ASSERT_EQ((int)got.log10ProbAbsent.size(), alts);
        std::vector<AlleleCountResult> per;
        for (int i = 1; i <= alts; ++i) {
            auto Lj = bruteForceCounts(L, ploidy, [&](size_t, size_t g) { return counts[g][i]; });
            per.push_back(summarize(Lj, priors));
            EXPECT_EQ(per.back().mleAlleleCounts[0], got.mleAlleleCounts[i - 1]) << what << " allele " << i;
        }
        std::vector<int> order(alts);
        std::iota(order.begin(), order.end(), 0);
        // Ranks the alleles by falling posterior of presence. The sort is stable, so alleles with
        // equal values keep their order, and the rank decides the prior used below.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return -per[a].log10PosteriorOfNonZero < -per[b].log10PosteriorOfNonZero;
        });
        double lalt = exactLSE(std::vector<double>(priors.begin() + 1, priors.end()));
        for (int r = 1; r <= alts; ++r) {
            int a = order[r - 1];
            // The allele of rank r gets the presence prior to the power r, and absence gets the
            // rest. With a prior of presence of 0.001, rank 2 starts from 0.000001, so a second
            // allele needs more evidence than the first.
            double p1 = r * lalt, p0 = std::log10(1 - std::pow(10.0, p1));
            normalize2(p0, p1);
            // The unranked likelihoods are joined with the ranked prior; the posterior in per[a]
            // was made with the plain prior and serves only for the ranking.
            double q0 = per[a].log10LikelihoodOfZero + p0, q1 = per[a].log10LikelihoodOfNonZero + p1;
            normalize2(q0, q1);
            EXPECT_TRUE(near(q0, got.log10ProbAbsent[a], 5e-3)) << what << " allele " << a + 1;
        }
        ++checkedTriples;
    }
    EXPECT_EQ(checkedTriples, 80);
}

TEST(MultiAllelicModels, SingleAltEqualsBiallelic) {
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, {-3, 0, -4}), GenotypeLikelihoods(2, {0, -2, -6}),
                                           GenotypeLikelihoods(2, {0, 0, 0})};
    auto priors = coalescentPriors(6);
    AlleleCountResult a, b;
    MultiAllelicDiploidACModel::compute(1, gl, priors, a);
    biallelic_diploid_compute(gl, priors, b, true);
    // The tolerance 0 asks for identical numbers, so with one alternate the results must not pass
    // through any extra rounding. The flat third sample checks that both ways treat it alike.
    expectSiteNear(b, a, 0, "diploid");
    EXPECT_EQ(a.log10ProbAbsent, b.log10ProbAbsent);
    MultiAllelicACModel::compute(1, gl, priors, a);
    biallelic_omniploid_compute(gl, priors, b, false);
    expectSiteNear(b, a, 0, "omniploid");
}

TEST(MultiAllelicModels, IdenticalAllelesRankedInOrder) {
    // two alternates with mirror-image evidence: same keys, so allele 1 gets
    // rank 1 and allele 2 rank 2 (a smaller prior of presence)
    std::vector<double> l = {-8, -1, -3, -1, -2, -3};  // 00 01 11 02 12 22
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, l), GenotypeLikelihoods(2, l)};
    auto priors = coalescentPriors(4);
    AlleleCountResult r;
    MultiAllelicDiploidACModel::compute(2, gl, priors, r);
    ASSERT_EQ(r.log10ProbAbsent.size(), 2u);
    EXPECT_LT(r.log10ProbAbsent[0], r.log10ProbAbsent[1]);
}

TEST(MultiAllelicModels, FlatSampleCountsOnlyInDiploidSite) {
    std::vector<double> l = {-6, 0, -5, -7, -8, -9};
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, l), GenotypeLikelihoods(2, std::vector<double>(6, 0.0))};
    auto priors = coalescentPriors(4);
    AlleleCountResult withFlat, alone;
    MultiAllelicDiploidACModel::compute(2, gl, priors, withFlat);
    MultiAllelicDiploidACModel::compute(2, {gl[0]}, priors, alone);
    // per allele: the flat sample is left out
    EXPECT_EQ(withFlat.mleAlleleCounts, alone.mleAlleleCounts);
    // The per-allele result must be the same with and without the flat sample, although the site
    // numbers below do count it.
    EXPECT_NEAR(withFlat.log10ProbAbsent[0], alone.log10ProbAbsent[0], 1e-12);
    // site: counted as a flat triple
    std::vector<GenotypeLikelihoods> triples = {GenotypeLikelihoods(2, {-6, 0, -5}), GenotypeLikelihoods(2, {0, 0, 0})};
    // The six genotypes collapse by alternate copies: 0/0 alone at -6, then 0/1 and 0/2 at 0 and
    // -7, then 1/1, 1/2 and 2/2 at -5, -8 and -9. The result is rounded to tenths before it is
    // compared, and the flat sample collapses to a flat triple.
    std::vector<double> t = {-6, log10SumLog10(std::vector<double>{0, -7}, 0), log10SumLog10(std::vector<double>{-5, -8, -9}, 0)};
    quantizeLikelihoods(t);
    triples[0].likelihoods = t;
    AlleleCountResult site;
    // The last argument false keeps the flat triple, so the site is computed over four
    // chromosomes.
    biallelic_diploid_compute(triples, priors, site, false);
    expectSiteNear(site, withFlat, 0, "flat triple in site run");

    // with a triploid sample the any-ploidy model leaves it out everywhere
    std::vector<GenotypeLikelihoods> tri = {GenotypeLikelihoods(3, {-6, 0, -5, -7, -8, -9, -9, -9, -9, -9}),
                                            GenotypeLikelihoods(3, std::vector<double>(10, 0.0))};
    AlleleCountResult a, b;
    MultiAllelicACModel::compute(2, tri, coalescentPriors(6), a);
    MultiAllelicACModel::compute(2, {tri[0]}, coalescentPriors(6), b);
    // Here the run with the flat sample must equal the run without it, for the site numbers too.
    expectSiteNear(b, a, 0, "triploid flat");
}

// ---------------------------------------------------------------- multinomial

TEST(MultinomialModel, ClearEvidence) {
    // three diploid samples: 0/1, 1/1, 0/0 with strong likelihoods
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(2, {-20, 0, -20}), GenotypeLikelihoods(2, {-40, -20, 0}),
                                           GenotypeLikelihoods(2, {0, -20, -40})};
    std::vector<double> pseudo = {10, 0.01, 0.001};
    AlleleCountResult r;
    int rounds = 0;
    MultinomialACModel::compute(1, {gl}, {pseudo[0], pseudo[1]}, r, &rounds);
    // The heterozygous sample gives one copy and the homozygous one two, so three are expected.
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int32_t>{3});
    ASSERT_EQ(r.log10ProbAbsent.size(), 1u);
    EXPECT_LT(r.log10ProbAbsent[0], -10);
    // More than one round shows that the frequencies were updated from the expected counts and the
    // samples evaluated again.
    EXPECT_GT(rounds, 1);
    // The two posteriors are a normalised pair, so their linear values sum to 1.
    EXPECT_NEAR(std::pow(10, r.log10PosteriorOfZero) + std::pow(10, r.log10PosteriorOfNonZero), 1.0, 1e-12);
    EXPECT_LT(r.log10PosteriorOfZero, -10);
}

TEST(MultinomialModel, CertainCarrierGivesMinusInfinity) {
    // A haploid sample that cannot be REF makes absence impossible. The result has to be a true
    // minus infinity, and neither NaN nor the finite kLog10Zero.
    std::vector<GenotypeLikelihoods> gl = {GenotypeLikelihoods(1, {-kInf, 0})};
    AlleleCountResult r;
    MultinomialACModel::compute(1, gl, {1, 1}, r);
    EXPECT_EQ(r.log10ProbAbsent[0], -kInf);
}

TEST(MultinomialModel, SingleRoundWhenNothingMoves) {
    AlleleCountResult r;
    int rounds = 0;
    // A default constructed sample carries no data, so the expected counts stay at 0 and the loop
    // ends after its first round. Absence is then certain for both alleles.
    MultinomialACModel::compute(2, {GenotypeLikelihoods()}, {1, 1, 1}, r, &rounds);
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(r.mleAlleleCounts, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(r.log10ProbAbsent, (std::vector<double>{0.0, 0.0}));
}

TEST(MultinomialModel, IterationsAreCapped) {
    // Thousands of weakly informative samples: the table-based sums put
    // noise far above the 0.1 threshold on the expected counts, so the
    // frequencies need not settle; the cap must end the loop. (The noise
    // grows with the counts: from 5000 samples on no seed tried settles,
    // at 2000 some do.)
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.05, 0.0);
    std::vector<GenotypeLikelihoods> gl;
    // Six values per sample, for the diploid genotypes of three alleles. Braces evaluate their
    // items from left to right, so the draws have a fixed order.
    for (int s = 0; s < 10000; ++s) gl.emplace_back(2, std::vector<double>{u(rng), u(rng), u(rng), u(rng), u(rng), u(rng)});
    AlleleCountResult r;
    int rounds = 0;
    MultinomialACModel::compute(2, gl, {0.1, 0.1, 0.1}, r, &rounds);
    // the expected counts (~20000) move by more than 0.1 on table noise alone
    EXPECT_EQ(rounds, MultinomialACModel::kMaxIterations);
    // Stopping at the cap must still leave a complete result: a finite posterior and one count for
    // each of the two alternates.
    EXPECT_TRUE(std::isfinite(r.log10PosteriorOfZero));
    EXPECT_EQ(r.mleAlleleCounts.size(), 2u);
}
