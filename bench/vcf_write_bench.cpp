// VCF output speed: record text, the writer with asynchronous BGZF and
// deferred index entries, and the external sort. The tool modes drive
// bench/vcf_write_bench.sh, which times them against bgzip, tabix and
// bcftools sort on the same data.
//
//   vcf_write_bench gen OUT.vcf LINES SEED     unsorted VCF on 24 contigs
//   vcf_write_bench write IN.vcf OUT.vcf.gz THREADS   sorted text -> indexed output
//   vcf_write_bench sort IN.vcf OUT.vcf.gz THREADS TMPDIR
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfRecordStream.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

// Generates VCF text, turns sorted text into compressed indexed output, sorts a VCF file, or, when
// no tool mode matches, times the formatting of one record. main picks the mode from the first
// argument and the argument count. The modes share one fixed contig table, built on first use, so
// generated records, headers and indexes name the same contigs in the same order. The write and
// sort modes each start a worker pool and stop it only after the output is finished.
struct Genome {
    std::vector<std::string> names;
    std::vector<Contig> contigs;
    Genome() {
        for (int i = 1; i <= 22; ++i) names.push_back("chr" + std::to_string(i));
        names.push_back("chrX");
        names.push_back("chrY");
        for (size_t i = 0; i < names.size(); ++i) {
            Contig c;
            // Lengths fall by 8,000,000 per contig: chr1 gets 250,000,000 and chrY, at index 23,
            // gets 66,000,000.
            c.length = uint32_t(250000000 - i * 8000000);
            contigs.push_back(c);
        }
        // The name pointers are taken in a second pass, once names has stopped growing, because a
        // reallocation would move the strings. They point into this object, so a copied Genome
        // would still refer to the strings of the first.
        for (size_t i = 0; i < names.size(); ++i) contigs[i].name = names[i].c_str();
    }
};

const Genome& genome() {
    static Genome g;
    return g;
}

VCFHeader header() {
    VCFHeader h;
    h.addContigs(genome().contigs, nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("END", "1", "Integer", "\"End\"");
    h.addStandardFormat("GT");
    h.addStandardFormat("DP");
    h.addStandardFormat("GQ");
    h.addSample("S1");
    return h;
}

int toolGen(const char* out, long lines, unsigned seed) {
    FILE* f = std::fopen(out, "w");
    if (!f) return 1;
    // The header can only be written to an IOHandle, so it is rendered in memory and then copied
    // to the stdio file.
    MallocIOHandle hh;
    VCFHeader h = header();
    h.write(&hh);
    std::fwrite(hh.bytes(), 1, hh.length(), f);
    std::mt19937_64 rng(seed);
    static const char* kRefs[] = {"A", "C", "GT", "TCA", "AGGT"};
    for (long i = 0; i < lines; ++i) {
        const size_t c = rng() % genome().contigs.size();
        // POS runs from 1 to length - 10000. The longest deletion below ends at pos + 5049, so END
        // stays inside the contig.
        const unsigned pos = 1 + unsigned(rng() % (genome().contigs[c].length - 10000));
        // One record in 50, starting with the first, is a symbolic deletion whose extent comes
        // from END and not from the length of REF.
        if (i % 50 == 0)
            std::fprintf(f, "%s\t%u\t.\tN\t<DEL>\t%.2f\tPASS\tDP=%u;END=%u\tGT:DP:GQ\t0/1:%u:%u\n",
                         genome().names[c].c_str(), pos, double(rng() % 100000) / 100,
                         unsigned(rng() % 90), pos + 50 + unsigned(rng() % 5000),
                         unsigned(rng() % 90), unsigned(rng() % 99));
        else
            std::fprintf(f, "%s\t%u\trs%ld\t%s\tT\t%.2f\tPASS\tDP=%u\tGT:DP:GQ\t0/1:%u:%u\n",
                         genome().names[c].c_str(), pos, i, kRefs[rng() % 5],
                         double(rng() % 100000) / 100, unsigned(rng() % 90),
                         unsigned(rng() % 90), unsigned(rng() % 99));
    }
    // fclose flushes the last buffered text, so a failed flush turns into exit code 1.
    return std::fclose(f) == 0 ? 0 : 1;
}

std::unique_ptr<thread_coop> makePool(int threads) {
    std::unique_ptr<thread_coop> pool(new thread_coop());
    for (int i = 0; i < threads; ++i) pool->startWorker([] {});
    return pool;
}

// Sorted text in, indexed (BGZF) output out: the path of every VCF-writing
// algo's merger.
int toolWrite(const char* in, const char* out, int threads) {
    std::unique_ptr<thread_coop> pool = makePool(threads);
    FILE* f = std::fopen(in, "r");
    if (!f) return 1;
    VCFWriter w("bench");
    w.open(out);
    w.index()->setContigs(genome().contigs);
    // With 0 or 1 threads the writer is never given the pool and stays synchronous.
    if (threads > 1) w.setAsync(pool.get());
    w.writeHeader(header());
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    std::string contig;
    // getline reuses and grows one buffer. n counts the newline too, so the record is later
    // written out byte for byte.
    while ((n = getline(&line, &cap, f)) > 0) {
        if (line[0] == '#') continue;
        const char* tab = std::strchr(line, '\t');
        if (!tab) continue;
        // Compares the whole stored name with the bytes before the tab, so chr1 and chr10 differ.
        // Records must be grouped by contig, since each change of name closes one contig and
        // starts another.
        if (contig.compare(0, std::string::npos, line, size_t(tab - line)) != 0) {
            if (!contig.empty()) {
                VCFWriter::Result r;
                w.endContig(&r);
                w.index()->addContigIndex(r.ci);
                // The index has been given the pointer, so it is cleared before r goes out of
                // scope.
                r.ci = nullptr;
            }
            contig.assign(line, size_t(tab - line));
            w.startContig(contig.c_str());
        }
        const int pos = std::atoi(tab + 1);
        w.output()->write(line, size_t(n));
        // The cache takes 0-based half-open intervals: POS 100 with a span of 3 is added as 99 to
        // 102.
        w.cache().add(uint32_t(pos - 1), uint32_t(pos - 1 + vcfRecordSpan(line, pos)));
    }
    std::free(line);
    std::fclose(f);
    // No later record triggers the close of the last contig, so it is closed here. Input without
    // records skips this.
    if (!contig.empty()) {
        VCFWriter::Result r;
        w.endContig(&r);
        w.index()->addContigIndex(r.ci);
        r.ci = nullptr;
    }
    // The pool must still be running here, since an asynchronous writer was handed it for its
    // work.
    w.close();
    pool->stopPool();
    return 0;
}

int toolSort(const char* in, const char* out, int threads, const char* tmp) {
    std::unique_ptr<thread_coop> pool = makePool(threads);
    // Unlike toolWrite, a single thread is enough here for the pool to be used; only 0 passes
    // null.
    sortVcfFile("bench", genome().contigs, {in}, out, tmp, nullptr, threads ? pool.get() : nullptr);
    pool->stopPool();
    return 0;
}

// ------------------------------------------------------------------ benchmarks

class NullHandle : public MemoryIOHandle {
public:
    NullHandle() : MemoryIOHandle(nullptr, 0) {}
    // Reports every write as complete without storing anything, so the benchmark measures
    // formatting and not output.
    ssize_t write(const void*, size_t n) override {
        bytes += n;
        return ssize_t(n);
    }
    size_t bytes = 0;
};

void BM_VariantContextWrite(benchmark::State& state) {
    VariantContext vc;
    vc.chrom = "chr7";
    vc.pos = 123456;
    vc.ref = Allele("ACGT", 4);
    vc.alts = {Allele("A", 1), Allele::NON_REF};
    vc.qual = 345.678;
    vc.addInfo("DP", 37);
    vc.addInfo("MQ", 59.5);
    vc.addFormatf("S1", "GT", "%s", "0/1");
    vc.addFormat("S1", "DP", 37);
    vc.addFormat("S1", "GQ", 99);
    // Three alleles (the reference, A and NON_REF) in a diploid sample have 3 * 4 / 2 = 6
    // genotypes, hence six PL values.
    for (int v : {0, 30, 400, 60, 500, 900}) vc.addFormat("S1", "PL", v);
    const std::vector<std::string> samples{"S1"};
    NullHandle h;
    for (auto _ : state) vc.write(&h, samples);
    // One handle serves all iterations, so its count is already the total and is not multiplied by
    // the iteration count.
    state.SetBytesProcessed(int64_t(h.bytes));
}
BENCHMARK(BM_VariantContextWrite);

}  // namespace

// Tool modes are tested before the benchmark library sees the arguments. A mode name with too few
// arguments falls through and is rejected as unrecognized, with exit code 1.
int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "gen") == 0)
        return toolGen(argv[2], std::atol(argv[3]), unsigned(std::atoi(argv[4])));
    if (argc >= 5 && std::strcmp(argv[1], "write") == 0)
        return toolWrite(argv[2], argv[3], std::atoi(argv[4]));
    if (argc >= 6 && std::strcmp(argv[1], "sort") == 0)
        return toolSort(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
