// Alignment fixes between the two reads of a pair of one UMI family: a read
// soft-clipped where it runs into an indel that its mate carries takes the
// mate's indel, and an indel one read shows inside the overlap is carried
// onto the other. Also the small CIGAR utilities of the UMI consensus.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "readdata/bam/BamRecord.h"

class Read;
class ReadGroup;
class UMIParam;

typedef std::pair<Read*, Read*> ReadPair;
// Reads made by the realignment steps; the caller keeps them while the
// family's pairs point at them.
typedef std::vector<std::unique_ptr<Read>> CreatedReads;

enum : int { kEventIns = 1, kEventDel = 2, kEventClip = 4 };

struct ReadEvent {
    int type = 0;
    int length = 0;
    int queryOffset = 0;  // read bases before the operator
};

// Insertions and clips keyed at the position of the base after them (a
// leading clip at the start, a trailing one at the end), deletions at their
// first deleted position.
typedef std::map<uint32_t, ReadEvent> ReadEventMap;

struct PairIndelEvent {
    int type = 0;
    int length = 0;
    int position = 0;  // base after an insertion, first deleted base
    int side = 0;      // -1: rewrite up to the event, +1: from the event on
    bool operator==(const PairIndelEvent& o) const {
        return type == o.type && length == o.length && position == o.position;
    }
};

void build_event_map(const Read& read, ReadEventMap& map);

// The read base offset of the operator starting at reference position p (the
// first inserted base of an insertion at p, the base aligned to p, the base
// after a deletion covering p); -1 when none.
int query_offset_at(const Read& read, uint32_t p);

// Both phases on the family's pairs (reordered in place to forward-strand
// read first); 1 when any pair was rewritten. range becomes the unclipped
// span of the first pair when a clip was explained by the mate's indel.
int project_pair_indels(const UMIParam& param, int64_t range[2], std::vector<ReadPair>& pairs, CreatedReads& created);

bool apply_pair_projection(ReadPair& pair, CreatedReads& created, const PairIndelEvent& onFirst,
                           const PairIndelEvent& onSecond);

// A new read with target's alignment rewritten to carry the event, or null.
std::unique_ptr<Read> project_event_onto_read(const Read& target, const Read& mate, const PairIndelEvent& event);

// A copy of read (name, flag, contig, mapping quality, mate fields, bases,
// qualities, tags) with cigar at pos; null when pos is below 0. Throws
// std::bad_alloc without memory.
std::unique_ptr<Read> new_read_with_cigar(const Read& read, const std::vector<uint32_t>& cigar, int64_t pos,
                                          ReadGroup* rg);
// A copy of read with another CIGAR, start moved by startShift and end by
// endShift; null when the start would fall below 0.
std::unique_ptr<Read> copy_read_with_cigar(const Read& read, const std::vector<uint32_t>& cigar, int startShift,
                                           int endShift);

// Leading and trailing soft-clip sums (hard clips skipped); the indexes of the
// innermost clip operator of each end when wanted. True when any.
bool soft_clip_lengths(const uint32_t* cigar, int n, int* lead, int* trail, int* leadIndex, int* trailIndex);
bool bam_soft_clip_lengths(const bam1_t& record, int* lead, int* trail, int* leadIndex, int* trailIndex);
int aligned_base_count(const uint32_t* cigar, int n);
// The read base aligned to begin when the read's first aligned block in
// [begin, end) reaches end; null otherwise.
const char* read_base_at(const Read& read, uint32_t begin, uint32_t end);
