// BAI index: per contig a binning index (bin -> chunks of virtual offsets,
// with the pseudo-bin 37450 carrying the contig's offsets and read counts)
// and a linear index of 16 kb windows. BamIndexHelper builds one record at a
// time while a BAM file is written or read back, and merges the partial
// indexes of pieces written separately.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct bam_header_t;

struct BamChunk {
    uint64_t begin;
    uint64_t end;
    bool operator==(const BamChunk& o) const { return begin == o.begin && end == o.end; }
};

typedef std::vector<BamChunk> BamChunkList;
typedef std::map<int, BamChunkList> BamBinMap;

constexpr int kBamPseudoBin = 37450;
constexpr uint32_t kBamMaxIndexable = 0x1FFFFFFF;

class BamIndexBase {
public:
    BamIndexBase(const char* path, const char* mode);
    virtual ~BamIndexBase();
    virtual int finish() = 0;
    // Appends the chunks of virtual offsets that may hold reads of contig
    // tid over [begin, end).
    virtual int query(int tid, uint32_t begin, uint32_t end, BamChunkList& out) const = 0;

    std::string path;
    int save_ = 0;
    int mode = 0;
};

class BamIndex : public BamIndexBase {
public:
    // Readers: save switch off. Writers: save on, with the output's contig count.
    BamIndex(const char* path, const char* mode, int save = 0, int nRef = 0);
    ~BamIndex() override;

    // Writes the file when saving is on (status -2: prints the skip message,
    // writes nothing).
    int finish() override;
    // Appends the merged chunks of [begin, end) on contig tid; 1 for a
    // negative contig or end < begin, else 0.
    int query(int tid, uint32_t begin, uint32_t end, BamChunkList& out) const override;

    // Loads path + ".bai" (or x.bai for x.bam); mode 1 builds a missing
    // index, mode 2 always builds and saves.
    void load(const char* bamPath);
    void save(const char* indexPath) const;
    // Fills this index from the records of a BAM file.
    void build(const char* bamPath);
    // Where the records without contig begin: (offset, exact).
    std::pair<int64_t, bool> noCoorOffset(bool variant) const;
    uint64_t indexRecordCount() const;
    int print(FILE* out) const;
    int compare(const BamIndex& other, FILE* out) const;
    static bool checkContigLengths(const bam_header_t* header);
    // False when an offset of the index lies past the end of a BAM file of
    // fileSize bytes; tid and offset then name the first such offset.
    bool offsetsFit(uint64_t fileSize, int* tid, uint64_t* offset) const;
    // Whether the BAM file holds records this index does not know: any
    // record when the index knows none, else a block past the last one its
    // chunks reach (not judged when the index counts reads without a place,
    // which lie past every chunk). A header read or one block header read.
    bool dataBeyond(const std::string& bamPath) const;
    // Why the index is not the local BAM file's ("" when it may be): the
    // first offset it gives for a contig holds no record of that contig
    // there (another file's index, or this one's before it was rewritten).
    // Judged once; loaded indexes only.
    std::string notOfFile(const std::string& bamPath) const;

    int status = 0;
    int swap = 0;
    int n_ref = 0;
    uint64_t n_no_coor = 0;
    std::vector<BamBinMap> bins;
    std::vector<std::vector<uint64_t>> linear;
    // The index file that load() read (empty when built).
    std::string loadedFrom;

private:
    void parse(const std::vector<uint8_t>& data, const std::string& name);

    mutable std::mutex notOfFileMutex_;
    mutable bool notOfFileChecked_ = false;
    mutable std::string notOfFile_;
};

// True when bam_index_cmp_print_all asks index comparisons for every
// difference rather than the first.
bool indexCompareAll();

class BamIndexBaseHelper {
public:
    BamIndexBaseHelper() = default;
    virtual ~BamIndexBaseHelper() {}
    BamIndexBaseHelper(const BamIndexBaseHelper&) = delete;
    BamIndexBaseHelper& operator=(const BamIndexBaseHelper&) = delete;
    virtual void mergeContig(BamIndexBaseHelper* other, int tid, uint64_t shift, bool exact) = 0;
    virtual void mergeAll(BamIndexBaseHelper* other, uint64_t shift) = 0;
    virtual void reserved() {}
    virtual void finish(uint64_t offset, bool partial) = 0;
    virtual int add(int tid, int32_t begin, int32_t end, uint32_t flags, uint64_t offset,
                    const char* name) = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    // Fills the arrays of an index (not owned); the no-coordinate count goes
    // to counter (may be null) at destruction.
    BamIndexHelper(BamIndex* index, uint64_t startOffset, uint64_t* counter);
    // Owns arrays of nContig contigs starting at contigBase.
    BamIndexHelper(int nContig, int contigBase, int posBase, uint64_t startOffset);
    ~BamIndexHelper() override;

    void mergeContig(BamIndexBaseHelper* other, int tid, uint64_t shift, bool exact) override;
    void mergeAll(BamIndexBaseHelper* other, uint64_t shift) override;
    void finish(uint64_t offset, bool partial) override;
    int add(int tid, int32_t begin, int32_t end, uint32_t flags, uint64_t offset,
            const char* name) override;

    uint64_t noCoorCount() const { return noCoor_; }
    std::vector<BamBinMap>& binArray() { return *bins_; }
    std::vector<std::vector<uint64_t>>& linearArray() { return *linear_; }

private:
    BamBinMap& binsOf(int tid);
    std::vector<uint64_t>& linearOf(int tid);

    int contigBase_ = 0;
    int nContig_ = 0;
    int lastBin_ = -1, savedBin_ = -1, firstBin_ = -1;
    int32_t lastPos_ = 0;
    int lastContig_ = -1, savedContig_ = -1;
    uint64_t savedOffset_ = 0, lastOffset_ = 0;
    uint64_t mapped_ = 0, unmapped_ = 0;
    uint64_t contigBegin_ = 0, contigEnd_ = 0;
    uint64_t noCoor_ = 0;
    uint64_t firstNoCoor_ = UINT64_MAX;
    int posBase_ = 0;
    uint64_t* counter_ = nullptr;
    // The arrays filled: the index's, or ownBins_/ownLinear_.
    std::vector<BamBinMap>* bins_ = nullptr;
    std::vector<std::vector<uint64_t>>* linear_ = nullptr;
    std::vector<BamBinMap> ownBins_;
    std::vector<std::vector<uint64_t>> ownLinear_;
};
