// The base-quality calibration algo "QualCal": counts, per read-group key,
// how often bases of each reported quality, context and cycle disagree with
// the reference (known variant sites excluded) and writes the recalibration
// table; merges the partial tables of sharded runs (--merge); and rewrites
// finished tables as one CSV for plotting (--plot).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/qcal/PreviousIntervalEnd.h"
#include "readdata/qcal/AlignQualBase.h"

class Read;
class VCFCache;

class QualCal : public Algo {
public:
    class Engine;

    QualCal(const AlgoContext& ctx, int argc, char** argv);
    ~QualCal() override;

    void init() override;
    void done() override;
    // Merging partial tables and plotting finished ones take no reads.
    bool readsReads() const override { return !mergeMode_ && !plotMode_; }
    void merge(const Shard& shard, Algo::Result* result) override { delete result; }
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool needsBaseQualities() const override { return true; }

    // The calling thread's model, made on its first use; owned by the algo,
    // so it outlives any thread that counted into it.
    AlignQualBase& threadModel();

    int chunkSize = 1000;
    uint32_t readFlagMask = kDefaultReadFlagMask;
    static constexpr uint32_t kDefaultReadFlagMask = 0x3E0704;
    static constexpr uint32_t kFixedFlagBits = 0x3E0204;

    AlignQualBase model;  // the main model
    std::vector<std::string> knownSitesPaths;
    std::string outputPath;
    std::vector<std::pair<std::string, std::string>> plotInputs;  // path, label
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    PreviousIntervalEnd intervalEnds;

private:
    void writePlot(const std::string& path);
    void mergePartials(int count, char** paths);

    std::mutex mutex_;
    // Index 0 for threads outside the pool, worker w at w + 1.
    std::vector<std::unique_ptr<AlignQualBase>> threadModels_;
    bool mergeMode_ = false;
    bool plotMode_ = false;
};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, QualCal& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override { return nullptr; }

private:
    QualCal& qc_;
    AlignQualBase prep_;  // read preparation scratch only
    std::vector<int32_t> readGroupMap_;
    std::vector<int32_t> known_;
    std::vector<std::unique_ptr<VCFCache>> knownSites_;
    std::vector<Read*> kept_;
    std::vector<char> reference_;
};
