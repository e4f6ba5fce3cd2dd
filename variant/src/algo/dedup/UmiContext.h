// The UMI state of the duplicate-marking algos: the parameter blocks of the
// consensus callers, the barcode-correction settings, the consensus
// statistics and the reference window a consensus reads from. The owning
// algo keeps one; every engine works on a borrowed copy.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/consensus/ConsensusStat.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "algo/umi/cluster/ReadCluster.h"
#include "algo/umi/model/UMIParam.h"
#include "readdata/genome/Locus.h"

class BarcodeECCModelBase;
class FAHandle;
class Read;
class ReadFileHeader;
class ReadGroup;
class UMIConsensusCaller;
class VCFHeader;
class thread_coop;
struct DedupParams;
struct bam1_t;
struct AlgoContext;
namespace UMI_MODEL {
class UMIErrorModel;
class LocusDepthCount;
class LocusAlleleCount;
class LocusRepeatCount;
struct DuplexCount;
struct TidInterval;
}

// True when the score-info header has a line of model 1 ("consensus_mod_1").
bool hasConsensusModel(const VCFHeader& header);

// Stores model m (released here) whole as the header's "consensus_mod_N"
// line, through a scratch file in tempDir (the system's when empty); false,
// and no line, when its file cannot be written or read, or is empty.
bool storeErrorModel(std::unique_ptr<UMI_MODEL::UMIErrorModel> m, int n, const std::string& tempDir,
                     VCFHeader& header);

// What an owner's set-up made: the objects the context's model, caller and
// barcode pointers name. Callers are released before the models they use.
struct UmiModelStore {
    UmiModelStore();
    ~UmiModelStore();
    // Base, indel, duplex base, duplex indel.
    std::unique_ptr<UMI_MODEL::UMIErrorModel> models[4];
    // Single-strand, RNA, duplex.
    std::unique_ptr<UMIConsensusCaller> callers[3];
    std::unique_ptr<BarcodeECCModelBase> ecc;
};

// Duplicate marking's callback for a read made redundant by a consensus.
typedef void (*DupCallback)(void* arg, const Read* read);
typedef std::deque<std::pair<bam1_t*, const ReadGroup*>> ConsensusOutput;

// What one consensus call hands over: records with their read groups, the
// reads emitted as themselves (erased from the duplicates), the reads the
// callback gets, the statistics of paired and unpaired clusters, and the
// records of out that are one half of a far pair (called without their mate).
struct ConsensusBatch {
    ConsensusOutput out;
    std::vector<const bam1_t*> farHalves;
    // Records of out that are copies of an input read, with that read.
    std::vector<std::pair<bam1_t*, const Read*>> readCopies;
    std::set<Read*> representatives;
    std::set<Read*> callbacks;
    ConsensusStat paired;
    ConsensusStat unpaired;
    ConsensusBatch() = default;
    ConsensusBatch(const ConsensusBatch&) = delete;
    ConsensusBatch& operator=(const ConsensusBatch&) = delete;
    // Frees records not handed over.
    ~ConsensusBatch();
};

// One UMI group of read pairs while its consensus is built: the pairs
// (first read first; projection may replace reads) and the fragment range
// (start INT64_MIN when unset).
struct UmiPairGroup {
    std::vector<ReadPair> pairs;
    int64_t range[2] = {INT64_MIN, INT64_MAX};
};

// Whether the mates agree on every insertion and deletion inside their
// overlap; a mate without a BAM record shows none.
bool pairIndelsAgree(const Read* first, const Read* second);

// Index ranges [first, last) of the batches of one cluster kind: one range
// over all when units (pairs or reads in all clusters) are at most 2000 or
// there is no pool; else a batch closes once its read count (a pair counts
// two) exceeds 1999, and at the last cluster. unitsPerCluster: pairs or reads
// of each cluster; readsPerUnit 2 for pairs. True when batched (queued).
bool planConsensusBatches(const std::vector<size_t>& unitsPerCluster, int readsPerUnit, bool pool,
                          std::vector<std::pair<int, int>>& ranges);

// A contig of the reference an engine reads from.
struct ContigRef {
    const char* contig;
    FAHandle* reference;  // the engine's handle
};

class UmiContext {
public:
    // header: the merged header of the inputs; it must outlive the context.
    explicit UmiContext(const ReadFileHeader* header);
    UmiContext(const UmiContext&) = delete;
    UmiContext& operator=(const UmiContext&) = delete;
    // Folds unpaired into paired statistics; an owner with a debug level
    // prints their report on standard error.
    ~UmiContext();

    // The engine's copy: settings copied, statistics and reference window
    // its own and empty.
    std::unique_ptr<UmiContext> borrow() const;

    // Applies the duplicate-marking algos' UMI options (umi_tag,
    // umi_ecc_mode, umi_ecc_dist, umi_ecc_lev_dist, umi_min_reads,
    // umi_min_base_qual, umi_polish_sc, umi_group_size_tag) to the main
    // block and the barcode settings; other keys are ignored. A number that is
    // not one whole 32-bit integer is refused naming the source (e.g. the
    // score-info file the options came from).
    void setOptions(const std::map<std::string, std::string>& options, const std::string& source = "options");

    // Fills refBases with [start - margin, end + margin) of the contig, cut
    // at 0 and at the contig end; start >= end empties the window.
    void fetchReference(const ContigRef& ref, uint32_t start, uint32_t end);

    // Consensus of the region's clusters in batches on pool; records and
    // duplicates only at begin <= position < end; hand-over to dups, out, cb
    // and the statistics in batch order (pairs first), whatever the thread
    // count. A failing batch raises after every batch ended; the region's
    // read and quality counts are then not added.
    void consensusRegion(PairedReadClusterArray& pairs, SingleReadClusterArray& singles, Locus begin,
                         Locus statBegin, Locus end, std::set<Read*>& dups, ConsensusOutput& out, DupCallback cb,
                         void* cbArg, thread_coop* pool);
    // Consensus of clusters [first, last), handed over under lock (may be
    // null).
    void consensusOneSingle(const SingleReadClusterArray& clusters, int first, int last, Locus begin,
                            Locus statBegin, Locus end, std::set<Read*>& dups, ConsensusOutput& out, DupCallback cb,
                            void* cbArg, std::mutex* lock, thread_coop* pool);
    void consensusOnePair(const PairedReadClusterArray& clusters, int first, int last, Locus begin, Locus statBegin,
                          Locus end, std::set<Read*>& dups, ConsensusOutput& out, DupCallback cb, void* cbArg,
                          std::mutex* lock, thread_coop* pool);
    // The work of the two above without the hand-over.
    void consensusSingles(const SingleReadClusterArray& clusters, int first, int last, Locus begin,
                          Locus statBegin, Locus end, ConsensusBatch& batch, thread_coop* pool) const;
    void consensusPairs(const PairedReadClusterArray& clusters, int first, int last, Locus begin, Locus statBegin,
                        Locus end, ConsensusBatch& batch, thread_coop* pool) const;
    // Moves a batch's results into the shared outputs (rmdup off: its
    // representatives leave dups; callbacks in read-pointer order).
    void handOver(ConsensusBatch& batch, std::set<Read*>& dups, ConsensusOutput& out, DupCallback cb,
                  void* cbArg);

    // One simplex group (reads in order); representatives may be null.
    void consensusSingleGroup(const SingleReadCluster& g, const std::string& name, std::deque<bam1_t*>& records,
                              std::set<Read*>* representatives, ConsensusStat& stat) const;
    // 1 when one strand class had reads, 2 when both had.
    int consensusSingleDuplex(const SingleReadCluster& g, const std::string& name, std::deque<bam1_t*>& records,
                              ConsensusStat& stat) const;
    // One simplex pair group: mates merged when they overlap (and
    // forceSeparate is 0), else one record per mate.
    void consensusPairGroup(const UmiPairGroup& g, const std::string& name, std::deque<bam1_t*>& records,
                            std::set<Read*>* representatives, ConsensusStat& stat, int forceSeparate) const;
    // 1 when one strand class had pairs, 2 when both had.
    int consensusPairDuplex(const UmiPairGroup& g, const std::string& name, std::deque<bam1_t*>& records,
                            ConsensusStat& stat, int forceSeparate) const;
    // The duplex or simplex pair consensus, whichever the callers allow.
    void buildPairGroup(UmiPairGroup& g, const std::string& name, std::deque<bam1_t*>& records,
                        std::set<Read*>* representatives, ConsensusStat& stat, int forceSeparate) const;
    // Whether to merge mates, with projection and realignment of the group
    // first; builds and polishes the records. copy: the pairs before
    // projection; created receives the reads projection made.
    void pairOverlapDecision(UmiPairGroup& g, const std::vector<ReadPair>& copy, const std::string& name,
                             std::deque<bam1_t*>& records, std::set<Read*>* representatives, ConsensusStat& stat,
                             CreatedReads& created) const;
    // Writes r (inside [begin, end) and no representative) as a duplicate of
    // group g.
    void emitDuplicate(const Read* r, const ReadGroup* rg, const ReadCluster& g, Locus begin, Locus end,
                       ConsensusBatch& batch) const;
    // Soft-clip polishing of fresh records; a polished record whose CIGAR
    // turns irregular is put back as it was.
    void polishConsensusReads(std::deque<bam1_t*>& records) const;

    // Training statistics of one region [start, end): the allele counts of
    // its training sites (runs of positions read by at least the minimum
    // count of reads, found over the window padded on both sides but kept
    // inside the region, so every site is trained in one region only), or
    // null. Sets the main block's training base-quality threshold. With
    // the repeat model, repeatOut receives the region's repeat counts over
    // the sites from start to regionReadahead (less the padding) past end,
    // or null when there are none, whatever the allele counts.
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> collectLocusStats(
        const AlgoContext& ctx, int32_t start, int32_t end, const std::vector<Read*>& reads,
        std::unique_ptr<UMI_MODEL::LocusRepeatCount>* repeatOut, thread_coop* pool);
    // Folds the UMI families of the clusters into the current allele-count
    // (and repeat-count) tables; batches of 2000 reads or more on pool.
    void accumModelData(PairedReadClusterArray& pairs, SingleReadClusterArray& singles, Locus start, Locus end,
                        thread_coop* pool);
    // Counts the repeats of one family into the current repeat-count table
    // when the family's first base lies in [start, end), over the table's
    // sites that the family covers.
    void accumRepeatFamily(const std::vector<Read*>& reads, Locus start, Locus end);
    // accumModelData over the region's own tables, then their counts added
    // into this context's cumulative tables.
    void accumRegionStats(std::unique_ptr<UMI_MODEL::LocusAlleleCount> regionCounts,
                          std::unique_ptr<UMI_MODEL::LocusRepeatCount> regionRepeats, PairedReadClusterArray& pairs,
                          SingleReadClusterArray& singles, Locus start, Locus end, thread_coop* pool);
    // Adds an engine copy's cumulative tables into this context's.
    void addTrainingStats(const UmiContext& engine);
    // Depth counts over intervals from a file of native 32-bit counts (base
    // counts, then indel counts, per position in table order), with an
    // empty allele-count table over the same intervals. Throws
    // RuntimeError for a file that cannot be opened or ends early.
    void loadTrainingPrepData(const std::vector<UMI_MODEL::TidInterval>& intervals, const std::string& path);

    // Trains the error models from the allele-count table and stores them as
    // "consensus_mod_N" lines of the score-info header (nothing without a
    // table); with the main block's repeat_model, trains and writes the
    // repeat model there. Throws RuntimeError when that file fails.
    void buildErrorModels(VCFHeader& scoreHeader);
    // Debug output: the models, trained afresh, in prefix + ".base",
    // ".indel", ".duplex.base" and ".duplex.indel".
    void dumpErrorModels(const std::string& prefix) const;
    // Duplex models from the duplex counters and the rate lists (by family
    // size) of the trained base and indel models (either may be null).
    void buildDuplexModels(const UMI_MODEL::DuplexCount& counts,
                           std::unique_ptr<UMI_MODEL::UMIErrorModel>* duplexBase,
                           std::unique_ptr<UMI_MODEL::UMIErrorModel>* duplexIndel,
                           const std::vector<double>* baseRates, const std::vector<double>* indelRates) const;
    // Loads the models of the score-info header's "consensus_mod_N" lines,
    // then initConsensusCallers. Throws RuntimeError when a model cannot be
    // written to its temporary file, InvalidArgument when the loader cannot
    // use it.
    void loadErrorModels(const VCFHeader& scoreHeader);
    // Loads the models from prefix + ".base", ".indel", ".duplex.base" and
    // ".duplex.indel" (each may be missing), then initConsensusCallers.
    void loadModelFiles(const std::string& prefix);
    // Creates the callers and the barcode model from the models held.
    void initConsensusCallers();

    uint32_t borrowed = 0;
    const ReadFileHeader* header;
    UMIParam param;        // single-strand consensus and model training
    UMIParam duplexParam;  // duplex consensus
    UMIParam rnaParam;     // consensus of reads with N sections
    const DedupParams* dedupSettings = nullptr;  // the owning Dedup's; null elsewhere
    uint32_t eccDist = 1;    // 0 groups by the exact UMI
    int32_t eccLevDist = 0;  // Levenshtein distance of barcode correction
    uint32_t eccMode = 0;
    uint32_t rna = 0;
    int32_t debug = 0;
    uint32_t polishSoftClips = 1;  // minimum clip polished; 0 switches polishing off
    int32_t modelMinBaseQual = 0;  // below 1: derived from the data
    // How far past a training region its reads are all at hand: the
    // repeat sites reach that far (less the site padding).
    int32_t regionReadahead = 0;
    uint32_t tagCorrectedUmi = 1;
    uint32_t rmdup = 0;
    std::string algoName;
    std::string tempDir;
    // The file the repeat model is written to (its staged name); the main
    // block's repeat_model, which messages name, when empty.
    std::string repeatModelOutput;
    ConsensusStat pairedStat;
    ConsensusStat unpairedStat;
    // Records handed over that are one half of a far pair; they belong to
    // the output list. Whoever reads them clears the list.
    std::vector<const bam1_t*> farHalves;
    // Records handed over that are copies of an input read, with that read,
    // so that the read's mate fixes reach its copy. They belong to the output
    // list. Whoever reads them clears the list.
    std::vector<std::pair<bam1_t*, const Read*>> readCopies;
    uint32_t refStart = 0;
    uint32_t refEnd = 0;  // exclusive
    std::vector<char> refBases;
    int32_t refMargin = 20;  // never used below 10

    // Models, callers and barcode model of the set-up; never owned here
    // (borrowed copies and owners point at the same objects), read-only once
    // set.
    const UMI_MODEL::UMIErrorModel* baseModel = nullptr;
    const UMI_MODEL::UMIErrorModel* indelModel = nullptr;
    UMIConsensusCaller* consensusCaller = nullptr;
    UMIConsensusCaller* rnaConsensusCaller = nullptr;
    const UMI_MODEL::UMIErrorModel* duplexBaseModel = nullptr;
    const UMI_MODEL::UMIErrorModel* duplexIndelModel = nullptr;
    UMIConsensusCaller* duplexConsensusCaller = nullptr;
    const BarcodeECCModelBase* eccModel = nullptr;
    UmiModelStore store;  // empty in borrowed copies

    // Training statistics, owned; each engine copy has its own.
    std::unique_ptr<UMI_MODEL::LocusDepthCount> depthCounts;
    std::unique_ptr<UMI_MODEL::LocusAlleleCount> alleleCounts;
    std::unique_ptr<UMI_MODEL::LocusRepeatCount> repeatCounts;
    // UMI families (two reads or more) the training statistics were taken
    // from; summed by addTrainingStats.
    int64_t trainingFamilies = 0;
    // The largest base depth a region without training sites showed (at
    // least the minimum where a region had sites); the largest of the
    // engines' by addTrainingStats.
    int64_t deepestTrainingSite = 0;
    // The base depth a run of positions needs to be a training site.
    int trainingSiteMinDepth() const;
};

// Smith-Waterman realignment of a consensus record onto the context's
// reference window cut to [windowStart, windowEnd); an empty window leaves
// the record as it is.
void realignConsensusRecord(const UmiContext& ctx, bam1_t* b, int64_t windowStart, int64_t windowEnd);
