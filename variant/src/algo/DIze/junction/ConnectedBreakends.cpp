/*
 * Either turns connected breakend and insertion pairs into reference intervals or scores them for
 * output, as the settings' mode chooses. With a mode other than 0, the breakend overload creates
 * the ranges and restarts maxSpan at 0; the insertion overload adds to both, so it has to run
 * second. In mode 0 both overloads score the active pairs, count confirmed breakpoints and pass
 * the pairs to the writers, and no interval is added.
 */
#include "algo/DIze/junction/ConnectedBreakends.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr double kFar = 2147483647.0;

int sideIndex(char side) { return side == 'L' ? 0 : 1; }

bool confirmed(double score, const ConnectedPairSettings& s) {
    return s.confirmOn && int(score + 0.5) >= int(s.confirmQual + 0.5);
}

// A window the caller's positions could not make is a broken invariant.
void checkBounds(uint32_t lo, uint32_t hi, const char* what) {
    if (hi >= lo) return;
    std::fprintf(stderr, "Assertion failed: %s\n", what);
    std::abort();
}

}  // namespace

// The first index is 0 or 1 for breakend pairs by orientation and 2 for insertions; the second is
// the side, L before R. Below that come the contig index and the interval's low end.
RPRanges emptyRPRanges() {
    return RPRanges(3, std::vector<std::map<unsigned, std::map<unsigned, std::vector<RPRangeStruct>>>>(2));
}

// The interval reaches far to one side of p and about 20 bases to the other. For p = 10000 and
// reach 100, L gives 9979 to 10499, whatever the reach; R gives 9399 to 10019 for a breakend and
// 9400 to 10020 in insertion form. Low ends stop at 0 near the contig start.
void rpIntervalBounds(char side, uint32_t p, int reach, bool insertionForm, uint32_t& lo, uint32_t& hi) {
    const int64_t r = reach;
    if (side == 'L') {
        lo = p <= 20 ? 0 : p - 21;
        hi = p + 499;
    } else if (insertionForm && side == 'R') {
        lo = int64_t(p) < r + 500 ? 0 : uint32_t(int64_t(p) - r - 500);
        hi = p + 20;
    } else {
        lo = int64_t(p) - 1 < r + 500 ? 0 : uint32_t(int64_t(p) - 1 - (r + 500));
        hi = p + 19;
    }
}

RPRanges GenerateIntervalsFromConnectedBNDs(const BreakendPairMap& pairs, const ConnectedPairSettings& s,
                                            KnownBreakpoints& confirmedPoints, const PairPassContext& ctx,
                                            Locus& maxSpan, unsigned* bndId) {
    RPRanges ranges = emptyRPRanges();
    if (s.mode != 0) maxSpan = 0;
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& owned : list) {
                const BNDIndex& p = *owned;
                if (!pairActive(p, ctx)) continue;
                const PointMtStruct& a = *p.first;
                const PointMtStruct& b = *p.second;
                if (s.mode != 0) {
                    // Gives 1 when both records have the same side (L and L, or R and R) and 0
                    // when the sides differ.
                    const int orientation = (b.side == 'R') != (a.side == 'L') ? 1 : 0;
                    uint32_t lo1, up1, lo2, up2;
                    rpIntervalBounds(a.side, a.pos, s.extraReach, false, lo1, up1);
                    rpIntervalBounds(b.side, b.pos, s.extraReach, false, lo2, up2);
                    checkBounds(lo1, up1, "UpBound1>=LoBound1");
                    // The pair is filed once, under its first breakend, with the second one's
                    // interval alongside. The entry borrows the pair, so pairs must outlive the
                    // ranges.
                    ranges[size_t(orientation)][size_t(sideIndex(a.side))][p.contig1][lo1].push_back(
                        RPRangeStruct{up1, lo2, up2, &p});
                    maxSpan = std::max<Locus>(maxSpan, up1 - lo1);
                    continue;
                }
                // Reached in mode 0 only; the interval pass leaves pairs unconsumed.
                consumePair(p, ctx);
                const double score = breakendScore(p, ctx, 0, kFar, -kFar, s.divideGap != 0);
                if (confirmed(score, s)) {
                    // Each breakend is counted on its own, so a position shared by several
                    // confirmed pairs gets a count above 1.
                    ++confirmedPoints[size_t(sideIndex(a.side))][pairContigName(ctx, p.contig1)][p.pos1];
                    ++confirmedPoints[size_t(sideIndex(b.side))][pairContigName(ctx, p.contig2)][p.pos2];
                }
                writeScoredBreakendPair(p, score, s.passQual, ctx, bndId);
            }
    return ranges;
}

void GenerateIntervalsFromConnectedBNDs(const InsertionPairMap& pairs, const ConnectedPairSettings& s,
                                        KnownBreakpoints& confirmedPoints, const PairPassContext& ctx,
                                        RPRanges& ranges, Locus& maxSpan, int* insId) {
    constexpr uint32_t kMany = 2147483647;
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const BNDIndex& p : list) {
                if (!pairActive(p, ctx)) continue;
                const PointMtStruct& a = *p.first;
                const PointMtStruct& b = *p.second;
                if (s.mode != 0) {
                    uint32_t lo1, up1, lo2, up2;
                    // Both sides of an insertion use the one position pos1, not the positions of
                    // the two records.
                    rpIntervalBounds(a.side, p.pos1, s.extraReach, true, lo1, up1);
                    rpIntervalBounds(b.side, p.pos1, s.extraReach, true, lo2, up2);
                    checkBounds(lo1, up1, "UpBound1>=LoBound1");
                    ranges[2][size_t(sideIndex(a.side))][p.contig1][lo1].push_back(RPRangeStruct{up1, lo2, up2, &p});
                    maxSpan = std::max<Locus>(maxSpan, up1 - lo1);
                    checkBounds(lo2, up2, "UpBound2>=LoBound2");
                    // Unlike a breakend pair, an insertion is filed under both sides, each entry
                    // carrying the other's interval, so either side leads to it. maxSpan therefore
                    // has to cover both.
                    ranges[2][size_t(sideIndex(b.side))][p.contig1][lo2].push_back(RPRangeStruct{up2, lo1, up1, &p});
                    maxSpan = std::max<Locus>(maxSpan, up2 - lo2);
                    continue;
                }
                consumePair(p, ctx);
                const double score = insertionPairScore(p, ctx.scores, 0, 0, kMany, kMany);
                if (confirmed(score, s)) {
                    ++confirmedPoints[size_t(sideIndex(a.side))][contig][p.pos1];
                    ++confirmedPoints[size_t(sideIndex(b.side))][contig][p.pos1];
                }
                const char ref = svRefBase(ctx.ref, contig, p.pos1, a.junctionBase());
                writeInsertion(ctx.out, contig, int(p.pos1), ref, int(a.rct), int(a.rd), int(b.rct), int(b.rd), score,
                               s.passQual, insId);
            }
}
