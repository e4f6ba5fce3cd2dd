// K-mer listing and read threading over one active region: 1000 reads of 150
// bases (1% substitutions) drawn from a 400-base reference, at k 10 and 25.
// Reports bases per second.
#include <benchmark/benchmark.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/graph/KMerFactory.h"
#include "algo/assembler/graph/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

using namespace GRAPH;

namespace {

// Reads sit in a deque because push_back leaves existing elements where they are, so the character
// pointers handed to the list stay valid. In a vector, reallocation could move the strings and
// their bytes.
struct Region {
    std::string ref;
    std::deque<std::string> reads;
    ReadSequenceList list{1, 0};
    int64_t bases = 0;

    Region() {
        std::mt19937 rng(26);
        for (int i = 0; i < 400; ++i) ref += "ACGT"[rng() % 4];
        list.add("ref", UNNAMED_SAMPLE, ref.c_str(), 0, 400, 1, true, 0, 400);
        // The reference counts too, so the total is 400 + 1000 * 150 = 150,400 bases.
        bases = 400;
        static const char* samples[] = {"s1", "s2"};
        for (int i = 0; i < 1000; ++i) {
            // Starts run from 0 to 250, so the last possible read ends exactly at base 400.
            std::string r = ref.substr(rng() % 251, 150);
            for (auto& b : r)
                if (rng() % 100 == 0) b = "ACGT"[rng() % 4];
            reads.push_back(r);
            list.add("read", samples[i % 2], reads.back().c_str(), 0, 150, 1, false, 0, 150);
            bases += 150;
        }
    }
};

const Region& region() {
    static const Region r;
    return r;
}

void BM_Kmerize(benchmark::State& state) {
    const Region& r = region();
    const int k = int(state.range(0));
    std::vector<uint64_t> ids;
    for (auto _ : state) {
        // A fresh factory per iteration keeps k-mers listed earlier from making later iterations
        // cheaper. The ids vector is reused, so its storage carries over.
        KMerFactory f;
        for (const auto& e : r.list.entries) f.kmerize(k, e.sequence, ids);
        benchmark::DoNotOptimize(ids.data());
    }
    // The counter takes the bases of one iteration; the flag scales them by the iteration count
    // and divides by time.
    state.counters["bases/s"] = benchmark::Counter(double(r.bases), benchmark::Counter::kIsIterationInvariantRate);
}

// Builder construction (listing every read's k-mers) and one build.
void BM_Threading(benchmark::State& state, bool threadingGraph) {
    const Region& r = region();
    const int k = int(state.range(0));
    size_t vertices = 0;
    for (auto _ : state) {
        KMerFactory f;
        IdFactory ids;
        ReadSequenceKmerGraphBuilder b(f, r.list, k, false, false, 0, 2, true, true);
        auto g = threadingGraph ? b.buildThreadingGraph(ids, 0) : b.buildGraph(ids, 0);
        // A build may return no graph, which is reported as 0 vertices.
        vertices = g ? g->vertexCount() : 0;
    }
    state.counters["bases/s"] = benchmark::Counter(double(r.bases), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["vertices"] = double(vertices);
}

}  // namespace

BENCHMARK(BM_Kmerize)->Arg(10)->Arg(25);
// Both variants include the same builder construction, so their difference in time comes from the
// build call alone.
BENCHMARK_CAPTURE(BM_Threading, buildGraph, false)->Arg(10)->Arg(25);
BENCHMARK_CAPTURE(BM_Threading, buildThreadingGraph, true)->Arg(10)->Arg(25);
