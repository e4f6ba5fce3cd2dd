// What becomes of the breakpoint pairs the detection run connected: with a
// read-pair mode, the windows in which a discordant read and its mate must
// start to support each pair; without one, every pair whose records are
// still active is scored and written. The breakend form walks the second
// stage's pairs (BND records), the insertion form the insertion candidates
// (INS records).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "algo/DIze/junction/PairResolve.h"
#include "readdata/genome/Locus.h"

// One search interval of a pair; its low bound 1 is its key in the map
// holding it.
struct RPRangeStruct {
    uint32_t UpBound1 = 0;
    uint32_t LoBound2 = 0;
    uint32_t UpBound2 = 0;
    const BNDIndex* bnd = nullptr;
};

// [orientation][side][contig index][LoBound1]: orientation 0 pairs facing
// opposite ways, 1 the same way, 2 insertion pairs; side 0 when the
// interval's own record is an 'L' record, else 1.
using RPRanges = std::vector<std::vector<std::map<unsigned, std::map<unsigned, std::vector<RPRangeStruct>>>>>;
// The empty 3 x 2 table.
RPRanges emptyRPRanges();

// The search window [lo, hi] of a record with the given side letter at
// position p (at least 1): 'L' [p - 21, p + 499]; any other letter
// [p - 1 - (reach + 500), p + 19], or with insertionForm and 'R'
// [p - reach - 500, p + 20]; low bounds stop at 0.
void rpIntervalBounds(char side, uint32_t p, int reach, bool insertionForm, uint32_t& lo, uint32_t& hi);

// How a resolution scores and counts what it writes.
struct ConnectedPairSettings {
    int mode = 0;          // 0: resolve and write; otherwise intervals only
    int extraReach = 100;  // the reach of the right-side windows
    bool confirmOn = true; // well-scored pairs count their positions as known
    int divideGap = 0;     // 0: the shift term counts a tenth
    double confirmQual = 30;
    double passQual = 30;
};

// Breakend form. Interval mode: maxSpan starts again from 0 and becomes the
// widest own-record window; resolution: every usable pair is consumed,
// scored and written as two mate lines numbered from *bndId. The result is
// the interval table (empty maps in resolution mode).
RPRanges GenerateIntervalsFromConnectedBNDs(const BreakendPairMap& pairs, const ConnectedPairSettings& s,
                                            KnownBreakpoints& confirmedPoints, const PairPassContext& ctx,
                                            Locus& maxSpan, unsigned* bndId);
// Insertion form: intervals go to orientation 2 of ranges and maxSpan only
// grows; resolution writes one "ins_" line per usable pair numbered *insId.
void GenerateIntervalsFromConnectedBNDs(const InsertionPairMap& pairs, const ConnectedPairSettings& s,
                                        KnownBreakpoints& confirmedPoints, const PairPassContext& ctx,
                                        RPRanges& ranges, Locus& maxSpan, int* insId);
