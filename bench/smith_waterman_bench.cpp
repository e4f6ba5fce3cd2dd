// Smith-Waterman engines on read-versus-haplotype sizes (150 x 300..1000)
// and longer sequences; reports cells per second. Work buffers are reused
// across iterations as they are across alignments on a thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/sw/SWEngine.h"
#include "algo/assembler/sw/SmithWaterman.h"

using namespace SMITHWATERMAN;

namespace {

std::string randomSeq(std::mt19937& rng, int n) {
    std::string s(size_t(n), 'A');
    for (auto& c : s) c = "ACGT"[rng() % 4];
    return s;
}

// A read drawn from the middle of the haplotype with a few edits.
std::string readFrom(std::mt19937& rng, const std::string& hap, int len) {
    std::string r = hap.substr((hap.size() - size_t(len)) / 2, size_t(len));
    for (int k = 0; k < 4; ++k) r[rng() % r.size()] = "ACGT"[rng() % 4];
    r.erase(r.size() / 3, 2);
    r.insert(2 * r.size() / 3, "GA");
    return r;
}

void BM_Align(benchmark::State& state, const char* name, int strategy) {
    std::mt19937 rng(7);
    const int refLen = int(state.range(0)), altLen = int(state.range(1));
    std::string ref = randomSeq(rng, refLen);
    std::string alt = altLen < refLen ? readFrom(rng, ref, altLen) : randomSeq(rng, altLen);
    std::unique_ptr<SWEngine> e(SWEngine::make(name));
    Cigar cigar;
    for (auto _ : state) {
        cigar.clear();
        SWPairwiseAlignmentResult r(&cigar);
        e->alignFull(r, ref.data(), refLen, alt.data(), int(alt.size()), defaultParameters,
                     strategy);
        benchmark::DoNotOptimize(r.score);
    }
    state.counters["cells/s"] = benchmark::Counter(double(refLen) * double(alt.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int h : {300, 500, 1000}) b->Args({h, 150});
    b->Args({5000, 5000});
}

// Many candidate haplotypes (sorted, sharing long prefixes and suffixes)
// against one stored reference, as the assembler aligns them; stitch 1 keeps
// the rows of a shared prefix and, with split hints (the row after the prefix
// shared with the next haplotype, as the assembler passes them), of a shared
// suffix; stitch 2 recomputes every row; stitch 0 is the plain alignment.
void BM_Stored(benchmark::State& state, const char* name, int stitch, bool hinted) {
    std::mt19937 rng(11);
    const int refLen = int(state.range(0));
    std::string ref = randomSeq(rng, refLen);
    std::vector<std::string> alts;
    for (int k = 0; k < 32; ++k) {
        std::string a = ref;
        a[size_t(rng() % a.size())] = "ACGT"[rng() % 4];
        if (k % 2) a.erase(rng() % a.size(), 1 + rng() % 3);
        alts.push_back(a);
    }
    std::sort(alts.begin(), alts.end());
    std::vector<int> hints(alts.size(), -1);
    for (size_t k = 0; hinted && k + 1 < alts.size(); ++k) {
        size_t p = 0;
        while (p < alts[k].size() && p < alts[k + 1].size() && alts[k][p] == alts[k + 1][p]) ++p;
        hints[k] = int(p);
    }
    std::unique_ptr<SWEngine> e(SWEngine::make(name));
    auto* ar = dynamic_cast<SWEngineAR*>(e.get());
    if (ar) ar->setStitchMode(stitch);
    e->resetReference(ref.data(), refLen, refLen + 8, defaultParameters, OVERHANG_CLIP);
    Cigar cigar;
    double cells = 0;
    for (const auto& a : alts) cells += double(refLen) * double(a.size());
    for (auto _ : state) {
        for (size_t k = 0; k < alts.size(); ++k) {
            const std::string& a = alts[k];
            cigar.clear();
            SWPairwiseAlignmentResult r(&cigar);
            e->alignStored(a.data(), int(a.size()), r, hints[k]);
            benchmark::DoNotOptimize(r.score);
        }
    }
    state.counters["cells/s"] =
        benchmark::Counter(cells, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Stored, base_ar_stitch0, "base-ar", 0, false)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, base_ar_stitch1, "base-ar", 1, false)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, base_ar_stitch2, "base-ar", 2, false)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, base_ar_stitch1_hinted, "base-ar", 1, true)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, base_ar_stitch2_hinted, "base-ar", 2, true)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, neon_ar_stitch0, "neon-ar", 0, false)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, neon_ar_stitch1, "neon-ar", 1, false)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, neon_ar_stitch2, "neon-ar", 2, false)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, neon_ar_stitch1_hinted, "neon-ar", 1, true)->Arg(400);
BENCHMARK_CAPTURE(BM_Stored, neon_ar_stitch2_hinted, "neon-ar", 2, true)->Arg(400);
BENCHMARK_CAPTURE(BM_Align, orig_clip, "orig", OVERHANG_CLIP)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, base_ar_clip, "base-ar", OVERHANG_CLIP)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, neon_ar_clip, "neon-ar", OVERHANG_CLIP)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, base_ra_clip, "base-ra", OVERHANG_CLIP)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, neon_ra_clip, "neon-ra", OVERHANG_CLIP)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, base_ar_local, "base-ar", OVERHANG_LOCAL)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, neon_ar_local, "neon-ar", OVERHANG_LOCAL)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, base_ar_global, "base-ar", OVERHANG_GLOBAL)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Align, neon_ar_global, "neon-ar", OVERHANG_GLOBAL)->Apply(sizes);
