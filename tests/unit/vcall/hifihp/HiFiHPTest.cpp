// The Poisson fallback of the repeat-length caller and the PairHMM indel-cap
// fit of the repeat-length simulation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algo/vcall/hifihp/HiFiHP.h"

namespace {

// log10 of the Poisson probability of k events at rate mu, from lgamma.
double poissonLog10(int k, double mu) { return (k * std::log(mu) - mu - std::lgamma(k + 1.0)) / std::log(10.0); }

TEST(RepeatFallbackTest, PoissonErrorCountWeighedByTheBaseError) {
    struct Case {
        int observed, trueCount, qual;
        double lambda;
    } cases[] = {{10, 10, 30, 0.01}, {9, 10, 30, 0.01}, {13, 10, 20, 0.05}, {2, 12, 40, 0.1}, {7, 7, 0, 0.02}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.observed);
        const double mu = c.trueCount * c.lambda;
        const double logw = poissonLog10(std::abs(c.observed - c.trueCount), mu);
        const double w = std::pow(10.0, logw);
        const double eps = std::pow(10.0, -c.qual / 10.0);
        const double expect = eps * std::log10(1 - w) + (1 - eps) * logw;
        EXPECT_NEAR(repeatFallbackLog10(c.observed, c.trueCount, c.qual, c.lambda), expect, 1e-9);
    }
    // No qualities (255) and any quality above 127 use the value at 127.
    EXPECT_EQ(repeatFallbackLog10(9, 10, 255, 0.01), repeatFallbackLog10(9, 10, 127, 0.01));
    EXPECT_EQ(repeatFallbackLog10(9, 10, 200, 0.01), repeatFallbackLog10(9, 10, 127, 0.01));
    // A true count of 0 has no error count but 0: the read is not finite.
    EXPECT_FALSE(std::isfinite(repeatFallbackLog10(0, 0, 30, 0.01)));
}

class RepeatLengthSimulationTest : public ::testing::Test {
protected:
    RepeatLengthSimulation sim{"CA", 8, 5, 11};
};

TEST_F(RepeatLengthSimulationTest, ReadsAndHaplotype) {
    ASSERT_EQ(sim.reads.size(), 7u);
    ASSERT_EQ(sim.alleles.size(), 1u);
    EXPECT_EQ(sim.texts[3], "012345CACACACACACACACA543210");
    EXPECT_EQ(std::string(sim.alleles[0].bases, size_t(sim.alleles[0].length)), sim.texts[3]);
    EXPECT_EQ(sim.quals.size(), 11u * 2 + 12);
    for (size_t i = 0; i < sim.reads.size(); ++i) {
        EXPECT_EQ(sim.clips[i].read, &sim.reads[i]);
        EXPECT_EQ(sim.clips[i].eoff, int(sim.texts[i].size()));
        EXPECT_EQ(sim.reads[i].getQuals()[0], 40);
    }
}

TEST_F(RepeatLengthSimulationTest, DistributionOfObservedCounts) {
    std::vector<double> d{42};
    for (auto caps : {std::make_pair(9, 40), std::make_pair(40, 255), std::make_pair(255, 9)}) {
        EXPECT_FALSE(sim.distribution(caps.first, caps.second, d));
        EXPECT_EQ(d, std::vector<double>{42});
    }
    ASSERT_TRUE(sim.distribution(40, 40, d));
    ASSERT_EQ(d.size(), 7u);
    double sum = 0;
    for (double v : d) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    // the true count is the most likely; farther counts less so
    for (size_t k = 0; k < d.size(); ++k)
        if (k != 3) {
            EXPECT_LT(d[k], d[3]) << k;
        }
    EXPECT_LT(d[1], d[2]);
    EXPECT_LT(d[5], d[4]);
    // lower caps make length errors more likely
    std::vector<double> loose;
    ASSERT_TRUE(sim.distribution(15, 15, loose));
    EXPECT_GT(loose[2] + loose[4], d[2] + d[4]);
}

TEST_F(RepeatLengthSimulationTest, FitMovesTheCapsTowardTheTarget) {
    std::vector<double> target;
    ASSERT_TRUE(sim.distribution(20, 25, target));
    int ins = 23, del = 22;
    sim.fitIndelCaps(ins, del, target);
    EXPECT_EQ(ins, 20);
    EXPECT_EQ(del, 25);

    // A target that differs only at the true count leaves the caps.
    std::vector<double> same;
    ASSERT_TRUE(sim.distribution(30, 30, same));
    same[3] = 0.5;
    ins = del = 30;
    sim.fitIndelCaps(ins, del, same);
    EXPECT_EQ(std::make_pair(ins, del), std::make_pair(30, 30));

    // Start caps outside 10..254: error 0, no move; at 10 never 9.
    ins = 9;
    del = 30;
    sim.fitIndelCaps(ins, del, target);
    EXPECT_EQ(std::make_pair(ins, del), std::make_pair(9, 30));
    std::vector<double> low;
    ASSERT_TRUE(sim.distribution(10, 10, low));
    ins = del = 10;
    sim.fitIndelCaps(ins, del, low);
    EXPECT_EQ(std::make_pair(ins, del), std::make_pair(10, 10));
}

}  // namespace
