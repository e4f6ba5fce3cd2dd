// Alignment of many alternatives against one stored reference by the AR
// engines. Each alternative is split at a row: forward rows above it and
// backward rows (the same recurrence on the reversed sequences) below it are
// kept between calls, so alternatives sharing a prefix or a suffix with the
// previous one recompute only the rows in between. The halves are joined on
// the moves that cross the split. Below the split only backward scores exist,
// so a lookahead walks every optimal move from the joins towards the end and
// keeps, for each node it reaches, the predecessor the forward fill would
// have chosen; the traceback then reproduces alignFull exactly, ties included.
//
// Lattice terms: point (i, j) has used i reference and j alternative bases;
// forward row n is lattice row n + 1, backward row n is lattice row
// alt_len - 1 - n, and backward column c is reference point ref_len - 1 - c.
#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "algo/assembler/sw/SWEngine.h"

namespace SMITHWATERMAN {

namespace {

// Predecessor kept per lattice point below the split, two bits per state, 0
// while the node is unreached. Score state: the forward tie order, diagonal
// before insertion before deletion. Gap states: opened from the score node
// one step back, or extended (which the forward fill prefers on ties); an
// insertion entering the first row below the split is left to the forward
// bytes, which hold its choice exactly.
enum : int { kDiag = 1, kIns = 2, kDel = 3 };
enum : int { kOpen = 1, kExtend = 2, kForward = 3 };

inline bool preferred(int state, int code, int current) {
    return state == 0 ? code < current : (code == kExtend && current == kOpen);
}

}  // namespace

void SWEngineAR::resetReference(const char* ref, int ref_len, int max_alt_len,
                                const Parameters& param, int strategy) {
    SWEngine::resetReference(ref, ref_len, max_alt_len, param, strategy);
    prevLen_ = preLen_ = sufLen_ = 0;
    reused_ = split_ = 0;
    fwdKind_ = 0;
    storedReady_ = false;
    backReady_ = false;
    bwdKind_ = 0;
    if (stitch_ == 0 || strategy == OVERHANG_LOCAL) return;
    checkScoreRange(ref_len, max_alt_len, param);
    const int R = ref_len;
    // Profile of the stored reference, kept apart from the buffers of
    // unstored alignments that may run in between.
    Layout L = makeLayout(ref, R, ref, 1, 0, param, strategy);
    buildProfile(L);
    const size_t profSize = size_t(L.nLetters) * size_t(R);
    int32_t* sp = grow(sprof_, profSize);
    memcpy(sp, prof_.data(), profSize * sizeof(int32_t));
    grow(slast_, size_t(max_alt_len));
    grow(sbytes_, size_t(max_alt_len) * size_t(R) + 16);
    grow(prevAlt_, size_t(max_alt_len));
    grow(prevSuf_, size_t(max_alt_len));

    // Best scores to the end along the last alternative row and the last
    // reference column, by the same recurrence as the interior.
    const int32_t open = param.w_open, ext = param.w_extend;
    const bool clipLike = strategy == OVERHANG_CLIP || strategy == OVERHANG_MATCH;
    int32_t* rh = grow(rowEndH_, size_t(R) + 1);
    int32_t* rd = grow(rowEndD_, size_t(R) + 1);
    rh[R] = rd[R] = 0;
    for (int i = R - 1; i >= 0; --i) {
        const int32_t end = strategy == OVERHANG_GLOBAL ? kUnreachable : 0;
        rh[i] = std::max(end, open + rd[i + 1]);
        rd[i] = std::max(rh[i], ext + rd[i + 1]);
    }
    int32_t* ch = grow(colEndH_, size_t(max_alt_len) + 1);
    int32_t* ci = grow(colEndI_, size_t(max_alt_len) + 1);
    ch[0] = ci[0] = 0;
    for (int t = 1; t <= max_alt_len; ++t) {
        const int32_t end = clipLike ? 0 : kUnreachable;
        ch[t] = std::max(end, open + ci[t - 1]);
        ci[t] = std::max(ch[t], ext + ci[t - 1]);
    }
    junc_.reserve(size_t(max_alt_len) + size_t(R));
    storedReady_ = true;
}

void SWEngineAR::alignStored(const char* alt, int alt_len, SWPairwiseAlignmentResult& result,
                             int split_hint) {
    checkStoredLength(alt_len, max_alt_len_);
    if (!storedReady_) {
        reused_ = 0;
        split_ = alt_len;
        alignFull(result, ref_, ref_len_, alt, alt_len, *param_, strategy_);
        return;
    }
    const int A = alt_len;
    int p = 0, s = 0;
    if (stitch_ == 1 && prevLen_ > 0) {
        const int mp = std::min(preLen_, A);
        while (p < mp && prevAlt_[size_t(p)] == alt[p]) ++p;
        const int ms = std::min(sufLen_, A);
        while (s < ms && prevSuf_[size_t(s)] == alt[A - 1 - s]) ++s;
    }
    const int v = A - s;
    int e;
    if (p + s >= A)
        e = p;
    else if (split_hint < 0 || split_hint >= v)
        e = v;
    else if (split_hint <= p)
        e = p;
    else
        e = split_hint;

    Layout L = makeLayout(ref_, ref_len_, alt, A, 0, *param_, strategy_);
    L.b = int64_t(std::max(ref_len_, max_alt_len_)) + 1;
    int kept = forwardRows(L, p, e);
    if (e < A) kept += backwardRows(alt, A, std::min(s, A - e), A - e);
    reused_ = kept;
    split_ = e;
    memcpy(prevAlt_.data(), alt, size_t(e));
    for (int t = 0; t < A - e; ++t) prevSuf_[size_t(t)] = alt[A - 1 - t];
    preLen_ = e;
    sufLen_ = A - e;
    prevLen_ = A;

    if (e == A)
        finish(result, L, fH_, slast_.data(), sbytes_.data());
    else
        stitch(result, L, e);
}

int SWEngineAR::forwardRows(const Layout& L, int p, int e) {
    return forwardScalar(L, fwdKind_ == 1 ? p : 0, e);
}

int SWEngineAR::forwardScalar(const Layout& L, int p, int e) {
    const size_t R = size_t(ref_len_);
    const size_t slots = size_t(max_alt_len_) + 1;
    // Made on first use: the vector engine keeps its rows in its own form.
    int32_t* H = grow(sh_, slots * R);
    int32_t* G = grow(sg_, slots * R);
    prof_.swap(sprof_);
    if (p == 0) initRows(L, H, G);
    for (int n = p; n < e; ++n) {
        const size_t prev = size_t(n) * R, cur = prev + R;
        fillRow(L, n, H + prev, G + prev, H + cur, G + cur, sbytes_.data() + prev);
        slast_[size_t(n)] = H[cur + R - 1];
    }
    prof_.swap(sprof_);
    fwdKind_ = 1;
    fH_ = H + size_t(e) * R;
    fG_ = G + size_t(e) * R;
    return p;
}

int SWEngineARNEON::forwardRows(const Layout& L, int p, int e) {
    const int R = ref_len_;
    const int start = fwdKind_ == 2 ? p : 0;
    Layout F = L;
    F.nr = e;
    uint8_t* st = grow(states_, (size_t(max_alt_len_) + 1) * neonStateSize(R) + 16);
    uint8_t* w = grow(work_, neonWorkSize(R, L.nLetters));
    int32_t* h = grow(fwdH_, size_t(R));
    int32_t* g = grow(fwdG_, size_t(R));
    if (!neonFill(F, sprof_.data(), w, h, slast_.data(), sbytes_.data(), &local_, start, st)) {
        // The kernel may have overwritten kept bytes before it gave up.
        ++fallbacks_;
        return forwardScalar(L, 0, e);
    }
    neonRowScores(st, R, e - 1, h, g);
    fwdKind_ = 2;
    fH_ = h;
    fG_ = g;
    return start;
}

// The reversed profile, the boundary row of the backward rows and their
// buffers, made on first use.
void SWEngineAR::prepareBackward() {
    if (backReady_) return;
    const size_t W = size_t(ref_len_);
    int32_t* rp = grow(rprof_, sprof_.size());
    const size_t letters = sprof_.size() / W;
    for (size_t k = 0; k < letters; ++k)
        for (size_t c = 0; c < W; ++c) rp[k * W + c] = sprof_[k * W + (W - 1 - c)];
    int32_t* edge = grow(rowEdge_, W);
    for (size_t c = 0; c < W; ++c) edge[c] = rowEndH_[W - 1 - c];
    grow(bcol0_, size_t(max_alt_len_));
    // The vector kernel stores whole blocks of eight bytes.
    grow(bbytes_, size_t(max_alt_len_) * W + 16);
    backReady_ = true;
}

int SWEngineAR::backwardRows(const char* alt, int A, int from, int to) {
    return backwardScalar(alt, A, bwdKind_ == 1 ? from : 0, to);
}

// Backward rows [from, to): the forward recurrence on the reversed sequences,
// keeping per cell every optimal move instead of the preferred one. Bits: 0
// diagonal, 1 insertion, 2 deletion equal the best; 3 and 4: leaving the
// insertion state here is not worse / extending it is not worse; 5 and 6 the
// same for the deletion state. At reference point 0 the insertion is left
// out: the forward boundary column has no insertions, its points are joined
// directly.
int SWEngineAR::backwardScalar(const char* alt, int A, int from, int to) {
    prepareBackward();
    const int R = ref_len_;
    const size_t W = size_t(R);
    const int32_t open = param_->w_open, ext = param_->w_extend;
    const size_t slots = size_t(max_alt_len_) + 1;
    int32_t* BH = grow(bh_, slots * W);
    int32_t* BG = grow(bg_, slots * W);
    if (from == 0)
        for (size_t c = 0; c < W; ++c) {
            BH[c] = rowEdge_[c];
            BG[c] = rowEdge_[c] + open;
        }
    for (int n = from; n < to; ++n) {
        const int j = A - 1 - n;
        const int32_t* ph = BH + size_t(n) * W;
        const int32_t* pg = BG + size_t(n) * W;
        int32_t* h = BH + size_t(n + 1) * W;
        int32_t* g = BG + size_t(n + 1) * W;
        uint8_t* bytes = bbytes_.data() + size_t(n) * W;
        const unsigned char a = static_cast<unsigned char>(alt[j]);
        const int letter = param_->alphabet_index ? param_->alphabet_index[a] : baseCodeTable[a];
        const int32_t* prof = rprof_.data() + size_t(letter) * W;
        int32_t diagPrev = colEndH_[size_t(n)];
        int32_t rg = colEndH_[size_t(n) + 1] + open;
        for (int c = 0; c < R; ++c) {
            const int32_t d = diagPrev + prof[c];
            diagPrev = ph[c];
            const int32_t I = c == R - 1 ? kUnreachable : pg[c];
            const int32_t D = rg;
            const int32_t v = std::max(d, std::max(I, D));
            const int32_t o = v + open, ix = I + ext, dx = D + ext;
            bytes[c] = static_cast<uint8_t>((d == v) | (I == v) << 1 | (D == v) << 2 |
                                            (o >= ix) << 3 | (ix >= o) << 4 | (o >= dx) << 5 |
                                            (dx >= o) << 6);
            h[c] = v;
            g[c] = std::max(o, ix);
            rg = std::max(o, dx);
        }
        bcol0_[size_t(n)] = h[R - 1];
    }
    bwdKind_ = 1;
    jbH_ = BH + size_t(to - 1) * W;
    jbG_ = BG + size_t(to - 1) * W;
    return from;
}

int SWEngineARNEON::backwardRows(const char* alt, int A, int from, int to) {
    prepareBackward();
    const int R = ref_len_;
    const int start = bwdKind_ == 2 ? from : 0;
    char* ra = grow(ralt_, size_t(max_alt_len_));
    for (int n = start; n < to; ++n) ra[n] = alt[A - 1 - n];
    Layout B = makeLayout(ref_, R, ra, to, 0, *param_, strategy_);
    B.b = int64_t(std::max(R, max_alt_len_)) + 1;
    B.floor = false;
    uint8_t* st = grow(bstates_, (size_t(max_alt_len_) + 1) * neonStateSize(R) + 16);
    uint8_t* w = grow(work_, neonWorkSize(R, B.nLetters));
    int32_t* h = grow(bwdH_, size_t(R));
    int32_t* g = grow(bwdG_, size_t(R));
    const NeonBackward edges{rowEdge_.data(), colEndH_.data()};
    if (!neonFill(B, rprof_.data(), w, h, bcol0_.data(), bbytes_.data(), &local_, start, st,
                  &edges)) {
        ++fallbacks_;
        return backwardScalar(alt, A, 0, to);
    }
    neonRowScores(st, R, to - 2, h, g);
    bwdKind_ = 2;
    jbH_ = h;
    jbG_ = g;
    return start;
}

int32_t SWEngineAR::backH(int i, int j, int A) const {
    const int R = ref_len_;
    if (j == A) return rowEndH_[size_t(i)];
    if (i == R) return colEndH_[size_t(A - j)];
    if (i == 0) return bcol0_[size_t(A - 1 - j)];
    assert(j == split_ + 1);
    return jbH_[size_t(R - 1 - i)];
}

int32_t SWEngineAR::backI(int i, int j, int A) const {
    const int R = ref_len_;
    if (j == A) return rowEndH_[size_t(i)];
    if (i == R) return colEndI_[size_t(A - j)];
    assert(i > 0 && j == split_ + 1);
    return jbG_[size_t(R - 1 - i)] - param_->w_open;
}

uint8_t SWEngineAR::backMoves(int i, int j, int A) const {
    const int R = ref_len_;
    const int32_t open = param_->w_open, ext = param_->w_extend;
    if (i < R && j < A) return bbytes_[size_t(A - 1 - j) * size_t(R) + size_t(R - 1 - i)];
    if (i == R && j == A) return 8 | 32 | 128;
    if (j == A) {
        // Only deletions run along the last alternative row.
        const int32_t h = rowEndH_[size_t(i)], dn = rowEndD_[size_t(i) + 1];
        const bool end = strategy_ != OVERHANG_GLOBAL && h == 0;
        return static_cast<uint8_t>((open + dn == h) << 2 | 8 | (h >= ext + dn) << 5 |
                                    (ext + dn >= h) << 6 | end << 7);
    }
    // Only insertions run down the last reference column.
    const size_t t = size_t(A - j);
    const int32_t h = colEndH_[t], in = colEndI_[t - 1];
    const bool end = (strategy_ == OVERHANG_CLIP || strategy_ == OVERHANG_MATCH) && h == 0;
    return static_cast<uint8_t>((open + in == h) << 1 | (h >= ext + in) << 3 |
                                (ext + in >= h) << 4 | 32 | end << 7);
}

void SWEngineAR::visit(uint8_t* conv, int i, int j, int state, int code) {
    uint8_t& b = conv[size_t(j) * (size_t(ref_len_) + 1) + size_t(i)];
    const int shift = 2 * state;
    const int current = (b >> shift) & 3;
    if (current == 0) {
        b = static_cast<uint8_t>(b | code << shift);
        junc_.push_back({i, j, state});
    } else if (preferred(state, code, current)) {
        b = static_cast<uint8_t>((b & ~(3 << shift)) | code << shift);
    }
}

// Follows every optimal move from the joins (the nodes already listed)
// towards the end, recording predecessors; reports the end points reached on
// the last alternative row (furthest reference point) and on the last
// reference column (nearest the diagonal, then the first).
void SWEngineAR::lookahead(int A, uint8_t* conv, int& colEnd, int& rowEnd) {
    const int R = ref_len_;
    const bool dbg = swDebug() != 0;
    for (size_t k = 0; k < junc_.size(); ++k) {
        const Node nd = junc_[k];
        const int i = nd.i, j = nd.j;
        const uint8_t b = backMoves(i, j, A);
        if (dbg) {
            if (i == R || j == A)
                fprintf(stderr, "* %3d,%3d %d\n", j - 1, i - 1, nd.state);
            else
                fprintf(stderr, "  %3d,%3d %d %c%c|%c%c|%c%c%c\n", j - 1, i - 1, nd.state,
                        b & 32 ? 'D' : '.', b & 64 ? 'D' : '.', b & 8 ? 'I' : '.',
                        b & 16 ? 'I' : '.', b & 1 ? 'M' : '.', b & 2 ? 'I' : '.',
                        b & 4 ? 'D' : '.');
        }
        switch (nd.state) {
            case 0:
                // Every node reached offers a move out of its state (the end
                // nodes on the last row and column may only end).
                if (i < R && j < A) assert(b & 7);
                if (b & 128) {
                    if (j == A) colEnd = std::max(colEnd, i);
                    if (i == R && (rowEnd < 0 || std::abs(R - j) < std::abs(R - rowEnd) ||
                                   (std::abs(R - j) == std::abs(R - rowEnd) && j < rowEnd)))
                        rowEnd = j;
                }
                if (b & 1) visit(conv, i + 1, j + 1, 0, kDiag);
                if (b & 2) visit(conv, i, j + 1, 1, kOpen);
                if (b & 4) visit(conv, i + 1, j, 2, kOpen);
                break;
            case 1:
                assert(b & 24);
                if (b & 8) visit(conv, i, j, 0, kIns);
                if (b & 16) visit(conv, i, j + 1, 1, kExtend);
                break;
            default:
                assert(b & 96);
                if (b & 32) visit(conv, i, j, 0, kDel);
                if (b & 64) visit(conv, i + 1, j, 2, kExtend);
                break;
        }
    }
}

void SWEngineAR::stitch(SWPairwiseAlignmentResult& result, const Layout& L, int e) {
    const int R = ref_len_, A = L.nr;
    const char* alt = L.rs;
    const bool clipLike = strategy_ == OVERHANG_CLIP || strategy_ == OVERHANG_MATCH;
    const bool dbg = swDebug() != 0;
    uint8_t* conv = grow(conv_, (size_t(max_alt_len_) + 1) * (size_t(R) + 1));
    const unsigned char ae = static_cast<unsigned char>(alt[e]);
    const int32_t* prof = sprof_.data() + size_t(letterOf(L, ae)) * size_t(R);
    // Forward score at (i, e); fG_[i - 1] is the insertion entering (i, e + 1).
    auto fwdH = [&](int i) -> int64_t {
        return i == 0 ? boundaryCol(L, e - 1) : fH_[size_t(i - 1)];
    };
    // The joins: a diagonal from row e into (i + 1, e + 1) (state 0), an
    // insertion entering (i, e + 1) (state 1), a start on the boundary column
    // below the split, and under the clipping strategies the ends on the
    // last reference column above it.
    auto diagJoin = [&](int i) { return fwdH(i) + prof[i] + backH(i + 1, e + 1, A); };
    auto insJoin = [&](int i) { return int64_t(fG_[size_t(i - 1)]) + backI(i, e + 1, A); };
    auto colStart = [&](int j) { return int64_t(boundaryCol(L, j - 1)) + backH(0, j, A); };
    auto fwdEnd = [&](int j) -> int64_t {
        return j == 0 ? boundaryRow(L, R - 1) : slast_[size_t(j - 1)];
    };
    int64_t best = int64_t(kUnreachable) * 4;
    for (int i = 0; i < R; ++i) best = std::max(best, diagJoin(i));
    for (int i = 1; i <= R; ++i) best = std::max(best, insJoin(i));
    for (int j = e + 1; j <= A; ++j) best = std::max(best, colStart(j));
    if (clipLike)
        for (int j = 0; j <= e; ++j) best = std::max(best, fwdEnd(j));

    junc_.clear();
    int colEnd = -1, rowEnd = -1;
    auto show = [&](char tag, int i, int j, int state) {
        if (dbg) fprintf(stderr, "%c %3d %3d %d %lld\n", tag, j - 1, i - 1, state, (long long)best);
    };
    for (int i = 0; i < R; ++i)
        if (diagJoin(i) == best) {
            show('>', i + 1, e + 1, 0);
            visit(conv, i + 1, e + 1, 0, kDiag);
        }
    for (int i = 1; i <= R; ++i)
        if (insJoin(i) == best) {
            show('>', i, e + 1, 1);
            visit(conv, i, e + 1, 1, kForward);
        }
    for (int j = e + 1; j <= A; ++j)
        if (colStart(j) == best) {
            show('>', 0, j, 0);
            // No predecessor: the traceback stops at reference point 0.
            visit(conv, 0, j, 0, kDiag);
        }
    if (clipLike)
        for (int j = 0; j <= e; ++j)
            if (fwdEnd(j) == best && (rowEnd < 0 || std::abs(R - j) < std::abs(R - rowEnd)))
                rowEnd = j;
    const size_t joins = junc_.size();
    lookahead(A, conv, colEnd, rowEnd);
    if (dbg)
        for (size_t k = 0; k < joins; ++k) show('<', junc_[k].i, junc_[k].j, junc_[k].state);

    int ei = R, ej = A;
    switch (strategy_) {
        case OVERHANG_GLOBAL:
            assert(colEnd == R);
            break;
        case OVERHANG_ALT_GLOBAL:
            assert(colEnd >= 0);
            ei = colEnd;
            break;
        case OVERHANG_CLIP:
        case OVERHANG_MATCH:
            // Last alternative row first (furthest point), then the last
            // reference column when strictly nearer the diagonal.
            if (colEnd >= 0) ei = colEnd;
            if (rowEnd >= 0 && (colEnd < 0 || std::abs(R - rowEnd) < std::abs(colEnd - A))) {
                ei = R;
                ej = rowEnd;
            }
            assert(colEnd >= 0 || rowEnd >= 0);
            break;
        default:
            assert(0);
    }

    Cigar& cigar = *result.cigar;
    if (strategy_ != OVERHANG_MATCH && ej < A) cigar.add(uint32_t(A - ej), CigarOperator::S);
    const int offset = backtrack(cigar, L, ei, ej, e, sbytes_.data(), conv);
    std::reverse(cigar.begin(), cigar.end());
    result.score = int32_t(best);
    result.alignment_offset = offset;
    result.ref_end = ei;
    result.alt_end = ej;
    // Leave the converted moves cleared for the next call.
    for (const Node& nd : junc_) conv[size_t(nd.j) * (size_t(R) + 1) + size_t(nd.i)] = 0;
}

int SWEngineAR::backtrack(Cigar& cigar, const Layout& L, int i, int j, int e,
                          const uint8_t* bytes, const uint8_t* conv) const {
    const size_t W = size_t(ref_len_) + 1;
    const bool dbg = swDebug() != 0;
    int state = 0;
    while (j > e && !(state == 0 && i == 0)) {
        const uint8_t b = conv[size_t(j) * W + size_t(i)];
        const int code = (b >> (2 * state)) & 3;
        if (dbg)
            fprintf(stderr, "  %3d,%3d %d %c|%c|%c\n", j - 1, i - 1, state, ".oe>"[(b >> 4) & 3],
                    ".oe>"[(b >> 2) & 3], ".MID"[b & 3]);
        // Every node on the way back was reached by the lookahead.
        const int new_state = code == 0 ? -1 : state;
        assert(new_state >= 0);
        (void)new_state;
        if (state == 0) {
            if (code == kDiag) {
                cigar.add(1, CigarOperator::M);
                --i;
                --j;
            } else {
                state = code == kIns ? 1 : 2;
            }
        } else if (state == 1) {
            cigar.add(1, CigarOperator::I);
            // Entering the first row below the split: the forward bytes
            // decide between extending and opening.
            if (code == kForward) return SWEngineBase::backtrack(cigar, L, j - 2, i - 1, bytes, 1);
            --j;
            state = code == kExtend ? 1 : 0;
        } else {
            cigar.add(1, CigarOperator::D);
            --i;
            state = code == kExtend ? 2 : 0;
        }
    }
    assert(state == 0);
    return SWEngineBase::backtrack(cigar, L, j - 1, i - 1, bytes, 0);
}

}  // namespace SMITHWATERMAN
