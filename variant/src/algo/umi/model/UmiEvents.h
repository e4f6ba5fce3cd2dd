// The common alignment of a UMI group: per-position evidence of its reads over
// a reference window, the consensus mask and insertions decided from it, and
// the consensus CIGAR.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "algo/umi/model/UmiReadUtil.h"

// Weighted reads at one reference position.
struct PositionCounts {
    uint32_t match = 0;  // aligned base (M, = or X)
    uint32_t del = 0;    // deleted base
    uint32_t clip = 0;   // soft-clipped base laid along the reference
};

// Reference position of the base after the insertion, and its length.
struct InsertionKey {
    uint32_t pos = 0;
    uint32_t len = 0;
    bool operator<(const InsertionKey& o) const { return pos != o.pos ? pos < o.pos : len < o.len; }
    bool operator==(const InsertionKey& o) const { return pos == o.pos && len == o.len; }
};

// Weighted insertion counts of first-of-pair reads and of all others.
struct InsertionCounts {
    uint32_t first = 0;
    uint32_t other = 0;
};

typedef std::map<InsertionKey, InsertionCounts> InsertionEventMap;

// Mask values: CIGAR operation codes, and 255 while undecided.
enum : uint8_t { kMaskMatch = 0, kMaskDel = 2, kMaskClip = 4, kMaskUndecided = 255 };

// The tag the gs_tag setting names, read once; refused, naming the setting,
// when it is no SAM tag name (no read could hold it).
const char* groupSizeTag();

// Counts over [start, end), each read weighted by its group-size tag (the
// gs_tag setting; at least 1, 1 without the tag); clips holds each read's
// leading and trailing soft clip. Reads that are not BAMReads count nothing.
void collect_reads_events(const ReadArray& reads, const std::vector<std::pair<int, int>>& clips, int64_t start,
                          int64_t end, std::vector<PositionCounts>& counts, InsertionEventMap& insertions);

// Decides the consensus mask over [start, end) and the accepted insertions;
// with trimEnds low-depth and deleted ends are cut off, moving start and end
// inward. Insertions not accepted fold into the next shorter one at their
// position.
void mark_reads_common_events(const ReadArray& reads, const std::vector<PositionCounts>& counts,
                              InsertionEventMap& insertions, int64_t& start, int64_t& end, std::vector<uint8_t>& mask,
                              std::set<InsertionKey>& accepted, bool trimEnds);

// Removes the runs of value at both ends of the mask and moves start and end
// with them; a mask made only of value becomes empty with end = start.
void trim_mask_ends(int64_t& start, int64_t& end, std::vector<uint8_t>& mask, uint8_t value);

// Appends the CIGAR of the mask over [start, end) with the shortest accepted
// insertion of each position before its base; nothing when end <= start.
void build_consensus_cigar(const std::vector<uint8_t>& mask, const std::set<InsertionKey>& accepted, int64_t start,
                           int64_t end, std::vector<uint32_t>& cigar);
