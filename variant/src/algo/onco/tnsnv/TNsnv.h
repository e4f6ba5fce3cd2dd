// TNsnv: the pileup caller of somatic single-nucleotide variants for one
// tumor sample and an optional matched normal. The algo owns the options, the
// statistical tables and models, the annotation sources and up to seven
// outputs (call-stats table, VCF, five coverage wiggles); each engine runs a
// three-stage funnel over its shard (count, score, pile up and call) and
// writes the shard into temporary files that the algo appends in order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/onco/tnsnv/DiploidLikelihoodModel.h"
#include "algo/onco/stats/PowerCalculator.h"
#include "algo/onco/tnsnv/TNsnvPileup.h"
#include "algo/onco/tnsnv/TNsnvTables.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class Read;

// Output indexes.
enum TNsnvOutput {
    kOutCallStats = 0,
    kOutVcf = 1,
    kOutStdCov = 2,
    kOutQ20Cov = 3,
    kOutPower = 4,
    kOutTumorDepth = 5,
    kOutNormalDepth = 6,
    kOutCount = 7,
};

// Status bits of an allele at a position.
enum TNsnvStatus : int32_t {
    kStatusRef = 1,
    kStatusLowFraction = 2,
    kStatusLowLod = 4,
    kStatusNoCleanRead = 8,
    kStatusNoGoodAltRead = 16,
};

// Site flags of a position.
enum TNsnvSiteFlag : uint8_t {
    kSiteDbsnp = 1,
    kSiteCosmic = 2,
    kSitePon = 4,
    kSiteCovered = 8,
    kSiteReadCovered = 16,
};

struct TNsnvLocusStats {
    uint32_t position = 0;
    int debug = 0;
    char ref = 'N';
    uint64_t tumorCount[4] = {0, 0, 0, 0};
    const char* dbsnpId = nullptr;
    const VCFCache::Event* pon = nullptr;
    uint64_t normalDepth = 0, tumorDepth = 0;
    uint64_t tumorQ20 = 0, normalQ20 = 0;
    double fraction[4] = {0, 0, 0, 0};
    double initLod[4] = {0, 0, 0, 0};
    int32_t status[4] = {0, 0, 0, 0};
    uint8_t flags = 0;
};

struct TNsnvAlleleCall {
    int32_t status = 0;
    uint32_t reasons = 0;
    double tumorF = 0, initTumorLod = 0, fstarLod = 0, score = 0, contaminantLod = 0;
    uint64_t tumorDepth = 0, altCount = 0, refCount = 0, altSum = 0, refSum = 0;
    double fpirMedian = -1, fpirMad = -1, rpirMedian = -1, rpirMad = -1;
    uint8_t refMaxMapq = 0, altMaxMapq = 0;
    char alt = 'N';
    double forwardF = 0, forwardLod = 0, reverseF = 0, reverseLod = 0;
    double powerPositive = 0, powerNegative = 0;
    uint64_t fwdRef = 0, revRef = 0, fwdAlt = 0, revAlt = 0;
    uint64_t normalAlt = 0, normalRef = 0, normalAltSum = 0, normalRefSum = 0;
    double normalF = 0, initNormalLod = 0, normalScore = 0;
    uint64_t normalBestGt = 0;
};

struct TNsnvLocusCall {
    TNsnvLocusStats stats;
    TNsnvAlleleCall allele[4];
    int32_t delCount = 0, insCount = 0;
    uint64_t totalReads = 0, mapq0Reads = 0;
    // Per sample: 0 tumor, 1 normal.
    uint64_t aligned[2] = {0, 0}, qualPass[2] = {0, 0}, mapq0[2] = {0, 0}, noisy[2] = {0, 0};
    double normalPower = 0, normalPowerNoSnp = 0, normalPowerDbsnp = 0, tumorPower = 0, power = 0;
};

// Whether a shard's wiggle part continues the previous one.
struct CoverageTrackState {
    bool first = true;
    std::string contig;
    int64_t next = 0;
    // True when the part starting at firstPos needs a position line.
    bool update(const std::string& shardContig, int64_t firstPos);
};

// The read's aligned span cut to its fragment: bases beyond the end of a
// short fragment (adapter read-through) are ignored.
void tnsnvFragmentWindow(const Read& r, Locus& begin, Locus& end);
// log10(10^a + 10^b), finite wherever the larger term is.
double tnsnvLog10SumPair(double a, double b);
// The sum of the integers of the AC key of a panel record's INFO text (the
// key must start an INFO field), or 0; "." counts 0. A value that is no
// whole count gives 0 with its text in *bad.
int tnsnvObservedInNormals(const char* info, std::optional<std::string>* bad = nullptr);

class TNsnv : public Algo {
public:
    class Engine;
    class Result;

    TNsnv(const AlgoContext& ctx, int argc, char** argv);
    ~TNsnv() override;

    void init() override;
    void done() override;
    // Merging partial outputs (non-traversal) takes no reads.
    bool readsReads() const override { return !mergeMode; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool needsBaseQualities() const override { return true; }
    bool ignoreNoCoor() override { return true; }
    void reportStats(StatsTable& stats) override;

    // Options.
    std::string dbsnpPath, normalName, tumorName;
    bool ponSample_ = false;  // tumorName came from --pon_sample
    std::vector<std::string> cosmicPaths, ponPaths;
    std::vector<std::string> outputPaths;  // kOutCount entries, "" when not requested
    bool detectPon = false, outOnlyPass = false, outAllLocus = false, outAllAllele = false;
    bool verboseWiggle = false, moreInfo = false, mergeMode = false, mergeText = false;
    float minInitTumorLod = 4.0f, minTumorLod = 6.3f, contaminationFracOpt = 0.02f, minCellMutationFrac = 0;
    double minNormalLod = double(2.2f);
    float minStrandBiasLod = 2.0f, minStrandBiasPower = 0.9f, minDbsnpNormalLod = 5.5f;
    float minNormalAlleleFrac = 0, minTumorAlleleFrac = 0.005f;
    int32_t minBaseQual = 5, maxIndel = 3;
    float maxReadClipFrac = 0.3f, maxMapq0Frac = 0.5f;
    double minPirMedian = 10.0, minPirMad = 3.0;
    uint8_t maxAltMapq = 20;
    int32_t maxNormalAltCnt = 2, maxNormalAltQsum = 20;
    double maxNormalAltFrac = 0.03, powerAlleleFrac = double(0.3f);
    unsigned readFlagMask = 0x360704;

    double contaminationFrac = 0;  // max(contamination_frac, min_cell_mutation_frac)
    static constexpr double kErrorRate = double(0.001f);
    static constexpr int kDepthTable = 1024;

    bool hasNormal() const { return !normalName.empty(); }

    int tumorSampleIndex = -1, normalSampleIndex = -1;

    // Tables and models, owned by this instance.
    std::unique_ptr<TNsnvTables> tables;
    TumorPowerCalculator tumorPower;
    PowerCalculator strandPower;
    NormalPowerTable normalPowerNoSnp, normalPowerDbsnp;
    VarAlleleDiploidModelWithCache germlineModel, contaminantModel;
    DebugLocations debugLoci;

    // Annotation sources.
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmic, pon;

    // Outputs.
    std::vector<std::string> stagedPaths;  // what is written for each output
    std::vector<FILE*> files;
    std::unique_ptr<VCFWriter> vcfWriter;
    VCFHeader vcfHeader;
    CoverageTrackState coverageTrack;

private:
    void parseOptions(int argc, char** argv);
    void resolveSamples();
    void writeHeads();
    void mergeFiles(const std::vector<std::string>& parts);
    // --merge_txt: joins call-stats tables, refusing a part given twice,
    // cut inside a line, of another head or of another tumor/normal pair.
    void mergeCallStats(const std::vector<std::string>& parts);
    // The two head lines of the call-stats table.
    std::string callStatsHead() const;
    void appendFile(FILE* out, size_t index, const std::string& temp, bool copy);
};

class TNsnv::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::vector<std::string> tempNames;
    std::string contig;
    int64_t firstCovered = -1, nextCovered = -1;
    bool empty = true;
};

class TNsnv::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, TNsnv& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    // Stages.
    void countSingleReads();
    void countOverlappingPairs();
    void selectCandidateLoci();
    void scoreSingleReads();
    void scoreOverlappingPairs();
    void selectScoredLoci();
    void buildPileups();
    void callLoci();

    // Chosen base of an overlapping pair at every position of the overlap:
    // calls fn(pos, read, offset) for each position with a counted base.
    template <class Fn>
    void forPairBases(const Read& m1, const Read& m2, bool disagree, Fn fn);
    bool touches(const std::vector<uint32_t>& active, Locus b, Locus e) const;
    void countBase(const Read& r, Locus pos, int off);
    void scoreBase(const Read& r, Locus pos, int off);
    bool isNoisyRead(const Read& r) const;
    bool isTumor(const Read& r) const;
    char refAt(Locus pos) const;

    void resolveOverlappingMates(std::vector<PileupEntry>& pileup, int ref, bool disagree);
    void callPosition(size_t index, TNsnvLocusCall& call);
    void computePowers(TNsnvLocusCall& call) const;

    // Outputs.
    void writeCoverage(const TNsnvLocusStats& s);
    void writeCall(uint32_t pos, const TNsnvLocusCall& call, const TNsnvAlleleCall& a);
    void writeCallStats(FILE* out, uint32_t pos, const TNsnvLocusCall& call, const TNsnvAlleleCall& a);
    void writeVcfRecord(uint32_t pos, const TNsnvLocusCall& call, const TNsnvAlleleCall& a);
    void writeFile(size_t index, const std::string& text);

    TNsnv& owner_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    std::unique_ptr<VCFWriter> writer_;
    std::vector<std::string> tempNames_;
    std::vector<FILE*> files_;

    std::string contig_;
    Locus start_ = 0, end_ = 0;
    int64_t firstCovered_ = -1, nextCovered_ = -1;
    bool noCoverageYet_ = true;

    Locus windowStart_ = 0;
    std::vector<char> window_;
    std::vector<const VCFCache::Event*> dbsnpEvents_, cosmicEvents_, ponEvents_;
    std::vector<TNsnvLocusStats> stats_;
    std::vector<int> skip_;
    std::vector<uint32_t> active1_, active2_;
    std::vector<Locus> candidates1_, candidates2_;
    std::vector<std::vector<PileupEntry>> tumorPile_, normalPile_;

    std::list<Read*> reads_, singles_, pairs_;
    // Scratch reused between reads.
    std::vector<Locus> deleted_;
    std::vector<uint8_t> marks_;
    std::vector<int32_t> offs1_, offs2_;
    std::vector<uint8_t> del1_, del2_;
    std::unordered_map<std::string, size_t> remembered_;
    std::string line_;
};
