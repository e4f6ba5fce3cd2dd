// Splitting RNA reads at their N operations (splice junctions) and
// hard-clipping the ends of pieces that overhang into a junction seen nearby
// when those bases disagree with the reference.
//
// Every piece is a new record built from its read: same name, flag, contig,
// MAPQ, mate fields and tags, a new position and CIGAR and a slice of the
// bases and qualities. Hard clips keep, for every piece, position minus
// leading clips and end plus trailing clips equal to the read's
// soft-clip-inclusive span (when no indel lies in the removed part). A read
// without N that is not clipped passes through as the cache's own object.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "readdata/genome/Locus.h"

class Read;
struct bam1_t;

// Leading and trailing soft-clip lengths, hard clips skipped on both sides;
// a CIGAR of clips only has its trailing length 0.
void softClipLengths(const uint32_t* cigar, int n, int& lead, int& trail);

// Folds the run of D and N right after a leading H, and right before a
// trailing H (at least two operations), into that H. Returns what was folded
// at the front.
int foldClipAdjacentGaps(std::vector<uint32_t>& cigar);

class PieceBuilder;

// One piece of a step: a read with its soft-clip-inclusive span and the
// window of that span to keep.
struct SplitPiece {
    Read* read = nullptr;
    std::unique_ptr<Read> owner;  // set when the read was made here; empty for a cache read
    int start = 0;                // alignment start minus the leading soft clip (may be negative)
    int end = 0;                  // alignment end plus the trailing soft clip
    int clipStart = 0;            // first position to keep
    int clipEnd = 0;              // position after the last to keep
    int readLength = 0;

    // A piece over read; owned reads are handed over in owner.
    static SplitPiece make(Read* read, std::unique_ptr<Read> owner);
    bool owned() const { return owner != nullptr; }

    // The read cut to [clipStart, clipEnd): a new read, or the read itself
    // when there is nothing to cut.
    std::unique_ptr<Read> clip(PieceBuilder& builder) const;
    // Materialises the clip window: the piece then holds the clipped read.
    void apply(PieceBuilder& builder);
};

// Builds piece records; holds the scratch a piece needs so that building
// one allocates only the piece itself.
class PieceBuilder {
public:
    PieceBuilder();
    ~PieceBuilder();
    PieceBuilder(const PieceBuilder&) = delete;
    PieceBuilder& operator=(const PieceBuilder&) = delete;

    // The record of read at position with cigar, bases and qualities of
    // query positions [queryOffset, queryOffset + queryLength), tags whole.
    std::unique_ptr<Read> makeSubRead(const Read& read, int position, const std::vector<uint32_t>& cigar,
                                      int queryOffset, int queryLength);
    // The piece of CIGAR operations [from, to) with hard clips for the rest.
    std::unique_ptr<Read> makeSplitPiece(const Read& read, int from, int to);

    std::vector<uint32_t> cigar;  // scratch of the callers above and of SplitPiece::clip

private:
    bam1_t* record_;
};

// The junctions and pieces of one step; a piece is tested against every
// junction of the step, whether the junction came before or after it.
class OverhangFixer {
public:
    // A new step: no junctions, no pieces. ref points at the upper-case bases
    // of [refStart, refEnd) and must outlive the step.
    void reset(int maxBases, int maxMismatches, const char* ref, int refStart, int refEnd);

    void addPiece(SplitPiece piece);
    void addJunction(int start, int end);
    // Clips piece when it overhangs junction [start, end) with bases that
    // disagree with the reference.
    void checkPiece(int start, int end, SplitPiece& piece);

    std::vector<SplitPiece>& pending() { return pending_; }
    size_t junctionCount() const { return byStart_.size(); }
    PieceBuilder& builder() { return builder_; }

private:
    int maxBases_ = 40;
    int maxMismatches_ = 1;
    const char* ref_ = nullptr;
    int refStart_ = 0;
    int refEnd_ = 0;
    // The step's distinct junctions as sorted (start, end) and (end, start).
    std::vector<std::pair<int, int>> byStart_;
    std::vector<std::pair<int, int>> byEnd_;
    std::vector<std::pair<int, int>> near_;  // scratch of addPiece
    std::vector<SplitPiece> pending_;        // arrival order
    PieceBuilder builder_;
};

// What a step writes: the pieces of its write window in record order, each
// with its record as it will be written.
struct SplitOutput {
    Read* read;
    bool owned;
    bam1_t* record;
};

// Splits the reads of one engine step; one per engine, reused every step.
class JunctionSplitter {
public:
    struct Params {
        int readAhead = 300;
        bool ignoreOverhang = false;
        int overhangMaxBases = 40;
        int overhangMaxMismatches = 1;
    };

    JunctionSplitter() = default;
    ~JunctionSplitter();
    JunctionSplitter(const JunctionSplitter&) = delete;
    JunctionSplitter& operator=(const JunctionSplitter&) = delete;

    // Splits reads (cache order) for the write window [wb, we), counting the
    // step into the histograms, and returns the selected pieces sorted by
    // bam1_compare at level 4 (equal records in arrival order). ref as for
    // OverhangFixer::reset. The pieces stay valid until the next call or
    // release().
    const std::vector<SplitOutput>& splitReads(Locus wb, Locus we, const std::list<Read*>& reads,
                                               const Params& params, const char* ref, int refStart,
                                               int refEnd, std::map<int, int>& readsPerStep,
                                               std::map<int, int>& splicesPerStep);
    // Frees the pieces of the last step.
    void release();

    // Splits one read into pieces overlapping (lo, hi); with a fixer they go
    // to it, else to the end of list. The number of pieces of the list.
    size_t splitRead(Read* read, std::vector<SplitPiece>& list, int lo, int hi, OverhangFixer* fixer);

private:
    OverhangFixer fixer_;
    std::vector<SplitPiece> local_;
    std::vector<SplitPiece> kept_;
    std::vector<bam1_t*> records_;  // grows, never shrinks
    std::vector<size_t> order_;
    std::vector<SplitOutput> out_;
};
