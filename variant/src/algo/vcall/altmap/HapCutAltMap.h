// Alternate alignments of the hybrid remapping: a reference stretch that
// matches a stretch of an alternate haplotype contig. Their order and join
// rule, the extension before a batch is spilled, the part files cut from the
// merged records, and the reference ranges collected from them; and the
// algo that remaps the pieces of the first hybrid stage (HybridStage2).
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/assembler/sw/Cigar.h"
#include "algo/vcalgo/ActiveRegionTracker.h"
#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"
#include "readdata/io/RecordRuns.h"

class FAHandle;
class HapBamWriter;
class Read;
class ReadGroup;
class ReadWriter;
struct bam1_t;
struct bam_header_t;
class thread_coop;

// 28 bytes, written to run and part files as they lie in memory.
struct AltAlign {
    int32_t tid = 0;
    uint32_t rs = 0;
    uint32_t re = 0;
    int32_t hid = 0;
    uint32_t hs = 0;
    uint32_t he = 0;
    uint8_t reverse = 0;
    uint8_t fill[3] = {0, 0, 0};

    // "%d:%d-%d<%c>%d:%d-%d"
    std::string toString() const;
};
static_assert(sizeof(AltAlign) == 28, "AltAlign records are 28 bytes");

// tid (signed), rs, re, reverse, hid (signed), hs, he.
bool operator<(const AltAlign& a, const AltAlign& b);
bool operator==(const AltAlign& a, const AltAlign& b);

template <>
struct RecordTraits<AltAlign> : PlainRecordTraits<AltAlign> {};

// Joins b into a (a.rs <= b.rs): -1 for another contig or b starting past
// a.re, 1 when a span exceeds maxSpan, the strand or haplotype differs or
// the haplotype stretches are apart (touching counts as together), else 0.
int join(AltAlign& a, const AltAlign& b, int maxSpan);

// One pass of join over a list in AltAlign order; joined records go.
void joinAltAligns(std::list<AltAlign>& list, int maxSpan, int debug);

// Widens the record by up to ext at both ends, equally on the reference
// (within contigLength) and on the haplotype (within hapLength).
void extendAltAlign(AltAlign& a, uint32_t ext, uint32_t contigLength, uint32_t hapLength);

// Replaces list with the records of a part file. Throws RuntimeError
// "Failed to read file <path>, <reason>".
void readAltAligns(const std::string& path, std::list<AltAlign>& list);

// Cuts records arriving in AltAlign order into part files: a new part at a
// new shard index or after maxRecords records. name(k) gives part k's path.
class AltAlignPartWriter {
public:
    explicit AltAlignPartWriter(std::function<std::string(size_t)> name, size_t maxRecords = 1000000)
        : name_(std::move(name)), max_(maxRecords) {}
    ~AltAlignPartWriter();
    AltAlignPartWriter(const AltAlignPartWriter&) = delete;
    AltAlignPartWriter& operator=(const AltAlignPartWriter&) = delete;

    // Throws RuntimeError "Failed to write file <path>, <reason>".
    void add(const AltAlign& a, int64_t shard);
    void close();

    // Path and shard index of each part, in order.
    std::vector<std::string> paths;
    std::vector<int64_t> shards;
    size_t total = 0;

private:
    std::function<std::string(size_t)> name_;
    size_t max_;
    FILE* out_ = nullptr;
    size_t inPart_ = 0;
};

// 16 bytes: a reference range and how many records made it.
struct CountedRange {
    int32_t count = 0;
    uint32_t end = 0;
    uint32_t start = 0;
    int32_t contig = 0;
};

// contig (signed), start, end, count.
bool operator<(const CountedRange& a, const CountedRange& b);
// Same contig, and a.end >= b.start and b.end >= a.start.
bool rangesMeet(const CountedRange& a, const CountedRange& b);

// Sorts and joins ranges that overlap or touch.
void compactRanges(std::vector<CountedRange>& v);
// The join of two sorted, compacted vectors.
void mergeRanges(const std::vector<CountedRange>& a, const std::vector<CountedRange>& b,
                 std::vector<CountedRange>& out);

// The range file: "%s\t%u\t%u\n" (contig name, start + 1, end) per joined
// range, contigs in index order. Returns false when writing failed.
bool writeRangeFile(FILE* out, const std::vector<std::vector<CountedRange>>& parts,
                    const std::vector<std::string>& contigNames);

// The record of an alternate haplotype as the input holds it: where it is
// aligned on the reference, its bases and its CIGAR.
struct HapReadInfo {
    std::string contig;
    Locus start = 0;
    std::string bases;
    Cigar cigar;
};

// Writes the haplotype stretch of aa, aligned to its reference window, into
// writer as an "ALT_HAP" record (tags RG when rg is given, ZH, XT, ZT); aa.re
// is first cut to the contig's end. True when out then holds the record's
// reference range (tid, rs, re) and, as hid, hs, he, the reference contig
// and range the stretch comes from. A haplotype without record throws
// RuntimeError at debug 0 and is skipped with an INFO line otherwise.
bool writeOutAltAlign(HapBamWriter* writer, FAHandle* ref, const std::vector<Contig>& contigs,
                      const std::map<std::string, int>& contigIndex, const ReadGroup* rg,
                      const std::deque<Contig>& hapContigs, const std::map<int, HapReadInfo*>& infos,
                      AltAlign& aa, AltAlign& out, int debug);

// ---- spilling and merging

// An engine's sorting spiller: buffers records and writes a sorted run to
// its run file once the buffer holds more than limit bytes (28 per record).
// Runs go into one file unless record_merge_one_file_per_worker is 0.
class RecordHelperHelper {
public:
    RecordHelperHelper(const std::string& name, const std::string& prefix, const std::string& dir, int64_t limit);
    RecordHelperHelper(const RecordHelperHelper&) = delete;
    RecordHelperHelper& operator=(const RecordHelperHelper&) = delete;

    void add(const AltAlign& a);
    // Writes what is buffered as one run.
    void sort();
    // The last run, then the file closed. Throws RuntimeError
    // "%s: Failed to write to file %s: %s\n".
    void close();

    const RecordRunTable& runs() const { return writer_.runs(); }
    size_t recordCount() const { return count_; }

private:
    int64_t limit_;
    std::vector<AltAlign> records_;
    int64_t bytes_ = 0;
    size_t count_ = 0;
    SortedRunWriter<AltAlign> writer_;
};

typedef RecordFileMergerStream<AltAlign, RecordHandle<AltAlign>> AltAlignMerger;

// Every record of the runs in AltAlign order, the runs cut into
// max(1, threads) groups merged on threads of their own.
std::unique_ptr<AltAlignMerger> openAltAlignMerger(const std::string& name, const RecordRunTable& runs, int threads);

// The batch flush of an engine's pending records: each widened by ext at
// both ends (extendAltAlign, within its contig and haplotype), sorted,
// joined (maxSpan) and handed to out; pending ends empty.
void flushAltAligns(std::list<AltAlign>& pending, uint32_t ext, const std::vector<Contig>& contigs,
                    const std::deque<Contig>& hapContigs, int maxSpan, int debug, RecordHelperHelper& out);

// 1-Mb shards of the reference: a contig's shards start at its entry of
// contigFirstShard (one more entry holds the total); shardEnds holds each
// shard's end within its contig.
struct MbShardTable {
    std::vector<int> contigFirstShard;
    std::vector<uint32_t> shardEnds;

    explicit MbShardTable(const std::vector<Contig>& contigs);
    int total() const { return contigFirstShard.empty() ? 0 : contigFirstShard.back(); }
    // The shard of a record; -1 when tid or rs lie outside the reference.
    int64_t shardOf(const AltAlign& a) const;
};

// What the handling of alternate alignments at the end of a remap run reads
// of the algo; all of it is only read, except altWriter.
struct AltAlignDone {
    std::string name;                                          // first word of errors
    std::string altBam;                                        // output; base of the part files' names
    std::string allBed;                                        // range file output
    std::string tempDir;                                       // job's temporary directory
    FAHandle* ref = nullptr;                                   // copied per part
    const std::vector<Contig>* contigs = nullptr;
    const std::map<std::string, int>* contigIndex = nullptr;
    const std::deque<Contig>* hapContigs = nullptr;
    const std::map<int, HapReadInfo*>* hapInfos = nullptr;
    const ReadGroup* readGroup = nullptr;                      // null: records without RG
    const MbShardTable* shards = nullptr;
    HapBamWriter* altWriter = nullptr;                         // open at altBam; closed here
    thread_coop* pool = nullptr;                               // null: one merge thread, parts in turn
    int maxSpan = 1500;
    int debug = 0;
};

// One part: its records read, joined and written through a copy of
// altWriter opened at outPath; their reference ranges merged into ranges.
// False when the part held no record (and outPath was not written).
bool handle_alt_aligns_chunk(const AltAlignDone& d, const std::string& outPath, const std::string& partPath,
                             std::vector<CountedRange>& ranges);

// The runs merged into part files of one 1-Mb shard and at most
// maxPartRecords records each (named from altBam + ".sort.aa_" + k); the
// run files are removed.
struct AltAlignParts {
    std::vector<std::string> paths;
    std::vector<int64_t> shards;
    size_t total = 0;
};
AltAlignParts mergeAltAlignParts(const AltAlignDone& d, const RecordRunTable& runs, size_t maxPartRecords);

// The end of a remap run: the runs merged into part files of one 1-Mb shard
// and at most maxPartRecords records each, the run files removed, every
// part handled (on the pool unless debug is set) and appended to altWriter
// in order, all_bed written, the part files removed and altWriter closed.
// Returns the number of records merged.
size_t doneAltAligns(const AltAlignDone& d, const RecordRunTable& runs, size_t maxPartRecords = 1000000);

// ---- the remapping algo

// The fields between sep as successive getline calls give them: empty
// fields between separators, no empty last field after a trailing one,
// none for an empty string.
std::vector<std::string> splitString(const std::string& s, char sep);

// A piece name: hap "_off_" a "_" b "_" origin, origin "contig:start-end"
// with a 1-based start; hap and origin may hold "_". True when every part
// is there and the origin's contig is in contigIndex (origin.contig then
// points at the map's key).
bool parsePieceName(const char* name, std::string& hap, int& a, int& b, Interval& origin,
                    const std::map<std::string, int>& contigIndex);

// One alternative hit of an XA tag: the reference range it covers.
struct XAHit {
    int tid = 0;
    Locus start = 0;
    Locus end = 0;
    bool reverse = false;
};

// The hits of an XA value "contig,[+-]pos,CIGAR,NM;..." in order, stopping
// at the first contig not in contigIndex. False for a malformed value (a hit
// without its separators, a bad position or CIGAR).
bool getFromXA(const char* xa, std::vector<XAHit>& out, const std::map<std::string, int>& contigIndex);

// The activity of a locus covered by depth misplaced reads: 0.02 per read
// up to 2, then 0.04.
inline double misplacedActivity(int depth) { return depth <= 2 ? depth * 0.02 : 0.04; }

// Mode 6: the two report lines of a read pair.
struct ReadPairCheck {
    std::string name, first, second;
};

// Whether the read's whole bases (soft clips included) occur in hap_r's
// bases within 10 of where its alignment puts them; off: where.
bool exactMatch(const Read* hap_r, const Read* r, int& off, int debug);
// Quality-vouched differences of the read aligned to hap_r near its place,
// 255 when no alignment was made; off and cigar: the alignment.
int matchErr(const Read* hap_r, const Read* r, int& off, Cigar& cigar, int debug);
// The read's place before it was moved (from XR: contig, the 1-based
// position as written, strand, CIGAR), else its own. A malformed XR throws
// RuntimeError naming who and the record.
void getPriorLocation(const Read* r, Interval& out, bool& reverse, const std::map<std::string, int>& contigIndex,
                      const std::vector<Contig>& contigs, const std::string& who);
// The first reorganised record holding the read exactly whose prior place
// holds the read's prior place; null when none.
const Read* findMatchingAltHap(const std::vector<const Read*>& list, const Read* r, int& off,
                               const std::map<std::string, int>& contigIndex, const std::vector<Contig>& contigs,
                               int debug, const std::string& who);

class HybridStage2 : public Algo {
public:
    class Engine;
    class Result;

    struct Param {
        int max_depth = 1500;
        int min_region_size = 100;
        int max_region_size = 300;
        int region_extension = 100;
        int padding = 20;
        int min_cluster_size = 5;
        int max_xa = 100000;
        int min_read_span = 37;
        int max_cluster_size = 500;
        int min_kmer_size = 30;
        int prune_factor = 20;
        int debug = 0;
        int target_extension = 0;
        int max_target_size = 1500;
        int min_mapq_eval = 0;
        int64_t file_trunk_size = 67108864;
        int mode = 0;
        int readFlagMask = 1796;   // unmapped, secondary, QC-failed, duplicate
        size_t batchLimit = 1000000;
    };

    HybridStage2(const AlgoContext& ctx, int argc, char** argv);
    ~HybridStage2() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    void releaseEngine(Algo::Engine* engine) override;

    Param param;
    std::string commandLine;
    std::string hapBedPath, allBedPath, unmapBamPath, altBamPath, reorgBamPath;

    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    // Haplotype contigs of hap_bed, indexed by haplotype id; names in hapNames.
    std::deque<Contig> targetHapContigs;
    std::deque<std::string> hapNames;
    std::map<std::string, int> targetHapTids;
    // The first record of each haplotype that a shard brought.
    std::map<int, HapReadInfo*> targetHapInfos;
    std::unique_ptr<MbShardTable> shardTable;
    std::unique_ptr<HapBamWriter> unmapWriter, altWriter;
    std::string altAlignPrefix, altAlignDir;
    // Mode 5: the header of reorg_bam.
    bam_header_t* reorgHeader = nullptr;

private:
    void readHapBed();
    void mergeReorg(const std::string& path);

    // Mode 4 ranges, mode 5 output, mode 6 pairs still waiting for a mate.
    std::vector<CountedRange> depthRanges_;
    std::unique_ptr<ReadWriter> reorgWriter_;
    std::string stagedReorg_;
    size_t noCoorSkipped_ = 0;
    std::map<std::string, ReadPairCheck> pairChecks_;

    std::vector<std::unique_ptr<HapReadInfo>> infoStore_;
    std::mutex runsMutex_;
    RecordRunTable altAlignFiles_;
    std::string stagedAllBed_;
};

class HybridStage2::Result : public Algo::Result {
public:
    ~Result() override;
    std::string path;                  // the shard's unmap_bam or reorg_bam part, "" when none
    std::map<int, HapReadInfo*> infos;  // owned
    std::vector<CountedRange> ranges;
    std::map<std::string, ReadPairCheck> pairChecks;
    size_t noCoorSkipped = 0;
};

class HybridStage2::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, HybridStage2& algo);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

    // Scores [a, b) and feeds the tracker.
    void execLoci(Locus a, Locus b);
    // Handles every region the tracker has finished.
    void processRegions();
    void execRegion(const Interval& region);
    // Assembles the reads of the region that are not pieces into NO_COOR
    // records of the unmap_bam part.
    void assembleUnplaced(const Interval& region, const Interval& window, int tid,
                          const std::vector<unsigned char>& ref, const std::list<Read*>& reads);

    // Mode 4: the low-mapping-quality ranges of [lo, hi).
    void execDepth(Locus lo, Locus hi);
    // Mode 5: ALT_HAP records starting in [lo, hi) moved to their ZT place.
    void execReorgAltbam(Locus lo, Locus hi);
    // Mode 6: the realigned reads starting in [lo, hi) classified.
    void execCheckWithAltbam(Locus lo, Locus hi);

    // The spiller's runs; the spiller is closed first.
    const RecordRunTable& closeRuns();

private:
    std::string inputName(const Read* r) const;
    void flushPending();
    // Mode 6: the read's alignment to the reference near its prior place.
    std::string referenceDetail(const Read* r, const Interval& o, bool orev);

    HybridStage2& a;
    Locus start = 0;  // processed-up-to mark
    Locus end = 0;    // the shard's extended end
    Locus contigLength = 0;
    std::map<int, HapReadInfo*> tid2reads;  // owned until done hands them on
    std::list<AltAlign> pending;
    ActiveRegionTracker tracker{0, 0.0, 0.0};  // no kernel
    std::vector<double> activity;
    std::vector<int> depth;
    std::unique_ptr<HapBamWriter> unmapWriter;
    std::string unmapTemp;
    std::unique_ptr<RecordHelperHelper> spiller;
    std::vector<Interval> targets, pieces;
    std::vector<unsigned char> refBuf;
    std::vector<XAHit> hits;
    std::vector<AltAlign> candidates;
    std::string hapName;
    // Modes 4 to 6.
    std::vector<int> longDepth, shortDepth, lowDepth;
    std::vector<CountedRange> depthRanges;
    std::unique_ptr<ReadWriter> reorgWriter;
    std::string reorgTemp;
    size_t noCoorSkipped = 0;
    std::map<std::string, ReadPairCheck> pairChecks;
    bam1_t* record_ = nullptr;
};
