"""Mirrowen's per-target evidence on the seeded read fixture (art_illumina
pairs aligned by bwa mem over a 2.2 Mb reference with a heterozygous deletion
and a duplication): every depth-VCF record is judged by independent tools
over its evidence window (POS to END): DP by samtools bedcov, MQ, MQ0, OB,
OB0, ISIZE and SC by a pysam counter, GC by bedtools nuc. Both VCFs read
cleanly with bcftools, tabix answers through our index as through its own,
outputs are the same bytes for any thread count and shard size, and the
segments find the two events, and those planted on a simulated capture panel
(cnv_fixture.capture_panel) when run as the copy-number guide says, judged by
the family's scorer (cnv_score.py), with the same bytes at any step and shard
size."""
import gzip
import math
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, TABIX, ScratchTestCase, need
from test_mirrowen import OPENSSL, model_bundle
from test_readme_examples import readme_examples

try:
    import numpy as np
    import pysam
    import cnv_fixture
    import cnv_score
    import mirrowen_fixture as fixture
except ImportError:  # judged by need() below
    pysam = fixture = None

BEDTOOLS = shutil.which("bedtools")
TOOLS = all(shutil.which(t) for t in ("art_illumina", "bwa"))
# Unmapped, secondary, QC failure, duplicate, supplementary.
MASK = 0xF04


# The annotators' key definitions: Number, Type, Description.
DEFINITIONS = {
    "DP": ("1", "Integer", "Combined depth across samples"),
    "MQ": ("1", "Float", "RMS mapping quality"),
    "MQ0": ("1", "Integer", "Number of MAPQ == 0 reads"),
    "OB": ("4", "Integer", "Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for all reads regarless of mapping "
                           "quality"),
    "OB0": ("4", "Integer", "Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for reads with non-zero mapping "
                            "quality"),
    "ISIZE": ("1", "Integer", "Number of reads with insert size larger than 1000"),
    "SC": ("1", "Integer", "Number of reads with soft clips"),
    "DPS": ("4", "Float", "Normalized read depth statistics"),
    "DP0S": ("4", "Float", "Normalized read depth statistics for reads with non-zero mapping quality"),
    "ISIZES": ("2", "Float", "Insert size statistics"),
    "SCS": ("2", "Float", "Soft clips statistics"),
    "OBS": ("4", "Integer", "Orientation bias statistics for all reads regarless of mapping quality"),
    "OB0S": ("4", "Integer", "Orientation bias statistics for reads with non-zero mapping quality"),
    "MQS": ("1", "Float", "Mapping quality statistics"),
    "GCS": ("1", "Float", "GC statistics"),
    "CNT": ("1", "Integer", "Probe count"),
    "SVLEN": ("1", "Integer", "SV Length"),
    "END": ("1", "Integer", "Stop position of the interval"),
}


def run(args, env=None):
    return e2e_util.run(DRIVER, [str(a) for a in args], env=env, with_stdout=True)


def records(path):
    """(contig, 0-based start, END, info dict, format dict) per record."""
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=") for kv in c[7].split(";"))
            fmt = dict(zip(c[8].split(":"), c[9].split(":")))
            out.append((c[0], int(c[1]) - 1, int(info["END"]), info, fmt))
    return out


def body(path):
    """The text without the command-line header line (its time and words
    differ between runs)."""
    with gzip.open(path, "rt") as f:
        return "".join(l for l in f if not l.startswith("##QuorvaneCommandLine"))


class PysamReads:
    """A window's DP, MQ, MQ0, OB, OB0, ISIZE and SC counted by pysam. The
    reads are read once, not fetched again for each of thousands of windows
    (a fetch per window cost four times as much); a window takes the reads
    that fetch would yield for it: starting before its end and ending, by
    htslib's end (at least one past the start), after its start."""

    def __init__(self, path):
        self.contigs = {}
        with pysam.AlignmentFile(path) as bam:
            for contig in bam.references:
                cols = ([], [], [], [], [], [])
                pos, end, mq, ob, isize, sc = cols
                for r in bam.fetch(contig):
                    if r.flag & MASK or not r.query_sequence or r.reference_end == r.reference_start:
                        continue
                    q = r.mapping_quality
                    pos.append(r.reference_start)
                    e = r.reference_end
                    end.append(r.reference_start + 1 if e is None else e)
                    mq.append(q)
                    ob.append(2 * (0 if r.is_read1 else 1) + (1 if r.is_reverse else 0))
                    t = r.template_length
                    isize.append(1 if t > 1000 else -1 if t < -1000 else 0)
                    cig = r.cigartuples or []
                    sc.append(1 if cig and (cig[0][0] == 4 or cig[-1][0] == 4) else 0)
                cols = [np.array(c, dtype=np.int64) for c in cols]
                span = int((cols[1] - cols[0]).max()) if len(cols[0]) else 0
                self.contigs[contig] = (cols, span)

    def counts(self, contig, start, end):
        (pos, stop, q, o, isz, soft), span = self.contigs[contig]
        i0, i1 = np.searchsorted(pos, [start - span, end])
        keep = stop[i0:i1] > start
        q, o, isz, soft = (a[i0:i1][keep] for a in (q, o, isz, soft))
        rated = q != 255
        m = int(rated.sum())
        sq = int((q[rated] * q[rated]).sum())
        mapped = q != 0
        mq = math.sqrt(sq / m) if m else 0.0
        return (len(q), mq, int((q == 0).sum()), np.bincount(o, minlength=4).tolist(),
                np.bincount(o[mapped], minlength=4).tolist(), int(isz[mapped].sum()), int(soft[mapped].sum()))


@need(OPENSSL, "openssl")
@need(fixture is not None, "pysam and numpy")
@need(TOOLS, "art_illumina and bwa")
@need(SAMTOOLS and BCFTOOLS and TABIX, "samtools, bcftools and tabix")
@need(BEDTOOLS, "bedtools")
class MirrowenEvidence(ScratchTestCase):
    scratch_prefix = "mirrowen_evidence_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env, cls.model = model_bundle(cls.tmp)
        # Seeded and slow to make: kept for later runs beside the scratch.
        cls.ref, cls.bam, cls.bed = fixture.shared()
        cls.runs = {}
        cls.reads = None

    def mirrowen(self, tag, driver=("-t", "8"), algo=()):
        if tag not in self.runs:
            depth, out = self.path(tag + ".depth.vcf.gz"), self.path(tag + ".vcf.gz")
            rc, _, err = run(list(driver) + ["-r", self.ref, "-i", self.bam, "--algo", "Mirrowen", "--model",
                                             self.model, "--output_rd_vcf", depth] + list(algo) + [out], self.env)
            self.assertEqual(rc, 0, err)
            self.runs[tag] = (depth, out)
        return self.runs[tag]

    def judge(self, depth):
        recs = records(depth)
        self.assertTrue(recs)
        windows = self.path(os.path.basename(depth) + ".windows.bed")
        with open(windows, "w") as f:
            for c, s, e, _, _ in recs:
                f.write("%s\t%d\t%d\n" % (c, s, e))
        cov = subprocess.run([SAMTOOLS, "bedcov", "-c", "-G", "0x800", windows, self.bam], check=True,
                             capture_output=True, text=True).stdout.splitlines()
        nuc = subprocess.run([BEDTOOLS, "nuc", "-fi", self.ref, "-bed", windows], check=True, capture_output=True,
                             text=True).stdout.splitlines()[1:]
        self.assertEqual(len(cov), len(recs))
        self.assertEqual(len(nuc), len(recs))
        if type(self).reads is None:
            type(self).reads = PysamReads(self.bam)
        for (c, s, e, info, fmt), cv, nc in zip(recs, cov, nuc):
            where = "%s:%d-%d" % (c, s, e)
            self.assertEqual(int(info["DP"]), int(cv.split("\t")[-1]), where)
            self.assertAlmostEqual(float(info["GC"]), 100 * float(nc.split("\t")[4]), delta=0.01, msg=where)
            dp, mq, mq0, ob, ob0, isize, sc = self.reads.counts(c, s, e)
            self.assertEqual(int(info["DP"]), dp, where)
            self.assertAlmostEqual(float(info["MQ"]), mq, delta=0.005, msg=where)
            self.assertEqual(int(info["MQ0"]), mq0, where)
            self.assertEqual([int(v) for v in fmt["OB"].split(",")], ob, where)
            self.assertEqual([int(v) for v in fmt["OB0"].split(",")], ob0, where)
            self.assertEqual(int(fmt["ISIZE"]), isize, where)
            self.assertEqual(int(fmt["SC"]), sc, where)
        return recs

    def test_bins_match_the_oracles(self):
        depth, out = self.mirrowen("bins")
        recs = self.judge(depth)
        # One record per 500-base bin, the last of a contig taking the rest.
        lengths = dict(fixture.CONTIGS)
        for contig, length in fixture.CONTIGS:
            spans = [(s, e) for c, s, e, _, _ in recs if c == contig]
            self.assertEqual(spans, [(i * 500, (i + 1) * 500) for i in range(length // 500)])
        self.assertEqual(len(recs), sum(l // 500 for l in lengths.values()))

    def test_padded_targets_match_the_oracles(self):
        depth, out = self.mirrowen("bed", algo=("--target", self.bed))
        recs = self.judge(depth)
        with open(self.bed) as f:
            targets = [l.split("\t") for l in f]
        # Each padded target over its whole extent, also those that run past
        # a walker step end (every 1,000 bases).
        self.assertEqual([(c, s, e) for c, s, e, _, _ in recs],
                         [(t[0], int(t[1]) - 250, int(t[2]) + 250) for t in targets])
        self.assertTrue([r for r in recs if r[1] // 1000 != (r[2] - 1) // 1000])

    def test_vcfs_read_by_bcftools_and_tabix(self):
        for path in self.mirrowen("bins") + self.mirrowen("bed", algo=("--target", self.bed)):
            with self.subTest(path=os.path.basename(path)):
                p = subprocess.run([BCFTOOLS, "view", path], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(p.stderr, "")
                own = self.path("own_" + os.path.basename(path))
                shutil.copy(path, own)
                subprocess.run([TABIX, "-f", "-p", "vcf", own], check=True)
                for region in ("chr1", "chr1:590000-610000", "chr2:399000-401000", "chr2:999000-1000000"):
                    ours = subprocess.run([TABIX, path, region], capture_output=True, text=True, check=True).stdout
                    theirs = subprocess.run([TABIX, own, region], capture_output=True, text=True,
                                            check=True).stdout
                    self.assertEqual(ours, theirs, region)

    def test_headers(self):
        depth, out = self.mirrowen("bins")
        for path, info, fmt in ((depth, ["DP", "END", "GC", "MQ", "MQ0"], ["ISIZE", "OB", "OB0", "SC"]),
                                (out, ["CNT", "END", "SVLEN"],
                                 ["DP0S", "DPS", "GCS", "ISIZES", "MQS", "OB0S", "OBS", "SCS"])):
            with self.subTest(path=os.path.basename(path)):
                with gzip.open(path, "rt") as f:
                    head = [l for l in f if l.startswith("#")]
                keys = [l.split("=")[0][2:] for l in head]
                self.assertEqual(keys[0], "fileformat")
                self.assertIn("QuorvaneCommandLine.Mirrowen", keys)
                self.assertLess(keys.index("QuorvaneCommandLine.Mirrowen"), keys.index("contig"))
                self.assertLess(keys.index("contig"), keys.index("reference"))
                self.assertIn("##QuorvaneModelID=M1\n", head)
                self.assertIn("##reference=file://%s\n" % self.ref, head)
                ids = lambda kind: sorted(l.split("ID=")[1].split(",")[0] for l in head
                                          if l.startswith("##%s=" % kind))
                self.assertEqual(ids("INFO"), info)
                self.assertEqual(ids("FORMAT"), fmt)
                for line in head:
                    key = line.split("ID=")[1].split(",")[0] if "ID=" in line else None
                    if line.startswith(("##INFO=", "##FORMAT=")) and key in DEFINITIONS:
                        self.assertEqual(line, "##%s=<ID=%s,Number=%s,Type=%s,Description=\"%s\">\n"
                                         % ((line[2:line.index("=")], key) + DEFINITIONS[key]))
                self.assertTrue(head[-1].endswith("\tFORMAT\tS1\n"), head[-1])

    def test_same_bytes_for_any_thread_count_and_shard_size(self):
        want = [body(p) for p in self.mirrowen("bed", algo=("--target", self.bed))]
        # Step and shard ends off the 1,000-base grid cut targets elsewhere.
        for driver in (("-t", "1"), ("-t", "3", "--traverse_param", "77000"), ("-t", "8", "--traverse_param", "250000/1000"),
                       ("-t", "8", "--traverse_param", "33333/777"), ("-t", "2", "--traverse_param", "1000000/500")):
            with self.subTest(driver=driver):
                got = self.mirrowen("bed_" + "_".join(driver).replace("/", "s"), driver, ("--target", self.bed))
                self.assertEqual([body(p) for p in got], want)

    def test_segments_find_the_events(self):
        _, out = self.mirrowen("bins")
        segs = [(c, s, e, float(f["DPS"].split(",")[0])) for c, s, e, _, f in records(out)]
        for (contig, start, end), ratio in ((fixture.DELETION, 0.5), (fixture.DUPLICATION, 1.5)):
            with self.subTest(contig=contig, start=start):
                best = max(segs, key=lambda x: min(x[2], end) - max(x[1], start) if x[0] == contig else -1)
                self.assertLess(abs(best[1] - start), 2000)
                self.assertLess(abs(best[2] - end), 2000)
                self.assertAlmostEqual(best[3], ratio, delta=0.1)
        # The capture panel, run by the guide's command in the fixture's
        # folder: per-target capture efficiency of 30 to 100x stays in a
        # single sample's depth, so the ends are judged within 8 targets,
        # and within the scorer's 2 for all but one event.
        panel = self.path("panel")
        _, _, events = cnv_fixture.capture_panel(panel)
        shutil.copy(self.model, os.path.join(panel, "mirrowen.model"))
        guide = [argv for algo, argv in readme_examples() if algo == "Mirrowen" and "--target" in argv]
        self.assertEqual(len(guide), 1)
        rc, _, err = e2e_util.run(DRIVER, guide[0][1:], env=self.env, with_stdout=True, cwd=panel)
        self.assertEqual(rc, 0, err)

        def states(name):
            out = []
            for c, s, e, _, f in records(os.path.join(panel, name)):
                mean = float(f["DPS"].split(",")[0])
                out.append((c, s, e, "+" if mean >= 1.25 else "-" if mean <= 0.75 else "0"))
            return out
        calls = states(guide[0][-1])
        truth = os.path.join(panel, "truth.bed")
        for slack, found in ((8, len(events)), (2, len(events) - 1)):
            result = cnv_score.score(truth, "CASE", calls, slack)
            with self.subTest(panel="events found with ends within %d targets" % slack):
                self.assertEqual(sum(r["found"] for r in result.values()), found, result)
            with self.subTest(panel="calls true with ends within %d targets" % slack):
                self.assertEqual(sum(r["true"] for r in result.values()), found, result)
                self.assertEqual(sum(r["calls"] for r in result.values()), len(events), result)
        # The guide's figures for the defaults (no --pv_range): 11 breakpoints,
        # 4 of the 8 events found.
        args = list(guide[0][1:])
        i = args.index("--pv_range")
        args[i:i + 2] = []
        args[-1] = "defaults.vcf.gz"
        rc, _, err = e2e_util.run(DRIVER, args, env=self.env, with_stdout=True, cwd=panel)
        self.assertEqual(rc, 0, err)
        plain = states("defaults.vcf.gz")
        with self.subTest(panel="the defaults"):
            self.assertEqual(len(plain) - len(cnv_fixture.PANEL_CONTIGS), 11)
            result = cnv_score.score(truth, "CASE", plain, 2)
            self.assertEqual(sum(r["found"] for r in result.values()), 4, result)
        with self.subTest(panel="one segment per event and between them"):
            for contig, _ in cnv_fixture.PANEL_CONTIGS:
                planted = sum(1 for e in cnv_fixture.PANEL_EVENTS if cnv_fixture.PANEL_CONTIGS[e[0]][0] == contig)
                self.assertEqual(sum(1 for c in calls if c[0] == contig), 2 * planted + 1, contig)
        # The guide's command at other step and shard sizes and thread
        # counts: the same bytes (segments and every target's depth), and no
        # target reads zero.
        outs = {}
        for driver in (("-t", "8"), ("-t", "1"), ("-t", "8", "--traverse_param", "500/500"),
                       ("-t", "8", "--traverse_param", "1000/1000"), ("-t", "1", "--traverse_param", "1000000/500"),
                       ("-t", "8", "--traverse_param", "1000000/1000000"),
                       ("-t", "3", "--traverse_param", "77777/333")):
            tag = "_".join(driver).replace("/", "s")
            rd, seg = self.path("panel_rd_%s.vcf.gz" % tag), self.path("panel_%s.vcf.gz" % tag)
            rc, _, err = e2e_util.run(DRIVER, list(driver) + ["-r", "ref.fa", "-i", "case.bam", "--algo", "Mirrowen",
                                                              "--model", "mirrowen.model", "--target", "targets.bed",
                                                              "--pv_range", "25", "--output_rd_vcf", rd, seg],
                                      env=self.env, with_stdout=True, cwd=panel)
            self.assertEqual(rc, 0, err)
            outs[driver] = (body(rd), body(seg))
        want = outs[("-t", "8")]
        self.assertEqual(body(os.path.join(panel, guide[0][-1])), want[1])
        for driver, got in outs.items():
            with self.subTest(panel="same output", driver=driver):
                self.assertEqual(got, want)
        depth = [(c, s, e, float(info["DP"])) for c, s, e, info, _ in records(self.path("panel_rd_-t_8.vcf.gz"))]
        with self.subTest(panel="every target measured whole"):
            self.assertEqual(len(depth), 1002)
            self.assertEqual(sum(1 for t in depth if t[3] == 0), 0)
            self.assertTrue([t for t in depth if t[1] // 1000 != (t[2] - 1) // 1000])

if __name__ == "__main__":
    unittest.main()
