// The ".idx" index of plain-text data files. Per contig either fixed-width
// windows holding the offset of the first record starting in each (type 1),
// or blocks of up to 600 records with their position span and byte range in
// an interval tree (type 2). VCF_INDEX_TYPE=2 selects type 2 for new indexes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x58444954;  // "TIDX"
    static constexpr int32_t kVersion = 3;
    static constexpr uint32_t kBlockRecords = 600;

    struct Header {
        int32_t magic = kMagic;
        int32_t type = 1;
        int32_t version = kVersion;
        std::string path;
        int64_t size = 0;
        int64_t timestamp = 0;
        std::string md5;
        int32_t flags = 0;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    // Per-contig base of both types: compaction and the contig record.
    class ChrIndex : public GenomeIndex::ContigIndex {
    public:
        using ContigIndex::ContigIndex;
        virtual void optimize(double threshold) = 0;
        virtual bool read(IOHandle* h) = 0;
        virtual bool write(IOHandle* h) const = 0;
    };

    explicit LinearIndex(const Param& param);
    ~LinearIndex() override;

    std::unique_ptr<GenomeIndex> clone() const override;
    ContigIndex* newContigIndex(const char* contig) override;
    bool load(const char* path) override;
    bool save(const char* path) override;

    // The type new indexes get in this process (VCF_INDEX_TYPE, read once).
    static int32_t defaultType();
    // The type VCF_INDEX_TYPE asks for: 2 when its first ':' piece is "2",
    // else 1. *understood (when given) is false for text that is not "1" or
    // "2[:...]".
    static int32_t parseIndexType(const char* env, bool* understood = nullptr);

    Header header;
    int32_t binWidth;
    double threshold;

private:
    bool readHeader(IOHandle* h, const std::string& idxPath, int64_t fileSize);
    ChrIndex* makeChrIndex(int32_t type, const char* contig) const;
};

// Type 1: the offset of the first record starting in each window.
class LinearChrIndex : public LinearIndex::ChrIndex {
public:
    LinearChrIndex(const char* contig, int32_t width) : ChrIndex(contig), binWidth(width) {}

    bool query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const override;
    void add(uint32_t s, uint32_t e, int64_t offset) override;
    void add(const ContigIndex& ci, const BlockMap& map) override;
    void skip(uint32_t n, int64_t offset) override;
    void done() override;
    void optimize(double threshold) override;
    bool read(IOHandle* h) override;
    bool write(IOHandle* h) const override;

    int32_t firstBin = 0;
    int32_t binWidth;
    int32_t longest = 0;
    std::vector<int64_t> blocks;
};

// One block of consecutive records of a type-2 index.
struct TreeInterval {
    uint32_t sloc = 0;    // start of the block's first record
    uint32_t eloc = 0;    // largest end of the block's records
    uint32_t maxEnd = 0;  // largest eloc of the subtree (queries)
    uint32_t count = 0;
    IndexChunk block;

    bool operator<(const TreeInterval& o) const {
        if (sloc != o.sloc) return sloc < o.sloc;
        if (eloc != o.eloc) return eloc < o.eloc;
        return block < o.block;
    }
};

// Blocks ordered by start, searched as a balanced binary tree laid over the
// sorted vector (node = middle of a range) with each node's subtree maxEnd.
class IntervalTree {
public:
    void insert(const TreeInterval& t);
    // Sorts and recomputes maxEnd; queries need it after changes.
    void build();
    void query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const;
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    std::vector<TreeInterval>& items() { return items_; }
    const std::vector<TreeInterval>& items() const { return items_; }

private:
    uint32_t buildRange(size_t lo, size_t hi);
    // False when the walk can stop (a node starting at or after end).
    bool queryRange(size_t lo, size_t hi, uint32_t begin, uint32_t end,
                    std::vector<IndexChunk>& out) const;

    std::vector<TreeInterval> items_;
    bool built_ = true;
};

// Type 2: blocks of up to 600 records in an interval tree.
class IntervalTreeChrIndex : public LinearIndex::ChrIndex {
public:
    using ChrIndex::ChrIndex;

    bool query(uint32_t begin, uint32_t end, std::vector<IndexChunk>& out) const override;
    void start(int64_t offset) override;
    void add(uint32_t s, uint32_t e, int64_t offset) override;
    void add(const ContigIndex& ci, const BlockMap& map) override;
    void skip(uint32_t n, int64_t offset) override;
    void done() override;
    void optimize(double threshold) override {}
    bool read(IOHandle* h) override;
    bool write(IOHandle* h) const override;

    IntervalTree tree;
    TreeInterval curr;

private:
    void closeCurrent();
};
