// The rate fit of a UMI base error model: one Brent search over 2 x 10^5
// families of three 50-base reads with 0.3 % substitutions, on a pool of 8
// threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "UmiBenchReads.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "base/ThreadCoop.h"

using namespace UMI_MODEL;

namespace {

// Simulates 200,000 read families with known substitutions and times the fit of one base error
// rate to them. The constructor adds each family to the model and then collects raw pointers to
// the model's data for fitModel. The reads are declared before the model, so they are destroyed
// after it.
struct FitData {
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::unique_ptr<UMIBaseErrorModel> model;
    std::deque<UMIErrorModel::Datum*> data;

    FitData() {
        ErrorModelParam p;
        model.reset(new UMIBaseErrorModel(p));
        std::mt19937 rng(17);
        const int families = 200000, size = 3, len = 50;
        const std::vector<uint32_t> cigar{uint32_t(len) << 4};
        const std::vector<uint8_t> quals(len, 30);
        for (int f = 0; f < families; ++f) {
            std::string truth(len, 'A');
            for (char& c : truth) c = "ACGT"[rng() % 4];
            std::vector<Read*> family;
            for (int i = 0; i < size; ++i) {
                std::string s = truth;
                // The offset of 1 to 3 always picks a different base: G is index 2, and a draw of
                // 1 gives (2 + 1 + 1) & 3 = 0, an A.
                for (char& c : s)
                    if (rng() % 1000 < 3) c = "ACGT"[(std::string("ACGT").find(c) + 1 + rng() % 3) & 3];
                reads.push_back(makeBenchRead("f" + std::to_string(f) + "_" + std::to_string(i), 1000 + f % 5000,
                                              cigar, s, quals));
                // Growth of reads moves the owning pointers but not the reads, so this pointer
                // stays valid.
                family.push_back(reads.back().get());
            }
            model->addDatum(family);
        }
        for (const auto& d : model->data) data.push_back(d.get());
    }
};

void BM_BaseRateFit(benchmark::State& state) {
    // Static, so the costly simulation runs once and both thread counts fit the same data.
    static FitData d;
    thread_coop pool;
    for (int i = 0; i < state.range(0); ++i) pool.startWorker([] {});
    double err = 0;
    for (auto _ : state) {
        // Reset for each fit, so that none starts from the rate an earlier one found.
        double e = 1e-4;
        std::unique_ptr<ErrorModel> m = d.model->fitModel(d.data, &pool, &e);
        benchmark::DoNotOptimize(m.get());
        err = e;
    }
    state.counters["rate"] = err;
    pool.stopPool();
}
// The fit is given a pool, so CPU time is taken over the whole process and not just the calling
// thread.
BENCHMARK(BM_BaseRateFit)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

}  // namespace
