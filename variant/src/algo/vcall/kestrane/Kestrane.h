// The germline small-variant and breakend caller "Kestrane" for short
// paired-end reads: its options, the objects shared by every engine, the
// header it writes and the merge of the shards' results. The base
// VariantCallAlgo owns the output, header, annotations and merging.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/algo/ShardStarts.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/ActiveRegionEngine.h"
#include "algo/vcall/ActivityTable.h"
#include "algo/vcall/AssemblyMetrics.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/HaplotypeCallerEngine.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/reads/ReadClip.h"

class Kestrane : public VariantCallAlgo, public FollowsShardStarts {
public:
    class Engine;
    class Result;
    class ModelApply;
    struct AssemblyTask;
    // A region's candidate variants by 0-based position of the trimmed
    // reference allele.
    using VariantEntry = RegionVariant;
    using VarMap = RegionVarMap;

    enum { PCR_NONE = 0, PCR_HOSTILE = 1, PCR_AGGRESSIVE = 2, PCR_CONSERVATIVE = 3 };
    enum : uint32_t { TRIM_SOFT_CLIP = 1, TRIM_ADAPTOR = 2, TRIM_CLIP_LENGTH = 4 };
    static constexpr uint32_t kChimericReadFlag = 0x10000;

    // The feature-graph assembler's settings; the two leading ints and the
    // flag are fixed.
    struct FeatureGraphSettings {
        int32_t fixedA = 10;
        int32_t fixedB = 20;
        int32_t fg_min_base_qual = 15;
        int32_t fg_min_depth = 0;
        int32_t fg_min_indel_support = 2;
        double fg_min_indel_ratio = 0.01;
        int32_t fg_min_snp_support = 2;
        double fg_min_snp_ratio = 0.01;
        int32_t fg_min_scaffold_support = 0;
        int32_t fg_max_haplotype = 128;
        bool fixedFlag = true;
        bool fg_extend_softclip = false;
        int32_t fg_extend_softclip_thresh = -10;
    };

    // The option values every engine copies whole; fixed after construction.
    struct Param {
        int32_t prune_factor = 2;
        int32_t min_base_qual = 10;
        int32_t min_map_qual = 20;
        int32_t max_alt_alleles = 0;
        int32_t ploidy = 2;
        int32_t phasing = -1;
        int32_t phmm_chunk_size = 1000;
        int32_t pcr_indel_model = PCR_CONSERVATIVE;
        std::string pcrIndelModelPath;
        std::string phmm_param;
        uint32_t readExcludeMask = 0;
        uint32_t trimFlags = 0;
        int32_t trim_str_errors = 0;
        int32_t trim_large_indel = 0;
        int32_t anchor_thresh = 0;
        int32_t anchor_length = 5;
        uint32_t read_flag_mask = 0x360704;
        uint32_t readFlagFixedMask = 0x360204;
        int32_t assemble_qlen = -1;
        int32_t refconf_margin = 20;
        std::vector<int32_t> kmer_sizes{10, 25};
        double kmer_missing_rate = 1e-9;
        int32_t assemble_mode = 8;
        int32_t resample_depth = 10000;
        int32_t resample_read_len = 100;
        int32_t max_region_size = 300;
        int32_t region_extension = 100;
        int32_t active_metric = 0;
        double active_thresh = 0;
        bool output_assemble_metric = false;
        bool coalign_hap = false;
        int32_t mk_expect_dcov = 1000;
        int32_t min_base_qual_asm = 6;
        int32_t prune_min_depth = 0;
        int32_t check_softclip_len = 0;
        int32_t corr_kmer_size = -1;
        int32_t corr_max_paths = 1024;
        int32_t corr_prune_factor = 2;
        int32_t mk_estimate_param = 0;
        int32_t mk_max_hapcnt = 16;
        int32_t mk_avg_bq = 30;
        int32_t mk_max_init_hapcnt = -1;
        FeatureGraphSettings fgSettings;
        MultiKmerAssembler::PruneParam multiKmerParam;
        bool local_prune = false;

        // Wildcard bases at cut window edges: only with an anchor threshold.
        int32_t anchorPad() const { return anchor_thresh > 0 ? std::max(anchor_length, 0) : 0; }
    };

    // Far above any read depth; larger factors would stall the start-up.
    static constexpr int kMaxPruneFactor = kHaplotypeCallerMaxPruneFactor;
    // The read length the prune-parameter model assumes.
    static constexpr double kModelReadLength = 80.0;
    // A region's window reaches region_extension past it on each side and
    // every haplotype is aligned against the whole window, so the cost grows
    // with its square; this far is already well past the reads that overlap
    // the region.
    static constexpr int kLargestRegionExtension = 1000;
    // A negative extension shrinks the window from both ends: the region of
    // a lone variant reaches about 37 bases past it (the activity kernel's
    // sigma 17 against its threshold) and the trimmer keeps 20 bases on each
    // side of a SNP, so a deeper cut loses the call.
    static constexpr int kSmallestRegionExtension = -15;
    // The option table: these rows, the feature-graph rows, then the tail.
    static const OptionSpec kOptions[];
    static const OptionSpec kOptionsTail[];
    static const OptionSpec kOwnFeatureGraphRows[];
    static void addOptionRows(OptionParser& parser);

    // The values derived from the options: max_alt_alleles 0 by the ploidy,
    // the chimeric-read filter (filterChimeric < 0: on unless breakends are
    // called) and the soft-clip length check of trimFlags.
    static void settleParam(Param& p, int filterChimeric, int variantTypeMask);
    // The multi-k-mer assembler's settings for a region of the given depth,
    // as region assembly and the start-up parameter table use them.
    static void setUpMultiKmer(MultiKmerAssembler& mk, const Param& p, int depth, int variantTypeMask);
    // Every haplotype kept is aligned against each read along the whole
    // window, so the haplotypes times the window's bases are held to
    // kWindowHaplotypeBases (never below the default cap): the haplotype cap
    // (or initial cap) a window of that many bases runs with.
    static int windowHaplotypeCap(int cap, size_t windowLength);
    static constexpr size_t kWindowHaplotypeBases = size_t(1) << 17;
    static constexpr int kDefaultHaplotypeCap = 16;

    Kestrane(const AlgoContext& ctx, int argc, char** argv);
    ~Kestrane() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    Param param;
    std::unique_ptr<PairHMM> pairHMM;
    std::unique_ptr<ActivityTable> activityTable;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics metrics;
    std::string applyPath;
    std::unique_ptr<ModelApply> modelApply;  // with apply: scores the output as it grows
    std::string commandLine;  // of the haplotype BAM's @PG record
    DebugLocations debug;

private:
    void parseOptions(int argc, char** argv);
    void parseVarType(const char* value);
    void settleAnnotations();
    int filterChimeric_ = -1;
};

class Kestrane::Result : public Algo::Result {
public:
    ~Result() override;
    // The shard's records; VariantCallAlgo::merge takes it.
    std::unique_ptr<VariantCallAlgo::Result> inner;
    std::string bamTempPath;
    AssemblyMetrics metrics;
};

// One active region piece (or, with an empty region, only the inactive gap
// before it) from its preparation to its calling.
struct Kestrane::AssemblyTask : RegionTask {
    // Waits for a pool assembly still running on this task; frees the
    // diagnostic records no writer has taken.
    ~AssemblyTask() override;

    Interval window;  // the region widened by region_extension
    // Set by assembly: the active region as the haplotype trimming leaves
    // it, and the extended region of the same trimming.
    Interval trimmedRegion;
    Interval extendedRegion;
    std::vector<char> refBases;  // of window
    std::list<Read*> reads;      // not owned
    std::vector<ReadClip> clips;
    std::vector<std::unique_ptr<const Haplotype>> haplotypes;
    VarMap givenVariants;
    std::deque<std::string> alleleText;  // the given alleles' bases
    // Assembly's diagnostic records for the haplotype BAM, owned until a
    // writer takes them.
    std::vector<bam1_t*> bamRecords;
    int32_t minDepth = 0;
    bool gvcf = false;
    int32_t varTypes = 3;
    bool bamOutput = false;
    const Param* param = nullptr;
    AssemblyMetrics* assemblyMetrics = nullptr;
    // The region starts inside the shard: a region reaching over a shard
    // edge is assembled by both shards but counted by one.
    bool countMetrics = true;
    const DebugLocations* debug = nullptr;
};

// Scans every shard for activity and queues its active regions in genome
// order, each prepared, assembled into candidate haplotypes and called:
// records, haplotype BAM records, reference confidence in gVCF mode.
class Kestrane::Engine : public HaplotypeCallerEngine, public Kestrane::Param {
public:
    // The algo must outlive the engine.
    Engine(const AlgoContext& ctx, Kestrane& algo);
    ~Engine() override;

    void init() override;
    Algo::Result* done() override;

    void addRegion(const Interval& region) override { prepareRegion(region); }
    std::unique_ptr<RegionTask> newGapTask(const Interval& gap) override;
    void calcTask(RegionTask* task) override { calcRegion(static_cast<AssemblyTask*>(task)); }
    // Takes or drops one active region piece: its window, reads, cleaned
    // clips and given alleles into a task queued for assembly and calling.
    void prepareRegion(const Interval& region);
    // The clips of the reads over window, cleaned by the clip passes the
    // options ask for; ref holds the window's bases.
    void clipRegion(const Interval& window, const std::vector<char>& ref, const std::list<Read*>& reads,
                    std::vector<ReadClip>& clips) const;
    // The calling clips: the preparation's passes over the extended region,
    // the homopolymer pass only from trim_str_errors 2 and sparing the
    // region's variants; anchors flag the haplotypes they pad.
    void clipCallingReads(const Interval& extended, const std::list<Read*>& reads, RegionVarMap& vars,
                          const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                          std::vector<PHMMAllele>& alleles) override;
    void loadGivenAlleles(AssemblyTask& task);
    void calcRegion(AssemblyTask* task);
    using HaplotypeCallerEngine::calcRegion;
    // The task's candidate haplotypes trimmed to the span of their
    // variation; reads only the task and what it points to, so it may run
    // on any pool thread.
    static void assembleRegion(AssemblyTask* task);

    const Kestrane& ks;
    std::string bamTempPath;
};
