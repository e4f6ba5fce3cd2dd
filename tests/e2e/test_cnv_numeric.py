"""The copy-number numeric services, run through the cnv_dump test tool and
judged by numpy and scipy: the Mersenne-Twister words against numpy's MT19937
loaded with the same state, Brent searches against scipy's bounded scalar
minimiser, and slice-sampled Beta(2, 5) draws against the Beta distribution."""
import math
import os
import subprocess
import unittest

from e2e_util import built, need

TOOL = built("cnv_dump")
try:
    import numpy as np
    from scipy import optimize, stats
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False


def run(*args):
    p = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("cnv_dump %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
    return p.stdout


def lcg_state(seed):
    """The 624 state words: the 69069 recurrence from the seed, the first 51
    values dropped."""
    x = seed & 0xFFFFFFFF
    out = []
    for i in range(675):
        x = (69069 * x + 1) & 0xFFFFFFFF
        if i >= 51:
            out.append(x)
    return np.array(out, dtype=np.uint32)


def numpy_words(seed, n, reseed_after):
    bg = np.random.MT19937(0)
    bg.state = {"bit_generator": "MT19937", "state": {"key": lcg_state(seed), "pos": 624}}
    if reseed_after < 0:
        return [int(w) for w in bg.random_raw(n)]
    words = [int(w) for w in bg.random_raw(reseed_after)]
    pos = bg.state["state"]["pos"]
    bg.state = {"bit_generator": "MT19937", "state": {"key": lcg_state(seed), "pos": pos}}
    return words + [int(w) for w in bg.random_raw(n - reseed_after)]


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class MersenneTwisterTest(unittest.TestCase):
    def test_words_match_numpy(self):
        cases = [(25, -1), (42, -1), (0, -1), (-7, -1), (2147483647, -1),
                 (25, 0), (25, 10), (25, 624), (25, 625), (99, 1000), (5, 1871)]
        for seed, reseed_after in cases:
            with self.subTest(seed=seed, reseed_after=reseed_after):
                ours = [int(w) for w in run("mt", seed, 2000, reseed_after).split()]
                self.assertEqual(len(ours), 2000)
                self.assertEqual(ours, numpy_words(seed, 2000, reseed_after))

    def test_reseed_after_ten_tempers_the_fresh_eleventh_word(self):
        """After 10 draws a reseed keeps the position: the next draw tempers
        the freshly filled state[10] (no twist), which is how numpy reads the
        state at position 10."""
        ours = [int(w) for w in run("mt", 25, 11, 10).split()]
        bg = np.random.MT19937(0)
        bg.state = {"bit_generator": "MT19937", "state": {"key": lcg_state(25), "pos": 10}}
        self.assertEqual(ours[10], int(bg.random_raw(1)[0]))


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class BrentTest(unittest.TestCase):
    FUNCS = {
        "quad": lambda x: (x - 2) ** 2,
        "betalog": lambda x: 2 * math.log(x) + 6 * math.log1p(-x),
        "linear": lambda x: x,
        "wave": lambda x: math.sin(3 * x) + x / 4,
    }

    def test_same_optimum_as_scipy(self):
        # (function, minimise, lower, upper, start)
        cases = [
            ("quad", 1, 0, 5, 1),
            ("quad", 1, 5, 0, 4.5),
            ("quad", 0, -1, 1.5, 0),       # maximum at the upper bound
            ("betalog", 0, 1e-9, 1 - 1e-9, 0.5),
            ("betalog", 0, 1e-9, 1 - 1e-9, 0.9),
            ("linear", 1, -3, 7, 2),       # optimum at a bound
            ("linear", 0, -3, 7, 2),
            ("wave", 0, 0, 1.5, 0.2),
        ]
        for name, minimize, lo, hi, start in cases:
            with self.subTest(f=name, minimize=minimize, lo=lo, hi=hi):
                point, value, calls = run("brent", name, minimize, lo, hi, start).split()
                point, value, calls = float(point), float(value), int(calls)
                f = self.FUNCS[name]
                sign = 1 if minimize else -1
                ref = optimize.minimize_scalar(lambda x: sign * f(x), bounds=(min(lo, hi), max(lo, hi)),
                                               method="bounded", options={"xatol": 1e-10})
                # The step tolerance at the optimum: 0.001 * |x| + 0.001, twice.
                tol = 2 * (0.001 * abs(ref.x) + 0.001)
                self.assertLessEqual(abs(point - ref.x), tol)
                self.assertEqual(value, f(point))
                self.assertLessEqual(calls, 1001)
                # The value is no worse than the objective anywhere within the
                # tolerance of scipy's optimum.
                lo_x, hi_x = max(min(lo, hi), ref.x - tol), min(max(lo, hi), ref.x + tol)
                slack = max(abs(f(lo_x) - f(ref.x)), abs(f(hi_x) - f(ref.x)))
                self.assertLessEqual(sign * value - ref.fun, slack + 1e-9)


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class SliceSamplerTest(unittest.TestCase):
    def test_beta_draws_pass_kolmogorov_smirnov(self):
        draws = [float(v) for v in run("slice-beta", 20000, 20).split()]
        self.assertEqual(len(draws), 1000)
        result = stats.kstest(draws, stats.beta(2, 5).cdf)
        self.assertGreater(result.pvalue, 0.001, result)
        self.assertAlmostEqual(sum(draws) / len(draws), 2 / 7, delta=0.02)


if __name__ == "__main__":
    unittest.main()
