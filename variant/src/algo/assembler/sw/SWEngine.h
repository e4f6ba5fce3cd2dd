// Smith-Waterman engines: one per thread, interchangeable behind
// SWPairwiseAlignment. SWEngineOrig keeps full score and move matrices;
// SWEngineRA (reference rows) and SWEngineAR (alternative rows) keep one row
// of scores and one backtrack byte per cell; the NEON forms vectorise the
// unbanded fill of their base engine and return exactly its results.
// alignProven gives the unbanded result from the cells of a band where a bound
// proves that no path leaving the band scores as well, or from the cells a
// pruned fill cannot rule out (SWBand.cpp).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "algo/assembler/sw/SmithWaterman.h"

namespace SMITHWATERMAN {

constexpr int32_t kUnreachable = -(1 << 30);
// The backtrack of a block band left its cells.
constexpr int kOffBand = INT32_MIN;
// Outcomes of SWEngine::alignPruned.
enum { kPrunedNone = -1, kPrunedBelow = 0, kPrunedTaken = 1 };

// Process-wide switches read from the environment before main: "swdbg"
// (backtrack trace on standard error) and "stitch" (0 off, 1 reuse rows of a
// stored reference, 2 recompute every row).
int swDebug();
int swStitch();

// The pruned fill (SWBand.cpp): every block that a path scoring `theta` or
// more could pass, found row by row, in blocks of eight columns like the
// block band. A block is kept while its best score plus the most any path
// can still gain from one of its cells reaches theta; the next row fills the
// kept blocks of this one and the block after each, in runs apart where the
// kept blocks are (as about a repeat), and a run grows to the right while its
// row gap could still reach theta. Cells a row did not fill count as
// unreachable in the next: a path through them would have kept them.
struct Prune {
    // With xdrop > 0 the threshold of each row is instead the best score of
    // the last row filled less xdrop, and the bound of what a rest of the
    // path may add is 0 (top and gapStep 0): a cheap fill along the best
    // path so far, whose best end is a real path's score to beat.
    int64_t xdrop;
    int64_t theta;
    int64_t top;      // the best pair score
    int64_t gapStep;  // max(open, extend): the least any gap base costs
    int R, A, strategy;
    bool ar;
    // Out: the bytes of row n, [rowOff[n], rowOff[n + 1]), are those of the
    // blocks it filled, run after run; its runs are the [first, last] block
    // pairs [runAt[n], runAt[n + 1]) of filled.
    int64_t* rowOff;
    int64_t* runAt;
    int32_t* filled;
    int64_t filledCap;  // pairs available in filled
    size_t cap;         // bytes available
    bool overflow;      // the rows needed more than cap bytes or filledCap runs
    // Scratch, 2 (blocks + 1) entries each: runs of blocks as [first, last]
    // pairs, kept by the row above (kept) and by this row (next), and to be
    // filled by this row (runs).
    int32_t *kept, *next, *runs;
    int keptRuns, nextRuns, nRuns;
};

// Row n of a pruned fill as it fills its blocks (in ascending order): the
// next block's first byte, the run being filled, and a cursor over the runs
// the row above filled.
struct PruneRow {
    int64_t at;
    int32_t runA, runB;        // runB < runA: none yet
    int64_t above, aboveEnd;  // aboveEnd < 0: the boundary row, all filled
};

// The most a path can still score from lattice point (i, j) on, in any of
// its states: top per base pair left, and the gap bases an end-to-end rest
// must still take (global: the remainders' difference; alt-global: the
// alternative bases the reference cannot pair). It never rises by more than
// a step scores, so no path through a cell below theta ends above it.
static inline int64_t pruneSuffix(const Prune& P, int64_t i, int64_t j) {
    const int64_t rr = P.R - i, ra = P.A - j;
    const int64_t pairs = rr < ra ? rr : ra;
    int64_t gaps = 0;
    if (P.strategy == OVERHANG_GLOBAL)
        gaps = rr > ra ? rr - ra : ra - rr;
    else if (P.strategy == OVERHANG_ALT_GLOBAL)
        gaps = ra > rr ? ra - rr : 0;
    return P.top * pairs + gaps * P.gapStep;
}
// Its largest value over the columns of a block of one layout row, from the
// rows and columns left after it: the remainders' pairs less the gap bases
// their difference takes, largest where the two remainders meet.
struct PruneRowSuffix {
    // top x rows left, and the change a column left more (wPos) or fewer
    // (wNeg) than the rows left makes: a gap base, or a pair lost and a gap
    // base.
    int64_t rowsLeft, most, wPos, wNeg;
    int nc;
    int64_t over(int c0, int c1) const {
        const int64_t lo = nc - 1 - c1, hi = nc - 1 - c0;
        const int64_t d = (rowsLeft < lo ? lo : rowsLeft > hi ? hi : rowsLeft) - rowsLeft;
        return most + (d > 0 ? d * wPos : -d * wNeg);
    }
};
// The suffix bound of layout row n (n = -1: the boundary row) of nr rows and
// nc columns: the same as pruneSuffix at each of its cells.
static inline PruneRowSuffix pruneRowSuffix(const Prune& P, int n, int nr, int nc) {
    // Gap bases for columns left past rows left (a), and the other way (b);
    // layout rows run over the alternative when ar.
    const bool global = P.strategy == OVERHANG_GLOBAL, altGlobal = P.strategy == OVERHANG_ALT_GLOBAL;
    const int64_t a = global || (altGlobal && !P.ar), b = global || (altGlobal && P.ar);
    const int64_t rowsLeft = int64_t(nr) - 1 - n;
    return {rowsLeft, P.top * rowsLeft, P.gapStep * a, P.gapStep * b - P.top, nc};
}
// Kept blocks of a row, in ascending order, gathered before they join the
// row's kept runs: the open run [a, b] (b < a: none).
struct PruneKeptRun {
    int a = 1, b = 0;
};
static inline void pruneKeepFlush(Prune& P, PruneKeptRun& r) {
    if (r.b < r.a) return;
    P.next[2 * P.nextRuns] = r.a;
    P.next[2 * P.nextRuns + 1] = r.b;
    ++P.nextRuns;
    r.a = 1;
    r.b = 0;
}
static inline void pruneKeepLocal(Prune& P, PruneKeptRun& r, int k) {
    if (r.a <= r.b && r.b == k - 1) {
        r.b = k;
        return;
    }
    pruneKeepFlush(P, r);
    r.a = r.b = k;
}
static inline void pruneRowStart(const Prune& P, PruneRow& r, int n) {
    r.at = P.rowOff[n];
    r.runA = 1;
    r.runB = 0;
    r.above = n ? P.runAt[n - 1] : 0;
    r.aboveEnd = n ? P.runAt[n] : -1;
}
// Whether the row above filled block k, and the last block from k on (of
// K) of which the same holds.
static inline bool pruneAbove(const Prune& P, PruneRow& r, int k, int K, int& same) {
    same = K - 1;
    if (r.aboveEnd < 0) return true;
    while (r.above < r.aboveEnd && P.filled[2 * r.above + 1] < k) ++r.above;
    if (r.above == r.aboveEnd) return false;
    if (P.filled[2 * r.above] <= k) {
        same = P.filled[2 * r.above + 1];
        return true;
    }
    same = P.filled[2 * r.above] - 1;
    return false;
}
// Closes the run being filled; false past filledCap runs.
static inline bool pruneCloseRun(Prune& P, PruneRow& r, int n) {
    if (r.runB < r.runA) return true;
    int64_t& e = P.runAt[n + 1];
    if (e >= P.filledCap) return false;
    P.filled[2 * e] = r.runA;
    P.filled[2 * e + 1] = r.runB;
    ++e;
    return true;
}
// The first byte of blocks k to kEnd of row n (nc columns), which take their
// bytes one after another; -1 when the bytes (eight for each block's first
// byte on) or the runs run out.
static inline int64_t pruneTake(Prune& P, PruneRow& r, int n, int k, int kEnd, int nc) {
    if (size_t(r.at) + 8 * size_t(kEnd - k) + 8 > P.cap) return -1;
    if (r.runA <= r.runB && r.runB == k - 1) {
        r.runB = kEnd;
    } else {
        if (!pruneCloseRun(P, r, n)) return -1;
        r.runA = k;
        r.runB = kEnd;
    }
    const int64_t at = r.at;
    r.at += (8 * kEnd + 8 < nc ? 8 * kEnd + 8 : nc) - 8 * k;
    return at;
}
// Ends row n: false past filledCap runs.
static inline bool pruneRowEnd(Prune& P, PruneRow& r, int n) {
    P.rowOff[n + 1] = r.at;
    return pruneCloseRun(P, r, n);
}
// The byte of row n, column c (nc columns) in a pruned fill; -1 when the row
// did not fill it.
static inline int64_t prunedByte(const Prune& P, int n, int c, int nc) {
    int64_t at = P.rowOff[n];
    for (int64_t r = P.runAt[n]; r < P.runAt[n + 1]; ++r) {
        const int a = 8 * P.filled[2 * r], b = 8 * P.filled[2 * r + 1] + 8;
        if (c < a) return -1;
        if (c < b) return at + (c - a);
        at += (b < nc ? b : nc) - a;
    }
    return -1;
}
// The last row's scores (row n) outside the blocks it filled: unreachable.
static inline void prunedLastRow(const Prune& P, int n, int nc, int32_t* h) {
    int c = 0;
    for (int64_t r = P.runAt[n]; r < P.runAt[n + 1]; ++r) {
        for (; c < 8 * P.filled[2 * r]; ++c) h[c] = kUnreachable;
        c = 8 * P.filled[2 * r + 1] + 8;
    }
    for (; c < nc; ++c) h[c] = kUnreachable;
}
// Whether the boundary column's point before row n could start a path
// scoring theta.
static inline bool pruneLeft(const Prune& P, int n, bool global, int32_t open, int32_t ext) {
    const int64_t bv = n == 0 || !global ? 0 : open + int64_t(n - 1) * ext;
    return bv + (P.ar ? pruneSuffix(P, 0, n) : pruneSuffix(P, n, 0)) >= P.theta;
}
// Block k joins this row's kept runs (blocks come in ascending order).
static inline void pruneKeep(Prune& P, int k) {
    if (P.nextRuns && P.next[2 * P.nextRuns - 1] == k - 1) {
        P.next[2 * P.nextRuns - 1] = k;
        return;
    }
    P.next[2 * P.nextRuns] = P.next[2 * P.nextRuns + 1] = k;
    ++P.nextRuns;
}
// This row's kept runs become the row above's for the next.
static inline void pruneNextRow(Prune& P) {
    int32_t* t = P.kept;
    P.kept = P.next;
    P.next = t;
    P.keptRuns = P.nextRuns;
    P.nextRuns = 0;
}
// The kept runs of the boundary row (row -1, every block of it filled).
static inline void pruneBoundary(Prune& P, int nr, int nc, bool global, int32_t open, int32_t ext) {
    P.keptRuns = P.nextRuns = 0;
    const PruneRowSuffix suffix = pruneRowSuffix(P, -1, nr, nc);
    for (int c = 0; c < nc; c += 8) {
        const int e = c + 8 < nc ? c + 8 : nc;
        const int64_t v = global ? open + int64_t(c) * ext : 0;
        if (v + suffix.over(c, e - 1) >= P.theta) pruneKeep(P, c / 8);
    }
    pruneNextRow(P);
}
// The runs row n fills, of K blocks: each kept run of the row above with the
// block after it, and block 0 when the boundary column could start a path
// scoring theta (left); false when there are none.
static inline bool pruneRowRuns(Prune& P, int K, bool left) {
    P.nRuns = 0;
    for (int r = left ? -1 : 0; r < P.keptRuns; ++r) {
        const int a = r < 0 ? 0 : P.kept[2 * r];
        int b = r < 0 ? 0 : P.kept[2 * r + 1] + 1;
        if (b > K - 1) b = K - 1;
        if (P.nRuns && a <= P.runs[2 * P.nRuns - 1] + 1) {
            if (b > P.runs[2 * P.nRuns - 1]) P.runs[2 * P.nRuns - 1] = b;
        } else {
            P.runs[2 * P.nRuns] = a;
            P.runs[2 * P.nRuns + 1] = b;
            ++P.nRuns;
        }
    }
    return P.nRuns > 0;
}
// The block a row (nc columns, K blocks, bound `suffix`) fills after block
// k, whose row gap leaves it at rg: the next of k's run `run` (last block
// `end`), or one past it while the row gap could still reach theta (the run
// grows), else the first of the next run, with `cont` false when the blocks
// between are not filled; -1 when the row is done.
static inline int pruneNextBlock(const Prune& P, const PruneRowSuffix& suffix, int nc, int K, int k, int64_t rg,
                                 int& run, int& end, bool& cont) {
    if (k + 1 < K) {
        const int c = 8 * (k + 1), e = c + 8 < nc ? c + 8 : nc;
        if (k + 1 <= end || rg + suffix.over(c, e - 1) >= P.theta) {
            if (k + 1 > end) end = k + 1;
            cont = true;
            return k + 1;
        }
    }
    while (++run < P.nRuns) {
        if (P.runs[2 * run + 1] <= k) continue;  // grown over
        const int a = P.runs[2 * run] > k + 1 ? P.runs[2 * run] : k + 1;
        end = P.runs[2 * run + 1];
        cont = a == k + 1;
        return a;
    }
    return -1;
}

class SWEngine {
public:
    virtual ~SWEngine() = default;
    virtual std::unique_ptr<SWEngine> clone() const = 0;
    virtual void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                           const char* alt, int alt_len, const Parameters& param,
                           int strategy) = 0;
    virtual void resetReference(const char* ref, int ref_len, int max_alt_len,
                                const Parameters& param, int strategy);
    virtual void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                             int split_hint) = 0;
    virtual void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                             const char* alt, int alt_len, int band, const Parameters& param,
                             int strategy) = 0;
    virtual const char* name() const = 0;

    // The unbanded alignment, the same as alignFull gives (score, CIGAR,
    // offsets and the choice among equal paths), filled only within a band
    // around the main diagonal wherever a bound on the scoring proves that
    // every path leaving the band scores less than the best path inside it:
    // the band starts at the length difference plus `margin` and doubles
    // while that brings the bound below the band's best. Where the bound
    // cannot be shown, the pruned fill takes the cells a path scoring some
    // threshold could pass, the threshold falling from near the most any
    // path can score to the band's best; the whole matrix where neither
    // applies (SWBand.cpp). With `floor`, for a caller that needs the
    // alignment only when it scores floor or more: false (the result as
    // preset, often without any fill) exactly when no path does.
    bool alignProven(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                     int alt_len, int margin, const Parameters& param, int strategy,
                     int64_t floor = INT64_MIN);

    // One try of alignProven: fills at least the cells within `band` of the
    // main diagonal, each with the score of a real path (so never above the
    // unbanded one), and when the best end it finds scores above `leave`
    // writes that alignment and returns true; otherwise leaves the result as
    // preset and returns false. `best` receives the best end score found
    // (kUnreachable when none), `cells` grows by the cells filled. This form
    // runs the banded alignment of the engine.
    virtual bool alignInBand(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                             int alt_len, int band, const Parameters& param, int strategy, int64_t leave,
                             int32_t& best, int64_t& cells);

    // The pruned fill of alignProven: the cells of every block a path
    // scoring theta or more could pass, in at most cap backtrack bytes.
    // kPrunedTaken with the unbanded result when the best end found scores
    // theta or more (then theta is no more than the unbanded best);
    // kPrunedBelow, the result as preset, when the fill ran and no path
    // scores theta (`best`: the best end found, a real path's score, or
    // kUnreachable); kPrunedNone when the engine has no such fill or the
    // bytes did not suffice. `cells` grows by the cells filled. With xdrop
    // (Prune::xdrop), a fill along the best path so far instead, of which
    // only `best` counts (theta INT64_MAX takes no end).
    virtual int alignPruned(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                            int alt_len, const Parameters& param, int strategy, int64_t theta, size_t cap,
                            int64_t& cells, int32_t& best, int64_t xdrop = 0);

    // The calling thread's engine, made on first use from "swimpl".
    static SWEngine* create();
    // A new engine of the named kind ("neon-ar", "orig", "neon-ra", "base-ra",
    // "base-ar"); InvalidArgument for any other name. The NEON kinds fall back
    // to their scalar base when the processor lacks the vector instructions.
    static std::unique_ptr<SWEngine> make(const char* name);
    // Whether the vector kernels can run on this processor.
    static bool vectorSupported();

protected:
    // Alternatives aligned against the stored reference are no longer than
    // the reset promised.
    static void checkStoredLength(int alt_len, int max_len) {
        assert(alt_len <= max_len);
        (void)alt_len;
        (void)max_len;
    }

    const char* ref_ = nullptr;
    int ref_len_ = 0;
    int max_alt_len_ = 0;
    const Parameters* param_ = nullptr;
    int strategy_ = 0;
};

class SWEngineOrig : public SWEngine {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineOrig>(); }
    void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, const Parameters& param,
                   int strategy) override;
    void resetReference(const char* ref, int ref_len, int max_alt_len, const Parameters& param,
                        int strategy) override;
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, int band, const Parameters& param,
                     int strategy) override;
    const char* name() const override { return "orig"; }

    // Banded alignments keep only the band's cells when it is narrower than
    // a row; off, they fill the whole matrices (the same results).
    bool bandStorage = true;

private:
    void run(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
             int alt_len, int band, const Parameters& param, int strategy, bool capture);
    // A band narrower than the matrix: the same result from the band's
    // cells only, so memory follows the band, not the matrix.
    template <class Move>
    void runBanded(std::vector<Move>& moves, SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, int64_t band, const Parameters& param, int strategy);
    std::vector<int32_t> h_, moves_, delBest_, delLen_, rowA_, rowB_, lastCol_;
    std::vector<int16_t> moves16_;
};

// Shared scalar machinery of the byte-backtrack engines. "Rows" run over one
// sequence and "columns" over the other, which is profiled.
class SWEngineBase : public SWEngine {
public:
    void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, const Parameters& param,
                   int strategy) override;
    void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, int band, const Parameters& param,
                     int strategy) override;

    struct Layout {
        bool ar;           // rows are the alternative, columns the reference
        const char* rs;    // row sequence
        int nr;
        const char* cs;    // column (profiled) sequence
        int nc;
        const Parameters* p;
        int strategy;
        int64_t b;         // band
        size_t w;          // bytes per row
        int nLetters;
        bool global;       // gap-scored boundary
        bool floor;        // local: scores floored at 0
        // The band in whole blocks of eight columns (the proven band's fill):
        // row n keeps the blocks that hold its columns within b of the
        // diagonal, blockBandRow, and its bytes start at the first of them.
        bool blocks;
        // With blocks, the pruned fill instead (rows as it finds them).
        Prune* prune;
    };
    struct Cell {
        int n, c;
        int32_t s;
    };

protected:
    explicit SWEngineBase(bool ar) : ar_(ar) {}

    Layout makeLayout(const char* ref, int ref_len, const char* alt, int alt_len, int64_t band,
                      const Parameters& param, int strategy) const;
    // Profile rows of 32-bit scores: nLetters x nc.
    void buildProfile(const Layout& L);
    int letterOf(const Layout& L, unsigned char base) const;
    int32_t boundaryRow(const Layout& L, int c) const;  // row -1
    int32_t boundaryCol(const Layout& L, int n) const;  // column -1 of row n (n = -1: corner)
    // One row of the scalar fill; prevH may equal h (in place).
    void fillRow(const Layout& L, int n, const int32_t* prevH, const int32_t* prevG, int32_t* h,
                 int32_t* g, uint8_t* bytes);
    void initRows(const Layout& L, int32_t* h, int32_t* g) const;
    // End cell, band check, backtrack and result, from the final row `lastRow`
    // and the per-row last-column scores. False (the result untouched) when
    // the band excludes the end, when the end scores `leave` or less, or when
    // a block band's path leaves its cells; `best` gets the end's score.
    bool finish(SWPairwiseAlignmentResult& result, const Layout& L, const int32_t* lastRow,
                const int32_t* lastCol, const uint8_t* bytes, int64_t leave = INT64_MIN,
                int32_t* best = nullptr);
    // Whole unbanded or banded fill with the scalar rows.
    void fillScalar(const Layout& L);
    // The layout of a pruned fill with theta, on this engine's buffers.
    Layout prunedLayout(const char* ref, int ref_len, const char* alt, int alt_len, const Parameters& param,
                        int strategy, int64_t theta, size_t cap, int64_t xdrop);
    int alignPruned(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                    int alt_len, const Parameters& param, int strategy, int64_t theta, size_t cap, int64_t& cells,
                    int32_t& best, int64_t xdrop = 0) override;
    Prune prune_{};
    std::vector<int32_t> pruneScratch_, pruneFilled_;
    std::vector<int64_t> rowOff_, runAt_;
    // The block band's fill with the scalar rows: the twin of the vector
    // kernel's, cell for cell. A block entering the band takes the row above
    // as its last cell continued by a gap; left of the band the diagonal and
    // the gap into the first block come from the last column that left it,
    // continued down by opened gaps: scores of real paths, so no cell ever
    // scores above the unbanded matrix.
    void fillBlockBand(const Layout& L);
    // The pruned fill of L.prune with the scalar rows, the twin of the
    // kernel's: cells not filled are unreachable, so again no cell scores
    // above the unbanded matrix.
    void fillPruned(const Layout& L);
    // The layout of a block band of half-width `band`.
    Layout blockLayout(const char* ref, int ref_len, const char* alt, int alt_len, int band,
                       const Parameters& param, int strategy) const;
    bool alignInBand(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                     int alt_len, int band, const Parameters& param, int strategy, int64_t leave, int32_t& best,
                     int64_t& cells) override;
    // Unbanded alignment through the vector kernel (scalar fill when the
    // scores do not fit its lanes).
    void alignVector(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, const Parameters& param, int strategy,
                     std::vector<uint8_t>& work, int& fallbacks);
    // Backtrack from layout cell (n, c), entered in `state` (0 score, 1 column
    // gap, 2 row gap); returns alignment_offset, or kOffBand when a block
    // band's path steps out of its cells.
    int backtrack(Cigar& cigar, const Layout& L, int n, int c, const uint8_t* bytes,
                  int state = 0) const;

    template <class T>
    static T* grow(std::vector<T>& v, size_t n) {
        if (v.size() < n) v.resize(n);
        return v.data();
    }

    // Backtrack bytes for n cells. Every fill writes the cells its backtrack
    // reads, so growth keeps no old bytes and clears none: realloc moves a
    // large block by remapping its pages instead of copying them. A fill that
    // writes all n (every one but the pruned, which notes what it wrote)
    // passes `writes`.
    uint8_t* backtrackBytes(size_t n, bool writes = true) {
        if (bytesCap_ < n) {
            void* p = std::realloc(bytes_.get(), n);
            if (!p) throw std::bad_alloc();
            (void)bytes_.release();
            bytes_.reset(static_cast<uint8_t*>(p));
            bytesCap_ = n;
        }
        if (writes) noteWritten(n);
        return bytes_.get();
    }
    // The buffer's pages stay with the engine (one a thread) after the most
    // any one fill wrote; the process-wide tally adds each engine's growth.
    void noteWritten(size_t n);
    size_t written_ = 0;
    struct FreeBytes {
        void operator()(uint8_t* p) const { std::free(p); }
    };

    bool ar_;
    std::vector<int32_t> prof_, hRow_, gRow_, lastCol_;
    std::unique_ptr<uint8_t, FreeBytes> bytes_;
    size_t bytesCap_ = 0;
    Cell local_{-1, -1, 0};
};

class SWEngineRA : public SWEngineBase {
public:
    SWEngineRA() : SWEngineBase(false) {}
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRA>(); }
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "base-ra"; }
};

class SWEngineAR : public SWEngineBase {
public:
    SWEngineAR() : SWEngineBase(true) {}
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineAR>(); }
    void resetReference(const char* ref, int ref_len, int max_alt_len, const Parameters& param,
                        int strategy) override;
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "base-ar"; }

    // Rows of the last stored alignment kept from earlier calls (for tests).
    int lastReusedRows() const { return reused_; }
    // Split row of the last stored alignment: rows before it were filled
    // forward, the rest backward (for tests).
    int lastSplitRow() const { return split_; }
    // The "stitch" switch for this engine (tests compare the modes).
    void setStitchMode(int mode) { stitch_ = mode; }

protected:
    // Forward rows [p, e) of the stored reference on top of rows [0, p) kept
    // from the last call when they are of this engine's kind; points fH_ and
    // fG_ at the scores and insertion gaps after row e - 1. Returns the rows
    // kept.
    virtual int forwardRows(const Layout& L, int p, int e);
    int forwardScalar(const Layout& L, int p, int e);
    // Backward rows [from, to) on top of rows [0, from) kept from earlier
    // calls when they are of this engine's kind; points jbH_ and jbG_ at the
    // scores and gaps after row to - 2 (the boundary row when to is 1).
    // Returns the rows kept.
    virtual int backwardRows(const char* alt, int alt_len, int from, int to);
    int backwardScalar(const char* alt, int alt_len, int from, int to);
    void prepareBackward();

    using SWEngineBase::backtrack;
    // Traceback from lattice point (i, j) through the converted moves below
    // the split row e, then through the forward bytes; returns alignment_offset.
    int backtrack(Cigar& cigar, const Layout& L, int i, int j, int e, const uint8_t* bytes,
                  const uint8_t* conv) const;

    std::vector<int32_t> sprof_, slast_;
    std::vector<uint8_t> sbytes_;
    const int32_t* fH_ = nullptr;
    const int32_t* fG_ = nullptr;
    int fwdKind_ = 0;  // filler of the kept forward rows: 1 scalar, 2 vector
    int bwdKind_ = 0;  // the same for the backward rows
    const int32_t* jbH_ = nullptr;
    const int32_t* jbG_ = nullptr;
    // Backward rows: the reversed profile, the boundary row by backward
    // column, the score at reference point 0 per backward row, every
    // optimal move per cell.
    std::vector<int32_t> rprof_, rowEdge_, bcol0_;
    std::vector<uint8_t> bbytes_;
    // Best scores to the end along the last alternative row (score and
    // deletion state, by reference position) and the last reference column
    // (score and insertion state, by alternative bases left).
    std::vector<int32_t> rowEndH_, rowEndD_, colEndH_, colEndI_;
    int reused_ = 0;
    int split_ = 0;
    bool storedReady_ = false;
    int stitch_ = swStitch();

private:
    // A node of the alignment automaton: lattice point i (reference bases
    // used) and j (alternative bases used), state 0 score, 1 insertion, 2
    // deletion. The junction list holds the nodes the lookahead reached.
    struct Node {
        int32_t i, j, state;
    };

    void stitch(SWPairwiseAlignmentResult& result, const Layout& L, int e);
    void lookahead(int alt_len, uint8_t* conv, int& colEnd, int& rowEnd);
    // Best score from lattice point (i, j) to the end in the score state and
    // in the insertion state, on the boundary, on the last row or column, or
    // on the first row below the split.
    int32_t backH(int i, int j, int alt_len) const;
    int32_t backI(int i, int j, int alt_len) const;
    // Optimal moves out of the three nodes at (i, j), as the backward bytes
    // hold them, plus bit 7 when the score node may end the alignment.
    uint8_t backMoves(int i, int j, int alt_len) const;
    void visit(uint8_t* conv, int i, int j, int state, int code);

    // Forward rows: slot n + 1 holds the scores and insertion gaps after
    // alternative row n, slot 0 the boundary row.
    std::vector<int32_t> sh_, sg_;
    // Scalar backward rows, on the reversed sequences: slot n + 1 after
    // backward row n (lattice row alt_len - 1 - n), slot 0 the last
    // alternative row.
    std::vector<int32_t> bh_, bg_;
    std::vector<uint8_t> conv_;
    std::vector<Node> junc_;
    std::vector<char> prevAlt_, prevSuf_;  // alt[0, e) and reversed alt[e, alt_len)
    int prevLen_ = 0, preLen_ = 0, sufLen_ = 0;
    bool backReady_ = false;
};

// Columns [j0, j1) of row n in a block band (j0 == j1: none), and the cells
// of all its rows.
void blockBandRow(const SWEngineBase::Layout& L, int n, int& j0, int& j1);
int64_t blockBandCells(const SWEngineBase::Layout& L);

// The best score of one pair of bases under p.
int64_t bestPairScore(const Parameters& p);
// The highest score any path touching a cell at distance `band` or more from
// the main diagonal can reach under `strategy` (SWBand.cpp); INT64_MAX when
// the scoring admits no such bound.
int64_t bandLeaveBound(int ref_len, int alt_len, int64_t band, const Parameters& p, int strategy);

// Process-wide tallies of alignProven: alignments, cells filled over all
// their tries, the cells of their whole matrices, those that filled their
// whole matrix, and those proven to score below their floor; and the
// backtrack bytes all engines keep (each the most one of its fills wrote:
// bounded by the largest matrix it met, not by how many it met).
struct BandTally {
    std::atomic<uint64_t> alignments{0}, cells{0}, matrix{0}, full{0}, below{0}, kept{0};
};
BandTally& bandTally();

// Vector kernel (SWEngineNeon.cpp, the only file built with vector flags: it
// takes plain pointers so no inline library code is shared with other files).
// Fills the unbanded matrix of L like the scalar rows, or its block band
// like fillBlockBand; false when a score difference could leave the 16-bit
// lanes, and the caller runs the scalar fill.
// With rowStates (neonStateSize bytes per row plus one, and 16 spare), the
// state after every row is kept there and the fill may start at a later row
// whose predecessors were kept by an earlier call.
size_t neonWorkSize(int nc, int nLetters);
size_t neonStateSize(int nc);
// Scores and column gaps kept in rowStates after `row` (-1: the boundary row).
void neonRowScores(const uint8_t* rowStates, int nc, int row, int32_t* h, int32_t* g);
// With `back`, neonFill is a backward fill (the AR recurrence on the reversed
// sequences): the boundary row and column come from it, the last column
// takes no insertion, and each byte holds every optimal move (the backward
// bits of the stored-reference path) instead of the backtrack code.
struct NeonBackward {
    const int32_t* rowEdge;  // boundary row score by column (its gap: score + open)
    const int32_t* colEdge;  // boundary column score: [n] before row n, [n + 1] beside it
};
bool neonFill(const SWEngineBase::Layout& L, const int32_t* prof32, uint8_t* work,
              int32_t* lastRow, int32_t* lastCol, uint8_t* bytes, SWEngineBase::Cell* local,
              int startRow = 0, uint8_t* rowStates = nullptr,
              const NeonBackward* back = nullptr);

// The vector form of a base engine (SWEngineRA or SWEngineAR): unbanded
// alignments through the kernel, banded ones through the base. Defined and
// instantiated for the two bases in SWEngineBase.cpp.
template <class Base>
class SWEngineNeonOf : public Base {
public:
    void alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                   const char* alt, int alt_len, const Parameters& param,
                   int strategy) override;
    void alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                     const char* alt, int alt_len, int band, const Parameters& param,
                     int strategy) override;
    int fallbacks() const { return fallbacks_; }

protected:
    // The block band through the kernel (its scalar twin when the scores do
    // not fit the lanes).
    bool alignInBand(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                     int alt_len, int band, const Parameters& param, int strategy, int64_t leave, int32_t& best,
                     int64_t& cells) override;
    int alignPruned(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                    int alt_len, const Parameters& param, int strategy, int64_t theta, size_t cap, int64_t& cells,
                    int32_t& best, int64_t xdrop = 0) override;

    std::vector<uint8_t> work_;
    int fallbacks_ = 0;
};
extern template class SWEngineNeonOf<SWEngineRA>;
extern template class SWEngineNeonOf<SWEngineAR>;

class SWEngineRANEON : public SWEngineNeonOf<SWEngineRA> {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineRANEON>(); }
    void alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                     int split_hint) override;
    const char* name() const override { return "neon-ra"; }
};

class SWEngineARNEON : public SWEngineNeonOf<SWEngineAR> {
public:
    std::unique_ptr<SWEngine> clone() const override { return std::make_unique<SWEngineARNEON>(); }
    const char* name() const override { return "neon-ar"; }

protected:
    // Forward and backward rows through the kernel, which keeps its state
    // after every row so kept rows resume inside it; the scalar rows when the
    // scores do not fit its lanes.
    int forwardRows(const Layout& L, int p, int e) override;
    int backwardRows(const char* alt, int alt_len, int from, int to) override;

private:
    std::vector<uint8_t> states_, bstates_;
    std::vector<int32_t> fwdH_, fwdG_, bwdH_, bwdG_;
    std::vector<char> ralt_;  // the reversed alternative
};

// Throws when scores of sequences this long could leave the 32-bit range.
void checkScoreRange(int ref_len, int alt_len, const Parameters& p);

// One cell of an affine gap run: open it from `from` or extend the best run,
// the open winning only when strictly better.
inline void stepGap(int32_t from, int32_t open, int32_t ext, int32_t& best, int32_t& len) {
    const int32_t o = from + open, e = best + ext;
    if (o > e) {
        best = o;
        len = 1;
    } else {
        best = e;
        len += 1;
    }
}

// For the full-matrix aligners: H and M are (R+1) x (A+1) with row width W,
// a move being 0 (diagonal), -k (insertion of k) or +k (deletion of k).

// The cell the traceback starts from under `strategy`.
void findEndCell(const int32_t* H, size_t W, int R, int A, int strategy, int& ei, int& ej);

// Walks the moves back from (ei, ej) into result.cigar and sets the score,
// offset and ends. With `marks`, a marked cell on the path sets flags[2];
// `matchTail` writes an alternative tail left by OVERHANG_MATCH as M.
void traceBack(SWPairwiseAlignmentResult& result, const int32_t* H, const int32_t* M,
               const uint8_t* marks, size_t W, int A, int ei, int ej, int strategy,
               bool matchTail, bool debug);

}  // namespace SMITHWATERMAN
