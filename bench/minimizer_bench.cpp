// Minimizer kernels: sketching reads one after another into one reused
// output, sketching a long haplotype, and building the index of a set of
// haplotypes.
#include "algo/assembler/minimizer/MinimerIndex.h"

#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vector>

using namespace MinimizerAligner;

namespace {

std::string randomBases(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[g() % 4];
    return s;
}

// 1024 reads of 150 bases; args: w, k, hpc.
void BM_SketchReads(benchmark::State& state) {
    Param p;
    p.w = int32_t(state.range(0));
    p.k = int32_t(state.range(1));
    p.hpc = state.range(2) != 0;
    const std::string bases = randomBases(1024 * 150, 3);
    std::vector<Minimizer> out;
    for (auto _ : state) {
        size_t total = 0;
        for (size_t r = 0; r < 1024; ++r) {
            sketch(bases.data() + r * 150, 150, p, uint32_t(r), out);
            total += out.size();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bases.size()));
}
BENCHMARK(BM_SketchReads)->Args({11, 23, 0})->Args({10, 15, 1})->Args({5, 4, 0});

void BM_SketchHaplotype(benchmark::State& state) {
    const std::string bases = randomBases(size_t(state.range(0)), 5);
    const Param p;
    std::vector<Minimizer> out;
    for (auto _ : state) {
        sketch(bases.data(), int32_t(bases.size()), p, 0, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bases.size()));
}
BENCHMARK(BM_SketchHaplotype)->Arg(1 << 20);

// Haplotypes of 5,000 bases in pairs differing by a few bases, with a
// shared repeat so that the multi index has windows to index.
void BM_IndexBuild(benchmark::State& state) {
    Param p;
    p.max_occ = 8;
    const std::string repeat = randomBases(300, 9);
    std::vector<std::vector<Minimizer>> sketches;
    std::mt19937 g(7);
    for (int h = 0; h < int(state.range(0)); ++h) {
        std::string s = randomBases(5000, uint32_t(h / 2));
        s.replace(2000, repeat.size(), repeat);
        s[g() % s.size()] = 'A';
        sketches.emplace_back();
        sketch(s.data(), int32_t(s.size()), p, uint32_t(h), sketches.back());
    }
    for (auto _ : state) {
        MinimerIndex idx;
        for (size_t h = 0; h < sketches.size(); ++h) idx.addSequence(int32_t(h), "hap", 5000, sketches[h]);
        idx.build(p);
        benchmark::DoNotOptimize(idx.single_index.size());
    }
}
BENCHMARK(BM_IndexBuild)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
