"""CNV panel-of-normals creation (--create_pon) from the seeded coverage file
of 30 normals (cnv_fixture.normals_coverage) and from reads. Oracles: a
numpy transcription of the target filter and the log normalisation gives
the same targets, samples, factors and log-normal matrix; numpy's SVD the
same singular values and reduced panel; on the saved file (h5py) the
pseudo-inverses satisfy the Moore-Penrose identities, the tangent normals
recomputed from the stored reduced panel and its pseudo-inverse match the
".tn.tsv" and are orthogonal to the reduced panel. Also the progress lines
in order, the debug files, the option effects, the panel being the same for
any thread count, and the errors."""
import math
import os
import re
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, need
from test_cnv_matrices import exact_percentile as percentile

try:
    import h5py
    import numpy as np
    import cnv_fixture as fixture
    HAVE_LIBS = True
except ImportError:
    HAVE_LIBS = False

LOG_FLOOR = math.log2(1e-9)
CONTIGS = (("chr1", 700000), ("chr2", 700000), ("chr3", 700000))


def run(args, cwd=None):
    p = subprocess.run([DRIVER] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=e2e_util.clean_env(), timeout=300, cwd=cwd)
    return p.returncode, p.stderr.decode(errors="replace")


# --- numpy transcription ---------------------------------------------------

def c_round(y):
    """Nearest integer, halves away from zero."""
    t = math.trunc(y)
    if abs(y - t) >= 0.5:
        t += math.copysign(1, y)
    return float(t)


def shorten(x):
    if x > 1e-10:
        f = 1.0
        while x < 1:
            x *= 10
            f *= 10
        return c_round(x * 1000) / 1000 / f
    return c_round(x * 1000) / 1000


def normalize(counts):
    """Each column over its total (summed in 64 bits, then single precision)."""
    out = counts.astype(float)
    for j in range(out.shape[1]):
        total = 0
        for v in out[:, j]:
            total = int(float(total) + v)
        if total:
            out[:, j] /= float(np.float32(total))
    return out


def remove_low_median_targets(m, names, p):
    m = np.vectorize(shorten)(m)
    med = np.median(m, axis=1)
    thr = percentile(med, p)
    with np.errstate(divide="ignore", invalid="ignore"):
        keep = ~((med - thr) / thr < -1e-5)
    m, med = m[keep], med[keep]
    out = np.where(med[:, None] == 0, 0.0, m / np.where(med == 0, 1, med)[:, None])
    return out, [n for n, k in zip(names, keep) if k], med


def prepare_log_normals(m, samples, targets, a=2, b=5, c=2.5, d=0.1):
    m = m.copy()
    zero = np.abs(m) < 1e-10
    keep = zero.sum(axis=0) <= math.ceil(m.shape[0] * a / 100)
    m, samples = m[:, keep], [s for s, k in zip(samples, keep) if k]
    zero = np.abs(m) < 1e-10
    keep = zero.sum(axis=1) <= math.ceil(m.shape[1] * b / 100)
    m, targets = m[keep], [t for t, k in zip(targets, keep) if k]
    med = np.median(m, axis=0)
    upper, lower = percentile(med, 100 - c), percentile(med, c)
    keep = (med >= lower) & (med <= upper)
    m, samples = m[:, keep], [s for s, k in zip(samples, keep) if k]
    for i in range(m.shape[0]):
        row = m[i]
        nz = np.abs(row) >= 1e-10
        if not nz.all():
            row[~nz] = np.median(row[nz])
    lo, hi = percentile(m.ravel(), d), percentile(m.ravel(), 100 - d)
    m = np.clip(m, lo, hi)
    m = np.log2(m / np.median(m, axis=0))
    m = m - np.median(np.median(m, axis=0))
    return m, samples, targets


def tangent_normals(x, reduced, reduced_pinv):
    """Steps 1-7 of tangent normalisation; x: targets x samples."""
    mean = x.mean(axis=0)
    r = x / np.where(mean > 1e-9, mean, 1e-9)
    with np.errstate(divide="ignore"):
        v = np.where(r >= 1e-9, np.log2(np.maximum(r, 1e-300)), LOG_FLOOR)
    pre = v - np.median(v, axis=0)
    proj = np.where(pre <= LOG_FLOOR + 1, 0.0, pre)
    return pre - reduced @ (reduced_pinv @ proj), pre


# --- reading our outputs ----------------------------------------------------

def strings(ds):
    return [x.decode() if isinstance(x, bytes) else x for x in ds[()]]


def panel(path):
    with h5py.File(path, "r") as f:
        return {k: (strings(f[k]) if f[k].dtype.kind in "OS" else f[k][()]) for k in datasets(f)}


def datasets(f):
    out = []
    f.visititems(lambda name, obj: out.append("/" + name) if isinstance(obj, h5py.Dataset) else None)
    return out


def read_table(path):
    """header fields, labels (4 fields per row), values."""
    with open(path) as f:
        lines = [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]
    return lines[0], [l[:4] for l in lines[1:]], np.array([[float(x) for x in l[4:]] for l in lines[1:]])


@need(HAVE_LIBS, "numpy, h5py and pysam")
class PanelCreation(ScratchTestCase):
    scratch_prefix = "cnv_pon_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fixture.reference(os.path.join(cls.tmp, "ref.fa"), [(c, 1000) for c, _ in CONTIGS])
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        cls.cov = os.path.join(cls.tmp, "normals.tsv")
        cls.targets, cls.samples, cls.counts = fixture.normals_coverage(cls.cov)
        cls.qc = os.path.join(cls.tmp, "qc.h5")
        rc, cls.qc_err = run(["-t", "8", "-r", cls.ref, "--algo", "CNV", "--coverage", cls.cov, "--debug", "1",
                              "--create_pon", cls.qc], cwd=cls.tmp)  # the debug files land in the run's folder
        assert rc == 0, cls.qc_err
        cls.noqc = os.path.join(cls.tmp, "noqc.h5")
        rc, cls.noqc_err = run(["-t", "8", "-r", cls.ref, "--algo", "CNV", "--coverage", cls.cov, "--no_qc",
                                "--create_pon", cls.noqc])
        assert rc == 0, cls.noqc_err

    def create(self, name, counts, extra=(), threads=8, samples=None):
        cov = self.path(name + ".tsv")
        fixture.write_coverage(cov, self.targets, samples or self.samples, counts)
        out = self.path(name + ".h5")
        rc, err = run(["-t", threads, "-r", self.ref, "--algo", "CNV", "--coverage", cov] + list(extra)
                      + ["--create_pon", out])
        return rc, err, out

    def oracle(self, counts, removed=()):
        """The transcription's control matrix, factors and log normals."""
        names = [t[3] for t in self.targets]
        control, kept, factors = remove_low_median_targets(normalize(counts), names, 25)
        cols = [j for j, s in enumerate(self.samples) if s not in removed]
        control = control[:, cols]
        samples = [self.samples[j] for j in cols]
        logn, ln_samples, ln_targets = prepare_log_normals(control, samples, kept)
        return control, kept, factors, samples, logn, ln_samples, ln_targets

    def check_against_oracle(self, path, counts, removed=()):
        p = panel(path)
        control, kept, factors, samples, logn, ln_samples, ln_targets = self.oracle(counts, removed)
        self.assertEqual(p["/target_factors/index"], kept)
        np.testing.assert_allclose(p["/target_factors/values"], factors, rtol=0, atol=1e-12)
        self.assertEqual(p["/fnt_control_matrix/axis0"], samples)
        np.testing.assert_allclose(p["/fnt_control_matrix/block0_values"].T, control, rtol=0, atol=1e-12)
        self.assertEqual(p["/log_normals/block0_items"], ln_samples)
        self.assertEqual(p["/reduced_pon/axis1"], ln_targets)
        np.testing.assert_allclose(p["/log_normals/block0_values"].T, logn, rtol=0, atol=1e-12)
        self.assertEqual(p["/raw_targets/index"], [t[3] for t in self.targets])
        return p, logn

    def suspicious(self, err):
        return re.findall(r"Sample #\d+ (\S+) is suspicious", err)

    def test_transcription_gives_the_same_matrices(self):
        with self.subTest("no_qc"):
            self.check_against_oracle(self.noqc, self.counts)
        with self.subTest("qc"):
            removed = self.suspicious(self.qc_err)
            self.assertIn("N30", removed)
            self.check_against_oracle(self.qc, self.counts, removed)
        with self.subTest("totals beyond 32 bits"):
            big = self.counts.astype(np.int64) * 10000000
            rc, err, out = self.create("big", big, ["--no_qc"])
            self.assertEqual(rc, 0, err)
            self.check_against_oracle(out, big)

    def test_decomposition_matches_numpy(self):
        p = panel(self.noqc)
        a = p["/log_normals/block0_values"].T
        u, s, _ = np.linalg.svd(a, full_matrices=False)
        np.testing.assert_allclose(p["/log_normals_singular_values/block0_values"], s, rtol=1e-10, atol=1e-12)
        reduced = p["/reduced_pon/block0_values"].T
        k = reduced.shape[1]
        # Automatic size: the singular values above 0.7 times their mean.
        self.assertEqual(k, int((s > 0.7 * s.mean()).sum()))
        self.assertLess(k, a.shape[1])
        ref = u[:, :k] * s[:k]
        signs = np.sign(np.sum(reduced * ref, axis=0))
        np.testing.assert_allclose(reduced * signs, ref, rtol=0, atol=1e-8)

    def test_moore_penrose_and_tangent_normals(self):
        p = panel(self.qc)
        a = p["/log_normals/block0_values"].T
        pinv = p["/log_normals_pinv/block0_values"]
        r = p["/reduced_pon/block0_values"].T
        rp = p["/reduced_pon_pinv/block0_values"]
        for what, m, mp in (("log normals", a, pinv), ("reduced panel", r, rp)):
            with self.subTest(what):
                np.testing.assert_allclose(m @ mp @ m, m, atol=1e-9)
                np.testing.assert_allclose(mp @ m @ mp, mp, atol=1e-9)
                np.testing.assert_allclose((m @ mp).T, m @ mp, atol=1e-9)
                np.testing.assert_allclose((mp @ m).T, mp @ m, atol=1e-9)
        # The normals re-laid to the log-normal targets, tangent-normalised.
        control = p["/fnt_control_matrix/block0_values"].T
        row = {n: i for i, n in enumerate(p["/target_factors/index"])}
        x = control[[row[n] for n in p["/reduced_pon/axis1"]]]
        tn, pre = tangent_normals(x, r, rp)
        header, labels, values = read_table(self.qc + ".tn.tsv")
        self.assertEqual(header, ["contig", "start", "stop", "name", p["/fnt_control_matrix/axis0"][0]])
        triples = p["/log_normals_targets/block0_values"]
        self.assertEqual(labels, [[triples[3 * i], triples[3 * i + 1], triples[3 * i + 2], n]
                                  for i, n in enumerate(p["/reduced_pon/axis1"])])
        np.testing.assert_allclose(values, tn, rtol=1e-5, atol=1e-9)
        clean = ~(pre <= LOG_FLOOR + 1).any(axis=0)
        self.assertGreater(clean.sum(), 20)
        np.testing.assert_allclose(r.T @ tn[:, clean], 0, atol=1e-9)
        # The target variances are those of the tangent normals.
        np.testing.assert_allclose(p["/target_variances/block0_values"], tn.var(axis=1, ddof=1), rtol=1e-9)

    def test_progress_lines_in_order(self):
        lines = [l for l in self.qc_err.splitlines()
                 if re.match(r"(Removed|Imputed|Truncated|Starting|SVD|Tangent|Sample #|\d+ sample|Calculating|Saving)",
                             l)]
        text = "\n".join(lines)
        order = ["Removed 150 out of 600 targets with low medians", "Starting QC with 20 eigen-samples.",
                 "SVD is done. Starting to apply PoN to calculate tangent normals.",
                 "Tangent normals and target variances are calculated.", "Starting to identify suspicious samples.",
                 "Sample #29 N30 is suspicious", "1 sample columns are removed.",
                 "Saving QC results into %s.QC.*." % self.qc, "SVD is done with ",
                 "Calculating target variances.", "Saving panel of normals to %s." % self.qc]
        at = [text.find(o) for o in order]
        self.assertNotIn(-1, at, text)
        self.assertEqual(at, sorted(at), text)
        self.assertEqual(text.count("samples with too many zeros"), 2)
        self.assertNotIn("Starting QC", self.noqc_err)
        self.assertNotIn("suspicious", self.noqc_err)

    def test_debug_files(self):
        for suffix in (".QC.logNorm.txt", ".QC.norm.txt", ".QC.tn.tsv", ".QC.betaHats.txt", ".QC.preTangent.txt",
                       ".QC_inverse.txt", ".QC_targetVar.txt", ".tn.tsv", ".betaHats.txt", ".preTangent.txt",
                       "_inverse.txt", "_reduced_counts.txt", "_singular.txt", "_targetFactor.txt", ".targetWeights"):
            with self.subTest(suffix):
                self.assertTrue(os.path.getsize(self.qc + suffix) > 0)
        for suffix in (".tn.tsv", ".QC.logNorm.txt", "_inverse.txt"):
            self.assertFalse(os.path.exists(self.noqc + suffix))
        self.assertTrue(os.path.exists(self.noqc + ".targetWeights"))
        p = panel(self.qc)
        beta = np.loadtxt(self.qc + ".betaHats.txt", ndmin=2)
        self.assertEqual(beta.shape, (p["/reduced_pon_pinv/block0_values"].shape[0],
                                      len(p["/fnt_control_matrix/axis0"])))

    def test_same_panel_for_any_thread_count(self):
        rc, err, out = self.create("one_thread", self.counts, threads=1)
        self.assertEqual(rc, 0, err)
        a, b = panel(out), panel(self.qc)
        self.assertEqual(sorted(a), sorted(b))
        for k in a:
            with self.subTest(k):
                if isinstance(a[k], list):
                    self.assertEqual(a[k], b[k])
                else:
                    self.assertTrue(np.array_equal(a[k], b[k]))

    def test_num_eigen_samples(self):
        # 0 or less lets the singular values decide.
        for value, expect in (("5", 5), ("1000", 29), ("-1", None), ("-7", None), ("0", None)):
            with self.subTest(value):
                rc, err, out = self.create("eigen" + value, self.counts, ["--no_qc", "--num_eigen_samples", value])
                self.assertEqual(rc, 0, err)
                k = panel(out)["/reduced_pon/block0_values"].shape[0]
                self.assertIn("SVD is done with %d eigen-samples." % k, err)
                if expect:
                    self.assertEqual(k, expect)
                else:
                    self.assertEqual(k, panel(self.noqc)["/reduced_pon/block0_values"].shape[0])

    def test_sample_without_counts_is_removed_with_the_zero_filter(self):
        counts = np.hstack([self.counts, np.zeros((len(self.targets), 1), dtype=int)])
        rc, err, out = self.create("zero_sample", counts, ["--no_qc"], samples=self.samples + ["Z"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Removed 2 out of 31 samples with too many zeros (>9).", err)
        p = panel(out)
        self.assertNotIn("Z", p["/log_normals/block0_items"])
        for k, v in p.items():
            if not isinstance(v, list):
                self.assertTrue(np.isfinite(v).all(), k)

    def test_coverage_path_holds_the_panel_with_create_coverage(self):
        out = self.path("both.h5")
        rc, err = run(["-r", self.ref, "--algo", "CNV", "--coverage", self.cov, "--create_pon", "--create_coverage",
                       out])
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(out + ".targetWeights"))
        self.assertEqual(panel(out)["/log_normals/block0_items"], panel(self.qc)["/log_normals/block0_items"])

    def test_errors(self):
        t = self.targets
        rows = len(t)
        few = np.ones((rows, 4), dtype=int) * 100
        few[:, 2:] = 0
        rng = np.random.default_rng(3)
        spread = rng.poisson(100, (rows, 4))
        for j in range(4):
            spread[rng.choice(rows, 80, replace=False), j] = 0
        one_zero = rng.poisson(100, (rows, 4))
        for i in range(rows):
            one_zero[i, i % 4] = 0
        cases = [
            ("two samples left", few, [], ["Only 2 samples left after filtering.",
                                           "Not enough samples left to create Panel of Normals. Exiting..."]),
            ("no sample left", spread, [],
             ["All samples are removed. Cannot perform CNV PoN creation. Exiting."]),
            ("no target left", one_zero, ["--max_zero_sample_percentile", "100", "--max_zero_target_percentile", "0"],
             ["All target probes are removed. Cannot perform CNV PoN creation. Exiting."]),
        ]
        names = ["A", "B", "C", "D"]
        for n, (what, counts, extra, messages) in enumerate(cases):
            with self.subTest(what):
                rc, err, out = self.create("err%d" % n, counts, extra, samples=names)
                self.assertNotEqual(rc, 0, err)
                for m in messages:
                    self.assertIn(m, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out))
        # Five targets: the lowest goes. Six of one profile: a constant
        # log-normal matrix.
        for what, n, messages in (
                ("four targets left", 5, ["Only 4 target probes left after filtering.",
                                          "Not enough target probes left to create Panel of Normals. Exiting..."]),
                ("constant log normals", 6, ["CNV: the log-normal matrix (5 targets x 4 samples) cannot be "
                                             "decomposed: its first singular value is 0"])):
            with self.subTest(what):
                cov = self.path("few%d.tsv" % n)
                fixture.write_coverage(cov, t[:n], names, np.full((n, 4), 50) + np.arange(n)[:, None])
                out = self.path("few%d.h5" % n)
                rc, err = run(["-r", self.ref, "--algo", "CNV", "--coverage", cov, "--create_pon", out])
                self.assertNotEqual(rc, 0, err)
                for m in messages:
                    self.assertIn(m, err)
                self.assertFalse(os.path.exists(out))


@need(HAVE_LIBS, "numpy, h5py and pysam")
class PanelFromReads(ScratchTestCase):
    scratch_prefix = "cnv_pon_reads_"

    def test_panel_and_coverage_from_bams(self):
        bams, _ = fixture.cohort(os.path.join(self.tmp, "cohort"), samples=4, targets=60)
        c = os.path.join(self.tmp, "cohort")
        args = ["-t", "8", "-r", c + "/ref.fa"]
        for b in bams:
            args += ["-i", b]
        out = self.path("pon.h5")
        rc, err = run(args + ["--algo", "CNV", "--target", c + "/targets.bed", "--create_pon", out])
        self.assertEqual(rc, 0, err)
        cov = self.path("cov.tsv")
        rc, err2 = run(args + ["--algo", "CNV", "--target", c + "/targets.bed", "--create_coverage", cov])
        self.assertEqual(rc, 0, err2)
        with open(cov) as a, open(out + ".targetWeights") as b:
            self.assertEqual(a.read(), b.read())
        p = panel(out)
        self.assertEqual(p["/fnt_control_matrix/axis0"], ["S1", "S2", "S3", "S4"])
        self.assertIn("Saving panel of normals to %s." % out, err)
        # From the coverage file without reads: the same panel.
        again = self.path("again.h5")
        rc, err3 = run(["-r", c + "/ref.fa", "--algo", "CNV", "--coverage", cov, "--create_pon", again])
        self.assertEqual(rc, 0, err3)
        q = panel(again)
        for k in ("/log_normals/block0_values", "/reduced_pon/block0_values", "/target_factors/values"):
            self.assertTrue(np.array_equal(p[k], q[k]), k)
        # A call against the panel: a --target that gives the panel's
        # targets (its BED and padding) changes nothing; one that gives
        # others is refused, saying the panel gives them.
        call = ["-r", c + "/ref.fa", "-i", bams[1], "--algo", "CNV", "--pon", out]
        seg = self.path("call.seg")
        rc, err = run(call + [seg])
        self.assertEqual(rc, 0, err)
        again = self.path("call_target.seg")
        rc, err = run(call + ["--target", c + "/targets.bed", again])
        self.assertEqual(rc, 0, err)
        for suffix in ("", ".tn.tsv", ".targetWeights"):
            with open(seg + suffix) as a, open(again + suffix) as b:
                self.assertEqual(a.read(), b.read(), suffix)
        with open(c + "/targets.bed") as f:
            lines = f.readlines()
        fewer = self.path("fewer.bed")
        with open(fewer, "w") as f:
            f.writelines(lines[:-1])
        for what, extra, why in (
                ("a target fewer", ["--target", fewer], "(it gives %d targets, the panel %d)" % (len(lines) - 1,
                                                                                                len(lines))),
                ("other padding", ["--target", c + "/targets.bed", "--target_padding", "100"],
                 "after padding) is not one of the panel's")):
            with self.subTest(what):
                other = self.path("other.seg")
                rc, err = run(call + extra + [other])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("CNV: --target %s does not give the targets of the panel of normals %s "
                              % (extra[1], out), err)
                self.assertIn(why, err)
                self.assertIn("the panel gives the targets of a run with --pon", err)
                self.assertFalse(os.path.exists(other))


if __name__ == "__main__":
    unittest.main()
