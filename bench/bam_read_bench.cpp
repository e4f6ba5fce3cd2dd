// BAM record decoding: whole-file reading and region-by-region iteration
// through the index, over the sample file (Google Benchmark) or any indexed
// BAM (tool mode, used by bench/bam_read_bench.sh):
//   bam_read_bench whole FILE            records of the whole file
//   bam_read_bench regions FILE WINDOW   every contig in adjacent windows,
//                                        then the unplaced reads
// The tool prints the number of records, to check against samtools view -c.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"

namespace {

uint64_t readWhole(const char* path) {
    BAMImpl h(path);
    h.open("r");
    if (h.readHeader() < 0) throw RuntimeError(std::string("header: ") + h.errorText());
    bam1_t* b = nullptr;
    uint64_t n = 0;
    int r;
    while ((r = h.bam_read1(b)) > 0) ++n;
    bam1_destroy(b);
    if (r < 0) throw RuntimeError(std::string("read: ") + h.errorText());
    return n;
}

// Adjacent windows as the read cache asks for them: each begins where the
// previous ended, so the iterator reads on without going back to the index.
uint64_t readRegions(const char* path, int64_t window) {
    std::unique_ptr<BAMHandle> h(openBamFile(path, nullptr, 1));
    const bam_header_t* hdr = h->header();
    if (!hdr) throw RuntimeError(std::string("header: ") + h->errorText());
    std::unique_ptr<BAMHandle::FetchState> st(h->newFetchState());
    uint64_t n = 0;
    for (int t = 0; t < hdr->n_ref; ++t) {
        for (int64_t b = 0; b < int64_t(hdr->ref_len[t]); b += window) {
            st->fetch(t, b, b + window, b);
            while (st->current()) {
                ++n;
                st->next();
            }
        }
    }
    st->fetch(-1, 0, 0, 0);
    while (st->current()) {
        ++n;
        st->next();
    }
    return n;
}

// The sample file, found through QV_TESTDATA or from the source folder.
std::string samplePath() {
    const char* d = getenv("QV_TESTDATA");
    return std::string(d ? d : "testdata") + "/sample.bam";
}
const std::string kSample = samplePath();

void BM_WholeFile(benchmark::State& state) {
    uint64_t n = 0;
    for (auto _ : state) n = readWhole(kSample.c_str());
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}
BENCHMARK(BM_WholeFile)->Unit(benchmark::kMillisecond);

void BM_Regions(benchmark::State& state) {
    uint64_t n = 0;
    for (auto _ : state) n = readRegions(kSample.c_str(), state.range(0));
    state.SetItemsProcessed(int64_t(n) * state.iterations());
}
BENCHMARK(BM_Regions)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc >= 3 && strcmp(argv[1], "whole") == 0) {
            printf("%llu\n", (unsigned long long)readWhole(argv[2]));
            return 0;
        }
        if (argc >= 4 && strcmp(argv[1], "regions") == 0) {
            printf("%llu\n", (unsigned long long)readRegions(argv[2], atol(argv[3])));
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
