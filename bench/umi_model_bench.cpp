// UMI error models: building the base model's pair table, scoring families
// with the branch-tree model, position lookups of the training sites, and the
// base and indel observation walks of one family.
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiObservations.h"
#include "../tests/unit/readdata/ReadTestUtil.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace UMI_MODEL;

namespace {

// The 1,048,576 pair cells with their singles.
void BM_InitLookupTableWithPairs(benchmark::State& state) {
    SimpleBaseErrorModelWithLookupTable m;
    for (auto _ : state) {
        m.initLookupTable(0, true, 1e-3);
        benchmark::DoNotOptimize(m.table_buf.get());
    }
}
BENCHMARK(BM_InitLookupTableWithPairs)->Unit(benchmark::kMillisecond);

const PCRAsBranchTreeBaseErrorModel& branchModel() {
    static PCRAsBranchTreeBaseErrorModel* m = [] {
        auto* x = new PCRAsBranchTreeBaseErrorModel();
        const double r[8] = {1e-3, 6e-4, 4e-4, 3e-4, 2e-4, 1.5e-4, 1e-4, 8e-5};
        x->setup(0, r, 8);
        return x;
    }();
    return *m;
}

// Families of state.range(0) readings, a fifth of them on a second base; 64
// families per batch so the data is not one cached family.
void BM_BranchTreeApplySingles(benchmark::State& state) {
    const auto& m = branchModel();
    const int n = (int)state.range(0);
    std::mt19937 rng(7);
    std::vector<std::vector<bq_t>> families(64);
    for (auto& f : families)
        for (int i = 0; i < n; ++i)
            f.push_back({(int8_t)(rng() % 5 == 0 ? rng() % 4 : 0), (uint8_t)(2 + rng() % 40)});
    double lik[4];
    size_t k = 0;
    for (auto _ : state) {
        lik[0] = lik[1] = lik[2] = lik[3] = 1.0;
        m.applySingles(families[k++ & 63], lik);
        benchmark::DoNotOptimize(lik);
    }
}
BENCHMARK(BM_BranchTreeApplySingles)->DenseRange(2, 30, 4);

// 1 Mb of training intervals (1,000 of 1 kb with 1 kb gaps); each iteration
// walks 150 consecutive positions as a read's bases do.
void BM_PositionLookup(benchmark::State& state) {
    std::vector<TidInterval> iv;
    for (int i = 0; i < 1000; ++i) iv.push_back({0, i * 2000, i * 2000 + 1000});
    LocusStatWithIterval<DepthCount> stats(iv);
    std::mt19937 rng(3);
    std::vector<int> starts(1024);
    for (int& s : starts) s = (int)(rng() % 2000000);
    size_t k = 0;
    for (auto _ : state) {
        const int s = starts[k++ & 1023];
        int found = 0;
        for (int p = s; p < s + 150; ++p) found += stats.lookup(0, p) != nullptr;
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 150);
}
BENCHMARK(BM_PositionLookup);

}  // namespace

namespace {

// Ten reads of 150 bases (four overlapping pairs and two single reads)
// against a consensus with an insertion and a deletion.
struct WalkFamily {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    std::vector<std::pair<int, int>> clips;
    std::vector<uint32_t> cons = readtest::parseCigar("60M2I40M3D50M");
    std::vector<uint8_t> mask = std::vector<uint8_t>(153, 0);
    int length = 152;
    WalkFamily() {
        const char* cigars[5] = {"60M2I40M3D48M", "150M", "62M1I87M", "5S55M2I40M3D45M3S", "60M2I40M1D48M"};
        for (int i = 0; i < 10; ++i) {
            const std::string name = i < 8 ? "p" + std::to_string(i / 2) : "s" + std::to_string(i);
            owned.push_back(readtest::makeRead(readtest::RecordSpec(name, 0, 0, 1000 + (i % 3), cigars[i % 5])));
            reads.push_back(owned.back().get());
            int l, t;
            reads.back()->getSoftClips(l, t);
            clips.emplace_back(l, t);
        }
        for (int i = 100; i < 103; ++i) mask[size_t(i)] = 2;
    }
};

void BM_BaseObservationWalk(benchmark::State& state) {
    WalkFamily f;
    SimpleBaseErrorModelWithLookupTable m;
    m.initLookupTable(0, true, 1e-3);
    RepAwareErrorModel ctx;
    ctx.model = &m;
    ctx.initContext(0, f.length, nullptr);
    std::vector<double> lik(size_t(f.length) * 4);
    for (auto _ : state) {
        std::fill(lik.begin(), lik.end(), 1.0);
        accumBaseObservations(ctx, 10, f.reads, nullptr, f.clips, 1000, 1153, f.length, f.mask, f.cons, lik.data(),
                              nullptr, nullptr, false);
        benchmark::DoNotOptimize(lik.data());
    }
}
BENCHMARK(BM_BaseObservationWalk);

void BM_IndelObservationWalk(benchmark::State& state) {
    WalkFamily f;
    IndelErrorModel m;
    const double r[4] = {1e-3, 0.3, 2e-3, 0.25};
    m.initTransMatrix(r, r + 2, 10, nullptr);
    RepAwareErrorModel ctx;
    ctx.model = &m;
    ctx.initContext(0, f.length, nullptr);
    std::vector<double> lik(size_t(f.length + 1) * 22);
    for (auto _ : state) {
        std::fill(lik.begin(), lik.end(), 1.0);
        accumIndelObservations(ctx, f.reads, nullptr, f.clips, 1000, 1153, f.length, f.mask, f.cons, lik.data(),
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
        benchmark::DoNotOptimize(lik.data());
    }
}
BENCHMARK(BM_IndelObservationWalk);

}  // namespace
