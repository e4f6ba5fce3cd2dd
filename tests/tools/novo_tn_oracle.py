#!/usr/bin/env python3
"""Tumor/normal site statistics recomputed with numpy, for the unit test of
the somatic engine's calcTNInfo.

Input: a first line "mask multi tumorFloor normalFloor", then one line per
read: "T|N mapq status L0 L1 ... Ln". Output, one value per line: besti,
bestj, tumor_afdp, then af, tumorLOD, normalLOD (n + 1 values) and
normalLODF.

log10 sums use the same tabulated correction (steps of 1e-4 of the
difference, none from 8 on) as the engine, so the values agree to
rounding; the LOD terms' own logarithms are exact.
"""
import sys

import numpy as np

LOG2 = np.log10(2.0)
MERGED = 0x100


def approx_sum(a, b):
    hi, lo = max(a, b), min(a, b)
    if lo == -np.inf:
        return hi
    d = hi - lo
    if d >= 8.0:
        return hi
    i = np.floor(d * 10000.0 + 0.5)
    return hi + np.log10(1.0 + np.power(10.0, -i / 10000.0))


def best_two(row):
    best, second = 0, -1
    for a in range(1, len(row)):
        if row[a] > row[best] + 1e-6:
            second, best = best, a
        elif second < 0 or row[a] > row[second] + 1e-6:
            second = a
    return best, second


def main():
    with open(sys.argv[1]) as f:
        head = f.readline().split()
        mask, multi = int(head[0]), head[1] == "1"
        tfloor, nfloor = float(head[2]), float(head[3])
        reads = []
        for line in f:
            p = line.split()
            if p:
                reads.append((p[0] == "T", int(p[1]), int(p[2]), np.array([float(x) for x in p[3:]])))
    m = len(reads[0][3])
    n = m - 1
    sel = [(s & mask) == mask for _, _, s, _ in reads]
    counted = [sel[k] and not (reads[k][2] & MERGED) for k in range(len(reads))]
    G = np.zeros((m, m))
    H = np.zeros((m, m))
    for k, (tumor, mapq, _, L) in enumerate(reads):
        if not counted[k] or tumor:
            continue
        for i in range(m):
            for j in range(i, m):
                G[i, j] += approx_sum(L[i] - LOG2, L[j] - LOG2)
                if mapq > 0:
                    H[i, j] += approx_sum(L[i], L[j]) - LOG2
    bi, bj, best = 0, 0, G[0, 0]
    for i in range(m):
        for j in range(i, m):
            if G[i, j] > best:
                bi, bj, best = i, j, G[i, j]
    ref_cnt = np.zeros(n, dtype=int)
    alt_cnt = np.zeros(n, dtype=int)
    afdp = 0
    for k, (tumor, _, _, L) in enumerate(reads):
        if not sel[k] or not tumor:
            continue
        if not multi and bi == 0 and bj == 0:
            for a in range(1, m):
                if abs(L[0] - L[a]) >= 0.1:
                    if L[0] > L[a]:
                        ref_cnt[a - 1] += 1
                    else:
                        alt_cnt[a - 1] += 1
        else:
            b, s = best_two(L)
            if s >= 0 and L[b] - L[s] > 0.2:
                afdp += 1
                if b > 0:
                    alt_cnt[b - 1] += 1
    af = np.zeros(n)
    for a in range(n):
        if afdp > 0:
            af[a] = alt_cnt[a] / afdp
        elif alt_cnt[a] + ref_cnt[a] > 0:
            af[a] = alt_cnt[a] / (alt_cnt[a] + ref_cnt[a])
    tlod = np.zeros(n)
    nlodf = np.zeros(n)
    with np.errstate(divide="ignore"):
        for k, (tumor, _, _, L) in enumerate(reads):
            if not counted[k]:
                continue
            for a in range(1, m):
                if bi == bj:
                    lx = L[0] if bi == a else L[bi]
                elif bi == a:
                    lx = L[bj]
                elif bj == a:
                    lx = L[bi]
                else:
                    lx = approx_sum(L[bi] - LOG2, L[bj] - LOG2)
                f = max(tfloor if tumor else nfloor, af[a - 1])
                term = approx_sum(np.log10(f) + L[a], np.log10(1.0 - f) + lx) - lx
                if tumor:
                    tlod[a - 1] += term
                else:
                    nlodf[a - 1] -= term
    nlod = np.zeros(m)
    for a in range(m):
        with_a = max(H[i, j] for i in range(m) for j in range(i, m) if a in (i, j))
        others = [H[i, j] for i in range(m) for j in range(i, m) if a not in (i, j)]
        without = max(others) if others else -1.7976931348623157e308
        nlod[a] = without - with_a
    out = [bi, bj, afdp] + list(af) + list(tlod) + list(nlod) + list(nlodf)
    print("\n".join(repr(float(v)) for v in out))


if __name__ == "__main__":
    main()
