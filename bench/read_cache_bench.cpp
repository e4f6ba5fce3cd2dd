// Whole-genome passes through the region read cache: every window of every
// contig advanced and fetched, every read touched, as the walkers do.
//
// Tool modes used by read_cache_bench.sh:
//   read_cache_bench gen OUT.sam READS        sorted SAM text of paired reads
//   read_cache_bench pass WINDOW BAM...       one pass, prints the read count
// Benchmark mode reads the BAM named by QV_BENCH_BAM.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

struct Pass {
    uint64_t reads = 0;
    // A running sum over fields of the fetched reads, which gives the loop a result that depends
    // on reading them; its value has no other use.
    uint64_t touch = 0;
};

// Opens the inputs, walks each contig in consecutive windows, then drains the reads without
// coordinates. window must be positive, since the inner loop advances by it.
Pass wholeGenome(const std::vector<std::string>& paths, Locus window) {
    // Owns the handles while the cache works on the raw pointers in inputs, so it has to outlive
    // the cache.
    std::vector<std::unique_ptr<BAMHandle>> owned;
    std::vector<BAMHandle*> inputs;
    for (const std::string& p : paths) {
        owned.push_back(openBamFile(p.c_str(), nullptr, 1));
        inputs.push_back(owned.back().get());
    }
    Pass r;
    {
        ReadCache cache(inputs);
        const std::vector<Contig> contigs = cache.getContigs();
        std::list<Read*> out;
        for (const Contig& c : contigs) {
            cache.setContig(c.name);
            for (Locus s = 0; s < c.length; s += window) {
                // Cuts the last window at the contig end: length 2500 with window 1000 gives
                // 0-1000, 1000-2000 and 2000-2500.
                const Locus e = c.length - s > window ? s + window : c.length;
                cache.advance(s, e);
                out.clear();
                cache.fetch(s, e, 0, out);
                for (const Read* rd : out) {
                    // Count each read once, by its start; touch its fields.
                    if (rd->pos >= s) ++r.reads;
                    r.touch += rd->pos + rd->flag + rd->mapq + uint8_t(rd->qname[0]);
                }
            }
        }
        cache.setContig(nullptr);
        // Takes the remaining reads in batches until a fill returns zero. These are added through
        // fetchAll's return value and do not enter touch.
        while (cache.fillNoCoor(100000) > 0) {
            out.clear();
            r.reads += cache.fetchAll(0, out);
        }
    }
    return r;
}

int toolGen(const char* path, long reads) {
    FILE* f = fopen(path, "w");
    if (!f) {
        perror(path);
        return 1;
    }
    const uint32_t lens[] = {30000000, 20000000};
    fprintf(f, "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:b1\tLN:%u\n@SQ\tSN:b2\tLN:%u\n@RG\tID:g\tSM:s\n", lens[0],
            lens[1]);
    std::mt19937_64 rng(7);
    std::string seq(150, 'A'), qual(150, 'F');
    const char* acgt = "ACGT";
    long id = 0;
    for (int t = 0; t < 2; ++t) {
        // Shares the reads out by contig length: 1000 reads become 600 on b1 and 400 on b2.
        const long n = reads * long(lens[t]) / long(lens[0] + lens[1]);
        // Leaves 1000 bases free at the contig end, so a mate start up to 399 further on plus 150
        // bases still fits.
        const double step = double(lens[t] - 1000) / double(n);
        for (long i = 0; i < n; ++i) {
            // Positions never decrease with i, which keeps the output in the coordinate order the
            // header declares without a sort.
            const uint32_t pos = uint32_t(double(i) * step) + 1;
            for (char& ch : seq) ch = acgt[rng() & 3];
            const int mate = int(rng() % 400);
            // The flags alternate between first and second of a pair, both forward with a reverse
            // mate. The template length is the mate's offset plus its 150 bases.
            fprintf(f, "q%ld\t%d\tb%d\t%u\t60\t150M\t=\t%u\t%d\t%s\t%s\tRG:Z:g\tNM:i:0\n", id++, i & 1 ? 163 : 99,
                    t + 1, pos, pos + uint32_t(mate), mate + 150, seq.c_str(), qual.c_str());
        }
    }
    // Buffered text may only reach the disk here, so a failed close also gives a non-zero exit
    // code.
    return fclose(f) == 0 ? 0 : 1;
}

void BM_ReadCacheWholeGenome(benchmark::State& state) {
    const char* bam = getenv("QV_BENCH_BAM");
    if (!bam) {
        state.SkipWithError("set QV_BENCH_BAM to an indexed BAM");
        return;
    }
    uint64_t reads = 0;
    for (auto _ : state) {
        // Each iteration opens the file and builds a new cache, so that cost is inside the
        // measured time.
        Pass p = wholeGenome({bam}, Locus(state.range(0)));
        benchmark::DoNotOptimize(p.touch);
        reads = p.reads;
    }
    state.counters["reads"] = double(reads);
    state.SetItemsProcessed(int64_t(reads) * state.iterations());
}
BENCHMARK(BM_ReadCacheWholeGenome)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The tool modes are handled before benchmark::Initialize sees the arguments. A gen or pass with
// too few arguments falls through and is rejected as unrecognised.
int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "gen") == 0) return toolGen(argv[2], atol(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "pass") == 0) {
        std::vector<std::string> paths(argv + 3, argv + argc);
        Pass p = wholeGenome(paths, Locus(atol(argv[2])));
        printf("%llu\n", (unsigned long long)p.reads);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
