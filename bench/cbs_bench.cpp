// Circular binary segmentation kernels: the full and hybrid maximal
// statistics, one segmentation at the defaults, and the stopping-boundary
// table the permutation test reads.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "algo/cnv/segment/CBSSegment.h"
#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/segment/MaxStatistic.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/segment/StoppingBoundaries.h"

namespace {

// Five steps and seeded noise, centred.
std::vector<double> stepped(int n) {
    // The seed is fixed, so a given n yields the same signal on each call.
    MTRandom noise(11);
    const double steps[] = {0.0, 0.8, -0.6, 1.2, 0.3, -0.9};
    std::vector<double> v(static_cast<size_t>(n));
    double mean = 0.0;
    for (int i = 0; i < n; ++i) {
        // The index splits the signal into six nearly equal runs: with n = 1000, i = 166 still
        // gives step 0 and i = 167 gives step 1. Subtracting 1.5 centres the sum of three draws if
        // each is uniform between 0 and 1.
        v[static_cast<size_t>(i)] = steps[i * 6 / n] + 0.4 * (noise.random() + noise.random() + noise.random() - 1.5);
        mean += v[static_cast<size_t>(i)];
    }
    mean /= n;
    for (double& x : v) x -= mean;
    return v;
}

// No mean is subtracted here, so the result is the total sum of squares only for centred values,
// as stepped() returns them.
double sumSquares(const std::vector<double>& v) {
    double tss = 0.0;
    for (double x : v) tss += x * x;
    return tss;
}

void BM_FullStatistic(benchmark::State& state) {
    const auto v = stepped(static_cast<int>(state.range(0)));
    const double tss = sumSquares(v);
    // One object serves all iterations, so its construction is not timed.
    cnv::MaxStatistic stat;
    for (auto _ : state) benchmark::DoNotOptimize(stat.full(v.data(), static_cast<int>(v.size()), tss, 2));
}
BENCHMARK(BM_FullStatistic)->Arg(1000)->Arg(10000)->Arg(100000);

// Uses the same signals and sizes as BM_FullStatistic, so the two can be compared size by size.
void BM_HybridStatistic(benchmark::State& state) {
    const auto v = stepped(static_cast<int>(state.range(0)));
    const double tss = sumSquares(v);
    cnv::MaxStatistic stat;
    for (auto _ : state) benchmark::DoNotOptimize(stat.hybrid(v.data(), static_cast<int>(v.size()), tss, 2, 25));
}
BENCHMARK(BM_HybridStatistic)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_Segment20000(benchmark::State& state) {
    Segments owner({}, nullptr);
    owner.setSignal(stepped(20000));
    // Called ahead of the loop with its result unused, which keeps any one-time work of this call
    // out of the timing.
    cnv::stoppingBoundaries(owner.nperm, owner.alpha, owner.eta);
    for (auto _ : state) {
        // The generator is global and moves on as it is used; reseeding makes each iteration start
        // from the same random state.
        MTRandom::global().reseed(25);
        auto leaves = CBSSegment::segment(std::make_unique<CBSSegment>("chr1", &owner, 0, owner.count()));
        benchmark::DoNotOptimize(leaves.size());
    }
}
BENCHMARK(BM_Segment20000)->Unit(benchmark::kMillisecond);

// Calls the build function directly, so each iteration pays for a complete table.
void BM_BoundaryTableDefaults(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(cnv::buildStoppingBoundaries(10000, 0.01, 0.05));
}
BENCHMARK(BM_BoundaryTableDefaults)->Unit(benchmark::kMillisecond);

}  // namespace
