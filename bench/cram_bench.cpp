// CRAM library: ITF8/LTF8 coding, ITF8 read byte by byte from a buffered
// file stream, block CRC sealing, and decompression per method.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

namespace {

std::vector<int32_t> values() {
    std::mt19937 rng(3);
    std::vector<int32_t> v(4096);
    // The random shift of 0 to 31 spreads the magnitudes, so short and long encodings both occur.
    // A shift of 28 leaves at most 15, one ITF8 byte, while a shift of 0 can give a negative
    // number, which takes all five.
    for (auto& x : v) x = (int32_t)(rng() >> (rng() % 32));
    return v;
}

void BM_Itf8PackUnpack(benchmark::State& state) {
    auto v = values();
    // Five bytes is the longest ITF8 encoding.
    uint8_t buf[5];
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t x : v) {
            int n = itf8_pack(buf, x);
            int32_t back;
            itf8_unpack(buf, (size_t)n, &back);
            // Summing the decoded values makes the result depend on each decode, so none can be
            // optimised away.
            sum += back;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Itf8PackUnpack);

void BM_Ltf8PackUnpack(benchmark::State& state) {
    auto v = values();
    // Nine bytes is the longest LTF8 encoding.
    uint8_t buf[9];
    for (auto _ : state) {
        uint64_t sum = 0;
        for (int32_t x : v) {
            // A negative x is sign-extended first, so the product wraps to a huge number: -1
            // becomes 2^64 - 977. This brings in the longest encodings.
            int n = ltf8_pack(buf, (uint64_t)x * 977);
            uint64_t back;
            ltf8_unpack(buf, (size_t)n, &back);
            sum += back;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Ltf8PackUnpack);

// ITF8 values read one byte at a time through the stream calls.
void BM_Itf8ReadFromFile(benchmark::State& state) {
    auto v = values();
    // The process id keeps benchmarks running at the same time from overwriting each other's file.
    std::string path = "/tmp/cram_bench_itf8." + std::to_string(getpid());
    {
        FILE* f = fopen(path.c_str(), "wb");
        uint8_t buf[5];
        for (int32_t x : v) fwrite(buf, 1, (size_t)itf8_pack(buf, x), f);
        fclose(f);
    }
    for (auto _ : state) {
        cram_file fd;
        // Opened anew in each iteration, so each pass starts at the first value and the opening is
        // part of the measured time.
        fd.stream = cram_stream_open(path.c_str(), "r");
        int32_t x;
        int64_t sum = 0;
        while (itf8_read_crc(&fd, &x, nullptr) > 0) sum += x;
        benchmark::DoNotOptimize(sum);
    }
    unlink(path.c_str());
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_Itf8ReadFromFile);

std::string blockData() {
    std::mt19937 rng(5);
    std::string s;
    // A repeating pattern disturbed by a random offset of 0 to 2: compressible, but not trivially
    // so. The fixed seed keeps the data the same between runs.
    for (int i = 0; i < (1 << 20); ++i) s.push_back("ACGTTGCAN"[(i * 7 + rng() % 3) % 9]);
    return s;
}

void BM_BlockSeal(benchmark::State& state) {
    std::string data = blockData();
    cram_file fd;
    cram_block_ptr b = cram_block_create(EXTERNAL, 1);
    cram_block_append(b.get(), data.data(), data.size());
    // The block holds raw data, so both sizes equal the number of bytes appended.
    b->uncomp_size = b->comp_size = (int32_t)b->byte;
    for (auto _ : state) {
        cram_block_seal(&fd, b.get());
        benchmark::DoNotOptimize(b->crc32);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_BlockSeal);

void BM_Decompress(benchmark::State& state) {
    int method = (int)state.range(0);
    std::string data = blockData();
    std::vector<uint8_t> z;
    // Compression happens once, before the timing. A method that cannot handle this data is
    // reported as skipped and the other methods still run.
    if (cram_method_compress(nullptr, (const uint8_t*)data.data(), data.size(), z, method, 5,
                             cram_method_strategy(method, 3)) != 0) {
        state.SkipWithError("method does not compress this data");
        return;
    }
    state.SetLabel(cram_method_name(method));
    for (auto _ : state) {
        // The block is rebuilt from z each time because decompression changes it in place. Copying
        // z is therefore part of the measured time.
        cram_block b;
        // The block carries the method number given by cram_method_standard, not the one used to
        // pick the compressor.
        b.method = cram_method_standard(method);
        b.data = z;
        b.comp_size = (int32_t)z.size();
        b.uncomp_size = (int32_t)data.size();
        if (cram_block_uncompress(&b) != 0) state.SkipWithError("decompression failed");
        benchmark::DoNotOptimize(b.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Decompress)->DenseRange(1, 7)->DenseRange(16, 31);

}  // namespace
