"""CNV calling against a panel of normals (--pon), end to end on the seeded
cohort of cnv_fixture.calling_cohort: 30 normals build the panel, each of
three cases is called. Oracles: the independent scorer (cnv_score.py, truth
BED and segment file only) finds every planted gain and loss and no other
call; a numpy transcription of the smoothing and the trimmed standard
deviation matches cnv_dump's to 1e-12; the segment file's Start, End and
Num_Probes follow the ".tn.tsv" rows, its means those of the smoothed
values and its calls the threshold recomputed from the table with the
crossed option mapping (outlier_cutoff bounds the neutral segments,
neutral_threshold trims the outliers); h5diff compares the panels built at
one and eight threads. Also the same bytes for any thread count and shard
size, the debug and dump outputs, the options and the errors."""
import math
import os
import random
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, built, need

try:
    import h5py
    import numpy as np
    from scipy.stats import norm
    import cnv_fixture as fixture
    import cnv_score
    HAVE_LIBS = True
except ImportError:
    HAVE_LIBS = False

CNV_DUMP = built("cnv_dump")
H5DIFF = shutil.which("h5diff")
CONTIGS = ("chr1", "chr2", "chr3", "chr4")
CASES = ("CASE1", "CASE2", "CASE3")
HEADER = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call"
# Keeps all but the lowest tenth of the targets in the panel.
PANEL_OPTS = ["--min_median_target_percentile", "10"]


def run(args, cwd=None):
    p = subprocess.run([DRIVER] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=e2e_util.clean_env(), timeout=300, cwd=cwd)
    return p.returncode, p.stderr.decode(errors="replace")


def read(path):
    with open(path) as f:
        return f.read()


def tn_table(path):
    """[(contig, start 1-based, stop, name)], values."""
    rows = [l.rstrip("\n").split("\t") for l in read(path).splitlines()[1:]]
    return [(r[0], int(r[1]), int(r[2]), r[3]) for r in rows], np.array([float(r[4]) for r in rows])


def segment_rows(path):
    lines = read(path).splitlines()
    assert lines[0] == HEADER, lines[0]
    return [l.split("\t") for l in lines[1:]]


# --- numpy transcription ---------------------------------------------------

def trimmed_sd(v, p):
    if len(v) < 2:
        return 0.0
    f = 1.0
    if p > 0:
        q = norm.ppf(1 - p)
        k = np.arange(10000)
        x = 2.0 * k * q / 10000 + (q / 10000 - q)
        phi = np.exp(-x * x / 2) / 2.5066282746310002
        f = 1.0 / np.sum(x * x * phi / (1 - 2 * p) * 2 * q / 10000)
    d = np.sort(np.abs(np.diff(v)))
    keep = math.floor((len(v) - 1) * (1 - 2 * p) + 0.5)
    return math.sqrt(f * np.sum(d[:keep] ** 2 * 0.5 / keep))


def smooth(v, contigs, region=10, o_scale=4, s_scale=2):
    sd = trimmed_sd(v, 0.025)
    osd, ssd = o_scale * sd, s_scale * sd
    out = v.copy()
    runs = []
    for i, c in enumerate(contigs):
        if i == 0 or c != contigs[i - 1]:
            runs.append([i, i])
        runs[-1][1] = i + 1
    for r0, r1 in runs:
        for i in range(r0, r1):
            lo, hi = max(r0, i - region), min(r1 - 1, i + region)
            up = down = 100 * osd
            close = False
            for j in range(lo, hi + 1):
                if j == i:
                    continue
                dist = v[i] - v[j]
                if abs(dist) <= osd:
                    close = True
                    break
                up, down = min(up, dist), min(down, -dist)
            if close or (up <= 0 and down <= 0):
                continue
            med = np.median(v[lo:hi + 1])
            if up > 0:
                out[i] = med + ssd
            if down > 0:
                out[i] = med - ssd
    return out


def call_threshold(values, rows, neutral_below, outlier_sds):
    """The calls' threshold from the table's values and the segment file."""
    neutral, at = [], 0
    for r in rows:
        n = int(r[4])
        if math.log2(float(r[5])) < neutral_below:
            neutral.extend(values[at:at + n])
        at += n
    if len(neutral) < 2:
        return 0.0
    neutral = np.array(neutral)
    m, s = neutral.mean(), neutral.std(ddof=1)
    kept = neutral[np.abs(neutral - m) < s * outlier_sds]
    return float(kept.std(ddof=1)) if len(kept) >= 2 else 0.0


def cnv_dump_prepare(contigs, values, trim):
    text = "".join("%s %.17g\n" % (c, v) for c, v in zip(contigs, values))
    p = subprocess.run([CNV_DUMP, "seg-prepare", str(trim)], input=text, capture_output=True, text=True, check=True)
    lines = p.stdout.split()
    assert lines[0] == "sd"
    return float(lines[1]), np.array([float(x) for x in lines[2:]])


@need(HAVE_LIBS, "numpy, scipy, h5py and pysam")
@need(os.path.exists(CNV_DUMP), "the cnv_dump test tool")
@need(H5DIFF, "h5diff (hdf5-tools)")
class CallFromCoverage(ScratchTestCase):
    scratch_prefix = "cnv_call_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        cls.ref = os.path.join(d, "ref.fa")
        fixture.reference(cls.ref, [(c, 1000) for c in CONTIGS])
        cls.targets, cls.events = fixture.calling_cohort(d)
        cls.truth = os.path.join(d, "truth.bed")
        cls.pon = os.path.join(d, "pon.h5")
        rc, err = run(["-t", "8", "-r", cls.ref, "--algo", "CNV", "--coverage", d + "/normals.tsv"] + PANEL_OPTS
                      + ["--create_pon", cls.pon])
        assert rc == 0, err
        cls.calls = {}
        for case in CASES:
            out = os.path.join(d, case + ".seg")
            rc, err = run(["-t", "8", "-r", cls.ref, "--algo", "CNV", "--coverage", cls.cov(case), "--pon", cls.pon,
                           out])
            assert rc == 0, err
            cls.calls[case] = out

    @classmethod
    def cov(cls, case):
        return os.path.join(cls.tmp, case + ".tsv")

    def call(self, name, extra=(), case="CASE1", driver=("-t", "8"), cov=None, pon=None):
        out = self.path(name)
        rc, err = run(list(driver) + ["-r", self.ref, "--algo", "CNV", "--coverage", cov or self.cov(case),
                                      "--pon", pon or self.pon] + list(extra) + [out])
        return rc, err, out

    def test_planted_events_are_recovered(self):
        for case in CASES:
            result = cnv_score.score(self.truth, case, cnv_score.read_segment_file(self.calls[case]))
            for kind, r in result.items():
                with self.subTest(case=case, kind=kind):
                    self.assertGreater(r["events"], 0)
                    self.assertEqual(r["recall"], 1.0, r)
                    self.assertEqual(r["precision"], 1.0, r)

    def test_segment_file_follows_the_table(self):
        for case in CASES:
            with self.subTest(case):
                out = self.calls[case]
                labels, values = tn_table(out + ".tn.tsv")
                rows = segment_rows(out)
                # Contig by contig in reference order; the table's rows
                # consecutively from its first.
                at = 0
                contigs = [l[0] for l in labels]
                _, smoothed = cnv_dump_prepare(contigs, values, 0.025)
                for r in rows:
                    self.assertEqual(r[0], case)
                    n = int(r[4])
                    self.assertGreaterEqual(n, 1)
                    first, last = labels[at], labels[at + n - 1]
                    self.assertEqual((r[1], int(r[2]), int(r[3])), (first[0], first[1], last[2]))
                    self.assertEqual(first[0], last[0])
                    self.assertRegex(r[5], r"^\d+\.\d{6}$")
                    # The table holds six significant digits.
                    self.assertAlmostEqual(float(r[5]), 2 ** smoothed[at:at + n].mean(), delta=1e-5)
                    at += n
                self.assertEqual(at, len(labels))
                t = call_threshold(values, rows, 0.1, 2.0)
                for r in rows:
                    level = math.log2(float(r[5]))
                    self.assertEqual(r[6], "-" if level < -t else "+" if level > t else "0", r)

    def test_crossed_option_mapping(self):
        rc, err, out = self.call("crossed.seg", ["--outlier_cutoff", "0.3", "--neutral_threshold", "1.0",
                                                 "--debug", "1"])
        self.assertEqual(rc, 0, err)
        printed = float(re.search(r"Filtering threshold to call variant: (\S+)\.\n", err).group(1))
        _, values = tn_table(out + ".tn.tsv")
        rows = segment_rows(out)
        crossed = call_threshold(values, rows, 0.3, 1.0)
        swapped = call_threshold(values, rows, 1.0, 0.3)
        self.assertAlmostEqual(printed, crossed, delta=1e-5 * crossed)
        self.assertGreater(abs(crossed - swapped), 1e-3)

    def test_numpy_smoothing_and_trimmed_sd(self):
        _, values = tn_table(self.calls["CASE1"] + ".tn.tsv")
        contigs = [l[0] for l in tn_table(self.calls["CASE1"] + ".tn.tsv")[0]]
        rng = np.random.default_rng(5)
        spiky = rng.normal(0, 0.1, 120)
        spiky[[5, 40, 41, 90]] = [2.0, -1.5, -1.4, 3.0]
        spiky_contigs = ["chr1"] * 60 + ["chr10"] * 59 + ["chr2"]  # the last a contig of one target
        for what, c, v in (("case table", contigs, values), ("outliers", spiky_contigs, spiky)):
            for trim in (0.025, 0.1, 0.0):
                with self.subTest(what, trim=trim):
                    sd, out = cnv_dump_prepare(c, v, trim)
                    want = smooth(v, c)
                    np.testing.assert_allclose(out, want, rtol=0, atol=1e-12)
                    self.assertAlmostEqual(sd, trimmed_sd(want, trim), delta=1e-12)
        # The lone target moves to itself minus two noise units.
        sd0 = trimmed_sd(spiky, 0.025)
        self.assertAlmostEqual(smooth(spiky, spiky_contigs)[-1], spiky[-1] - 2 * sd0, delta=1e-15)
        self.assertNotEqual(smooth(spiky, spiky_contigs)[90], spiky[90])

    def test_same_bytes_for_any_thread_count_and_shard_size(self):
        want_tn = read(self.calls["CASE1"] + ".tn.tsv")
        want_seg = read(self.calls["CASE1"])
        for driver in (("-t", "1"), ("-t", "8", "--traverse_param", "1000"), ("-t", "3", "--traverse_param", "77")):
            with self.subTest(driver=driver):
                rc, err, out = self.call("t%s.seg" % "_".join(driver[1::2]), driver=driver)
                self.assertEqual(rc, 0, err)
                self.assertEqual(read(out + ".tn.tsv"), want_tn)
                self.assertEqual(read(out), want_seg)
        one = self.path("pon_t1.h5")
        rc, err = run(["-t", "1", "-r", self.ref, "--algo", "CNV", "--coverage", self.tmp + "/normals.tsv"]
                      + PANEL_OPTS + ["--create_pon", one])
        self.assertEqual(rc, 0, err)
        p = subprocess.run([H5DIFF, "-r", self.pon, one], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_coverage_rows_in_any_order(self):
        lines = read(self.cov("CASE2")).splitlines(True)
        body = lines[3:]
        random.Random(3).shuffle(body)
        shuffled = self.path("shuffled.tsv")
        with open(shuffled, "w") as f:
            f.writelines(lines[:3] + body)
        rc, err, out = self.call("shuffled.seg", cov=shuffled)
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(out), read(self.calls["CASE2"]))
        self.assertEqual(read(out + ".tn.tsv"), read(self.calls["CASE2"] + ".tn.tsv"))

    def test_outputs_by_debug_level(self):
        rc, err, out = self.call("plain.seg", case="CASE3")
        self.assertEqual(rc, 0, err)
        written = sorted(f for f in os.listdir(self.tmp) if f.startswith("plain.seg"))
        self.assertEqual(written, ["plain.seg", "plain.seg.targetWeights", "plain.seg.tn.tsv"])
        self.assertEqual(read(out + ".targetWeights"), read(self.cov("CASE3")))
        self.assertNotIn("Perform segmentation", err)

        rc, err, out = self.call("debug.seg", ["--debug", "1"], case="CASE3")
        self.assertEqual(rc, 0, err)
        for suffix in ("fnt.txt", ".betaHats.txt", ".preTangent.txt"):
            self.assertTrue(os.path.getsize(out + suffix) > 0, suffix)
        for line in ("Perform segmentation on contig chr1.", "Contig chr4: number of segments:",
                     "Total number of segments:", "Filtering threshold to call variant:",
                     "Performing segmentation on segment from 0 to "):
            self.assertIn(line, err)
        self.assertNotIn("Neutral count", err)
        # fnt.txt: the case's counts on the panel's log-normal targets, each
        # divided by the panel's factor of its target.
        with h5py.File(self.pon, "r") as f:
            names = [s.decode() for s in f["/reduced_pon/axis1"][()]]
            factor = dict(zip([s.decode() for s in f["/target_factors/index"][()]],
                              f["/target_factors/values"][()]))
        counts = {}
        for l in read(self.cov("CASE3")).splitlines()[3:]:
            x = l.split("\t")
            counts[x[3]] = float(x[4])
        fnt = [l.split("\t") for l in read(out + "fnt.txt").splitlines()]
        self.assertEqual(fnt[2], ["contig", "start", "stop", "name", "CASE3"])
        self.assertEqual([r[3] for r in fnt[3:]], names)
        for r in fnt[3:]:
            self.assertAlmostEqual(float(r[4]), counts[r[3]] / factor[r[3]], delta=1e-5 * float(r[4]) + 1e-12)
        self.assertEqual(read(out), read(self.calls["CASE3"]))

        rc, err, _ = self.call("debug2.seg", ["--debug", "2"], case="CASE3")
        self.assertEqual(rc, 0, err)
        self.assertIn("Neutral count ", err)

    def test_dump_pon(self):
        rc, err, out = self.call("dump.seg", ["--dump_pon"])
        self.assertEqual(rc, 0, err)
        for suffix in ("_inverse.txt", "_reduced_counts.txt", "_singular.txt", "_targetFactor.txt",
                       "_rawTargetList.txt", "_logNormTargetList.txt"):
            self.assertTrue(os.path.getsize(out + ".pon" + suffix) > 0, suffix)
        raw = read(out + ".pon_rawTargetList.txt").splitlines()
        self.assertEqual(len(raw), len(self.targets))

    def test_device_output_has_no_side_files(self):
        """Nothing is named after an output written in place: the segment
        file streams alone, and a failure names the output given."""
        base = ["-r", self.ref, "--algo", "CNV", "--coverage", self.cov("CASE1"), "--pon", self.pon]
        rc, out, err = e2e_util.run(DRIVER, base + ["/dev/stdout"], with_stdout=True)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, read(self.calls["CASE1"]))
        rc, err = run(base + ["/dev/full"])
        self.assertEqual(rc, 1, err)
        self.assertIn("/dev/full:", err)
        rc, err = run(base + ["--dump_pon", "/dev/stdout"])
        self.assertEqual(rc, 1, err)
        self.assertIn("CNV: --dump_pon writes files named after the output, and /dev/stdout is a stream", err)
        for device in ("/dev/stdout", "/dev/full"):
            for suffix in (".targetWeights", ".tn.tsv", ".pon_inverse.txt"):
                self.assertFalse(os.path.lexists(device + suffix), device + suffix)

    def test_read_options_without_reads_warn(self):
        """CNV reads reads when given them; from coverage alone -q and
        --read_filter change nothing, and say so."""
        rc, err, out = self.call("no_reads.seg", driver=("-t", "8", "--read_filter", "MapQualFilter,min_map_qual=20"))
        self.assertEqual(rc, 0, err)
        self.assertIn("Warning: --read_filter has no effect without -i\n", err)
        self.assertEqual(read(out), read(self.calls["CASE1"]))

    def test_segmentation_options(self):
        base = segment_rows(self.calls["CASE1"])
        cases = [
            ("sdundo", ["--undo_splits", "sdundo", "--undo_SD", "3"], None),
            ("sdundo merges all", ["--undo_splits", "sdundo", "--undo_SD", "100"], len(CONTIGS)),
            ("prune", ["--undo_splits", "prune", "--undo_prune", "0.05"], None),
            ("min targets", ["--min_target_per_segment", "5"], None),
            ("alpha and nperm", ["--alpha", "0.001", "--nperm", "1000"], None),
            ("kmax and nmin", ["--kmax", "10", "--nmin", "100"], None),
            ("trim", ["--trim", "0.1"], None),
        ]
        for n, (what, extra, count) in enumerate(cases):
            with self.subTest(what):
                rc, err, out = self.call("opt%d.seg" % n, extra)
                self.assertEqual(rc, 0, err)
                rows = segment_rows(out)
                if count is not None:
                    self.assertEqual(len(rows), count)
                    self.assertEqual([r[1] for r in rows], list(CONTIGS))
                    continue
                result = cnv_score.score(self.truth, "CASE1", cnv_score.read_segment_file(out))
                for kind, r in result.items():
                    self.assertEqual(r["recall"], 1.0, (kind, r))
                self.assertLessEqual(len(rows), len(base) + 2)
        # An option that changes the segmentation shows in its file.
        self.assertNotEqual(read(self.path("opt1.seg")), read(self.calls["CASE1"]))

    def test_errors(self):
        two = self.path("two.tsv")
        lines = read(self.cov("CASE1")).splitlines()
        with open(two, "w") as f:
            f.write("\n".join(lines[:2] + [lines[2] + "\tX"] + [l + "\t5" for l in lines[3:]]) + "\n")
        missing_row = self.path("missing_row.tsv")
        with open(missing_row, "w") as f:
            f.write("\n".join(lines[:-1]) + "\n")
        short_ref = self.path("short_ref.fa")
        fixture.reference(short_ref, [(c, 1000) for c in CONTIGS[:3]])
        cases = [
            ("two samples", ["--coverage", two], "ERROR: Only a single-sample BAM file is supported for CNV call."),
            ("a target short", ["--coverage", missing_row],
             "ERROR: Target list in Coverage file does not match that in the Panel of Normals."),
            ("no panel file", ["--coverage", self.cov("CASE1"), "--pon", self.path("nothing.h5")],
             "nothing.h5"),
        ]
        for n, (what, extra, message) in enumerate(cases):
            with self.subTest(what):
                out = self.path("err%d.seg" % n)
                pon = [] if "--pon" in extra else ["--pon", self.pon]
                rc, err = run(["-r", self.ref, "--algo", "CNV"] + pon + extra + [out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out))
        with self.subTest("a contig the reference lacks"):
            out = self.path("short.seg")
            rc, err = run(["-r", short_ref, "--algo", "CNV", "--coverage", self.cov("CASE1"), "--pon", self.pon, out])
            self.assertNotEqual(rc, 0, err)
            self.assertIn("contig chr4", err)
            self.assertFalse(os.path.exists(out))


@need(HAVE_LIBS, "numpy, scipy, h5py and pysam")
@need(shutil.which("art_illumina") and shutil.which("bwa"), "art_illumina and bwa")
@need(H5DIFF, "h5diff (hdf5-tools)")
class CallFromReads(ScratchTestCase):
    """The same road from reads: normals and a case simulated with
    art_illumina and aligned with bwa mem."""
    scratch_prefix = "cnv_call_reads_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = os.path.join(cls.tmp, "art")
        cls.normals, cls.case = fixture.art_cohort(d)
        cls.ref, cls.bed, cls.truth = d + "/ref.fa", d + "/targets.bed", d + "/truth.bed"
        cls.pon = os.path.join(cls.tmp, "pon.h5")
        cls.pon_args = ["-r", cls.ref] + [x for b in cls.normals for x in ("-i", b)] + \
            ["--algo", "CNV", "--target", cls.bed, "--create_pon"]
        rc, err = run(["-t", "8"] + cls.pon_args + [cls.pon])
        assert rc == 0, err
        cls.out = os.path.join(cls.tmp, "case.seg")
        rc, err = run(["-t", "8", "-r", cls.ref, "-i", cls.case, "--algo", "CNV", "--pon", cls.pon, cls.out])
        assert rc == 0, err

    def test_events_are_recovered(self):
        result = cnv_score.score(self.truth, "CASE", cnv_score.read_segment_file(self.out))
        for kind, r in result.items():
            with self.subTest(kind):
                self.assertEqual((r["recall"], r["precision"]), (1.0, 1.0), r)

    def test_same_bytes_for_any_thread_count_and_shard_size(self):
        for driver in (("-t", "1"), ("-t", "3", "--traverse_param", "5000"), ("-t", "8", "--traverse_param", "997")):
            with self.subTest(driver=driver):
                out = self.path("case_%s.seg" % "_".join(driver[1::2]))
                rc, err = run(list(driver) + ["-r", self.ref, "-i", self.case, "--algo", "CNV", "--pon", self.pon,
                                              out])
                self.assertEqual(rc, 0, err)
                for suffix in ("", ".tn.tsv", ".targetWeights"):
                    self.assertEqual(read(out + suffix), read(self.out + suffix), suffix)
        one = self.path("pon_t1.h5")
        rc, err = run(["-t", "1", "--traverse_param", "3000"] + self.pon_args + [one])
        self.assertEqual(rc, 0, err)
        p = subprocess.run([H5DIFF, "-r", self.pon, one], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_coverage_file_gives_the_same_calls(self):
        out = self.path("from_coverage.seg")
        rc, err = run(["-r", self.ref, "--algo", "CNV", "--coverage", self.out + ".targetWeights", "--pon", self.pon,
                       out])
        self.assertEqual(rc, 0, err)
        self.assertEqual(read(out), read(self.out))
        self.assertEqual(read(out + ".tn.tsv"), read(self.out + ".tn.tsv"))
        # Reads and a coverage file together are two samples: refused.
        rc, err = run(["-r", self.ref, "-i", self.case, "--algo", "CNV", "--coverage", self.out + ".targetWeights",
                       "--pon", self.pon, self.path("both.seg")])
        self.assertNotEqual(rc, 0, err)
        self.assertIn("ERROR: Only a single-sample BAM file is supported for CNV call.", err)


if __name__ == "__main__":
    unittest.main()
