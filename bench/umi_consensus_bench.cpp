// UMI consensus of one group: families of 2, 5 and 30 reads of 150 bases
// with sequencing errors, through the simple consensus (one shared
// alignment) and the event consensus (every fourth read clipped at a
// two-base deletion the others carry). Reports families per second.
#include <benchmark/benchmark.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "UmiBenchReads.h"
#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

struct Family {
    std::vector<std::unique_ptr<BAMRead>> owned;
    ReadArray reads;
};

Family makeFamily(int n, bool events) {
    std::mt19937 rng{uint32_t(n * 2 + events)};
    std::string ref;
    for (int i = 0; i < 400; ++i) ref += "ACGT"[rng() % 4];
    Family f;
    for (int i = 0; i < n; ++i) {
        std::string seq;
        std::vector<uint32_t> cigar;
        if (!events) {
            seq = ref.substr(100, 150);
            cigar = {150u << 4 | BAM_CMATCH};
        } else {
            seq = ref.substr(100, 80) + ref.substr(182, 70);
            if (i % 4 == 3)
                cigar = {80u << 4 | BAM_CMATCH, 70u << 4 | BAM_CSOFT_CLIP};
            else
                cigar = {80u << 4 | BAM_CMATCH, 2u << 4 | BAM_CDEL, 70u << 4 | BAM_CMATCH};
        }
        std::vector<uint8_t> quals(seq.size());
        for (size_t k = 0; k < seq.size(); ++k) {
            quals[k] = uint8_t(20 + rng() % 21);
            if (rng() % 100 == 0) seq[k] = seq[k] == 'A' ? 'C' : 'A';
        }
        f.owned.push_back(makeBenchRead("r" + std::to_string(i), 100, cigar, seq, quals));
        f.reads.push_back(f.owned.back().get());
    }
    return f;
}

void run(benchmark::State& state, bool events) {
    UMIParam p;
    // Mode 10 takes the event consensus even where the alignments agree.
    p.mode = events ? 10 : 2;
    p.finalize();
    const UMIConsensusCaller caller(p, nullptr, nullptr);
    Family f = makeFamily(int(state.range(0)), events);
    const int64_t whole[2] = {INT64_MIN, INT64_MAX};
    ConsensusRecords out;
    ConsensusStat stat;
    for (auto _ : state) {
        caller.consensusGroup("UMI-1", whole, f.reads, nullptr, out, stat, nullptr);
        bam1_destroy(out.back());
        out.pop_back();
    }
    state.counters["families/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SimpleConsensus(benchmark::State& state) { run(state, false); }
void BM_EventConsensus(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_SimpleConsensus)->Arg(2)->Arg(5)->Arg(30);
BENCHMARK(BM_EventConsensus)->Arg(2)->Arg(5)->Arg(30);

}  // namespace
