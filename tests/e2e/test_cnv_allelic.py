"""The allele-fraction model of the allelic copy-number code, run through the
af_dump test tool and judged by numpy and scipy: the site and segment
likelihoods against a numpy transcription, the bias-integrated
approximation against scipy's quadrature, the maximum-likelihood start on
simulated sites of known bias and outlier rate, the SNP segmentation of the
three-segment fixture, and the merge statistics against scipy's
Kolmogorov-Smirnov statistic and numpy's median."""
import math
import os
import subprocess
import tempfile
import unittest

from e2e_util import built, need

TOOL = built("af_dump")
try:
    import numpy as np
    from scipy import integrate, special, stats
    import het_fixture
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False


def run(*args, stdin=None):
    p = subprocess.run([TOOL] + [str(a) for a in args], input=stdin, capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("af_dump %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
    return p.stdout


def het_loglik(a, r, lam, f):
    n = a + r
    A = a * np.log(f) + r * (np.log(1 - f) + np.log(lam)) - n * np.log(f + (1 - f) * lam)
    B = r * (np.log(f) + np.log(lam)) + a * np.log(1 - f) - n * np.log(1 - f + f * lam)
    hi, lo = max(A, B), min(A, B)
    return hi + np.log(1 + np.exp(lo - hi))


def marginal_loglik(a, r, alpha, beta, f):
    n = a + r
    w = (1 - f) * (a - alpha + 1) + beta * f
    lam0 = (np.sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + r - 1)) - w) / (2 * beta * (1 - f))
    den = f + (1 - f) * lam0
    kappa = n * ((1 - f) / den) ** 2 - (alpha + r - 1) / lam0 ** 2
    rho = -kappa * lam0
    tau = 1 + rho * lam0
    return (alpha * np.log(beta) - special.gammaln(alpha) + a * np.log(f) + r * np.log(1 - f)
            + (alpha + r - tau) * np.log(lam0) + (rho - beta) * lam0 - n * np.log(den)
            + special.gammaln(tau) - tau * np.log(rho))


def segment_loglik(counts, mu, var, pi, f):
    alpha, beta = mu * mu / var, mu / var
    total = 0.0
    for r, a in counts:
        o = np.log(pi) + special.gammaln(a + 1) + special.gammaln(r + 1) - special.gammaln(a + r + 2)
        p = np.log((1 - pi) / 2) + marginal_loglik(a, r, alpha, beta, f)
        q = np.log((1 - pi) / 2) + marginal_loglik(a, r, alpha, beta, 1 - f)
        d = max(o, p, q)
        total += d + np.log(np.exp(o - d) + np.exp(p - d) + np.exp(q - d))
    return total


def quad_marginal(a, r, alpha, beta, f):
    """log of the integral over the bias of the gamma density times the
    alt-minor phase likelihood."""
    n = a + r

    def integrand(lam):
        log_phase = a * math.log(f) + r * (math.log(1 - f) + math.log(lam)) - n * math.log(f + (1 - f) * lam)
        return math.exp(stats.gamma.logpdf(lam, alpha, scale=1 / beta) + log_phase)

    value, _ = integrate.quad(integrand, 0, np.inf, limit=200, epsabs=0, epsrel=1e-10)
    return math.log(value)


@need(os.path.exists(TOOL), "the af_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class LikelihoodTest(unittest.TestCase):
    SITES = [(30, 30, 1.0, 0.5, 10.0, 10.0), (10, 50, 1.2, 0.2, 12.1, 11.0), (50, 10, 0.8, 0.3, 6.4, 8.0),
             (0, 40, 1.0, 0.25, 10.0, 10.0), (40, 0, 1.1, 0.1, 20.0, 18.0), (1, 1, 0.9, 0.45, 3.0, 2.5),
             (120, 80, 1.05, 0.35, 50.0, 45.0), (7, 23, 1.5, 0.05, 2.0, 1.5)]

    def test_site_likelihoods_match_numpy(self):
        out = run("lik", stdin="".join("%d %d %r %r %r %r\n" % s for s in self.SITES)).split("\n")
        for site, line in zip(self.SITES, out):
            with self.subTest(site=site):
                het, marginal = map(float, line.split())
                a, r, lam, f, alpha, beta = site
                self.assertAlmostEqual(het, het_loglik(a, r, lam, f), delta=1e-12 * abs(het) + 1e-12)
                expected = marginal_loglik(a, r, alpha, beta, f)
                self.assertAlmostEqual(marginal, expected, delta=1e-12 * abs(expected) + 1e-12)

    def test_marginal_approximates_the_gamma_integral_at_depth(self):
        """A sanity check of the closed form: within a few hundredths of the
        quadrature (about 0.01 off) once the depth is 20 or more."""
        sites = [(10, 10, 10.0, 10.0, 0.5), (8, 22, 10.0, 10.0, 0.3), (30, 30, 25.0, 25.0, 0.45),
                 (20, 80, 12.1, 11.0, 0.2), (60, 140, 50.0, 45.0, 0.3), (5, 25, 10.0, 10.0, 0.1)]
        text = "".join("%d %d 1 %r %r %r\n" % (a, r, f, alpha, beta) for a, r, alpha, beta, f in sites)
        out = run("lik", stdin=text).split("\n")
        for site, line in zip(sites, out):
            with self.subTest(site=site):
                ours = float(line.split()[1])
                self.assertAlmostEqual(ours, quad_marginal(*site), delta=0.02)

    def test_segment_likelihood_matches_numpy(self):
        rng = np.random.default_rng(7)
        counts = het_fixture.simulate_sites(rng, 150, 0.3, depth=50, bias_mean=1.1, bias_var=0.05, outlier=0.05)
        counts.append((0, 12))
        counts.append((9, 0))
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sites.tsv")
            het_fixture.write_pileup(path, "chr3", counts)
            for mu, var, pi, f in [(1.0, 0.1, 0.01, 0.3), (1.2, 0.05, 0.05, 0.25), (0.9, 0.3, 0.001, 0.5),
                                   (1.0, 0.1, 0.01, 0.05)]:
                with self.subTest(mu=mu, var=var, pi=pi, f=f):
                    ours = float(run("seglik", path, mu, var, pi, f))
                    expected = segment_loglik(counts, mu, var, pi, f)
                    self.assertAlmostEqual(ours, expected, delta=1e-12 * abs(expected))


@need(os.path.exists(TOOL), "the af_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class FitTest(unittest.TestCase):
    def test_initialisation_recovers_bias_and_outlier_rate(self):
        """2000 sites at depth 100, mean bias 1.1 (variance 0.02), 3 %
        outliers, minor fraction 0.3. The tolerances are about four standard
        errors: the mean bias sqrt((0.02 + ~0.06 per-site noise) / 2000), the
        outlier rate sqrt(0.03 * 0.97 / 2000)."""
        rng = np.random.default_rng(0)
        counts = het_fixture.simulate_sites(rng, 2000, 0.3, depth=100, bias_mean=1.1, bias_var=0.02, outlier=0.03)
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "sites.tsv")
            het_fixture.write_pileup(path, "chr1", counts)
            mu, var, pi, f, iterations = run("init", path).split()
        self.assertAlmostEqual(float(mu), 1.1, delta=0.025)
        self.assertAlmostEqual(float(var), 0.02, delta=0.01)
        self.assertAlmostEqual(float(pi), 0.03, delta=0.015)
        self.assertAlmostEqual(float(f), 0.3, delta=0.01)
        self.assertTrue(2 <= int(iterations) <= 50)

    def test_three_segment_fixture_segments_into_three(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "three.tsv")
            het_fixture.three_segments(path)
            segs = [line.split() for line in run("seg", path, 25).splitlines()]
        self.assertEqual(len(segs), 3, segs)
        bounds = [int(s[2]) for s in segs[:-1]]
        n = het_fixture.THREE_SEGMENT_SITES
        for found, truth in zip(bounds, (n, 2 * n)):
            self.assertLessEqual(abs(found - truth), 1, segs)
        self.assertEqual(int(segs[-1][2]), 3 * n)


@need(os.path.exists(TOOL), "the af_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class MergeStatisticsTest(unittest.TestCase):
    def test_ks_and_median_difference_match_scipy_and_numpy(self):
        rng = np.random.default_rng(3)
        cases = [
            ("random", rng.random(40), rng.random(25) + 0.1),
            ("odd by odd", rng.normal(size=7), rng.normal(size=9)),
            ("even by even", rng.normal(size=8), rng.normal(size=6)),
            ("ties", np.array([0.1, 0.2, 0.2, 0.5, 0.5, 0.5]), np.array([0.2, 0.5, 0.7, 0.2])),
            ("signed zeros", np.array([-0.0, 0.0, 1.0, -1.0]), np.array([0.0, -0.0, 0.5])),
            ("equal samples", np.array([0.3, 0.4, 0.9]), np.array([0.9, 0.3, 0.4])),
            ("equal samples with repeats", np.array([0.5, 0.5, 0.1]), np.array([0.1, 0.5, 0.5])),
            ("alt fractions of one depth", np.array([0.5, 0.5, 0.5, 0.4]), np.array([0.1, 0.1, 0.5])),
            ("disjoint", np.array([1.0, 2.0]), np.array([5.0, 6.0, 7.0])),
            ("one each", np.array([0.25]), np.array([0.75])),
        ]
        for name, x, y in cases:
            with self.subTest(name):
                text = " ".join(repr(float(v)) for v in x) + "\n" + " ".join(repr(float(v)) for v in y) + "\n"
                out = dict(line.split() for line in run("ks", stdin=text).splitlines())
                self.assertAlmostEqual(float(out["ks"]), stats.ks_2samp(x, y).statistic, delta=1e-12)
                self.assertAlmostEqual(float(out["mpd"]), float(np.median(np.subtract.outer(x, y))), delta=1e-12)


if __name__ == "__main__":
    unittest.main()
