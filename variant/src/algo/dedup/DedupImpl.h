// The vocabulary of duplicate marking: the parameter block, per-read
// quantities, duplicate signatures of pairs and unpaired reads with their
// orders and equalities, the library index, tolerance grouping
// of unpaired reads, optical duplicate counting and the collection of
// far-mate records for the score-info file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/cluster/ReadCluster.h"
#include "readdata/genome/Locus.h"

class BAMRead;
class Read;
class ReadFileHeader;
class ReadGroup;
class VcfLineRecordHelper;
class thread_coop;
struct bam1_t;
struct AlgoContext;

// UMI state of duplicate marking; built with the UMI consensus.
class UmiContext;

struct DedupParams {
    int32_t pair_start_dist_thr = 600;
    int32_t pair_start_tol = 0;
    int32_t readbehind = 0;
    int32_t readahead = 0;
    int32_t clip = 1;
    int32_t score_info_reduce = -1;
    int32_t output_dup_read_name = 0;
    int32_t rna = 0;
    int32_t single_ended = 0;
    int32_t coord_tol = 0;
    int32_t coord_end5_only = 0;
};

// Reference-skip intervals [start, end) of a spliced read or pair.
typedef std::pair<unsigned, unsigned> NSection;
typedef std::vector<NSection> NSections;

struct PairInfo {
    int32_t library = 0;
    int32_t mateContig = 0;
    int32_t pos1 = 0;
    int32_t pos2 = 0;
    int32_t score = 0;
    int32_t ordinal = 0;
    NSections nsections;
    Read* read1 = nullptr;
    Read* read2 = nullptr;
    const char* umi = nullptr;
    uint8_t orientation = 0;  // bit 0 first read reverse, bit 1 second read reverse
    uint8_t mappedMask = 0;
    uint8_t strandInfo = 0;
    uint8_t pad = 0;
    uint8_t duplicate = 0;
    uint8_t noDuplicate = 0;

    // orientation, mappedMask, strandInfo and the zero byte as one word.
    uint32_t orientationWord() const {
        return uint32_t(orientation) | uint32_t(mappedMask) << 8 | uint32_t(strandInfo) << 16 | uint32_t(pad) << 24;
    }
};

struct SingleInfo {
    int32_t library = 0;
    int32_t pos = 0;
    int32_t pos3 = 0;
    int32_t score = 0;
    int32_t ordinal = 0;
    uint8_t strand = 0;
    uint8_t mapped = 0;
    uint8_t role = 0;
    uint8_t hasFarMate = 0;
    NSections nsections;
    Read* read = nullptr;
    const char* umi = nullptr;
    int32_t group = -1;
    int32_t representative = 0;
    uint8_t duplicate = 0;

    uint32_t strandWord() const {
        return uint32_t(strand) | uint32_t(mapped) << 8 | uint32_t(role) << 16 | uint32_t(hasFarMate) << 24;
    }
};

// Strict weak orders: the last entry of a run of equal signatures is the one
// kept (highest score, then smallest name with byName, ...).
struct PairInfoCmp {
    bool byName = false;
    bool ignoreScore = false;
    bool operator()(const PairInfo& a, const PairInfo& b) const;
};

struct SingleInfoCmp {
    bool byName = false;
    bool ignoreScore = false;
    bool operator()(const SingleInfo& a, const SingleInfo& b) const;
};

bool equalNSections(const NSections& a, const NSections& b);
// Same signature: such neighbours are duplicates of each other.
bool pairInfoEqual(const PairInfo& a, const PairInfo& b);
bool singleInfoEqual(const SingleInfo& a, const SingleInfo& b);

// Library name -> id, names by id, and read-group index -> library id.
struct LibraryIndex {
    std::map<std::string, int> ids;
    std::vector<std::string> names;
    std::vector<int> rgToLibrary;
};
// Ids in read-group table order of first appearance; a group without a
// library has the empty name, shared by all such groups.
void buildLibraryIndex(const ReadFileHeader& header, LibraryIndex& index);
void buildLibraryIndex(const std::vector<ReadGroup>& readGroups, LibraryIndex& index);

// Sum of the base qualities above 14 (a missing quality, 0xFF, counts 255).
int readScore(const Read* read);
// Unclipped 5' position (0-based): soft clips count when clip is set.
int fivePrimePos(const Read* read, bool clip);
// Ordinal of every read of a coordinate-ordered list, parallel to it: the
// 1-based rank of the read among the list's reads of its alignment start.
// It orders reads of one start as the list does, and it is the same for
// every shard whose list holds all reads of that start, so records and
// decisions do not depend on where shards are cut.
void readOrdinals(const std::vector<Read*>& reads, std::vector<int32_t>& ordinals);
// Sorts reads by start, then by record content, whatever order the inputs
// delivered them in; keyed is work space. Both passes order RNA reads so,
// which keeps their ordinals alike.
void sortReadsByRecord(thread_coop* pool, std::vector<Read*>& reads,
                       std::vector<std::pair<const bam1_t*, Read*>>& keyed);

// pos and pos3 of an unpaired read's signature: the 5' position alone for a
// paired read, without coord_tol or with coord_end5_only; else both ends
// without their soft clips.
void setSinglePositions(SingleInfo& si, const Read* r, const DedupParams& params);

// 8 lower-case hex digits of the CRC-32 of the signature, least significant
// nibble first.
std::string signatureKey(const PairInfo& p);
std::string signatureKey(const SingleInfo& s);

// Groups unpaired reads whose 5' positions (and 3' positions) lie within tol
// of each other, transitively, and marks all but the last of every group as
// duplicate. Returns the number of entries.
int groupSinglesWithTolerance(std::vector<SingleInfo>& entries, bool byName, bool ignoreScore, int tol,
                              bool printTiming, thread_coop* pool);

// Optical duplicates among n equal pair signatures from run: reads whose
// tile:x:y names lie within distance of each other, per read group and tile.
int countOpticalDuplicates(const PairInfo* run, int n, Locus regionBegin, Locus shardBegin, Locus shardEnd,
                           int distance);

// Named counts of one shard or of a whole run.
typedef std::map<std::string, uint64_t> NamedCounters;

// The corrected flag word and insert size of one read (mate fix-up).
struct MateFlagFix {
    int32_t flags;
    int32_t isize;
};
typedef std::map<Read*, MateFlagFix> MateFixMap;

struct MateInfo;
class MateInfoByVcf;
class Histogram;
typedef std::vector<std::vector<int64_t>> DedupCounters;

// The duplicate reads of one shard, as a sorted vector of pointers.
class ReadPtrSet {
public:
    void clear() { v_.clear(); }
    void add(Read* r) { v_.push_back(r); }
    // Makes lookups valid after adds.
    void seal() {
        std::sort(v_.begin(), v_.end());
        v_.erase(std::unique(v_.begin(), v_.end()), v_.end());
    }
    bool contains(const Read* r) const { return std::binary_search(v_.begin(), v_.end(), r); }
    const std::vector<Read*>& items() const { return v_; }

private:
    std::vector<Read*> v_;
};

// A read belongs to the shard (is counted and written there) when
// regionBegin <= start < shardEnd and its end passes shardBegin.
bool belongsToShard(const Read* r, Locus regionBegin, Locus shardBegin, Locus shardEnd);
// The library id of a read (0 without a known read group).
// A "pair" whose two reads carry the same first/second-in-pair flag.
[[noreturn]] void throwNotPairs(const Read* a);
int libraryOfRead(const std::vector<int>& rgToLibrary, const Read* r);

// Counts one duplicate read into its library's counters.
void countDuplicateRead(const std::vector<int>& rgToLibrary, DedupCounters& counters, const Read* read);

// Cuts sorted signature vectors into clusters (ids from 0 per call, shared
// by both kinds): a run of equal pair signatures becomes a paired cluster, or
// a single-read cluster when it holds half pairs; a run of equal single
// signatures a single-read cluster.
void buildReadClusters(const std::vector<PairInfo>& pairs, const std::vector<SingleInfo>& singles,
                       PairedReadClusterArray& pairedOut, SingleReadClusterArray& singleOut);
// 0: the run in paired stays paired (key and span set); 1: it is a run of
// half pairs, moved into single (its present reads); -1: as 1 for a spliced
// run whose reverse read lies outside the pair's span.
int reclassify_pc(PairedReadCluster& paired, SingleReadCluster& single, const PairInfo& info);
// The strand byte of a pair signature in duplex mode: secondary (0x10) and
// supplementary (0x80) bits kept, bit 0 set when the UMI's strand digit (0 or
// 1, of the first read, else the second) names the leftmost read's mate
// number (first is the leftmost read, or null for a half pair).
uint8_t duplexStrandInfo(uint8_t strandInfo, const Read* first, const Read* second, const std::string& umiTag,
                         bool disabled);

class DedupImpl {
public:
    // With coord_tol, replaces every cluster of two or more reads by the
    // groups of its reads whose 5' (and 3') positions lie within coord_tol,
    // each keeping the cluster's key and tag.
    static void groupSingleClustersByUmi(const DedupParams& params, SingleReadClusterArray& clusters,
                                         thread_coop* pool);
    // Decides the duplicates of one shard: reads belong to the shard when
    // regionBegin <= start < shardEnd and end > shardBegin; the others only
    // take part in the comparison. Reads meeting flagMask are no candidates.
    // With mateFixes, pairs are fixed up on the way (fix-mate mode).
    static void markDup(const DedupParams& params, const AlgoContext& ctx, MateInfoByVcf& mateInfo,
                        Locus regionBegin, Locus shardBegin, Locus shardEnd, const std::vector<Read*>& reads,
                        uint32_t flagMask, ReadPtrSet& duplicates, const std::vector<int>& rgToLibrary,
                        DedupCounters& counters, int opticalDistance, std::vector<Histogram>& histograms,
                        MateFixMap* mateFixes, UmiContext* umi = nullptr,
                        std::deque<std::pair<bam1_t*, const ReadGroup*>>* umiPassThrough = nullptr);
    // UMI mode: a run of equal signatures goes to the consensus when its
    // reads' unclipped span, widened by this on both sides, meets the shard.
    // The consensus keeps its records inside the span, and the engine fetches
    // kUmiFamilyMargin around what it writes, so every shard that may write
    // a record of a family sees the whole family.
    static constexpr int kUmiFamilyPad = 100;
    // Unclipped length, not counting N sections, of a read that UMI mode
    // accepts: a family of near pairs spans at most the far-mate distance
    // plus two of these, plus the N sections of its reads.
    static constexpr int kUmiMaxReadLength = 500;
    // N sections up to this long keep every family whole in each shard that
    // writes one of its records (spliced reads, RNA mode).
    static constexpr int kUmiMaxNSpan = 20000;
    // What the engine fetches beyond both ends of what it writes in UMI
    // mode, for far-mate distance far.
    static int umiFamilyMargin(int far, bool rna) {
        return far + 2 * kUmiMaxReadLength + kUmiFamilyPad + (rna ? kUmiMaxNSpan : 0);
    }
    // Mate flags and insert sizes of the shard's reads made consistent, from
    // the pairs in the list and from the mates' score-info records.
    static void fixMate(const DedupParams& params, const AlgoContext& ctx, MateInfoByVcf& mateInfo,
                        Locus regionBegin, Locus shardBegin, Locus shardEnd, const std::vector<Read*>& reads,
                        uint32_t flagMask, MateFixMap& fixes);
    // The score-info record of a far mate (mateEnd filled in), with
    // attempted true; (null, false) when the mate is near.
    static std::pair<MateInfo*, bool> lookupFarMate(const DedupParams& params, MateInfoByVcf& mateInfo,
                                                    const Read* read);

    // Writes one score-info record for every read of [shardBegin, shardEnd)
    // whose mate is far, positioned at the mate (with score_info_reduce and
    // without fixMateMode only reads that share their 5' position, strand
    // and mate contig with a neighbour). reads is the shard's list in
    // coordinate order. With umi, the shard's UMI families then feed the
    // error-model training statistics of umi (collectUmiModelData).
    static void collectScoreInfo(const AlgoContext& ctx, Locus shardBegin, Locus shardEnd,
                                 const std::vector<Read*>& reads, uint32_t flagMask,
                                 const std::vector<int>& rgToLibrary, const DedupParams& params,
                                 VcfLineRecordHelper& out, NamedCounters& counters, bool fixMateMode,
                                 UmiContext* umi);
    // The UMI step of collectScoreInfo: the training sites of the shard and
    // the UMI families of its candidates (reads without N sections that do
    // not meet flagMask), paired and unpaired, counted at them.
    static void collectUmiModelData(const AlgoContext& ctx, Locus shardBegin, Locus shardEnd,
                                    const std::vector<Read*>& reads, uint32_t flagMask,
                                    const std::vector<int>& rgToLibrary, const DedupParams& params, UmiContext& umi);
};
