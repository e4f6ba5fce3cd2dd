"""The recalibration mixture model, trained by the vqsr_dump test tool, judged
by numpy and scipy (one variational E and M step, the final refit, k-means,
component densities and the mixture log-sum-exp recomputed from the model's
printed parameters) and, loosely, by scikit-learn's variational mixture."""
import math
import os
import subprocess
import unittest

from e2e_util import built, need, ScratchTestCase

TOOL = built("vqsr_dump")
try:
    import numpy as np
    from scipy import special, stats
    HAVE_SCIPY = True
except ImportError:  # pragma: no cover
    HAVE_SCIPY = False
try:
    from sklearn.mixture import BayesianGaussianMixture
    HAVE_SKLEARN = True
except ImportError:  # pragma: no cover
    HAVE_SKLEARN = False

LN10 = math.log(10)


def run_tool(*args):
    p = subprocess.run([TOOL] + [str(a) for a in args], capture_output=True, text=True, timeout=300)
    if p.returncode != 0:
        raise AssertionError("vqsr_dump %s failed (%d): %s" % (" ".join(map(str, args)), p.returncode, p.stderr))
    return p.stdout


def parse_states(text):
    """{state name: [(weight, probSum, hp_a, hp_b, hp_lambda, mu, sigma)]}, and the lods."""
    states, lods, cur = {}, [], None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        w = lines[i].split()
        if w and w[0] == "state":
            cur = states.setdefault(w[1], [])
        elif w and w[0] == "component":
            vals = [float(v) for v in w[2:]]
            mu = np.array([float(v) for v in lines[i + 1].split()[1:]])
            sig = np.array([float(v) for v in lines[i + 2].split()[1:]])
            d = len(mu)
            cur.append(dict(weight=vals[0], probSum=vals[1], hp_a=vals[2], hp_b=vals[3], hp_lambda=vals[4],
                            mu=mu, sigma=sig.reshape(d, d)))
            i += 2
        elif w and w[0] == "lod":
            lods.append(float(w[1]))
        i += 1
    return states, np.array(lods)


def two_clusters(n1, n2, seed, dims=3):
    r = np.random.RandomState(seed)
    a = r.normal([2.0, -1.0, 0.0, 1.0][:dims], [0.5, 0.8, 0.3, 0.6][:dims], (n1, dims))
    b = r.normal([-2.0, 1.0, 1.0, -1.0][:dims], [0.7, 0.4, 0.5, 0.3][:dims], (n2, dims))
    x = np.vstack([a, b])
    r.shuffle(x)
    return x


class JavaRandom:
    """java.util.Random's published generator, for the draws of the start."""
    def __init__(self, seed):
        self.state = (seed ^ 0x5DEECE66D) & ((1 << 48) - 1)

    def next(self, bits):
        self.state = (self.state * 0x5DEECE66D + 0xB) & ((1 << 48) - 1)
        return self.state >> (48 - bits)

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * 2.0 ** -53


def vb_responsibilities(x, comps):
    d = x.shape[1]
    lam = sum(c["hp_lambda"] for c in comps)
    logs = []
    for c in comps:
        sign, logdet = np.linalg.slogdet(c["sigma"])
        assert sign > 0
        psi = sum(special.digamma((c["hp_a"] - i) / 2) for i in range(d))
        denom = 0.5 * (psi + d * math.log(2) - logdet) + special.digamma(c["hp_lambda"]) \
            - special.digamma(lam) - d / (2 * c["hp_b"])
        prec = c["hp_a"] * np.linalg.inv(c["sigma"])
        diff = x - c["mu"]
        q = np.einsum("ni,ij,nj->n", diff, prec, diff)
        logs.append((denom - 0.5 * q) / LN10)
    logs = np.array(logs)
    w = 10.0 ** (logs - logs.max(axis=0))
    return w / w.sum(axis=0)


def weighted_update(x, r, floor, beta0, m0, w0inv, ml):
    n = floor + r.sum()
    n = max(n, 1e-10)
    xbar = (r[:, None] * x).sum(axis=0) / n
    diff = x - xbar
    scatter = np.einsum("n,ni,nj->ij", r, diff, diff)
    dw = n / (beta0 + n)
    shift = beta0 * dw * np.outer(xbar - m0, xbar - m0)
    sigma = scatter + w0inv + shift
    mu = (1 - dw) * m0 + dw * xbar
    if ml:
        sigma = sigma / n
    return n, mu, sigma


def log10_weights(ns):
    ns = np.array(ns)
    return np.log10(ns / ns.sum())


@need(os.path.exists(TOOL), "the vqsr_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class MixtureOracleTest(ScratchTestCase):
    scratch_prefix = "vqsr_model"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.x = two_clusters(300, 200, 7)
        cls.matrix = os.path.join(cls.tmp, "m.txt")
        np.savetxt(cls.matrix, cls.x, fmt="%.6f")
        cls.x = np.loadtxt(cls.matrix)

    def assert_close(self, ours, theirs, what, rtol=1e-9, atol=1e-12):
        self.assertTrue(np.allclose(ours, theirs, rtol=rtol, atol=atol),
                        "%s: ours %r, recomputed %r" % (what, ours, theirs))

    def test_one_em_step_and_refit(self):
        """One variational E and M step, then the weighted maximum-likelihood
        refit, from the printed random start: numpy agrees to 1e-9."""
        for k, kmeans in ((2, 5), (3, 0)):
            with self.subTest(k=k, kmeans=kmeans):
                states, _ = parse_states(run_tool("train", self.matrix, "--steps", "--k", k, "--kmeans-iter",
                                                  kmeans, "--partsize", 64, "--threads", 2))
                init, em1, refit = states["init"], states["em1"], states["refit"]
                d = self.x.shape[1]
                resp = vb_responsibilities(self.x, init)
                m0, w0inv = np.zeros(d), np.eye(d) / 200
                ns = []
                for j, c in enumerate(em1):
                    n, mu, sigma = weighted_update(self.x, resp[j], 1e-10, 1.0, m0, w0inv, False)
                    ns.append(n)
                    self.assert_close(c["probSum"], n, "probSum %d" % j)
                    self.assert_close(c["mu"], mu, "mean %d" % j)
                    self.assert_close(c["sigma"], sigma, "scale matrix %d" % j)
                    self.assert_close([c["hp_a"], c["hp_b"], c["hp_lambda"]], [n + 20, n + 1.0, n + 0.001],
                                      "hyper-parameters %d" % j)
                self.assert_close([c["weight"] for c in em1], log10_weights(ns), "weights")
                ns = []
                for j, c in enumerate(refit):
                    n, mu, sigma = weighted_update(self.x, resp[j], 0.0, 0.0, np.zeros(d), np.zeros((d, d)), True)
                    ns.append(n)
                    self.assert_close(c["mu"], mu, "refit mean %d" % j)
                    self.assert_close(c["sigma"], sigma, "refit covariance %d" % j)
                self.assert_close([c["weight"] for c in refit], log10_weights(ns), "refit weights")

    def test_kmeans_step(self):
        """One k-means step from the random means: nearest mean (first of equal
        distances), then the mean of each cluster; a cluster left empty gets
        a fresh uniform mean from the next draws of the shared generator."""
        start, _ = parse_states(run_tool("train", self.matrix, "--steps", "--k", 3, "--kmeans-iter", 0))
        after, _ = parse_states(run_tool("train", self.matrix, "--steps", "--k", 3, "--kmeans-iter", 1,
                                         "--threads", 8, "--partsize", 33))
        rng = JavaRandom(47382911)
        means = np.array([[8 * rng.next_double() - 4 for _ in range(3)] for _ in range(3)])
        self.assert_close(np.array([c["mu"] for c in start["init"]]), means, "uniform start", rtol=0, atol=0)
        dist = ((self.x[:, None, :] - means[None, :, :]) ** 2).sum(axis=2)
        nearest = dist.argmin(axis=1)
        empty = 0
        for j, c in enumerate(after["init"]):
            members = self.x[nearest == j]
            if len(members):
                expect = members.mean(axis=0)
            else:
                empty += 1
                expect = np.array([8 * rng.next_double() - 4 for _ in range(3)])
            self.assert_close(c["mu"], expect, "k-means mean %d" % j, rtol=1e-12)
        self.assertEqual(empty, 1, "the fixture leaves one cluster empty")

    def test_scores_are_the_mixture_density(self):
        """Each datum's score is log10 of Σ weight × N(x; mean, covariance)
        with the printed final parameters (scipy's logpdf and logsumexp)."""
        states, lods = parse_states(run_tool("train", self.matrix, "--k", 3, "--precise", "--score"))
        comps = states["final"]
        terms = np.array([c["weight"] * LN10 + stats.multivariate_normal.logpdf(self.x, c["mu"], c["sigma"])
                          for c in comps])
        expect = special.logsumexp(terms, axis=0) / LN10
        self.assertEqual(len(lods), len(self.x))
        self.assert_close(lods, expect, "log10 likelihoods")

    def test_identical_for_any_thread_count(self):
        """Same seed, data and partsize: the same dump and scores at 1, 2 and 8
        pool threads (and inline); with consistent scoring, for any partsize."""
        outs = {t: run_tool("train", self.matrix, "--k", 3, "--threads", t, "--partsize", 57, "--score")
                for t in (0, 1, 2, 8)}
        for t in (1, 2, 8):
            self.assertEqual(outs[t], outs[0], "threads %d" % t)
        cons = {p: run_tool("train", self.matrix, "--k", 2, "--threads", 8, "--partsize", p, "--consistent",
                            "--kmeans-iter", 0, "--max-iter", 5, "--score").split("GaussianMixtureModel")[1]
                for p in (7, 100, 100000)}
        # Training depends on partsize only through the order of sums; the
        # scores of the consistent mode must agree to rounding.
        lods = {p: np.array([float(l.split()[1]) for l in v.splitlines() if l.startswith("lod ")])
                for p, v in cons.items()}
        for p in (7, 100):
            self.assert_close(lods[p], lods[100000], "consistent scores at partsize %d" % p, rtol=1e-9)

    @need(HAVE_SKLEARN, "python3-sklearn")
    def test_close_to_sklearn_variational_mixture(self):
        """Two well-separated clusters: means and weights near those of
        scikit-learn's BayesianGaussianMixture with matched priors."""
        states, _ = parse_states(run_tool("train", self.matrix, "--k", 2, "--precise"))
        ours = sorted((tuple(c["mu"]), 10 ** c["weight"]) for c in states["final"])
        bgm = BayesianGaussianMixture(n_components=2, weight_concentration_prior_type="dirichlet_distribution",
                                      weight_concentration_prior=0.001, mean_precision_prior=1.0,
                                      mean_prior=np.zeros(3), degrees_of_freedom_prior=20,
                                      covariance_prior=np.eye(3) / 200, max_iter=500, random_state=0)
        bgm.fit(self.x)
        theirs = sorted((tuple(m), w) for m, w in zip(bgm.means_, bgm.weights_))
        for (m1, w1), (m2, w2) in zip(ours, theirs):
            self.assertTrue(np.allclose(m1, m2, atol=0.05), "means %r vs %r" % (m1, m2))
            self.assertAlmostEqual(w1, w2, delta=0.02)


if __name__ == "__main__":
    unittest.main()
