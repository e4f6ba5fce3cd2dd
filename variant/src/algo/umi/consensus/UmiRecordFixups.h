// Finishing touches on UMI consensus records before they are written: the
// mate fields of a consensus pair, soft clips re-judged against the
// reference, and CIGAR text.
#pragma once

#include <string>

#include "readdata/bam/BamRecord.h"

// "%u%c" per CIGAR word; empty without CIGAR.
std::string bam_cigar_string(const bam1_t* record);

// Makes the primary first and second records among records agree as mates:
// an unmapped one placed on its mate, mate contig and position, mate flags,
// opposite insert sizes, and the MC, MQ, Q2 and R2 tags the records carry.
void fix_pair_mate_fields(bam1_t** records, int count);

// Re-judges the soft clips of record against the reference bases ref of
// [refStart, refEnd): matching clipped bases become aligned, mismatching end
// bases become clipped, and with minClip >= 2 shorter clips are dropped. A
// clip beside an operator other than M, = or X stays, and no move takes the
// record below position 0. True when the record was rewritten.
bool polish_soft_clips(bam1_t* record, const char* ref, int refStart, int refEnd, int minClip);

// One row of the debug picture: bases (or '*' per aligned and '~' per clipped
// base in profile mode), '-' per deleted or skipped position.
int format_alignment_row(char* out, int size, const uint32_t* cigar, int n, const char* bases, bool profile);
// The profile row, the bases row and the reference under them.
int format_alignment_debug(char* out, int size, const uint32_t* cigar, int n, const char* bases, int readStart,
                           int readEnd, const char* ref, int refStart, int refEnd);
