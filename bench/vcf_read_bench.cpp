// Indexed VCF reading: line parsing and region-by-region reading of a
// bgzipped, tabix-indexed file.
//
// The same binary is the reader of bench/vcf_read_bench.sh:
//   vcf_read_bench gen OUT RECORDS         deterministic sorted VCF text
//   vcf_read_bench read FILE REGIONS       reads every region (tab-separated
//                                          contig, 1-based start, end) and
//                                          prints the number of records
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/index/Tabix.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Generates sorted VCF text and measures how fast it is parsed and read back by region. generate
// serves both the gen mode and BenchFile, which compresses its text and builds a tabix index
// contig by contig. readRegions does the counting for both the read mode and the region benchmark,
// so the two exercise the same calls. Contigs are written in the order of this list.
const char* const kContigs[] = {"chr1", "chr2", "chr3", "chr4"};

// Sorted VCF lines: SNPs, short and long deletions, gVCF blocks and symbolic
// deletions with END, one sample with several FORMAT fields.
void generate(std::ostream& o, long records) {
    std::mt19937 rng(1234);
    o << "##fileformat=VCFv4.2\n";
    // Rounded up so that four contigs can hold all records, while the n < records test stops the
    // surplus: 10 records are split 3, 3, 3 and 1.
    long perContig = records / 4 + 1;
    // Positions advance by 119.5 on average, so 120 per record covers the starts, and the extra
    // 200,000 leaves room for long END values. 200,000 records give 6,200,120.
    uint32_t length = static_cast<uint32_t>(perContig * 120 + 200000);
    for (const char* c : kContigs) o << "##contig=<ID=" << c << ",length=" << length << ">\n";
    o << "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
      << "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      << "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
      << "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
      << "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Depths\">\n"
      << "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
      << "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Quality\">\n"
      << "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
      << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
    const char* bases = "ACGT";
    long n = 0;
    for (const char* c : kContigs) {
        uint32_t pos = 1000;
        for (long i = 0; i < perContig && n < records; ++i, ++n) {
            // Out of 100 draws, 60 are SNPs, 20 deletions, 18 reference blocks and 2 symbolic
            // deletions.
            unsigned k = rng() % 100;
            std::string ref(1, bases[rng() % 4]), alt, info = "DP=" + std::to_string(rng() % 90);
            if (k < 60) {
                // Adding 1 to 3 modulo 4 never gives the reference base back.
                alt.assign(1, bases[(strchr(bases, ref[0]) - bases + 1 + rng() % 3) % 4]);
            } else if (k < 80) {
                // ref already holds one base, so the loop from 1 brings it to len. Most deletions
                // remove 1 to 20 bases; k of 78 or 79 allows up to 400.
                size_t len = 2 + rng() % (k < 78 ? 20 : 400);
                for (size_t j = 1; j < len; ++j) ref.push_back(bases[rng() % 4]);
                alt = ref.substr(0, 1);
            } else if (k < 98) {
                alt = "<NON_REF>";
                info += ";END=" + std::to_string(pos + rng() % 500);
            } else {
                alt = "<DEL>";
                info += ";SVTYPE=DEL;END=" + std::to_string(pos + 100 + rng() % 20000);
            }
            o << c << '\t' << pos << "\t.\t" << ref << '\t' << alt << "\t50\tPASS\t" << info
              << "\tGT:AD:DP:GQ:PL\t0/1:" << rng() % 30 << ',' << rng() % 30 << ":40:99:0,30,300\n";
            // The step is 0 to 239, so positions never fall but may repeat.
            pos += rng() % 240;
        }
    }
}

int toolGen(const char* out, long records) {
    std::ofstream o(out, std::ios::binary);
    generate(o, records);
    // A file that could not be opened leaves the stream failed, which gives exit code 1.
    return o ? 0 : 1;
}

struct Region {
    std::string contig;
    // Zero-based with the end excluded: toolRead turns the 1-based range 1001 to 2000 into 1000
    // and 2000.
    Locus begin, end;
};

long readRegions(const char* file, const std::vector<Region>& regions) {
    VCFCache cache(file);
    std::vector<const VCFCache::Event*> evs;
    std::string cur;
    long n = 0;
    for (const Region& r : regions) {
        // The contig is set only when it changes, so region lists grouped by contig avoid repeated
        // switches.
        if (r.contig != cur) {
            cache.setContig(r.contig.c_str());
            cur = r.contig;
        }
        cache.prefetch(r.begin, r.end);
        evs.clear();
        cache.fetchRecords(r.begin, r.end, evs);
        n += static_cast<long>(evs.size());
    }
    return n;
}

int toolRead(const char* file, const char* regionFile) {
    std::ifstream in(regionFile);
    std::vector<Region> regions;
    std::string c;
    unsigned long b, e;
    while (in >> c >> b >> e) regions.push_back({c, static_cast<Locus>(b - 1), static_cast<Locus>(e)});
    try {
        // The count is complete before anything is printed, so an exception leaves standard output
        // empty.
        printf("%ld\n", readRegions(file, regions));
    } catch (const std::exception& ex) {
        fprintf(stderr, "%s", ex.what());
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------ benchmarks

void BM_ParseEvent(benchmark::State& state) {
    const std::string line =
        "chr1\t1234567\t.\tACGT\tA\t50\tPASS\tDP=40;AF=0.5;END=1234570\tGT:AD:DP:GQ:PL\t0/1:12,11:40:99:0,30,300";
    std::string buf = line;
    for (auto _ : state) {
        // parse works on a writable buffer, so the text is restored to give each iteration the
        // same full line. The closing NUL lies outside the copied range.
        memcpy(&buf[0], line.data(), line.size());
        VCFCache::Event ev;
        benchmark::DoNotOptimize(ev.parse(&buf[0]));
        benchmark::DoNotOptimize(ev.end);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseEvent);

// A bgzipped file with this system's own tabix index, made once.
struct BenchFile {
    std::string dir, path;
    BenchFile() {
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
        char tmpl[] = "/tmp/vcf_read_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/b.vcf.gz";
        std::ostringstream o;
        generate(o, 200000);
        std::string text = o.str();
        std::unique_ptr<IOHandle> w(new BGZFHandle(openIOHandle(path.c_str(), "w"), -1));
        w->write(text.data(), text.size());
        // Closed before the same path is opened again for indexing.
        w->close();
        Tabix t{GenomeIndex::Param()};
        std::unique_ptr<IOHandle> h(new BGZFHandle(openIOHandle(path.c_str(), "r"), -1));
        char* line = nullptr;
        size_t cap = 0;
        std::string cur;
        GenomeIndex::ContigIndex* ci = nullptr;
        for (;;) {
            // A seek by 0 from the current position returns the offset where the coming line
            // starts; it is needed when that line opens a new contig.
            int64_t before = h->seek(0, 1);
            ssize_t n = IOHandle::getline(h.get(), &line, &cap);
            if (n <= 0) break;
            if (line[0] == '#') continue;
            // Overwrites the newline, so that parse sees one terminated string.
            line[n - 1] = 0;
            VCFCache::Event ev;
            ev.parse(line);
            // A new contig name finishes the index of the previous contig before its own begins,
            // which relies on the records being grouped by contig.
            if (!ci || cur != ev.line) {
                if (ci) {
                    ci->done();
                    t.addContigIndex(ci);
                }
                cur = ev.line;
                ci = t.newContigIndex(ev.line);
                ci->start(before);
            }
            // The offset passed here is the one after the record, as the line has already been
            // read.
            ci->add(ev.pos, ev.end, h->seek(0, 1));
        }
        // No further contig follows to trigger this for the last one.
        ci->done();
        t.addContigIndex(ci);
        free(line);
        t.save(path.c_str());
    }
    ~BenchFile() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

void BM_ReadRegions(benchmark::State& state) {
    // Built on first use and shared by both window sizes; its directory is removed at program
    // exit.
    static BenchFile file;
    std::vector<Region> regions;
    // Windows tile 0 to 6,200,000 on each contig: a size of 1000 gives 24,800 regions in all,
    // 100,000 gives 248.
    Locus window = static_cast<Locus>(state.range(0));
    for (const char* c : kContigs)
        for (Locus b = 0; b < 6200000; b += window) regions.push_back({c, b, b + window});
    long records = 0;
    // readRegions creates its own cache, so opening the file is part of each timed iteration.
    for (auto _ : state) records += readRegions(file.path.c_str(), regions);
    state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRegions)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "gen") == 0) return toolGen(argv[2], atol(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "read") == 0) return toolRead(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
