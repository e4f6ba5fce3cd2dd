// Alignment of a read to a short local reference (a template read, or a
// reference stitched from the two reads of a pair) with one end pinned, the
// scorings of the pair-family realignment, and a CIGAR scorer.
#pragma once

#include <cstdint>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/sw/SmithWaterman.h"

// One alignment slot, reused for many reads of a family; its buffers grow
// only. scoring is borrowed and must outlive the slot.
struct AnchoredAligner {
    AnchoredAligner(SMITHWATERMAN::OVERHANG_STRATEGY strategy, const SMITHWATERMAN::Parameters& scoring);

    Cigar resultCigar;
    int strategy;
    const SMITHWATERMAN::Parameters* scoring;
    SMITHWATERMAN::SWPairwiseAlignmentResult result;
    SMITHWATERMAN::SWPairwiseAlignment frontEnd;
    // Outputs of anchored_align.
    std::vector<uint32_t> cigar;
    int offset = 0;
    int refLength = 0;
    std::vector<char> paddedRef;
    std::vector<char> paddedQuery;
};

struct AlignmentTally {
    int matches = 0;
    int mismatches = 0;
    int leadingClip = 0;
    int trailingClip = 0;
    int score = 0;
};

// Pads both sequences with pad 'N's (pad >= 1000: one 'Z', which only matches
// 'Z') before them (side 0, left ends pinned) or after them (side 1), aligns,
// and trims the padding off the CIGAR. 0 with al's cigar, offset and
// refLength set; -1 when the pinned ends do not meet.
int anchored_align(AnchoredAligner& al, const char* ref, int refLen, const char* query, int queryLen, int pad,
                   int side);

// The padding trimmed off an aligned CIGAR (pad 0: only the fully clipped
// case): 0, -1 when the ends do not meet, kTrimDump when the pinned end holds
// neither M nor a short clip before an M.
enum : int { kTrimDump = -2 };
int trim_anchored_cigar(std::vector<uint32_t>& cigar, int pad, int side, int refLen, int queryLen, int& offset);

// Scores an alignment of query at refOffset of ref by exact letter equality.
int score_alignment(const SMITHWATERMAN::Parameters& scoring, const char* ref, const char* query, int refOffset,
                    const uint32_t* cigar, int n, AlignmentTally& out);

// 6 x 6 over A, C, G, T, Z and any other letter.
std::vector<int32_t> make_weight_matrix(int a, int b, int c);

// One pair read against the other: 0/0/-6/-1 on the (1, -2, 1) matrix.
const SMITHWATERMAN::Parameters& pair_scoring();
// Reads against a local reference: 0/0/-12/extend on the (2, -8, 2) matrix;
// extend is -1 or -2.
const SMITHWATERMAN::Parameters& read_scoring(int extend);
// The scorer's scoring: 1/-2/-6/-1 without matrix.
const SMITHWATERMAN::Parameters& tally_scoring();

// The CIGAR as "%d%c" per operator, "*" when empty.
std::string cigar_text(const uint32_t* cigar, int n);
