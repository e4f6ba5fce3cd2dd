// Pieces of cleaning the reads of a realignment target: moving a read onto
// the chosen consensus and the test that the new alignments remove more
// mismatch columns than they make.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/genome/Locus.h"

class FAHandle;
class Read;
class VCFCache;
struct AlgoContext;

namespace realign {

class AlignedRead;
struct Consensus;
struct RealignTarget;

// Reads of a target that got a new alignment, by read.
using RealignedMap = std::unordered_map<const Read*, std::unique_ptr<AlignedRead>>;

// What cleaning a target needs besides its reads.
struct CleanSetup {
    const char* contig = "";
    FAHandle* reference = nullptr;
    const std::vector<std::unique_ptr<VCFCache>>* knownSites = nullptr;  // may be null
    // With a pool and chunkSize > 0 the best-consensus search may run in
    // tasks of about chunkSize read-consensus pairs.
    const AlgoContext* pooled = nullptr;
    int chunkSize = 0;
    int32_t maxIsize = 0;
    int32_t lastFlushedPos = -1;  // of the mate fixer
    int debugLevel = 0;
    FILE* debugOut = stderr;
};

// Improvement (tenths of the mismatch quality saved) a consensus must reach.
constexpr double kMinImprovement = 5.0;
// Realigned reads may move at most this far.
constexpr int kMaxRealignMove = 200;

// Realigns the reads of the target (in read order, all mapped with a CIGAR or
// not) to the best consensus when that pays; realigned reads enter out.
void cleanReads(const CleanSetup& setup, const RealignTarget& target, const std::vector<const Read*>& reads,
                RealignedMap& out);

// Debug line of one read of a target.
void printAlignedRead(FILE* out, const AlignedRead& a);
// The mate fixer's dump of a read.
void printRead(FILE* out, const Read& read);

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
