#!/usr/bin/python3
"""Expected values of the TNsnv likelihood and detection-power models, from
numpy and scipy.

Quality tables: e(q) = 10^(-q/10); T[i][j][k][q] = log10(1 - e) for k = i,
log10(e/3) for k = j != i, log10(2e/3) otherwise. Base likelihoods:
log10 sum over t of P(k | t, q) P(t | i, x), P(k | t, q) = 1 - e or e/3,
P(t | i, x) = 1 - x or x/3; zeros at q = 0. Diploid model: for genotype (a, b)
and reference r, log10(10^(L[a] + wA) + 10^(L[b] + wB)) with the weights
log10(1 - p) / log10(p) on a reference/alternate genotype and log10(0.5)
otherwise. fstar LOD over a seeded pileup written into the header. Powers:
every binomial term is scipy.stats.binom.pmf.

Usage: /usr/bin/python3 scripts/gen_tnsnv_model_cases.py \
           > tests/unit/onco/TNsnvModelCases.h
       /usr/bin/python3 scripts/gen_tnsnv_model_cases.py --check FILE
"""
import math
import os
import sys
import warnings

import numpy as np
from scipy.stats import binom

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from generated_cases import main  # noqa: E402
from somatic_fixtures import SplitMix64  # noqa: E402

ERR = float(np.float32(0.001))          # the single-precision error rate, widened
GENOTYPES = [(0, 0), (0, 1), (1, 1), (0, 2), (1, 2), (2, 2), (0, 3), (1, 3), (2, 3), (3, 3)]
TABLE_Q = [0, 1, 10, 20, 30, 60, 256]
BASE_Q = [0, 1, 10, 20, 40, 93, 255]
BASE_X = [0.0, 1e-4, 0.1, 0.5]
MODEL_Q = [0, 7, 30, 255]
MODELS = [(0.5, 0.0), (0.02, 0.0), (0.3, 0.01)]
DEPTHS = [0, 1, 2, 3, 5, 8, 13, 20, 50, 100, 333, 1023, 1024, 1500]


def f32(x):
    return float(np.float32(x))


def e_of(q):
    return 10.0 ** (-q / 10.0)


def ref_table(i, j, k, q):
    e = e_of(q)
    with np.errstate(divide="ignore"):
        if k == i:
            return float(np.log10(1 - e))
        if k == j:
            return math.log10(e / 3)
        return math.log10(2 * e / 3)


def base_likelihoods(k, q, x):
    if q == 0:
        return [0.0] * 4
    e = e_of(q)
    out = []
    for i in range(4):
        s = sum(((1 - e) if t == k else e / 3) * ((1 - x) if t == i else x / 3) for t in range(4))
        out.append(math.log10(s))
    return out


def weights(p, r, g):
    a, b = GENOTYPES[g]
    lp = math.log10(p) if p > 0 else -math.inf
    lq = math.log10(1 - p) if p < 1 else -math.inf
    if a != b and a == r:
        return lq, lp
    if a != b and b == r:
        return lp, lq
    return math.log10(0.5), math.log10(0.5)


def diploid(p, x, r, k, q):
    L = base_likelihoods(k, q, x)
    out = []
    for g, (a, b) in enumerate(GENOTYPES):
        wa, wb = weights(p, r, g)
        out.append(math.log10(10 ** (L[a] + wa) + 10 ** (L[b] + wb)))
    return out


def pileup():
    """40 entries: random flags over 0x3ff, bases 0-3, qualities 0-45."""
    rng = SplitMix64(2024)
    out = []
    for _ in range(40):
        flags = rng.next() % 0x400
        # most entries pass the usual masks
        if rng.next() % 3:
            flags |= 0xf8
        out.append((flags, rng.next() % 4, rng.next() % 46))
    return out


FSTAR = [(mask, r, a, F) for mask in (0xf8, 0xf2, 0xf4, 0x80) for (r, a) in ((0, 2), (3, 1), (2, 0))
         for F in (0.05, 0.3, 1.0)]


def fstar(pile, mask, r, a, F):
    s = 0.0
    for flags, b, q in pile:
        if flags & mask != mask or (b != r and b != a):
            continue
        e = e_of(q)
        pb = (1 - F) * (1 - e) + F * e / 3 if b == r else F * (1 - e) + (1 - F) * e / 3
        s += math.log10(pb) - ref_table(r, a, b, q)
    return s


def normal_power(n, e, L):
    lod = [i * math.log10(1 - e) + (n - i) * math.log10(e) - n * math.log10(0.5) for i in range(n + 1)]
    m = next((i for i in range(n + 1) if lod[i] >= L), -1)
    if m < 0:
        return 0.0
    s = float(binom.pmf(np.arange(0, n - m + 1), n, e).sum())
    if m > 0:
        s += (1 - (L - lod[m - 1]) / (lod[m] - lod[m - 1])) * float(binom.pmf(n - m + 1, n, e))
    return s


def min_alt(n, e, f, L):
    """(m, frac); m = -1 (frac None) when no count qualifies."""
    if n <= 0:
        return -1, None
    prev = 0.0
    for i in range(n + 1):
        g = i / n
        g0 = min(g, f)
        pr = lambda x: (1 - x) * (1 - e) + x * e  # noqa: E731
        pa = lambda x: x * (1 - e) + (1 - x) * e  # noqa: E731
        lod = (n - i) * math.log10(pr(g)) + i * math.log10(pa(g)) - (n - i) * math.log10(pr(g0)) \
            - i * math.log10(pa(g0))
        if lod >= L:
            return i, 1 - (L - prev) / (lod - prev)
        prev = lod
    return -1, None


def power(n, m, frac, P):
    if m < 0:
        return 0.0
    s = float(binom.pmf(np.arange(m, n + 1), n, P).sum())
    if m > 0:
        s += frac * float(binom.pmf(m - 1, n, P))
    return s


NORMAL_L = [f32(2.2), f32(5.5), 0.5]
MIN_ALT = [(f, L) for f in (0.0, f32(0.02), 0.2) for L in (f32(2.0), f32(6.3))]
TUMOR = [(f32(0.02), f32(6.3), f32(0.3), 1.0), (0.0, f32(6.3), 0.1, 0.0), (0.2, 3.0, 0.5, 1.0)]
CALC = [(0.0, f32(2.0), 1.0), (f32(0.02), f32(6.3), 0.0), (0.0, 2.0, 0.0)]
CALC_X = [0.0, 0.01, f32(0.3), 1.0]


def lines():
    yield "// Generated by scripts/gen_tnsnv_model_cases.py; do not edit."
    yield "#pragma once"
    yield ""
    yield "#include <cstdint>"
    yield ""
    yield "const double kErrorRate = %r;" % ERR
    yield ""
    yield "struct QualCase {"
    yield "    int q;"
    yield "    double err, log10TwoThirds;"
    yield "    double ref[4][4][4];  // T[i][j][k] at q"
    yield "};"
    yield ""
    yield "const QualCase kQualCases[] = {"
    for q in TABLE_Q:
        e = e_of(q)
        yield "    {%d, %r, %r, {" % (q, e, math.log10(2 * e / 3))
        for i in range(4):
            rows = []
            for j in range(4):
                vals = [ref_table(i, j, k, q) for k in range(4)]
                rows.append("{%s}" % ", ".join("kNegInf" if v == -math.inf else repr(v) for v in vals))
            yield "        {%s}," % ", ".join(rows)
        yield "    }},"
    yield "};"
    yield ""
    yield "struct BaseLikelihoodCase {"
    yield "    int k, q;"
    yield "    double x, expected[4];"
    yield "};"
    yield ""
    yield "const BaseLikelihoodCase kBaseLikelihoodCases[] = {"
    for k in range(4):
        for q in BASE_Q:
            for x in BASE_X:
                yield "    {%d, %d, %r, {%s}}," % (k, q, x, ", ".join(repr(v) for v in base_likelihoods(k, q, x)))
    yield "};"
    yield ""
    yield "struct DiploidCase {"
    yield "    double p, x;"
    yield "    int r, k, q;"
    yield "    double expected[10];"
    yield "};"
    yield ""
    yield "const DiploidCase kDiploidCases[] = {"
    for p, x in MODELS:
        for r in (0, 2):
            for k in range(4):
                for q in MODEL_Q:
                    yield "    {%r, %r, %d, %d, %d, {%s}}," % (
                        p, x, r, k, q, ", ".join(repr(v) for v in diploid(p, x, r, k, q)))
    yield "};"
    yield ""
    yield "struct PileupCase {"
    yield "    uint32_t flags;"
    yield "    int base, qual;"
    yield "};"
    yield ""
    yield "const PileupCase kFstarPileup[] = {"
    pile = pileup()
    for flags, b, q in pile:
        yield "    {0x%x, %d, %d}," % (flags, b, q)
    yield "};"
    yield ""
    yield "struct FstarCase {"
    yield "    uint32_t mask;"
    yield "    int r, a;"
    yield "    double F, expected;"
    yield "};"
    yield ""
    yield "const FstarCase kFstarCases[] = {"
    for mask, r, a, F in FSTAR:
        yield "    {0x%x, %d, %d, %r, %r}," % (mask, r, a, F, fstar(pile, mask, r, a, F))
    yield "};"
    yield ""
    yield "struct NormalPowerCase {"
    yield "    int n;"
    yield "    double L, expected;"
    yield "};"
    yield ""
    yield "const NormalPowerCase kNormalPowerCases[] = {"
    for L in NORMAL_L:
        for n in DEPTHS:
            yield "    {%d, %r, %r}," % (n, L, normal_power(n, ERR, L))
    yield "};"
    yield ""
    yield "struct MinAltCase {"
    yield "    int n;"
    yield "    double f, L;"
    yield "    int m;"
    yield "    double frac;  // meaningful when m >= 0"
    yield "};"
    yield ""
    yield "const MinAltCase kMinAltCases[] = {"
    for f, L in MIN_ALT:
        for n in DEPTHS:
            m, frac = min_alt(n, ERR, f, L)
            yield "    {%d, %r, %r, %d, %r}," % (n, f, L, m, frac if frac is not None else 0.0)
    yield "};"
    yield ""
    yield "struct TumorPowerCase {"
    yield "    double f, L, p, factor;"
    yield "    int n;"
    yield "    double expected;"
    yield "};"
    yield ""
    yield "const TumorPowerCase kTumorPowerCases[] = {"
    for f, L, p, factor in TUMOR:
        for n in DEPTHS:
            m, frac = min_alt(n, ERR, f, L)
            P = p * (1 - ERR) + (1.0 if factor != 0 else 0.0) * (1 - p) * ERR
            yield "    {%r, %r, %r, %r, %d, %r}," % (f, L, p, factor, n, power(n, m, frac, P))
    yield "};"
    yield ""
    yield "struct CalcPowerCase {"
    yield "    double f, L, k;"
    yield "    int n;"
    yield "    double x, expected;"
    yield "};"
    yield ""
    yield "const CalcPowerCase kCalcPowerCases[] = {"
    for f, L, k in CALC:
        for n in DEPTHS:
            m, frac = min_alt(n, ERR, f, L)
            for x in CALC_X:
                P = x * (1 - ERR) + (1 - x) * ERR * k
                yield "    {%r, %r, %r, %d, %r, %r}," % (f, L, k, n, x, power(n, m, frac, P))
    yield "};"


if __name__ == "__main__":
    # binom.pmf at p = 0 or 1 warns about log(0) on its way to the exact value
    warnings.simplefilter("ignore", RuntimeWarning)
    main(lines)
