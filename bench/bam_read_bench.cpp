// BAM and CRAM record decoding: whole-file reading and region-by-region
// iteration through the index, over the sample file (Google Benchmark) or any
// indexed BAM or CRAM (tool mode, used by bench/bam_read_bench.sh):
//   bam_read_bench whole FILE [REF]                  records of the whole file
//   bam_read_bench regions FILE WINDOW [REF [THREADS]]
//                 every contig in adjacent windows, then the unplaced reads;
//                 with THREADS, contigs go round-robin to that many threads,
//                 each on its own clone of the input, as walkers read
// A CRAM needs its reference REF. The tool prints the number of records, to
// check against samtools view -c.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"

namespace {

uint64_t readWhole(const char* path, FAHandle* ref) {
    std::unique_ptr<BAMHandle> h(openBamFile(path, ref, 0));
    if (h->readHeader() < 0) throw RuntimeError(std::string("header: ") + h->errorText());
    bam1_t* b = nullptr;
    uint64_t n = 0;
    int r;
    while ((r = h->bam_read1(b)) > 0) ++n;
    bam1_destroy(b);
    if (r < 0) throw RuntimeError(std::string("read: ") + h->errorText());
    return n;
}

// Adjacent windows as the read cache asks for them: each begins where the
// previous ended, so the iterator reads on without going back to the index.
uint64_t readContigs(BAMHandle* h, int first, int step, int64_t window, bool unplaced) {
    const bam_header_t* hdr = h->header();
    std::unique_ptr<BAMHandle::FetchState> st(h->newFetchState());
    uint64_t n = 0;
    for (int t = first; t < hdr->n_ref; t += step) {
        for (int64_t b = 0; b < int64_t(hdr->ref_len[t]); b += window) {
            st->fetch(t, b, b + window, b);
            while (st->current()) {
                ++n;
                st->next();
            }
        }
    }
    if (!unplaced) return n;
    st->fetch(-1, 0, 0, 0);
    while (st->current()) {
        ++n;
        st->next();
    }
    return n;
}

uint64_t readRegions(const char* path, int64_t window, FAHandle* ref, int threads) {
    std::unique_ptr<BAMHandle> h(openBamFile(path, ref, 1));
    if (!h->header()) throw RuntimeError(std::string("header: ") + h->errorText());
    if (threads <= 1) return readContigs(h.get(), 0, 1, window, true);
    std::vector<std::unique_ptr<BAMHandle>> clones;
    for (int i = 0; i < threads; ++i) clones.push_back(h->dup());
    std::atomic<uint64_t> total{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&, i] { total += readContigs(clones[size_t(i)].get(), i, threads, window, i == 0); });
    for (std::thread& t : pool) t.join();
    return total;
}

// The sample file, found through QV_TESTDATA or from the source folder.
std::string samplePath() {
    const char* d = getenv("QV_TESTDATA");
    return std::string(d ? d : "testdata") + "/sample.bam";
}
const std::string kSample = samplePath();

void BM_WholeFile(benchmark::State& state) {
    uint64_t n = 0;
    for (auto _ : state) n = readWhole(kSample.c_str(), nullptr);
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}
BENCHMARK(BM_WholeFile)->Unit(benchmark::kMillisecond);

void BM_Regions(benchmark::State& state) {
    uint64_t n = 0;
    for (auto _ : state) n = readRegions(kSample.c_str(), state.range(0), nullptr, 1);
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}
BENCHMARK(BM_Regions)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && strcmp(argv[1], "whole") == 0) {
            std::unique_ptr<FAHandle> ref(argc >= 4 ? new FAHandle(argv[3]) : nullptr);
            printf("%llu\n", (unsigned long long)readWhole(argv[2], ref.get()));
            if (ref) releaseCramRef(ref.get());
            return 0;
        }
        if (argc >= 4 && strcmp(argv[1], "regions") == 0) {
            std::unique_ptr<FAHandle> ref(argc >= 5 ? new FAHandle(argv[4]) : nullptr);
            const int threads = argc >= 6 ? atoi(argv[5]) : 1;
            printf("%llu\n", (unsigned long long)readRegions(argv[2], atol(argv[3]), ref.get(), threads));
            if (ref) releaseCramRef(ref.get());
            return 0;
        }
    } catch (const Exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
