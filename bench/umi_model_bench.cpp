// UMI error models: building the base model's pair table, scoring families
// with the branch-tree model, and position lookups of the training sites.
#include "algo/umi/UmiBranchTreeModel.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

using namespace UMI_MODEL;

namespace {

// The 1,048,576 pair cells with their singles.
void BM_InitLookupTableWithPairs(benchmark::State& state) {
    SimpleBaseErrorModelWithLookupTable m;
    for (auto _ : state) {
        m.initLookupTable(0, true, 1e-3);
        benchmark::DoNotOptimize(m.table_buf.get());
    }
}
BENCHMARK(BM_InitLookupTableWithPairs)->Unit(benchmark::kMillisecond);

const PCRAsBranchTreeBaseErrorModel& branchModel() {
    static PCRAsBranchTreeBaseErrorModel* m = [] {
        auto* x = new PCRAsBranchTreeBaseErrorModel();
        const double r[8] = {1e-3, 6e-4, 4e-4, 3e-4, 2e-4, 1.5e-4, 1e-4, 8e-5};
        x->setup(0, r, 8);
        return x;
    }();
    return *m;
}

// Families of state.range(0) readings, a fifth of them on a second base; 64
// families per batch so the data is not one cached family.
void BM_BranchTreeApplySingles(benchmark::State& state) {
    const auto& m = branchModel();
    const int n = (int)state.range(0);
    std::mt19937 rng(7);
    std::vector<std::vector<bq_t>> families(64);
    for (auto& f : families)
        for (int i = 0; i < n; ++i)
            f.push_back({(int8_t)(rng() % 5 == 0 ? rng() % 4 : 0), (uint8_t)(2 + rng() % 40)});
    double lik[4];
    size_t k = 0;
    for (auto _ : state) {
        lik[0] = lik[1] = lik[2] = lik[3] = 1.0;
        m.applySingles(families[k++ & 63], lik);
        benchmark::DoNotOptimize(lik);
    }
}
BENCHMARK(BM_BranchTreeApplySingles)->DenseRange(2, 30, 4);

// 1 Mb of training intervals (1,000 of 1 kb with 1 kb gaps); each iteration
// walks 150 consecutive positions as a read's bases do.
void BM_PositionLookup(benchmark::State& state) {
    std::vector<TidInterval> iv;
    for (int i = 0; i < 1000; ++i) iv.push_back({0, i * 2000, i * 2000 + 1000});
    LocusStatWithIterval<DepthCount> stats(iv);
    std::mt19937 rng(3);
    std::vector<int> starts(1024);
    for (int& s : starts) s = (int)(rng() % 2000000);
    size_t k = 0;
    for (auto _ : state) {
        const int s = starts[k++ & 1023];
        int found = 0;
        for (int p = s; p < s + 150; ++p) found += stats.lookup(0, p) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 150);
}
BENCHMARK(BM_PositionLookup);

}  // namespace
