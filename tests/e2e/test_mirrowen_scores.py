"""Mirrowen's change-point scores and peak rules, run through the cnv_dump
test tool and judged by scipy: the Welch score against
-10 log10 of scipy.stats.ttest_ind(equal_var=False), the score series against
the same test over its two windows, and the kept peaks against
scipy.signal.find_peaks with the same height, distance and prominence."""
import math
import os
import subprocess
import unittest

from e2e_util import built, need

TOOL = built("cnv_dump")
try:
    import numpy as np
    from scipy import signal, stats
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False


def run(args, stdin):
    p = subprocess.run([TOOL] + [str(a) for a in args], input=stdin, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def fmt(values):
    return " ".join(repr(float(v)) for v in values)


def scipy_score(a, b):
    p = stats.ttest_ind(a, b, equal_var=False).pvalue
    return 10000.0 if p == 0 else -10 * math.log10(p)


def step_series(rng, levels, noise):
    return np.concatenate([lvl + rng.normal(0, noise, n) for lvl, n in levels])


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class WelchScoreTest(unittest.TestCase):
    def test_matches_scipy(self):
        rng = np.random.default_rng(4242)
        cases = []
        for na, nb, shift, sb in [(2, 2, 1.0, 1.0), (3, 7, 0.5, 2.0), (10, 10, 0.0, 1.0), (10, 10, 3.0, 0.5),
                                  (25, 4, -2.0, 3.0), (50, 50, 1.5, 1.0), (10, 10, 12.0, 1.0),
                                  (40, 40, 40.0, 1.0), (5, 200, 0.2, 0.1)]:
            cases.append((rng.normal(0, 1, na), rng.normal(shift, sb, nb)))
        # Far apart with many values: p underflows to 0.
        cases.append((np.linspace(0, 1e-6, 60), 1 + np.linspace(0, 1e-6, 60)))
        for a, b in cases:
            with self.subTest(na=len(a), nb=len(b), mean_b=float(np.mean(b))):
                rc, out, err = run(["welch"], fmt(a) + "\n" + fmt(b) + "\n")
                self.assertEqual(rc, 0, err)
                self.assertAlmostEqual(float(out), scipy_score(a, b), delta=1e-9)

    def test_special_values(self):
        cases = [("1 1 1", "1 1", 1.0),        # no spread on either side
                 ("1 2 3", "0 4", 0.0)]        # equal means
        for a, b, want in cases:
            with self.subTest(a=a, b=b):
                rc, out, err = run(["welch"], a + "\n" + b + "\n")
                self.assertEqual(rc, 0, err)
                self.assertEqual(float(out), want)

    def test_single_value_has_no_degrees_of_freedom(self):
        for a, b in [("2", "1 3"), ("", "1 3")]:
            with self.subTest(a=a, b=b):
                rc, out, err = run(["welch"], a + "\n" + b + "\n")
                self.assertEqual(rc, 1)
                self.assertIn("Degrees of freedom argument is ", err)
                self.assertIn(", but must be > 0 !", err)


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class PeakTest(unittest.TestCase):
    def test_series_and_peaks_match_scipy(self):
        rng = np.random.default_rng(7)
        series = [
            ("two changes", step_series(rng, [(1, 60), (0.5, 40), (1, 80)], 0.1), 10),
            ("gain", step_series(rng, [(1, 100), (1.5, 30), (1, 100)], 0.15), 10),
            ("noise only", step_series(rng, [(1, 150)], 0.2), 10),
            ("short windows", step_series(rng, [(2, 30), (1, 30), (3, 30)], 0.3), 4),
            ("too short", step_series(rng, [(1, 15)], 0.1), 10),
        ]
        rules = [(20, 10, 5.0), (0, 0, 0.0), (0, 10, 0.0), (3, 0, 0.0), (0, 0, 5.0), (5, 3, 1.0)]
        for name, x, pv in series:
            rc, out, err = run(["break-scores", pv, 0, 0, 0], fmt(x))
            self.assertEqual(rc, 0, err)
            scores = np.array([float(v) for v in out.splitlines()[0].split()[1:]])
            n = len(x)
            with self.subTest(series=name, check="scores"):
                self.assertEqual(len(scores), n)
                for k in range(n):
                    want = 1.0 if k < pv or k + pv >= n else scipy_score(x[k - pv:k], x[k:k + pv])
                    self.assertAlmostEqual(scores[k], want, delta=1e-9, msg="target %d" % k)
            for height, distance, prominence in rules:
                with self.subTest(series=name, height=height, distance=distance, prominence=prominence):
                    rc, out, err = run(["break-scores", pv, height, distance, prominence], fmt(x))
                    self.assertEqual(rc, 0, err)
                    ours = [int(v) for v in out.splitlines()[1].split()[1:]]
                    want, _ = signal.find_peaks(scores, height=height or None, distance=distance or None,
                                                prominence=prominence or None)
                    self.assertEqual(ours, [int(p) for p in want])


if __name__ == "__main__":
    unittest.main()
