// Pieces of cleaning the reads of a realignment target: moving a read onto
// the chosen consensus and the test that the new alignments remove more
// mismatch columns than they make.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"

namespace realign {

class AlignedRead;
struct Consensus;

// Gives the read (start b inside the consensus) the consensus's indel: new
// CIGAR with the read's clips, and new start when it begins before the
// indel. An empty new CIGAR keeps the read where it lies. False when the
// consensus CIGAR has neither the shape I M... nor M I/D...
bool updateReadToConsensus(const Consensus& c, Locus windowStart, AlignedRead& read, int b);

// Whether the new alignments of reads leave fewer mismatch columns in the
// window than their old ones; debug, when set, gets the column counts.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& window, Locus windowStart,
                            FILE* debug);

}  // namespace realign
