// Read-pair evidence of the clustering stage: whether a read is a usable
// abnormal-pair read (its mate's pair record found in the mate file), the
// counting of such reads into the search intervals of connected breakends,
// and the range queries over position-keyed maps that find what a read can
// reach.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "algo/DIze/junction/ConnectedBreakends.h"
#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"

class Read;

// Read names to leave out of the evidence, with a mark per name.
using FilteredReadNames = std::map<std::string, uint8_t>;

// The mate file's pair records of one sub-window by read name (the ID
// column), each name's records in file order. The records belong to the
// VCFCache that fetched them and stay valid until its next prefetch. add()
// every record, then finish() before the look-ups; clear() keeps the
// storage for the next sub-window.
class PairEvidence {
public:
    using Range = std::pair<const VCFCache::Event* const*, const VCFCache::Event* const*>;

    void clear() { records_.clear(); }
    void add(const VCFCache::Event* ev) { records_.push_back(ev); }
    void finish();
    // The records of name as [first, second); empty when there are none.
    Range find(std::string_view name) const;
    bool empty() const { return records_.empty(); }

private:
    std::vector<const VCFCache::Event*> records_;
};

// What the classifier learns of a usable read.
struct AbnormalRead {
    int cls = 0;           // 0: mates on opposite strands, 1: same strand, 2: mate unmapped
    bool tumor = false;    // the read's sample is the tumour sample
    bool forward = false;  // the read is on the forward strand
    Locus pos = 0;
    Locus end = 0;
    std::string_view mateContig;  // into the pair record; empty for class 2
    int64_t matePos = 0;
    int64_t mateEnd = 0;  // 2147483647 when the record has none
};

// True when read counts as evidence: known mapping quality of at least
// minMapq, paired and mapped, primary, starting in [lo, hi), not filtered;
// a mate-unmapped read is class 2 at once; otherwise exactly one pair record
// of its name lies at its own position on contig, agrees with it on class,
// sample and mate start, and the pair is taken from one mate only (the
// smaller contig name, or the smaller position on one contig).
bool matchAbnormalPairRead(const Read& read, Locus lo, Locus hi, const char* contig, const FilteredReadNames& filtered,
                           const PairEvidence& evidence, int tumorSample, int minMapq, AbnormalRead& out);

// The intervals of one orientation and side whose low bound lies in the
// window: [first, last) of that cell's map; disabled when none.
struct RangeCell {
    using Map = std::map<unsigned, std::vector<RPRangeStruct>>;
    bool enabled = false;
    Map::const_iterator first;
    Map::const_iterator last;
};

// Counts the read on the pair of every interval of the cell that starts at
// or before pos and ends after it: class 2 by sample and strand on
// support1/support2 (tumour) or count1/count2 (normal); classes 0 and 1,
// when the mate lies in the interval's mate window on mateContig, on count1
// (tumour) or count2 (normal). Safe when two windows reach one pair.
void countPairSupport(const RangeCell& cell, uint32_t mateContig, Locus pos, int cls, bool tumor, bool forward,
                      int64_t matePos);

// With [L, U) = [max(x + 1, lo), min(hi, x + 1 + span)): the keys of map in
// it as [first, last); false when there are none.
template <class Map>
bool hasKeysInRange(const Map& map, typename Map::const_iterator& last, typename Map::const_iterator& first, uint64_t x,
                    uint64_t lo, uint64_t hi, uint64_t span) {
    const uint64_t l = std::max(x + 1, lo);
    const uint64_t u = std::min(hi, x + 1 + span);
    if (l >= u || l > 0xFFFFFFFFull || map.empty()) return false;
    if (uint64_t(map.begin()->first) >= u) return false;
    last = u > 0xFFFFFFFFull ? map.end() : map.lower_bound(typename Map::key_type(u));
    first = map.lower_bound(typename Map::key_type(l));
    return first != last;
}

// Whether table[row][column] has a key in [max(x + 1, lo), min(hi, y + spans[row])).
template <class Table>
bool cellHasKeysInRange(const Table& table, uint64_t x, uint64_t y, uint64_t lo, uint64_t hi, const int* spans,
                        int row, uint32_t column) {
    const auto& map = table[size_t(row)][column];
    const uint64_t l = std::max(x + 1, lo);
    const uint64_t u = std::min(hi, y + uint64_t(spans[row]));
    if (l >= u || l > 0xFFFFFFFFull) return false;
    const auto it = map.lower_bound(typename std::decay_t<decltype(map)>::key_type(l));
    return it != map.end() && uint64_t(it->first) < u;
}
