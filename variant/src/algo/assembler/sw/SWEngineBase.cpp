// The byte-backtrack engines: SWEngineRA and SWEngineAR, the shared row
// recurrence, end-cell choice and backtrack, and the vector engines' entry
// points; the AR engines' stored-reference path is in SWEngineStored.cpp.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/sw/SWEngine.h"

namespace SMITHWATERMAN {

namespace {
// Each entry packs three 2-bit moves: bits 0-1 in the match state, 2-3 inside
// the column gap, 4-5 inside the row gap (0 in a gap field: opened here, take
// the match-state move). Moves: 0 diagonal, 1 column gap, 2 row gap.
const uint8_t kDecodeAR[16] = {0x24, 0x25, 0x26, 0x26, 0x22, 0x22, 0x21, 0x20,
                               0x00, 0x01, 0x02, 0x02, 0x06, 0x06, 0x05, 0x04};
// The index is the low four bits of the byte that fillRowOf stores, so the tables and its XOR
// steps must change together. RA swaps moves 1 and 2 relative to AR, because an insertion consumes
// only alternative bases, which are RA's columns and AR's rows. Entry 1, an insertion with both
// gaps extended, is 0x25 in AR (match-state move 1) and 0x26 here (move 2).
const uint8_t kDecodeRA[16] = {0x24, 0x26, 0x25, 0x25, 0x21, 0x21, 0x22, 0x20,
                               0x00, 0x02, 0x01, 0x01, 0x05, 0x05, 0x06, 0x04};
}  // namespace

// Maps the pair onto rows and columns, so that the fills can run without knowing which sequence is
// which. The layout keeps pointers to both sequences and to the parameters, so all three must
// outlive it.
SWEngineBase::Layout SWEngineBase::makeLayout(const char* ref, int R, const char* alt, int A,
                                              int64_t band, const Parameters& p,
                                              int strategy) const {
    Layout L;
    L.ar = ar_;
    if (ar_) {
        L.rs = alt;
        L.nr = A;
        L.cs = ref;
        L.nc = R;
    } else {
        L.rs = ref;
        L.nr = R;
        L.cs = alt;
        L.nc = A;
    }
    L.p = &p;
    L.strategy = strategy;
    // A cell is in the band when |n - c| < b. Without a band, max(R, A) + 1 exceeds any distance
    // in the matrix, so the same tests then admit every cell. The sum is taken in 64 bits, as is 2
    // * b below.
    L.b = band > 0 ? band : int64_t(std::max(R, A)) + 1;
    // Bytes per row: band 3 covers columns n - 2 to n + 2, hence 5, or nc when the matrix is
    // narrower.
    L.w = size_t(std::min<int64_t>(L.nc, 2 * L.b - 1));
    L.nLetters = p.alphabet ? p.alphabet_size : 5;
    // With global set, the boundary row and column cost a gap; otherwise leading bases of either
    // sequence are free.
    L.global = strategy == OVERHANG_GLOBAL || strategy == OVERHANG_ALT_GLOBAL;
    L.floor = strategy == OVERHANG_LOCAL;
    L.blocks = false;
    L.prune = nullptr;
    return L;
}

// As makeLayout, but each row is widened to whole blocks of eight columns. L.b stays the requested
// band, which finish still applies to the end cell.
SWEngineBase::Layout SWEngineBase::blockLayout(const char* ref, int R, const char* alt, int A, int band,
                                               const Parameters& p, int strategy) const {
    Layout L = makeLayout(ref, R, alt, A, band, p, strategy);
    L.blocks = true;
    // A row's columns within b of the diagonal span 2b - 1, which touch at
    // most (2b - 2) / 8 + 2 blocks.
    const size_t blocks = (size_t(L.nc) + 7) / 8;
    // This is an upper bound that holds wherever the band starts within a block: b = 6 spans 11
    // columns, which from column 7 reach column 17 and so touch three blocks, and 10 / 8 + 2 = 3
    // gives 24 bytes.
    L.w = 8 * std::min(blocks, size_t((2 * L.b - 2) / 8 + 2));
    return L;
}

// The layout points at the member prune_, so an engine has one live pruned layout at a time: a
// second call overwrites the state of the first. A nonzero xdrop selects the X-drop mode, in which
// the theta argument does not steer the fill.
SWEngineBase::Layout SWEngineBase::prunedLayout(const char* ref, int R, const char* alt, int A, const Parameters& p,
                                                int strategy, int64_t theta, size_t cap, int64_t xdrop) {
    Layout L = makeLayout(ref, R, alt, A, 0, p, strategy);
    L.blocks = true;
    L.prune = &prune_;
    prune_.xdrop = xdrop;
    // X-drop: the first row's threshold from the boundary row's best cell.
    prune_.theta = xdrop ? (L.global ? p.w_open : 0) - xdrop : theta;
    prune_.top = xdrop ? 0 : bestPairScore(p);
    prune_.gapStep = xdrop ? 0 : std::max(p.w_open, p.w_extend);
    prune_.R = R;
    prune_.A = A;
    prune_.strategy = strategy;
    prune_.ar = L.ar;
    // One entry more than there are rows: row n's bytes lie from rowOff[n] up to rowOff[n + 1],
    // and an empty row has both equal.
    prune_.rowOff = grow(rowOff_, size_t(L.nr) + 1);
    prune_.runAt = grow(runAt_, size_t(L.nr) + 1);
    // Rows seldom fill more than a few runs: past four a row on average the
    // fill gives up like one past its bytes.
    prune_.filledCap = 4 * int64_t(L.nr) + 64;
    prune_.filled = grow(pruneFilled_, 2 * size_t(prune_.filledCap));
    prune_.cap = cap;
    prune_.overflow = false;
    // Runs are held as pairs of ints, hence the factor 2. The three lists share one buffer, so
    // their pointers must be set after it has grown.
    const size_t runs = 2 * ((size_t(L.nc) + 7) / 8 + 1);
    int32_t* scratch = grow(pruneScratch_, 3 * runs);
    prune_.kept = scratch;
    prune_.next = scratch + runs;
    prune_.runs = scratch + 2 * runs;
    prune_.keptRuns = prune_.nextRuns = prune_.nRuns = 0;
    return L;
}

// Columns [j0, j1) of row n in the block band. With b = 5, n = 10 and nc = 100 the band is columns
// 6 to 14, which widens to [0, 16). The fill and the backtrack both take j0 from here, since a
// row's bytes are indexed from it.
void blockBandRow(const SWEngineBase::Layout& L, int n, int& j0, int& j1) {
    assert(!L.prune);
    const int64_t lo = std::max<int64_t>(0, n - L.b + 1), hi = std::min<int64_t>(L.nc, n + L.b);
    // Once n - b + 1 reaches nc the band has passed the last column. The row is then empty, and so
    // are all rows after it.
    if (lo >= hi) {
        j0 = j1 = L.nc;
        return;
    }
    j0 = int(lo & ~int64_t(7));
    j1 = int(std::min<int64_t>(L.nc, ((hi - 1) | 7) + 1));
}

// Counts the cells filled, including those that the widening to blocks adds outside the requested
// band.
int64_t blockBandCells(const SWEngineBase::Layout& L) {
    int64_t cells = 0;
    for (int n = 0; n < L.nr; ++n) {
        int j0, j1;
        blockBandRow(L, n, j0, j1);
        cells += j1 - j0;
    }
    return cells;
}

int SWEngineBase::letterOf(const Layout& L, unsigned char base) const {
    return L.p->alphabet_index ? L.p->alphabet_index[base] : baseCodeTable[base];
}

// Lays out one row of column scores per letter, so that a fill row picks its letter once and then
// reads the scores straight along the columns. It must run after the layout is made and before any
// fill.
void SWEngineBase::buildProfile(const Layout& L) {
    const Parameters& p = *L.p;
    const int n = L.nLetters;
    const char* letters = p.alphabet ? p.alphabet : "ACGTN";
    int32_t* prof = grow(prof_, size_t(n) * L.nc);
    for (int k = 0; k < n; ++k) {
        int32_t* row = prof + size_t(k) * L.nc;
        for (int c = 0; c < L.nc; ++c) {
            unsigned char b = static_cast<unsigned char>(L.cs[c]);
            int idx = letterOf(L, b);
            if (p.w_matrix) {
                // AR: matrix[alt][ref] with k the alternative letter; RA:
                // matrix[ref][alt] with k the reference letter.
                row[c] = p.w_matrix[k * n + idx];
            } else if (L.ar) {
                // Here the column's own byte is compared, so a reference byte that is not
                // literally one of the letters mismatches in every row, whatever code it maps to.
                row[c] = letters[k] == static_cast<char>(b) ? p.w_match : p.w_mismatch;
            } else {
                // Here both sides go through the code table first, so an alternative byte counts
                // as the letter that its code stands for.
                row[c] = letters[k] == letters[idx] ? p.w_match : p.w_mismatch;
            }
        }
    }
}

// Score of the cell above column c, that is c + 1 columns against no row base. With w_open -11 and
// w_extend -1, c = 0 costs -11 and c = 2 costs -13: the opening weight already pays for the first
// base.
int32_t SWEngineBase::boundaryRow(const Layout& L, int c) const {
    if (c >= L.b) return kUnreachable;
    return L.global ? L.p->w_open + c * L.p->w_extend : 0;
}

int32_t SWEngineBase::boundaryCol(const Layout& L, int n) const {
    // Row -1 is the corner, where nothing has been consumed.
    if (n < 0) return 0;
    if (int64_t(n) + 1 >= L.b) return kUnreachable;
    return L.global ? L.p->w_open + n * L.p->w_extend : 0;
}

// Seeds the row above the matrix. The fill works in place, and a band enters one new column on the
// right per row, so the kUnreachable put here in columns b and beyond is what that new column
// finds above it.
void SWEngineBase::initRows(const Layout& L, int32_t* h, int32_t* g) const {
    for (int c = 0; c < L.nc; ++c) {
        h[c] = boundaryRow(L, c);
        g[c] = h[c] == kUnreachable ? kUnreachable : h[c] + L.p->w_open;
    }
}

namespace {
// One banded row of the scalar fill. The layout's orientation and floor are
// template arguments so that the per-cell loop carries no branch on them.
template <bool AR, bool FLOOR>
void fillRowOf(const SWEngineBase::Layout& L, int n, int j0, int j1, const int32_t* prof, int32_t& diagPrev,
               int32_t& rg, const int32_t* prevH, const int32_t* prevG, int32_t* h, int32_t* g, uint8_t* bytes,
               SWEngineBase::Cell& local) {
    // Unreachable values take part in the sums below like ordinary scores, so kUnreachable needs
    // enough room above INT32_MIN for the weights added to it.
    const int32_t open = L.p->w_open, ext = L.p->w_extend;
    for (int c = j0; c < j1; ++c) {
        const int32_t d = diagPrev + prof[c];
        // prevH and h may be the same array, so the score above is saved before h[c] is
        // overwritten. It becomes the diagonal of column c + 1.
        diagPrev = prevH[c];
        const int32_t cg = prevG[c];
        const int32_t I = AR ? cg : rg;
        const int32_t D = AR ? rg : cg;
        // Without branches: the winner is data-dependent and mispredicts.
        // Diagonal on ties, then insertion over deletion; the value is the
        // maximum either way.
        int32_t v = std::max(d, std::max(I, D));
        // Codes: 0 diagonal, 1 insertion, 2 or 3 deletion, where 3 only records that d was at
        // least I. For d = 5, I = 4, D = 6 this gives 3, and the next line leaves it since d < D.
        uint32_t code = I >= D ? 1u : 2u | uint32_t(d >= I);
        code = d >= I && d >= D ? 0u : code;
        bool floored = false;
        if (FLOOR && v <= 0) {
            v = 0;
            floored = true;
        }
        // The gap flags concern gaps leaving this cell, downward or to the right, not the one that
        // may have led into it. The next row or column reads their scores from g[c] and rg.
        const int32_t o = v + open;
        const int32_t cgx = cg + ext, rgx = rg + ext;
        // The masks overlap, so the two flags and the winner stay recoverable from four bits. An
        // insertion (1) where both gaps are opened becomes 1 ^ 7 = 6, then 6 ^ 15 = 9, and
        // kDecodeAR[9] = 0x01: both gap fields 0, move 1. The comparisons are strict, so a tie
        // extends the gap rather than opening a new one.
        if (o > cgx) code ^= 7;
        if (o > rgx) code ^= 15;
        // Sets bit 4, at which the backtrack stops before it looks at the lower bits.
        if (floored) code ^= 31;
        bytes[c - j0] = static_cast<uint8_t>(code);
        h[c] = v;
        g[c] = std::max(o, cgx);
        rg = std::max(o, rgx);
        if (FLOOR) {
            const int64_t dist = std::abs(int64_t(n) - c);
            const int64_t bd = std::abs(int64_t(local.n) - local.c);
            const int i = AR ? c : n, bi = AR ? local.c : local.n;
            // Ties go to the cell nearer the diagonal, then to the smaller reference index, so the
            // choice does not hang on which sequence forms the rows. The start value {-1, -1, 0}
            // has distance 0, so a cell scoring 0 cannot replace it and a matrix without a
            // positive score yields the empty alignment.
            if (v > local.s || (v == local.s && (dist < bd || (dist == bd && i < bi)))) {
                local.n = n;
                local.c = c;
                local.s = v;
            }
        }
    }
}
}  // namespace

// Computes one row of the exact band. The previous and current arrays may be the same, as in
// fillScalar.
void SWEngineBase::fillRow(const Layout& L, int n, const int32_t* prevH, const int32_t* prevG,
                           int32_t* h, int32_t* g, uint8_t* bytes) {
    const int32_t open = L.p->w_open;
    const int j0 = int(std::max<int64_t>(0, n - L.b + 1));
    const int j1 = int(std::min<int64_t>(L.nc, n + L.b));
    if (j0 >= j1) return;  // the band has left the matrix: no cell of this row is in it
    const int32_t* prof =
        prof_.data() + size_t(letterOf(L, static_cast<unsigned char>(L.rs[n]))) * L.nc;
    // The band's left edge moves by at most one column per row, so column j0 - 1 was filled in row
    // n - 1 and still holds that row's score. For j0 = 0 the diagonal is on the boundary column
    // instead. The empty-band return must come first, as j0 - 1 could otherwise lie past the
    // array.
    int32_t diagPrev = j0 == 0 ? boundaryCol(L, n - 1) : prevH[j0 - 1];
    // Nothing enters from the left of the band. Only a row that starts at column 0 can open a row
    // gap, from the boundary column.
    int32_t rg = kUnreachable;
    if (j0 == 0) {
        int32_t bc = boundaryCol(L, n);
        if (bc != kUnreachable) rg = bc + open;
    }
    if (L.ar)
        (L.floor ? fillRowOf<true, true> : fillRowOf<true, false>)(L, n, j0, j1, prof, diagPrev, rg, prevH, prevG,
                                                                   h, g, bytes, local_);
    else
        (L.floor ? fillRowOf<false, true> : fillRowOf<false, false>)(L, n, j0, j1, prof, diagPrev, rg, prevH,
                                                                     prevG, h, g, bytes, local_);
}

// Fills the matrix keeping a single row of scores. What survives for finish is the last row in h,
// the last column in last, and a byte per cell for the backtrack.
void SWEngineBase::fillScalar(const Layout& L) {
    int32_t* h = grow(hRow_, size_t(L.nc));
    int32_t* g = grow(gRow_, size_t(L.nc));
    int32_t* last = grow(lastCol_, size_t(L.nr));
    uint8_t* bytes = backtrackBytes(size_t(L.nr) * L.w);
    initRows(L, h, g);
    local_ = {-1, -1, 0};
    for (int n = 0; n < L.nr; ++n) {
        fillRow(L, n, h, g, h, g, bytes + size_t(n) * L.w);
        // Rows past the band's lower end never write the last column.
        last[n] = std::abs(int64_t(L.nc) - 1 - n) < L.b ? h[L.nc - 1] : kUnreachable;
    }
}

// Fills the block band. Cells just outside it are given scores that some real path can reach, not
// kUnreachable, so a path may appear to come from outside; the backtrack then meets a cell without
// a byte and returns kOffBand.
void SWEngineBase::fillBlockBand(const Layout& L) {
    const int nc = L.nc;
    const int32_t open = L.p->w_open, ext = L.p->w_extend;
    int32_t* h = grow(hRow_, size_t(nc));
    int32_t* g = grow(gRow_, size_t(nc));
    int32_t* last = grow(lastCol_, size_t(L.nr));
    uint8_t* bytes = backtrackBytes(size_t(L.nr) * L.w + 16);
    // The boundary row is whole: every column of row -1 is live.
    for (int c = 0; c < nc; ++c) {
        h[c] = L.global ? open + c * ext : 0;
        g[c] = h[c] + open;
    }
    int pj0 = 0, pj1 = nc;
    int32_t low = 0;  // a real path's score at (n, j0 - 1), left of the band
    local_ = {-1, -1, 0};
    for (int n = 0; n < L.nr; ++n) {
        int j0, j1;
        blockBandRow(L, n, j0, j1);
        last[n] = kUnreachable;
        if (j0 >= j1) continue;
        int32_t diag, rg;
        if (j0 == 0) {
            diag = n == 0 || !L.global ? 0 : open + (n - 1) * ext;
            rg = (L.global ? open + n * ext : 0) + open;
        } else {
            // Column j0 - 1 was in the band in row n - 1 when the band moved
            // on a block here; otherwise it is the column below a lower bound.
            if (j0 > pj0) {
                diag = h[j0 - 1];
                low = diag + open;
            } else {
                // No block was left behind in this row, so the path to the left of the band is
                // taken one row further down at the price of another opening. With open -11 and a
                // score of 40 when the band moved on, low runs 29, 18, 7 over the following rows.
                diag = low;
                low += open;
            }
            rg = low + open;
        }
        const int32_t* prof =
            prof_.data() + size_t(letterOf(L, static_cast<unsigned char>(L.rs[n]))) * nc;
        const size_t off = size_t(n) * L.w;
        for (int c = j0; c < j1; c += 8) {
            const int e = c + 8 < nc ? c + 8 : nc;
            // Row n - 1 did not fill this block, so h and g still hold the boundary row's values
            // there and must be replaced before the row is computed.
            if (c >= pj1) {
                // Entering the band: the row above continued by a gap from
                // its last cell (diag holds column c - 1 of that row).
                const int32_t first = diag + (c == pj1 ? open : ext);
                for (int x = c; x < e; ++x) {
                    h[x] = first + (x - c) * ext;
                    g[x] = h[x] + open;
                }
            }
            (L.ar ? fillRowOf<true, false> : fillRowOf<false, false>)(L, n, c, e, prof, diag, rg, h, g, h, g,
                                                                      bytes + off + (c - j0), local_);
        }
        if (j1 == nc) last[n] = h[nc - 1];
        pj0 = j0;
        pj1 = j1;
    }
}

// Fills only blocks that may still matter, packing their bytes one after another. A block computed
// in this row is kept for the next one if its best score can still reach theta. The fill gives up
// by setting P.overflow, after which its rows and offsets are incomplete and must not be used.
void SWEngineBase::fillPruned(const Layout& L) {
    const int nc = L.nc, K = (nc + 7) / 8;
    const int32_t open = L.p->w_open, ext = L.p->w_extend;
    Prune& P = *L.prune;
    int32_t* h = grow(hRow_, size_t(nc));
    int32_t* g = grow(gRow_, size_t(nc));
    int32_t* last = grow(lastCol_, size_t(L.nr));
    uint8_t* bytes = backtrackBytes(P.cap + 16, false);
    for (int c = 0; c < nc; ++c) {
        h[c] = L.global ? open + c * ext : 0;
        g[c] = h[c] + open;
    }
    pruneBoundary(P, L.nr, nc, L.global, open, ext);
    P.rowOff[0] = 0;
    P.runAt[0] = 0;
    local_ = {-1, -1, 0};
    int64_t rowBest = INT64_MIN;  // X-drop: the best score of the last row filled
    for (int n = 0; n < L.nr; ++n) {
        // The threshold follows the last row that was filled: a best of 50 with an xdrop of 20
        // gives 30. The first filled row uses the value that prunedLayout set.
        if (P.xdrop && rowBest > INT64_MIN) P.theta = rowBest - P.xdrop;
        last[n] = kUnreachable;
        // Start the row as empty, so that a row skipped below leaves consistent offsets for the
        // rows after it.
        P.rowOff[n + 1] = P.rowOff[n];
        P.runAt[n + 1] = P.runAt[n];
        if (!pruneRowRuns(P, K, pruneLeft(P, n, L.global, open, ext))) {
            pruneNextRow(P);
            continue;
        }
        const int32_t* prof = prof_.data() + size_t(letterOf(L, static_cast<unsigned char>(L.rs[n]))) * nc;
        const PruneRowSuffix suffix = pruneRowSuffix(P, n, L.nr, nc);
        int run = 0, end = P.runs[1], lastK = P.runs[0];
        bool cont = false;
        int32_t diag = 0, rg = 0;
        int64_t rowMax = INT64_MIN;
        PruneRow row;
        pruneRowStart(P, row, n);
        for (int k = P.runs[0]; k >= 0; k = pruneNextBlock(P, suffix, nc, K, k, rg, run, end, cont)) {
            const int c = 8 * k, e = c + 8 < nc ? c + 8 : nc;
            int same;
            const bool above = pruneAbove(P, row, k, K, same);
            const int64_t at = pruneTake(P, row, n, k, k, nc);
            if (at < 0) {
                P.overflow = true;
                return;
            }
            // A run's first block takes the boundary column, or nothing from
            // the left; a block the row above did not fill, nothing from it.
            if (!cont) {
                diag = k == 0 ? (n == 0 || !L.global ? 0 : open + (n - 1) * ext) : kUnreachable;
                rg = k == 0 ? (L.global ? open + n * ext : 0) + open : kUnreachable;
            }
            // The arrays are reused from row to row, so such a block still holds the scores of
            // some earlier row.
            if (!above)
                for (int x = c; x < e; ++x) h[x] = g[x] = kUnreachable;
            (L.ar ? fillRowOf<true, false> : fillRowOf<false, false>)(L, n, c, e, prof, diag, rg, h, g, h, g,
                                                                      bytes + at, local_);
            int32_t best = h[c];
            for (int x = c + 1; x < e; ++x) best = std::max(best, h[x]);
            // The sum is taken in 64 bits because theta may be as low as INT64_MIN. With a best of
            // 30, a suffix bound of 25 and theta 60, the block is dropped, as 55 cannot reach 60.
            if (int64_t(best) + suffix.over(c, e - 1) >= P.theta) pruneKeep(P, k);
            if (P.xdrop && best > rowMax) rowMax = best;
            lastK = k;
        }
        // Otherwise the last column was not computed in this row, and its entry stays
        // kUnreachable.
        if (lastK == K - 1) last[n] = h[nc - 1];
        if (rowMax > INT64_MIN) rowBest = rowMax;
        if (!pruneRowEnd(P, row, n)) {
            P.overflow = true;
            return;
        }
        pruneNextRow(P);
    }
    // finish reads h as the last row, but blocks which that row did not fill still hold older
    // scores at this point.
    prunedLastRow(P, L.nr - 1, nc, h);
}

// General form for any engine: align in the band, then drop the result if its score does not
// exceed leave. A negative ref_end is taken to mean that no alignment was found.
bool SWEngine::alignInBand(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                           int alt_len, int band, const Parameters& param, int strategy, int64_t leave,
                           int32_t& best, int64_t& cells) {
    alignBanded(result, ref, ref_len, alt, alt_len, band, param, strategy);
    // Counts from the sizes alone: lengths 300 and 100 with band 10 give 300 * min(100, 19) = 5700
    // cells.
    cells += int64_t(std::max(ref_len, alt_len)) * std::min<int64_t>(std::min(ref_len, alt_len), 2 * int64_t(band) - 1);
    best = result.ref_end < 0 ? kUnreachable : result.score;
    if (result.ref_end >= 0 && result.score > leave) return true;
    // A rejected alignment must not remain visible to the caller, so both the operators and the
    // fields are cleared.
    result.cigar->clear();
    result.reset();
    return false;
}

namespace {
// The `leave` of a pruned fill's finish: ends scoring below theta are not taken.
int64_t belowTheta(int64_t theta) { return theta == INT64_MIN ? INT64_MIN : theta - 1; }
// A path scoring theta or more that the backtrack could not follow through
// the kept cells (never, when theta is no more than the unbanded best) is no
// proof that none does.
int prunedOutcome(bool taken, int32_t best, int64_t theta) {
    // With theta 50, an alignment not taken is kPrunedBelow at a best of 40, which tells the
    // caller that none reaches 50, but kPrunedNone at a best of 60, which tells nothing.
    return taken ? kPrunedTaken : best >= theta ? kPrunedNone : kPrunedBelow;
}
}  // namespace

// An engine without a pruned fill answers kPrunedNone, the same as for an overflow: no conclusion
// either way. The result and the cell count are left alone.
int SWEngine::alignPruned(SWPairwiseAlignmentResult&, const char*, int, const char*, int, const Parameters&, int,
                         int64_t, size_t, int64_t&, int32_t& best, int64_t) {
    best = kUnreachable;
    return kPrunedNone;
}

int SWEngineBase::alignPruned(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                              int alt_len, const Parameters& param, int strategy, int64_t theta, size_t cap,
                              int64_t& cells, int32_t& best, int64_t xdrop) {
    checkScoreRange(ref_len, alt_len, param);
    const Layout L = prunedLayout(ref, ref_len, alt, alt_len, param, strategy, theta, cap, xdrop);
    assert(!L.floor);
    buildProfile(L);
    fillPruned(L);
    // After an overflow rowOff is incomplete, so the whole buffer is counted as written.
    noteWritten(prune_.overflow ? cap + 16 : size_t(prune_.rowOff[L.nr]));
    best = kUnreachable;
    // Leaves before cells is raised and before finish could read the unfinished rows.
    if (prune_.overflow) return kPrunedNone;
    cells += prune_.rowOff[L.nr];
    return prunedOutcome(finish(result, L, hRow_.data(), lastCol_.data(), bytes_.get(), belowTheta(theta), &best),
                         best, theta);
}

bool SWEngineBase::alignInBand(SWPairwiseAlignmentResult& result, const char* ref, int ref_len, const char* alt,
                               int alt_len, int band, const Parameters& param, int strategy, int64_t leave,
                               int32_t& best, int64_t& cells) {
    checkScoreRange(ref_len, alt_len, param);
    const Layout L = blockLayout(ref, ref_len, alt, alt_len, band, param, strategy);
    assert(!L.floor);
    buildProfile(L);
    fillBlockBand(L);
    cells += blockBandCells(L);
    return finish(result, L, hRow_.data(), lastCol_.data(), bytes_.get(), leave, &best);
}

// The outcome of finish is not passed on: if no path ends inside the band, the score and end
// fields of result keep what the caller put there.
void SWEngineBase::alignBanded(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                               const char* alt, int alt_len, int band, const Parameters& param,
                               int strategy) {
    checkScoreRange(ref_len, alt_len, param);
    Layout L = makeLayout(ref, ref_len, alt, alt_len, band, param, strategy);
    buildProfile(L);
    fillScalar(L);
    finish(result, L, hRow_.data(), lastCol_.data(), bytes_.get());
}

void SWEngineBase::alignFull(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                             const char* alt, int alt_len, const Parameters& param,
                             int strategy) {
    alignBanded(result, ref, ref_len, alt, alt_len, 0, param, strategy);
}

void SWEngineBase::alignVector(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                               const char* alt, int alt_len, const Parameters& param,
                               int strategy, std::vector<uint8_t>& work, int& fallbacks) {
    checkScoreRange(ref_len, alt_len, param);
    Layout L = makeLayout(ref, ref_len, alt, alt_len, 0, param, strategy);
    buildProfile(L);
    int32_t* last = grow(hRow_, size_t(L.nc));
    int32_t* lastCol = grow(lastCol_, size_t(L.nr));
    // The kernel stores whole blocks of eight bytes.
    uint8_t* bytes = backtrackBytes(size_t(L.nr) * L.w + 16);
    uint8_t* w = grow(work, neonWorkSize(L.nc, L.nLetters));
    local_ = {-1, -1, 0};
    // The kernel may decline. fillScalar starts again from the boundary and resets local_, so
    // nothing that the kernel wrote matters.
    if (!neonFill(L, prof_.data(), w, last, lastCol, bytes, &local_)) {
        ++fallbacks;
        fillScalar(L);
    }
    // The buffers are taken from the members again, since the scalar fill grows them itself and
    // the local pointers could be stale.
    finish(result, L, hRow_.data(), lastCol_.data(), bytes_.get());
}

// Picks the end cell by strategy, rejects it if it is off the band or scores no more than leave,
// then walks back to the start. ei and ej are DP coordinates, counting bases used, so matrix cell
// (n, c) is one less in each.
bool SWEngineBase::finish(SWPairwiseAlignmentResult& result, const Layout& L,
                          const int32_t* lastRow, const int32_t* lastCol, const uint8_t* bytes, int64_t leave,
                          int32_t* best) {
    const int R = L.ar ? L.nc : L.nr;
    const int A = L.ar ? L.nr : L.nc;
    const int64_t b = L.b;
    const int nLast = L.nr - 1;
    auto lastRowAt = [&](int c) -> int32_t {
        // The row array was filled in place, so columns outside the last row's band hold scores of
        // earlier rows.
        return std::abs(int64_t(nLast) - c) < b ? lastRow[c] : kUnreachable;
    };
    // Scores of the DP column A (alternative used up) and row R (reference used up).
    auto colA = [&](int i) -> int32_t {
        if (L.ar) {
            if (i == 0)
                return A <= b ? (L.global ? L.p->w_open + (A - 1) * L.p->w_extend : 0)
                              : kUnreachable;
            return lastRowAt(i - 1);
        }
        return i == 0 ? boundaryRow(L, A - 1) : lastCol[i - 1];
    };
    auto rowR = [&](int j) -> int32_t {
        if (L.ar) return j == 0 ? boundaryRow(L, R - 1) : lastCol[j - 1];
        return j == 0 ? boundaryCol(L, R - 1) : lastRowAt(j - 1);
    };
    int ei, ej;
    int32_t score;
    if (L.floor) {
        if (L.ar) {
            ei = local_.c + 1;
            ej = local_.n + 1;
        } else {
            ei = local_.n + 1;
            ej = local_.c + 1;
        }
        score = local_.s;
    } else if (L.strategy == OVERHANG_GLOBAL) {
        // A global alignment must use up both sequences, so there is just one candidate.
        ei = R;
        ej = A;
        score = colA(R);
    } else {
        ej = A;
        ei = 0;
        score = kUnreachable;
        for (int i = 0; i <= R; ++i) {
            int32_t v = colA(i);
            // Accepting equality while i rises makes the largest reference end win among equal
            // scores.
            if (v >= score) {
                score = v;
                ei = i;
            }
        }
        if (L.strategy == OVERHANG_CLIP || L.strategy == OVERHANG_MATCH) {
            int64_t bd = std::abs(int64_t(ei) - ej);
            for (int j = L.ar ? 0 : 1; j <= A; ++j) {
                int32_t v = rowR(j);
                int64_t d = std::abs(int64_t(R) - j);
                // Ending on the used-up reference wins a tie only if it is nearer the diagonal.
                // With R = 95, A = 100 and an end at (90, 100), an equal score at j = 92 has
                // distance 3 against 10 and is taken, which leaves 8 alternative bases over.
                if (v > score || (v == score && d < bd)) {
                    score = v;
                    bd = d;
                    ei = R;
                    ej = j;
                }
            }
        } else {
            assert(L.strategy == OVERHANG_ALT_GLOBAL);
        }
    }
    // Reported even when the alignment is refused below, so the caller can tell a score that was
    // too low from a path that could not be followed.
    if (best) *best = std::abs(int64_t(ei) - ej) >= b ? kUnreachable : score;
    if (std::abs(int64_t(ei) - ej) >= b || score <= leave) return false;

    Cigar& cigar = *result.cigar;
    // Operators are gathered from the end of the alignment towards its start, so the trailing clip
    // goes in first and the list is reversed later. Under OVERHANG_MATCH no operator covers the
    // tail; alt_end shows where it begins.
    if (L.strategy != OVERHANG_MATCH && ej < A) cigar.add(uint32_t(A - ej), CigarOperator::S);
    int offset = L.ar ? backtrack(cigar, L, ej - 1, ei - 1, bytes)
                      : backtrack(cigar, L, ei - 1, ej - 1, bytes);
    // The score fields are not written yet, so only the partly built cigar has to be undone.
    if (offset == kOffBand) {
        cigar.clear();
        return false;
    }
    std::reverse(cigar.begin(), cigar.end());
    result.score = score;
    result.alignment_offset = offset;
    result.ref_end = ei;
    result.alt_end = ej;
    return true;
}

// Follows the bytes from cell (n, c) to the boundary or a floored cell, adding one operator per
// step, and returns the alignment offset. state is the move that led to the current cell: in a gap
// state the cell's gap field decides whether that gap goes on or was opened here.
int SWEngineBase::backtrack(Cigar& cigar, const Layout& L, int n, int c, const uint8_t* bytes,
                            int state) const {
    const uint8_t* table = L.ar ? kDecodeAR : kDecodeRA;
    // Operators of moves 0, 1 (column gap), 2 (row gap).
    const uint32_t ops[3] = {CigarOperator::M, L.ar ? CigarOperator::I : CigarOperator::D,
                             L.ar ? CigarOperator::D : CigarOperator::I};
    const bool dbg = swDebug() != 0;
    while (n >= 0 && c >= 0) {
        int64_t j0, j1;
        size_t row = size_t(n) * L.w;
        // Each layout stores rows differently, and the index must match the fill that wrote them.
        // prunedByte gives the place of the single cell, so j0 = c makes the column term zero.
        if (L.prune) {
            const int64_t at = prunedByte(*L.prune, n, c, L.nc);
            if (at < 0) return kOffBand;
            row = size_t(at);
            j0 = c;
            j1 = c + 1;
        } else if (L.blocks) {
            int b0, b1;
            blockBandRow(L, n, b0, b1);
            // Possible because scores just outside the block band are estimates that a path may
            // have used. In the plain band those cells are unreachable, hence a mere assert
            // further down.
            if (c < b0 || c >= b1) return kOffBand;
            j0 = b0;
            j1 = b1;
        } else {
            j0 = std::max<int64_t>(0, n - L.b + 1);
            j1 = std::min<int64_t>(L.nc, n + L.b);
        }
        assert(c >= j0 && c < j1);
        const uint8_t byte = bytes[row + size_t(c - j0)];
        if (byte & 16) break;
        const uint8_t e = table[byte & 15];
        if (dbg) {
            const char* l = "MID.";
            fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", n, c, state, l[(e >> 4) & 3],
                    l[(e >> 2) & 3], l[e & 3]);
        }
        int move = (e >> (2 * state)) & 3;
        // Byte 0x24 in state 1 has gap field 1, so the column gap goes on. Byte 0x02 has gap field
        // 0: the gap began here, and the match-state move 2 is taken in the same step, since no
        // operator belongs to the change of state itself.
        if (state != 0 && move == 0) move = e & 3;
        cigar.add(1, ops[move]);
        if (move == 0) {
            --n;
            --c;
        } else if (move == 1) {
            --n;
        } else {
            --c;
        }
        state = move;
    }
    // Remaining bases in DP-matrix terms: i over the reference, j over the alternative.
    const int i = L.ar ? c + 1 : n + 1;
    const int j = L.ar ? n + 1 : c + 1;
    switch (L.strategy) {
        case OVERHANG_GLOBAL:
        case OVERHANG_ALT_GLOBAL:
            // The walk ended on the boundary, so at most one of i and j is positive, and those
            // bases form a leading gap that the boundary scores have already charged.
            if (i > 0)
                cigar.add(uint32_t(i), CigarOperator::D);
            else if (j > 0)
                cigar.add(uint32_t(j), CigarOperator::I);
            return 0;
        case OVERHANG_MATCH:
            // Leading alternative bases count as aligned before the reference start, so the offset
            // can be negative: i = 0 and j = 3 gives -3.
            if (j > 0) cigar.add(uint32_t(j), CigarOperator::M);
            return i - j;
        default:
            // Leading alternative bases are clipped, while leading reference bases only move the
            // start. After a floored stop both i and j may be positive.
            if (j > 0) cigar.add(uint32_t(j), CigarOperator::S);
            return i;
    }
}

// ---------------------------------------------------------------------------
// Stored reference.

void SWEngineRA::alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                             int split_hint) {
    checkStoredLength(alt_len, max_alt_len_);
    alignFull(result, ref_, ref_len_, alt, alt_len, *param_, strategy_);
}

// ---------------------------------------------------------------------------
// Vector engines.

template <class Base>
void SWEngineNeonOf<Base>::alignFull(SWPairwiseAlignmentResult& result, const char* ref,
                                     int ref_len, const char* alt, int alt_len,
                                     const Parameters& param, int strategy) {
    this->alignVector(result, ref, ref_len, alt, alt_len, param, strategy, work_, fallbacks_);
}

// A positive band goes to the scalar fill of Base and does not use the vector kernel.
template <class Base>
void SWEngineNeonOf<Base>::alignBanded(SWPairwiseAlignmentResult& result, const char* ref,
                                       int ref_len, const char* alt, int alt_len, int band,
                                       const Parameters& param, int strategy) {
    // Band 0 is the unbanded alignment, which the kernel gives exactly.
    if (band <= 0)
        alignFull(result, ref, ref_len, alt, alt_len, param, strategy);
    else
        Base::alignBanded(result, ref, ref_len, alt, alt_len, band, param, strategy);
}

// Same contract as the scalar alignInBand, with the kernel tried first. Members of the base need
// this-> because Base is a template parameter.
template <class Base>
bool SWEngineNeonOf<Base>::alignInBand(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                       const char* alt, int alt_len, int band, const Parameters& param,
                                       int strategy, int64_t leave, int32_t& best, int64_t& cells) {
    checkScoreRange(ref_len, alt_len, param);
    const SWEngineBase::Layout L = this->blockLayout(ref, ref_len, alt, alt_len, band, param, strategy);
    assert(!L.floor);
    this->buildProfile(L);
    int32_t* last = this->grow(this->hRow_, size_t(L.nc));
    int32_t* lastCol = this->grow(this->lastCol_, size_t(L.nr));
    // The kernel stores whole blocks of eight bytes.
    uint8_t* bytes = this->backtrackBytes(size_t(L.nr) * L.w + 16);
    uint8_t* w = this->grow(work_, neonWorkSize(L.nc, L.nLetters));
    this->local_ = {-1, -1, 0};
    if (!neonFill(L, this->prof_.data(), w, last, lastCol, bytes, &this->local_)) {
        ++fallbacks_;
        this->fillBlockBand(L);
    }
    cells += blockBandCells(L);
    return this->finish(result, L, this->hRow_.data(), this->lastCol_.data(), this->bytes_.get(), leave, &best);
}

// Follows the scalar alignPruned step by step. The kernel and the fallback share prune_, so the
// checks after the fill serve both.
template <class Base>
int SWEngineNeonOf<Base>::alignPruned(SWPairwiseAlignmentResult& result, const char* ref, int ref_len,
                                      const char* alt, int alt_len, const Parameters& param, int strategy,
                                      int64_t theta, size_t cap, int64_t& cells, int32_t& best, int64_t xdrop) {
    checkScoreRange(ref_len, alt_len, param);
    const SWEngineBase::Layout L =
        this->prunedLayout(ref, ref_len, alt, alt_len, param, strategy, theta, cap, xdrop);
    assert(!L.floor);
    this->buildProfile(L);
    int32_t* last = this->grow(this->hRow_, size_t(L.nc));
    int32_t* lastCol = this->grow(this->lastCol_, size_t(L.nr));
    uint8_t* bytes = this->backtrackBytes(cap + 16, false);
    uint8_t* w = this->grow(work_, neonWorkSize(L.nc, L.nLetters));
    this->local_ = {-1, -1, 0};
    if (!neonFill(L, this->prof_.data(), w, last, lastCol, bytes, &this->local_)) {
        ++fallbacks_;
        // fillPruned only ever sets this flag, so a value left by the declined kernel would
        // discard a good scalar fill.
        this->prune_.overflow = false;
        this->fillPruned(L);
    }
    this->noteWritten(this->prune_.overflow ? cap + 16 : size_t(this->prune_.rowOff[L.nr]));
    best = kUnreachable;
    if (this->prune_.overflow) return kPrunedNone;
    cells += this->prune_.rowOff[L.nr];
    return prunedOutcome(this->finish(result, L, this->hRow_.data(), this->lastCol_.data(), this->bytes_.get(),
                                      belowTheta(theta), &best),
                         best, theta);
}

// The member definitions are in this source file, so the engines used elsewhere must be
// instantiated here. Another Base needs its own line.
template class SWEngineNeonOf<SWEngineRA>;
template class SWEngineNeonOf<SWEngineAR>;

// Aligns against the stored reference, parameters and strategy, which must be in place beforehand.
// The length check comes before any buffer is sized from alt_len.
void SWEngineRANEON::alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                                 int split_hint) {
    checkStoredLength(alt_len, max_alt_len_);
    alignFull(result, ref_, ref_len_, alt, alt_len, *param_, strategy_);
}

}  // namespace SMITHWATERMAN
