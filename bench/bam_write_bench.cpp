// BAM writing: record encoding through BamWriter (synchronous and on the
// pool) as Google Benchmark cases, and tool modes for bam_write_bench.sh that
// rewrite a whole BAM with its index:
//   bam_write_bench whole IN OUT THREADS      decode, re-encode and index in one
//                                             pipeline (block stream into one writer)
//   bam_write_bench fragments IN OUT THREADS  one fragment per contig written on
//                                             the pool, joined by the parallel writer
// Each mode prints the number of records written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/BlockStream.h"
#include "base/Exception.h"
#include "readdata/bam/ReadStream.h"
#include "base/ThreadCoop.h"

namespace {

// With n at 0 no worker is started; BM_BamWriterWrite then leaves the pool unused and writes
// synchronously.
std::unique_ptr<thread_coop> makePool(int n) {
    std::unique_ptr<thread_coop> p(new thread_coop());
    for (int i = 0; i < n; ++i) p->startWorker([] {});
    return p;
}

// Reader, writer and block stream share one pool, which is declared before the stream and writer
// so that it is destroyed after them. The writer is opened with the input's header before the
// stream runs. The result is the stream's own count of records read.
int64_t rewriteWhole(const char* in, const char* out, int threads) {
    std::unique_ptr<BAMHandle> h(openBamFile(in, nullptr, 0));
    if (h->readHeader() < 0) throw RuntimeError(std::string("cannot read ") + in);
    auto pool = makePool(threads);
    BamStream src(h.get(), 0);
    BamWriter w(out, {});
    w.open(nullptr, h->header(), 1, 1);
    w.enableAsync(pool.get());
    BlockStream bs(nullptr, &src, &w, {}, 16777216, threads, pool.get());
    bs.run();
    return bs.recordsRead;
}

// Writes one fragment per contig plus one for the unplaced reads, each in its own pool task, then
// merges them in the order a sorted BAM needs.
int64_t rewriteFragments(const char* in, const char* out, int threads) {
    std::unique_ptr<BAMHandle> h(openBamFile(in, nullptr, 1));
    if (h->readHeader() < 0) throw RuntimeError(std::string("cannot read ") + in);
    const bam_header_t* header = h->header();
    auto pool = makePool(threads);
    const std::string dir = std::string(out) + ".frags";
    std::vector<std::string> paths;
    // Slot 0 belongs to the unplaced reads and slot t + 1 to contig t, so three contigs need four
    // slots. Both vectors get their full size before any task starts, because tasks write to their
    // own elements while the loop is still queueing others.
    std::vector<std::unique_ptr<WriterDataImpl>> datas(size_t(header->n_ref) + 1);
    std::vector<int64_t> counts(size_t(header->n_ref) + 1, 0);
    std::vector<std::future<void>> tasks;
    for (int t = -1; t < header->n_ref; ++t) {
        const size_t slot = size_t(t + 1);
        paths.push_back(std::string(out) + ".frag" + std::to_string(slot));
        // The task captures this copy, not a reference into paths: later push_back calls may move
        // the strings while the task runs.
        const std::string path = paths.back();
        tasks.push_back(coop_async(pool.get(), [&, t, slot, path]() {
            // Each task iterates on its own clone, so no two tasks share a read position.
            std::unique_ptr<BAMHandle> own(h->dup());
            BamWriter w(path, {});
            w.open(nullptr, header, 0, 1);
            std::unique_ptr<BAMHandle::FetchState> fs(own->newFetchState());
            // The unplaced reads are asked for as contig -1 with an empty range; a contig is asked
            // for from 0 to its full length.
            fs->fetch(t, 0, t < 0 ? 0 : int64_t(header->ref_len[t]), 0);
            for (; fs->current(); fs->next()) {
                const bam1_t* b = fs->current();
                // Keeps records of another contig out of this fragment and out of its count.
                if (b->core.refID != t) continue;
                if (w.write(b) < 0) throw RuntimeError("write failed: " + path);
                ++counts[slot];
            }
            // The fragment must be finished before its data is taken; the slot then owns that data
            // until the merge.
            if (w.doneBam() < 0) throw RuntimeError("close failed: " + path);
            datas[slot].reset(w.takeData());
        }));
    }
    for (auto& f : tasks) {
        // The calling thread enters the pool too before it waits. get() rethrows an exception
        // stored by the task, so a failed fragment stops the run before the output is opened.
        pool->work(0);
        f.get();
    }
    ParallelBamWriter pw(out, {});
    pw.open(header);
    int64_t n = 0;
    // Contigs in order, the unplaced reads last.
    for (int t = 0; t <= header->n_ref; ++t) {
        // With three contigs, t runs 0, 1, 2, 3 and picks slots 1, 2, 3, 0.
        const size_t slot = t < header->n_ref ? size_t(t + 1) : 0;
        // release() gives up the slot's ownership, and the pointer travels on in the Result.
        pw.merge(new ParallelReadWriter::Result(paths[slot], datas[slot].release()));
        n += counts[slot];
    }
    pw.close();
    return n;
}

// Starts rise by 3, so the records are in coordinate order, as indexing needs, and neighbouring
// reads overlap. The caller must destroy each record.
std::vector<bam1_t*> syntheticRecords(int n) {
    std::vector<bam1_t*> v;
    std::string seq(150, 'A'), qual(150, 30);
    for (int i = 0; i < n; ++i) {
        bam1_t* b = bam1_init();
        const std::string name = "read" + std::to_string(i);
        // A BAM CIGAR element keeps the length above the low four bits and the operation in them:
        // 2400 is 150M.
        const uint32_t cigar = 150 << 4;
        // The pattern shifts from read to read: read 0 starts ACGT, read 1 starts TACG.
        for (int k = 0; k < 150; ++k) seq[size_t(k)] = "ACGT"[(i * 7 + k * 13) & 3];
        bam1_fill(b, name.c_str(), int(name.size()), 0, 0, i * 3, i * 3 + 150, 60, 1, &cigar, -1, -1, 0, 150,
                  seq.c_str(), reinterpret_cast<const uint8_t*>(qual.data()), 0, nullptr);
        v.push_back(b);
    }
    return v;
}

// Everything is allocated with the C allocator. The caller releases the contents with
// bam_header_free and then the struct itself with free. The contig length lies far beyond the last
// synthetic read, which ends at 600147.
bam_header_t* oneContigHeader() {
    bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    h->n_ref = 1;
    h->ref_name = static_cast<char**>(calloc(1, sizeof(char*)));
    h->ref_name[0] = strdup("c1");
    h->ref_len = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
    h->ref_len[0] = 100000000;
    return h;
}

// Records per second through a whole-file writer with its index.
void BM_BamWriterWrite(benchmark::State& state) {
    const int threads = int(state.range(0));
    std::vector<bam1_t*> recs = syntheticRecords(200000);
    bam_header_t* h = oneContigHeader();
    char path[] = "/tmp/bam_write_bench_XXXXXX";
    // mkstemp fills in the X characters of path and creates the file. The descriptor is not
    // needed, since the writer opens by name.
    const int fd = mkstemp(path);
    close(fd);
    auto pool = makePool(threads);
    for (auto _ : state) {
        BamWriter w(path, {});
        w.open(nullptr, h, 1, 1);
        if (threads) w.enableAsync(pool.get());
        for (bam1_t* b : recs) w.write(b);
        w.doneBam();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(recs.size()));
    unlink(path);
    unlink((std::string(path) + ".bai").c_str());
    for (bam1_t* b : recs) bam1_destroy(b);
    bam_header_free(h);
    free(h);
}
BENCHMARK(BM_BamWriterWrite)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

// A mode word with too few arguments falls through to Google Benchmark, which rejects the leftover
// words, and the exit code is 1.
int main(int argc, char** argv) {
    try {
        if (argc >= 5 && strcmp(argv[1], "whole") == 0) {
            printf("%lld\n", (long long)rewriteWhole(argv[2], argv[3], atoi(argv[4])));
            return 0;
        }
        if (argc >= 5 && strcmp(argv[1], "fragments") == 0) {
            printf("%lld\n", (long long)rewriteFragments(argv[2], argv[3], atoi(argv[4])));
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
