"""Annotations of Trevasin2 and Pardune2 records on the seeded somatic
fixture (somatic_fixture.py): per column SB agrees with AD, F1R2 + F2R1 stay
within AD, AS_SB_TABLE sums the columns with more than two informative
reads, AD's alt count at planted SNVs is at most pysam's count of alt bases
among reads of mapping quality other than 0 and 255, ADFQ equals scipy's
one-sided Fisher test on the record's AD, and bcftools reads every record
without a warning. The strand-artifact model (no default key selects it)
is checked through its dump tool: the Gauss-Legendre tables against numpy's
leggauss, posteriors and MAP fractions against a numpy evaluation of the
same sums."""
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_util as u
from e2e_util import DRIVER, ScratchTestCase

sys.path.insert(0, u.HERE)
import somatic_fixture  # noqa: E402
from test_somatic_genotyping import info, records, sample_values  # noqa: E402

try:
    import numpy as np
    from scipy.special import gammaln
    from scipy.stats import fisher_exact, hypergeom
except ImportError:  # judged by need() below
    np = None
try:
    import pysam
except ImportError:
    pysam = None

FIXTURE_DIR = os.path.join(u.TMP_BASE, "somatic_fixture")
SA_DUMP = u.built("strand_artifact_dump")
ALGOS = ("Trevasin2", "Pardune2")
TUMOR_ONLY_STRETCH = "chr1:1-40000"


def ints(text):
    return [int(x) for x in text.split(",")]


# The annotation keys of a default run, with their Number and Type.
KEYS = {("INFO", "DP"): ("1", "Integer"), ("INFO", "AS_SB_TABLE"): ("1", "String"),
        ("INFO", "MBQ"): ("R", "Integer"), ("INFO", "MFRL"): ("R", "Integer"), ("INFO", "MMQ"): ("R", "Integer"),
        ("INFO", "MPOS"): ("A", "Integer"), ("FORMAT", "AD"): ("R", "Integer"), ("FORMAT", "DP"): ("1", "Integer"),
        ("FORMAT", "F1R2"): ("R", "Integer"), ("FORMAT", "F2R1"): ("R", "Integer"), ("FORMAT", "SB"): ("4", "Integer")}


def declared(path):
    """{(kind, key): (Number, Type)} of the header's lines for the keys of
    KEYS and for ADFQ, SA_POST_PROB and SA_MAP_AF."""
    wanted = set(KEYS) | {("INFO", "ADFQ"), ("FORMAT", "SA_POST_PROB"), ("FORMAT", "SA_MAP_AF")}
    out = {}
    with pysam.VariantFile(path) as f:
        for kind, defs in (("INFO", f.header.info), ("FORMAT", f.header.formats)):
            for key in defs:
                if (kind, key) in wanted:
                    out[(kind, key)] = (str(defs[key].number), defs[key].type)
    return out


def directed_fisher(a, b, c, d):
    """The one-sided Fisher p-value in the direction the table (a, b, c, d)
    lies from its most probable table; the smaller tail at the mode."""
    tol = 1 + 1e-10
    dist = hypergeom(a + b + c + d, a + c, a + b)
    p0 = dist.pmf(a)
    lo = max(0, a - min(a, d))
    hi = a + min(b, c)
    low = all(dist.pmf(k) <= p0 * tol for k in range(lo, a))
    high = all(dist.pmf(k) <= p0 * tol for k in range(a + 1, hi + 1))
    less = fisher_exact([[a, b], [c, d]], alternative="less")[1]
    greater = fisher_exact([[a, b], [c, d]], alternative="greater")[1]
    if low and high:
        return min(less, greater)
    return less if low else greater


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX, "samtools, bcftools and tabix")
@u.need(all(map(shutil.which, ("art_illumina", "bwa"))), "art_illumina and bwa")
@u.need(np is not None, "numpy and scipy")
@u.need(pysam is not None, "pysam")
class SomaticAnnotationsTest(ScratchTestCase):
    scratch_prefix = "somatic_annotations_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.runs = {}

    def run_algo(self, algo, normal=True):
        key = (algo, normal)
        if key not in self.runs:
            d = tempfile.mkdtemp(prefix="run", dir=self.tmp)
            out = os.path.join(d, "out.vcf.gz")
            args = ["-r", self.ref, "-i", self.tumor] + (["-i", self.normal] if normal else [])
            if not normal:
                # The tumor-only columns are judged per record: a fifth of
                # the genome gives some fifty of them.
                args += ["--interval", TUMOR_ONLY_STRETCH]
            args += ["-t", "4", "--algo", algo, "--tumor_sample", "TUMOR"]
            if normal:
                args += ["--normal_sample", "NORMAL"]
            args += ["--trim_itr_errors", "0", out]
            rc, err = u.run(DRIVER, args, timeout=900)
            self.assertEqual(rc, 0, err[-3000:])
            self.runs[key] = out
        return self.runs[key]

    def alt_base_counts(self, bam, sites):
        """{(contig, pos): {base: count}} of the reads with mapping quality
        other than 0 and 255, by pysam."""
        out = {}
        with pysam.AlignmentFile(bam) as f:
            for contig, pos in sites:
                counts = {}
                for col in f.pileup(contig, pos - 1, pos, truncate=True, stepper="nofilter", min_base_quality=0,
                                    ignore_overlaps=False, ignore_orphans=False, max_depth=100000):
                    for r in col.pileups:
                        if r.is_del or r.is_refskip or r.alignment.mapping_quality in (0, 255):
                            continue
                        b = r.alignment.query_sequence[r.query_position]
                        counts[b] = counts.get(b, 0) + 1
                out[(contig, pos)] = counts
        return out

    def test_fixture_annotations(self):
        snvs = {(v["contig"], v["pos"]): v for v in self.truth
                if v["kind"] == "somatic" and len(v["ref"]) == 1 == len(v["alt"])}
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out = self.run_algo(algo)
                p = subprocess.run([u.BCFTOOLS, "view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(declared(out), {**KEYS, **({("INFO", "ADFQ"): ("A", "Float")}
                                                           if algo == "Pardune2" else {})})
                recs = records(out)
                self.assertGreater(len(recs), 50)
                at_snv = [r for r in recs if (r[0], int(r[1])) in snvs and r[4] == snvs[(r[0], int(r[1]))]["alt"]]
                self.assertGreater(len(at_snv), 30)
                counts = {name: self.alt_base_counts(bam, [(r[0], int(r[1])) for r in at_snv])
                          for name, bam in (("NORMAL", self.normal), ("TUMOR", self.tumor))}
                for r in recs:
                    i = info(r)
                    n_alt = len(r[4].split(","))
                    for key, n in (("MBQ", n_alt + 1), ("MFRL", n_alt + 1), ("MMQ", n_alt + 1), ("MPOS", n_alt)):
                        self.assertEqual(len(ints(i[key])), n, (key, r))
                    table = [ints(g) for g in i["AS_SB_TABLE"].split("|")]
                    self.assertEqual(len(table), n_alt + 1, r)
                    summed = [0, 0, 0, 0]
                    depth = 0
                    columns = {}
                    for column, name in ((9, "NORMAL"), (10, "TUMOR")):
                        v = sample_values(r, column)
                        ad, sb = ints(v["AD"]), ints(v["SB"])
                        f1, f2 = ints(v["F1R2"]), ints(v["F2R1"])
                        self.assertEqual(len(ad), n_alt + 1, r)
                        self.assertEqual([sb[0] + sb[1], sb[2] + sb[3]], [ad[0], sum(ad[1:])], r)
                        self.assertTrue(all(x + y <= a for x, y, a in zip(f1, f2, ad)), r)
                        self.assertEqual(int(v["DP"]), sum(ad), r)
                        depth += sum(ad)
                        if sum(sb) > 2:
                            summed = [s + x for s, x in zip(summed, sb)]
                        columns[name] = ad
                    self.assertEqual(table[0], summed[:2], r)
                    self.assertEqual([sum(g[0] for g in table[1:]), sum(g[1] for g in table[1:])], summed[2:], r)
                    self.assertGreaterEqual(int(i["DP"]), depth, r)
                    if algo == "Pardune2":
                        t, n = columns["TUMOR"], columns["NORMAL"]
                        want = [-10 * math.log10(min(directed_fisher(t[k], n[k], t[0], n[0]), 1.0))
                                for k in range(1, n_alt + 1)]
                        got = [float(x) for x in i["ADFQ"].split(",")]
                        for g, w in zip(got, want):
                            self.assertAlmostEqual(g, w + 0.0, delta=2e-6 + 1e-9 * abs(w), msg=r)
                    else:
                        self.assertNotIn("ADFQ", i)
                for r in at_snv:
                    alt = r[4]
                    for column, name in ((9, "NORMAL"), (10, "TUMOR")):
                        ad = ints(sample_values(r, column)["AD"])
                        self.assertLessEqual(ad[1], counts[name][(r[0], int(r[1]))].get(alt, 0), (name, r))

    def test_tumor_only_columns(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                recs = records(self.run_algo(algo, normal=False))
                self.assertGreater(len(recs), 20)
                for r in recs:
                    self.assertEqual(len(r), 10)
                    self.assertNotIn("ADFQ", info(r))
                    v = sample_values(r, 9)
                    ad, sb = ints(v["AD"]), ints(v["SB"])
                    self.assertEqual([sb[0] + sb[1], sb[2] + sb[3]], [ad[0], sum(ad[1:])], r)


def log10_binom(m, k, p):
    """log10 C(m, k) + k log10 p + (m - k) log10(1 - p), with 0 * log10 0 a
    NaN, over arrays of p."""
    with np.errstate(divide="ignore", invalid="ignore"):
        coef = (gammaln(m + 1) - gammaln(k + 1) - gammaln(m - k + 1)) / math.log(10)
        return coef + k * np.log10(p) + (m - k) * np.log10(1 - p)


def numpy_strand_artifact(nF, nR, xF, xR):
    n = nF + nR
    Lf, Le = min(n // 2 + 1, 100), min((n + 5) // 2 + 1, 100)
    x, w = np.polynomial.legendre.leggauss(Lf)
    f, wf = (x + 1) / 2, w / 2
    x, w = np.polynomial.legendre.leggauss(Le)
    e, we = (x + 1) / 2, w / 2
    prior = 5 * np.log10(1 - e) - (gammaln(1) + gammaln(6) - gammaln(7)) / math.log(10)
    F, E = np.meshgrid(f, e, indexing="ij")
    q = F + (1 - F) * E
    none = np.sum(wf * 10 ** (log10_binom(nF, xF, f) + log10_binom(nR, xR, f)))
    W = np.outer(wf, we)
    fwd = np.sum(W * 10 ** (log10_binom(nF, xF, q) + log10_binom(nR, xR, F) + prior))
    rev = np.sum(W * 10 ** (log10_binom(nF, xF, F) + log10_binom(nR, xR, q) + prior))
    a, b, c = 0.025 * fwd, 0.025 * rev, 0.95 * none
    s = a + b + c
    post = [a / s, b / s, c / s] if s > 0 else None
    g = np.arange(1001) / 1000
    G, E = np.meshgrid(g, e, indexing="ij")
    q = G + (1 - G) * E
    with np.errstate(invalid="ignore"):
        gf = np.sum(we * 10 ** (log10_binom(nF, xF, q) + log10_binom(nR, xR, G) + prior), axis=1)
        gr = np.sum(we * 10 ** (log10_binom(nF, xF, G) + log10_binom(nR, xR, q) + prior), axis=1)

    def scan(v):
        at, best = 0, v[0]
        for j in range(1, len(v)):
            if v[j] > best:
                at, best = j, v[j]
        return at / 1000

    return post, [scan(gf), scan(gr), (xF + xR) / n if n else float("nan")]


@u.need(np is not None, "numpy and scipy")
@u.need(os.path.exists(SA_DUMP), "strand_artifact_dump")
class StrandArtifactModelTest(unittest.TestCase):
    def test_gauss_legendre_tables_match_numpy(self):
        out = subprocess.run([SA_DUMP, "gl"], stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines()
        self.assertEqual(len(out), 200)
        for n in range(1, 101):
            x = np.array([float(v) for v in out[2 * n - 2].split("\t")])
            w = np.array([float(v) for v in out[2 * n - 1].split("\t")])
            ex, ew = np.polynomial.legendre.leggauss(n)
            self.assertLess(np.max(np.abs(x - ex)), 1e-12, n)
            self.assertLess(np.max(np.abs(w - ew)), 1e-12, n)

    def test_posteriors_and_map_fractions_match_numpy(self):
        rng = random.Random(76)
        cases = [(0, 0, 0, 0), (5, 0, 3, 0), (0, 6, 0, 2), (10, 8, 6, 0), (99, 99, 10, 12), (120, 130, 0, 40)]
        for _ in range(40):
            nF, nR = rng.randint(0, 60), rng.randint(0, 60)
            cases.append((nF, nR, rng.randint(0, nF), rng.randint(0, nR)))
        text = "".join("%d %d %d %d\n" % c for c in cases)
        out = subprocess.run([SA_DUMP], input=text, stdout=subprocess.PIPE, text=True, check=True).stdout
        for case, line in zip(cases, out.splitlines()):
            with self.subTest(case=case):
                got = line.split("\t")
                post, maf = numpy_strand_artifact(*case)
                if post is None:
                    self.assertEqual(got[:3], ["none"] * 3)
                else:
                    for g, w in zip(got[:3], post):
                        self.assertAlmostEqual(float(g), w, delta=1e-9)
                for g, w in zip(got[3:5], maf[:2]):
                    self.assertAlmostEqual(float(g), w, delta=0.0011)
                if math.isnan(maf[2]):
                    self.assertTrue(math.isnan(float(got[5])))
                else:
                    self.assertAlmostEqual(float(got[5]), maf[2], delta=1e-12)
        self.assertEqual(len(out.splitlines()), len(cases))
        # no counted read: the priors themselves, both scans at the first point
        first = [float(v) for v in out.splitlines()[0].split("\t")[:5]]
        for g, w in zip(first, (0.025, 0.025, 0.95, 0, 0)):
            self.assertAlmostEqual(g, w, delta=1e-12)

if __name__ == "__main__":
    unittest.main()
