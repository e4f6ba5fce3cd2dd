// Cutting an alignment record down to a range of its query bases while
// keeping it a valid alignment.
#pragma once

#include "readdata/bam/BamRecord.h"

enum : int { TRIM_NONE = 0, TRIM_SOFT = 1, TRIM_HARD = 2 };

// Keeps query bases [qs, qe) aligned: the rest become soft clips (bases stay)
// or hard clips (bases, qualities and the per-base tags BI, BD, OQ are cut;
// such a tag whose length is not the read length is dropped). The start moves
// to the first kept aligned base, NM is removed and the cached end is reset.
// qs and qe are clamped to [0, l_seq] with qs <= qe. A cut that leaves no
// aligned base makes the record unmapped in place. False only when a hard
// cut made the record unmapped.
bool bam1_trim(bam1_t* b, int qs, int qe, int kind);

// Unmapped in place: flag 0x4 set and 0x2 cleared, MAPQ 0, CIGAR removed,
// bin of [pos, pos + 1), cached end pos + 1. Position, mate, name, bases,
// qualities and tags stay.
void bam1_make_unmapped(bam1_t* b);
