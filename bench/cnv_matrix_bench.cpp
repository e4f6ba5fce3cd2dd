// The copy-number matrix kernels at panel-of-normals shapes: the fused
// multiply-add product, and the thin decomposition with its pseudo-inverse.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "algo/cnv/common/Matrix.h"
#include "algo/cnv/common/SvdMatrix.h"

namespace {

std::vector<double> randomValues(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d;
    std::vector<double> v(n);
    for (double& x : v) x = d(rng);
    return v;
}

// targets x eigen-samples times eigen-samples x samples, as the tangent
// normalisation multiplies the reduced panel by the projection coefficients.
void BM_CnvMultiply(benchmark::State& state) {
    const int targets = static_cast<int>(state.range(0)), k = 20, samples = 8;
    cnv::ColumnMajorMatrix a(targets, k, randomValues(static_cast<size_t>(targets) * k, 1));
    cnv::RowMajorMatrix b(k, samples, randomValues(static_cast<size_t>(k) * samples, 2));
    cnv::RowMajorMatrix r(targets, samples);
    for (auto _ : state) {
        a.multiply(b, r);
        benchmark::DoNotOptimize(r.data().data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * targets * k * samples);
}
BENCHMARK(BM_CnvMultiply)->Arg(2000)->Arg(20000);

void BM_CnvSvdInverse(benchmark::State& state) {
    const int targets = static_cast<int>(state.range(0)), samples = 40;
    const std::vector<double> a = randomValues(static_cast<size_t>(targets) * samples, 3);
    for (auto _ : state) {
        cnv::svdMatrix svd(targets, samples);
        std::vector<double> work = a;
        if (!svd.decompose(work.data(), 'S', 'S', false)) state.SkipWithError("decomposition failed");
        svd.calcInverse();
        svd.calcLowRank(0);
        benchmark::DoNotOptimize(svd.inverse.data());
    }
}
BENCHMARK(BM_CnvSvdInverse)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
