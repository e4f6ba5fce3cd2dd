#include "algo/cnv/common/MTRandom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

std::vector<double> draws(MTRandom& rng, int n) {
    std::vector<double> out(n);
    for (double& u : out) u = rng.random();
    return out;
}

TEST(MTRandomTest, SameSeedSameDraws) {
    MTRandom a(1234), b(1234), c(1235);
    const auto da = draws(a, 1300);
    EXPECT_EQ(da, draws(b, 1300));
    EXPECT_NE(da, draws(c, 1300));
    for (double u : da) {
        EXPECT_GT(u, 0);
        EXPECT_LT(u, 1);
    }
}

TEST(MTRandomTest, ReseedRightAfterConstructionChangesNothing) {
    MTRandom a(25), b(25);
    b.reseed(-1);
    EXPECT_EQ(draws(a, 700), draws(b, 700));
    MTRandom c(7);
    c.reseed(25);
    MTRandom d(25);
    EXPECT_EQ(draws(c, 700), draws(d, 700));
}

TEST(MTRandomTest, ReseedKeepsThePosition) {
    // After 10 draws a reseed refills the state but keeps the position, so the
    // draws do not restart the fresh sequence.
    MTRandom a(25), fresh(25);
    draws(a, 10);
    a.reseed();
    const auto after = draws(a, 700);
    const auto start = draws(fresh, 700);
    EXPECT_NE(after[0], start[0]);
    // The 614 untwisted words state[10...623] come first; then the refilled
    // state twists exactly as the fresh instance's did at its first draw.
    EXPECT_EQ(std::vector<double>(after.begin() + 614, after.end()),
              std::vector<double>(start.begin(), start.begin() + 700 - 614));
}

TEST(MTRandomTest, TemperedZeroIsNotZero) {
    EXPECT_EQ(MTRandom::toUnit(0), 1.1641532185403984e-10);
    EXPECT_EQ(MTRandom::toUnit(1), 0x1.0p-32);
    EXPECT_LT(MTRandom::toUnit(0xFFFFFFFFu), 1.0);
}

// Segmentation tests in this binary draw from the global generator, and
// reseeding keeps the position: a fresh process shows the start-up state.
TEST(MTRandomTest, GlobalInstanceIsSeededWith25) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MTRandom ref(25);
            MTRandom& g = MTRandom::global();
            const bool fresh = draws(g, 5) == draws(ref, 5);
            g.reseed(25);
            ref.reseed(25);
            exit(fresh && &g == &MTRandom::global() && draws(g, 5) == draws(ref, 5) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
