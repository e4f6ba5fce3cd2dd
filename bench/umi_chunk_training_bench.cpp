// UMI error-model training from tag-sorted chunk files. Tool modes, used by
// bench/umi_chunk_training_bench.sh:
//   make HEADER_BAM OUT PAIRS CHUNKS  writes OUT.bam, PAIRS simulated read
//                                     pairs in CHUNKS tag-sorted chunks over
//                                     the header's first contig, and
//                                     OUT.offsets (the chunk offsets)
//   train OUT THREADS [MODELS]        counts depth, selects the sites and
//                                     trains both models from OUT.bam; with
//                                     MODELS, saves them to MODELS.base and
//                                     MODELS.indel (to compare two builds)
// Without a mode, Google Benchmark times a small training at 8 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "algo/umi/cluster/ClusterUmiReads.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/train/UmiBigDataBuilder.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"

using namespace UMI_MODEL;

namespace {

// Simulates UMI read pairs in a BAM file and times the training of a base and an indel error model
// on it. makeChunkFile writes the families chunk by chunk, then reads the finished file back to
// save the offsets at which the chunks begin. train loads both files, counts depth over the first
// contig and hands the counts to the training, which gets a worker pool. The command-line modes
// and the benchmark share these two functions, and the files must exist before train runs.
constexpr int kReadLength = 100;
const char kBases[] = "ACGT";

// Families of 1 to 8 pairs; the UMI spells the family number in ACGT, so
// families in number order are in tag order, and names are fixed-width.
void makeChunkFile(const char* headerBam, const std::string& out, long pairs, int chunks) {
    std::unique_ptr<BAMHandle> h(openBamFile(headerBam, nullptr, 0));
    if (!h || h->readHeader() < 0) {
        fprintf(stderr, "cannot read %s\n", headerBam);
        exit(1);
    }
    // The contig must be longer than 500 bases, as start positions are drawn modulo length - 500.
    const int32_t length = int32_t(h->header()->ref_len[0]);
    std::mt19937_64 rng(17);
    std::string ref(size_t(length), 'A');
    for (char& c : ref) c = kBases[rng() & 3];
    std::vector<int> sizes;
    // Whole families are added until the pair count is reached, so up to 7 extra pairs can appear:
    // at 99 of 100 pairs, a family of 8 ends at 107.
    for (long n = 0; n < pairs;) {
        const int s = 1 + int(rng() % 8);
        sizes.push_back(s);
        n += s;
    }
    BamWriter w(out + ".bam", {});
    w.open(nullptr, h->header(), 1, 0);
    std::vector<uint64_t> offsets;
    bam1_t* b = bam1_init();
    std::string seq(kReadLength, 'A');
    std::vector<uint8_t> quals(kReadLength, 30);
    const uint32_t cigar = uint32_t(kReadLength) << 4;
    std::unique_ptr<BAMHandle> reader;
    for (int c = 0; c < chunks; ++c) {
        // Chunk c takes families c, c + chunks, c + 2 * chunks and so on, so tags rise within a
        // chunk and start low again in the next. With 4 chunks, chunk 1 holds families 1, 5, 9.
        for (size_t f = size_t(c); f < sizes.size(); f += size_t(chunks)) {
            // Seeded by the family number, so a family's positions and errors do not depend on the
            // number of chunks.
            std::mt19937_64 frng(f);
            std::string umi(12, 'A');
            // Base-4 digits, lowest digit last: family 6 is 1 * 4 + 2 and gives ten As, then CG.
            // Twelve digits keep tags distinct for up to 16,777,216 families.
            for (int k = 0; k < 12; ++k) umi[size_t(11 - k)] = kBases[(f >> (2 * k)) & 3];
            const int32_t start = int32_t(frng() % uint64_t(length - 500));
            // A fragment has 250 to 449 bases and starts at length - 501 at the latest, so it ends
            // by length - 52 and both reads stay inside ref.
            const int32_t fragment = 250 + int32_t(frng() % 200);
            const int32_t matePos = start + fragment - kReadLength;
            std::string aux("XRZ");
            aux += umi;
            aux += '\0';
            aux += "RGZg";
            aux += '\0';
            for (int i = 0; i < sizes[f]; ++i) {
                char name[48];
                snprintf(name, sizeof(name), "f%09zu_%d", f, i);
                for (int mate = 0; mate < 2; ++mate) {
                    const int32_t pos = mate ? matePos : start;
                    for (int k = 0; k < kReadLength; ++k) {
                        char base = ref[size_t(pos + k)];
                        // The redraw can return the same base, so the real substitution rate is
                        // 3/4 of 1 in 1000.
                        if (frng() % 1000 == 0) base = kBases[frng() & 3];
                        seq[size_t(k)] = base;
                    }
                    // Paired and properly paired in both cases: 99 for the first read with its
                    // mate reversed, 147 for the reversed second read.
                    const uint16_t flag = uint16_t(0x1 | 0x2 | (mate ? 0x80 | 0x10 : 0x40 | 0x20));
                    bam1_fill(b, name, int(strlen(name)), flag, 0, pos, pos + kReadLength, 60, 1, &cigar, 0,
                              mate ? start : matePos, mate ? -fragment : fragment, kReadLength, seq.c_str(),
                              quals.data(), int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data()));
                    if (w.write(b) < 0) exit(1);
                }
            }
        }
    }
    bam1_destroy(b);
    // The file has to be finished before it is opened again below.
    if (w.doneBam() < 0) exit(1);
    // The chunk offsets, read back record by record.
    reader = openBamFile((out + ".bam").c_str(), nullptr, 0);
    reader->readHeader();
    b = bam1_init();
    offsets.push_back(uint64_t(reader->tell()));
    std::string last;
    uint64_t at = 0;
    for (;;) {
        at = uint64_t(reader->tell());
        if (reader->bam_read1(b) <= 0) break;
        const std::string name = bam1_qname(b);
        const size_t family = std::stoul(name.substr(1, 9));
        // The family number modulo chunks is the chunk, so a change between neighbouring records
        // is a boundary. From family 8 to family 1 with 4 chunks it goes from 0 to 1, and at still
        // holds the position before the record just read.
        if (!last.empty() && family % size_t(chunks) != std::stoul(last.substr(1, 9)) % size_t(chunks))
            offsets.push_back(at);
        last = name;
    }
    // The end of the last record closes the list: 4 non-empty chunks give 5 offsets.
    offsets.push_back(at);
    bam1_destroy(b);
    std::ofstream o(out + ".offsets");
    for (uint64_t x : offsets) o << x << "\n";
}

MultiChunkFileInfo loadInfo(const std::string& out) {
    MultiChunkFileInfo info{out + ".bam", {}};
    std::ifstream in(out + ".offsets");
    // An offsets file that cannot be opened leaves the list empty.
    for (uint64_t x; in >> x;) info.second.push_back(x);
    return info;
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void train(const std::string& out, int threads, const char* models = nullptr) {
    const MultiChunkFileInfo info = loadInfo(out);
    std::unique_ptr<BAMHandle> h(openBamFile(info.first.c_str(), nullptr, 0));
    h->readHeader();
    const std::vector<TidInterval> intervals{{0, 0, int32_t(h->header()->ref_len[0])}};
    auto t0 = std::chrono::steady_clock::now();
    LocusDepthCount depth(intervals, 3);
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) depth.visit(b);
    bam1_destroy(b);
    fprintf(stderr, "depth counted in %.1f s\n", seconds(t0));
    UMIParam p;
    p.training_intervals = std::make_shared<const std::vector<TidInterval>>(intervals);
    p.model.locus_min_depth = 20;
    p.debug = 1;
    ClusterUmiReadsByCoord clusters(&p, false);
    std::unique_ptr<thread_coop> pool(new thread_coop());
    for (int i = 0; i < threads; ++i) pool->startWorker([] {});
    std::unique_ptr<UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMIIndelErrorModelByBigData> indel;
    // The clock restarts here, so the second time leaves out the depth count.
    t0 = std::chrono::steady_clock::now();
    trainBigDataErrorModels(p, &clusters, &base, &indel, 3, {info}, &depth, pool.get());
    fprintf(stderr, "trained in %.1f s\n", seconds(t0));
    if (models) {
        base->save((std::string(models) + ".base").c_str());
        indel->save((std::string(models) + ".indel").c_str());
    }
}

void BM_ChunkFileTraining(benchmark::State& state) {
    const char* dir = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, and the process id keeps concurrent runs from sharing
    // files.
    const std::string out = std::string(dir && *dir ? dir : "/tmp") + "/umi_chunk_bench_" + std::to_string(getpid());
    const std::string header = out + ".header.bam";
    const std::string make = "printf '@HD\\tVN:1.6\\tSO:coordinate\\n@SQ\\tSN:chr1\\tLN:200000\\n@RG\\tID:g\\tSM:s\\n' | samtools view -b -o '" +
                             header + "' - 2>/dev/null";
    if (system(make.c_str()) != 0) {
        state.SkipWithError("needs samtools");
        return;
    }
    // 20,000 pairs of 100-base reads over 200,000 bases give a mean depth of about 20, equal to
    // the locus_min_depth set in train.
    makeChunkFile(header.c_str(), out, 20000, 4);
    for (auto _ : state) train(out, 8);
    for (const char* ext : {".bam", ".offsets", ".header.bam"}) remove((out + ext).c_str());
}
BENCHMARK(BM_ChunkFileTraining)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && strcmp(argv[1], "make") == 0) {
        makeChunkFile(argv[2], argv[3], atol(argv[4]), atoi(argv[5]));
        return 0;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "train") == 0) {
        train(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : nullptr);
        return 0;
    }
    // A mode word with the wrong number of arguments also gets here and is rejected as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
