// Long-read SV consensus kernels: one read window aligned to its consensus
// (alignToConsensus, banded from the length difference) and one consensus
// vote over ten aligned windows (updateConsensus), on windows of 1 and 10 kb
// holding a few indels. Windows of 100 kb are left out: the aligner keeps a
// full score matrix even when banded (100 kb squared cells). Reports bases per
// second.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/SvConsensus.h"
#include "readdata/reads/Read.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A read window over the given bases.
struct Window {
    std::string bases;
    Read read;
    AlignedClip clip;
    explicit Window(std::string b) : bases(std::move(b)) {
        read.qname = "w";
        read.bases = reinterpret_cast<const uint8_t*>(bases.data());
        read.len = int32_t(bases.size());
        clip.rc.read = &read;
        clip.rc.soff = 0;
        clip.rc.eoff = read.len;
    }
};

std::string mutate(std::mt19937& rng, std::string s) {
    for (int e = 0; e < 6; ++e) {
        const size_t at = rng() % (s.size() - 40);
        if (e % 2)
            s.insert(at, randomBases(rng, 1 + rng() % 20));
        else
            s.erase(at, 1 + rng() % 20);
    }
    return s;
}

void BM_AlignToConsensus(benchmark::State& state) {
    std::mt19937 rng(3);
    const std::string cons = randomBases(rng, size_t(state.range(0)));
    Window w(mutate(rng, cons));
    for (auto _ : state) {
        alignToConsensus(cons, w.clip, false, true);
        benchmark::DoNotOptimize(w.clip.nMatch);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_UpdateConsensus(benchmark::State& state) {
    std::mt19937 rng(4);
    const std::string hap = randomBases(rng, size_t(state.range(0)));
    SvConsensusCluster cl{mutate(rng, hap), {}};
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 0; i < 10; ++i) {
        windows.push_back(std::make_unique<Window>(mutate(rng, hap)));
        alignToConsensus(cl.first, windows.back()->clip, false, true);
        cl.second.push_back(windows.back()->clip);
    }
    const std::string start = cl.first;
    for (auto _ : state) {
        cl.first = start;
        benchmark::DoNotOptimize(updateConsensus(cl, cl.second, false));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 10);
}

}  // namespace

BENCHMARK(BM_AlignToConsensus)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateConsensus)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
