// The minimizer index of a set of reference sequences: each key to the
// places that carry it (single index), each run of multi_len consecutive keys
// to its places (multi index, for where single keys are too frequent), and
// the sequences' minimizers. Filled, built once, then only read (a built
// index may be shared by threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/assembler/minimizer/MinimizerAlign.h"

namespace MinimizerAligner {

struct CidRange {
    uint32_t cid;
    int32_t begin;
    int32_t end;
    bool operator==(const CidRange& o) const { return cid == o.cid && begin == o.begin && end == o.end; }
};

// The postings of one key: words laid out like a minimizer's y, ascending
// after build (so grouped by cid, then by position), and one range per run
// of a cid.
struct MinimerIndexItem {
    std::vector<uint64_t> items;
    std::vector<CidRange> cid_ranges;

    // Sorts items ascending, then appends their cid ranges.
    void sortAndRange();
    // Appends the cid ranges of items as they stand.
    void buildCidRanges();
};

struct SeqEntry {
    const char* name = nullptr;  // not owned: must outlive the index
    uint64_t length = 0;
    std::vector<Minimizer> minimizers;  // in sequence order
};

struct KeyVectorHash {
    size_t operator()(const std::vector<uint64_t>& v) const;
};

// The multi-index key and posting of minimizers [first, first + n): the key
// vector in the orientation that compares smaller, the posting the y of its
// last minimizer (strand bit clear) when that is the forward order, else the
// y of the first minimizer with the strand bit set. False for a window whose
// keys read the same both ways. key is resized to n.
bool multiKey(const Minimizer* first, int32_t n, std::vector<uint64_t>& key, uint64_t& posting);

struct MinimerIndex {
    std::unordered_map<int32_t, SeqEntry> seq_table;
    std::unordered_map<uint64_t, MinimerIndexItem> single_index;
    std::unordered_map<std::vector<uint64_t>, MinimerIndexItem, KeyVectorHash> multi_index;
    bool model_ready = false;

    // Stores a copy of the minimizers under cid, replacing an earlier entry.
    void addSequence(int32_t cid, const char* name, uint64_t length, const std::vector<Minimizer>& minimizers);

    // Fills the indexes and sets model_ready; false (with a message) on
    // invalid parameters. An empty single index is filled from the sequence
    // table; postings already there (a loaded file, an earlier build) are
    // kept as they are and only get their cid ranges again. The multi index
    // is always made anew, so build may be repeated.
    bool build(const Param& param);

    // Erases every single-index key with more than n postings.
    void pruneSingle(size_t n);

    // Writes the index file (keys and sequences in ascending order) under a
    // temporary name beside path and renames it over path. Throws
    // std::runtime_error when the file cannot be created; false with a
    // message naming path when a write fails.
    bool save(const std::string& path) const;

    // Replaces this index with the one in the file: the single index (with
    // its cid ranges) and the sequences, named "unknown"; the multi index is
    // empty and model_ready false until build. False with a message naming
    // the file and leaving this index untouched when the file is damaged,
    // truncated or not an index; throws std::runtime_error when it cannot be
    // opened.
    bool load(const std::string& path);
};

// Describes a built index on standard error: key and posting counts of both
// indexes with their distributions; from level 1 the most frequent single
// keys; above level 2 every sequence and multi key, and how much of each
// sequence lies far from a high-quality minimizer (single index alone, then
// with the multi index). Keys and sequences print in ascending order.
void buildMinimizerIndex_stat(const MinimerIndex& idx, const Param& param, int32_t level);

}  // namespace MinimizerAligner
