// The consensus of spliced reads (CIGARs with N operations): the reference is
// cut at the union of the reads' N sections, each exonic segment gets the
// group consensus of the reads clipped to it, and the segment consensuses are
// joined into one record whose CIGAR carries the N sections again.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "readdata/bam/BamRecord.h"

class ConsensusStat;
class Read;
class UMIConsensusCaller;

// A read cut to the reference segment [start, end): its CIGAR there (M for
// aligned bases, I, D, and a soft clip only as far as it fits inside the
// segment next to the read's own end), the query offsets [qStart, qEnd) and
// the reference span [refStart, refEnd) of those events. No event leaves the
// CIGAR empty, qStart > qEnd and refStart > refEnd.
struct SegmentCut {
    Cigar cigar;
    int qStart = 0, qEnd = 0;
    int64_t refStart = 0, refEnd = 0;
};
void cut_read_to_segment(const Read& read, int64_t start, int64_t end, SegmentCut& out);

// Whether [start, end) is one of the sorted sections, or the union of
// sections that overlap or touch one another.
bool n_section_is_known(const std::vector<std::pair<unsigned, unsigned>>& sections, int64_t start, int64_t end);

// Whether no read has an aligned base inside an N section of another read:
// then the reads' sections cut one reference layout that keeps every base.
bool reads_agree_on_n_sections(const std::vector<Read*>& reads);

// Whether every aligned reference position of b is an aligned position of
// one of the reads.
bool record_aligned_within_reads(const bam1_t* b, const std::vector<Read*>& reads);

// The joined consensus of reads with N sections appended to records: caller
// makes the first and the last segment, segmentCaller the inner ones. False
// (nothing appended, stat unchanged) when no read has an N section, or when
// the list is mate pairs that disagree on their sections; the caller then
// makes the plain group consensus, or one per mate. Reads of one mate that
// disagree are called from the largest set that agrees with one read's
// sections. A joined record that would not skip exactly the reads' sections
// or would align a base no read aligns gives way to the consensus of the
// reads sharing the most common alignment, whose CIGAR is a read's own.
// Throws RuntimeError when reads have N sections and segmentCaller is null.
bool consensus_with_Nsections(UMIConsensusCaller* caller, UMIConsensusCaller* segmentCaller,
                              const std::string& name, const std::pair<long int, long int>& range,
                              const std::vector<Read*>& reads, std::deque<bam1_t*>& records, ConsensusStat& stat);
