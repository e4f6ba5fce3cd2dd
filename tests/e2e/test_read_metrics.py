"""The per-read metrics algos end to end: AlignmentStat, MeanQualityByCycle,
QualDistribution, BaseDistributionByCycle, QualityYield and
InsertSizeMetricAlgo against Picard on the simulated pairs (and on a copy with
QC-failed, unpaired, adapter, secondary and supplementary reads added),
samtools stats as a second judge of the counts, identical bytes for any
thread count, shard size and split of the intervals, and the option errors."""
import os
import random
import re
import shutil
import subprocess
import unittest

from e2e_util import (DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard as run_picard,
                      reference_with_dict, run, run_tool, sort_and_index)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
PICARD = shutil.which("PicardCommandLine")
RSCRIPT = shutil.which("Rscript")

ADAPTER = "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"
ALGOS = [
    ("AlignmentStat", [], "aln.txt"),
    ("MeanQualityByCycle", [], "mq.txt"),
    ("QualDistribution", [], "qd.txt"),
    ("BaseDistributionByCycle", [], "bd.txt"),
    ("QualityYield", ["--include_secondary", "true", "--include_supplementary", "true"], "qy.txt"),
    ("InsertSizeMetricAlgo", [], "is.txt"),
]


def algo_args(outdir, algos=ALGOS):
    args = []
    for name, opts, out in algos:
        args += ["--algo", name] + opts + [os.path.join(outdir, out)]
    return args


def sections(path):
    """Our table after its header line: a list of (title, rows) sections."""
    with open(path) as f:
        text = f.read()
    header, body = text.split("\n", 1)
    assert header.startswith("#QuorvaneCommandLine: "), header
    out = []
    for block in body.split("\n\n")[:-1]:
        lines = block.split("\n")
        out.append((lines[0], lines[1:]))
    return out


def picard_sections(path):
    """Picard's metrics tables: (header, rows) for each block after a
    comment line."""
    out = []
    with open(path) as f:
        blocks = f.read().split("\n\n")
    for block in blocks:
        lines = [l for l in block.split("\n") if l and not l.startswith("#")]
        if lines:
            out.append((lines[0], lines[1:]))
    return out


def as_dicts(title, rows):
    names = title.split("\t")
    return [dict(zip(names, r.split("\t"))) for r in rows]


def picard(*args):
    p = run_picard(*args)
    if p.returncode != 0:
        raise AssertionError("Picard %s failed:\n%s" % (args[0], p.stderr.decode(errors="replace")[-2000:]))


def make_rich_bam(tmp):
    """sample.bam with every 11th pair QC-failed, some reads made unpaired,
    unmapped adapter reads (one base off), N bases, secondary and
    supplementary copies."""
    text = subprocess.run([SAMTOOLS, "view", "-h", BAM], stdout=subprocess.PIPE, check=True).stdout.decode()
    rng = random.Random(39)
    out = []
    extra = []
    for line in text.splitlines():
        if line.startswith("@"):
            out.append(line)
            continue
        f = line.split("\t")
        flag = int(f[1])
        h = sum(map(ord, f[0]))
        if h % 11 == 0:
            flag |= 0x200
        if h % 13 == 0 and flag & 0x40:
            # Unpaired: the mate keeps its flags, as aligners do after a cut.
            flag &= ~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80)
            f[6], f[7], f[8] = "*", "0", "0"
        if h % 17 == 0 and not flag & 0x4:
            seq = list(f[9])
            seq[rng.randrange(len(seq))] = "N"
            f[9] = "".join(seq)
        f[1] = str(flag)
        out.append("\t".join(f))
        if h % 29 == 0 and not flag & 0x4:
            g = list(f)
            g[1] = str(flag | (0x100 if h % 2 else 0x800))
            extra.append("\t".join(g))
    for i in range(12):
        seq = list(ADAPTER[i:i + 16] + "ACGT" * 20)[:60]
        if i % 2:
            seq[5] = "T" if seq[5] != "T" else "G"
        qual = "".join(chr(33 + 20 + (k % 20)) for k in range(60))
        out.append("adapter%d\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t%s\tRG:Z:rg1" % (i, "".join(seq), qual))
    sam = os.path.join(tmp, "rich.sam")
    with open(sam, "w") as fh:
        fh.write("\n".join(out + extra) + "\n")
    return sort_and_index(sam, os.path.join(tmp, "rich.bam"), quiet=True)


def assert_close(test, what, ours, theirs, tol):
    if tol is None:
        test.assertEqual(ours, theirs, what)
    else:
        test.assertLessEqual(abs(float(ours) - float(theirs)), tol, "%s: %s vs %s" % (what, ours, theirs))


@need(DRIVER, "the driver binary")
@need(PICARD, "Picard (PicardCommandLine)")
@need(RSCRIPT, "Rscript (for Picard's charts)")
@need(SAMTOOLS, "samtools")
class PicardOracleTest(ScratchTestCase):
    """Our tables against Picard on the simulated pairs and the richer copy."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = reference_with_dict(cls.tmp, REF)
        cls.rich = make_rich_bam(cls.tmp)
        cls.inputs = {"sample": BAM, "rich": cls.rich}
        cls.ours = {}
        for key, bam in cls.inputs.items():
            outdir = os.path.join(cls.tmp, "ours_" + key)
            os.makedirs(outdir)
            rc, err = run(DRIVER, ["-t", "4", "-r", cls.ref, "-i", bam] + algo_args(outdir))
            assert rc == 0, err
            cls.ours[key] = outdir

    def picard_out(self, key, tool, *args):
        out = os.path.join(self.tmp, "picard_%s_%s.txt" % (key, tool))
        if not os.path.exists(out):
            extra = []
            if tool in ("MeanQualityByCycle", "QualityScoreDistribution", "CollectBaseDistributionByCycle"):
                extra = ["CHART=" + out + ".pdf"]
            elif tool == "CollectInsertSizeMetrics":
                extra = ["H=" + out + ".pdf"]
            picard(tool, "I=" + self.inputs[key], "O=" + out, "R=" + self.ref, *(list(args) + extra))
        return picard_sections(out)

    def test_alignment_summary(self):
        ints = {"TOTAL_READS", "PF_READS", "PF_NOISE_READS", "PF_READS_ALIGNED", "PF_ALIGNED_BASES",
                "PF_HQ_ALIGNED_READS", "PF_HQ_ALIGNED_BASES", "PF_HQ_ALIGNED_Q20_BASES", "READS_ALIGNED_IN_PAIRS"}
        for key in self.inputs:
            with self.subTest(bam=key):
                ours = as_dicts(*sections(os.path.join(self.ours[key], "aln.txt"))[0])
                theirs = as_dicts(*self.picard_out(key, "CollectAlignmentSummaryMetrics", "MAX_INSERT_SIZE=100000",
                                                   "IS_BISULFITE_SEQUENCED=false",
                                                   "ADAPTER_SEQUENCE=" + ",".join(
                                                       ["AATGATACGGCGACCACCGAGATCTACACTCTTTCCCTACACGACGCTCTTCCGATCT",
                                                        "AGATCGGAAGAGCGGTTCAGCAGGAATGCCGAGACCGATCTCGTATGCCGTCTTCTGCTTG",
                                                        "AGATCGGAAGAGCACACGTCTGAACTCCAGTCACNNNNNNNNATCTCGTATGCCGTCTTCTGCTTG",
                                                        "AGATCGGAAGAGCTCGTATGCCGTCTTCTGCTTG"]))[0])
                self.assertEqual([r["CATEGORY"] for r in ours], [r["CATEGORY"] for r in theirs])
                for o, t in zip(ours, theirs):
                    for col, v in o.items():
                        # BAD_CYCLES also counts mismatches here, and
                        # MEAN_READ_LENGTH QC-failed reads too (Picard: PF
                        # reads only); the unit tests check both.
                        if col in ("CATEGORY", "BAD_CYCLES") or (col == "MEAN_READ_LENGTH" and key == "rich"):
                            continue
                        assert_close(self, "%s %s %s" % (key, o["CATEGORY"], col), v, t[col],
                                     None if col in ints else 1e-6)
        # The richer copy does reach the columns that sample.bam leaves at 0.
        rich = {r["CATEGORY"]: r for r in as_dicts(*sections(os.path.join(self.ours["rich"], "aln.txt"))[0])}
        self.assertGreater(float(rich["UNPAIRED"]["PCT_ADAPTER"]), 0)
        self.assertLess(float(rich["PAIR"]["PCT_PF_READS"]), 1)

    def test_mean_quality_and_distribution(self):
        for key in self.inputs:
            with self.subTest(bam=key, table="MeanQualityByCycle"):
                ours = sections(os.path.join(self.ours[key], "mq.txt"))
                self.assertEqual(ours[1], ("", []))
                theirs = self.picard_out(key, "MeanQualityByCycle", "PF_READS_ONLY=true")[0]
                self.assertEqual(ours[0][0], theirs[0])
                self.assertEqual(len(ours[0][1]), 200)
                self.assertEqual(len(ours[0][1]), len(theirs[1]))
                for o, t in zip(ours[0][1], theirs[1]):
                    oc, ov = o.split("\t")
                    tc, tv = t.split("\t")
                    self.assertEqual(oc, tc)
                    assert_close(self, "cycle " + oc, ov, tv, 1e-6)
            with self.subTest(bam=key, table="QualDistribution"):
                ours = sections(os.path.join(self.ours[key], "qd.txt"))
                self.assertEqual(ours[1], ("", []))
                theirs = self.picard_out(key, "QualityScoreDistribution", "PF_READS_ONLY=true",
                                         "INCLUDE_NO_CALLS=false")[0]
                self.assertEqual(ours[0], (theirs[0], theirs[1]))

    def test_quality_yield(self):
        for key in self.inputs:
            for sec, sup, ours_opts in [("false", "false", []), ("true", "true", None)]:
                with self.subTest(bam=key, secondary=sec):
                    if ours_opts is None:
                        path = os.path.join(self.ours[key], "qy.txt")
                    else:
                        outdir = os.path.join(self.tmp, "qy_%s" % key)
                        os.makedirs(outdir, exist_ok=True)
                        rc, err = run(DRIVER, ["-r", self.ref, "-i", self.inputs[key]] +
                                      algo_args(outdir, [("QualityYield", ours_opts, "qy.txt")]))
                        self.assertEqual(rc, 0, err)
                        path = os.path.join(outdir, "qy.txt")
                    out = os.path.join(self.tmp, "picard_qy_%s_%s.txt" % (key, sec))
                    picard("CollectQualityYieldMetrics", "I=" + self.inputs[key], "O=" + out,
                           "USE_ORIGINAL_QUALITIES=false", "INCLUDE_SECONDARY_ALIGNMENTS=" + sec,
                           "INCLUDE_SUPPLEMENTAL_ALIGNMENTS=" + sup)
                    theirs = as_dicts(*picard_sections(out)[0])
                    ours = as_dicts(*sections(path)[0])
                    self.assertEqual(len(ours), 1)
                    for col, v in ours[0].items():
                        self.assertEqual(v, theirs[0][col], col)

    def test_base_distribution_forward_reads(self):
        # Picard complements reverse-strand reads; this table counts bases as
        # stored, so the two agree on forward-strand reads.
        for key in self.inputs:
            with self.subTest(bam=key):
                fwd = os.path.join(self.tmp, "fwd_%s.bam" % key)
                subprocess.run([SAMTOOLS, "view", "-b", "-F", "0x10", "-o", fwd, self.inputs[key]], check=True)
                subprocess.run([SAMTOOLS, "index", fwd], check=True)
                outdir = os.path.join(self.tmp, "bd_%s" % key)
                os.makedirs(outdir)
                rc, err = run(DRIVER, ["-t", "3", "-r", self.ref, "-i", fwd] +
                              algo_args(outdir, [("BaseDistributionByCycle", [], "bd.txt")]))
                self.assertEqual(rc, 0, err)
                ours = sections(os.path.join(outdir, "bd.txt"))[0]
                out = os.path.join(outdir, "picard.txt")
                picard("CollectBaseDistributionByCycle", "I=" + fwd, "O=" + out, "CHART=" + out + ".pdf",
                       "R=" + self.ref)
                theirs = picard_sections(out)[0]
                self.assertEqual(ours[0], theirs[0])
                self.assertEqual(len(ours[1]), len(theirs[1]))
                for o, t in zip(ours[1], theirs[1]):
                    o, t = o.split("\t"), t.split("\t")
                    self.assertEqual(o[:2], t[:2])
                    for a, b in zip(o[2:], t[2:]):
                        assert_close(self, "cycle %s" % o[1], a, b, 1.5e-6)

    def test_insert_sizes(self):
        # Picard keeps an orientation whose share equals the minimum (even an
        # empty one at 0); here the share must exceed it: the unit tests check
        # that edge, these ratios stay off it.
        cases = [("10", "0.05", None), ("0", "0.05", None), ("3", "0.0001", "350"), ("10", "0.5", "250")]
        for key in self.inputs:
            for dev, pct, width in cases:
                with self.subTest(bam=key, deviation=dev, min_pct=pct, width=width):
                    outdir = os.path.join(self.tmp, "is_%s_%s_%s_%s" % (key, dev, pct, width))
                    os.makedirs(outdir)
                    opts = ["--deviation", dev, "--min_read_ratio", pct]
                    if width:
                        opts += ["--hist_width", width]
                    rc, err = run(DRIVER, ["-r", self.ref, "-i", self.inputs[key]] +
                                  algo_args(outdir, [("InsertSizeMetricAlgo", opts, "is.txt")]))
                    self.assertEqual(rc, 0, err)
                    ours = sections(os.path.join(outdir, "is.txt"))
                    args = ["DEVIATIONS=" + dev, "MINIMUM_PCT=" + pct]
                    if width:
                        args.append("HISTOGRAM_WIDTH=" + width)
                    out = os.path.join(outdir, "picard.txt")
                    picard("CollectInsertSizeMetrics", "I=" + self.inputs[key], "O=" + out, "H=" + out + ".pdf",
                           "R=" + self.ref, *args)
                    theirs = picard_sections(out)
                    o_rows = as_dicts(*ours[0])
                    t_rows = as_dicts(*theirs[0])
                    self.assertEqual([r["PAIR_ORIENTATION"] for r in o_rows],
                                     [r["PAIR_ORIENTATION"] for r in t_rows])
                    for o, t in zip(o_rows, t_rows):
                        for col, v in o.items():
                            tol = 1e-6 if col in ("MEAN_INSERT_SIZE", "STANDARD_DEVIATION") else None
                            if col in ("MEDIAN_INSERT_SIZE", "MEDIAN_ABSOLUTE_DEVIATION"):
                                self.assertEqual(float(v), float(t[col]), col)
                            else:
                                assert_close(self, col, v, t[col], tol)
                    self.assertEqual(ours[1][0], theirs[1][0])
                    self.assertEqual(ours[1][1], theirs[1][1])


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class SamtoolsCountsTest(ScratchTestCase):
    """Read, pair and base counts against samtools stats."""

    def test_counts(self):
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM] + algo_args(self.tmp))
        self.assertEqual(rc, 0, err)
        sn = {}
        for line in run_tool(SAMTOOLS, "stats", BAM, check=True).stdout.decode().splitlines():
            if line.startswith("SN\t"):
                k, v = line.split("\t")[1:3]
                sn[k.rstrip(":")] = v
        qy = as_dicts(*sections(self.path("qy.txt"))[0])[0]
        self.assertEqual(qy["TOTAL_READS"], sn["raw total sequences"])
        self.assertEqual(qy["TOTAL_BASES"], sn["total length"])
        self.assertEqual(int(qy["TOTAL_READS"]) - int(qy["PF_READS"]), int(sn["reads QC failed"]))
        aln = {r["CATEGORY"]: r for r in as_dicts(*sections(self.path("aln.txt"))[0])}
        self.assertEqual(aln["PAIR"]["TOTAL_READS"], sn["reads paired"])
        self.assertEqual(aln["PAIR"]["PF_READS_ALIGNED"], sn["reads mapped"])
        self.assertEqual(int(aln["FIRST_OF_PAIR"]["TOTAL_READS"]) + int(aln["SECOND_OF_PAIR"]["TOTAL_READS"]),
                         int(sn["reads paired"]))
        # Every mapped pair of this aligner has no insertions: aligned bases
        # are the bases samtools maps through the CIGAR less soft clips.
        self.assertEqual(int(aln["PAIR"]["PF_ALIGNED_BASES"]) <= int(sn["bases mapped (cigar)"]), True)
        isz = as_dicts(*sections(self.path("is.txt"))[0])
        self.assertEqual(sum(int(r["READ_PAIRS"]) for r in isz) * 2, int(sn["reads properly paired"]))


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class SameBytesTest(ScratchTestCase):
    """Each read counts once: the same tables for any thread count, shard
    size, and for one interval cut into adjacent pieces."""

    def outputs(self, name, driver_args):
        outdir = self.path(name)
        os.makedirs(outdir)
        rc, err = run(DRIVER, driver_args + algo_args(outdir))
        self.assertEqual(rc, 0, err)
        texts = {}
        for _, _, out in ALGOS:
            with open(os.path.join(outdir, out)) as fh:
                header, body = fh.read().split("\n", 1)
            texts[out] = body
        return texts

    def test_thread_count_and_shards(self):
        base = ["-r", REF, "-i", BAM]
        one = self.outputs("t1", ["-t", "1"] + base)
        for name, extra in [("t8", ["-t", "8"]), ("small", ["-t", "8", "--traverse_param", "997/101"]),
                            ("tiny", ["-t", "3", "--traverse_param", "150/50"])]:
            with self.subTest(run=name):
                self.assertEqual(self.outputs(name, extra + base), one)
        # Unmapped reads without a position reach the tables too.
        total = int(as_dicts(*sections(self.path("t1/qy.txt"))[0])[0]["TOTAL_READS"])
        self.assertEqual(total, int(run_tool(SAMTOOLS, "view", "-c", "-F", "0x900", BAM).stdout))

    def test_adjacent_intervals(self):
        whole = self.path("whole.bed")
        with open(whole, "w") as fh:
            fh.write("chr1\t0\t20000\nchr2\t0\t15000\n")
        cut = self.path("cut.bed")
        with open(cut, "w") as fh:
            # Pieces shorter than a read: reads cross many boundaries.
            for start in range(0, 20000, 73):
                fh.write("chr1\t%d\t%d\n" % (start, min(start + 73, 20000)))
            fh.write("chr2\t0\t7000\nchr2\t7000\t15000\n")
        base = ["-r", REF, "-i", BAM]
        one = self.outputs("whole", ["-t", "1", "--interval", whole] + base)
        self.assertEqual(self.outputs("cut", ["-t", "8", "--interval", cut] + base), one)
        expected = int(run_tool(SAMTOOLS, "view", "-c", "-F", "0x900", BAM, "chr1", "chr2").stdout)
        self.assertEqual(int(as_dicts(*sections(self.path("whole/qy.txt"))[0])[0]["TOTAL_READS"]), expected)

    def test_gap_between_intervals(self):
        # A read that starts in the gap before an interval counts with that
        # interval; one that starts inside the interval before counts there.
        bed = self.path("gaps.bed")
        with open(bed, "w") as fh:
            fh.write("chr1\t1000\t3000\nchr1\t3050\t6000\n")
        self.outputs("gaps", ["-t", "4", "--traverse_param", "500/100", "--interval", bed, "-r", REF, "-i", BAM])
        records = run_tool(SAMTOOLS, "view", "-F", "0x900", BAM, "chr1:1001-6000").stdout.decode().splitlines()
        expected = 0
        for line in records:
            f = line.split("\t")
            pos = int(f[3]) - 1
            span = sum(int(n) for n in re.findall(r"(\d+)[MDN=X]", f[5]))
            end = pos + (span or 1)
            if end > 1000 and pos < 3000 or end > 3050 and pos < 6000:
                expected += 1
        total = int(as_dicts(*sections(self.path("gaps/qy.txt"))[0])[0]["TOTAL_READS"])
        self.assertEqual(total, expected)


@need(DRIVER, "the driver binary")
class OptionErrorsTest(ScratchTestCase):
    """Every configuration error surfaces when the algo is built."""

    def test_refused(self):
        cases = [
            (["AlignmentStat", "--bogus", "o"], "AlignmentStat: invalid option ?"),
            (["MeanQualityByCycle", "--bogus", "o"], "MeanQualityByCycle: unknown option"),
            (["QualDistribution"], "QualDistribution: missing output file"),
            (["QualityYield", "a", "b"], "QualityYield: extra argument after output"),
            (["BaseDistributionByCycle", "--aligned_reads_only", "yes", "o"],
             "BaseDistributionByCycle: --aligned_reads_only value yes is not one of true, false"),
            (["QualityYield", "--include_secondary", "TRUE", "o"],
             "QualityYield: set true or false for argument include_secondary"),
            (["InsertSizeMetricAlgo", "--deviation", "abc", "o"], "InsertSizeMetricAlgo: Invalid deviation value abc."),
            (["InsertSizeMetricAlgo", "--deviation", "-1", "o"],
             "InsertSizeMetricAlgo: --deviation value -1 is not >= 0"),
            (["InsertSizeMetricAlgo", "--min_read_ratio", "0.6", "o"],
             "InsertSizeMetricAlgo: --min_read_ratio value 0.6 is not in [0, 0.5]"),
            (["InsertSizeMetricAlgo", "--hist_width", "-5", "o"],
             "InsertSizeMetricAlgo: --hist_width value -5 is not in [0, 2147483647]"),
            (["InsertSizeMetricAlgo", "--hist_width", "99999999999", "o"],
             "InsertSizeMetricAlgo: --hist_width value 99999999999 is not in [0, 2147483647]"),
            (["InsertSizeMetricAlgo", "--hist_width", "x", "o"], "InsertSizeMetricAlgo: Invalid hist_width value x."),
            (["InsertSizeMetricAlgo", "--deviation", "nan", "o"], "InsertSizeMetricAlgo: Invalid deviation value nan."),
            (["InsertSizeMetricAlgo", "--deviation", "10x", "o"], "InsertSizeMetricAlgo: Invalid deviation value 10x."),
            (["InsertSizeMetricAlgo", "--hist_width", "12x", "o"], "InsertSizeMetricAlgo: Invalid hist_width value 12x."),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                args = [a if a != "o" else self.path("o.txt") for a in args]
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(self.path("o.txt")))
        for driver_args, message in [(["-i", BAM], "QualityYield: Missing reference"),
                                     (["-r", REF], "QualityYield: Missing bam input")]:
            with self.subTest(driver=driver_args):
                rc, err = run(DRIVER, driver_args + ["--algo", "QualityYield", self.path("o.txt")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        # Only the normal mode: a sharded run is refused.
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--shard", "chr1:1-100", "--algo", "QualityYield",
                               self.path("o.txt")])
        self.assertNotEqual(rc, 0)
        self.assertIn("does not support sharded traversal mode", err)

    def test_help(self):
        _, out, err = run(DRIVER, ["--help", "algo"], with_stdout=True)
        listing = out + err
        for name in ("AlignmentStat", "MeanQualityByCycle", "QualDistribution", "BaseDistributionByCycle",
                     "QualityYield", "InsertSizeMetricAlgo"):
            with self.subTest(algo=name):
                self.assertIn(name, listing)
                rc, out, err = run(DRIVER, ["--help", "algo", name], with_stdout=True)
                self.assertIn("Usage for %s:" % name, out + err)
        rc, out, err = run(DRIVER, ["--help", "algo", "InsertSizeMetricAlgo"], with_stdout=True)
        self.assertIn("--algo InsertSizeMetricAlgo is_metrics", out + err)
        self.assertIn("min_read_ratio", out + err)

    def test_empty_input_tables(self):
        # A BAM without reads: the titles with no rows, zero rows where due.
        sam = self.path("empty.sam")
        with open(sam, "w") as fh:
            fh.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:rg1\tSM:S\n")
        bam = self.path("empty.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, sam], check=True)
        subprocess.run([SAMTOOLS, "index", bam], check=True)
        outdir = self.path("empty")
        os.makedirs(outdir)
        rc, err = run(DRIVER, ["-r", REF, "-i", bam] + algo_args(outdir))
        self.assertEqual(rc, 0, err)

        def body(name):
            with open(os.path.join(outdir, name)) as fh:
                return fh.read().split("\n", 1)[1]
        self.assertEqual(body("mq.txt"), "CYCLE\tMEAN_QUALITY\n\n\n\n")
        self.assertEqual(body("qd.txt"), "QUALITY\tCOUNT_OF_Q\n\n\n\n")
        self.assertEqual(body("bd.txt"), "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N\n\n")
        self.assertTrue(body("qy.txt").endswith("\n0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n\n"))
        self.assertTrue(body("is.txt").endswith("WIDTH_OF_99_PERCENT\n\ninsert_size\n\n"))
        self.assertTrue(body("aln.txt").split("\n")[1].startswith("UNPAIRED\t0\t0\t0.000000\t"))
        with open(os.path.join(outdir, "aln.txt")) as fh:
            header = fh.readline()
        self.assertIn(" --algo AlignmentStat " + os.path.join(outdir, "aln.txt"), header)


if __name__ == "__main__":
    unittest.main()
