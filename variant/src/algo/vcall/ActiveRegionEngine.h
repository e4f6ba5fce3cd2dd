// The shard walk the haplotype callers share: every locus of the widened
// shard scored for activity from a quick pileup genotype test, the smoothed
// activity cut into active regions, and the region tasks they become queued
// and completed strictly in genome order (assembly may run on the pool
// meanwhile). The callers differ only in the settings below and in what a
// region task holds and how it is completed.
#pragma once

#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "algo/vcalgo/ActiveRegionTracker.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/ActivityTable.h"
#include "algo/vcall/DepthTracker.h"
#include "readdata/genome/Interval.h"

class Read;

// One region piece (or, with an empty region, only the inactive gap before
// it) from its creation to its completion.
struct RegionTask {
    RegionTask() = default;
    RegionTask(const RegionTask&) = delete;
    RegionTask& operator=(const RegionTask&) = delete;
    // Waits for a pool assembly still running on this task.
    virtual ~RegionTask();

    int32_t state = 0;  // 0 created, 1 assembled, 2 called
    std::future<void> future;
    Interval gap;
    Interval region;
};

class ActiveRegionEngine : public VariantCallAlgo::Engine {
public:
    struct Settings {
        int32_t minMapQual = 20;
        int32_t minBaseQual = 10;
        uint32_t readFlagMask = 0x360704;
        int32_t regionExtension = 100;
        int32_t maxRegionSize = 300;
        int32_t resampleReadLen = 100;
        int32_t assembleQlen = -1;
        // Deletions longer than this count only at their ends (0: whole).
        int32_t trimLargeIndel = 0;
        // 0 the probability of a non-reference site, 1 QUAL, 2 QUAL per
        // depth.
        int32_t activeMetric = 0;
        // Evidence only from the part of a short fragment's read that the
        // depth counts (else from the whole aligned read).
        bool evidenceInFragmentOnly = true;
    };

    // The table must outlive the engine.
    ActiveRegionEngine(const AlgoContext& ctx, VariantCallAlgo& algo, const Settings& settings, int ploidy,
                       const ActivityTable* table);
    // Waits for every pool assembly still running.
    ~ActiveRegionEngine() override;

    // The shard's trackers, widened read window and targets.
    void init() override;
    // Scans region_extension loci behind the walker, then takes regions.
    void exec(Locus begin, Locus end) override;
    // Finishes the tracker at the end of the shard's interval and drains
    // every task; the caller then makes its result.
    void finishShard();

    // ---- activity profile
    // Scores the loci [begin, end) and feeds the trackers; the buffers keep
    // the window's depth, activity and spans until the next scan.
    virtual void scanWindow(Locus begin, Locus end);
    void accumulateRead(const Read& read, Locus begin, Locus end);
    void computeActivity(Locus begin, Locus end);
    void resetBuffers(int length);
    double* sampleBlock(int sample) { return likelihoods + size_t(sample) * size_t(rowStride); }

    // The window's reference bases into refWindow (bases other than A, C,
    // G, T become 'N'), and its reads of this caller's samples with the
    // flags and mapping quality the scan takes appended to reads; nothing
    // when the reference has no bases there.
    void fetchRegion(const Interval& window, std::list<Read*>& reads);

    // ---- region tasks
    void processRegions(bool final);
    // The parts of region inside the targets, each cut into pieces of at
    // most maxSize loci (onGrid: cut at the multiples of maxSize).
    void clipToTargets(const Interval& region, int maxSize, std::vector<Interval>& out, bool onGrid = false) const;
    // Whether a region piece belongs to this shard: not ended before it,
    // and begun before its end unless it continues the last region.
    bool takesRegion(const Interval& region) const;
    // Queues the task of one region piece, or drops the piece.
    virtual void addRegion(const Interval& region) = 0;
    // A task with only the inactive stretch gap before it.
    virtual std::unique_ptr<RegionTask> newGapTask(const Interval& gap) = 0;
    // Calls a task taken off the queue (assembling it first when needed).
    virtual void calcTask(RegionTask* task) = 0;
    // Whether assembly goes to the pool: assemble_qlen not 0 and a pool of
    // at least two threads.
    bool assembleOnPool() const;
    // The pool assembly's outcome; on failure the other assemblies are
    // waited for before the error goes on.
    void takeAssembly(RegionTask* task);
    void completeTask(std::unique_ptr<RegionTask> task);
    // Waits for every pool assembly still queued or running.
    void waitForTasks();

    Settings scan;
    ActiveRegionTracker tracker;
    DepthTracker depthTracker;
    const ActivityTable* activityTable;
    int genotypeWidth;  // c + 1 with c = max(2, ploidy)
    int bufferCapacity = 0;
    int rowStride = 0;
    std::vector<double> buffer;  // the sample blocks, then clipMean
    double* likelihoods = nullptr;
    std::vector<int32_t> depth;  // bit 31: the locus has evidence
    std::vector<int32_t> clipCount;
    double* clipMean = nullptr;
    Locus lastRegionBegin = 0;
    Locus lastRegionEnd = 0;
    std::vector<GenotypeLikelihoods> sampleGLs;
    std::vector<Allele> altAlleles;
    std::list<std::unique_ptr<RegionTask>> tasks;
    Locus shardBegin = 0;
    // Where the shard's inactive stretches end: the grid point at or after
    // the shard end, or the start of a region the next shard owns before it.
    Locus gapLimit = 0;
    std::vector<Interval> targets;  // of the shard's contig up to its own
    std::list<Read*> windowReads;
    std::vector<const VCFCache::Event*> givenEvents;
};

// Serialises the region debug output of every haplotype caller's engines.
std::mutex& regionDebugMutex();
