/*
 * Checks the arithmetic of a single Gaussian: random covariance, inversion, determinant, log
 * density, regularisation, the closing steps of training and the text dump. Tests write mu and
 * sigma directly and then call the step under test, comparing with closed forms of small matrices.
 * Derived values are cached, so precomputeDenominator has to run before a density is asked for. A
 * covariance that cannot be factorised is checked both where it must throw and where it is turned
 * into a floor value.
 */
#include "algo/vqsr/MultivariateGaussian.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/Exception.h"

namespace {

std::string dumpText(const MultivariateGaussian& g, const char* prefix) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.dump(f, prefix);
    // Closing the stream brings buf and len up to date, so it has to come before the string is
    // built.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Fills row by row. The iterator is not checked, so v must hold size1 * size2 values.
void setMatrix(ublas::matrix<double>& m, std::initializer_list<double> v) {
    auto it = v.begin();
    for (size_t r = 0; r < m.size1(); ++r)
        for (size_t c = 0; c < m.size2(); ++c) m(r, c) = *it++;
}

TEST(MultivariateGaussian, RandomSigmaDrawsOneDoubleAndOneBooleanPerLowerEntry) {
    for (int D : {1, 2, 4}) {
        SCOPED_TRACE(D);
        JavaUtil::Random rng(5), replica(5);
        MultivariateGaussian g(D);
        g.initializeRandomSigma(rng);
        // nextDouble takes two generator steps and nextBoolean one, hence 3 per entry: D = 4 has
        // 10 lower entries and 30 steps. A step moves the state alike for any bit count, so
        // next(1) can stand in for both.
        for (int i = 0; i < 3 * D * (D + 1) / 2; ++i) replica.next(1);
        EXPECT_EQ(rng.state(), replica.state());
        // L L^T: symmetric, and it factorises.
        for (int r = 0; r < D; ++r)
            for (int c = 0; c < D; ++c) EXPECT_EQ(g.sigma(r, c), g.sigma(c, r));
        EXPECT_NO_THROW(g.invertSigma());
    }
}

TEST(MultivariateGaussian, RandomSigmaOfOneDimensionIsTheSquaredDraw) {
    JavaUtil::Random rng(11), replica(11);
    MultivariateGaussian g(1);
    g.initializeRandomSigma(rng);
    const double u = replica.nextDouble();
    // The double is drawn before the sign. The factor's size lies in [0.55, 1.8), so sigma lies
    // between 0.3025 and 3.24 and is never zero. The sign cancels in the square but its draw still
    // counts.
    const double l = (1.25 * u + 0.55) * (replica.nextBoolean() ? -1 : 1);
    EXPECT_DOUBLE_EQ(g.sigma(0, 0), l * l);
}

TEST(MultivariateGaussian, InverseIsFullAndSymmetric) {
    MultivariateGaussian g(3);
    setMatrix(g.sigma, {4, 1, 0.5, 1, 3, 0.25, 0.5, 0.25, 2});
    g.invertSigma();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += g.sigma(r, k) * g.cachedSigmaInverse(k, c);
            EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-14);
            // Exact equality: the two triangles must hold the same bits, not merely values that
            // agree after rounding.
            EXPECT_EQ(g.cachedSigmaInverse(r, c), g.cachedSigmaInverse(c, r));
        }
        // The row pointers point into the storage of cachedSigmaInverse, so resizing or replacing
        // that matrix would leave them stale.
        EXPECT_EQ(g.sigmaInverseRows[r], &g.cachedSigmaInverse(r, 0));
    }
    // det = 4(6 - 1/16) - 1(2 - 1/8) + 0.5(1/4 - 3/2)
    const double det = 4 * (6 - 0.0625) - (2 - 0.125) + 0.5 * (0.25 - 1.5);
    // The expansion comes to 23.75 - 1.875 - 0.625 = 21.25.
    EXPECT_NEAR(g.determinant(), det, 1e-12);
    // The flag picks the base: false gives the natural logarithm, true gives log10.
    EXPECT_NEAR(g.logDeterminant(false), std::log(det), 1e-13);
    EXPECT_NEAR(g.logDeterminant(true), std::log10(det), 1e-13);
}

TEST(MultivariateGaussian, NonPositiveDefiniteCovarianceIsARuntimeError) {
    MultivariateGaussian g(2);
    // Symmetric but indefinite: the second pivot is 1 - 2 * 2 = -3, which is why the factorisation
    // below reports info = 2.
    setMatrix(g.sigma, {1, 2, 2, 1});
    try {
        g.invertSigma();
        FAIL() << "no exception";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Singular matrix");
    }
    // A failed inversion must leave sigma as it was.
    EXPECT_EQ(g.sigma(0, 1), 2.0);
    testing::internal::CaptureStderr();
    // Unlike invertSigma, this does not throw: it reports to stderr and returns the log of the
    // smallest normal double, a finite value.
    EXPECT_EQ(g.logDeterminant(true), std::log10(DBL_MIN));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cholesky factorization failed (info = 2)\n");
    EXPECT_THROW(g.precomputeDenominator(), RuntimeError);
}

TEST(MultivariateGaussian, DensityIsTheNormalLog10Density) {
    MultivariateGaussian g(2);
    g.mu(0) = 1;
    g.mu(1) = -1;
    setMatrix(g.sigma, {2, 0.5, 0.5, 1});
    g.precomputeDenominator();
    const double x[2] = {0.5, 0.25};
    // Closed form for 2x2: det 1.75, inverse [1 -0.5; -0.5 2] / 1.75.
    const double d0 = -0.5, d1 = 1.25;
    // The numerator is 0.25 + 0.625 + 3.125 = 4, so q is 4 / 1.75, about 2.286. Dividing by ln 10
    // on the next line turns the natural log density into log10.
    const double q = (d0 * d0 * 1 - 2 * 0.5 * d0 * d1 + 2 * d1 * d1) / 1.75;
    const double expect = (-std::log(2 * M_PI) - 0.5 * std::log(1.75) - 0.5 * q) / std::log(10);
    EXPECT_NEAR(g.evaluateDatumLog10(x), expect, 1e-14);
}

TEST(MultivariateGaussian, RegularizeOneDimensionTriesOnce) {
    MultivariateGaussian g(1);
    g.probSum = 1;
    g.sigma(0, 0) = 0;
    EXPECT_FALSE(g.regularizeSigma(1e-4));
    EXPECT_EQ(g.sigma(0, 0), 1e-4);
    // Still negative after the one step: the closing inversion fails.
    g.sigma(0, 0) = -1;
    // One step lifts -1 to -0.9999 and there is no second try. The changed sigma stays in place
    // after the throw.
    EXPECT_THROW(g.regularizeSigma(1e-4), RuntimeError);
    EXPECT_EQ(g.sigma(0, 0), -1 + 1e-4);
}

TEST(MultivariateGaussian, ComponentWithoutDataInMaximumLikelihoodMode) {
    BayesianMultivariateGaussian g(2);
    const ublas::vector<double> m0 = ublas::zero_vector<double>(2);
    const ublas::matrix<double> w0 = ublas::zero_matrix<double>(2, 2);
    // Nothing is accumulated between the reset and the two finish calls, so they see a component
    // without data. finishMean comes first, then finishSigma.
    g.resetAccumulators(3, true);
    g.finishMean(3, m0, 0);
    g.finishSigma(3, m0, w0, true, 0, 0, 0);
    EXPECT_EQ(g.probSum, 1e-10);
    EXPECT_EQ(g.mu(0), 0);
    EXPECT_EQ(g.sigma(1, 1), 0);
    // Adds 1e-4 to the zero diagonal, which makes the matrix invertible; off-diagonal entries stay
    // 0.
    EXPECT_TRUE(g.regularizeSigma(1e-4));
    EXPECT_EQ(g.probSum, 1e-10);
    EXPECT_EQ(g.sigma(0, 0), 1e-4);
    EXPECT_EQ(g.sigma(1, 1), 1e-4);
    EXPECT_EQ(g.sigma(0, 1), 0);
}

TEST(MultivariateGaussian, ComponentWithoutDataInVariationalModeKeepsItsPriors) {
    BayesianMultivariateGaussian g(2);
    ublas::vector<double> m0(2);
    m0(0) = 0.5;
    m0(1) = -2;
    const ublas::matrix<double> w0 = ublas::identity_matrix<double>(2) * 0.005;
    g.resetAccumulators(2, false);
    g.finishMean(2, m0, 1.0);
    // The last three arguments are the priors that end up in hp_b, hp_lambda and hp_a, in that
    // order. The data weigh just 1e-10, so mean and covariance stay within 1e-9 of m0 and w0, and
    // each hyperparameter is its prior plus 1e-10.
    g.finishSigma(2, m0, w0, false, 1.0, 0.001, 20);
    EXPECT_EQ(g.probSum, 1e-10);
    EXPECT_NEAR(g.mu(0), 0.5, 1e-9);
    EXPECT_NEAR(g.mu(1), -2, 1e-9);
    EXPECT_NEAR(g.sigma(0, 0), 0.005, 1e-9);
    EXPECT_NEAR(g.sigma(0, 1), 0, 1e-9);
    EXPECT_EQ(g.hp_a, 1e-10 + 20);
    EXPECT_EQ(g.hp_b, 1e-10 + 1.0);
    EXPECT_EQ(g.hp_lambda, 1e-10 + 0.001);
}

TEST(MultivariateGaussian, DumpFormat) {
    MultivariateGaussian g(2);
    g.mu(0) = 1.5;
    g.mu(1) = -0.25;
    setMatrix(g.sigma, {2, 0.5, 0.5, 1});
    g.hp_a = 20;
    g.hp_b = 1;
    g.hp_lambda = 0.001;
    g.probSum = 0.5;
    // det is worked out for the dump (2 * 1 - 0.5 * 0.5 = 1.75), while cachedDenomLog10 is still 0
    // because precomputeDenominator has not run.
    EXPECT_EQ(dumpText(g, "    "),
              "    hp_a = 20, hp_b = 1, hp_lambda = 0.001, probSum = 0.5, cachedDenomLog10 = 0, det = 1.75\n"
              "    mu = [ 1.500000\t-0.250000 ]\n"
              "    sigma = 2.000000\t0.500000\n"
              "            0.500000\t1.000000\n");
}

TEST(MultivariateGaussian, DeterminantSignFollowsPivots) {
    MultivariateGaussian g(2);
    // The first pivot is 0, so elimination has to exchange the rows, and that one exchange turns
    // the product 1 * 1 into -1. The matrix is not positive definite, so a Cholesky factor could
    // not give this value.
    setMatrix(g.sigma, {0, 1, 1, 0});
    EXPECT_EQ(g.determinant(), -1.0);
}

}  // namespace
