// Kernel segmentation of allele fractions: the seeded subsample draws, the
// reduced features reproducing the kernel matrix, and change points found
// where the fraction shifts.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/onco/contamination/KernelSegmentation.h"
#include "base/math/JavaRandom.h"

namespace {

// depth must not be zero, because the fraction is alt divided by depth.
struct Site {
    int alt;
    int depth;
};

// Folded alt fraction under a Gaussian kernel of variance 0.025.
class FractionSegmentation : public KernelSegmentation<Site> {
public:
    // The value is 1 for equal folded fractions and falls with their distance. For 0.5 against 0.3
    // the squared distance 0.04 over 0.05 gives exp(-0.8), about 0.45.
    double kernel(const Site& a, const Site& b) const override {
        const double d = folded(a) - folded(b);
        return std::exp(-d * d / (2 * 0.025));
    }
    // Folding makes the two alleles interchangeable: 48 of 60 is 0.8 and folds to 0.2, the same as
    // 12 of 60.
    static double folded(const Site& s) {
        const double m = double(s.alt) / s.depth;
        return m > 0.5 ? 1 - m : m;
    }
};

// The generator is passed by reference and moves on with every call, so the order of the calls in
// a test decides its data.
std::vector<Site> sites(std::mt19937& rng, int count, double fraction, int depth = 60) {
    std::binomial_distribution<int> draw(depth, fraction);
    std::vector<Site> out;
    for (int i = 0; i < count; ++i) out.push_back(Site{draw(rng), depth});
    return out;
}

TEST(JavaRandomNextInt, SeededDraws) {
    JavaUtil::Random r(1216);
    EXPECT_EQ(r.nextInt(150), 137);
    EXPECT_EQ(r.nextInt(150), 126);
    EXPECT_EQ(r.nextInt(150), 26);
    EXPECT_EQ(r.nextInt(150), 47);
    EXPECT_EQ(r.nextInt(150), 0);
    // A power-of-two bound takes the high bits of the draw, other bounds take a remainder, so the
    // same seed is checked on both paths.
    JavaUtil::Random p(1216);
    EXPECT_EQ(p.nextInt(128), 82);
    EXPECT_EQ(p.nextInt(128), 13);
    EXPECT_EQ(p.nextInt(128), 0);
}

TEST(KernelSegmentation, ShortSeriesIsOneSegment) {
    std::mt19937 rng(5);
    FractionSegmentation seg;
    seg.segmentSeries(sites(rng, 99, 0.5));
    ASSERT_EQ(seg.segments.size(), 1u);
    EXPECT_EQ(seg.segments[0].start, 0);
    // end is exclusive, so 99 sites run from 0 to 99. The empty features show that the kernel
    // reduction was skipped.
    EXPECT_EQ(seg.segments[0].end, 99);
    EXPECT_TRUE(seg.features.empty());
    // The object is reused: the segment of the previous call must be gone, and an empty series
    // gives none.
    seg.segmentSeries({});
    EXPECT_TRUE(seg.segments.empty());
}

TEST(KernelSegmentation, FeaturesReproduceTheKernelMatrix) {
    std::mt19937 rng(7);
    std::vector<Site> points = sites(rng, 50, 0.45);
    const std::vector<Site> more = sites(rng, 50, 0.2);
    points.insert(points.end(), more.begin(), more.end());
    FractionSegmentation seg;
    // computeReducedFeatures is called directly here, so the data, the size and the seeded
    // generator have to be set by hand first.
    seg.data = points;
    seg.n = 100;
    seg.subsample_size = 100;  // all points, in order: no draws
    seg.random.setSeed(seg.seed);
    const uint64_t state = seg.random.state();
    seg.computeReducedFeatures();
    EXPECT_EQ(seg.random.state(), state);
    for (size_t k = 1; k < seg.singular_values.size(); ++k)
        EXPECT_LE(seg.singular_values[k], seg.singular_values[k - 1]);
    double worst = 0;
    for (size_t i = 0; i < 100; ++i)
        for (size_t j = 0; j < 100; ++j) {
            // The dot product of two sites' feature vectors should give back their kernel value.
            double f = 0;
            for (size_t l = 0; l < 100; ++l) f += seg.feature(int32_t(i))[l] * seg.feature(int32_t(j))[l];
            worst = std::max(worst, std::fabs(f - seg.kernel(points[i], points[j])));
        }
    EXPECT_LT(worst, 1e-4);
    // With one point more the subsample is 100 seeded draws.
    points.push_back(Site{10, 60});
    seg.data = points;
    seg.n = 101;
    seg.random.setSeed(seg.seed);
    seg.computeReducedFeatures();
    // The seed must equal seg.seed. Equal end states show that the subsample took 100 draws with
    // the bound 101.
    JavaUtil::Random replay(1216);
    for (int i = 0; i < 100; ++i) replay.nextInt(101);
    EXPECT_EQ(seg.random.state(), replay.state());
}

TEST(KernelSegmentation, FindsTheShiftOfTheFraction) {
    std::mt19937 rng(11);
    std::vector<Site> points = sites(rng, 300, 0.5);
    const std::vector<Site> low = sites(rng, 300, 0.3);
    points.insert(points.end(), low.begin(), low.end());
    FractionSegmentation seg;
    seg.segmentSeries(points);
    ASSERT_EQ(seg.segments.size(), 2u);
    EXPECT_EQ(seg.segments[0].start, 0);
    EXPECT_NEAR(seg.segments[0].end, 300, 5);
    EXPECT_EQ(seg.segments[1].start, seg.segments[0].end);
    EXPECT_EQ(seg.segments[1].end, 600);
    ASSERT_EQ(seg.changepoints.size(), 1u);
    // A change point is the last index of the left segment: 299 would give an end of 300.
    EXPECT_EQ(seg.changepoints[0] + 1, seg.segments[0].end);

    // A flat series keeps one segment, whatever the candidates were.
    seg.segmentSeries(sites(rng, 400, 0.4));
    EXPECT_EQ(seg.segments.size(), 1u);
}

}  // namespace
