// GeneEditEvaluator: editing outcomes in named target regions of a treated
// sample against a mock (control) sample, written as a VCF of candidate
// edits, per-target tables and one summary line per target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/genoediting/ReadKey.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/genome/IntervalList.h"

// One candidate edit: the reference part (no anchor base) and the
// alternative part; the alternative may be the symbolic Allele::NON_REF.
struct GeneEditVariant {
    Allele ref;
    Allele alt;
    bool isNonRef() const { return alt.length == 1 && alt.bases[0] == Allele::kCodeNonRef; }
    // Alternative length minus reference length, <NON_REF> counting as 1.
    int sizeDiff() const { return alt.length - ref.length; }
};

// Counters of one sample in a target summary, in block order.
enum {
    GE_TOTAL = 0,
    GE_SUBSTITUTIONS,
    GE_DELETIONS,
    GE_INSERTIONS,
    GE_INDELS,
    GE_NON_REF,
    GE_MODIFIED_WITHOUT_NON_REF,
    GE_MODIFIED_WITH_NON_REF,
    GE_COUNTERS
};

struct TargetSummary {
    IntervalList::Target target;  // end one past the target's end
    Locus start = 0;
    Locus end = 0;
    uint32_t counts[2][GE_COUNTERS] = {};  // treated, mock
};

class GeneEditEvaluator : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    struct Settings {
        int minBaseQual = 6;
        int minMapQual = 10;
        int readMargin = 100;
        int minClipLength = 1;
        uint32_t readFlagMask = 0x360704;
        uint32_t fixedFlagBits = 0x360204;
        int clipFlags = 6;
        double minAf = 0.0;
        double minAfDiffAbs = 0.001;
        double minAfDiffRatio = 1.0;
        int minTreatDepth = 10;
        int minMockDepth = 10;
        int minAltCnt = 0;
        double maxFisherPv = 0.05;
        double activeThresh = 0.0;  // accepted, read by no stage
        int regionExt = 200;
        bool omitTargetMetrics = false;
        int debug = 0;
    };

    struct CandidateInfo {
        Locus adjStart = 0;
        Locus adjEnd = 0;
        ReadKeySet readHashes[2];
        int depth[2] = {0, 0};
        int altCnt[2] = {0, 0};
        double pvalue = 0;
        uint32_t flags = 0;
    };

    GeneEditEvaluator(const AlgoContext& ctx, int argc, char** argv);
    ~GeneEditEvaluator() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    bool mockPresent() const { return sampleNames.size() > 1; }

    Settings settings;
    IntervalList targetList;
    std::map<std::string, std::vector<IntervalList::Target>> targetMap;
    std::deque<TargetSummary> summaries;
    std::string prefix;
    // Length of the longest target: engines read that much further so that a
    // target starting near a shard end is evaluated from whole data.
    Locus longestTarget = 0;

private:
    void loadTargets(const std::string& path);
    std::string summaryPath_;
};

class GeneEditEvaluator::Result : public Algo::Result {
public:
    std::unique_ptr<VariantCallAlgo::Result> vcf;
    std::deque<TargetSummary> summaries;
};

// The summary table: its header line and one line per target.
void writeGeneEditSummary(FILE* out, const std::deque<TargetSummary>& summaries);
