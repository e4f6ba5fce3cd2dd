// The algo "Realigner": writes every read like the read writer, realigning
// on the way the reads around indels (known from VCF files or seen in the
// reads) against candidate consensus sequences, and passing every read
// through the mate fix-up stage so pairs whose mate moved stay consistent.
//
// Each shard is widened by max_isize_for_matefix + 500 bases on both sides so
// targets and mates near the borders are seen; only the reads that start in
// the shard itself are written by it.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/qcal/ReadWriterAlgo.h"
#include "algo/qcal/RealignClean.h"
#include "algo/qcal/RealignMateFixer.h"
#include "algo/qcal/RealignTargets.h"
#include "readdata/genome/Interval.h"

class VCFCache;

class Realigner : public ReadWriterAlgo {
public:
    class Engine;

    // argv[0] the name, its options, the output file last. Throws
    // InvalidArgument for option and input errors, RuntimeError for a bad
    // interval list.
    Realigner(const AlgoContext& ctx, int argc, char** argv);
    ~Realigner() override;

    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSiteCaches;
    int32_t chunkSize = 10000;
    bool hasTargetIntervals = false;
    // Reads that give no target evidence: unmapped, secondary, QC-failed,
    // duplicate, and extended flags 0 to 5.
    uint32_t targetFetchMask = 0x3F0704;
    IntervalMap targetIntervalMap;
    bool allFlowPlatform = false;
    bool anyFlowPlatform = false;
    int32_t maxIsizeForMatefix = 3000;
    // The dbglevel bits, read once at construction.
    int debugLevel = 0;
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, Realigner& algo, std::unique_ptr<ReadWriter> writer);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;

    realign::RealignMateFixer mateFixer;

private:
    using ReadList = std::list<Read*>;

    void cleanTarget(const realign::RealignTarget& target, ReadList& reads);
    void emitReads(Locus bound, ReadList& reads);
    void outputCleanedReads(const std::vector<const Read*>& toClean, const std::vector<const Read*>& notToClean,
                            realign::RealignedMap& realigned);
    // Drops the list entries before the last output read.
    void dropEmitted(ReadList& reads);
    void addToFixer(const Read* read, bool canFlush);
    void setLastOutput(const Read* read);

    Realigner& ra_;
    realign::TargetFinder finder_;
    std::vector<realign::RealignTarget> targets_;
    std::vector<std::unique_ptr<VCFCache>> knownSiteCaches_;
    std::vector<const VCFCache::Event*> records_;
    Locus lastTargetPos_ = 0;
    Locus widenedEnd_ = 0;
    // The last read handed on, known by its cache serial so that a read the
    // cache has dropped is never touched.
    bool hasLastOutput_ = false;
    uint64_t lastOutputSerial_ = 0;
    Locus lastOutputPos_ = 0;
    uint64_t stepReads_ = 0;
};
