// Haplotype evaluation of one busy region up to its 99,999,999-pair limit:
// R read sequences of 100 bases drawn (1% substitutions) from H candidates
// of 300 bases that differ from one reference by a few substitutions. The
// cover table is one bit per pair (12.5 MB at the limit). Reports pairs per
// second and the table's bytes.
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"

namespace {

struct Region {
    std::vector<std::string> haps;
    std::vector<const char*> ptrs;
    std::deque<std::string> reads;
    GRAPH::ReadSequenceList list{1, 0};

    Region(int nReads, int nHaps) {
        std::mt19937 rng(113);
        std::string ref;
        for (int i = 0; i < 300; ++i) ref += "ACGT"[rng() % 4];
        for (int h = 0; h < nHaps; ++h) {
            std::string s = ref;
            for (int v = 0; v < 4; ++v) s[rng() % s.size()] = "ACGT"[rng() % 4];
            haps.push_back(s);
        }
        for (const std::string& h : haps) ptrs.push_back(h.c_str());
        for (int r = 0; r < nReads; ++r) {
            std::string t = haps[rng() % haps.size()].substr(rng() % 201, 100);
            for (auto& b : t)
                if (rng() % 100 == 0) b = "ACGT"[rng() % 4];
            reads.push_back(t);
            list.add("r", "s", reads.back().c_str(), 0, 100, 1, false, 0, 100);
        }
    }
};

void BM_EvaluateHaps(benchmark::State& state) {
    const Region region(int(state.range(0)), int(state.range(1)));
    std::vector<AssemblerBase::HapCoverInfo> out;
    for (auto _ : state) {
        AssemblerBase::evaluateHaps(region.list, region.ptrs, out);
        benchmark::DoNotOptimize(out.data());
    }
    const double pairs = double(state.range(0)) * double(state.range(1));
    state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["table_bytes"] = double((state.range(0) + 63) / 64 * 8 * state.range(1));
}

BENCHMARK(BM_EvaluateHaps)->Args({1000, 100})->Args({10000, 1000})->Args({10000, 9999})
    ->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
