// Both local assemblers on realistic active regions: a 300-base region with
// 100 bases of padding on either side, 150-base reads at 30x and 300x drawn
// (0.5% substitutions) from two haplotypes (a het SNP and a het 3-base
// deletion), with and without a 20-copy CA repeat in the region. Reports
// regions per second and the peak heap bytes one region needs (live bytes
// above the level before the call, counted by a replaced operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

namespace {
std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};
constexpr size_t kHeader = 16;  // keeps the block 16-byte aligned
}  // namespace

void* operator new(size_t n) {
    char* p = static_cast<char*>(std::malloc(n + kHeader));
    if (!p) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(p) = n;
    const long live = g_live.fetch_add(long(n)) + long(n);
    long peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p + kHeader;
}
// The block comes from malloc in the replaced operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (!p) return;
    char* b = static_cast<char*>(p) - kHeader;
    g_live.fetch_sub(long(*reinterpret_cast<size_t*>(b)));
    std::free(b);
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

struct Region {
    std::string ref;
    std::deque<std::string> store;
    GRAPH::ReadSequenceList list{10, 0};
    Haplotype hap;

    Region(int depth, bool str) {
        std::mt19937 rng(30);
        for (int i = 0; i < 500; ++i) ref += "ACGT"[rng() % 4];
        if (str)
            for (int i = 0; i < 20; ++i) ref.replace(size_t(230 + 2 * i), 2, "CA");
        std::string alt = ref;
        alt[200] = alt[200] == 'A' ? 'C' : 'A';
        alt.erase(320, 3);
        hap.bases = ref.c_str();
        hap.length = ref.size();
        hap.loc.contigName = "chr1";
        hap.loc.start = 10000;
        hap.loc.stop = 10000 + int(ref.size());
        hap.isRef = true;
        hap.cigar.add(uint32_t(ref.size()), CigarOperator::M);
        list.add("ref", GRAPH::UNNAMED_SAMPLE, ref.c_str(), 0, int(ref.size()), 1, true, 0, int(ref.size()));
        const int reads = depth * int(ref.size()) / 150;
        for (int r = 0; r < reads; ++r) {
            const std::string& h = rng() % 2 ? ref : alt;
            std::string s = h.substr(rng() % (h.size() - 149), 150);
            for (char& b : s)
                if (rng() % 200 == 0) b = "ACGT"[rng() % 4];
            store.push_back(s);
            list.add("r", "s", store.back().c_str(), 0, 150, 1, false, 0, 150);
            list.countSequence(150);
        }
    }
};

template <class Run>
void runRegions(benchmark::State& state, Run run) {
    const Region region(int(state.range(0)), state.range(1) != 0);
    long peak = 0;
    for (auto _ : state) {
        const long base = g_live.load();
        g_peak.store(base);
        AssemblyResultSet result;
        run(region, result);
        benchmark::DoNotOptimize(result.haplotypes().data());
        peak = std::max(peak, g_peak.load() - base);
    }
    state.counters["regions/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_bytes"] = double(peak);
}

void BM_ReadThreading(benchmark::State& state) {
    static const std::vector<int> sizes{10, 25};
    runRegions(state, [](const Region& r, AssemblyResultSet& result) {
        HCLocalAssembler a;
        a.kmerSizes = &sizes;
        a.runLocalAssembly_(r.list, r.hap, result);
    });
}

void BM_MultiKmer(benchmark::State& state) {
    runRegions(state, [](const Region& r, AssemblyResultSet& result) {
        MultiKmerAssembler a;
        a.minKmerSize = 10;
        a.maxHapCnt = 16;
        a.setParam(MultiKmerAssembler::PruneParam(), int(r.list.count) * 150 / int(r.ref.size()), -1);
        a.runLocalAssembly_(r.list, r.hap, result);
    });
}

// {depth, with the repeat}
BENCHMARK(BM_ReadThreading)->Args({30, 0})->Args({30, 1})->Args({300, 0})->Args({300, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiKmer)->Args({30, 0})->Args({30, 1})->Args({300, 0})->Args({300, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
