/*
 * Runs the two kinds of worker of the traversal. A walker sets up its own reference handle, read
 * cache and one engine per algo, then repeatedly takes a shard from the Sharder, moves the cache
 * along it step by step, runs the engines on each step and hands their results back. The merger
 * takes those results in order and passes them to each algo's merge. An error in either ends the
 * whole process, since the other threads would otherwise wait for work that never comes.
 */
#include "driver/Walker.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <new>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "readdata/bam/BamHandle.h"
#include "base/proc/CrashHandler.h"
#include "base/ErrorFormat.h"
#include "driver/DriverOptions.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/genome/FAHandle.h"
#include "base/Profile.h"
#include "readdata/reads/ReadCache.h"
#include "driver/Sharder.h"
#include "base/ThreadCoop.h"

namespace {

const int kNoCoorBatch = 100000;

std::string timeStamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    // localtime_r fills a local struct, so walkers can make stamps at the same time.
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf + n, sizeof buf - n, ".%03d", int(tv.tv_usec / 1000));
    return buf;
}

// Window edges are computed as signed 64-bit numbers and can leave the range of a Locus: -50
// becomes 0.
Locus clampLocus(int64_t v) {
    if (v < 0) return 0;
    if (v > int64_t(LOCUS_MAX)) return LOCUS_MAX;
    return Locus(v);
}

}  // namespace

const char* const kOutOfMemoryMessage =
    "Error: out of memory: the run needed more memory than the machine or its limit allows; fewer threads or "
    "smaller algo settings need less";

// Callable from a worker thread while others still run: quick_exit does not run static
// destructors, which could destroy objects those threads are using.
void abortRun(const char* message) {
    // The message the run ends with, an error's as on the main thread.
    fprintf(stderr, "%s\n", endingMessage(withOutputNames(message)).c_str());
    fflush(stderr);
    discardRunOutputs(true);
    // The status of the same error met on the main thread: a damaged input
    // read in a shard is an input error like one met while opening it.
    quick_exit(1);
}

Walker::Walker(Sharder* sharder, const std::vector<Contig>& contigs,
               const std::map<std::string, int>& contigIndex, const DriverOptions& opts,
               const std::vector<Algo*>& algos, thread_coop* pool, int index, bool skipNoCoor)
    : sharder_(sharder),
      contigs_(contigs),
      contigIndex_(contigIndex),
      opts_(opts),
      algos_(algos),
      pool_(pool),
      index_(index),
      skipNoCoor_(skipNoCoor) {}

// No exception may leave the thread's function. The bad_alloc handler has to come before the one
// for std::exception, its base class, or running out of memory would get the general message.
void Walker::walk() const {
    try {
        walkShards();
    } catch (const Exception& e) {
        abortRun(e.what());
    } catch (const std::bad_alloc&) {
        abortRun(kOutOfMemoryMessage);
    } catch (const std::exception& e) {
        // A library's exception is a failed run, not a crash.
        abortRun((std::string("Error: the run failed while processing its data: ") + e.what()).c_str());
    } catch (...) {
        // Not ours: the terminate handler names it. Ending here keeps the
        // other walkers and the merger from waiting forever on this shard.
        std::terminate();
    }
}

void Walker::walkShards() const {
    static ProfileCounter* advanceCounter = getProfileCounter("advance");
    static ProfileCounter* noCoorCounter = getProfileCounter("exec_no_coor");

    // This walker's own reference handle and cache clone.
    std::unique_ptr<FAHandle> reference;
    if (opts_.referenceHandle) reference.reset(new FAHandle(*opts_.referenceHandle));
    std::unique_ptr<ReadCache> cache;
    if (opts_.readCache) cache = opts_.readCache->clone(reference.get());
    if (!reference && !cache) throw InvalidArgument("No read input or reference file set");

    AlgoContext ctx;
    ctx.mode = opts_.mode;
    ctx.reference = reference.get();
    ctx.reads = cache.get();
    ctx.intervals = opts_.intervals.get();
    ctx.commandLine = opts_.commandLine;
    ctx.tempDir = opts_.tempDir;
    ctx.pool = pool_;
    // Engines are created before any shard is taken, so createEngine must not rely on a contig.
    ctx.contig = nullptr;

    const size_t n = algos_.size();
    std::vector<Algo::Engine*> engines;
    std::vector<bool> ignoresNoCoor;
    engines.reserve(n);
    for (Algo* algo : algos_) {
        engines.push_back(algo->createEngine(ctx));
        ignoresNoCoor.push_back(algo->ignoreNoCoor());
    }

    // A step of 0 would never move past the shard's start and the loop below would not end, so it
    // counts as 1.
    const uint64_t step = opts_.stepLength ? opts_.stepLength : 1;
    uint64_t readsBefore = cache ? cache->getRecordCount() : 0;
    Sharder::Results results;
    Shard shard;
    while (sharder_->nextShard(shard, index_)) {
        ProfileCounter shardCounter;
        ProfileTimer shardTimer(&shardCounter);
        double received = 0;
        std::string stamp;
        if (g_progressLevel >= 2) {
            received = currentTimeSeconds();
            stamp = timeStamp();
        }

        // The context has to describe the new shard, its contig and the cache position before
        // init() runs, as the engines are set up for the shard there.
        ctx.shard = shard;
        if (cache) cache->setContig(shard.contig);
        ctx.contig = &contigs_[size_t(contigIndex_.at(shard.contig))];
        const bool noCoor = isNoCoor(shard.contig);

        // Both edges start at the shard's end and widen to cover all engines: low becomes the
        // earliest windowBegin, and high minus the shard's end is how far beyond a step the
        // engines look.
        int64_t low = shard.end;
        int64_t high = shard.end;
        if (!noCoor || !skipNoCoor_) {
            for (size_t i = 0; i < n; ++i) {
                if (noCoor && ignoresNoCoor[i]) continue;
                engines[i]->init();
                low = std::min<int64_t>(low, engines[i]->windowBegin);
                high = std::max<int64_t>(high, engines[i]->windowEnd);
            }
        }

        if (!noCoor) {
            if (shard.begin < shard.end) {
                low = std::max<int64_t>(low, 0);
                high = std::min<int64_t>(high, ctx.contig->length);
                uint64_t from = shard.begin;
                for (;;) {
                    uint64_t to = std::min<uint64_t>(from + step, shard.end);
                    {
                        ProfileTimer t(advanceCounter);
                        // For a shard 1000-2000 with windows 900-2100 and step 400, the first step
                        // advances the cache over 900-1500 and runs the engines on 1000-1400; the
                        // last step reaches 2100.
                        int64_t reach = int64_t(to) + (high - int64_t(shard.end));
                        if (low < reach && cache) cache->advance(clampLocus(low), clampLocus(reach));
                    }
                    for (Algo::Engine* e : engines) e->exec(Locus(from), Locus(to));
                    // Taken afresh after each step, because exec may move an engine's windowBegin;
                    // the next advance then starts at the engine furthest behind.
                    low = high;
                    for (Algo::Engine* e : engines) low = std::min<int64_t>(low, e->windowBegin);
                    if (to >= shard.end) break;
                    from = to;
                }
            }
        } else if (!skipNoCoor_ && cache) {
            ProfileTimer t(noCoorCounter);
            // Reads without a position are taken in batches until none come, and each engine that
            // wants them is called once per batch.
            while (cache->fillNoCoor(kNoCoorBatch) > 0) {
                for (size_t i = 0; i < n; ++i)
                    if (!ignoresNoCoor[i]) engines[i]->exec_no_coor();
            }
        }

        // An engine that was not initialised for this shard must not be asked for a result. The
        // placeholder tells the merger to skip the algo, whereas a null result is still passed to
        // merge.
        results.assign(n, nullptr);
        for (size_t i = 0; i < n; ++i) {
            if (noCoor && (skipNoCoor_ || ignoresNoCoor[i]))
                results[i] = sharder_->placeholder();
            else
                results[i] = engines[i]->done();
        }

        // Stopped before the totals are read and before finishShard, so time spent waiting for the
        // merger is not charged to the shard.
        shardTimer.stop();
        uint64_t readsNow = cache ? cache->getRecordCount() : 0;
        uint64_t shardReads = readsNow - readsBefore;
        readsBefore = readsNow;

        if (g_progressLevel >= 2) {
            double now = currentTimeSeconds();
            int mem = int(getPeakRss() >> 20);
            if (opts_.readCount)
                fprintf(stderr,
                        "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, %ld reads, mem = %dM, timestamp %s\n",
                        shard.seq, shard.contig, shard.begin, shard.end, received - sharder_->startTime(),
                        now - received, long(shardReads), mem, stamp.c_str());
            else
                fprintf(stderr, "%d: %s:%u-%u rcv'd at %.3f s, finished in %.3f s, mem = %dM, timestamp %s\n",
                        shard.seq, shard.contig, shard.begin, shard.end, received - sharder_->startTime(),
                        now - received, mem, stamp.c_str());
        }

        ShardTotals totals;
        totals.user = shardCounter.user.load();
        totals.sys = shardCounter.sys.load();
        totals.real = shardCounter.real.load();
        totals.calls = shardCounter.calls.load();
        totals.reads = shardReads;
        // May block while the merger is behind. It also takes over the results and empties the
        // vector for the next shard.
        sharder_->finishShard(shard, results, totals);

        pool_->work(0);
    }

    for (size_t i = 0; i < n; ++i) algos_[i]->releaseEngine(engines[i]);
    // The cache clone goes before the reference it was made for.
    cache.reset();
    if (reference) releaseCramRef(reference.get());
}

// Runs as the only consumer of takeFinished, so merge sees the shards one at a time in (group,
// seq) order. An exception ends the process, because walkers waiting for budget would otherwise
// never be woken.
void runMerger(Sharder* sharder, std::vector<Algo*> algos) {
    try {
        thread_coop::prioritize();
        std::vector<Shard> shards;
        std::vector<Sharder::Results> results;
        Algo::Result* placeholder = sharder->placeholder();
        while (sharder->takeFinished(shards, results)) {
            for (size_t k = 0; k < shards.size(); ++k) {
                int64_t bytes = 0;
                for (size_t i = 0; i < algos.size(); ++i) {
                    Algo::Result* r = results[k][i];
                    if (r == placeholder) continue;
                    // The size is read before merge receives the result, so that the bytes given
                    // back match what finishShard charged.
                    if (r) bytes += int64_t(r->size());
                    algos[i]->merge(shards[k], r);
                }
                // Released after each shard rather than after the whole batch, so waiting walkers
                // can resume while the rest is still being merged.
                sharder->releaseMerged(bytes);
            }
        }
    } catch (const Exception& e) {
        abortRun(e.what());
    } catch (const std::bad_alloc&) {
        abortRun(kOutOfMemoryMessage);
    } catch (const std::exception& e) {
        abortRun((std::string("Error: the run failed while merging its results: ") + e.what()).c_str());
    } catch (...) {
        std::terminate();
    }
}
