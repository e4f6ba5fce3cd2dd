/*
 * Times std::sort against parallelSort on identical random 64-bit integers. Each iteration copies
 * the unsorted data back with the timer paused, so neither sort is ever handed its own sorted
 * result. The fixed seed makes runs of one size comparable across both benchmarks and all worker
 * counts.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "base/ParallelSort.h"
#include "base/ThreadCoop.h"

namespace {

std::vector<uint64_t> makeData(size_t n) {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> v(n);
    for (auto& x : v)
        x = rng();
    return v;
}

void BM_StdSort(benchmark::State& state) {
    const std::vector<uint64_t> data = makeData(static_cast<size_t>(state.range(0)));
    std::vector<uint64_t> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = data;
        state.ResumeTiming();
        std::sort(v.begin(), v.end());
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// range(0): elements, range(1): pool workers.
void BM_ParallelSort(benchmark::State& state) {
    const std::vector<uint64_t> data = makeData(static_cast<size_t>(state.range(0)));
    thread_coop pool;
    for (int i = 0; i < state.range(1); ++i)
        pool.startWorker([] {});
    std::vector<uint64_t> v;
    for (auto _ : state) {
        state.PauseTiming();
        v = data;
        state.ResumeTiming();
        parallelSort(&pool, v.begin(), v.end(), [](uint64_t a, uint64_t b) { return a < b; });
        benchmark::DoNotOptimize(v.data());
    }
    pool.stopPool();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_StdSort)->Arg(1000000)->Arg(4000000)->Arg(10000000)->Unit(benchmark::kMillisecond);
// Wall-clock time is used because the main thread's CPU time would leave out work done on the
// pool's threads.
BENCHMARK(BM_ParallelSort)
    ->ArgsProduct({{1000000, 4000000, 10000000}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
