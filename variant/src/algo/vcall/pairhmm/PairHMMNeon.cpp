// Vector passes of the pair-HMM engines: 4 single-precision or 2
// double-precision lanes. Written with NEON intrinsics; off AArch64 they
// compile through SIMDe.
//
// Cells that depend only on the previous line (row or column) are computed
// lane-parallel. The chain along the line (fy along a row, fx/bx along a
// column, by along a row) is solved per block as a linear recurrence
// x[k] = a[k] x[k-1] + b[k] with a two-step lane scan, so only one multiply
// and one add per block wait on the previous block.
//
// This file alone is built with vector flags and is reached only after a
// processor check, so it uses no inline library code.
#include <stddef.h>
#include <stdint.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

#include "algo/vcall/pairhmm/PairHMMKernels.h"

namespace {

// Single-precision lane operations for the pass templates, which reach vectors through these names
// alone; VD must offer the same set. Codes are as wide as the values, so a comparison of codes
// gives a mask that fits the value lanes directly.
struct VF {
    typedef float T;
    typedef uint32_t U;
    typedef float32x4_t V;
    typedef uint32x4_t M;
    static const int W = 4;
    static V load(const T* p) { return vld1q_f32(p); }
    static void store(T* p, V v) { vst1q_f32(p, v); }
    static V dup(T v) { return vdupq_n_f32(v); }
    static V mul(V a, V b) { return vmulq_f32(a, b); }
    static V add(V a, V b) { return vaddq_f32(a, b); }
    // Picks bit by bit, so each mask lane has to be all ones (take a) or all zeros (take b).
    static V sel(M m, V a, V b) { return vbslq_f32(m, a, b); }
    static M codes(const U* p) { return vld1q_u32(p); }
    static M ceq(M a, M b) { return vceqq_u32(a, b); }
    static M orr(M a, M b) { return vorrq_u32(a, b); }
    static M dupc(U v) { return vdupq_n_u32(v); }
    // [prev[W-1], cur[0], ..., cur[W-2]]
    static V prevShift(V prev, V cur) { return vextq_f32(prev, cur, 3); }
    // Spreads the highest lane, the block's last cell, over all lanes so that it can be multiplied
    // into the whole next block.
    static V lastLane(V v) { return vdupq_laneq_f32(v, 3); }
    static T lane(V v) { return vgetq_lane_f32(v, 3); }
    // Inclusive scan of b with per-lane coefficients a1 (shift 1), a2 (shift 2).
    static V scan(V b, V a1, V a2) {
        // Zeros move into the low lanes, so terms from before the block are missing here and the
        // caller adds them through the carry.
        const V z = vdupq_n_f32(0.0f);
        // The second step works on the sums of the first, so the order matters. With a1 = 0.5, a2
        // = 0.25 and b = [8, 0, 0, 0], the first gives [8, 4, 0, 0] and the second [8, 4, 2, 1].
        // When coefficients differ by lane, a2 must hold the product of a lane's own coefficient
        // and the one before it.
        b = vaddq_f32(b, vmulq_f32(a1, vextq_f32(z, b, 3)));
        b = vaddq_f32(b, vmulq_f32(a2, vextq_f32(z, b, 2)));
        return b;
    }
    static V powers(T a) {
        const T a2 = a * a, a3 = a2 * a, a4 = a3 * a;
        // Lane k holds the factor between the carry and that cell, k + 1 steps along the chain:
        // 0.5 gives 0.5, 0.25, 0.125, 0.0625.
        const T v[4] = {a, a2, a3, a4};
        return vld1q_f32(v);
    }
};

// The double-precision counterpart of VF, with two lanes and 64-bit codes to match.
struct VD {
    typedef double T;
    typedef uint64_t U;
    typedef float64x2_t V;
    typedef uint64x2_t M;
    static const int W = 2;
    static V load(const T* p) { return vld1q_f64(p); }
    static void store(T* p, V v) { vst1q_f64(p, v); }
    static V dup(T v) { return vdupq_n_f64(v); }
    static V mul(V a, V b) { return vmulq_f64(a, b); }
    static V add(V a, V b) { return vaddq_f64(a, b); }
    static V sel(M m, V a, V b) { return vbslq_f64(m, a, b); }
    static M codes(const U* p) { return vld1q_u64(p); }
    static M ceq(M a, M b) { return vceqq_u64(a, b); }
    static M orr(M a, M b) { return vorrq_u64(a, b); }
    static M dupc(U v) { return vdupq_n_u64(v); }
    static V prevShift(V prev, V cur) { return vextq_f64(prev, cur, 1); }
    static V lastLane(V v) { return vdupq_laneq_f64(v, 1); }
    static T lane(V v) { return vgetq_lane_f64(v, 1); }
    // Two lanes are linked by a single shift, so the shift-2 coefficient is accepted just to keep
    // the signature equal to VF's.
    static V scan(V b, V a1, V) {
        const V z = vdupq_n_f64(0.0);
        return vaddq_f64(b, vmulq_f64(a1, vextq_f64(z, b, 1)));
    }
    static V powers(T a) {
        const T v[2] = {a, a * a};
        return vld1q_f64(v);
    }
};

const unsigned kN = 'N';

template <typename U>
inline bool baseMatch(U a, U b) {
    // An N on either side matches every base. The vector masks below spell out the same rule and
    // must change together with it, or a cell's value would depend on whether it falls in a block
    // or in the tail.
    return a == b || a == kN || b == kN;
}

// Haplotype-major forward: column j from column j - 1; lanes are rows.
template <typename X>
void hrForward(const PhmmPassArgs<typename X::T, typename X::U>& a) {
    typedef typename X::T T;
    typedef typename X::V V;
    typedef typename X::M M;
    const int W = X::W;
    const M nMask = X::dupc(kN);
    // Columns must run in ascending order, as each reads the one before it. The caller has to fill
    // column from - 1 and row 0 of the columns in the range beforehand; neither is written here.
    for (int j = a.from; j <= a.to; ++j) {
        const typename X::U hc = a.colCode[j];
        T* m = a.m + size_t(j) * a.stride;
        T* x = a.x + size_t(j) * a.stride;
        T* y = a.y + size_t(j) * a.stride;
        const T* pm = m - a.stride;
        const T* px = x - a.stride;
        const T* py = y - a.stride;
        const M hcv = X::dupc(hc);
        // All ones when the haplotype base is N, which turns every lane of the match mask on.
        const M any = X::dupc(hc == kN ? ~typename X::U(0) : 0);
        const int bi = phmmBaseIndex(unsigned(hc));
        // For the five known bases the emissions are looked up ready-made; any other byte falls
        // back to comparing codes.
        const T* em = bi >= 0 ? a.emis[bi] : nullptr;
        // Row 0 stands in for the last lane of a block before the first one.
        V prevM = X::dup(m[0]);
        V carry = X::dup(x[0]);
        int r = 1;
        // Runs only while a whole block fits. With R = 10 and four lanes, blocks start at rows 1
        // and 5, and rows 9 and 10 are left to the scalar loop.
        for (; r + W - 1 <= a.R; r += W) {
            V e;
            if (em) {
                e = X::load(em + r);
            } else {
                const M rc = X::codes(a.rowCode + r);
                const M mk = X::orr(X::orr(X::ceq(rc, hcv), X::ceq(rc, nMask)), any);
                e = X::sel(mk, X::load(a.mp + r), X::load(a.xp + r));
            }
            // Loading the previous column at r - 1 lines each lane up with its diagonal neighbour.
            const V mv = X::mul(e, X::add(X::mul(X::load(a.c0 + r), X::load(pm + r - 1)),
                                          X::mul(X::load(a.c1 + r),
                                                 X::add(X::load(px + r - 1), X::load(py + r - 1)))));
            X::store(m + r, mv);
            const V yv = X::add(X::mul(X::load(a.c4 + r), X::load(pm + r)),
                                X::mul(X::load(a.c5 + r), X::load(py + r)));
            X::store(y + r, yv);
            // x takes m from the row above in this same column, so mv has to be ready first; the
            // shift brings in the last m of the previous block for lane 0.
            V bv = X::mul(X::load(a.c2 + r), X::prevShift(prevM, mv));
            bv = X::scan(bv, X::load(a.scanA1 + r), X::load(a.scanA2 + r));
            // Adds what flows in from the previous block. With c3 at 0.5 in each row, a carry of
            // 16 and bv all zero, the lanes become 8, 4, 2, 1. The scan coefficients are tied to
            // blocks that start at row 1, so the loop must keep that alignment.
            const V xv = X::add(bv, X::mul(X::load(a.scanP + r), carry));
            X::store(x + r, xv);
            carry = X::lastLane(xv);
            prevM = mv;
        }
        // Finishes the rows that do not fill a block, or all of them when R is below the lane
        // count. It continues the chain from the m and x values the blocks stored, now using c3
        // directly.
        for (; r <= a.R; ++r) {
            const T e = baseMatch(a.rowCode[r], hc) ? a.mp[r] : a.xp[r];
            m[r] = e * (a.c0[r] * pm[r - 1] + a.c1[r] * (px[r - 1] + py[r - 1]));
            x[r] = a.c2[r] * m[r - 1] + a.c3[r] * x[r - 1];
            y[r] = a.c4[r] * pm[r] + a.c5[r] * py[r];
        }
    }
}

// Haplotype-major backward: column k from column k - 1; lanes are rows.
template <typename X>
void hrBackward(const PhmmPassArgs<typename X::T, typename X::U>& a) {
    typedef typename X::T T;
    typedef typename X::V V;
    typedef typename X::M M;
    const int W = X::W;
    const M nMask = X::dupc(kN);
    // Like the forward pass, this relies on a filled column from - 1 and on x in row 0 of the
    // current column.
    for (int k = a.from; k <= a.to; ++k) {
        const typename X::U hc = a.colCode[k];
        T* m = a.m + size_t(k) * a.stride;
        T* x = a.x + size_t(k) * a.stride;
        T* y = a.y + size_t(k) * a.stride;
        const T* pm = m - a.stride;
        const T* py = y - a.stride;
        const M hcv = X::dupc(hc);
        const M any = X::dupc(hc == kN ? ~typename X::U(0) : 0);
        const int bi = phmmBaseIndex(unsigned(hc));
        const T* et = bi >= 0 ? a.emis[bi] : nullptr;
        V prevX = X::dup(x[0]);
        V carry = prevX;
        int b = 1;
        for (; b + W - 1 <= a.R; b += W) {
            V e;
            if (et) {
                e = X::load(et + b);
            } else {
                const M rc = X::codes(a.rowCode + b);
                const M mk = X::orr(X::orr(X::ceq(rc, hcv), X::ceq(rc, nMask)), any);
                e = X::sel(mk, X::load(a.mp + b), X::load(a.xp + b));
            }
            // The emission times the diagonal m feeds all three states, so it is computed once.
            const V em = X::mul(e, X::load(pm + b - 1));
            const V c1 = X::load(a.c1 + b);
            V bv = X::mul(c1, em);
            bv = X::scan(bv, X::load(a.scanA1 + b), X::load(a.scanA2 + b));
            // x is completed before m, because m needs x of the row above in the same column.
            const V xv = X::add(bv, X::mul(X::load(a.scanP + b), carry));
            X::store(x + b, xv);
            const V pyv = X::load(py + b);
            X::store(y + b, X::add(X::mul(c1, em), X::mul(X::load(a.c5 + b), pyv)));
            // prevShift gives lane 0 the last x of the previous block and the other lanes their
            // neighbour in xv, which matches x[b - 1] in the scalar loop.
            const V mv = X::add(X::add(X::mul(X::load(a.c0 + b), em),
                                       X::mul(X::load(a.c2 + b), X::prevShift(prevX, xv))),
                                X::mul(X::load(a.c4 + b), pyv));
            X::store(m + b, mv);
            carry = X::lastLane(xv);
            prevX = xv;
        }
        for (; b <= a.R; ++b) {
            const T e = baseMatch(a.rowCode[b], hc) ? a.mp[b] : a.xp[b];
            // The scalar form of the block above; x[b - 1] may come from the last block or from
            // row 0.
            const T em = e * pm[b - 1];
            x[b] = a.c1[b] * em + a.c3[b] * x[b - 1];
            y[b] = a.c1[b] * em + a.c5[b] * py[b];
            m[b] = a.c0[b] * em + a.c2[b] * x[b - 1] + a.c4[b] * py[b];
        }
    }
}

// Read-major forward: row r from row r - 1; lanes are columns.
template <typename X>
void rhForward(const PhmmPassArgs<typename X::T, typename X::U>& a) {
    typedef typename X::T T;
    typedef typename X::V V;
    typedef typename X::M M;
    const int W = X::W;
    const M nMask = X::dupc(kN);
    // Here the rows are the outer loop and must ascend. Row 0 has to be filled, and so does column
    // from - 1 of the rows that are read.
    for (int r = 1; r <= a.R; ++r) {
        const T t0 = a.c0[r], t1 = a.c1[r], t2 = a.c2[r], t3 = a.c3[r], t4 = a.c4[r], t5 = a.c5[r];
        const T mp = a.mp[r], xp = a.xp[r];
        const typename X::U rc = a.rowCode[r];
        T* m = a.m + size_t(r) * a.stride;
        T* x = a.x + size_t(r) * a.stride;
        T* y = a.y + size_t(r) * a.stride;
        const T* pm = m - a.stride;
        const T* px = x - a.stride;
        const T* py = y - a.stride;
        const M rcv = X::dupc(rc);
        const M any = X::dupc(rc == kN ? ~typename X::U(0) : 0);
        const V vt0 = X::dup(t0), vt1 = X::dup(t1), vt2 = X::dup(t2), vt3 = X::dup(t3), vt4 = X::dup(t4);
        const V vmp = X::dup(mp), vxp = X::dup(xp);
        // Gap extension is constant along a row, so the scan coefficients are plain powers of t5
        // and no per-row scan tables are needed. Blocks can therefore start at any column.
        const V a1 = X::dup(t5), a2 = X::dup(t5 * t5), pw = X::powers(t5);
        V prevM = X::dup(m[a.from - 1]);
        V carry = X::dup(y[a.from - 1]);
        int j = a.from;
        for (; j + W - 1 <= a.to; j += W) {
            const M cc = X::codes(a.colCode + j);
            const M mk = X::orr(X::orr(X::ceq(cc, rcv), X::ceq(cc, nMask)), any);
            const V e = X::sel(mk, vmp, vxp);
            const V mv = X::mul(e, X::add(X::mul(vt0, X::load(pm + j - 1)),
                                          X::mul(vt1, X::add(X::load(px + j - 1), X::load(py + j - 1)))));
            X::store(m + j, mv);
            // x depends on the row above at the same column, so its lanes are independent; the
            // chain along the row is in y.
            X::store(x + j, X::add(X::mul(vt2, X::load(pm + j)), X::mul(vt3, X::load(px + j))));
            // y takes m one column to the left in this row, so m must be computed first.
            V bv = X::mul(vt4, X::prevShift(prevM, mv));
            bv = X::scan(bv, a1, a2);
            const V yv = X::add(bv, X::mul(pw, carry));
            X::store(y + j, yv);
            carry = X::lastLane(yv);
            prevM = mv;
        }
        // With from = 3, to = 9 and four lanes, one block covers columns 3 to 6 and this loop does
        // 7 to 9.
        for (; j <= a.to; ++j) {
            const T e = baseMatch(rc, a.colCode[j]) ? mp : xp;
            m[j] = e * (t0 * pm[j - 1] + t1 * (px[j - 1] + py[j - 1]));
            x[j] = t2 * pm[j] + t3 * px[j];
            y[j] = t4 * m[j - 1] + t5 * y[j - 1];
        }
    }
}

// Read-major backward: row b from row b - 1; lanes are columns.
template <typename X>
void rhBackward(const PhmmPassArgs<typename X::T, typename X::U>& a) {
    typedef typename X::T T;
    typedef typename X::V V;
    typedef typename X::M M;
    const int W = X::W;
    const M nMask = X::dupc(kN);
    // Each row builds on row b - 1, so the order is fixed. Column from - 1 is read from m of that
    // row and from y of the current one.
    for (int b = 1; b <= a.R; ++b) {
        const T t0 = a.c0[b], t1 = a.c1[b], t2 = a.c2[b], t3 = a.c3[b], t4 = a.c4[b], t5 = a.c5[b];
        const T mp = a.mp[b], xp = a.xp[b];
        const typename X::U rc = a.rowCode[b];
        T* m = a.m + size_t(b) * a.stride;
        T* x = a.x + size_t(b) * a.stride;
        T* y = a.y + size_t(b) * a.stride;
        const T* pm = m - a.stride;
        const T* px = x - a.stride;
        const M rcv = X::dupc(rc);
        const M any = X::dupc(rc == kN ? ~typename X::U(0) : 0);
        const V vt0 = X::dup(t0), vt1 = X::dup(t1), vt2 = X::dup(t2), vt3 = X::dup(t3), vt4 = X::dup(t4);
        const V vmp = X::dup(mp), vxp = X::dup(xp);
        const V a1 = X::dup(t5), a2 = X::dup(t5 * t5), pw = X::powers(t5);
        // Serves both as the carry of the y chain and as the left neighbour for m, so no separate
        // carry is kept.
        V prevY = X::dup(y[a.from - 1]);
        int k = a.from;
        for (; k + W - 1 <= a.to; k += W) {
            const M cc = X::codes(a.colCode + k);
            const M mk = X::orr(X::orr(X::ceq(cc, rcv), X::ceq(cc, nMask)), any);
            const V em = X::mul(X::sel(mk, vmp, vxp), X::load(pm + k - 1));
            const V pxv = X::load(px + k);
            X::store(x + k, X::add(X::mul(vt1, em), X::mul(vt3, pxv)));
            // The y chain and the x update start from the same product; x then adds the row above,
            // while y adds its own left neighbour.
            V bv = X::mul(vt1, em);
            bv = X::scan(bv, a1, a2);
            const V yv = X::add(bv, X::mul(pw, X::lastLane(prevY)));
            X::store(y + k, yv);
            // Comes after yv because m reads y one column to the left in the same row.
            const V mv = X::add(X::add(X::mul(vt0, em), X::mul(vt2, pxv)), X::mul(vt4, X::prevShift(prevY, yv)));
            X::store(m + k, mv);
            prevY = yv;
        }
        // Handles the columns left after the last whole block, reading y[k - 1] from what the
        // blocks stored.
        for (; k <= a.to; ++k) {
            const T e = baseMatch(rc, a.colCode[k]) ? mp : xp;
            const T em = e * pm[k - 1];
            y[k] = t1 * em + t5 * y[k - 1];
            x[k] = t1 * em + t3 * px[k];
            m[k] = t0 * em + t2 * px[k] + t4 * y[k - 1];
        }
    }
}

}  // namespace

// The templates have internal linkage, so these plain functions are how the engines reach them.
// Each fixes the lane type that matches its argument: VF for float with 32-bit codes, VD for
// double with 64-bit codes.
void phmmHRForwardVecF(const PhmmPassArgs<float, uint32_t>& a) { hrForward<VF>(a); }
void phmmHRForwardVecD(const PhmmPassArgs<double, uint64_t>& a) { hrForward<VD>(a); }
void phmmHRBackwardVecF(const PhmmPassArgs<float, uint32_t>& a) { hrBackward<VF>(a); }
void phmmHRBackwardVecD(const PhmmPassArgs<double, uint64_t>& a) { hrBackward<VD>(a); }
void phmmRHForwardVecF(const PhmmPassArgs<float, uint32_t>& a) { rhForward<VF>(a); }
void phmmRHForwardVecD(const PhmmPassArgs<double, uint64_t>& a) { rhForward<VD>(a); }
void phmmRHBackwardVecF(const PhmmPassArgs<float, uint32_t>& a) { rhBackward<VF>(a); }
void phmmRHBackwardVecD(const PhmmPassArgs<double, uint64_t>& a) { rhBackward<VD>(a); }
