// The region read cache: the reads of all inputs, merged in coordinate order,
// for a sliding window of one contig. Reads are filled ahead, gaps are skipped
// with a new region query, and reads behind the window are dropped lazily by
// the next fetch.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamHandle.h"

#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"

class BAMHandle;
class FAHandle;
class RawReadFilter;
class Read;
class ReadFileHeader;
class ReadFilter;
class ReadGroupModifier;

// Read once at start-up from MIN_FILL_SIZE (default 0) and MIN_SKIP_DIST
// (default 8192).
extern uint32_t g_readCacheMinFillSize;
extern uint32_t g_readCacheMinSkipDist;

class ReadCache {
public:
    // The shared cache over the inputs (not owned; kept in order). Takes over
    // the read-group replacements (the vector is left empty) and builds the
    // merged header from the inputs.
    ReadCache(std::vector<BAMHandle*>& inputs, std::vector<std::unique_ptr<ReadGroupModifier>>& modifiers);
    explicit ReadCache(std::vector<BAMHandle*>& inputs);
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A cache for one walker: shares the header, has its own handles, window
    // and clones of the filters made for reference. This cache must outlive
    // it.
    virtual std::unique_ptr<ReadCache> clone(FAHandle* reference);

    // Deletes the filters held and takes the given ones (left empty).
    void setReadFilters(std::vector<std::unique_ptr<ReadFilter>>& filters);
    // finish() of every filter held, all of them even after a failure; false
    // when any failed.
    bool finishReadFilters();
    // From now on a read stored without base qualities (QUAL '*') is refused,
    // naming user (the algo that weighs bases by them); clones made later
    // refuse them too.
    void refuseReadsWithoutQualities(const std::string& user) { qualityUser_ = user; }
    // Appends a raw-record filter; it sees records after the ones held.
    void addRawFilter(std::unique_ptr<RawReadFilter> filter);

    // Switches to a contig (clearing the window when it changes); null with
    // no contig for a name the header lacks, such as "NO_COOR".
    const Contig* setContig(const char* name);

    // Moves the window start to start and fills reads up to at least end.
    // Moving backwards clears the window.
    void advance(Locus start, Locus end);

    // Appends the cached reads overlapping [start, end) whose combined flag
    // shares no bit with mask (a read with pos == end covers one base); evicts
    // reads that end at or before the window start. Returns out.size(), or 0
    // when the request lies wholly outside the window.
    uint32_t fetch(Locus start, Locus end, int mask, std::list<Read*>& out);
    // Every cached read whose combined flag avoids mask; nothing evicted.
    uint32_t fetchAll(int mask, std::list<Read*>& out);

    // Replaces the cached reads by the next batch of at most count unplaced
    // reads; 0 when none is left.
    int fillNoCoor(int count);

    // Sum of the record counts the inputs' indexes report.
    uint64_t indexedRecordCount() const;
    // Running count of reads taken into the cache (dropped ones included).
    uint64_t getRecordCount() const { return recordCount_; }

    ReadFileHeader* getHeader() const { return header_; }
    const std::vector<Contig>& getContigs() const;

    // The read-filter chain on its own; the read is deleted when replaced or
    // dropped.
    Read* applyFilters(Read* read);

    // The raw-record filter chain on its own: the record or null (dropped).
    bam1_t* applyRawFilters(bam1_t* record, int input);

    // Entry of a read made from an input record: runs the filter chain, gives
    // the survivor its serial number and appends it (the cache owns it).
    void enterRead(Read* read);

    Locus windowStart() const { return start_; }
    Locus filledEnd() const { return end_; }
    size_t cachedReads() const { return reads_.size() - head_; }

private:
    struct CloneTag {};
    ReadCache(const ReadCache& primary, FAHandle* reference, CloneTag);
    void makeFetchStates();
    void clear();
    void fill(Locus begin, Locus end, Locus prevEnd);
    void enterRecord(bam1_t* record, int input);
    // Gives the '=' bases of a read on the current contig the reference
    // bases they stand for (without a reference they stay '=').
    void resolveRefEqual(bam1_t* record);
    BAMHandle* handle(int input) const;
    size_t inputCount() const;
    // Enters the current records of the states in heap_ in merge order, at
    // most limit of them; with skipBehind, records ending at or before the
    // window start are skipped until one past it has entered. Returns the
    // number of records taken from the inputs.
    uint64_t mergeStates(uint64_t limit, bool skipBehind, Locus begin, Locus prevEnd);

    int32_t tid_ = -1;
    Locus start_ = 0;
    Locus end_ = 0;
    // Reads in entry order (on a contig: by start, a read a filter moved
    // forward placed among later ones), live in [head_, size()); slots
    // behind head_ are dead and trimmed away as the window moves on.
    std::vector<Read*> reads_;
    size_t head_ = 0;
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates_;
    std::vector<int> heap_;  // input indexes whose state has a current record
    std::vector<std::unique_ptr<BAMHandle>> ownHandles_;  // a clone's own handles
    std::unique_ptr<ReadFileHeader> ownHeader_;            // null in a clone
    ReadFileHeader* header_ = nullptr;                     // ownHeader_, or the primary's
    bool isClone_ = false;
    std::vector<std::unique_ptr<ReadFilter>> filters_;
    std::vector<std::unique_ptr<RawReadFilter>> rawFilters_;
    std::vector<std::unique_ptr<ReadGroupModifier>> modifiers_;
    uint64_t recordCount_ = 0;
    FAHandle* reference_ = nullptr;  // a clone's walker reference
    std::string qualityUser_;        // non-empty: reads without qualities are refused
    // Reference bases of [refStart_, refStart_ + refBases_.size()) on tid_
    // for resolving '=' bases.
    std::string refBases_;
    Locus refStart_ = 0;
    int32_t refTid_ = -1;
    uint64_t nextSerial_ = 0;
};
