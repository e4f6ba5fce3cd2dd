// Indexed VCF reader. An algo opens each VCF input once (the parent); every
// engine reads through its own copy, which shares the loaded index. Records of
// the current contig are read region by region into large text blocks, parsed
// in place, kept while they can overlap the window, and read sequentially as
// long as the window moves forward by less than VCFCACHE_MINSKIP positions;
// otherwise the index says where to read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/index/GenomeIndex.h"
#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"

class FAHandle;
class IOHandle;
class VCFHeader;

class VCFCache {
public:
    // One data line, cut into columns in place.
    struct Event {
        // The columns a reader names. ALT has no name nor index here: its
        // text is read by the allele model (readdata/vcf/VcfAlts.h), so that
        // no reader splits it alone. Nor have INFO, FORMAT and the samples:
        // their values are read through the value rule
        // (readdata/vcf/VcfNumber.h), by the accessors below.
        enum Column { ID = 0, REF, QUAL, FILTER };

        char* line = nullptr;  // CHROM, zero-terminated
        uint32_t pos = 0;      // 0-based POS
        uint32_t end = 0;      // exclusive end: INFO END, else pos + length of REF

        // Parses a writable, zero-terminated line without its newline: 0, or
        // a negative code when malformed: no tab after CHROM, POS without
        // digits or not a number, an INFO END that is no position or one
        // before POS.
        enum : int { kNoColumns = -1, kBadPos = -2, kBadEnd = -3 };
        int parse(char* text);
        // What a failed parse found wrong, naming the record and the field.
        std::string faultText(int code) const;
        const char* chrom() const { return line; }
        // Column c's text; a column the line lacks is the empty text.
        const char* column(Column c) const { return line + columns_[c]; }
        // Whether the line has column c.
        bool has(Column c) const { return uint32_t(c) < present_; }
        // The ALT column's whole text (defined beside the allele model). A
        // reader that splits, counts or matches it takes VcfAlts instead;
        // one that takes the whole text says why (scripts/check_alt_readers.py).
        const char* altColumn() const;
        // The INFO, FORMAT and first sample column's texts (the samples run
        // on to the line's end), out of line so that the build shows every
        // reader of raw values: each reads their numbers through the value
        // rule or says why it needs none (scripts/check_value_readers.py).
        const char* infoColumn() const;
        const char* formatColumn() const;
        const char* samplesColumn() const;
        // The line has an INFO column; a FORMAT column; a sample column.
        bool hasInfo() const { return present_ > kInfo; }
        bool hasFormat() const { return present_ > kFormat; }
        bool hasSamples() const { return present_ > kSamples; }
        // One past the line's terminating zero.
        uint32_t lineEnd() const { return columns_[kLineEnd]; }
        // FILTER is "." or "PASS": the record passed every filter.
        bool passing() const;

    private:
        friend class VCFCache;
        // Where INFO, FORMAT, the first sample and one past the line's
        // terminating zero start, after ID..FILTER.
        static constexpr uint32_t kInfo = 4, kFormat = 5, kSamples = 6, kLineEnd = 7;
        // Starts of ID..FILTER, INFO, FORMAT and the first sample, then one
        // past the line's terminating zero; a missing column starts at that
        // zero. ALT's start is kept apart, so that no Column reaches it.
        uint32_t columns_[kLineEnd + 1] = {};
        uint32_t alt_ = 0;
        uint32_t present_ = 0;  // columns of ID..the samples the line has, ALT aside
        // Whether ALT lists an allele of the site (the allele model's
        // answer, taken at parse): what makes the record a site.
        bool site_ = false;
    };

    struct Block {
        Block* next;
        uint32_t used;
        uint32_t capacity;
        uint32_t minPos;
        uint32_t maxEnd;
        char* text() { return reinterpret_cast<char*>(this + 1); }
    };

    struct Stats {
        uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
        uint64_t cbn = 0, cbs = 0;
    };

    // Opens the file, checks its format line and loads its index; throws
    // RuntimeError naming the file on failure.
    explicit VCFCache(const char* path, const GenomeIndex::Param& param = GenomeIndex::Param());
    // A copy for another thread: shares the index, has its own handle.
    VCFCache(const VCFCache& parent);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    void setContig(const char* contig);
    // Loads every record of the contig overlapping [begin, end) and drops what
    // lies wholly before begin.
    void prefetch(Locus begin, Locus end);
    // Appends the loaded sites with pos < end and end > begin, in file
    // order; valid until the next prefetch/setContig. A site is a record
    // whose ALT lists an allele, as the allele model (VcfAlts) reads it: a
    // record of ALT ".", only "*" or only the any-other allele (a reference
    // block, an all-sites record) is none, so a mask, a known site, a panel,
    // a given allele or a model's row never comes of one (defined beside
    // the allele model).
    void fetchSites(Locus begin, Locus end, std::vector<const Event*>& out);
    // The same with every record, sites or not: for a reader that takes
    // records whole (writes them back, merges gVCFs, counts records) and
    // says so at each call (records: and why, scripts/check_alt_readers.py).
    void fetchRecords(Locus begin, Locus end, std::vector<const Event*>& out);

    void readHeader(VCFHeader& header);
    // Throws when the index names none of the contigs the header's contig
    // lines list: it is another file's.
    void refuseIndexOfOtherContigs();
    // The first data line parsed into buf (event first, then the text); null
    // when the file has none. A record, site or not: its callers say why it
    // serves (records:, as fetchRecords').
    const Event* readFirstEvent(VCFHeader& header, std::vector<char>& buf);
    void setCacheBlockSize(uint32_t size);

    // Contigs of the index, lengths completed from the header's contig lines.
    std::vector<Contig>& contigs();
    // strict: every contig must be the reference's. requireMatch: a file
    // sharing no contig with the reference fails (else it is a warning).
    bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                            const std::map<std::string, int>& refIndex, bool strict, bool requireMatch = false);
    bool checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex,
                      bool strict, bool requireMatch = false);

    // Refuses (InvalidArgument) a file holding records on a contig the
    // reference lacks, which a run over the reference would lose without a
    // word; what says what the lost records are for ("written", "counted").
    // Header contigs without records do not matter.
    void refuseRecordsOffReference(const std::string& algo, const std::map<std::string, int>& refIndex,
                                   const char* what);

    // Tells the user (a warning naming algo, the contig, the file and the
    // count) of every contig the reference lacks that holds records, which
    // a run over the reference leaves unused.
    void warnRecordsOffReference(const std::string& algo, const std::map<std::string, int>& refIndex);
    // The records of one contig, read window by window through a copy.
    uint64_t countRecords(const char* contig);

    const std::string& getPath() const { return path; }
    GenomeIndex* getIndex() const { return index; }
    const Stats& stats() const { return stats_; }

    // Process-wide settings (environment, read once).
    struct Settings {
        uint32_t maxRecordSize = 16777216;
        uint32_t blockSize = 16384;
        uint32_t minSkip = 2000;
        bool dumpStat = false;
    };
    static const Settings& settings();
    // K/M/G-suffixed positive number, else def.
    static uint32_t parseSize(const char* text, uint32_t def);

private:
    // A record line ending in a carriage return: refused, naming the file.
    [[noreturn]] void throwCrlf() const;
    void reset();
    void fill(Locus from, Locus to, Locus previous);
    Block* newBlock();
    void releaseBlock(Block* b);
    void retireBlock(Block* b, bool inList);
    void noteBlockCount();
    int64_t tell();

    std::string path;
    std::unique_ptr<GenomeIndex> ownIndex;  // null in a copy
    GenomeIndex* index = nullptr;           // ownIndex, or the parent's in a copy
    std::unique_ptr<IOHandle> handle;
    bool shared = false;
    GenomeIndex::ContigIndex* contigIndex = nullptr;
    Locus windowBegin = 0;
    Locus filledTo = 0;
    // Loaded records in file order from eventHead on; the vector's storage
    // is reused, so loading allocates nothing per record.
    std::vector<Event> events;
    size_t eventHead = 0;
    bool inSequence = false;
    Locus lastPos = 0;  // POS of the last record read in sequence
    Stats stats_;
    Stats* statsParent = nullptr;
    Block* head = nullptr;
    Block* tail = nullptr;
    size_t blockCount = 0;
    uint32_t blockSize = 0;
    // The header's length of each contig with records (shared with copies),
    // and that of the current contig (0: not known): a record past it is
    // refused, never dropped with the reads past the reference's end.
    std::shared_ptr<const std::unordered_map<std::string, Locus>> lengths_;
    Locus contigLength_ = 0;
};

// Tells the user that a run left n records of its given-alleles file path
// out for their FILTER (nothing when n is 0).
void warnFilteredGiven(const std::string& algo, const std::string& path, uint64_t n);

// Walks the INFO entries (sample < 0) or one sample's FORMAT values.
struct EventFieldIterator {
    const VCFCache::Event* event = nullptr;
    int32_t sample = -1;
    int32_t index = -1;  // entries returned so far; -1 at the end
    const char* limit = nullptr;
    const char* key = nullptr;
    const char* value = nullptr;  // null for an INFO flag
    int32_t keyLength = 0;
    int32_t valueLength = 0;

    EventFieldIterator() = default;
    EventFieldIterator(const VCFCache::Event* ev, int32_t s) { reset(ev, s); }
    void reset(const VCFCache::Event* ev, int32_t s);
    void next();
    bool valid() const { return index >= 0; }
};

// The header contig group that belongs to a contig list (most names in
// common; ties and no match: the first in assembly order).
const std::vector<Contig>* chooseAssembly(const std::vector<Contig>& list,
                                          const std::map<std::string, std::vector<Contig>>& groups);
// Checks a VCF's contigs against the reference; true without a reference.
// Not strict (a side file), each contig the reference lacks that holds
// records is named with their count in a warning.
bool checkVcfContigs(const FAHandle* ref, const char* path, bool strict, bool requireMatch = false);
// The side VCF of an algo (known sites, panels, given alleles) checked against
// the reference as every reader does: a contig of another length refuses it
// (InvalidArgument naming algo and file), one that shares no contig with the
// reference warns, and so does each contig the reference lacks that holds
// records (their count). No reference: nothing to check.
void checkSideVcf(const std::string& algo, const FAHandle* ref, VCFCache& cache);
// The same over a VCF by name, against the reference; nothing without one.
void refuseVcfRecordsOffReference(const std::string& algo, const FAHandle* ref, const std::string& path,
                                  const char* what);
