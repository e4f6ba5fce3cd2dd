// Breakend matching on packed bases: two clip records pair up when the clip
// of one continues into the anchor of the other. Two matchers (a shift
// search around the nominal junction offset, and one anchored at a shared
// seed k-mer), the k-mer lookups they rest on, and the small walks over the
// per-contig record lists (close opposite neighbours, group supports).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/DIze/junction/BNDIndex.h"
#include "algo/DIze/junction/PackedBases.h"
#include "algo/DIze/junction/PointMtStruct.h"

// The k-mer keys of one sequence, sorted for lookup.
class KmerKeySet {
public:
    void clear() { keys_.clear(); }
    // Enters every k-mer of the len bases from base index offset.
    void addSequence(const BASE_BIN_TYPE* words, int offset, int len, int k);
    void add(uint64_t key) { keys_.push_back(key); }
    // Sorts and drops repeats; lookups follow.
    void finish();
    bool contains(uint64_t key) const;
    size_t size() const { return keys_.size(); }

private:
    std::vector<uint64_t> keys_;
};

// k-mer key -> the start positions of that k-mer in one sequence, in the
// order they were entered.
class PackedSeedIndex {
public:
    struct Entry {
        uint64_t key;
        int32_t pos;
        uint32_t order;
    };

    void clear() { entries_.clear(); }
    void add(uint64_t key, int32_t pos) { entries_.push_back(Entry{key, pos, uint32_t(entries_.size())}); }
    // Groups the entries by key, keeping their order within a key.
    void finish();
    // The occurrences of key as [first, last).
    void find(uint64_t key, const Entry*& first, const Entry*& last) const;
    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

// Writes r's bases reverse-complemented into buffer (packedWords(n) words,
// n = r.length()), right-aligned at base offset words * 32 - n, which it
// returns.
int revCompRecord(const PointMtStruct& r, BASE_BIN_TYPE* buffer);

// Writes r's bases reverse-complemented into buffer (at least
// packedWords(r.length()) words), right-aligned: base offset
// words * 32 - n with n = r.length(), which goes to totalLen. index gets, for
// every start p from n - k down to 0, the k-mer key at p (an empty index when
// n < k).
void buildSeedIndex(const PointMtStruct& r, int k, BASE_BIN_TYPE* buffer, int& totalLen, PackedSeedIndex& index);

// The bounds of one shift-search call.
struct ClipMatchLimits {
    uint32_t minDistance = 0;  // same contig: positions further apart than this
    uint32_t maxDistance = 0;  // and at most this
    int minLength = 0;         // shortest record 2 and shortest overlap
    int minFlank = 0;
    int shiftCount = 0;        // junction shifts tried on each side of the nominal one
    int k = 0;                 // seed k-mer size
    uint64_t kmerMask = 0;     // 2k low bits
};

// False when a seed of record 2 is in keys (go on), true when none is (skip).
// a = anchor length of record 1 - clip length of record 2; len2 = length of
// record 2.
bool sharesSeedKmer(const KmerKeySet& keys, int a, const PointMtStruct& r1, const PointMtStruct& r2, int k,
                    int len2, uint64_t mask);

// The shift search: when both records are active, far enough apart and
// their bases agree around the junction, out gets a new pair; otherwise out
// is left alone. bin: record 1's junction sequence (its junction at base
// anchor length of record 1), binLen bases from base offset binOffset;
// keys: the k-mer keys of that sequence.
void matchClipPair(PointMtStruct& r1, PointMtStruct& r2, const KmerKeySet& keys, const BASE_BIN_TYPE* bin,
                   int binLen, int binOffset, uint32_t contig1, uint32_t contig2, const std::vector<PMUGroup>& groups,
                   const ClipMatchLimits& limits, std::unique_ptr<BNDIndex>& out);

// The seed-anchored matcher. seq1: len1 bases right-aligned in their words;
// r2: len2 bases from base 0, with seed key at offset b. c: start offset, e:
// junction offset. 0 on a match (outputs written), 1 when no occurrence of
// the seed in seq1 matches.
struct SeededMatch {
    int start1 = 0, start2 = 0, total = 0;
    int left = 0, right = 0;
};
int matchSeededClip(const BASE_BIN_TYPE* seq1, int len1, const BASE_BIN_TYPE* r2, int len2, uint64_t seedKey,
                    const PackedSeedIndex& index, int b, int c, int minLength, int e, int minFlank,
                    SeededMatch& out, int& shift, char side1, int& pos1);

// Records i and i + 1 exist, are active, lie 0..distance bases apart
// (position of i + 1 minus that of i, unsigned) and have different sides.
bool isCloseOppositePairWithin(const std::vector<PointMtStruct>& records, size_t i,
                               const std::vector<PMUGroup>& groups, uint32_t distance);
inline bool isCloseOppositePair(const std::vector<PointMtStruct>& records, size_t i,
                                const std::vector<PMUGroup>& groups) {
    return isCloseOppositePairWithin(records, i, groups, 10);
}

// The record's support, or its group's (the sum over the members).
uint64_t clipGroupSupport(const std::vector<PMUGroup>& groups, const ClipLists& lists, const PointMtStruct& r);
// Own support of each ungrouped record (null entries skipped) plus, once per
// distinct group among them, that group's support.
uint64_t recordsSupport(const std::vector<PMUGroup>& groups, const ClipLists& lists, int n,
                        const PointMtStruct* const* records);
