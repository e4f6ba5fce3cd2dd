// Vector fill of the byte-backtrack engines: eight cells of a row at once in
// 16-bit lanes. Each block of eight columns keeps a 32-bit base and its lanes
// hold differences from it, re-based on the block's first lane after every
// row, so long sequences and large local scores stay exact. Written with
// NEON intrinsics; off AArch64 they compile through SIMDe.
//
// This file alone is built with vector flags and is reached only after a
// processor check, so it uses no inline library code (no containers).
#include <stdint.h>
#include <stddef.h>

#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

#include "algo/assembler/sw/SWEngine.h"

namespace SMITHWATERMAN {

namespace {

inline int32_t boundaryRowAt(const SWEngineBase::Layout& L, int c) {
    return L.global ? L.p->w_open + c * L.p->w_extend : 0;
}
inline int32_t boundaryColAt(const SWEngineBase::Layout& L, int n) {
    if (n < 0) return 0;
    return L.global ? L.p->w_open + n * L.p->w_extend : 0;
}
inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
inline int64_t labs64(int64_t v) { return v < 0 ? -v : v; }
// The pruned fill's carry that holds no path: far below any score, and
// below any after the gap steps a row adds to it.
constexpr int64_t kNoCarry = -(int64_t(1) << 40);

}  // namespace

size_t neonStateSize(int nc) {
    const size_t K = (size_t(nc) + 7) / 8;
    return 32 * K + ((4 * K + 15) & ~size_t(15));
}

size_t neonWorkSize(int nc, int nLetters) {
    const size_t K = (size_t(nc) + 7) / 8;
    return 16 + 16 * K * size_t(nLetters) + neonStateSize(nc) + 16;
}

void neonRowScores(const uint8_t* rowStates, int nc, int row, int32_t* h, int32_t* g) {
    const size_t K = (size_t(nc) + 7) / 8;
    const uint8_t* states =
        rowStates + ((16 - (reinterpret_cast<uintptr_t>(rowStates) & 15)) & 15) +
        size_t(row + 1) * neonStateSize(nc);
    const int16_t* Hs = reinterpret_cast<const int16_t*>(states);
    const int16_t* Gs = Hs + 8 * K;
    const int32_t* base = reinterpret_cast<const int32_t*>(Gs + 8 * K);
    for (size_t c = 0; c < size_t(nc); ++c) {
        h[c] = base[c / 8] + Hs[c];
        g[c] = base[c / 8] + Gs[c];
    }
}

namespace {

// The fill with the backward mode, the floor, the orientation and the block
// band fixed, so the per-block loop carries no branch on them. BAND 1 is the
// block band, 2 the pruned fill (SWEngineBase::fillBlockBand is the scalar
// twin of both): row n runs over its blocks only; the state of the other
// blocks is the row where each last was, and is read only as the twin reads
// it.
template <bool BACK, bool FLOOR, bool AR, int BAND>
bool fillOf(const SWEngineBase::Layout& L, const int32_t* prof32, uint8_t* work, int32_t* lastRow,
            int32_t* lastCol, uint8_t* bytes, SWEngineBase::Cell* local, int startRow, uint8_t* rowStates,
            const NeonBackward* back) {
    const int nc = L.nc, nr = L.nr;
    const int nl = L.nLetters;
    // BAND 3: the pruned fill with an X-drop threshold (Prune::xdrop).
    constexpr bool PRUNED = BAND >= 2, XDROP = BAND == 3;
    const int32_t open = L.p->w_open, ext = L.p->w_extend;

    // Lane differences must stay inside 16 bits with room for the few
    // additions made between checks.
    int32_t S = 0;
    for (size_t k = 0; k < size_t(nl) * nc; ++k) S = S > iabs(prof32[k]) ? S : iabs(prof32[k]);
    const int64_t step = int64_t(S) - open - ext;
    if (step * 24 >= 32767) return false;
    const int32_t limit = int32_t(32767 - 16 * step);

    const size_t K = (size_t(nc) + 7) / 8;
    uint8_t* p = work + ((16 - (reinterpret_cast<uintptr_t>(work) & 15)) & 15);
    int16_t* Ps = reinterpret_cast<int16_t*>(p);
    // Row state: H lanes, column-gap lanes, block bases. Without a state
    // array it lives in the work buffer and is updated in place; with one,
    // slot n + 1 holds the state after row n (slot 0: the boundary row).
    const size_t stateSize = neonStateSize(nc);
    uint8_t* states = rowStates
                          ? rowStates + ((16 - (reinterpret_cast<uintptr_t>(rowStates) & 15)) & 15)
                          : reinterpret_cast<uint8_t*>(Ps + 8 * K * nl);
    auto slotH = [&](int row) {
        return reinterpret_cast<int16_t*>(states + (rowStates ? size_t(row + 1) * stateSize : 0));
    };
    int16_t* Hs = slotH(startRow - 1);
    int16_t* Gs = Hs + 8 * K;
    int32_t* base = reinterpret_cast<int32_t*>(Gs + 8 * K);
    int16_t tmp[8];

    for (int l = 0; l < nl; ++l)
        for (size_t c = 0; c < 8 * K; ++c)
            Ps[size_t(l) * 8 * K + c] = c < size_t(nc) ? int16_t(prof32[size_t(l) * nc + c]) : 0;
    for (size_t k = 0; k < K && startRow == 0; ++k) {
        base[k] = BACK ? back->rowEdge[8 * k] : boundaryRowAt(L, int(8 * k));
        for (int l = 0; l < 8; ++l) {
            const size_t c = 8 * k + size_t(l);
            int32_t v = BACK ? (c < size_t(nc) ? back->rowEdge[c] - base[k] : 0)
                             : boundaryRowAt(L, int(c)) - base[k];
            Hs[8 * k + l] = int16_t(v);
            Gs[8 * k + l] = int16_t(v + open);
        }
    }

    const int16x8_t vopen = vdupq_n_s16(int16_t(open));
    const int16x8_t vext = vdupq_n_s16(int16_t(ext));
    const int32_t g = open > ext ? open : ext;
    const int16x8_t vg1 = vdupq_n_s16(int16_t(g));
    const int16x8_t vg2 = vdupq_n_s16(int16_t(2 * g));
    const int16x8_t vg4 = vdupq_n_s16(int16_t(4 * g));
    // Lane x step.
    auto lanesTimes = [](int32_t step) {
        const int16_t a[8] = {0,
                              int16_t(step),
                              int16_t(2 * step),
                              int16_t(3 * step),
                              int16_t(4 * step),
                              int16_t(5 * step),
                              int16_t(6 * step),
                              int16_t(7 * step)};
        return vld1q_s16(a);
    };
    const int16x8_t gsteps = lanesTimes(g);
    const int16x8_t ninf = vdupq_n_s16(INT16_MIN);
    const uint16x8_t one = vdupq_n_u16(1), two = vdupq_n_u16(2), three = vdupq_n_u16(3);
    const uint16x8_t c7 = vdupq_n_u16(7), c15 = vdupq_n_u16(15), c31 = vdupq_n_u16(31);
    const uint16x8_t c4 = vdupq_n_u16(4), c8 = vdupq_n_u16(8), c16 = vdupq_n_u16(16);
    const uint16x8_t c32 = vdupq_n_u16(32), c64 = vdupq_n_u16(64);
    const size_t lastK = (size_t(nc) - 1) / 8;
    const int lastLane = (nc - 1) % 8;
    // Backward fills take no insertion in the last column (and the spare
    // lanes after it).
    const int16_t lanes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    const uint16x8_t lastMask = vcgeq_s16(vld1q_s16(lanes), vdupq_n_s16(int16_t(lastLane)));
    constexpr bool ar = AR;
    // Block band: a block entering it takes the row above as lane x ext
    // beyond that row's last cell plus an opening.
    const int16x8_t vramp = lanesTimes(ext);
    int pj0 = 0, pj1 = nc;  // the previous row's band columns (the boundary row: all)
    int64_t low = 0;        // a real path's score at (n, j0 - 1), left of the band
    Prune* P = L.prune;
    // Its fixed fields, out of reach of the writes through P.
    int64_t theta = PRUNED ? P->theta : 0;
    int64_t rowBest = INT64_MIN;  // X-drop: the best score of the last row filled
    PruneRowSuffix suffix{};
    if (PRUNED) {
        pruneBoundary(*P, nr, nc, L.global, open, ext);
        P->rowOff[0] = 0;
        P->runAt[0] = 0;
    }
    const uint16x8_t realLanes = vcleq_s16(vld1q_s16(lanes), vdupq_n_s16(int16_t(lastLane)));

    for (int n = startRow; n < nr; ++n) {
        const int16_t* Hin = Hs;
        const int16_t* Gin = Gs;
        const int32_t* baseIn = base;
        Hs = slotH(n);
        Gs = Hs + 8 * K;
        base = reinterpret_cast<int32_t*>(Gs + 8 * K);
        const int letter = L.p->alphabet_index
                               ? L.p->alphabet_index[static_cast<unsigned char>(L.rs[n])]
                               : baseCodeTable[static_cast<unsigned char>(L.rs[n])];
        const int16_t* prow = Ps + size_t(letter) * 8 * K;
        uint8_t* brow = bytes + size_t(n) * L.w;
        int64_t diagCarry = BACK ? back->colEdge[n] : boundaryColAt(L, n - 1);
        int64_t rgCarry = int64_t(BACK ? back->colEdge[n + 1] : boundaryColAt(L, n)) + open;
        size_t k0 = 0, k1 = K - 1;
        int j0 = 0;
        size_t off = 0;
        // The pruned fill: the run of block k and its last block, whether k
        // follows a block filled in this row, and carries that hold no path
        // (a run's first block past column 0).
        int run = 0, end = 0;
        bool cont = false;
        PruneRow row;
        PruneKeptRun kept;
        int64_t rowMax = INT64_MIN;
        // Blocks k to segEnd follow each other in this row and are alike
        // above (aboveNone); their bytes are taken together.
        int segEnd = -1;
        bool aboveNone = false;
        if (XDROP && rowBest > INT64_MIN) theta = P->theta = rowBest - P->xdrop;
        if (PRUNED) {
            lastCol[n] = kUnreachable;
            P->rowOff[n + 1] = P->rowOff[n];
            P->runAt[n + 1] = P->runAt[n];
            if (!pruneRowRuns(*P, int(K), pruneLeft(*P, n, L.global, open, ext))) {
                pruneNextRow(*P);
                continue;
            }
            k0 = size_t(P->runs[0]);
            end = P->runs[1];
            if (k0 > 0) diagCarry = rgCarry = kNoCarry;
            pruneRowStart(*P, row, n);
            suffix = pruneRowSuffix(*P, n, nr, nc);
        } else if (BAND) {
            int j1;
            blockBandRow(L, n, j0, j1);
            lastCol[n] = kUnreachable;
            if (j0 >= j1) continue;
            k0 = size_t(j0) / 8;
            k1 = size_t(j1 - 1) / 8;
            if (j0 > 0) {
                if (j0 > pj0) {
                    // Block k0 - 1 still holds row n - 1.
                    diagCarry = int64_t(base[k0 - 1]) + Hs[8 * (k0 - 1) + 7];
                    low = diagCarry + open;
                } else {
                    diagCarry = low;
                    low += open;
                }
                rgCarry = low + open;
            }
            off = size_t(n) * L.w;
            brow = bytes + off - j0;
            pj0 = j0;
        }
        int16x8_t accMax = vdupq_n_s16(0), accMin = vdupq_n_s16(0);
        for (size_t k = k0; k < K;) {
            if (BAND == 1 && k > k1) break;
            // The pruned fill: a block the row above did not fill holds no
            // path there; filled blocks take their bytes one after another.
            if (PRUNED && int(k) > segEnd) {
                int same;
                aboveNone = !pruneAbove(*P, row, int(k), int(K), same);
                segEnd = same < end ? same : end;
                const int64_t at = pruneTake(*P, row, n, int(k), segEnd, nc);
                if (at < 0) {
                    P->overflow = true;
                    return true;
                }
                brow = bytes + at - 8 * k;
            }
            int32_t b0 = baseIn[k];
            int16x8_t hp, cgIn;
            if (aboveNone) {
                const int64_t from = diagCarry > rgCarry ? diagCarry : rgCarry;
                if (from <= kNoCarry / 2) return false;  // no run starts so
                b0 = int32_t(from);
                hp = ninf;
                cgIn = ninf;
            } else if (BAND == 1 && int(8 * k) >= pj1) {
                // Entering the band: diagCarry is column 8k - 1 of row n - 1,
                // its last cell or a cell already continued by the gap.
                b0 = int32_t(diagCarry + (int(8 * k) == pj1 ? open : ext));
                hp = vramp;
                cgIn = vqaddq_s16(vramp, vopen);
            } else {
                hp = vld1q_s16(Hin + 8 * k);
                cgIn = vld1q_s16(Gin + 8 * k);
            }
            int64_t dRel = diagCarry - b0, rRel = rgCarry - b0;
            if (uint64_t(dRel + limit) > uint64_t(2 * limit) || uint64_t(rRel + limit) > uint64_t(2 * limit)) {
                // A carry that holds no path enters as the lanes' floor.
                if (!PRUNED || dRel > limit || rRel > limit) return false;
                if (dRel < -limit) {
                    if (diagCarry > kNoCarry / 2) return false;
                    dRel = INT16_MIN;
                }
                if (rRel < -limit) {
                    if (rgCarry > kNoCarry / 2) return false;
                    rRel = INT16_MIN;
                }
            }
            const int16x8_t cg = BACK && k == lastK ? vbslq_s16(lastMask, ninf, cgIn) : cgIn;
            diagCarry = aboveNone ? kNoCarry : int64_t(b0) + vgetq_lane_s16(hp, 7);
            int16x8_t diag = vsetq_lane_s16(int16_t(dRel), vextq_s16(hp, hp, 7), 0);
            diag = vqaddq_s16(diag, vld1q_s16(prow + 8 * k));
            int16x8_t e = vmaxq_s16(diag, cg);
            int16_t floorRel = 0;
            if (FLOOR) {
                const int64_t f = -int64_t(b0);
                floorRel = int16_t(f > 32767 ? 32767 : f < -32768 ? -32768 : f);
                e = vmaxq_s16(e, vdupq_n_s16(floorRel));
            }
            // Row gap entering each lane: a shifted prefix maximum of the gaps
            // opened inside the block, then the gap carried in from the left
            // (rgCarry + lane x g). Only the scalar carry links the blocks,
            // in two steps a block.
            const int16x8_t eo = vqaddq_s16(e, vopen);
            int16x8_t xl = vextq_s16(ninf, eo, 7);
            xl = vmaxq_s16(xl, vqaddq_s16(vextq_s16(ninf, xl, 7), vg1));
            xl = vmaxq_s16(xl, vqaddq_s16(vextq_s16(ninf, xl, 6), vg2));
            xl = vmaxq_s16(xl, vqaddq_s16(vextq_s16(ninf, xl, 4), vg4));
            const int32_t out7 = vgetq_lane_s16(vmaxq_s16(eo, vqaddq_s16(xl, vg1)), 7);
            const int16x8_t x = vmaxq_s16(xl, vqaddq_s16(vdupq_n_s16(int16_t(rRel)), gsteps));
            const int16x8_t I = ar ? cg : x;
            const int16x8_t D = ar ? x : cg;
            int16x8_t v = vmaxq_s16(vmaxq_s16(diag, I), D);
            uint16x8_t code;
            if (BACK) {
                // Every optimal move: the best three, then leaving or
                // extending each gap state.
                code = vorrq_u16(vandq_u16(vceqq_s16(diag, v), one),
                                 vandq_u16(vceqq_s16(I, v), two));
                code = vorrq_u16(code, vandq_u16(vceqq_s16(D, v), c4));
            } else {
                // Diagonal on ties (the best), then insertion over deletion:
                // codes 0, 1 and 2 (a deletion's 3 of the scalar rows, whose
                // diagonal beat the insertion, decodes as 2 does).
                const uint16x8_t isDiag = vceqq_s16(diag, v);
                const uint16x8_t isIns = vbicq_u16(vceqq_s16(I, v), isDiag);
                code = veorq_u16(vbicq_u16(two, isDiag), vandq_u16(isIns, three));
                if (FLOOR) {
                    const int16x8_t fv = vdupq_n_s16(floorRel);
                    const uint16x8_t fl = vcleq_s16(v, fv);
                    v = vmaxq_s16(v, fv);
                    code = veorq_u16(code, vandq_u16(fl, c31));
                }
            }
            if (PRUNED) {
                const int e = 8 * k + 8 < size_t(nc) ? int(8 * k + 8) : nc;
                const int64_t t = theta - suffix.over(int(8 * k), e - 1) - b0;
                // The first lane often settles it.
                bool keep = t <= vgetq_lane_s16(v, 0);
                if (!keep && t <= 32767) {
                    uint16x8_t m = vcgeq_s16(v, vdupq_n_s16(int16_t(t)));
                    if (k == lastK) m = vandq_u16(m, realLanes);
                    const uint64x2_t m64 = vreinterpretq_u64_u16(m);
                    keep = (vgetq_lane_u64(m64, 0) | vgetq_lane_u64(m64, 1)) != 0;
                }
                if (keep) pruneKeepLocal(*P, kept, int(k));
                if (XDROP) {
                    const int64_t most = int64_t(b0) + vmaxvq_s16(k == lastK ? vbslq_s16(realLanes, v, ninf) : v);
                    if (most > rowMax) rowMax = most;
                }
            }
            const int16x8_t o = vqaddq_s16(v, vopen);
            const int16x8_t cgx = vqaddq_s16(cg, vext);
            const int16x8_t rgx = vqaddq_s16(x, vext);
            if (BACK) {
                const int16x8_t ix = ar ? cgx : rgx, dx = ar ? rgx : cgx;
                code = vorrq_u16(code, vandq_u16(vcgeq_s16(o, ix), c8));
                code = vorrq_u16(code, vandq_u16(vcgeq_s16(ix, o), c16));
                code = vorrq_u16(code, vandq_u16(vcgeq_s16(o, dx), c32));
                code = vorrq_u16(code, vandq_u16(vcgeq_s16(dx, o), c64));
            } else {
                code = veorq_u16(code, vandq_u16(vcgtq_s16(o, cgx), c7));
                code = veorq_u16(code, vandq_u16(vcgtq_s16(o, rgx), c15));
            }
            vst1_u8(brow + 8 * k, vmovn_u16(code));
            const int16x8_t ng = vmaxq_s16(o, cgx);
            {
                const int64_t a = int64_t(b0) + out7, c = rgCarry + 8 * int64_t(g);
                rgCarry = a > c ? a : c;
            }

            if (FLOOR) {
                const int64_t t = int64_t(local->s) - b0;
                if (t <= 32767) {
                    const uint16x8_t hit = vcgeq_s16(v, vdupq_n_s16(int16_t(t < -32768 ? -32768 : t)));
                    const uint64x2_t h64 = vreinterpretq_u64_u16(hit);
                    if (vgetq_lane_u64(h64, 0) | vgetq_lane_u64(h64, 1)) {
                        vst1q_s16(tmp, v);
                        for (int l = 0; l < 8; ++l) {
                            const int c = int(8 * k) + l;
                            if (c >= nc) break;
                            const int32_t val = b0 + tmp[l];
                            const int64_t dist = labs64(int64_t(n) - c);
                            const int64_t bd = labs64(int64_t(local->n) - local->c);
                            const int i = ar ? c : n, bi = ar ? local->c : local->n;
                            if (val > local->s ||
                                (val == local->s && (dist < bd || (dist == bd && i < bi)))) {
                                local->n = n;
                                local->c = c;
                                local->s = val;
                            }
                        }
                    }
                }
            }
            if (k == lastK) {
                vst1q_s16(tmp, v);
                lastCol[n] = b0 + tmp[lastLane];
            }
            const int16x8_t vr0 = vdupq_laneq_s16(v, 0);
            base[k] = b0 + vgetq_lane_s16(v, 0);
            const int16x8_t hn = vqsubq_s16(v, vr0);
            const int16x8_t gn = vqsubq_s16(ng, vr0);
            vst1q_s16(Hs + 8 * k, hn);
            vst1q_s16(Gs + 8 * k, gn);
            accMax = vmaxq_s16(accMax, vmaxq_s16(hn, gn));
            accMin = vminq_s16(accMin, vminq_s16(hn, gn));
            if (PRUNED) {
                if (int(k) < segEnd) {
                    ++k;
                    continue;
                }
                const int next = pruneNextBlock(*P, suffix, nc, int(K), int(k), rgCarry, run, end, cont);
                if (next < 0) break;
                if (!cont) diagCarry = rgCarry = kNoCarry;
                k = size_t(next);
            } else {
                ++k;
            }
        }
        if (vmaxvq_s16(accMax) > limit || vminvq_s16(accMin) < -limit) return false;
        if (BAND == 1) pj1 = 8 * k1 + 8 < size_t(nc) ? int(8 * k1 + 8) : nc;
        if (PRUNED) {
            if (XDROP && rowMax > INT64_MIN) rowBest = rowMax;
            pruneKeepFlush(*P, kept);
            if (!pruneRowEnd(*P, row, n)) {
                P->overflow = true;
                return true;
            }
            pruneNextRow(*P);
        }
    }
    // Scores of the last row from its state (possibly a kept one).
    for (size_t c = 0; c < size_t(nc); ++c) lastRow[c] = base[c / 8] + Hs[c];
    if (PRUNED) prunedLastRow(*P, nr - 1, nc, lastRow);  // for its end cells
    return true;
}

}  // namespace

bool neonFill(const SWEngineBase::Layout& L, const int32_t* prof32, uint8_t* work,
              int32_t* lastRow, int32_t* lastCol, uint8_t* bytes, SWEngineBase::Cell* local,
              int startRow, uint8_t* rowStates, const NeonBackward* back) {
    using Fill = bool (*)(const SWEngineBase::Layout&, const int32_t*, uint8_t*, int32_t*, int32_t*, uint8_t*,
                          SWEngineBase::Cell*, int, uint8_t*, const NeonBackward*);
    static const Fill fills[8] = {fillOf<false, false, false, 0>, fillOf<false, false, true, 0>,
                                  fillOf<false, true, false, 0>,  fillOf<false, true, true, 0>,
                                  fillOf<true, false, false, 0>,  fillOf<true, false, true, 0>,
                                  fillOf<true, true, false, 0>,   fillOf<true, true, true, 0>};
    // The block band and the pruned fill: forward, unfloored, from the
    // boundary row, in place.
    static const Fill bands[6] = {fillOf<false, false, false, 1>, fillOf<false, false, true, 1>,
                                  fillOf<false, false, false, 2>, fillOf<false, false, true, 2>,
                                  fillOf<false, false, false, 3>, fillOf<false, false, true, 3>};
    if (L.blocks) {
        if (back || L.floor || startRow != 0 || rowStates) return false;
        const int mode = L.prune ? (L.prune->xdrop ? 4 : 2) : 0;
        return bands[mode + (L.ar ? 1 : 0)](L, prof32, work, lastRow, lastCol, bytes, local, 0, nullptr, nullptr);
    }
    return fills[(back ? 4 : 0) + (L.floor ? 2 : 0) + (L.ar ? 1 : 0)](L, prof32, work, lastRow, lastCol, bytes,
                                                                      local, startRow, rowStates, back);
}

}  // namespace SMITHWATERMAN
