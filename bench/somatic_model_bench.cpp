// The somatic statistics on their hot paths: the cached diploid model over a
// pileup of read bases (reported as bases per second) and the allele log
// odds of one site (reads x alleles, every refit to convergence).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "algo/onco/DiploidLikelihoodModel.h"
#include "algo/onco/SomaticLikelihoodModel.h"

namespace {

void BM_CachedDiploidModel(benchmark::State& state) {
    VarAlleleDiploidModelWithCache model;
    model.init(0.02, 0);
    std::mt19937 g(1);
    const int n = 4096;
    std::vector<uint8_t> bases(n), quals(n);
    for (int i = 0; i < n; ++i) {
        bases[i] = uint8_t(g() % 4);
        quals[i] = uint8_t(g() % 42);
    }
    double sums[kDiploidGenotypes] = {};
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) model.addObservation(1, bases[i], quals[i], sums);
        benchmark::DoNotOptimize(sums);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_CachedDiploidModel);

void BM_AlleleLog10Odds(benchmark::State& state) {
    const size_t nRead = size_t(state.range(0)), nAllele = size_t(state.range(1));
    std::mt19937 g(2);
    std::vector<double> log10(nRead * nAllele);
    for (size_t r = 0; r < nRead; ++r) {
        const size_t home = g() % nAllele;
        for (size_t a = 0; a < nAllele; ++a) log10[r * nAllele + a] = a == home ? -0.01 * (g() % 50) : -0.05 * (g() % 200);
    }
    std::vector<double> odds;
    for (auto _ : state) {
        SomaticLikelihoodModel::alleleLog10Odds(nRead, nAllele, log10, odds);
        benchmark::DoNotOptimize(odds.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(nRead * nAllele));
}
BENCHMARK(BM_AlleleLog10Odds)->Args({30, 2})->Args({200, 2})->Args({200, 4})->Args({1000, 3});

}  // namespace
