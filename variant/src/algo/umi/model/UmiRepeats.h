// Short tandem repeats in reads and UMI consensus reads: the category of a
// repeat unit and the marking of the bases that lie in repeats.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "algo/umi/model/UmiReadUtil.h"

// Categories: 0 no repeat (or a unit with a base other than A, C, G, T),
// 1-4 homopolymers of A, C, G, T, 5-20 dinucleotide units, 21-84
// trinucleotide units. A unit and its cyclic rotations share a category.
struct UMI_RepeatingPatternCategory {
    static int getCategory(const char* unit, int len);
};

// Marks runs of one unit length of at least minSpan bases (plus the partial
// unit after the last full copy) with their category; marked positions keep
// their mark. Homopolymers are only marked with unit length 1. Returns the
// number of positions newly marked; a null marks marks nothing.
int mark_repeats_of_unit(const char* seq, int seqLen, uint8_t* marks, int minSpan, int unitLen);
// mark_repeats_of_unit for unit lengths 1 to maxUnitLen, shortest first.
int mark_repeating_patterns(const char* seq, int seqLen, uint8_t* marks, int minSpan, int maxUnitLen);
// Marks of every read of a group that shares one alignment, merged into one
// vector of the first read's length (first marking wins). A shorter read is
// scanned over its own length only. Returns the number of marked positions.
int64_t mark_reads_repeating_patterns(const ReadArray& reads, std::vector<uint8_t>& marks, int minSpan,
                                      int maxUnitLen);
// The repeat marks of a consensus read of consLen bases built from the mask
// rawCigar and CIGAR cigar over [start, end): each read's own marks are
// projected onto the consensus bases its bases align to (clipped bases only
// where the consensus is clipped too); where two reads mark one base the
// smaller category wins. Returns the number of marked consensus bases.
int mark_reads_common_repeating(const ReadArray& reads, const std::vector<std::pair<int, int>>& clips,
                                int64_t start, int64_t end, int consLen, const std::vector<unsigned char>& rawCigar,
                                const std::vector<unsigned int>& cigar, std::vector<unsigned char>& marks,
                                int minSpan, int maxUnitLen);
