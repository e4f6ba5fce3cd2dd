// Barcode grouping of one duplicate cluster through each matching strategy:
// distinct 12-base barcodes, a fifth of them true molecules with large
// families and the rest 1-base errors of them with one or two reads, at 1 and
// 8 threads. Reports the time and the process's peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/umi/cluster/BarcodeECCModel.h"
#include "base/proc/CrashHandler.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

struct Cluster {
    std::vector<std::unique_ptr<BAMRead>> owned;  // one read per barcode
    SingleReadCluster single;
};

std::unique_ptr<BAMRead> taggedRead(const std::string& name, const std::string& barcode) {
    bam1_t* b = bam1_init();
    const uint32_t cigar = 10u << 4;
    std::string aux = "XRZ" + barcode;
    aux += '\0';
    std::vector<uint8_t> quals(10, 30);
    bam1_fill(b, name.c_str(), int(name.size()), 0, 0, 100, 110, 60, 1, &cigar, -1, -1, 0, 10, "ACGTACGTAC",
              quals.data(), int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
    std::unique_ptr<BAMRead> r(new BAMRead(b, nullptr, 0));
    bam1_destroy(b);
    return r;
}

// barcodes distinct barcodes over about `reads` reads; reads of one barcode
// share their record, as only the tag is read.
const Cluster& cluster(int barcodes, int reads) {
    static std::map<std::pair<int, int>, std::unique_ptr<Cluster>> made;
    auto& slot = made[{barcodes, reads}];
    if (slot) return *slot;
    slot.reset(new Cluster);
    std::mt19937 rng(122);
    std::set<std::string> seen;
    std::vector<std::string> truth;
    const int nTrue = barcodes / 5;
    auto randomBarcode = [&]() {
        std::string s(12, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    };
    while (int(truth.size()) < nTrue) {
        std::string s = randomBarcode();
        if (seen.insert(s).second) truth.push_back(s);
    }
    std::vector<std::pair<std::string, int>> groups;
    const int errors = barcodes - nTrue;
    const int perTrue = std::max(1, (reads - errors * 3 / 2) / nTrue);
    for (const auto& t : truth) groups.emplace_back(t, perTrue);
    while (int(groups.size()) < barcodes) {
        std::string s = truth[rng() % truth.size()];
        s[rng() % 12] = "ACGT"[rng() % 4];
        if (seen.insert(s).second) groups.emplace_back(s, 1 + int(rng() % 2));
    }
    for (const auto& g : groups) {
        slot->owned.push_back(taggedRead("r" + std::to_string(slot->owned.size()), g.first));
        for (int k = 0; k < g.second; ++k) slot->single.reads.push_back(slot->owned.back().get());
    }
    return *slot;
}

void BM_BarcodeGrouping(benchmark::State& state) {
    const int mode = int(state.range(0));
    const int threads = int(state.range(1));
    const Cluster& c = cluster(int(state.range(2)), int(state.range(3)));
    BarcodeECCModelByMatch model("XR", 1, 0, mode);
    model.tagFormat = 0;
    // Short barcodes need short k-mers for the minimizer strategy.
    model.tuning.klen = 5;
    model.tuning.w = 3;
    std::unique_ptr<thread_coop> pool;
    if (threads > 1) {
        pool.reset(new thread_coop());
        for (int i = 0; i < threads; ++i) pool->startWorker([] {});
    }
    size_t groups = 0, records = 0;
    for (auto _ : state) {
        SingleReadClusterArray out;
        ReadAndEdList recs;
        model.groupSingleCluster(c.single, out, &recs, pool.get());
        groups = out.size();
        records = recs.size();
        benchmark::DoNotOptimize(out);
    }
    if (pool) pool->stopPool();
    state.counters["reads"] = double(c.single.reads.size());
    state.counters["groups"] = double(groups);
    state.counters["merges"] = double(records);
    state.counters["peak_rss_MB"] = double(getPeakRss()) / 1048576.0;
}

// {mode, threads, barcodes, reads}: 2 singleton matching, 1 graph matching,
// 12 segments, 92 minimizers.
void Args(benchmark::internal::Benchmark* b) {
    for (int mode : {2, 1, 12, 92})
        for (int threads : {1, 8}) {
            b->Args({mode, threads, 10000, 200000});
            b->Args({mode, threads, 100000, 2000000});
        }
}

}  // namespace

BENCHMARK(BM_BarcodeGrouping)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
