// Match lengths over packed bases: equal and unequal offsets modulo 32, the
// junction test as the clip matchers call it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "algo/DIze/junction/PackedBases.h"
#include "algo/DIze/junction/PackedMatch.h"

namespace {

// Owns one pair of packed sequences; the benchmarks hand raw pointers from these vectors to the
// match functions.
struct Pair {
    std::vector<BASE_BIN_TYPE> p, q;
};

// Two copies of 4,096 random bases, q moved by `shift` bases.
const Pair& pairFor(int shift) {
    // Built once per shift and kept until exit, so a shift must lie in 0 to 63. The fixed seed
    // gives p the same bases for each shift.
    static std::vector<Pair> pairs(64);
    Pair& pr = pairs[size_t(shift)];
    if (pr.p.empty()) {
        std::mt19937 rng(1);
        const int n = 4096;
        std::vector<int> bases(size_t(n + 64));
        for (int& b : bases) b = int(rng() & 3);
        pr.p.assign(packedWords(size_t(n + 64)), 0);
        pr.q.assign(packedWords(size_t(n + 64)), 0);
        for (int i = 0; i < n + 64; ++i) setPackedBase(pr.p.data(), i, bases[size_t(i)]);
        // q[i] equals p[i + shift]. For shift 13, q is filled up to index 4146 and its last 13
        // bases keep the zero from assign, beyond the ranges compared below.
        for (int i = 0; i + shift < n + 64; ++i) setPackedBase(pr.q.data(), i, bases[size_t(i + shift)]);
    }
    return pr;
}

void BM_ForwardMatch(benchmark::State& state) {
    const int shift = int(state.range(0)), len = int(state.range(1));
    const Pair& pr = pairFor(shift);
    for (auto _ : state) benchmark::DoNotOptimize(forwardMatchLength(pr.p.data(), 0, shift, pr.q.data(), 0, len));
    state.SetItemsProcessed(int64_t(state.iterations()) * len);
}
BENCHMARK(BM_ForwardMatch)->ArgsProduct({{0, 13}, {40, 150, 4000}});

void BM_BackwardMatch(benchmark::State& state) {
    const int shift = int(state.range(0)), len = int(state.range(1));
    const Pair& pr = pairFor(shift);
    // The last indices name the same source base: for shift 13 and len 40 they are 52 in p and 39
    // in q.
    for (auto _ : state)
        benchmark::DoNotOptimize(backwardMatchLength(pr.p.data(), 0, shift + len - 1, pr.q.data(), len - 1, len));
    state.SetItemsProcessed(int64_t(state.iterations()) * len);
}
BENCHMARK(BM_BackwardMatch)->ArgsProduct({{0, 13}, {40, 150, 4000}});

void BM_PartialMatch(benchmark::State& state) {
    const int shift = int(state.range(0));
    const Pair& pr = pairFor(shift);
    int s1, s2, ov, o1, o2;
    // Both lengths stop at the same source base: with shift 13, p ends at 150 and q at 137.
    for (auto _ : state)
        benchmark::DoNotOptimize(checkPartialMatch2(pr.p.data(), 150, 0, pr.q.data(), 150 - shift, shift, s1, s2, ov, 50,
                                                    75, 60, 5, o1, o2));
}
BENCHMARK(BM_PartialMatch)->Arg(0)->Arg(13);

}  // namespace
