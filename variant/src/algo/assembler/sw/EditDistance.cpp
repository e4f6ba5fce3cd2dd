#include "algo/assembler/sw/EditDistance.h"

#include <algorithm>

namespace SMITHWATERMAN {

namespace {

// One text column over one word of pattern rows: pv, mv hold the rows'
// vertical score steps (+1, -1), eq the rows matching the text's base, hin
// the step entering the word's first row from the row above (-1, 0, +1).
// Returns the step leaving its last row; *ph, *mh the horizontal steps of its
// rows before the shift, for a row inside the word.
inline int advance(uint64_t& pv, uint64_t& mv, uint64_t eq, int hin, uint64_t& ph, uint64_t& mh) {
    const uint64_t hinNeg = hin < 0 ? 1 : 0;
    const uint64_t xv = eq | mv;
    eq |= hinNeg;
    const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    ph = mv | ~(xh | pv);
    mh = pv & xh;
    const int hout = int(ph >> 63) - int(mh >> 63);
    uint64_t phs = ph << 1, mhs = mh << 1;
    mhs |= hinNeg;
    phs |= hin > 0 ? 1 : 0;
    pv = mhs | ~(xv | phs);
    mv = phs & xv;
    return hout;
}

}  // namespace

bool editsWithin(const char* pattern, int m, const char* text, int n, bool global, int64_t limit,
                 EditScratch& s) {
    if (limit < 0) return false;
    if (m == 0) return !global || n <= limit;
    if (global && std::abs(int64_t(m) - n) > limit) return false;
    if (!global && m <= limit) return true;  // every base inserted
    const int W = (m + 63) / 64, lastBit = (m - 1) % 64;
    // A slot of W words per distinct pattern base: the rows it matches.
    s.slot.assign(256, -1);
    int slots = 0;
    for (int i = 0; i < m; ++i) {
        int16_t& k = s.slot[static_cast<unsigned char>(pattern[i])];
        if (k < 0) k = int16_t(slots++);
    }
    s.peq.assign(size_t(slots + 1) * W, 0);  // the last slot: bases the pattern lacks
    for (int i = 0; i < m; ++i) {
        const size_t k = size_t(s.slot[static_cast<unsigned char>(pattern[i])]);
        s.peq[k * W + size_t(i / 64)] |= uint64_t(1) << (i % 64);
    }
    // Column 0: row i scores i, every vertical step +1; score[w] is the
    // score of word w's last row. Only words 0 to y can hold a score of
    // limit or less (the cut-off of Ukkonen, by words): a score never falls
    // by more than one a row, nor along a path, so a word whose last row
    // scores limit + 64 or more holds none, nor do the words below it.
    s.pv.assign(size_t(W), ~uint64_t(0));
    s.mv.assign(size_t(W), 0);
    s.score.resize(size_t(W));
    for (int w = 0; w < W; ++w) s.score[size_t(w)] = 64 * int64_t(w + 1);
    int y = int(std::min<int64_t>(W, (limit + 64) / 64)) - 1;
    const uint64_t below = lastBit == 63 ? 0 : ~uint64_t(0) << (lastBit + 1);
    uint64_t ph = 0, mh = 0;
    // End to end, row i of column j scores j - i or more: words 0 to f - 1
    // hold no score of limit or less from here on. The rows above word f are
    // then taken to rise by 1 a column, no lower than they are, which leaves
    // every score of limit or less as it is: its path crossed them before.
    int f = 0;
    for (int j = 0; j < n; ++j) {
        const int16_t k = s.slot[static_cast<unsigned char>(text[j])];
        const uint64_t* eq = s.peq.data() + size_t(k < 0 ? slots : k) * W;
        if (global)
            while (f < y && 64 * int64_t(f + 1) < int64_t(j + 1) - limit) ++f;
        // Row 0: free ends score 0 everywhere, a global one j + 1.
        int h = global ? 1 : 0;
        for (int w = f; w <= y; ++w) {
            h = advance(s.pv[size_t(w)], s.mv[size_t(w)], eq[w], h, ph, mh);
            s.score[size_t(w)] += h;
        }
        if (y < W - 1 && s.score[size_t(y)] - h <= limit && ((eq[y + 1] & 1) || h < 0)) {
            // The word below may now hold a low score: its column so far as
            // if every step were +1 (scores above limit stay above it).
            ++y;
            s.pv[size_t(y)] = ~uint64_t(0);
            s.mv[size_t(y)] = 0;
            const int64_t before = s.score[size_t(y - 1)] - h + 64;
            h = advance(s.pv[size_t(y)], s.mv[size_t(y)], eq[y], h, ph, mh);
            s.score[size_t(y)] = before + h;
        } else {
            // With free ends row 1 scores at most 1: word 0 stays.
            while (y >= (global ? 0 : 1) && s.score[size_t(y)] >= limit + 64) --y;
        }
        if (y < f) return false;  // global: every path passes this column
        if (y == W - 1) {
            // Row m: the last word's last row less the steps below row m.
            const int64_t last = s.score[size_t(W - 1)] - __builtin_popcountll(s.pv[size_t(W - 1)] & below) +
                                 __builtin_popcountll(s.mv[size_t(W - 1)] & below);
            if (!global && last <= limit) return true;
            if (global && j == n - 1) return last <= limit;
        }
    }
    return false;
}

}  // namespace SMITHWATERMAN
