// The per-group steps of the UMI consensus alignment: evidence over the
// window, the mask with its insertions, the consensus CIGAR and the repeat
// marks projected onto the consensus, for groups of 150-base reads sharing a
// deletion, with every fourth read clipped at it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "UmiBenchReads.h"
#include "algo/umi/model/UmiEvents.h"
#include "algo/umi/model/UmiRepeats.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Builds a group of simulated reads and times four alignment steps on it. makeGroup fills the
// reads, their soft clips and the window that spans them all. The benchmark then passes the
// results along: counts and insertions give the mask and accepted insertions, these give the
// CIGAR, and mask and CIGAR go into the repeat marking. The raw pointers in reads point into
// owned, so the two must live together.
struct Group {
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
    std::vector<std::pair<int, int>> clips;
    int64_t start = 0, end = 0;
};

Group makeGroup(int n) {
    std::mt19937 rng{uint32_t(n)};
    std::string ref;
    for (int i = 0; i < 400; ++i) ref += "ACGT"[rng() % 4];
    // Reads start at 100 to 104 and their first 80 bases reach at least 179, so the whole repeat
    // at 150 to 161 lies in every read.
    ref.replace(150, 12, "CACACACACACA");
    Group g;
    for (int i = 0; i < n; ++i) {
        const int pos = 100 + int(rng() % 5);
        // The two skipped bases lie 80 after the read's own start: a read at 102 leaves out 182
        // and 183.
        std::string seq = ref.substr(size_t(pos), 80) + ref.substr(size_t(pos) + 82, 70);
        std::vector<uint32_t> cigar;
        if (i % 4 == 3)
            cigar = {80u << 4 | 0, 70u << 4 | 4};
        else
            cigar = {80u << 4 | 0, 2u << 4 | 2, 70u << 4 | 0};
        const std::vector<uint8_t> quals(seq.size(), 30);
        g.owned.push_back(makeBenchRead("r" + std::to_string(i), pos, cigar, seq, quals));
        BAMRead* r = g.owned.back().get();
        g.reads.push_back(r);
        int lead, trail;
        r->getSoftClips(lead, trail);
        g.clips.emplace_back(lead, trail);
        // The first read sets the start directly, because the initial 0 would win every minimum.
        g.start = i ? std::min<int64_t>(g.start, int64_t(r->pos) - lead) : int64_t(r->pos) - lead;
        g.end = std::max<int64_t>(g.end, int64_t(r->end) + trail);
    }
    return g;
}

void BM_GroupAlignment(benchmark::State& state) {
    const Group g = makeGroup(int(state.range(0)));
    std::vector<PositionCounts> counts;
    InsertionEventMap insertions;
    std::vector<uint8_t> mask;
    std::set<InsertionKey> accepted;
    std::vector<uint32_t> cigar;
    std::vector<unsigned char> marks;
    for (auto _ : state) {
        // Fresh copies for each iteration, so a change the steps make to the window cannot carry
        // over.
        int64_t start = g.start, end = g.end;
        insertions.clear();
        accepted.clear();
        cigar.clear();
        collect_reads_events(g.reads, g.clips, start, end, counts, insertions);
        mark_reads_common_events(g.reads, counts, insertions, start, end, mask, accepted, true);
        build_consensus_cigar(mask, accepted, start, end, cigar);
        // Taken only after the first three steps have run on start and end.
        const int consLen = int(end - start);
        benchmark::DoNotOptimize(
            mark_reads_common_repeating(g.reads, g.clips, start, end, consLen, mask, cigar, marks, 10, 3));
    }
    // Counts reads, not groups, as items.
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_GroupAlignment)->Arg(4)->Arg(16)->Arg(64);

}  // namespace
