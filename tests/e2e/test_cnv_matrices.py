"""The copy-number matrix numerics, through the cnv_dump test tool, judged by
numpy: singular values, pseudo-inverses and the low-rank reduction of the
thin decomposition, and percentiles against numpy's "weibull" method (rank
(n + 1) p / 100) and an exact recomputation."""
import math
import os
from fractions import Fraction
import subprocess
import unittest

from e2e_util import built, need

TOOL = built("cnv_dump")
try:
    import numpy as np
    HAVE_NUMPY = True
except ImportError:
    HAVE_NUMPY = False


def run(args, stdin=""):
    p = subprocess.run([TOOL] + [str(a) for a in args], input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("cnv_dump %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
    return p.stdout


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_NUMPY, "numpy")
class SvdTest(unittest.TestCase):
    def decompose(self, a, k):
        m, n = a.shape
        text = " ".join(repr(float(v)) for v in a.flatten(order="F"))
        out = {}
        for line in run(["svd", m, n, k], text).splitlines():
            name, *values = line.split()
            out[name] = [float(v) for v in values]
        return out

    def test_against_numpy(self):
        rng = np.random.default_rng(7)
        low = rng.normal(size=(9, 2)) @ rng.normal(size=(2, 5))
        cases = {
            "tall": rng.normal(size=(12, 5)),
            "wide": rng.normal(size=(4, 9)),
            "square": rng.normal(size=(6, 6)),
            "panel-like": np.log2(rng.gamma(20, 5, size=(30, 8))),
            "column": rng.normal(size=(7, 1)),
            "rank two of nine by five": low + 1e-3 * rng.normal(size=low.shape),
        }
        for name, a in cases.items():
            with self.subTest(name):
                m, n = a.shape
                out = self.decompose(a, 0)
                s_ref = np.linalg.svd(a, compute_uv=False)
                np.testing.assert_allclose(out["s"], s_ref, rtol=1e-10, atol=1e-12 * s_ref[0])
                pinv = np.array(out["inverse"]).reshape((n, m), order="F")
                pinv_ref = np.linalg.pinv(a, rcond=0)
                scale = np.abs(pinv_ref).max()
                np.testing.assert_allclose(pinv, pinv_ref, rtol=0, atol=1e-10 * scale)
                # Moore-Penrose identities, whatever the sign choice.
                np.testing.assert_allclose(pinv @ a @ pinv, pinv, rtol=0, atol=1e-9 * scale)
                # Low rank: k from the 0.7 x mean rule, U_k S_k spans the same
                # space as numpy's and has the same column norms.
                k = out["lowrank"][0]
                mean = s_ref.mean()
                k_ref = 0
                while k_ref < len(s_ref) and s_ref[k_ref] > 0.7 * mean:
                    k_ref += 1
                self.assertEqual(int(k), k_ref)
                low_rank = np.array(out["lowrank"][1:]).reshape((m, k_ref), order="F")
                np.testing.assert_allclose(np.linalg.norm(low_rank, axis=0), s_ref[:k_ref], rtol=1e-10)
                u, s, vt = np.linalg.svd(a, full_matrices=False)
                ref = u[:, :k_ref] * s[:k_ref]
                np.testing.assert_allclose(np.abs(low_rank), np.abs(ref), rtol=0, atol=1e-9 * s_ref[0])

    def test_requested_rank_is_capped(self):
        a = np.arange(12, dtype=float).reshape(4, 3) ** 1.5
        out = self.decompose(a, 7)
        self.assertEqual(int(out["lowrank"][0]), 3)


def exact_percentile(values, p):
    """Rank (n + 1) p / 100 in doubles, then v[c-1] + (v[c] - v[c-1]) f with
    one rounding (the fused multiply-add), computed in exact fractions."""
    v = sorted(float(x) for x in values)
    n = len(v)
    if p <= 0:
        c, f = 0, 0.0
    elif p >= 100:
        c, f = n, 0.0
    else:
        pos = (n + 1.0) * p / 100
        c = math.floor(pos)
        f = pos - c
    if c < 1:
        return v[0]
    if c >= n:
        return v[-1]
    return float(Fraction(v[c] - v[c - 1]) * Fraction(f) + Fraction(v[c - 1]))


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_NUMPY, "numpy")
class PercentileTest(unittest.TestCase):
    def test_equals_numpy_weibull(self):
        rng = np.random.default_rng(11)
        samples = [
            [1, 2, 3, 4, 100],
            [10, 20],
            [5],
            list(rng.normal(size=17)),
            list(rng.integers(0, 50, size=40).astype(float)),
            list(rng.gamma(2, 3, size=101)),
        ]
        ps = (0, 0.1, 2.5, 5, 10, 25, 33.3, 50, 75, 90, 97.5, 99.9, 100)
        for values in samples:
            out = run(["percentile"] + list(ps), " ".join(repr(float(v)) for v in values)).splitlines()
            self.assertEqual(float(out[0].split()[1]), float(np.median(values)))
            for p, line in zip(ps, out[1:]):
                with self.subTest(n=len(values), p=p):
                    ours = float(line.split()[1])
                    self.assertEqual(ours, exact_percentile(values, p))
                    # numpy computes the rank as p / 100 (n + 1) - 1 and
                    # interpolates above the midpoint from the upper value:
                    # a few roundings apart at most.
                    ref = float(np.percentile(values, p, method="weibull"))
                    spread = max(values) - min(values)
                    self.assertAlmostEqual(ours, ref, delta=spread * 1e-14)
                    if (len(values) + 1) * p % 100 == 0:
                        self.assertEqual(ours, ref)

if __name__ == "__main__":
    unittest.main()
