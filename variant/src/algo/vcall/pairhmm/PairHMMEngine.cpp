/*
 * Scores one read against successive haplotypes with six scaled dynamic programming arrays, three
 * forward and three backward, that persist between calls. Initializing an engine sizes the storage
 * and writes the fixed boundary cells, then the transitions of a read load its per-row
 * coefficients and drop what was kept for the previous read. Each likelihood call then compares
 * the haplotype with the one before, runs the two passes over the columns that are not shared, and
 * joins the halves at a split column. The passes are virtual, so loop order and vector kernels
 * vary while reuse, boundaries and the final sum stay common. An engine is stateful, so its calls
 * must not overlap.
 */
#include "algo/vcall/pairhmm/PairHMMEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

// ------------------------------------------------------------- probability tables

namespace {

struct ErrorTables {
    double err[128];
    float errF[128];
    ErrorTables() {
        for (int q = 0; q < 128; ++q) {
            err[q] = std::pow(10.0, -q / 10.0);
            errF[q] = std::pow(10.0f, float(-q) / 10.0f);
        }
    }
};

// A function-local static is built at its first call, so the two namespace-scope pointers below
// get a filled table when they are initialized.
const ErrorTables& errorTables() {
    static const ErrorTables t;
    return t;
}

// 380 KiB: built on first use, as most driver runs never score a read; built
// before main it cost every start about a hundred page faults.
struct MatchToMatchTables {
    // One cell per pair lo <= hi in 0..254 makes 255 * 256 / 2 = 32640. The last pair, (254, 254),
    // lands on 254 + 254 * 255 / 2 = 32639.
    double m2m[32640];
    float m2mF[32640];
    MatchToMatchTables() {
        // One pow per quality, not per pair.
        double e[255];
        for (int q = 0; q <= 254; ++q) e[q] = std::pow(10.0, -q / 10.0);
        for (int hi = 0; hi <= 254; ++hi) {
            const double ehi = e[hi];
            for (int lo = 0; lo <= hi; ++lo) {
                const double elo = e[lo];
                // Two low qualities can add up to 1 or more: for lo = hi = 0 the sum is 2, and the
                // clamp stores 0 instead of a negative probability.
                const double sum = hi - lo > 80 ? elo : elo + ehi;
                const double v = sum < 1.0 ? 1.0 - sum : 0.0;
                m2m[matchToMatchIndex(lo, hi)] = v;
                // Narrowing the finished double rounds once, where a subtraction done in float
                // would also carry the rounding of its inputs.
                m2mF[matchToMatchIndex(lo, hi)] = float(v);
            }
        }
    }
};

const MatchToMatchTables& matchToMatchTables() {
    static const MatchToMatchTables t;
    return t;
}

}  // namespace

const double* const qualToErrorProb = errorTables().err;
const float* const qualToErrorProbF = errorTables().errF;
const double* matchToMatchProb() { return matchToMatchTables().m2m; }
const float* matchToMatchProbF() { return matchToMatchTables().m2mF; }

// ------------------------------------------------------------------ engine base

PairHMM::Engine::~Engine() {}

// The read buffer grows but does not shrink. Growth can move it, so a pointer taken from
// readBuffer() earlier must be fetched again after this call.
void PairHMM::Engine::initialize(int maxRead, int maxHap, int readBufferSize) {
    maxReadLen = maxRead;
    maxHapLen = maxHap;
    if (readBufferSize > 0 && size_t(readBufferSize) > readBuffer_.size())
        readBuffer_.resize(size_t(readBufferSize));
}

// The scale keeps products of many small probabilities away from float underflow, yet stays below
// the float maximum of about 3.4e38. The two constants belong together: 120 * log10(2) = 36.1236,
// which computeLikelihood subtracts at the end.
template <typename T>
const T EngineBase<T>::initialConstant = T(1.329227995784916e36);
template <typename T>
const T EngineBase<T>::log10InitialConstant = T(36.12359947967774);

namespace {

template <typename T>
T errProb(int q);
template <>
double errProb<double>(int q) {
    return qualToErrorProb[q];
}
template <>
float errProb<float>(int q) {
    return qualToErrorProbF[q];
}
// Requires lo <= hi, as the triangular index would otherwise land on the cell of another pair.
template <typename T>
T m2mProb(int lo, int hi);
template <>
double m2mProb<double>(int lo, int hi) {
    return matchToMatchProb()[matchToMatchIndex(lo, hi)];
}
template <>
float m2mProb<float>(int lo, int hi) {
    return matchToMatchProbF()[matchToMatchIndex(lo, hi)];
}

// Rounds n up to a multiple of k, for example roundUp(151, 4) = 154 / 4 * 4 = 152.
constexpr size_t roundUp(size_t n, size_t k) { return (n + k - 1) / k * k; }

// An N on either side matches any base. Codes are raw character values, so the comparison is
// case-sensitive. baseMatch below applies the same rule in the scalar passes, and the two must
// agree or the emission tables would differ from those passes.
template <typename Code>
inline bool baseMatchCode(Code a, Code b) {
    return a == b || a == Code('N') || b == Code('N');
}

}  // namespace

// Carves one allocation into the six arrays and the per-row vectors. All pointers are derived
// again on each call, even when the buffer is already big enough, because the stride and array
// size follow the new maxima.
template <typename T>
void EngineBase<T>::initialize(int maxRead, int maxHap, int readBufferSize) {
    PairHMM::Engine::initialize(maxRead, maxHap, readBufferSize);
    if (maxRead < 0) maxRead = 0;
    if (maxHap < 0) maxHap = 0;
    // Rows and columns padded to whole vectors; sizes in size_t so long
    // haplotypes cannot overflow the product.
    const size_t rows = size_t(maxRead) + 1, cols = size_t(maxHap) + 1;
    size_t lines, len;
    if (hapMajor_) {
        stride_ = roundUp(rows, 4);
        lines = cols;
        len = stride_;
    } else {
        stride_ = roundUp(cols, 4);
        lines = rows;
        len = stride_;
    }
    perRow_ = roundUp(size_t(maxRead) + 8, 4);
    const size_t arr = lines * len;
    // The 32 per-row vectors are 8 + 8 transition and emission rows, 3 + 3 chain rows and 5 + 5
    // base emission rows. A new per-row array must raise this count, or the last one runs past the
    // buffer.
    const size_t total = 6 * arr + 32 * perRow_;
    const size_t bytes = total * sizeof(T) + 64;
    if (dp_.size() < bytes) dp_.resize(bytes);
    // The 64 spare bytes counted above leave room to move the start up to a 64-byte boundary.
    T* base = reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(dp_.data()) + 63) & ~uintptr_t(63));
    fm_ = base;
    fx_ = fm_ + arr;
    fy_ = fx_ + arr;
    bm_ = fy_ + arr;
    bx_ = bm_ + arr;
    by_ = bx_ + arr;
    T* p = by_ + arr;
    for (auto& a : fwd_) a = p, p += perRow_;
    for (auto& a : bwd_) a = p, p += perRow_;
    for (auto& a : scanF_) a = p, p += perRow_;
    for (auto& a : scanB_) a = p, p += perRow_;
    for (auto& a : emisF_) a = p, p += perRow_;
    for (auto& a : emisB_) a = p, p += perRow_;
    if (fRowCode_.size() < perRow_) {
        fRowCode_.resize(perRow_);
        bRowCode_.resize(perRow_);
    }
    const size_t colCodes = roundUp(size_t(maxHap) + 8, 4);
    if (fColCode_.size() < colCodes) {
        fColCode_.resize(colCodes);
        bColCode_.resize(colCodes);
    }

    // Fixed boundaries: forward row 0 starts every column in the deletion
    // state, backward row 0 ends every column; column 0 of the forward
    // arrays is empty.
    const T init = maxHap > 0 ? initialConstant / T(maxHap) : initialConstant;
    // The scale is divided by maxHap, not by the length of one haplotype, so these cells suit
    // haplotypes of any length and kept columns stay valid when the length changes.
    // computeLikelihood puts the real length in.
    for (int j = 0; j <= maxHap; ++j) {
        fm_[at(0, j)] = fx_[at(0, j)] = 0;
        fy_[at(0, j)] = init;
        bm_[at(0, j)] = bx_[at(0, j)] = init;
        by_[at(0, j)] = 0;
    }
    // Column 0 of bm and bx is not set here, since it depends on the qualities of the read;
    // computeLikelihood fills it.
    for (int r = 1; r <= maxRead; ++r) {
        fm_[at(r, 0)] = fx_[at(r, 0)] = fy_[at(r, 0)] = 0;
        by_[at(r, 0)] = 0;
    }
    // The cells kept from before were laid out with the old stride, so nothing may be reused after
    // this point.
    prevHap = nullptr;
    fwdCols = bwdCols = prevHapLen = 0;
    preparedLen_ = -1;
}

template <typename T>
void EngineBase<T>::setTransitions(int, int pos, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                   uint8_t gcp) {
    // Position 0 marks a new read. Kept columns and prepared rows belong to the old qualities, and
    // a read buffer reused at the same address would otherwise look unchanged to the pointer test
    // in computeLikelihood.
    if (pos == 0) {
        prevHap = nullptr;
        fwdCols = bwdCols = prevHapLen = 0;
        preparedLen_ = -1;
    }
    if (pos < 0 || pos >= maxReadLen) return;
    // Qualities index 128-entry tables.
    baseQual &= 127;
    insQual &= 127;
    delQual &= 127;
    gcp &= 127;
    const size_t r = size_t(pos) + 1;
    // Ordered because the match table holds just the pairs lo <= hi. Qualities 45 and 40 give lo =
    // 40, hi = 45 and index 40 + 45 * 46 / 2 = 1075.
    const int lo = std::min(insQual, delQual), hi = std::max(insQual, delQual);
    const T egcp = errProb<T>(gcp);
    const T ebq = errProb<T>(baseQual);
    fwd_[0][r] = m2mProb<T>(lo, hi);
    fwd_[1][r] = T(1) - egcp;
    fwd_[2][r] = errProb<T>(insQual);
    fwd_[3][r] = egcp;
    fwd_[4][r] = errProb<T>(delQual);
    fwd_[5][r] = egcp;
    fwd_[6][r] = T(1) - ebq;
    // A mismatch is spread evenly over the three other bases.
    fwd_[7][r] = ebq / T(3);
}

// Derives the reversed rows, chain products and emission tables from the forward rows. It runs
// once per read, at the first haplotype, so setTransitions must have covered positions 0..R-1 by
// then.
template <typename T>
void EngineBase<T>::prepareRead(int R, const char* read) {
    // Lanes in a 16-byte vector: 4 floats or 2 doubles.
    const int W = int(16 / sizeof(T));
    for (int b = 1; b <= R; ++b) {
        const int i = R - b;
        for (int k = 0; k < 8; ++k) bwd_[k][b] = fwd_[k][i + 1];
        // Backward row b faces forward row R - b, and a deletion leaves the read position alone,
        // so its coefficients come from that row and not the next. With R = 5 and b = 2 the other
        // values come from row 4 and these two from row 3. On the last row they are zero, so
        // by[R][k] holds just the paths that start at that one column.
        bwd_[4][b] = i >= 1 ? fwd_[4][i] : T(0);
        bwd_[5][b] = i >= 1 ? fwd_[5][i] : T(0);
        bRowCode_[b] = Code(uint8_t(read[i]));
    }
    for (int r = 1; r <= R; ++r) fRowCode_[r] = Code(uint8_t(read[r - 1]));
    // Chain coefficients for blocks of W rows from row 1.
    for (int pass = 0; pass < 2; ++pass) {
        const T* a = pass == 0 ? fwd_[3] : bwd_[3];
        T** s = pass == 0 ? scanF_ : scanB_;
        for (int r = 1; r <= R; ++r) {
            const int lane = (r - 1) % W;
            // These solve v[r] = c[r] + a[r] * v[r-1] for a whole block: add the values one lane
            // down times s[0], then two lanes down times s[1], then the carry of the previous
            // block times s[2]. Zeros stop a shift from reaching across the block start. For float
            // row 7 (lane 2) they are a7, a7 * a6 and a5 * a6 * a7.
            s[0][r] = lane >= 1 ? a[r] : T(0);
            s[1][r] = lane >= 2 ? a[r] * a[r - 1] : T(0);
            s[2][r] = lane == 0 ? a[r] : s[2][r - 1] * a[r];
        }
    }
    // Emissions of every row against each common haplotype base.
    static const char kBases[5] = {'A', 'C', 'G', 'T', 'N'};
    for (int k = 0; k < 5; ++k) {
        const Code h = Code(uint8_t(kBases[k]));
        for (int r = 1; r <= R; ++r) {
            emisF_[k][r] = baseMatchCode(fRowCode_[r], h) ? fwd_[6][r] : fwd_[7][r];
            emisB_[k][r] = baseMatchCode(bRowCode_[r], h) ? bwd_[6][r] : bwd_[7][r];
        }
    }
    preparedLen_ = R;
    // The address is kept, not a copy of the bases.
    preparedRead_ = read;
}

// The result points into the engine's own storage, so it is valid until the next initialize.
// Columns from..to are inclusive, and column from - 1 must already be filled for this read.
template <typename T>
PhmmPassArgs<T, typename EngineBase<T>::Code> EngineBase<T>::passArgs(bool forward, int R, int from,
                                                                      int to) const {
    PhmmPassArgs<T, Code> a;
    T* const* rowv = forward ? fwd_ : bwd_;
    T* const* scan = forward ? scanF_ : scanB_;
    a.m = forward ? fm_ : bm_;
    a.x = forward ? fx_ : bx_;
    a.y = forward ? fy_ : by_;
    a.stride = stride_;
    a.R = R;
    a.from = from;
    a.to = to;
    a.c0 = rowv[0];
    a.c1 = rowv[1];
    a.c2 = rowv[2];
    a.c3 = rowv[3];
    a.c4 = rowv[4];
    a.c5 = rowv[5];
    a.mp = rowv[6];
    a.xp = rowv[7];
    a.scanA1 = scan[0];
    a.scanA2 = scan[1];
    a.scanP = scan[2];
    a.rowCode = forward ? fRowCode_.data() : bRowCode_.data();
    a.colCode = forward ? fColCode_.data() : bColCode_.data();
    for (int k = 0; k < 5; ++k) a.emis[k] = forward ? emisF_[k] : emisB_[k];
    return a;
}

namespace {
constexpr unsigned kN = 'N';

template <typename Code>
inline bool baseMatch(Code a, Code b) {
    return a == b || a == kN || b == kN;
}
}  // namespace

// Forward cell (r, j), read position r - 1 against haplotype base j - 1:
//   fm = e * (t0 * fm[r-1][j-1] + t1 * (fx[r-1][j-1] + fy[r-1][j-1]))
//   fx = t2 * fm[r-1][j] + t3 * fx[r-1][j]
//   fy = t4 * fm[r][j-1] + t5 * fy[r][j-1]
template <typename T>
void EngineBase<T>::forwardPassScalarRH(int R, int from, int to) {
    const auto a = passArgs(true, R, from, to);
    for (int r = 1; r <= R; ++r) {
        const T t0 = a.c0[r], t1 = a.c1[r], t2 = a.c2[r], t3 = a.c3[r], t4 = a.c4[r], t5 = a.c5[r];
        const T mp = a.mp[r], xp = a.xp[r];
        const Code rc = a.rowCode[r];
        T* m = a.m + at(r, 0);
        T* x = a.x + at(r, 0);
        T* y = a.y + at(r, 0);
        const T* pm = a.m + at(r - 1, 0);
        const T* px = a.x + at(r - 1, 0);
        const T* py = a.y + at(r - 1, 0);
        for (int j = from; j <= to; ++j) {
            const T e = baseMatch(rc, a.colCode[j]) ? mp : xp;
            m[j] = e * (t0 * pm[j - 1] + t1 * (px[j - 1] + py[j - 1]));
            x[j] = t2 * pm[j] + t3 * px[j];
            // Reads column j - 1 of the row being written, so j must ascend; at j = from it picks
            // up the column kept from an earlier haplotype.
            y[j] = t4 * m[j - 1] + t5 * y[j - 1];
        }
    }
}

// Same recurrence with the loops swapped. Here pm, px and py point to the previous column, not the
// previous row, and x chains down its own column, so r must ascend.
template <typename T>
void EngineBase<T>::forwardPassScalarHR(int R, int from, int to) {
    const auto a = passArgs(true, R, from, to);
    for (int j = from; j <= to; ++j) {
        const Code hc = a.colCode[j];
        T* m = a.m + at(0, j);
        T* x = a.x + at(0, j);
        T* y = a.y + at(0, j);
        const T* pm = a.m + at(0, j - 1);
        const T* px = a.x + at(0, j - 1);
        const T* py = a.y + at(0, j - 1);
        for (int r = 1; r <= R; ++r) {
            const T e = baseMatch(a.rowCode[r], hc) ? a.mp[r] : a.xp[r];
            m[r] = e * (a.c0[r] * pm[r - 1] + a.c1[r] * (px[r - 1] + py[r - 1]));
            x[r] = a.c2[r] * m[r - 1] + a.c3[r] * x[r - 1];
            y[r] = a.c4[r] * pm[r] + a.c5[r] * py[r];
        }
    }
}

// Backward cell (b, k), read position R - b against haplotype base H - k:
//   bm = t0 * e * bm[b-1][k-1] + t2 * bx[b-1][k] + t4' * by[b][k-1]
//   bx = t1 * e * bm[b-1][k-1] + t3 * bx[b-1][k]
//   by = t1 * e * bm[b-1][k-1] + t5' * by[b][k-1]
// (t4', t5' of the read position before; zero on the read's first base).
template <typename T>
void EngineBase<T>::backwardPassScalarRH(int R, int from, int to) {
    const auto a = passArgs(false, R, from, to);
    for (int b = 1; b <= R; ++b) {
        const T t0 = a.c0[b], t1 = a.c1[b], t2 = a.c2[b], t3 = a.c3[b], t4 = a.c4[b], t5 = a.c5[b];
        const T mp = a.mp[b], xp = a.xp[b];
        const Code rc = a.rowCode[b];
        T* m = a.m + at(b, 0);
        T* x = a.x + at(b, 0);
        T* y = a.y + at(b, 0);
        const T* pm = a.m + at(b - 1, 0);
        const T* px = a.x + at(b - 1, 0);
        for (int k = from; k <= to; ++k) {
            const T e = baseMatch(rc, a.colCode[k]) ? mp : xp;
            // The diagonal match step is shared by all three states; they differ in the transition
            // that leads into it.
            const T em = e * pm[k - 1];
            y[k] = t1 * em + t5 * y[k - 1];
            x[k] = t1 * em + t3 * px[k];
            m[k] = t0 * em + t2 * px[k] + t4 * y[k - 1];
        }
    }
}

// Column-by-column form of the backward recurrence. pm and py are the previous column, while x[b -
// 1] comes from the column being written.
template <typename T>
void EngineBase<T>::backwardPassScalarHR(int R, int from, int to) {
    const auto a = passArgs(false, R, from, to);
    for (int k = from; k <= to; ++k) {
        const Code hc = a.colCode[k];
        T* m = a.m + at(0, k);
        T* x = a.x + at(0, k);
        T* y = a.y + at(0, k);
        const T* pm = a.m + at(0, k - 1);
        const T* py = a.y + at(0, k - 1);
        for (int b = 1; b <= R; ++b) {
            const T e = baseMatch(a.rowCode[b], hc) ? a.mp[b] : a.xp[b];
            const T em = e * pm[b - 1];
            x[b] = a.c1[b] * em + a.c3[b] * x[b - 1];
            y[b] = a.c1[b] * em + a.c5[b] * py[b];
            m[b] = a.c0[b] * em + a.c2[b] * x[b - 1] + a.c4[b] * py[b];
        }
    }
}

template <typename T>
double EngineBase<T>::computeLikelihood(int R, const char* read, int H, const char* hap, bool debug) {
    if (R <= 0) return 0.0;  // nothing to explain: probability 1
    if (H <= 0) return -std::numeric_limits<double>::infinity();
    // The arrays and boundary cells cover just the sizes given to initialize.
    if (R > maxReadLen || H > maxHapLen) return std::numeric_limits<double>::quiet_NaN();

    // Reuse: the shared prefix and suffix with the previous haplotype.
    int p = 0, s = 0;
    // Comparison is limited to columns the last call left valid, fwdCols from the left and bwdCols
    // from the right. It reads the previous haplotype through its stored pointer, so those bases
    // must stay alive and unchanged until the next read begins.
    if (prevHap) {
        const int lp = std::min(H, fwdCols);
        while (p < lp && hap[p] == prevHap[p]) ++p;
        const int ls = std::min(H, bwdCols);
        while (s < ls && hap[H - 1 - s] == prevHap[prevHapLen - 1 - s]) ++s;
    }
    int m, bw;
    // The differing middle is split about evenly between the passes. With H = 10, p = 3 and s = 2,
    // m = 3 + 6 / 2 = 6 and bw = 4, so forward computes columns 4..6 and backward 3..4. When
    // prefix and suffix already cover the haplotype, neither pass runs, and H - p <= s ensures the
    // backward column needed at the split exists.
    if (p + s < H) {
        m = p + (H - p - s + 1) / 2;
        bw = H - m;
    } else {
        m = p;
        bw = s;
    }
    fwdCols = m;
    bwdCols = bw;
    prevHapLen = H;
    prevHap = hap;
    lastTrace.p = p;
    lastTrace.s = s;
    lastTrace.m = m;
    lastTrace.fwdComputed = m > p ? m - p : 0;
    lastTrace.bwdComputed = bw > s ? bw - s : 0;

    if (preparedLen_ != R || preparedRead_ != read) prepareRead(R, read);
    if (m > p) {
        // Codes of columns 1..p are still right, because those bases equal the previous
        // haplotype's.
        for (int j = p + 1; j <= m; ++j) fColCode_[j] = Code(uint8_t(hap[j - 1]));
        forwardPass(R, p + 1, m);
    }
    if (s == 0) {
        // Column 0 of the backward arrays depends on the read.
        for (int b = 1; b <= R; ++b) {
            // With no haplotype bases left, the remaining read bases can only be insertions, hence
            // the chain through bx alone.
            bm_[at(b, 0)] = bwd_[2][b] * bx_[at(b - 1, 0)];
            bx_[at(b, 0)] = bwd_[3][b] * bx_[at(b - 1, 0)];
            by_[at(b, 0)] = 0;
        }
    }
    if (bw > s) {
        // Backward columns count from the haplotype's right end, which keeps a shared suffix
        // usable when the two lengths differ.
        for (int k = s + 1; k <= bw; ++k) bColCode_[k] = Code(uint8_t(hap[H - k]));
        backwardPass(R, s + 1, bw);
    }

    // Combine the halves at column m.
    const int hm = H - m;
    double S = 0;
    // Paths that finish the read left of the split or by a match on it. fx stops at column m - 1:
    // an insertion that ends in column m is already counted below through bm, and adding fx[R][m]
    // would count it twice.
    for (int j = 0; j < m; ++j) {
        const T pair = fm_[at(R, j + 1)] + fx_[at(R, j)];
        S += double(pair);
    }
    const double bm0 = double(bm_[at(0, 0)]), fy0 = double(fy_[at(0, 0)]);
    // Paths that cross column m in the match or deletion state with b read bases left. Both
    // factors carry the boundary scale, so one is divided out, before the multiplication.
    for (int b = 1; b <= R - 1; ++b) {
        S = std::fma(double(fm_[at(R - b, m)]), double(bm_[at(b, hm)]) / bm0, S);
        S = std::fma(double(fy_[at(R - b, m)]), double(by_[at(b, hm)]) / fy0, S);
    }
    // Paths that start at column m or to its right, and so never enter the forward half.
    for (int k = 1; k <= hm; ++k) S += double(by_[at(R, k)]);

    if (debug) {
        for (int j = 0; j < m; ++j) {
            fprintf(stderr, "fx[%d,%d] = %f\n", R, j, double(fx_[at(R, j)]));
            fprintf(stderr, "fm[%d,%d] = %f\n", R, j + 1, double(fm_[at(R, j + 1)]));
        }
        for (int b = 1; b <= R - 1; ++b) {
            fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", R - b, m, double(fm_[at(R - b, m)]), b, hm,
                    double(bm_[at(b, hm)]));
            fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", R - b, m, double(fy_[at(R - b, m)]), b, hm,
                    double(by_[at(b, hm)]));
        }
        for (int k = 1; k <= hm; ++k) fprintf(stderr, "by[%d,%d] = %f\n", R, k, double(by_[at(R, k)]));
        fprintf(stderr, "sum = %f\n", S);
    }
    // The boundary cells hold the scale over maxHapLen; this exchanges that length for H, giving a
    // uniform start over the haplotype. With maxHapLen = 500 and H = 250 the sum is doubled. A sum
    // of 0 yields minus infinity.
    return std::log10(double(maxHapLen) * (S / double(H))) - double(log10InitialConstant);
}

// ----------------------------------------------------------------- vector forms

template <>
void EngineRHNEON<float>::forwardPass(int R, int from, int to) {
    phmmRHForwardVecF(this->passArgs(true, R, from, to));
}
template <>
void EngineRHNEON<double>::forwardPass(int R, int from, int to) {
    phmmRHForwardVecD(this->passArgs(true, R, from, to));
}
template <>
void EngineRHNEON<float>::backwardPass(int R, int from, int to) {
    phmmRHBackwardVecF(this->passArgs(false, R, from, to));
}
template <>
void EngineRHNEON<double>::backwardPass(int R, int from, int to) {
    phmmRHBackwardVecD(this->passArgs(false, R, from, to));
}
template <>
void EngineHRNEON<float>::forwardPass(int R, int from, int to) {
    phmmHRForwardVecF(this->passArgs(true, R, from, to));
}
template <>
void EngineHRNEON<double>::forwardPass(int R, int from, int to) {
    phmmHRForwardVecD(this->passArgs(true, R, from, to));
}
template <>
void EngineHRNEON<float>::backwardPass(int R, int from, int to) {
    phmmHRBackwardVecF(this->passArgs(false, R, from, to));
}
template <>
void EngineHRNEON<double>::backwardPass(int R, int from, int to) {
    phmmHRBackwardVecD(this->passArgs(false, R, from, to));
}

// Names combine precision (d or f), loop order (rh for read rows outer, hr for haplotype columns
// outer) and the vector suffix.
template <>
const char* EngineRH<double>::name() const {
    return "drh";
}
template <>
const char* EngineRH<float>::name() const {
    return "frh";
}
template <>
const char* EngineHR<double>::name() const {
    return "dhr";
}
template <>
const char* EngineHR<float>::name() const {
    return "fhr";
}
template <>
const char* EngineRHNEON<double>::name() const {
    return "drhneon";
}
template <>
const char* EngineRHNEON<float>::name() const {
    return "frhneon";
}
template <>
const char* EngineHRNEON<double>::name() const {
    return "dhrneon";
}
template <>
const char* EngineHRNEON<float>::name() const {
    return "fhrneon";
}

// The template members are defined in this source file, so other files link against these
// instantiations. They must follow the specializations above; another element type would also need
// its own errProb, m2mProb, name and vector pass specializations.
template class EngineBase<float>;
template class EngineBase<double>;
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;
template class EngineRHNEON<float>;
template class EngineRHNEON<double>;
template class EngineHRNEON<float>;
template class EngineHRNEON<double>;
