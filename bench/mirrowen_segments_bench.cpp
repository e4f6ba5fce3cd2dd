// Mirrowen's end of run on simulated bins: the change-point score series and
// breakpoint search of one contig, and the whole flow (outlier removal, GC
// normalisation, two depth features, segments) over a genome's worth of
// targets, with the bytes one target record holds.
#include <benchmark/benchmark.h>

#include <vector>

#include "algo/cnv/common/MTRandom.h"
#include "algo/cnv/mirrowen/MirrowenSegmentation.h"

namespace {

const std::map<std::string, int> kKinds{{"ISIZE", 1}, {"SC", 1}, {"OB", 0}, {"OB0", 0}, {"MQ", -1}, {"GC", -1}};

// Depth about 30 with a loss and a gain per 10,000 bins.
double depthAt(int i, MTRandom& noise) {
    const int j = i % 10000;
    const double ratio = j >= 2000 && j < 2400 ? 0.5 : j >= 6000 && j < 6600 ? 1.5 : 1.0;
    return 30 * ratio + 5.5 * (noise.random() + noise.random() + noise.random() - 1.5) * 2;
}

void BM_ContigBreakpoints(benchmark::State& state) {
    MTRandom noise(7);
    std::vector<double> x(size_t(state.range(0)));
    for (size_t i = 0; i < x.size(); ++i) x[i] = depthAt(int(i), noise) / 30;
    const cnv::BreakpointSettings settings;
    for (auto _ : state) benchmark::DoNotOptimize(cnv::findContigBreakpoints(x, settings));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ContigBreakpoints)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// range(0) targets over 24 contigs.
cnv::ContigRecords simulate(int64_t n) {
    MTRandom noise(11);
    cnv::ContigRecords records(24);
    const int64_t perContig = n / 24;
    for (size_t c = 0; c < records.size(); ++c) {
        const std::string name = "chr" + std::to_string(c + 1);
        records[c].reserve(size_t(perContig));
        for (int64_t i = 0; i < perContig; ++i) {
            cnv::TargetRecord r{name, uint32_t(i * 500), uint32_t(i * 500 + 500), 'A', std::vector<double>(15, 1.0)};
            r.features[0] = depthAt(int(i), noise);
            r.features[1] = 35 + 25 * noise.random();
            r.features[3] = 0.05 * r.features[0];
            r.features[14] = 0.95;
            records[c].push_back(std::move(r));
        }
    }
    return records;
}

void BM_EndOfRun(benchmark::State& state) {
    const cnv::ContigRecords input = simulate(state.range(0));
    size_t bytes = 0;
    for (const auto& list : input)
        for (const cnv::TargetRecord& r : list)
            bytes += sizeof r + r.features.capacity() * sizeof(double) + (r.contig.capacity() > 15 ? r.contig.capacity() : 0);
    for (auto _ : state) {
        state.PauseTiming();
        cnv::SegmentationRun run;
        run.reset(input.size());
        run.records = input;
        run.annotationKind = &kKinds;
        state.ResumeTiming();
        run.run();
        benchmark::DoNotOptimize(run.segments.data());
    }
    state.counters["record_bytes"] = double(bytes) / double(state.range(0) / 24 * 24);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EndOfRun)->Arg(240000)->Arg(6000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
