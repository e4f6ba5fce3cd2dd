"""Mirrowen's end-of-run flow on simulated targets, run through the cnv_dump
test tool: numpy recomputes the normalisation from the raw table and every
segment value (depth statistics, comparison scores with scipy's Welch test,
edge sums, sums, means, target count) from the normalised table, and the
segments must end at the planted copy-number changes."""
import math
import os
import subprocess
import tempfile
import unittest

from e2e_util import built, need

TOOL = built("cnv_dump")
try:
    import numpy as np
    from scipy import stats
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False

ANNOTATIONS = [("ISIZE", 1, 4, 1), ("SC", 1, 5, 1), ("OB", 0, 6, 4), ("OB0", 0, 10, 4), ("MQ", -1, 2, 1),
               ("GC", -1, 1, 1)]
# Planted events per contig: (first bin, end bin, copy ratio).
EVENTS = {"chr1": [(100, 160, 0.5), (220, 260, 1.5)], "chr2": []}
BINS = {"chr1": 320, "chr2": 90}


def simulate():
    rng = np.random.default_rng(8675)
    lines = []
    for contig in ("chr1", "chr2"):
        for b in range(BINS[contig]):
            ratio = 1.0
            for lo, hi, r in EVENTS[contig]:
                if lo <= b < hi:
                    ratio = r
            gc = float(rng.uniform(35, 60))
            dp = int(rng.poisson(30 * ratio * (0.8 + gc / 250)))
            mq0 = int(rng.binomial(dp, 0.05))
            ob = [int(v) for v in rng.multinomial(dp, [0.25] * 4)]
            ob0 = [max(v - 1, 0) for v in ob]
            feats = [dp, round(gc, 3), 59.5, mq0, int(rng.integers(-2, 3)), int(rng.integers(0, 4))] + ob + ob0
            feats.append(1 - mq0 / dp if dp else 1.0)
            lines.append("%s\t%d\t%d\t%s" % (contig, b * 500, b * 500 + 500, "\t".join(repr(float(v)) for v in feats)))
    return "\n".join(lines) + "\n"


def read_table(path):
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        rows = [line.rstrip("\n").split("\t") for line in f]
    return header, [(r[0], int(r[1]), int(r[2]), np.array([float(v) for v in r[3:]])) for r in rows]


def trim(x, k):
    x = np.asarray(x, dtype=float)
    if len(x) < 2:
        return x[:0]
    m, s = x.mean(), x.std(ddof=1)
    return x[(x >= m - k * s) & (x <= m + k * s)]


def welch(a, b):
    if np.std(a) == 0 and np.std(b) == 0:
        return 1.0
    p = stats.ttest_ind(a, b, equal_var=False).pvalue
    return 10000.0 if p == 0 else -10 * math.log10(p)


def close(a, b):
    if math.isnan(b):
        return math.isnan(a)
    return abs(a - b) <= 2e-5 * max(1.0, abs(b))


@need(os.path.exists(TOOL), "the cnv_dump test tool")
@need(HAVE_SCIPY, "numpy and scipy")
class SegmentFlowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        p = subprocess.run([TOOL, "mirrowen-run", d], input=simulate(), capture_output=True, text=True)
        if p.returncode != 0:
            raise AssertionError("mirrowen-run failed: " + p.stderr)
        cls.raw = read_table(os.path.join(d, "norm.tsv.clean"))[1]
        cls.norm = read_table(os.path.join(d, "norm.tsv"))[1]
        cls.header, cls.merged = read_table(os.path.join(d, "merged.tsv"))
        cls.per_feature = {f: read_table(os.path.join(d, "seg.tsv." + f)) for f in ("DP", "DP0")}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_normalisation_by_gc_bin(self):
        dp = np.array([r[3][0] for r in self.raw])
        mean = dp.mean()
        bins = np.minimum(np.floor(np.array([r[3][1] for r in self.raw])), 99).astype(int)
        bin_mean = {}
        for b in set(bins):
            s = dp[bins == b]
            bin_mean[b] = 0.0 if s.sum() > 5 * len(s) * mean else s.mean()
        kept = [(r, bin_mean[b]) for r, b in zip(self.raw, bins) if bin_mean[b] >= 1e-5]
        self.assertEqual([(r[0], r[1]) for r, _ in kept], [(r[0], r[1]) for r in self.norm])
        for (r, m), n in zip(kept, self.norm):
            with self.subTest(contig=r[0], start=r[1]):
                self.assertTrue(close(n[3][0], r[3][0] / m))
                self.assertTrue(close(n[3][3], r[3][0] / m * r[3][14]))

    def test_segments_end_at_planted_changes(self):
        for contig, events in EVENTS.items():
            ends = [s[2] for s in self.merged if s[0] == contig][:-1]
            planted = sorted({e * 500 for lo, hi, _ in events for e in (lo, hi)})
            with self.subTest(contig=contig):
                self.assertEqual(len(ends), len(planted), ends)
                for got, want in zip(ends, planted):
                    self.assertLessEqual(abs(got - want), 2 * 500)

    def test_segment_values_from_normalised_table(self):
        self.assertEqual(self.header[3:], ["DP_mean", "DP_std", "DP_pv1", "DP_pv2", "DP0_mean", "DP0_std",
                                           "DP0_pv1", "DP0_pv2", "ISIZE1", "ISIZE2", "SC1", "SC2", "OB", "NA",
                                           "NA", "NA", "OB0", "NA", "NA", "NA", "MQ", "GC", "CNT"])
        for contig in EVENTS:
            targets = [r for r in self.norm if r[0] == contig]
            segs = [s for s in self.merged if s[0] == contig]
            n = len(targets)
            starts = [t[1] for t in targets]
            bounds = [0] + [starts.index(s[2]) for s in segs[:-1]] + [n]
            self.assertEqual(segs[0][1], targets[0][1])
            self.assertEqual(segs[-1][2], targets[-1][2])
            prev_pv2 = 1.0
            for s, (i, j) in enumerate(zip(bounds, bounds[1:])):
                f = segs[s][3]
                with self.subTest(contig=contig, segment=s):
                    want = []
                    last_pv2 = 1.0
                    for col in (0, 3):
                        x = np.array([t[3][col] for t in targets])
                        t1 = trim(x[i:j], 1.0)
                        pv2 = 1.0
                        if s + 1 < len(segs):
                            pv2 = welch(trim(x[i:j], 3.0), trim(x[j:bounds[s + 2]], 3.0))
                        want += [t1.mean(), t1.std(ddof=1), prev_pv2, pv2]
                        last_pv2 = pv2
                    mid = (i + j) // 2
                    for name, kind, pos, count in ANNOTATIONS:
                        for m in range(count):
                            v = np.array([t[3][pos + m] for t in targets])
                            if kind >= 1:
                                want.append(v[max(i - 3, 0):min(i + 3, mid)].sum())
                                want.append(v[max(j - 3, mid):min(j + 3, n)].sum())
                            elif kind == 0:
                                want.append(v[i:j].sum())
                            else:
                                want.append(v[i:j].mean())
                    want.append(j - i)
                    self.assertEqual(len(f), len(want))
                    for col, (got, exp) in enumerate(zip(f, want)):
                        self.assertTrue(close(got, exp), "column %s: %r vs %r" % (self.header[3 + col], got, exp))
                    prev_pv2 = last_pv2

    def test_per_feature_tables(self):
        for feature, (header, rows) in self.per_feature.items():
            with self.subTest(feature=feature):
                self.assertEqual(header[3:7], [feature + s for s in ("_mean", "_std", "_pv1", "_pv2")])
                self.assertEqual(header[-1], "CNT")
                self.assertEqual(len(header), 3 + 4 + 14 + 1)
                for contig in EVENTS:
                    cnt = sum(r[3][-1] for r in rows if r[0] == contig)
                    self.assertEqual(cnt, sum(1 for t in self.norm if t[0] == contig))


if __name__ == "__main__":
    unittest.main()
