// The haplotype-based tumor/normal small-variant caller TrevasinNovo (its
// tunables, its names and its set-up) and Pardune, the algo that configures
// it together with an embedded DIze structural-variant detector.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/DIze/DIze.h"
#include "algo/algo/OptionParser.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/onco/hapsomatic/HapSomaticOptions.h"
#include "algo/onco/stats/PowerCalculator.h"
#include "algo/vcalgo/ActiveRegionTracker.h"
#include "algo/vcall/DepthTracker.h"
#include "algo/vcall/GivenAlleles.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "algo/algo/AlgoReadCache.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "readdata/genome/DebugLocations.h"
#include "readdata/genome/Interval.h"

class AssemblyResultSet;
class HapBamWriter;
class Haplotype;
class Read;
class ReadClip;
class VariantContext;

// The tumor/normal statistics of one site for one read selection mask;
// per-alternate vectors hold alternate a (allele index) at a - 1,
// normalLOD at a.
struct TNInfo {
    int32_t besti = -1;
    int32_t bestj = -1;
    int32_t tumor_afdp = 0;
    std::vector<double> af;
    std::vector<int32_t> tumorRefCnt;
    std::vector<int32_t> tumorAltCnt;
    std::vector<double> tumorLOD;
    std::vector<double> normalLOD;
    std::vector<double> normalLODF;

    // Sized for nAlt alternates, every value back at its start.
    void reset(size_t nAlt);
};

// What the annotators of one called allele hand back to the calling step.
struct SiteAnnotations {
    int normalAltQualSum = 0;
    int normalAltDepth = 0;
    double medianLeftOffset = 0;
    double medianRightOffset = 0;
    double madLeftOffset = 0;
    double madRightOffset = 0;
    int repeatUnitLength = 0;
    std::string repeatUnit;
    int refRepeatCount = 0;
    int altRepeatCount = 0;
};

// What the finishing of a region needs of one reported allele of
// TrevasinNovo, beside its record.
struct CallStats {
    int normalAltCnt = 0;
    double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
    double af = 0, afLowmq = 0;
    double nlod = 0, nlodMargin = 0, nlodLowmq = 0;
    double nlodf = 0, nlodfLowmq = 0;
    double normalAf = 0, normalAfLowmq = 0;
    int tumorDepth = 0, tumorDepthLowmq = 0, normalDepth = 0, normalDepthLowmq = 0;
    int tumorAltHc = 0, normalAltHc = 0, tumorAltHcLowmq = 0, normalAltHcLowmq = 0;
    int normalAltQsum = 0;
    int ecnt = 0, minEd = 0, maxEd = 0;
    double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
    bool germlineAtRisk = false;
    SiteAnnotations repeat;
    std::set<std::string> filters;
};

// Bits of TrevasinNovoBase::Param::flags.
enum : uint8_t {
    TNB_NO_MAPQ_CAP = 1,
    TNB_IGNORE_NORMAL_LOD_LOC = 2,
    TNB_FILTER_STR_CONTRACTION = 4,
    TNB_CLUSTERED_READ_POS = 8,
    TNB_STRAND_BIAS = 16,
};
// Bits of TrevasinNovoBase::Param::trim_flags.
enum : int32_t { TNB_TRIM_SOFT_CLIP = 1, TNB_TRIM_ADAPTOR = 2 };

// The synthetic calling mode's thresholds: SNVs, SNVs on X, indels, indels
// on X, fourteen each in kSynThresholdKeys order. Written only while an algo
// is built, read by the engines afterwards.
enum { SYN_SNV = 0, SYN_SNV_X = 1, SYN_INDEL = 2, SYN_INDEL_X = 3 };
constexpr int kSynThresholdCount = 14;
extern const char* const kSynThresholdKeys[kSynThresholdCount];
extern double SynThresholds[4][kSynThresholdCount];
// The tables back at their defaults.
void resetSynThresholds();
// The default of one entry (SYN_* table, key index) as a user types it.
const char* synThresholdDefault(int table, int key);

// Base letter -> 0..3 for "ACGT" (kBaseLetters), 4 for every other byte.
extern uint8_t baseIndexTable[256];
// Per base quality 0..256: log10(1-e), log10((1-e)/2 + e/6), log10(e/3),
// 1-e, (1-e)/3, e/3, log10(2(1-e)/3).
extern double qualErrorTable[257][7];
// The trace switch of the somatic engines, read from dbgloc at set-up.
extern DebugLocations somaticDebugLocations;

// The algo part the haplotype tumor/normal callers of this family share
// (TrevasinNovoBase and Trevasin): the parameter record and its set-up, the
// samples, known-site files, priors, the VCF header, the outputs (VCF,
// area-info table, haplotype BAM) and their per-shard merge.
class NovoSomaticAlgo : public VariantCallAlgo {
public:
    class Engine;
    class Result;

    // How the well-modelled reads of a region spread over its haplotypes,
    // for one choice of samples.
    struct AreaInfo {
        int tot_read_cnt = 0;
        int poor_read_cnt = 0;
        int diploid_read_cnt = 0;
        int hap_cnt = 0;
        int phase_span = 0;
        double entropy = 0;
    };

    struct Param {
        bool use_non_uniq_kmer = true;
        int32_t kmer_iter_step = 10;
        int32_t kmer_iter_max_cnt = 6;
        int32_t kmer_iter_max_size = -1;
        // min_map_qual, fg_min_base_qual and the fg_* options; handed to the
        // feature-graph assembler as it is.
        FeatureGraphSettings fg;
        bool detect_pon = false;
        uint8_t field19 = 1;
        uint16_t field20 = 0;
        uint8_t field21 = 20;
        int32_t field22 = 5;
        int32_t field23 = 13;
        float min_tumor_allele_frac = 0.005f;
        float min_init_tumor_lod = 4.0f;
        float field26 = 0.02f;
        int32_t field27 = 100;
        int32_t field28 = 3;
        float min_tumor_lod = 6.3f;
        float min_dbsnp_normal_lod = 5.5f;
        double min_normal_lod = double(2.2f);
        double min_pir_median = 10.0;
        double min_pir_mad = 3.0;
        float field34 = 0.3f;
        float field35 = 0.5f;
        float min_strand_bias_lod = 2.0f;
        float min_strand_bias_power = 0.9f;
        double power_error_rate = double(0.001f);
        double field39 = double(0.3f);
        int32_t max_normal_alt_cnt = 2;
        double max_normal_alt_frac = 0.03;
        int32_t max_normal_alt_qsum = 20;
        int32_t power_depth_count = 1024;
        uint32_t readFlagMask = 0x00360704;
        uint32_t fixedFlagBits = 0x00360204;
        double min_init_normal_lod = 0.5;
        double tumor_contamination_frac = 0;
        double normal_contamination_frac = 0;
        int32_t contamination_downsample_mode = 1;
        int32_t min_map_qual_active = 20;
        double min_normalLOD_active = 1.0;
        int32_t max_normalAlt_active = 4;
        double max_fisher_pv_active = 0;
        uint8_t flags = TNB_FILTER_STR_CONTRACTION;
        int32_t prune_factor = 2;
        double prune_init_err = 0.001;
        double prune_min_lod = 1.0;
        double prune_min_seed_lod = 4.0;
        int32_t prune_max_vars = 100;
        int32_t min_base_qual = 5;
        int32_t min_base_qual_asm = 10;
        int32_t min_map_qual_tumor = 20;
        int32_t min_clip_len = 30;
        int32_t phmm_chunk_size = 1000;
        int32_t pcr_indel_model = 3;
        std::string pcr_indel_model_file;
        std::string phmm_param;
        int64_t field68 = 0;
        int64_t field69 = 0;
        std::vector<int32_t> kmer_sizes;
        int32_t assemble_mode = 1;
        int32_t resample_depth = 100000;
        int32_t resample_read_len = 100;
        double max_error_per_read = 2.0;
        double filter_t_alt_frac = 0;
        bool clip_by_minbq = false;
        bool ps_rank_sum = false;
        bool phasing = true;
        bool ann_entropy = false;
        std::string read_flag_mask;
        int32_t trim_flags = 0;
        std::string trim_primer;
        MultiKmerParam multiKmer;
        int32_t field84 = 10000;
        int32_t keep_overlap = 1;
    };

    // Sample names, known-site and given-alleles files, output paths and
    // annotations, as the configuring algo hands them over.
    struct FileParam {
        std::string normalSample;
        std::string tumorSample;
        std::string dbsnp;
        std::string areaInfo;
        std::string output;  // the small-variant VCF, when written directly
        std::string bamOutput;
        std::string modelId;
        std::vector<std::string> cosmic;
        std::vector<std::string> pon;
        std::vector<std::string> annotations;
        int32_t reserved = 0;
        std::string commandLine;  // quoted
        std::string given;
        std::string tempOutputName;  // set: init writes to a scratch file named after it
    };

    // Builds the VariantCallAlgo part; the name is argv[0] (or set by the caller).
    NovoSomaticAlgo(const AlgoContext& ctx, int argc, char** argv);
    ~NovoSomaticAlgo() override;

    // Fills priors[0..n-1] with the log10 prior of each alt-copy count from
    // the given priors (when any) or the heterozygosity h; returns priors[0].
    // RuntimeError "Invalid input priors" / "Invalid sum of priors".
    static double computeLog10Priors(std::vector<double>& priors, const std::vector<double>& given, double h);

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    // The caller's header lines, annotation keys and sample columns.
    virtual void addCallerHeader();

    const Param& param() const { return param_; }
    const Trimmer& trimmer() const { return trimmer_; }
    const PairHMM* pairHmm() const { return pairHmm_.get(); }
    const PowerCalculator& powerCalc() const { return powerCalc_; }
    const std::string& tumorSample() const { return tumorSample_; }
    const std::string& normalSample() const { return normalSample_; }
    int32_t tumorSampleIndex() const { return tumorSampleIndex_; }
    int32_t normalSampleIndex() const { return normalSampleIndex_; }
    bool hasBamWriter() const { return bamWriter_ != nullptr; }
    const std::vector<std::vector<double>>& snpPriors() const { return snpPriors_; }
    const std::vector<std::vector<double>>& indelPriors() const { return indelPriors_; }

protected:
    // The parameter set-up: read flags, inputs, tables, samples, area-info
    // file, PairHMM and the annotation set.
    void setupParams();
    // The haplotype BAM writer over the inputs' header, its @PG record
    // carrying the command line.
    void makeBamWriter(const std::string& commandLine);

    friend class Engine;
    Trimmer trimmer_;
    Param param_;
    std::unique_ptr<PairHMM> pairHmm_;
    // This algo's read view; null: engines read the run's read cache.
    std::unique_ptr<AlgoReadCache> readCache_;
    bool useReadView_ = false;
    bool depthFormatLine_ = false;  // the header declares FORMAT DP right after AF
    std::vector<std::vector<double>> snpPriors_;
    std::vector<std::vector<double>> indelPriors_;
    PowerCalculator powerCalc_;
    std::string tumorSample_;
    std::string normalSample_;
    int32_t tumorSampleIndex_ = -1;
    int32_t normalSampleIndex_ = -1;
    std::string dbsnpFile_;
    std::vector<std::string> cosmicFiles_;
    std::vector<std::string> ponFiles_;
    std::unique_ptr<VCFCache> dbsnpCache_;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches_;
    std::vector<std::unique_ptr<VCFCache>> ponCaches_;
    std::string areaInfoFile_;
    std::unique_ptr<FILE, int (*)(FILE*)> areaInfoOut_{nullptr, fclose};
    std::string bamOutputFile_;
    std::unique_ptr<HapBamWriter> bamWriter_;
};

class NovoSomaticAlgo::Result : public Algo::Result {
public:
    std::string areaInfoTmpFile;                     // empty: no area-info part
    std::unique_ptr<VariantCallAlgo::Result> inner;  // the shard's records
    std::string bamTmpFile;                          // empty: no haplotype BAM part
};

namespace novo {
// Why the activity scan gave up on a locus (at most one reason per locus).
enum : int32_t {
    LOCUS_BAD_REF = 0x01,
    LOCUS_LOW_AF = 0x02,
    LOCUS_LOW_TLOD = 0x04,
    LOCUS_NO_TUMOR = 0x08,
    LOCUS_NORMAL_VETO = 0x10,
};
// LocusStats::flags: bit 0 a normal read covers the locus; bits 1..16 the
// locus's dbgloc level.
enum : uint32_t { LOCUS_NORMAL_SEEN = 1 };
}  // namespace novo

// The per-walker engine: the activity scan over each exec window, the loop
// over the active regions it completes and the region stages up to the
// region calculation (haplotypes assembled and trimmed, reads scored and
// realigned), and the per-site stages of calling (site alleles, mates,
// downsampling, statistics, known sites) and the writing of the records;
// each caller has its own call_region.
class NovoSomaticAlgo::Engine : public VariantCallAlgo::Engine, public NovoSomaticAlgo::Param {
public:
    struct LocusStats {
        int32_t tumorRefCnt;
        int32_t tumorAltCnt;
        double tumorf;
        double tumorRefLL;
        double tumorVarLL;
        double tumorLOD;
        double normalRefLL;
        double normalHetLL;
        double normalLOD;
        int32_t normalRefCnt;
        int32_t normalAltCnt;
        int32_t depth;
        uint32_t flags;
    };

    Engine(const AlgoContext& ctx, NovoSomaticAlgo& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // The activity scan of one window into the trackers.
    void scanLoci(Locus begin, Locus end);
    // The three pileup passes and the checks over the scan's members.
    void lociCalcSingleRead1(Locus begin, Locus end, const std::list<Read*>& reads);
    void lociCalcSingleRead2(Locus begin, Locus end, const std::list<Read*>& reads);
    void lociCalcSingleRead3(Locus begin, Locus end, const std::list<Read*>& reads);
    void lociCalcTumorAF(Locus begin, Locus end);
    void lociCalcTumorLOD(Locus begin, Locus end);
    void lociCheckNormal(Locus begin);
    bool isTumorRead(const Read& r) const;
    // The dbgloc level of [begin, end) of contig.
    int debugLevelFor(const char* contig, Locus begin, Locus end) const;

    // The region loop and the stages of one piece.
    void processActiveRegions();
    void processRegion(const Interval& piece);
    // Reference and reads of a window; false when no reference came back.
    bool fetchRegion(const Interval& window, std::list<Read*>& reads);
    // Marks the clips that take part in scoring with CLIP_PASS_BASE_FILTER;
    // the others get a quiet NaN first likelihood (rows of nHaplotypes).
    virtual void filterClips(size_t nHaplotypes, const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                             std::vector<double>& likelihoods) const;

    // The candidate haplotypes of a piece's extended window into result, by
    // assemble_mode, the window's minimum depth and the given alleles.
    void assembleReads(const Interval& window, const Haplotype& reference, const std::vector<ReadClip>& clips,
                       AssemblyResultSet& result, int minDepth, int medianDepth, const RegionVarMap& given);
    // The region calculation of a piece with trimmed haplotypes: events into
    // vars, reads clipped, scored, realigned and marked, the haplotype BAM
    // records, calling and the area-info line.
    void calc_region(const Interval& piece, const Interval& active, const Interval& extended,
                     const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                     const std::list<Read*>& reads, RegionVarMap& vars);
    // Sizes and fills clipstatus (CLIP_PASS_BASE_FILTER) and the read x
    // haplotype log10 likelihoods, in chunks of phmm_chunk_size cells on the
    // run's pool.
    void pairhmm(const Interval& region, const std::vector<PHMMAllele>& alleles, const std::vector<ReadClip>& clips,
                 int debug, std::vector<int>& clipstatus, std::vector<double>& likelihoods);
    // Every scored clip's read replaced by a RealignedRead through its best
    // haplotype onto reference (owned by the caller); haplotypes appended to
    // outHaplotypes.
    void realign(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                 const std::vector<double>& likelihoods, int debug, std::vector<const Haplotype*>& outHaplotypes,
                 std::vector<ReadClip>& clips) const;
    // The spread of the selected samples' scored reads over the haplotypes
    // (order: by decreasing score); false when no read was counted.
    bool calc_area_info(size_t nHaplotypes, const std::vector<int>& order, const std::vector<double>& likelihoods,
                        const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, AreaInfo& info,
                        bool useTumor, bool useNormal) const;
    // Site calling of a scored region: its records written, its phase
    // span set.
    virtual void call_region(const Interval& active, const Haplotype& reference, const std::list<Read*>& reads,
                             std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                             const AreaInfo& tumorArea, const AreaInfo& normalArea, int debug,
                             const std::vector<int>& mates, std::vector<double>& likelihoods, RegionVarMap& vars,
                             std::vector<int>& clipstatus, int& phaseSpan) = 0;
    // A fresh record of the event ev at pos (maxRefLen: the site's
    // longest reference) appended to regionRecords: CHROM, POS, END,
    // unpadded REF and ALT, HENTROPY.
    VariantContext& startRecord(const Interval& region, Locus pos, const RegionVariant& ev, int maxRefLen,
                                const AreaInfo& tumorArea, const AreaInfo& normalArea);
    // A finished record to the output, by the shard that holds its POS only
    // (a region reaching over a shard end is called by both shards).
    void writeRegionRecord(VariantContext& rec);
    // Some panel-of-normals file has a record at pos (any alleles).
    bool inPanelOfNormals(Locus pos);
    // The debug lines of the annotation read set and the reads the base
    // filter dropped over the site.
    void traceSiteReads(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus);

    // Site calling, one site at a time. The site's alleles (siteAlleles,
    // siteEvents) and readLikelihoods (reads x (1 + alternates)) from the
    // events at loc: alternates put on the longest reference allele,
    // haplotype lists per allele, CLIP_ALLELE_COVER on the reads that reach
    // the site, mates merged under keep_overlap. True when a read reaches it.
    bool calcAlleleLikelihoods(int loc, const std::vector<ReadClip>& clips, size_t nHap,
                               std::vector<RegionVariant>& events, int debug, char*& cursor,
                               const std::vector<int>& mates, std::vector<int>& clipstatus,
                               const std::vector<double>& hapLikelihoods, std::vector<bool>& hapMarks,
                               const PHMMAllele*& siteRef, std::vector<std::pair<std::string, int>>& alleleTexts,
                               int& maxRefLen, std::vector<std::vector<int>>& alleleHaps);
    // calcAlleleLikelihoods at loc with the per-site lists emptied first
    // (siteAlleleTexts, siteAlleleHaps, hapMarks of the region).
    bool startSite(int loc, const std::vector<ReadClip>& clips, size_t nHap, std::vector<RegionVariant>& events,
                   int debug, char*& cursor, const std::vector<int>& mates, std::vector<int>& clipstatus,
                   const std::vector<double>& hapLikelihoods, const PHMMAllele*& siteRef, int& maxRefLen);
    // The best index and the second (-1 when n is 1); a later value
    // displaces an earlier one only when larger by more than margin.
    static std::pair<int, int> findBestTwoWithMargin(const double* values, int n, double margin);
    // Of two downsampled mates over loc, CLIP_ALLELE_PASS_OVERLAP stays on
    // the one with the stronger evidence (neither for discordant tumor mates).
    void call_region_removeOverlap(Locus loc, const std::vector<ReadClip>& clips, int debug, std::vector<int>& mates,
                                   std::vector<int>& clipstatus);
    // CLIP_ALLELE_PASS_DOWNSAMPLE on the informative reads that survive the
    // contamination fractions of both samples.
    void applyContaminationDownsampling(const std::vector<ReadClip>& clips,
                                        const std::vector<std::pair<std::string, int>>& alleleTexts, bool debug,
                                        std::vector<int>& clipstatus);
    // A dbSNP record at pos and, when COSMIC files are open, none of them.
    bool isGermlineAtRisk(Locus pos, bool debug);
    // ID and INFO DB of the first dbSNP record at pos that has ref and alt.
    void annotateDbsnpId(Locus pos, VariantContext& vc, const Allele& ref, const Allele& alt);
    // The annotators over the called alternate altIndex: rows without
    // CLIP_ALLELE_ANNOTATE hidden (NaN first cell) and the other alternates
    // cut to length 0 in siteAlleles, both for the rest of the site.
    void annotateSite(Locus pos, const Allele& ref, const std::vector<ReadClip>& clips,
                      const std::vector<int>& clipstatus, int besti, int bestj, int altIndex, VariantContext& vc,
                      SiteAnnotations& out);
    bool isTumorClip(const ReadClip& c) const;
    bool isNormalClip(const ReadClip& c) const;

    NovoSomaticAlgo* owner;
    const std::vector<std::vector<double>>* priors;
    ActiveRegionTracker tracker;
    DepthTracker depthTracker;
    const PairHMM* pairHmm;
    std::unique_ptr<AlgoReadCache> readCache;
    int32_t lastPieceBegin = 0;
    int32_t lastPieceEnd = 0;
    std::vector<Allele> siteAlleles;
    std::vector<std::vector<int>> perSample;
    std::vector<char> alleleBuffer;
    std::vector<double> readLikelihoods;
    // The event that introduced each entry of siteAlleles.
    std::vector<const RegionVariant*> siteEvents;
    // The current region's records, in position and allele order.
    std::vector<VariantContext> regionRecords;
    // Per site: the allele texts and haplotype lists of calcAlleleLikelihoods.
    std::vector<std::pair<std::string, int>> siteAlleleTexts;
    std::vector<std::vector<int>> siteAlleleHaps;
    std::vector<bool> hapMarks;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<std::unique_ptr<VCFCache>> cosmicCaches;
    std::vector<std::unique_ptr<VCFCache>> ponCaches;
    int32_t tumorSampleIndex;
    int32_t normalSampleIndex;
    std::string areaInfoTmpFile;
    std::unique_ptr<FILE, int (*)(FILE*)> areaInfoTmpOut{nullptr, fclose};
    std::string bamOutputFile;
    std::string bamTmpFile;
    std::unique_ptr<HapBamWriter> bamWriter;

    // TrevasinNovoBase's scan: soft-clip spans and the Fisher rule of the
    // normal check; Trevasin's has neither.
    bool softClipSpans = false;
    // Trevasin's copy of the region stages: its fixed assembler retries,
    // adaptor-only clipping, no mate-clip linking, leading and trailing
    // insertions kept, its haplotype BAM record rule.
    bool trevasinRules = false;
    Locus shardBegin = 0;
    // The run's intervals of the shard's contig up to the shard's own.
    std::vector<Interval> targets;
    // Per-scan members, re-made by every scan.
    std::list<Read*> scanReads;
    std::vector<LocusStats> locusStats;
    std::vector<int32_t> locusStatus;
    std::vector<Locus> stage1Loci;
    std::vector<int32_t> stage1Prefix;
    std::vector<Locus> stage2Loci;
    std::vector<int32_t> stage2Prefix;
    std::vector<double> hqsc;
    std::vector<int32_t> sccnt;
    std::vector<int32_t> sc;
    std::vector<double> activity;
    std::vector<uint8_t> intervalMask;
    std::vector<int32_t> depthValues;
    std::vector<const VCFCache::Event*> givenEvents;
    // The piece's debug lines, printed together when the piece ends.
    std::string debugText;
};

// The base of TrevasinNovo: configured from the records a configuring algo
// hands over, with its own read view.
class TrevasinNovoBase : public NovoSomaticAlgo {
public:
    TrevasinNovoBase(const AlgoContext& ctx, const std::string& algoName, const Param& param,
                     const FileParam& files);
    ~TrevasinNovoBase() override;
};

class TrevasinNovo : public TrevasinNovoBase {
public:
    class Engine;
    struct Param : TrevasinNovoBase::Param {
        double hcSigFactor = 0.5;
        double tlodAfFloor = 0;
        double nlodfAfFloor = 0.2;
        int32_t syndbgmode = 0;  // 0..4, already checked by the configuring algo
    };

    TrevasinNovo(const AlgoContext& ctx, const std::string& algoName, const Param& param, const FileParam& files);
    ~TrevasinNovo() override;

    void init() override;
    void addCallerHeader() override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    const Param& fullParam() const { return full_; }
    const std::string& preOutputFile() const { return preOutputFile_; }
    // Where the output's bytes are until the run commits.
    const std::string& writtenPath() const { return stagedPath_.empty() ? outputPath : stagedPath_; }

private:
    Param full_;
    std::string preOutputFile_;
};

class TrevasinNovo::Engine : public NovoSomaticAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, TrevasinNovo& algo);
    void init() override;
    // In the special calling mode (syndbgmode 1..4) a clip passes on its
    // length alone (at least 30).
    void filterClips(size_t nHaplotypes, const std::vector<ReadClip>& clips, std::vector<int>& clipStatus,
                     std::vector<double>& likelihoods) const override;
    // The normal's best genotype, the tumor's allele fractions and the
    // tumor, normal and normal-at-tumor-fraction LODs of the reads selected
    // by mask.
    void calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int mask, TNInfo& info,
                    bool multiAllelic, bool debug);
    // The nine high-confidence alt/ref counters of alternate altIndex.
    void calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int mask,
                       const TNInfo& info, int altIndex, std::vector<int32_t>& counts, bool debug,
                       bool multiAllelic);
    void call_region(const Interval& active, const Haplotype& reference, const std::list<Read*>& reads,
                     std::vector<ReadClip>& clips, const std::vector<PHMMAllele>& alleles,
                     const AreaInfo& tumorArea, const AreaInfo& normalArea, int debug, const std::vector<int>& mates,
                     std::vector<double>& likelihoods, RegionVarMap& vars, std::vector<int>& clipstatus,
                     int& phaseSpan) override;
    // The region's records after the site pass: synthetic pruning, Fisher
    // p-values, event counts and distances, the synthetic thresholds,
    // FILTER, and the output.
    void finishRegion(const char* contig);

    TrevasinNovo::Param full;
    std::vector<CallStats> regionStats;
};

class Pardune : public Algo {
public:
    class Engine;
    class Result;

    Pardune(const AlgoContext& ctx, int argc, char** argv);
    ~Pardune() override;

    void init() override;
    void done() override;
    // Merging partial outputs (non-traversal) takes no reads.
    bool readsReads() const override { return mergeMode == MERGE_NONE; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool needsBaseQualities() const override { return true; }
    void reportStats(StatsTable& stats) override;

    enum { MERGE_NONE = 0, MERGE_VCF = 1, MERGE_SV_DATA = 2, MERGE_SV_MATE = 3 };

    std::string outputPath;
    std::string preOutputPath;
    std::string svDataPath;
    std::string svMatePath;
    std::string svVcfPath;
    int32_t svMaskExt = 0;
    std::string svMapCmd;
    bool outputSvPileup = false;
    bool svDebug = false;
    int32_t mergeMode = MERGE_NONE;
    bool svSolver = false;
    bool svDisabled = false;
    bool snvDisabled = false;
    bool keepTmpOutput = false;
    TrevasinNovo::Param param;
    TrevasinNovoBase::FileParam fileParam;
    DIze::OncoSVAlgoParam svParam;
    // normal sample, tumor sample, SV data base name, data-record file,
    // mate-record file, and one that stays empty.
    std::string dizeNames[6];
    // Long option -> its last occurrence.
    std::map<std::string, ScannedOption> optionMap;
    std::unique_ptr<TrevasinNovo> snvDetector;
    std::unique_ptr<DIze> svDetector;

private:
    void applyOptions();
    void applySynLevel();
    void mergeVcfParts(const std::vector<std::string>& parts);
    void mergeSvRecordParts(const std::vector<std::string>& parts);
    // The structural-variant VCF from the two record files.
    void detectSvs(DIze::OncoSVAlgoParam& block, int32_t tumorId);
    // The output from the small-variant VCF and the SV VCF.
    void mergeOutput();
    void removeTemporaryFiles();
    // The staged path of an output, with the writers' message when none can be made.
    std::string stageOwnOutput(const std::string& target) const;
    bool svMaskExtGiven_ = false;
    // Where the small-variant VCF's bytes are (staged until the run commits).
    std::string preOutputWritten_;
    // Where the output's bytes are until the run commits.
    std::string outputWritten_;
};

// One walker's engines of both detectors.
class Pardune::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, Pardune& algo);
    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    std::unique_ptr<Algo::Engine> snv;  // none: no small-variant engine
    std::unique_ptr<Algo::Engine> sv;   // none: no structural-variant engine
    bool svSolver;
};

// A shard's results of both detectors, each handed to its detector's merge.
class Pardune::Result : public Algo::Result {
public:
    std::unique_ptr<Algo::Result> snv;
    std::unique_ptr<Algo::Result> sv;
};
