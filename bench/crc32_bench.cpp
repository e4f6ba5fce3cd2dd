/*
 * Measures CRC-32 throughput over one shared 64 KB buffer of seeded random bytes. The cases cover
 * the general entry point, individual routines called directly, and the accumulator fed in pieces,
 * so the cost of choosing a routine and of splitting the input can be told apart.
 */
#include "base/hash/Crc32.h"

#include <benchmark/benchmark.h>
#include <random>
#include <vector>

namespace {

const std::vector<unsigned char>& buffer64k() {
    // Filled once, on first use, and then shared by all cases.
    static const std::vector<unsigned char> data = [] {
        std::vector<unsigned char> v(64 << 10);
        std::mt19937 rng(1);
        for (auto& b : v) b = static_cast<unsigned char>(rng());
        return v;
    }();
    return data;
}

void BM_Crc32Calc(benchmark::State& state) {
    const auto& data = buffer64k();
    for (auto _ : state) benchmark::DoNotOptimize(crc32Calc(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Crc32Calc);

// The routine is a template argument, fixed at compile time, so no run-time selection is measured.
template <crc32_routines::Routine routine>
void BM_Routine(benchmark::State& state) {
    const auto& data = buffer64k();
    for (auto _ : state) benchmark::DoNotOptimize(routine(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK_TEMPLATE(BM_Routine, crc32_routines::zlibRoutine)->Name("BM_Routine/zlib");
BENCHMARK_TEMPLATE(BM_Routine, crc32_routines::slicedRoutine)->Name("BM_Routine/sliced");

// The accumulator fed in pieces of state.range(0) bytes (BGZF feeds whole
// blocks, CRAM feeds fields).
void BM_Accumulator(benchmark::State& state) {
    const auto& data = buffer64k();
    const size_t piece = static_cast<size_t>(state.range(0));
    Crc32Accumulator acc;
    for (auto _ : state) {
        // Without the reset, each pass would continue the checksum of the previous one.
        acc.reset();
        // The last piece may be shorter: pieces of 7 leave 2 bytes at the end of 65536.
        for (size_t pos = 0; pos < data.size(); pos += piece)
            acc.update(data.data() + pos, std::min(piece, data.size() - pos));
        benchmark::DoNotOptimize(acc.finish());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Accumulator)->Arg(7)->Arg(64)->Arg(1000)->Arg(64 << 10);

}  // namespace
