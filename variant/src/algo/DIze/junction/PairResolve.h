// Turning matched clip pairs into records: insertion candidates made from
// two breakend pairs, the scores of breakend and insertion pairs, and the
// passes that write them. Every pair written makes both of its records
// inactive, so a record is reported at most once over all passes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/DIze/junction/BNDIndex.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/junction/QualScore.h"
#include "algo/DIze/junction/SecondStage.h"
#include "algo/DIze/junction/SvVcfWriter.h"
#include "readdata/genome/Interval.h"

class FAHandle;

// Insertion candidates of one contig by their position 1, held by value.
using InsertionPairs = std::map<uint32_t, std::vector<BNDIndex>>;
// And of every contig.
using InsertionPairMap = std::map<std::string, InsertionPairs>;

// Known breakpoint positions with their counts: [0] of 'L' records, [1] of
// 'R' records, by contig name.
using KnownBreakpoints = std::array<std::map<std::string, std::map<uint32_t, uint32_t>>, 2>;
inline int sideSlot(char side) { return side == 'R' ? 1 : 0; }

// What every pass reads and writes besides its pairs; borrowed from the
// detection run.
struct PairPassContext {
    SvVcfSink out;
    FAHandle* ref = nullptr;  // may be absent: REF bases come from the records
    const std::vector<const Contig*>* contigs = nullptr;  // by the pairs' contig indices
    std::vector<PMUGroup>* groups = nullptr;
    QualScore scores = QualScore::standard();
};

// The name of the contig at index of the context's table; "" past it.
std::string pairContigName(const PairPassContext& ctx, uint32_t index);
// Both records of the pair are active.
bool pairActive(const BNDIndex& pair, const PairPassContext& ctx);
// Makes both records of the pair inactive.
void consumePair(const BNDIndex& pair, const PairPassContext& ctx);

// makeInsertionPair: X and Y are breakend pairs whose first records clip
// into an insertion from either side. 1 when Y's first record lies more than
// maxGap after X's or a candidate was appended to insertions; 0 otherwise.
// tieBreak refuses equal positions and makes the candidate Y-first.
int makeInsertionPair(const BNDIndex& x, const BNDIndex& y, int32_t contig, int32_t maxGap, unsigned minMatched,
                      InsertionPairs& insertions, bool tieBreak);

// Distance from position to the nearest known position on the other side:
// an 'L' breakend looks forward among 'R' positions, an 'R' breakend
// backward among 'L' positions; 2147483647 when there is none.
int64_t knownDistance(const KnownBreakpoints& known, char side, const std::string& contig, uint32_t position);
// insertionDistances: d1 back to the last 'L' position at or before
// position 1, d2 forward to the first 'R' position at or after it.
void insertionDistances(const BNDIndex& pair, const KnownBreakpoints& known, int64_t& d1, int64_t& d2,
                        const PairPassContext& ctx);

// The breakend score with the given use-count and distance terms (triples
// 4, 5, 6); triple 9's term is divided by 10 unless shiftWeight. Floored at 0.
double breakendScore(const BNDIndex& pair, const PairPassContext& ctx, double useCount2, double useCount1,
                     double distanceTerm, bool shiftWeight);
// Makes both records inactive and writes the pair's two breakend lines.
void writeScoredBreakendPair(const BNDIndex& pair, double score, double threshold, const PairPassContext& ctx,
                             unsigned* counter);
// scoreBreakendPair: the score with distance d to a known breakpoint.
void scoreBreakendPair(const BNDIndex& pair, int64_t distance, bool shiftWeight, double threshold,
                       const PairPassContext& ctx, unsigned* counter);
// emitBreakendPairs: the pairs with both records active and use count 1 of
// 0 whose first (else second) breakend lies within maxDistance of a known one.
void emitBreakendPairs(const BreakendPairMap& pairs, const KnownBreakpoints& known, int64_t maxDistance,
                       bool shiftWeight, double threshold, const PairPassContext& ctx, unsigned* counter);

// scoreInsertionPair: makes both records inactive and writes one insertion line.
void scoreInsertionPair(const BNDIndex& pair, int64_t d1, int64_t d2, double threshold, const PairPassContext& ctx,
                        int* counter);
// emitInsertionPairs: the pairs with both records active whose sides are each
// matched at least minMatched long or lie within maxDistance of a known one.
void emitInsertionPairs(const InsertionPairMap& pairs, const KnownBreakpoints& known, int64_t maxDistance,
                        unsigned minMatched, double threshold, const PairPassContext& ctx, int* counter);

// The bounds of the first breakend pass.
struct BreakendPassLimits {
    int32_t gapLimit = 0;
    int32_t overlapLimit = 0;
    int32_t slack = 0;
    bool shiftWeight = false;
    double recordThreshold = 0;  // rounded score at which positions become known
    double passThreshold = 0;    // FILTER PASS from this rounded score
};

// brnResolve: writes the same-contig opposite-side pairs that overlap by at
// most overlapLimit + slack or leave a gap of at most slack - gapLimit, and
// the pairs with read-pair support (use count 1); the latter, when well
// scored, make their positions known.
void brnResolve(const BreakendPairMap& pairs, const BreakendPassLimits& limits, KnownBreakpoints& known,
                const PairPassContext& ctx, unsigned* counter);
// brnResolve2ndRnd: writes every pair whose records are still active.
void brnResolve2ndRnd(const BreakendPairMap& pairs, bool shiftWeight, double passThreshold,
                      const PairPassContext& ctx, unsigned* counter);
// The insertion score on the given normal and tumour read-pair counts of
// its two sides (the distance term at its fixed far value). Floored at 0.
double insertionPairScore(const BNDIndex& pair, const QualScore& q, uint32_t normal1, uint32_t normal2,
                          uint32_t tumor1, uint32_t tumor2);
// insResolve: writes the insertion pairs with fewer than two normal reads and
// both sides matched at least minMatched long; well scored ones make
// position 1 known on both sides.
void insResolve(const InsertionPairMap& pairs, KnownBreakpoints& known, int32_t minMatched, double passThreshold,
                double recordThreshold, const PairPassContext& ctx, int* counter);
// insResolve2ndRnd: every insertion pair with both records active, whatever
// its counts, scored and recorded as insResolve does.
void insResolve2ndRnd(const InsertionPairMap& pairs, KnownBreakpoints& known, double passThreshold,
                      double recordThreshold, const PairPassContext& ctx, int* counter);
