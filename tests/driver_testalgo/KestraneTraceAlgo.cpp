// A hidden Kestrane for the end-to-end tests of its shard loop: the real
// algo and engine, with a trace on standard error of what the engine feeds
// its activity tracker and of every task it completes. Linked only into the
// test build of the driver.
//
// Lines (0-based loci):
//   L <locus> <depth> <activity> <span>   every scanned locus with a read
//                                         or a non-zero activity
//   T <gap start> <gap end> <region start> <region end> <state>
//                                         every task, as it is completed
//                                         (state 1: assembled on the pool)
//   B <ZH tag> <name> <position> <CIGAR>  every diagnostic record of the
//                                         haplotype BAM the task holds once
//                                         completed
// The option --fail_assembly L (taken off before Kestrane reads the rest)
// makes the assembly of the region holding locus L throw, on the pool when
// the task went there.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "algo/vcall/kestrane/Kestrane.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"

namespace {

long failLocus = -1;

// Removes --fail_assembly and its value from argv; the new count.
int takeOwnOptions(int argc, char** argv) {
    int out = 0;
    for (int i = 0; i < argc; ++i) {
        if (!strcmp(argv[i], "--fail_assembly") && i + 1 < argc) {
            failLocus = strtol(argv[++i], nullptr, 10);
            continue;
        }
        argv[out++] = argv[i];
    }
    argv[out] = nullptr;
    return out;
}

std::mutex traceMutex;

class KestraneTrace : public Kestrane {
public:
    KestraneTrace(const AlgoContext& ctx, int argc, char** argv) : Kestrane(ctx, takeOwnOptions(argc, argv), argv) {}
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
};

class TraceEngine : public Kestrane::Engine {
public:
    TraceEngine(const AlgoContext& ctx, Kestrane& algo) : Kestrane::Engine(ctx, algo) {}

    void scanWindow(Locus begin, Locus end) override {
        Kestrane::Engine::scanWindow(begin, end);
        if (begin >= end || refWindowStart != begin) return;
        std::lock_guard<std::mutex> lock(traceMutex);
        for (Locus p = begin; p < refWindowEnd; ++p) {
            const size_t i = p - begin;
            if (depth[i] == 0 && !(clipMean[i] > 0) && !(clipMean[i] < 0)) continue;
            fprintf(stderr, "L %u %d %.6g %d\n", p, depth[i], clipMean[i], clipCount[i]);
        }
    }

    void addRegion(const Interval& region) override {
        const size_t before = tasks.size();
        Kestrane::Engine::addRegion(region);
        if (tasks.size() == before || failLocus < 0) return;
        if (Locus(failLocus) < region.start || Locus(failLocus) >= region.end) return;
        // The task's own assembly is replaced by one that throws.
        RegionTask* t = tasks.back().get();
        if (t->future.valid()) t->future.wait();
        // -1: fails when called in this thread; -2: failed on the pool, an
        // error the completion must not pass over.
        t->state = -1;
        if (assembleOnPool()) {
            t->state = -2;
            t->future = coop_async(context.pool, [] { throw RuntimeError("KestraneTrace: assembly failed"); });
        }
    }

    void calcTask(RegionTask* task) override {
        if (task->state == -1) throw RuntimeError("KestraneTrace: assembly failed");
        {
            std::lock_guard<std::mutex> lock(traceMutex);
            fprintf(stderr, "T %u %u %u %u %d\n", task->gap.start, task->gap.end, task->region.start,
                    task->region.end, task->state);
        }
        if (task->state == -2) task->state = 1;
        // Calling hands the diagnostic records to the writer: they are
        // listed once assembly has made them.
        auto* t = static_cast<Kestrane::AssemblyTask*>(task);
        if (t->state == 0) assembleRegion(t);
        {
            std::lock_guard<std::mutex> lock(traceMutex);
            for (const bam1_t* b : t->bamRecords) {
                const uint8_t* zh = bam1_aux_find(b, "ZH");
                fprintf(stderr, "B %s %s %d %s\n", zh ? aux_string_value(zh) : "-", bam1_qname(b), int(b->core.pos),
                        Read::cigarToString(int(b->core.n_cigar_op), bam1_cigar(b)).c_str());
            }
        }
        Kestrane::Engine::calcTask(task);
    }
};

Algo::Engine* KestraneTrace::createEngine(const AlgoContext& ctx) { return new TraceEngine(ctx, *this); }

}  // namespace

TemplateAlgoBuilder<KestraneTrace> kestraneTraceBuilder("KestraneTrace", "_test");
