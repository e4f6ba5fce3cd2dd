"""Circular binary segmentation kernels, run through the cnv_dump test tool
and judged by independent recomputations: the stopping-boundary table by a
scipy transcription (tests/tools/cbs_boundary_oracle.py), the maximal
statistics by brute-force numpy scans of every admitted arc, and the tail
probability by a scipy.stats.norm transcription."""
import math
import os
import subprocess
import sys
import unittest

from e2e_util import built, need

TOOL = built("cnv_dump")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
try:
    import numpy as np
    from scipy import stats
    import cbs_boundary_oracle
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False


def run(args, stdin=""):
    p = subprocess.run([TOOL] + [str(a) for a in args], input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("cnv_dump %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
    return p.stdout


def centred(x):
    """Centred in index order, as the segmentation centres."""
    total = 0.0
    for v in x:
        total += v
    mean = total / len(x)
    return [v - mean for v in x]


def seq_sum_squares(x):
    tss = 0.0
    for v in x:
        tss += v * v
    return tss


def result_statistic(best, tss, nd, hybrid):
    small = tss < best + 0.0001 if hybrid else tss <= best + 0.0001
    return best * (nd - 2) if small else best / ((tss - best) / (nd - 2))


def brute_full(x, w):
    """Best score over arcs of w ... n - w values, and over the arc between
    the global extremes of the partial sums (the empty prefix counting as 0
    at the end), as (statistic, h, a)."""
    n = len(x)
    s = np.cumsum(np.array(x, dtype=np.float64))
    nd = float(np.float32(n))
    lo, hi = float(s.min()), float(s.max())
    ic = int(np.argmin(s)) if lo < 0 else n - 1
    idd = int(np.argmax(s)) if hi > 0 else n - 1
    cmin, dmax = min(lo, 0.0), max(hi, 0.0)
    if dmax - cmin <= 0:
        return 0.0, n - 1, n - 1
    h, a = min(ic, idd), max(ic, idd)
    best = nd / ((nd - (a - h)) * (a - h)) * (dmax - cmin) ** 2
    for length in range(w, n - w + 1):
        d = np.abs(s[length:] - s[:-length])
        i = int(np.argmax(d))
        score = nd * d[i] * d[i] / ((nd - length) * length)
        if score > best:
            best, h, a = score, i, i + length
    return result_statistic(best, seq_sum_squares(x), nd, False), h, a


def brute_hybrid(x, w, k):
    n = len(x)
    s = np.cumsum(np.array(x, dtype=np.float64))
    nd = float(n)
    best = 0.0
    for length in range(w, k + 1):
        f = nd / ((nd - length) * length)
        d = np.abs(s[length:] - s[:-length]).max()
        wrap = np.abs(s[n - length:] - s[:length]).max()
        best = max(best, f * d * d, f * wrap * wrap)
    return result_statistic(best, seq_sum_squares(x), nd, True)


def nu(x, tol):
    if x <= 0.01:
        return math.exp(-0.583 * x)
    total = math.log(2) - 2 * math.log(x)
    prev = total
    for k in (1, 2):
        total -= 2.0 / k * stats.norm.cdf(-x * math.sqrt(k) / 2)
    k, batch = 3, 2
    while abs((total - prev) / total) > tol:
        prev = total
        kk = np.arange(k, k + batch, dtype=np.float64)
        total -= float(np.sum(2.0 / kk * stats.norm.cdf(-x * np.sqrt(kk) / 2)))
        k += batch
        batch *= 2
    return math.exp(total)


def tail(b, delta, m, ngrid=100, tol=1e-6):
    def g(y):
        return 8 * y / (1 - 4 * y * y) + 2 * math.log((1 + 2 * y) / (1 - 2 * y))
    dincr = (0.5 - delta) / ngrid
    bsqrtm = b / math.sqrt(m)
    t = 0.5 - 0.5 * dincr
    tl = (0.5 - dincr) + dincr
    total = 0.0
    for _ in range(ngrid):
        t += dincr
        x = bsqrtm / math.sqrt((1 - t) * t)
        tln = tl + dincr
        total += nu(x, tol) ** 2 * (g(tln - 0.5) - g(tl - 0.5))
        tl = tln
    return b ** 3 * 0.19947114 * math.exp(-b * b / 2) * total


def stepped(rng, n, steps, noise):
    cuts = sorted(rng.choice(np.arange(3, n - 3), size=steps, replace=False))
    x = np.zeros(n)
    level = 0.0
    for c in cuts:
        level += rng.choice([-1, 1]) * rng.uniform(2, 4)
        x[c:] = level
    return list(x + rng.normal(0, noise, n))


def lines(signals):
    return "".join(" ".join(repr(v) for v in s) + "\n" for s in signals)


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class BoundaryTable(unittest.TestCase):
    # (nperm, alpha, eta): the defaults, the second set, a single row.
    CASES = [(10000, 0.01, 0.05), (1000, 0.05, 0.05), (50, 0.01, 0.05)]
    # Entries where the two libraries' probabilities straddle a bisection
    # threshold by less than 1e-12: none found for these sets.
    STRADDLES = {}

    def test_equals_scipy_recomputation(self):
        for nperm, alpha, eta in self.CASES:
            with self.subTest(nperm=nperm, alpha=alpha):
                ours = [list(map(int, l.split())) for l in run(["cbs-bdry", nperm, alpha, eta]).splitlines()]
                theirs = cbs_boundary_oracle.build(nperm, alpha, eta)
                self.assertEqual(len(ours), math.floor(nperm * alpha) + 1)
                for z, (a, b) in enumerate(zip(ours, theirs), start=1):
                    skip = self.STRADDLES.get((nperm, alpha, eta, z), ())
                    for r, (x, y) in enumerate(zip(a, b)):
                        if r not in skip:
                            self.assertEqual(x, y, "row %d entry %d" % (z, r))


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class MaximalStatistics(unittest.TestCase):
    def test_full_statistic_on_stepped_signals_equals_brute_force(self):
        rng = np.random.default_rng(99)
        signals, widths = [], []
        for n in (10, 17, 49, 50, 51, 120, 400, 1000, 3000):
            for steps in (1, 2, 3):
                signals.append(centred(stepped(rng, n, steps, 0.3)))
                widths.append(2)
        signals.append(centred(stepped(rng, 300, 2, 0.3)))
        widths.append(5)
        for w in sorted(set(widths)):
            group = [s for s, ww in zip(signals, widths) if ww == w]
            out = run(["cbs-full", w], lines(group)).splitlines()
            self.assertEqual(len(out), len(group))
            for x, line in zip(group, out):
                stat, h, a = line.split()
                want = brute_full(x, w)
                with self.subTest(n=len(x), w=w):
                    self.assertEqual((int(h), int(a)), want[1:])
                    self.assertAlmostEqual(float(stat) / want[0], 1.0, delta=1e-12)
                    self.assertGreaterEqual(int(h), 0)

    def test_full_statistic_on_random_signals_never_beats_brute_force(self):
        rng = np.random.default_rng(7)
        signals = [centred(list(rng.normal(0, 1, n))) for n in (10, 30, 49, 50, 64, 200, 777, 2000)]
        signals += [centred(list(rng.integers(0, 3, n).astype(float))) for n in (12, 60, 500)]
        out = run(["cbs-full", 2], lines(signals)).splitlines()
        for x, line in zip(signals, out):
            want = brute_full(x, 2)[0]
            with self.subTest(n=len(x)):
                self.assertLessEqual(float(line.split()[0]), want * (1 + 1e-12))

    def test_constant_signal_gives_zero_and_the_empty_end_arc(self):
        out = run(["cbs-full", 2], lines([[0.0] * 7, [0.0] * 64])).splitlines()
        self.assertEqual(out, ["0 6 6", "0 63 63"])

    def test_hybrid_statistic_equals_brute_force(self):
        rng = np.random.default_rng(11)
        for k in (5, 25):
            signals = [centred(stepped(rng, n, 3, 0.5)) for n in (60, 201, 999)]
            signals += [centred(list(rng.normal(0, 1, n))) for n in (50, 333, 3000)]
            out = run(["cbs-hybrid", 2, k], lines(signals)).splitlines()
            for x, line in zip(signals, out):
                want = brute_hybrid(x, 2, k)
                with self.subTest(n=len(x), k=k):
                    self.assertAlmostEqual(float(line) / want, 1.0, delta=1e-12)


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class TailProbability(unittest.TestCase):
    def test_tail_and_nu_equal_scipy_transcription(self):
        for b, delta, m in ((2.0, 26 / 300, 300), (3.5, 0.05, 300), (4.2, 26 / 1000, 1000), (6.9, 26 / 5000, 5000)):
            with self.subTest(b=b, m=m):
                ours = float(run(["cbs-tail", b, delta, m]))
                self.assertAlmostEqual(ours / tail(b, delta, m), 1.0, delta=1e-12)
        for x in (0.005, 0.01, 0.02, 0.5, 1.7, 4.0, 12.0):
            with self.subTest(x=x):
                self.assertAlmostEqual(float(run(["cbs-nu", x])) / nu(x, 1e-6), 1.0, delta=1e-12)


if __name__ == "__main__":
    unittest.main()
