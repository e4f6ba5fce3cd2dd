// BGZF throughput: per-block deflate and inflate (libdeflate as used by the
// stream, zlib alongside for reference), CRC-32, and whole streams with and
// without the pool.
//
// The same binary is the stream tool of bench/bgzf_vs_bgzip.sh:
//   bgzf_bench gen OUT MEGABYTES          deterministic VCF-like text
//   bgzf_bench compress IN OUT THREADS    BGZF-compress IN (1 = no pool)
//   bgzf_bench decompress IN OUT          BGZF-decompress IN
// Without one of these words it runs the benchmarks.
#include "readdata/io/BGZFHandle.h"
#include "base/hash/Crc32.h"
#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Each per-block case works on exactly this many uncompressed bytes, so the throughput figures of
// the libraries compare directly.
constexpr size_t kMax = BGZFHandle::kMaxBlockData;

// VCF-like lines: the kind of text the toolkit compresses most.
std::string makeText(size_t n, uint64_t seed) {
    // The loop stops at the first line that reaches n, and a line is shorter than 256 characters,
    // so the text never outgrows this reservation.
    std::string s;
    s.reserve(n + 256);
    // Adding 1 keeps seed 0 from producing a zero state, which the xorshift below could never
    // leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // Xorshift generator: the same seed gives the same text on each run, so timings and ratios can
    // be compared.
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    uint64_t pos = 10000;
    char line[256];
    static const char* bases[] = {"A", "C", "G", "T", "AT", "GCA"};
    while (s.size() < n) {
        uint64_t r = next();
        // The step is 1 to 300, so positions strictly increase within one text.
        pos += 1 + r % 300;
        // One random number feeds all the fields through different shifts. The contig number comes
        // from the position and stays at chr1 until pos reaches 268435456. The longest possible
        // line fits the buffer, so len is the number of characters stored.
        int len = snprintf(line, sizeof line,
                           "chr%u\t%lu\t.\t%s\t%s\t%u.%02u\tPASS\tAC=%u;AF=0.%03u;DP=%u;MQ=60\t"
                           "GT:AD:DP:GQ:PL\t%s:%u,%u:%u:%u:%u,%u,0\n",
                           unsigned(1 + (pos >> 28) % 22), (unsigned long)pos, bases[r % 6],
                           bases[(r >> 8) % 6], unsigned((r >> 16) % 3000), unsigned((r >> 28) % 100),
                           unsigned(1 + (r >> 20) % 2), unsigned((r >> 24) % 1000),
                           unsigned(10 + (r >> 32) % 60), (r >> 40) & 1 ? "0/1" : "1/1",
                           unsigned((r >> 44) % 30), unsigned((r >> 48) % 30),
                           unsigned(10 + (r >> 52) % 60), unsigned((r >> 56) % 99),
                           unsigned((r >> 36) % 900), unsigned((r >> 42) % 90));
        s.append(line, size_t(len));
    }
    // Cuts to exactly n bytes, so the last line may be incomplete.
    s.resize(n);
    return s;
}

void BM_DeflateBlock(benchmark::State& state) {
    const int level = int(state.range(0));
    const std::string data = makeText(kMax, 1);
    std::vector<uint8_t> out(BGZFHandle::kBlockSize);
    int size = 0;
    for (auto _ : state) {
        size = BGZFHandle::deflateBlock(level, data.data(), data.size(), out.data());
        benchmark::DoNotOptimize(size);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMax));
    // Uncompressed size over the size of the whole block, headers included. The input does not
    // change, so the last iteration's size stands for all.
    state.counters["ratio"] = double(kMax) / size;
}
BENCHMARK(BM_DeflateBlock)->Arg(1)->Arg(-1)->Arg(9);

void BM_ZlibDeflateBlock(benchmark::State& state) {
    const int level = int(state.range(0));
    const std::string data = makeText(kMax, 1);
    std::vector<uint8_t> out(BGZFHandle::kBlockSize);
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // Negative window bits select raw deflate with a 32 KB window and no zlib header or checksum,
    // the form a BGZF block carries.
    deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    for (auto _ : state) {
        // Resetting reuses the state allocated above, so the loop measures compression and not
        // setup.
        deflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs.avail_in = uInt(data.size());
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        // The whole input goes in with one call, so anything but Z_STREAM_END means the output did
        // not fit or the call failed.
        if (deflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate");
        benchmark::DoNotOptimize(zs.total_out);
    }
    deflateEnd(&zs);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMax));
}
BENCHMARK(BM_ZlibDeflateBlock)->Arg(1)->Arg(-1)->Arg(9);

// The block is compressed once outside the timing; the loop measures the bare inflate, without
// header parsing or a CRC check.
void BM_InflateBlock(benchmark::State& state) {
    const std::string data = makeText(kMax, 1);
    std::vector<uint8_t> block(BGZFHandle::kBlockSize), out(BGZFHandle::kBlockSize);
    int size = BGZFHandle::deflateBlock(-1, data.data(), data.size(), block.data());
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        size_t n = 0;
        // A BGZF block has 18 bytes of header before the deflate data and 8 bytes after it, the
        // CRC and the length. A block of 20000 bytes thus holds 19974 deflate bytes from offset
        // 18. Passing &n allows the result to be shorter than the output buffer.
        libdeflate_deflate_decompress(d, block.data() + 18, size_t(size) - 26, out.data(), out.size(), &n);
        benchmark::DoNotOptimize(n);
    }
    libdeflate_free_decompressor(d);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMax));
}
BENCHMARK(BM_InflateBlock);

void BM_ZlibInflateBlock(benchmark::State& state) {
    const std::string data = makeText(kMax, 1);
    std::vector<uint8_t> block(BGZFHandle::kBlockSize), out(BGZFHandle::kBlockSize);
    int size = BGZFHandle::deflateBlock(-1, data.data(), data.size(), block.data());
    z_stream zs;
    memset(&zs, 0, sizeof zs);
    // Raw inflate, matching the deflate body; the zlib wrapper is not expected.
    inflateInit2(&zs, -15);
    for (auto _ : state) {
        inflateReset(&zs);
        zs.next_in = block.data() + 18;
        // Leaves out the same 18 leading and 8 trailing bytes as BM_InflateBlock, so both decoders
        // see identical input.
        zs.avail_in = uInt(size - 26);
        zs.next_out = out.data();
        zs.avail_out = uInt(out.size());
        if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate");
        benchmark::DoNotOptimize(zs.total_out);
    }
    inflateEnd(&zs);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMax));
}
BENCHMARK(BM_ZlibInflateBlock);

void BM_Crc32Block(benchmark::State& state) {
    const std::string data = makeText(kMax, 1);
    for (auto _ : state) benchmark::DoNotOptimize(crc32Calc(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMax));
}
BENCHMARK(BM_Crc32Block);

// Same input and starting value as BM_Crc32Block, as a reference for crc32Calc.
void BM_LibdeflateCrc32Block(benchmark::State& state) {
    const std::string data = makeText(kMax, 1);
    for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMax));
}
BENCHMARK(BM_LibdeflateCrc32Block);

// Reading a whole in-memory stream: inflate, CRC check and copy out.
void BM_ReadStream(benchmark::State& state) {
    const std::string data = makeText(16 << 20, 2);
    // The writer below takes ownership, and this raw pointer only serves to reach the bytes. It
    // must not be used after the writer's scope ends.
    auto* inner = new MallocIOHandle();
    {
        BGZFHandle w(std::unique_ptr<IOHandle>(inner), -1);
        w.write(data.data(), data.size());
        // The stream has to be closed before its bytes are copied, or the end of the data could be
        // missing.
        w.close();
        std::string bytes(reinterpret_cast<const char*>(inner->bytes()), inner->length());
        std::vector<char> buf(1 << 16);
        for (auto _ : state) {
            // Reading uses up the stream, so each iteration opens a new reader over the same
            // bytes.
            BGZFHandle r(std::make_unique<MemoryIOHandle>(bytes.data(), bytes.size()), -1);
            while (r.read(buf.data(), buf.size()) > 0) {
            }
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_ReadStream)->Unit(benchmark::kMillisecond);

// Writing a whole stream, synchronously (0) or on a pool of N workers.
void BM_WriteStream(benchmark::State& state) {
    const int workers = int(state.range(0));
    const std::string data = makeText(16 << 20, 3);
    // Declared outside the loop, so the pool outlives each writer and starting its threads is not
    // timed.
    std::unique_ptr<thread_coop> pool;
    if (workers > 0) {
        pool.reset(new thread_coop());
        for (int i = 0; i < workers; ++i) pool->startWorker([] {});
    }
    for (auto _ : state) {
        BGZFHandle w(std::make_unique<MallocIOHandle>(), -1);
        if (pool) w.enableAsync(pool.get(), nullptr, nullptr, nullptr);
        // The text is 16777216 bytes, exactly 4096 pieces of 4096. A size that is not a multiple
        // would make the last write run past the end.
        for (size_t at = 0; at < data.size(); at += 4096) w.write(data.data() + at, 4096);
        // Closing is inside the timed loop, so finishing the stream counts as part of the work.
        w.close();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
// Real time is used because the CPU time of the main thread would leave out the work done by the
// pool.
BENCHMARK(BM_WriteStream)->Arg(0)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// ------------------------------------------------------------ tool mode

int fail(const char* what, IOHandle* h) {
    fprintf(stderr, "bgzf_bench: %s: %s\n", what, h ? h->strerror() : strerror(errno));
    return 1;
}

// Works in chunks of 1 MiB, each with its own seed, so memory stays small and a larger file begins
// with the bytes of a smaller one. Positions start again with each chunk.
int toolGen(const char* out, long megabytes) {
    FILE* fp = fopen(out, "wb");
    if (!fp) return fail(out, nullptr);
    for (long i = 0; i < megabytes; ++i) {
        std::string chunk = makeText(1 << 20, uint64_t(i) + 7);
        if (fwrite(chunk.data(), 1, chunk.size(), fp) != chunk.size()) return fail(out, nullptr);
    }
    // Buffered data may reach the disk only now, so a failed fclose counts as a failed write.
    return fclose(fp) == 0 ? 0 : fail(out, nullptr);
}

// The input is opened first, so a missing input does not touch the output. A thread count of 1 or
// less compresses on the calling thread.
int toolCompress(const char* in, const char* out, int threads) {
    std::unique_ptr<IOHandle> src(openIOHandle(in, "r"));
    if (!src) return fail(in, nullptr);
    std::unique_ptr<IOHandle> dst = openIOHandle(out, "w");
    if (!dst) return fail(out, nullptr);
    // The writer now owns the output handle; later errors are therefore read from the writer.
    BGZFHandle w(std::move(dst), -1);
    std::unique_ptr<thread_coop> pool;
    if (threads > 1) {
        pool.reset(new thread_coop());
        for (int i = 0; i < threads; ++i) pool->startWorker([] {});
        w.enableAsync(pool.get(), nullptr, nullptr, nullptr);
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = src->read(buf.data(), buf.size());
        if (n < 0) return fail(in, src.get());
        if (n == 0) break;
        // A short write counts as a failure and is not retried.
        if (w.write(buf.data(), size_t(n)) != n) return fail(out, &w);
    }
    // Finishing the stream can fail as well, and the exit code must show it.
    if (w.close() < 0) return fail(out, &w);
    return 0;
}

// Errors are taken from the side that failed: the BGZF reader for the input, the plain handle for
// the output.
int toolDecompress(const char* in, const char* out) {
    std::unique_ptr<IOHandle> src = openIOHandle(in, "r");
    if (!src) return fail(in, nullptr);
    BGZFHandle r(std::move(src), -1);
    std::unique_ptr<IOHandle> dst(openIOHandle(out, "w"));
    if (!dst) return fail(out, nullptr);
    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t n = r.read(buf.data(), buf.size());
        if (n < 0) return fail(in, &r);
        if (n == 0) break;
        if (dst->write(buf.data(), size_t(n)) != n) return fail(out, dst.get());
    }
    if (dst->close() < 0) return fail(out, dst.get());
    return 0;
}

}  // namespace

// The tool words are tried before Google Benchmark sees the arguments. atoi and atol turn text
// that is not a number into 0, which gives an empty file for gen and no pool for compress.
int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "gen") == 0) return toolGen(argv[2], atol(argv[3]));
    if (argc >= 5 && strcmp(argv[1], "compress") == 0) return toolCompress(argv[2], argv[3], atoi(argv[4]));
    if (argc >= 4 && strcmp(argv[1], "decompress") == 0) return toolDecompress(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
