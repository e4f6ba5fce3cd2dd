#pragma once
// The target-based copy-number algo: counts every sample's reads over the
// targets of a capture design and writes them as the coverage file. Its
// options, the target and sample tables built at init, the per-shard
// counting engine, the panel of normals built from the counts, and the
// copy-number calls of one sample against a panel.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/cnv/common/TargetMap.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "readdata/genome/IntervalList.h"

class Read;

namespace cnv {
class PanelOfNormals;
}

class CNV : public Algo {
public:
    using Target = IntervalList::Target;
    class Engine;
    class Result;

    CNV(const AlgoContext& ctx, int argc, char** argv);
    ~CNV() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Unsigned (start, end) spans and matrix rows of one contig's targets,
    // sorted by start and not overlapping: the engine's scan tables.
    struct ContigTable {
        std::vector<Locus> start;
        std::vector<Locus> end;
        std::vector<uint32_t> row;
    };

    // Option values.
    std::string output;
    std::string targetWeights;  // the coverage file written; empty for none
    // False when the output is written in place (a device or stream): no
    // file is named after it.
    bool sideFiles = true;
    std::string targetPath, ponPath, coveragePath;  // empty when not given
    int targetPadding = 250;
    int targetMinSplit = 500;
    bool createPon = false;
    bool createCoverage = false;
    double minMedianTargetPercentile = 25.0;
    double maxZeroSamplePercentile = 2.0;
    double maxZeroTargetPercentile = 5.0;
    double outlierMedianSamplePercentile = 2.5;
    double truncatePercentile = 0.1;
    int numEigenSamples = -1;
    bool noQc = false;
    double alpha = 0.01;
    int nperm = 10000;
    int minTargetPerSegment = 2;
    int kmax = 25;
    int nmin = 200;
    bool kmaxGiven = false, nminGiven = false;  // named as defaults in messages otherwise
    double trim = 0.025;
    std::string undoSplits;
    double undoPrune = 0.05;
    int undoSD = 3;
    double outlierCutoff = 0.1;
    double neutralThreshold = 2.0;
    bool dumpPon = false;
    double eta = 0.05;
    // Unmapped, QC failure, duplicate, Malformed-Ncigar, Ncigar; only the
    // duplicate bit may be changed.
    uint32_t readFlagMask = 0x220604;
    static constexpr uint32_t kFixedFlagBits = 0x220204;
    bool noBamInput = false;

    // Tables built by init, read-only afterwards.
    std::unique_ptr<IntervalList> targetFile;
    cnv::TargetMap contigTargets;
    std::map<std::string, ContigTable> contigTables;
    std::vector<const Target*> targetList;
    std::map<std::string, uint32_t> targetIndex;
    std::vector<std::string> sampleNames;
    std::map<std::string, int> sampleIndex;
    // Read-group index -> column, -1 for a group without a sample.
    std::vector<int> groupColumn;
    size_t numSamples = 0;
    size_t numTargets = 0;

    std::unique_ptr<cnv::TargetWeightMatrix> countMatrix;
    std::unique_ptr<cnv::TargetWeightMatrix> coverageMatrix;
    // The panel called against (pon), loaded by init.
    std::unique_ptr<cnv::PanelOfNormals> panel;
    cnv::TargetStore coverageTargets;

    // Reads left uncounted because their read group names no sample.
    std::atomic<uint64_t> readsWithoutSample{0};

private:
    void parseOptions(int argc, char** argv);
    void checkOptions(int positional, char** rest);
    void printParameters() const;
    // The targets of the target file, padded and split, in reference order.
    void buildTargetsFromFile(cnv::TargetMap& map, std::vector<const Target*>& list,
                              std::map<std::string, uint32_t>& index) const;
    // Refuses a target file beside a panel that does not give the panel's
    // targets.
    void requirePanelTargets() const;
    void buildTargetsFromList();
    void buildScanTables();
    void buildSamples();
    void writeProcessedBed() const;
    // Each sample's counts divided by its total.
    void normalizeBySampleTotals();
    // Builds the panel of normals from countMatrix (consumed) and saves it
    // at staged, the file standing for the output path.
    void createPanelOfNormals(const std::string& staged);
    void checkPanelInput(const cnv::TargetWeightMatrix& m) const;
    void loadPanel();
    // Normalises copy (a copy of countMatrix) against the panel, writes the
    // tangent-normalised table and segments and calls every sample into the
    // segment file at the output path.
    void callCopyNumber(cnv::TargetWeightMatrix& copy);
};

// One shard's counts: target row -> per-sample counts.
class CNV::Result : public Algo::Result {
public:
    std::map<uint32_t, std::vector<int32_t>> counts;
};

class CNV::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CNV& cnv);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    std::vector<int32_t>& countsOf(uint32_t row);

    CNV& cnv_;
    std::map<uint32_t, std::vector<int32_t>> counts_;
    uint32_t lastRow_ = UINT32_MAX;
    std::vector<int32_t>* lastCounts_ = nullptr;
    uint32_t targetCursor_ = 0;
    std::string lastContig_;
    bool haveContig_ = false;
    std::list<Read*> reads_;
    uint64_t withoutSample_ = 0;
};
