// Long-read SV consensus kernels: one read window aligned to its consensus
// (alignToConsensus, banded from the length difference), one consensus vote
// over ten aligned windows (updateConsensus), and the records of two
// consensus haplotypes, one with a deletion and one with an insertion,
// against their reference window (callFromConsensus), on windows of 1, 10
// and 100 kb. Reports bases per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/SvCaller.h"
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
    // read.bases points into this string and clip.rc.read at the member below, so a Window must
    // stay at one address: a copy or move would keep pointers into the old object.
    std::string bases;
    Read read;
    AlignedClip clip;
    // The parameter is moved from here, so the body takes its pointer and length from the member
    // and not from b.
    explicit Window(std::string b) : bases(std::move(b)) {
        read.qname = "w";
        read.bases = reinterpret_cast<const uint8_t*>(bases.data());
        read.len = int32_t(bases.size());
        clip.rc.read = &read;
        clip.rc.soff = 0;
        clip.rc.eoff = read.len;
    }
};

// Applies three deletions and three insertions in turn, each of 1 to 20 bases, so the length
// changes by at most 57 either way.
std::string mutate(std::mt19937& rng, std::string s) {
    for (int e = 0; e < 6; ++e) {
        // The string must stay longer than 40 bases, or the unsigned subtraction wraps. The margin
        // also keeps a 20-base erase inside the string.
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
    // Held by pointer so that growing the vector does not move a Window, whose clip refers to its
    // own read.
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 0; i < 10; ++i) {
        windows.push_back(std::make_unique<Window>(mutate(rng, hap)));
        // The vote works on existing alignments, so each window is aligned to the starting
        // consensus before its clip is copied into the cluster. The copies still refer to reads
        // owned by windows.
        alignToConsensus(cl.first, windows.back()->clip, false, true);
        cl.second.push_back(windows.back()->clip);
    }
    const std::string start = cl.first;
    for (auto _ : state) {
        // Puts back the sequence the windows were aligned to, so each vote starts from the same
        // state; the copy is timed too.
        cl.first = start;
        benchmark::DoNotOptimize(updateConsensus(cl, cl.second, false));
    }
    // Ten windows take part in each vote, hence the factor of 10.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0) * 10);
}

void BM_CallFromConsensus(benchmark::State& state) {
    std::mt19937 rng(5);
    const size_t n = size_t(state.range(0));
    const std::string ref = randomBases(rng, n);
    const std::vector<uint8_t> window(ref.begin(), ref.end());
    // The event is a fifth of the window, capped at 500 bases: 200 for n = 1000, and 500 for the
    // two larger sizes.
    const size_t size = std::min<size_t>(500, n / 5);
    // For n = 1000 this drops bases 333 to 532, while the insertion below goes in before base 666
    // of the other haplotype.
    const std::string del = ref.substr(0, n / 3) + ref.substr(n / 3 + size);
    const std::string ins = ref.substr(0, 2 * n / 3) + randomBases(rng, size) + ref.substr(2 * n / 3);
    // The clusters carry six and four default-constructed windows, which contribute their number
    // and no read data.
    const std::vector<SvConsensusCluster> clusters = {{del, std::vector<AlignedClip>(6)},
                                                      {ins, std::vector<AlignedClip>(4)}};
    SvContigTable contigs;
    Contig c1;
    c1.name = "c1";
    c1.length = uint32_t(n * 2);
    contigs.contigs.push_back(c1);
    LongReadSV::Param param;
    SvCaller caller(param, nullptr, contigs);
    SvCaller::Engine engine(caller, nullptr);
    const std::list<Read*> noReads;
    std::vector<AlignedClip> noWindows;
    std::deque<SVCalledCandidate> out;
    for (auto _ : state) {
        out.clear();
        engine.callFromConsensus(0, 0, Locus(n), window, noReads, clusters, noWindows, true, false, false, out);
        // Checks the result as well as the time: the run is marked as failed unless exactly two
        // records come out, one for each haplotype.
        if (out.size() != 2) state.SkipWithError("the two events were not called");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_AlignToConsensus)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateConsensus)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallFromConsensus)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
