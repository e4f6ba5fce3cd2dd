// Alternate-path and prefix aligners.
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/sw/SWEngine.h"
#include "algo/assembler/sw/SmithWaterman.h"

namespace SMITHWATERMAN {

// Full matrices; a move is 0 (diagonal), -k (insertion of k) or +k (deletion
// of k). Whether a move was one of several equally scoring choices is kept in
// its own byte, so gap lengths of any size decode unambiguously.
void SWPairwiseAlignmentWithAlterPath::align(OVERHANG_STRATEGY strategy,
                                             SWPairwiseAlignmentResult& result, const char* ref,
                                             int R, const char* alt, int A,
                                             const Parameters& p) {
    assert(R > 0);
    assert(A > 0);
    checkScoreRange(R, A, p);
    result.flags[0] = 0;
    const bool local = strategy == OVERHANG_LOCAL;
    const bool global = strategy == OVERHANG_GLOBAL || strategy == OVERHANG_ALT_GLOBAL;
    const size_t W = size_t(A) + 1;
    const size_t cells = (size_t(R) + 1) * W;
    // The buffers only grow, so a call may find old values in them. H needs no clearing because
    // the boundary loops and the fill write each of its cells, while the moves and marks are
    // zeroed below since the fill skips the boundary and sets marks only on ties.
    if (h_.size() < cells) h_.resize(cells);
    if (moves_.size() < cells) moves_.resize(cells);
    if (marks_.size() < cells) marks_.resize(cells);
    if (delBest_.size() < W) delBest_.resize(W);
    if (delLen_.size() < W) delLen_.resize(W);
    int32_t* H = h_.data();
    int32_t* M = moves_.data();
    uint8_t* K = marks_.data();
    memset(M, 0, cells * sizeof(int32_t));
    memset(K, 0, cells);
    const int32_t open = p.w_open, ext = p.w_extend;
    const int n = p.alphabet ? p.alphabet_size : 5;
    // With both ends scored, the boundary is one long gap: open -6 and extend -1 give 0, -6, -7,
    // -8. The other strategies start anywhere on it at no cost.
    for (int j = 0; j <= A; ++j) H[j] = (global && j > 0) ? open + (j - 1) * ext : 0;
    for (int i = 1; i <= R; ++i) H[size_t(i) * W] = (global) ? open + (i - 1) * ext : 0;
    for (int j = 0; j <= A; ++j) {
        delBest_[j] = kUnreachable;
        delLen_[j] = 0;
    }
    for (int i = 1; i <= R; ++i) {
        // The insertion run belongs to one row and restarts here. Deletion runs go down the
        // columns, so delBest_ and delLen_ carry over from row to row.
        int32_t insBest = kUnreachable, insLen = 0;
        const unsigned char r = static_cast<unsigned char>(ref[i - 1]);
        int32_t* row = H + size_t(i) * W;
        const int32_t* up = row - W;
        for (int j = 1; j <= A; ++j) {
            const unsigned char a = static_cast<unsigned char>(alt[j - 1]);
            // Matrix rows follow the reference base: with n = 5, reference index 2 and alternative
            // index 3 read entry 13.
            const int32_t s = p.w_matrix ? p.w_matrix[p.alphabet_index[r] * n + p.alphabet_index[a]]
                                         : (r == a ? p.w_match : p.w_mismatch);
            const int32_t diag = up[j - 1] + s;
            stepGap(up[j], open, ext, delBest_[j], delLen_[j]);
            stepGap(row[j - 1], open, ext, insBest, insLen);
            const int32_t gap = std::max(insBest, delBest_[j]);
            const size_t at = size_t(i) * W + j;
            int32_t v;
            // Ties go to the diagonal first, then the insertion, then the deletion. Changing >= to
            // > here would change which of several equal paths is reported.
            if (diag >= insBest && diag >= delBest_[j]) {
                v = diag;
                M[at] = 0;
                // The mark records that a gap scored the same as the diagonal taken. Local
                // alignments are never marked.
                if (!local && diag == gap) K[at] = 1;
            } else if (insBest >= delBest_[j]) {
                v = insBest;
                M[at] = -insLen;
                if (!local && insBest == delBest_[j]) K[at] = 1;
            } else {
                v = delBest_[j];
                M[at] = delLen_[j];
            }
            // Only the score is floored; the recorded move stays as chosen above.
            if (local && v < 0) v = 0;
            row[j] = v;
        }
    }

    int ei, ej;
    findEndCell(H, W, R, A, strategy, ei, ej);
    traceBack(result, H, M, K, W, A, ei, ej, strategy, false, false);
}

// ---------------------------------------------------------------------------

bool SWPairwiseAlignmentPrefix::prependMatch(Cigar& cigar, int p, const char* ref,
                                             const char* alt) {
    // The first gap can slide one base left when the last prefix base of one sequence equals the
    // last gap base of the other. For ref CA, alt CAA, p = 2 and a leading 1I, ref[1] equals
    // alt[2], so 1M1I1M scores the same as 2M1I and the result is true.
    bool shift = false;
    if (p > 0 && !cigar.empty()) {
        const uint32_t op = Cigar::getOp(cigar.front()), k = Cigar::getLength(cigar.front());
        if (op == CigarOperator::I) shift = ref[p - 1] == alt[p - 1 + k];
        if (op == CigarOperator::D) shift = alt[p - 1] == ref[p - 1 + k];
    }
    if (p <= 0) return shift;
    // The length sits above the four operation bits, so adding p << 4 lengthens a leading M
    // without touching its code.
    if (!cigar.empty() && Cigar::getOp(cigar.front()) == CigarOperator::M)
        cigar.front() += uint32_t(p) << 4;
    else
        cigar.insert(cigar.begin(), Cigar::make(uint32_t(p), CigarOperator::M));
    return shift;
}

bool SWPairwiseAlignmentPrefix::appendMatch(Cigar& cigar, int k, const char* ref, int R,
                                            const char* alt, int A) {
    // The mirror of prependMatch: the first gap base is compared with the first suffix base, to
    // see whether the gap can slide right. This must be read before the add below, while the gap
    // is still the last operation.
    bool shift = false;
    if (k > 0 && !cigar.empty()) {
        const uint32_t op = Cigar::getOp(cigar.back()), L = Cigar::getLength(cigar.back());
        if (op == CigarOperator::I) shift = ref[R - k] == alt[A - k - int(L)];
        if (op == CigarOperator::D) shift = alt[A - k] == ref[R - k - int(L)];
    }
    if (k > 0) cigar.add(uint32_t(k), CigarOperator::M);
    return shift;
}

void SWPairwiseAlignmentPrefix::inner(OVERHANG_STRATEGY s, SWPairwiseAlignmentResult& r,
                                      const char* ref, int R, const char* alt, int A,
                                      const Parameters& param) {
    if (settings_.alterPath[0] || settings_.alterPath[1] || settings_.alterPath[2]) {
        // One aligner per thread keeps its full matrices between calls instead of allocating them
        // each time.
        thread_local SWPairwiseAlignmentWithAlterPath ap;
        ap.align(s, r, ref, R, alt, A, param);
    } else {
        SWPairwiseAlignment sw(s);
        sw.align(r, ref, R, alt, A, param);
    }
}

void SWPairwiseAlignmentPrefix::plain(SWPairwiseAlignmentResult& r, const char* ref, int R,
                                      const char* alt, int A, const Parameters& param) {
    SWPairwiseAlignment sw(static_cast<OVERHANG_STRATEGY>(settings_.strategy));
    sw.align(r, ref, R, alt, A, param);
}

void SWPairwiseAlignmentPrefix::align(SWPairwiseAlignmentResult& result, const char* ref, int R,
                                      const char* alt, int A, const Parameters& param) {
    // The shortcut scores the bases it pins as w_match each, which a score matrix would not
    // guarantee.
    assert(!param.w_matrix);
    shortcut(result, ref, R, alt, A, param);
    // A raised flag means the shortcut's path may be one of several. Its operations are already in
    // the caller's CIGAR, so they are cleared before the whole pair is aligned again.
    if (settings_.fallback && (result.flags[1] || result.flags[2] || result.flags[3])) {
        result.cigar->clear();
        result.reset();
        plain(result, ref, R, alt, A, param);
    }
}

void SWPairwiseAlignmentPrefix::shortcut(SWPairwiseAlignmentResult& result, const char* ref,
                                         int R, const char* alt, int A,
                                         const Parameters& param) {
    const int strategy = settings_.strategy;
    // The length test comes first so that memcmp never reads past a short reference.
    const bool padded = R >= 10 && memcmp(ref, nPadding, 10) == 0;
    if (strategy != OVERHANG_GLOBAL && strategy != OVERHANG_ALT_GLOBAL && !padded) {
        plain(result, ref, R, alt, A, param);
        return;
    }
    Cigar& cigar = *result.cigar;
    const int shorter = std::min(R, A);
    int i = 0;
    while (i < shorter && ref[i] == alt[i]) ++i;
    if (i == A) {
        cigar.add(uint32_t(i), CigarOperator::M);
        result.alignment_offset = 0;
        result.ref_end = i;
        result.alt_end = A;
        return;
    }
    // Equal sequences returned above, so A > R here and the insertion holds at least one base.
    if (i == R) {
        cigar.add(uint32_t(A - R), CigarOperator::I);
        if (prependMatch(cigar, i, ref, alt)) result.flags[3] = 1;
        result.alignment_offset = 0;
        result.ref_end = R;
        result.alt_end = A;
        return;
    }
    // The guard hands back as many matched bases as the lengths differ, so the inner alignment can
    // place a gap among them: i = 10, R = 100 and A = 97 pin only 7.
    int p = settings_.lengthGuard ? i - std::abs(R - A) : i;
    if (p <= 0) {
        plain(result, ref, R, alt, A, param);
        return;
    }
    // An alt-global path need not end at the last reference base, so a common suffix cannot be
    // pinned for it.
    if (strategy != OVERHANG_ALT_GLOBAL) {
        int k = 0;
        while (k < shorter && ref[R - 1 - k] == alt[A - 1 - k]) ++k;
        if (k > 0) {
            // Prefix and suffix may overlap in the shorter sequence. For ref ATAG and alt AG, i =
            // 1 and k = 2; without the cap am would be -1, with it pp = 0, rm = 2 and am = 0,
            // giving 2D2M.
            const int pp = std::min(p, shorter - k);
            const int rm = R - k - pp, am = A - k - pp;
            int32_t midScore;
            // rm and am are never both 0: equal lengths leave at least the mismatch at i in the
            // middle, and unequal ones leave different remainders. So each pure gap has one base
            // or more, and three bases cost open + 2 * extend.
            if (rm == 0) {
                cigar.add(uint32_t(am), CigarOperator::I);
                midScore = param.w_open + (am - 1) * param.w_extend;
            } else if (am == 0) {
                cigar.add(uint32_t(rm), CigarOperator::D);
                midScore = param.w_open + (rm - 1) * param.w_extend;
            } else {
                // mid writes into the same CIGAR but has its own score and flags, which are merged
                // by hand.
                SWPairwiseAlignmentResult mid(&cigar);
                inner(OVERHANG_GLOBAL, mid, ref + pp, rm, alt + pp, am, param);
                midScore = mid.score;
                result.flags[1] |= mid.flags[1];
                result.flags[2] |= mid.flags[2];
            }
            // Both calls also extend the CIGAR, so they run before the test; inside a single || a
            // true first result would skip the suffix.
            bool s1 = prependMatch(cigar, pp, ref, alt);
            bool s2 = appendMatch(cigar, k, ref, R, alt, A);
            if (s1 || s2) result.flags[3] = 1;
            result.score = midScore + (k + pp) * param.w_match;
            result.alignment_offset = 0;
            result.ref_end = R;
            result.alt_end = A;
            return;
        }
    }
    // Here only the prefix is pinned, and the rest is aligned from a fixed start right after it.
    SWPairwiseAlignmentResult rest(&cigar);
    inner(OVERHANG_ALT_GLOBAL, rest, ref + p, R - p, alt + p, A - p, param);
    result.flags[1] |= rest.flags[1];
    result.flags[2] |= rest.flags[2];
    // This has to follow the inner alignment, whose first operation it examines and may lengthen.
    if (prependMatch(cigar, p, ref, alt)) result.flags[3] = 1;
    result.score = rest.score + p * param.w_match;
    result.alignment_offset = 0;
    // The inner ends count from the shifted pointers, so p brings them back to whole-sequence
    // positions.
    result.ref_end = p + rest.ref_end;
    result.alt_end = p + rest.alt_end;
}

}  // namespace SMITHWATERMAN
