// Genome indexes: a contig range -> the byte ranges of a position-sorted data
// file (VCF or any line file, plain or BGZF) holding the records that overlap
// it. GenomeIndex is the whole-file object (contig list, one ContigIndex per
// contig, load/save); ContigIndex is fed one contig's records while the file
// is written, absorbs the index of appended shard data and answers queries.
// The two kinds are LinearIndex (".idx") and Tabix (".tbi"/".csi").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/IOHandle.h"
#include "readdata/genome/Interval.h"

// Half-open byte range of the data file; BGZF virtual offsets for BGZF data.
struct IndexChunk {
    int64_t begin = 0;
    int64_t end = 0;
    IndexChunk() = default;
    IndexChunk(int64_t b, int64_t e) : begin(b), end(e) {}
    bool operator==(const IndexChunk& o) const { return begin == o.begin && end == o.end; }
    bool operator<(const IndexChunk& o) const {
        return begin != o.begin ? begin < o.begin : end < o.end;
    }
};

// Source offset -> target offset of bytes appended by IOHandle::copy.
typedef IOHandle::OffsetMap BlockMap;

class GenomeIndex {
public:
    struct Param {
        std::string preset;       // tabix preset ("vcf", "bed", ...); empty: by extension
        bool noOptimize = false;  // no size-driven coarsening before saving
        bool coarse = false;      // wider linear bins, coarser on-demand tabix
        bool lazyLoad = false;    // tabix: per-contig data read on first use
    };

    class ContigIndex {
    public:
        explicit ContigIndex(const char* contig) : name(contig ? contig : "") {}
        virtual ~ContigIndex();
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;

        // Appends the byte ranges holding every record overlapping
        // [begin, end); true when out is not empty.
        virtual bool query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const = 0;
        virtual void start(int64_t offset);
        virtual void done();
        // One record covering [s, e) whose bytes end at offset.
        virtual void add(uint32_t s, uint32_t e, int64_t offset) = 0;
        // Merges the index of the same contig of data just appended to this
        // file, offsets translated through map (empty: a plain append).
        virtual void add(const ContigIndex& ci, const BlockMap& map) = 0;
        // Drops the first n records, whose bytes end at offset.
        virtual void skip(uint32_t n, int64_t offset) = 0;

        std::string name;
        int64_t begin = 0;
        int64_t end = 0;
        uint32_t pos = 0;
        uint32_t count = 0;
    };

    explicit GenomeIndex(const Param& param);
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    virtual std::unique_ptr<GenomeIndex> clone() const = 0;
    virtual ContigIndex* newContigIndex(const char* contig) = 0;
    // Loads the index file of a data file; false after a message.
    virtual bool load(const char* path) = 0;
    virtual bool save(const char* path) = 0;
    virtual ContigIndex* getContigIndex(const char* contig);
    virtual void releaseContigIndex(ContigIndex* ci);
    virtual std::vector<Contig>& contigs() { return contigs_; }
    virtual void setContigs(const std::vector<Contig>& list);

    // Takes ownership of a finished contig index.
    void addContigIndex(ContigIndex* ci);

    std::string name;
    bool noOptimize;
    bool coarse;
    bool lazyLoad;
    uint32_t recordCount = 0;
    // The index file load read ("" before).
    std::string loadedFrom;

protected:
    // Registers a contig index read from a file; false when the contig has
    // one already (a corrupt file, reported by the caller).
    bool registerLoaded(ContigIndex* ci);
    void clearIndexes();

    std::vector<Contig> contigs_;
    std::map<std::string, ContigIndex*> contigIndexes;
};

// The index object for a data file (not loaded): an existing ".idx", ".tbi"
// or ".csi" decides, else ".gz" data gets a Tabix and anything else a
// LinearIndex.
std::unique_ptr<GenomeIndex> createGenomeIndex(const char* path, const GenomeIndex::Param& param);
// Deletes the data file's ".idx", ".tbi" and ".csi" files.
void removeIndexFiles(const char* path);
// Sorts chunks and merges those that overlap or touch (compared after >> shift);
// empty chunks are dropped.
void mergeChunks(std::vector<IndexChunk>& chunks, int shift);

// Moves offsets of an appended file's index to where its bytes landed.
class OffsetTranslator {
public:
    // thisEnd: the end of the target index before the merge; used when the
    // map is empty (bytes appended as they are at the end).
    OffsetTranslator(const BlockMap& map, int64_t thisEnd, int64_t srcBegin, int64_t srcEnd);
    int64_t operator()(int64_t x);

private:
    const BlockMap& map_;
    int64_t delta_ = 0;
    int64_t lo_ = 0;
    int64_t hi_ = 0;
    int64_t srcEnd_;
};
