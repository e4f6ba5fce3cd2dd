// The per-walker engine of the haplotype somatic callers: the tumor and
// normal pileup of every shard lagging behind the walk, the active loci fed
// into the activity tracker and the depth tracker, the callable positions,
// and the processing of every complete active region piece up to its
// hand-over to assembly. Both callers share it; SomaticWalkRules carries
// where they differ.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/AlgoReadCache.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/onco/hapsomatic/HapSomaticParam.h"
#include "algo/onco/hapsomatic/SomaticSiteAlleles.h"
#include "algo/onco/hapsomatic/SomaticPileup.h"
#include "algo/vcalgo/ActiveRegionTracker.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/DepthTracker.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/genome/Interval.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFCache.h"

// What an engine takes from its caller, which must outlive the engine.
struct HapSomaticShared {
    const HapSomaticParam* param = nullptr;
    const HapSomaticSettings* settings = nullptr;
    const AlgoReadCache* readCache = nullptr;
    const VCFCache* germlineCache = nullptr;
    std::vector<const VCFCache*> ponCaches;
    const HapBamWriter* bamWriter = nullptr;
    const DebugLocations* debug = nullptr;
    const PairHMM* pairHMM = nullptr;
    long checkHap = 0;  // not 0: given-allele haplotypes are checked
};

class AssemblyResultSet;
class Logger;

struct SomaticWalkRules {
    int32_t extension = 100;     // pileup lag and region padding
    int32_t maxRegionSize = 300;
    bool callGermlineSites = false;
    // Pardune2: quality sums, mate clips always, pieces without reads or
    // clips end early, three depth figures.
    bool pardune = false;
    SomaticPileupRules pileup;
    // Clips shorter than this get no likelihoods.
    int32_t scoredReadSpan = 10;
    // Pardune2's multi-k-mer assembler settings.
    MultiKmerAssembler::PruneParam multiKmer;
    const Logger* log = nullptr;  // the caller's tagged logger, static
};

// The debug level of a region or locus: the level itself when the list is
// empty, else that of a matching entry.
int somaticDebugLevel(const DebugLocations& debug, const char* contig, Locus begin, Locus end);

// Reads of chimeric or far-apart pairs piled up at one start are reduced:
// per (sample, signed unclipped start) and mate contig, a group of more than
// half the key's reads keeps its first read, a smaller one goes.
void collapseDiscordantReads(std::list<Read*>& reads);

// One line a read: number, 'N' for the normal sample else 'T', name, 1-based
// position, mapping quality, bases, qualities + 33 and CIGAR.
void dumpReads(std::string& out, const std::list<Read*>& reads, int normalIndex);

class HapSomaticEngine : public VariantCallAlgo::Engine {
public:
    HapSomaticEngine(const AlgoContext& ctx, VariantCallAlgo& algo, const HapSomaticShared& shared,
                     const SomaticWalkRules& rules);
    ~HapSomaticEngine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    // The end of the shard: the remaining regions, the haplotype BAM part
    // closed and the reads released; the caller then makes the result.
    void finishShard();

    void pileupRange(Locus begin, Locus end);
    void activeLocusTest(Locus begin, int n, int level, std::string& lines);
    void processRegions();
    void processActiveRegion(const Interval& piece);
    void fetchRegion(const Interval& padded, std::list<Read*>& reads);
    bool isTumor(const Read& read) const;
    bool isNormal(const Read& read) const;

    // ---- assembly, scoring and the hand-over to genotyping of one piece

    // The haplotypes of the padded region into result (piece, medianDepth
    // and meanBaseQual serve Pardune2's multi-k-mer depth model).
    void assembleRegion(const Interval& piece, const Interval& region, const Haplotype& reference,
                        std::vector<ReadClip>& reads, AssemblyResultSet& result, int depth, int medianDepth,
                        int meanBaseQual, const RegionVarMap& given);
    // Candidate variants, reads clipped to window and scored against the
    // trimmed haplotypes, realigned, their BAM records, then genotyping.
    void calcRegion(const Interval& piece, const Interval& region, const Interval& window,
                    const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                    const std::list<Read*>& reads, const RegionVarMap& given);
    // The likelihood matrix (clips x alleles) and the clips' status words.
    void pairhmm(const Interval& region, const Interval& window, const std::vector<PHMMAllele>& alleles,
                 const std::vector<ReadClip>& clips, int debugFlags, std::vector<int>& clipstatus,
                 std::vector<double>& likelihoods);
    // Marks the clips too short to be scored.
    virtual void prefilterReads(const std::vector<PHMMAllele>& alleles, const std::vector<ReadClip>& clips,
                                std::vector<int>& clipstatus, std::vector<double>& likelihoods);
    // Genotyping of a region: the trimmed piece, the reference haplotype, the
    // reads, the realigned clips, the haplotype alleles, the debug flags, the
    // read x haplotype log10 likelihoods, the candidate variants, the given
    // alleles and the clips' status words; counter is set to 0 before.
    virtual void genotypeRegion(const Interval& region, const Haplotype& reference, const std::list<Read*>& reads,
                                std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& hapAlleles,
                                int debugFlags, std::vector<double>& likelihoods, RegionVarMap& candidates,
                                const RegionVarMap& given, std::vector<int>& clipstatus, int& counter);

    // ---- genotyping helpers of one position
    // The debug dump of the site's alleles and read likelihoods.
    void dumpSiteAlleles(uint32_t pos, const std::vector<ReadClip>& reads, const std::vector<int>& clipstatus);
    double defaultPopulationAf() const;
    // af per allele of site: the default, or the germline record's value;
    // ref is the record's trimmed REF.
    void populationFrequencies(uint32_t pos, const std::string& ref, std::vector<double>& af);
    // A panel record starts at pos.
    bool inPanelOfNormals(uint32_t pos);

    const HapSomaticShared shared;
    const SomaticWalkRules rules;
    const HapSomaticParam& param;
    ActiveRegionTracker tracker;
    DepthTracker depthTracker;
    std::unique_ptr<AlgoReadCache> readCache;
    std::unique_ptr<VCFCache> germlineCache;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    int tumorIndex = -1;
    int normalIndex = -1;
    std::unique_ptr<HapBamWriter> bamWriter;
    std::string bamOutputPath;
    std::string bamTempPath;
    int callableCount = 0;
    Locus shardBegin = 0;
    Locus lastRegionBegin = 0;
    Locus lastRegionEnd = 0;
    std::vector<Interval> targets;

    // ---- pileup scratch, kept between ranges
    SomaticPileup pileup;
    std::vector<int32_t> locusFlags;
    std::vector<double> prob;
    std::vector<int32_t> span;
    std::vector<int32_t> depth;
    std::vector<int32_t> qualSum;
    std::list<Read*> rangeReads;
    std::vector<const VCFCache::Event*> events;

    // ---- the piece being processed
    std::list<Read*> regionReads;
    std::vector<ReadClip> clips;
    std::vector<ReadClip> mateClips;
    RegionVarMap givenVars;
    std::deque<std::string> givenText;
    // The piece's debug lines, printed at once when the piece ends.
    std::string debugText;
    // ---- genotyping scratch, reused position to position
    SomaticSite site;
    FragmentRows fragments;
    int minDepth = 0;
    int medianDepth = 0;
    uint64_t meanQual = 0;
};
