// The proven band: the unbanded alignment from the cells near the main
// diagonal, widened until a bound on the scoring shows that no path leaving
// the band can score as well as the best one inside it.
//
// Why the result is then the unbanded one, ties included. Every cell a band
// fills holds the score of a real path (cells outside it count as
// unreachable, or as the score of a real path into them), so no filled score
// exceeds the unbanded matrix's, and every path that stays within the band
// is filled exactly. Let S be the best end score in the band and U (below)
// a bound on every path that touches a cell at distance b or more from the
// main diagonal. When S > U, every path scoring S stays inside the band; so
// the unbanded best is S, reached by the same end cells, and at each cell
// on such a path every move the unbanded fill finds best (diagonal,
// insertion or deletion, a gap opened or extended) leads into a prefix that
// completes to a path scoring S, hence stays inside the band, where the
// band finds it best too; a move that only the band finds best would be a
// real path scoring S leaving it. Both fills therefore take the same end
// cell and the same move at every cell of the way back.
//
// Where no band is proven, the pruned fill keeps every block a path scoring
// theta could pass: a cell whose score plus pruneSuffix (the most any rest
// of the path can add; a step never raises it by more than it scores) falls
// below theta has no continuation to theta, and a cell the fill leaves out
// counts as unreachable (a path through it would have kept it). With theta
// no more than the unbanded best, every path scoring the unbanded best keeps
// all its cells, each with its exact score; so the argument above holds with
// the kept cells in place of the band. Theta is a real path's score: the
// best end of a fill whose every cell holds one (the fill that follows the
// best path so far, a band), or a threshold a pruned fill has shown some
// path to reach; a fill at a threshold above the unbanded best finds no end
// reaching it and is set aside. With a caller's floor as theta, a fill that
// finds no end reaching it shows that no path does.
#include <algorithm>
#include <cstdlib>

#include "algo/assembler/sw/SWEngine.h"

namespace SMITHWATERMAN {

// The bound U. A path runs from a start on the boundary at diagonal d0
// (j - i; 0 when the start is fixed) to an end at diagonal d1 (A - R when
// the end is fixed), through a point at distance b or more. Its bases left
// unpaired are those skipped before the start and after the end (u >= |d0|
// + |(A - R) - d1|) and those in gaps (G >= the distance its diagonal
// travels), so u + G >= b + |b - |A - R||: no path touching the band's edge
// pairs more than (R + A - u - G) / 2 bases, each scoring at most the best
// pair score. Fixed ends add gaps: a global path (both ends fixed) has G =
// u + G, an alt-global one (start fixed) G >= b, and its gaps cost at least
// open + (G - 1) x max(open, extend). With a pair score >= 0 and gap scores
// <= 0 the most such a path can score is therefore
//     U = top x floor((R + A - T) / 2) + gap(Gmin),  T = b + |b - |A - R||,
// with Gmin = T (global), b (alt-global) or 0 (clipped and matched
// overhangs, whose ends are free), gap(0) = 0.
int64_t bestPairScore(const Parameters& p) {
    if (!p.w_matrix) return std::max(p.w_match, p.w_mismatch);
    const int n = p.alphabet ? p.alphabet_size : 5;
    int64_t top = p.w_matrix[0];
    for (int k = 1; k < n * n; ++k) top = std::max<int64_t>(top, p.w_matrix[k]);
    return top;
}

int64_t bandLeaveBound(int ref_len, int alt_len, int64_t band, const Parameters& p, int strategy) {
    const int64_t none = INT64_MAX;
    if (strategy == OVERHANG_LOCAL || p.w_open > 0 || p.w_extend > 0) return none;
    const int64_t top = bestPairScore(p);
    if (top < 0) return none;
    const int64_t diff = std::abs(int64_t(ref_len) - alt_len);
    const int64_t t = band + std::abs(band - diff);
    const int64_t gmin = strategy == OVERHANG_GLOBAL ? t : strategy == OVERHANG_ALT_GLOBAL ? band : 0;
    const int64_t gap = gmin == 0 ? 0 : p.w_open + (gmin - 1) * std::max(p.w_open, p.w_extend);
    const int64_t pairs = std::max<int64_t>(0, int64_t(ref_len) + alt_len - t) / 2;
    return top * pairs + gap;
}

namespace {
// The first threshold of the pruned fills lies this many best pairs below
// the most any path can score.
constexpr int64_t kFirstSlack = 64;
// The fill that follows the best path keeps the blocks within this many best
// pairs of the last row's best score.
constexpr int64_t kFollowDrop = 16;

// The farthest the path of cigar (starting at reference offset `offset`)
// strays from the main diagonal.
int64_t farthestDiagonal(const Cigar& cigar, int offset) {
    int64_t i = offset, j = 0, most = std::abs(i);
    for (uint32_t w : cigar) {
        const int64_t n = w >> 4;
        if (CigarOperator::consumesReferenceBases(w & 0xf)) i += n;
        if (CigarOperator::consumesReadBases(w & 0xf)) j += n;
        most = std::max(most, std::abs(j - i));
    }
    return most;
}

}  // namespace

BandTally& bandTally() {
    static BandTally t;
    return t;
}

void SWEngineBase::noteWritten(size_t n) {
    if (n <= written_) return;
    bandTally().kept.fetch_add(uint64_t(n - written_), std::memory_order_relaxed);
    written_ = n;
}

bool SWEngine::alignProven(SWPairwiseAlignmentResult& result, const char* ref, int R, const char* alt, int A,
                           int margin, const Parameters& p, int strategy, int64_t floor) {
    const int64_t shorter = std::min(R, A), longest = std::max(R, A), matrix = int64_t(R) * A;
    // Band 0 excludes no path: the most any path can score.
    const int64_t most = bandLeaveBound(R, A, 0, p, strategy);
    int64_t band = std::abs(int64_t(R) - A) + std::max(margin, 1);
    int64_t cells = 0;
    int32_t best = kUnreachable;
    bool done = false, whole = false, below = most != INT64_MAX && floor > most;
    // A band of half-width b fills some 2b + 14 columns of each of its rows.
    auto cheap = [&](int64_t b) { return b <= longest && 2 * (shorter + b) * (2 * b + 14) < matrix; };
    // Free ends let paths stay near the main diagonal whatever the lengths:
    // a narrow band there still gives the pruned fill a score to beat. With
    // both ends free a band proves only once it passes the length difference
    // by the score the best path lacks, seldom when the difference is large:
    // then the band only lends that score, and a narrow one does.
    const bool freeEnds = strategy == OVERHANG_CLIP || strategy == OVERHANG_MATCH;
    if ((!cheap(band) && strategy != OVERHANG_GLOBAL) ||
        (freeEnds && std::abs(int64_t(R) - A) > 4 * int64_t(std::max(margin, 1))))
        band = std::max(margin, 1);
    // Whether the score to beat is likely the unbanded best (the followed
    // path's, or that of a band's path kept clear of its edge): then no
    // higher thresholds are tried.
    bool trusted = false;
    // End to end, a path may take the length difference as a gap
    // anywhere: past a quarter of the longer length no fill follows it
    // cheaply, nor keeps few cells above a threshold.
    const bool wide = strategy == OVERHANG_GLOBAL && 4 * std::abs(int64_t(R) - A) > longest;
    // The score to beat, first from a fill that follows the best path so far
    // (X-drop, far cheaper than a band, though it proves nothing): every cell
    // it fills holds a real path's score, so its best end is no more than the
    // unbanded best. Then no band is tried (band 0).
    if (!below && !wide && most != INT64_MAX) {
        int32_t followed = kUnreachable;
        const int64_t budget = matrix / 8;
        if (alignPruned(result, ref, R, alt, A, p, strategy, INT64_MAX, size_t(budget), cells, followed,
                        kFollowDrop * std::max<int64_t>(1, bestPairScore(p))) == kPrunedNone)
            cells += budget;
        if (followed > kUnreachable) {
            best = followed;
            trusted = true;
            band = 0;
        }
    }
    for (int64_t leave; band && !done && !below && cheap(band) &&
                        (leave = bandLeaveBound(R, A, band, p, strategy)) != INT64_MAX;) {
        // Every end taken, the proof checked here: the path shows whether it
        // kept clear of the edge.
        const bool took = alignInBand(result, ref, R, alt, A, int(band), p, strategy, INT64_MIN, best, cells);
        done = took && best > leave;
        if (!done) {
            trusted = took && farthestDiagonal(*result.cigar, std::max(result.alignment_offset, 0)) + 8 < band;
            result.cigar->clear();
            result.reset();
        }
        // No path scores more than the band's best or the bound.
        below = !done && floor > std::max<int64_t>(best, leave);
        // Doubling helps when it brings the bound below the score found (the
        // band's best can only grow with it); otherwise the pruned fill takes
        // every cell the bound cannot rule out.
        if (best == kUnreachable || bandLeaveBound(R, A, 2 * band, p, strategy) >= best) break;
        band *= 2;
    }
    if (!done && !below && bandLeaveBound(R, A, 1, p, strategy) != INT64_MAX) {
        const size_t cap = size_t(matrix) + 64;
        // A real path's score (the followed path's or the band's best, raised
        // by what each fill finds), or the caller's floor: no more than the
        // unbanded best, or no path reaches it.
        int64_t lo = std::max<int64_t>(best, floor);
        int32_t found;
        // Unless the score to beat is trusted, thresholds falling from near
        // the most any path scores: one above the unbanded best finds no
        // path, and its cells thin out fast; the first that finds one holds
        // every best path. A pruned fill costs more per cell than the whole
        // one: these tries stop once they would fill a quarter of the matrix
        // in all.
        for (int64_t slack = kFirstSlack * std::max<int64_t>(1, bestPairScore(p));
             !trusted && !wide && !done && most - slack > lo; slack *= 2) {
            const int64_t budget = matrix / 4 - cells;
            if (budget <= 0) break;
            const int r = alignPruned(result, ref, R, alt, A, p, strategy, most - slack, size_t(budget), cells, found);
            if (r == kPrunedNone) {
                cells += budget;
                break;
            }
            done = r == kPrunedTaken;
            lo = std::max<int64_t>(lo, found);
        }
        if (!done && lo > kUnreachable) {
            const int r = alignPruned(result, ref, R, alt, A, p, strategy, lo, cap, cells, found);
            done = r == kPrunedTaken;
            // A path scoring lo would have been found: lo is the floor, above every path.
            below = r == kPrunedBelow && lo == floor;
        }
    }
    if (!done && !below) {
        alignFull(result, ref, R, alt, A, p, strategy);
        cells += matrix;
        whole = true;
    }
    if (!below && result.score < floor) {  // the unbanded best itself is below the floor
        result.cigar->clear();
        result.reset();
        below = true;
    }
    BandTally& t = bandTally();
    t.alignments.fetch_add(1, std::memory_order_relaxed);
    t.cells.fetch_add(uint64_t(cells), std::memory_order_relaxed);
    t.matrix.fetch_add(uint64_t(R) * uint64_t(A), std::memory_order_relaxed);
    if (whole) t.full.fetch_add(1, std::memory_order_relaxed);
    if (below) t.below.fetch_add(1, std::memory_order_relaxed);
    return !below;
}

}  // namespace SMITHWATERMAN
