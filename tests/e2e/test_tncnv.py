"""The TNcnv algo end to end.

Without reads: the three-segment het-site fixture (3 x 400 sites, minor
fractions 0.5, 1/3, 0.1) as tumor_het with a tangent-normal table of log2
0, 0.585 and -1 plus noise and its three copy-number segments: three ".seg"
rows, boundaries within one site of the truth, MAF modes within 0.03, the
95% intervals covering the planted values. The posterior summaries against
numpy.percentile(method="weibull"), scipy's gaussian_kde and a numpy scan
for the narrowest window.

With reads (bcftools consensus haplotypes, art_illumina reads, bwa mem):
both het files equal, line for line, the samtools mpileup derivation of
tncnv_pileup_oracle; the same bytes for every output at any thread count,
shard size, on a rerun and with the reads of a third sample added.

Also the options, their checks and messages, the hidden registration and
the debug lines of the modelling run."""
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, built, need

try:
    import numpy as np
    from scipy import stats
    import tncnv_fixture as fixture
    import tncnv_pileup_oracle as oracle
    HAVE_LIBS = True
except ImportError:
    HAVE_LIBS = False

AF_DUMP = built("af_dump")
TOOLS = all(shutil.which(t) for t in ("samtools", "bcftools", "bgzip", "tabix", "bwa", "art_illumina"))
OUTPUT_SUFFIXES = (".seg", ".af.param", ".cr.param")
# Fewer samples where only the flow matters.
QUICK = ["--num_copyratio_samples", "20", "--num_copyratio_burnin", "10", "--num_allelefraction_samples", "20",
         "--num_allelefraction_burnin", "10", "--max_snp_iter", "3"]


def run(args):
    return e2e_util.run(DRIVER, [str(a) for a in args])


def read(path):
    with open(path) as f:
        return f.read()


def seg_rows(path):
    lines = read(path).splitlines()
    return lines[0].split("\t"), [l.split("\t") for l in lines[1:]]


@need(HAVE_LIBS, "numpy and scipy")
class ModelWithoutReads(ScratchTestCase):
    scratch_prefix = "tncnv_model_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = fixture.three_segment_inputs(cls.tmp)
        cls.out = os.path.join(cls.tmp, "out")
        rc, cls.err = run(["-t", "8"] + cls.args() + ["--debug", "1", cls.out])
        assert rc == 0, cls.err

    @classmethod
    def args(cls, het=True):
        fx = cls.fx
        return (["-r", fx["ref"], "--interval", fx["bed"], "--algo", "TNcnv", "--tumor_sample", "T",
                 "--normal_sample", "N", "--tan_normal", fx["tn"], "--cnv", fx["cnv"]]
                + (["--tumor_het", fx["het"]] if het else []))

    def test_three_segments_recover_the_truth(self):
        header, rows = seg_rows(self.out + ".seg")
        self.assertEqual(len(rows), 3)
        sites = self.fx["sites"]
        for k, r in enumerate(rows):
            with self.subTest(segment=k):
                self.assertEqual(r[:2], ["T", "chr1"])
                self.assertEqual(int(r[4]), fixture.TARGETS_PER_SEGMENT)
                # Boundaries within one site of the planted ones.
                first = self.fx["bounds"][k]
                last = first + 399
                self.assertLessEqual(abs(int(r[5]) - 400), 1)
                self.assertLessEqual(abs(int(r[2]) - (sites[first] - 1)), 100)
                self.assertLessEqual(abs(int(r[3]) - sites[last]), 100)
                level, minor = self.fx["levels"][k], self.fx["fractions"][k]
                mode, lo, hi = map(float, r[6:9])
                self.assertLessEqual(lo, level)
                self.assertGreaterEqual(hi, level)
                maf, maf_lo, maf_hi = map(float, r[18:21])
                self.assertLess(abs(maf - minor), 0.03)
                self.assertLessEqual(maf_lo, minor)
                # The fraction is bounded by 1/2: a balanced segment's
                # interval ends just below it.
                self.assertGreaterEqual(maf_hi, minor - 1e-3)

    def test_file_layout(self):
        header, rows = seg_rows(self.out + ".seg")
        deciles = ["%d" % d for d in range(10, 100, 10)]
        self.assertEqual(header, ["Sample", "Chromosome", "Start", "End", "Num_Targets", "Num_SNPs",
                                  "Segment_Mean_Post_Mode", "Segment_Mean_Post_Lo", "Segment_Mean_Post_Hi"]
                         + ["Segment_Mean_Post_" + d for d in deciles]
                         + ["MAF_Post_Mode", "MAF_Post_Lo", "MAF_Post_Hi"] + ["MAF_Post_" + d for d in deciles])
        for r in rows:
            self.assertEqual(len(r), 30)
            for v in r[6:]:
                self.assertRegex(v, r"^-?\d+\.\d{8}$")
        param_header = "\t".join(["Parameter", "Post_Mode", "Post_Lo", "Post_Hi"] + ["Post_" + d for d in deciles])
        for suffix, names in ((".af.param", ["MEAN_BIAS", "BIAS_VARIANCE", "OUTLIER_PROBABILITY"]),
                              (".cr.param", ["VARIANCE", "OUTLIER_PROBABILITY"])):
            with self.subTest(suffix):
                lines = read(self.out + suffix).splitlines()
                self.assertEqual(lines[0], param_header)
                self.assertEqual([l.split("\t")[0] for l in lines[1:]], names)
                for l in lines[1:]:
                    f = l.split("\t")
                    self.assertEqual(len(f), 13)
                    for v in f[1:]:
                        self.assertRegex(v, r"^-?\d+\.\d{8}$")
        # Without reads there are no het files.
        self.assertFalse(os.path.exists(self.out + "_tumor.het"))
        self.assertFalse(os.path.exists(self.out + "_normal.het"))

    def test_debug_lines(self):
        want = ["Performing SNP segmentation.", "Number of SNP segments: 3.", "Merging SNP and CNV segments.",
                "Number of segments after initial merging: 3.", "Starts merging neighboring similar segments.",
                "Iteration 1: before merging: 3 segments, after merging: 3 segments.",
                "Number of segments have converged. ", "Performing final model fitting."]
        lines = self.err.splitlines()
        at = 0
        for w in want:
            with self.subTest(w):
                self.assertIn(w, lines[at:])
                at = lines.index(w, at) + 1
        self.assertIn("tumor_sample = T.", lines)
        self.assertIn("normal_sample = N.", lines)

    def test_same_bytes_for_thread_counts_and_reruns(self):
        want = {s: read(self.out + s) for s in OUTPUT_SUFFIXES}
        for driver in (["-t", "1"],):
            with self.subTest(driver=driver):
                out = self.path("same_" + driver[1])
                rc, err = run(driver + self.args() + [out])
                self.assertEqual(rc, 0, err)
                for s in OUTPUT_SUFFIXES:
                    self.assertEqual(read(out + s), want[s], s)

    def test_merging_iteration_options(self):
        cases = [
            ("no merging iteration", ["--segment_merging_iter", "0"], None),
            ("no refit between iterations", ["--resample_after_iterations", "0", "--copyratio_thresh", "100",
                                             "--allelefraction_thresh", "100"],
             "Iteration 1: before merging: 3 segments, after merging: 1 segments."),
            ("neutral segments unmerged", ["--no_merge_neutral"], "Iteration 1:"),
        ]
        for what, extra, line in cases:
            with self.subTest(what):
                out = self.path("it_%d" % len(what))
                rc, err = run(["-t", "2"] + self.args() + QUICK + extra + ["--debug", "1", out])
                self.assertEqual(rc, 0, err)
                if line is None:
                    self.assertNotIn("Iteration ", err)
                    self.assertNotIn("Performing final model fitting.", err)
                else:
                    self.assertIn(line, err)
                self.assertTrue(os.path.exists(out + ".seg"))

    def test_table_rows_follow_the_reference(self):
        # Rows of a contig the reference lacks, listed first, are left out.
        tn = self.path("extra.tn.tsv")
        lines = read(self.fx["tn"]).splitlines(True)
        with open(tn, "w") as f:
            f.writelines(lines[:3] + ["chrZ\t%d\t%d\tz%d\t0.5\n" % (i * 100 + 1, i * 100 + 50, i) for i in range(5)]
                         + lines[3:])
        outs = []
        for name, table in (("plain", self.fx["tn"]), ("extra", tn)):
            args = self.args()
            args[args.index("--tan_normal") + 1] = table
            out = self.path("rows_" + name)
            rc, err = run(["-t", "2"] + args + QUICK + [out])
            self.assertEqual(rc, 0, err)
            outs.append(read(out + ".seg"))
        self.assertEqual(outs[0], outs[1])

    def test_option_and_init_errors(self):
        fx = self.fx
        base = ["-r", fx["ref"], "--interval", fx["bed"], "--algo", "TNcnv"]
        full = ["--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", fx["tn"], "--cnv", fx["cnv"],
                "--tumor_het", fx["het"]]
        out = self.path("err")
        bad_table = e2e_util.write_file(self.path("bad.tsv"), "garbage\n")
        no_reads = e2e_util.write_file(self.path("zero.het"), "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
                                       "chr1\t1000\t0\t0\n")
        missing = self.path("missing")
        header = "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n"
        bad_count = e2e_util.write_file(self.path("count.het"), header + "chr1\t1000\t7\t3\nchr1\t1010\t5x\t3\n")
        bad_position = e2e_util.write_file(self.path("position.het"), header + "chr1\t1e3\t7\t3\n")

        def cut_mid_line(src, name):
            """src cut in the middle of the line holding its middle byte."""
            data = read(src)
            start = data.rfind("\n", 0, len(data) // 2) + 1
            end = data.index("\n", len(data) // 2)
            return e2e_util.cut_file(src, self.path(name), start + (end - start) // 2)

        cut_cnv, cut_tn, cut_het = (cut_mid_line(fx[k], "cut_" + k) for k in ("cnv", "tn", "het"))
        cases = [
            ("invalid option", base + full + ["--bogus", "1", out], "TNcnv: invalid option"),
            ("missing output", base + full, "TNcnv: missing output file"),
            ("extra argument", base + full + [out, out + "2"], "TNcnv: extra argument after output"),
            ("missing reference", ["--interval", fx["bed"], "--algo", "TNcnv"] + full + [out],
             "TNcnv: missing reference"),
            ("missing intervals", ["-r", fx["ref"], "--algo", "TNcnv"] + full + [out],
             "TNcnv: missing interval list or bed file."),
            ("missing normal name", base + full[2:] + [out],
             "TNcnv: required to specify tumor and normal sample name."),
            ("missing tangent normal", base + full[:4] + full[6:] + [out],
             "TNcnv: missing tangent normal input file"),
            ("missing cnv", base + full[:6] + full[8:] + [out], "TNcnv: missing CNV variant call input file"),
            ("pThresh", base + full + ["--pThresh", "1.5", out], "TNcnv: --pThresh value 1.5 is not in [0, 1]"),
            ("max_snp_iter", base + full + ["--max_snp_iter", "0", out],
             "TNcnv: --max_snp_iter value 0 is not in [1, 10000]"),
            ("min_snp_width", base + full + ["--min_snp_width", "6", out],
             "TNcnv: --min_snp_width value 6 is not in [2, 5]"),
            ("tumor given as the normal", base + full[2:] + ["--tumor_sample", "N", out], "TNcnv: " + '--tumor_sample and --normal_sample are the same sample "N"; the normal sample must be another sample'),
            ("tumor not in the table", base + full[2:] + ["--tumor_sample", "X", out],
             "TNcnv: Tumor sample is not found in the tangent norm input file."),
            ("no het file without reads", base + full[:8] + [out],
             "Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files."),
            ("unreadable tangent-normal table", base + full[:4] + ["--tan_normal", bad_table] + full[6:] + [out],
             "Ill-constructed input data file. File: " + bad_table),
            # A table that cannot be opened says so, not that it is empty.
            ("missing tangent-normal table", base + full[:4] + ["--tan_normal", missing] + full[6:] + [out],
             "Cannot open target weights file %s: No such file or directory" % missing),
            ("tangent-normal table a folder", base + full[:4] + ["--tan_normal", self.tmp] + full[6:] + [out],
             "TNcnv: the value of --tan_normal, %s, is a folder, not a file" % self.tmp),
            ("missing segment file", base + full[:6] + ["--cnv", missing] + full[8:] + [out],
             "Failed to open file segment file. File: " + missing),
            ("missing het file", base + full[:8] + ["--tumor_het", missing, out],
             "Failed to open tumor pileup file. File: " + missing),
            # A cut input is named, never the file beside it.
            ("cut segment file", base + full[:6] + ["--cnv", cut_cnv] + full[8:] + [out],
             "CNV result file %s is ill-formed. File: %s" % (cut_cnv, cut_cnv)),
            ("cut tangent-normal table", base + full[:4] + ["--tan_normal", cut_tn] + full[6:] + [out],
             "File: " + cut_tn),
            ("cut het file", base + full[:8] + ["--tumor_het", cut_het, out], cut_het),
            ("het count with a stray character", base + full[:8] + ["--tumor_het", bad_count, out],
             "Ill-formed tumor pileup file. Line 3: the reference count \"5x\" is not a number from 0 to 2147483647."
             " File: " + bad_count),
            ("het position not a whole number", base + full[:8] + ["--tumor_het", bad_position, out],
             "Ill-formed tumor pileup file. Line 2: the position \"1e3\" is not a number from 1 to 4294967295."),
            ("het site without reads", base + full[:8] + ["--tumor_het", no_reads, out],
             "TNcnv: the site chr1:1000 of the tumor pileup file %s has no reads" % no_reads),
            ("burn-in reaches the samples", base + full + QUICK + ["--num_copyratio_burnin", "20", out],
             "Error: TNcnv: --num_copyratio_burnin value 20 is not below --num_copyratio_samples value 20: no sample "
             "is left after the burn-in"),
            ("burn-in reaches the default samples", base + full + ["--num_allelefraction_burnin", "200", out],
             "Error: TNcnv: --num_allelefraction_burnin value 200 is not below --num_allelefraction_samples value "
             "200 (its default): no sample is left after the burn-in"),
            # a table that cannot be saved: the file and the reason
            ("output in a missing folder", base + full + QUICK + [missing + "/o"],
             "Failed to open file %s/o.seg: No such file or directory\n" % missing),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                rc, err = run(args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("Signal ", err)
                self.assertFalse(os.path.exists(out + ".seg"))
        # Outputs named after the inputs: "<stem>.seg" is the cnv input.
        before = read(fx["cnv"])
        rc, err = run(base + full + [fx["cnv"][:-len(".seg")]])
        self.assertNotEqual(rc, 0, err)
        self.assertIn("refusing to overwrite it", err)
        self.assertEqual(read(fx["cnv"]), before)

    def test_hidden_from_the_help_list(self):
        p = subprocess.run([DRIVER, "--help", "algo"], capture_output=True, text=True, env=e2e_util.clean_env())
        self.assertNotRegex(p.stdout + p.stderr, r"\bTNcnv\b")
        p = subprocess.run([DRIVER, "--help", "algo", "TNcnv"], capture_output=True, text=True,
                           env=e2e_util.clean_env())
        text = p.stdout + p.stderr
        self.assertIn("Usage for TNcnv: \n", text)
        self.assertIn("--tan_normal", text)
        # Where both inputs come from.
        self.assertIn("--tan_normal tumor.seg.tn.tsv", text)
        self.assertIn("  Both inputs come from the CNV call step (--algo CNV with --pon, output tumor.seg):\n"
                      "  tumor.seg itself for --cnv, and tumor.seg.tn.tsv, written beside it, for --tan_normal.\n",
                      text)
        self.assertIn("--read_flag_mask  Steps drop=FLAGS", text)


@need(HAVE_LIBS, "numpy and scipy")
@need(os.path.exists(AF_DUMP), "the af_dump test tool")
class Summaries(unittest.TestCase):
    def test_summaries_against_numpy_and_scipy(self):
        rng = np.random.default_rng(11)
        cases = [rng.normal(0.3, 0.05, n) for n in (40, 100, 333)] + [rng.gamma(4, 0.1, 200)]
        text = "".join(" ".join("%.17g" % v for v in x) + "\n" for x in cases)
        p = subprocess.run([AF_DUMP, "summary"], input=text, capture_output=True, text=True, check=True)
        for x, line in zip(cases, p.stdout.splitlines()):
            with self.subTest(n=len(x)):
                got = [float(v) for v in line.split()]
                np.testing.assert_allclose(got[3:], np.percentile(x, range(10, 100, 10), method="weibull"),
                                           rtol=0, atol=1e-12)
                y = np.sort(x)
                k = int(np.floor(0.95 * len(x)))
                widths = y[k:] - y[:len(y) - k]
                r = int(np.argmin(widths))
                if widths[r] < y[-1] - y[0]:
                    self.assertEqual((got[1], got[2]), (y[r], y[r + k]))
                s = x.std(ddof=1)
                kde = stats.gaussian_kde(x, bw_method=1.06 * len(x) ** -0.2)
                self.assertAlmostEqual(kde.factor * s, 1.06 * s * len(x) ** -0.2)
                grid = np.linspace(x.min(), x.max(), 20001)
                best = grid[np.argmax(kde(grid))]
                tol = 0.01 * abs(best) + 0.01 * (x.max() - x.min())
                self.assertLess(abs(got[0] - best), 3 * tol)


@need(HAVE_LIBS, "numpy and scipy")
@need(TOOLS, "samtools, bcftools, bgzip, tabix, bwa and art_illumina")
class PileupWithReads(ScratchTestCase):
    scratch_prefix = "tncnv_pileup_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = fixture.paired_bams(cls.tmp)
        cls.out = os.path.join(cls.tmp, "out")
        rc, cls.err = run(["-t", "8"] + cls.args() + [cls.out])
        assert rc == 0, cls.err

    @classmethod
    def args(cls, extra_inputs=()):
        fx = cls.fx
        inputs = ["-i", fx["tumor"], "-i", fx["normal"]]
        for p in extra_inputs:
            inputs += ["-i", p]
        return (["-r", fx["ref"]] + inputs + ["--interval", fx["bed"], "--algo", "TNcnv", "--tumor_sample", "T",
                "--normal_sample", "N", "--tan_normal", fx["tn"], "--cnv", fx["cnv"]] + QUICK)

    def test_het_files_equal_the_mpileup_derivation(self):
        normal, tumor = oracle.het_files(self.fx["ref"], self.fx["bed"], self.fx["normal"], self.fx["tumor"])
        self.assertGreater(len(normal), 80)
        self.assertEqual(read(self.out + "_normal.het").splitlines(True), normal)
        self.assertEqual(read(self.out + "_tumor.het").splitlines(True), tumor)
        # Reference N positions where the normal shows two bases are left out.
        piled = oracle.counts(self.fx["ref"], self.fx["bed"], self.fx["normal"])
        n_sites = [p + 1 for p, r, _, _ in self.fx["records"] if r == "N"]
        self.assertTrue(n_sites)
        reported = {int(l.split("\t")[1]) for l in normal[1:]}
        for p in n_sites:
            c = piled[("chr1", p)][1]
            self.assertGreaterEqual(sum(1 for b in "ACGT" if c[b] > 0), 2)
            self.assertNotIn(p, reported)

    def test_segments_follow_the_planted_events(self):
        _, rows = seg_rows(self.out + ".seg")
        maf = [float(r[18]) for r in rows]
        means = [float(r[6]) for r in rows]
        self.assertEqual(len(rows), 3)
        self.assertGreater(maf[0], 0.4)
        self.assertAlmostEqual(maf[1], 1 / 3, delta=0.06)
        self.assertLess(maf[2], 0.05)
        self.assertAlmostEqual(means[1], 0.585, delta=0.15)

    def test_same_bytes_for_threads_shards_reruns_and_a_third_sample(self):
        names = ["_normal.het", "_tumor.het"] + list(OUTPUT_SUFFIXES)
        want = {s: read(self.out + s) for s in names}
        other = os.path.join(self.tmp, "other.bam")
        if not os.path.exists(other):
            # The tumor's reads once more under a third sample's read group.
            header = subprocess.run(["samtools", "view", "-H", self.fx["tumor"]], capture_output=True, text=True,
                                    check=True).stdout.replace("ID:T\tSM:T", "ID:X\tSM:X")
            body = subprocess.run(["samtools", "view", self.fx["tumor"]], capture_output=True, text=True,
                                  check=True).stdout.replace("\tRG:Z:T", "\tRG:Z:X")
            subprocess.run(["samtools", "view", "-b", "-o", other, "-"], input=header + body, text=True, check=True)
            subprocess.run(["samtools", "index", other], check=True)
        runs = [("t1", ["-t", "1"], ()), ("shards", ["-t", "8", "--traverse_param", "3000"], ()),
                ("odd shards", ["-t", "3", "--traverse_param", "777"], ()), ("rerun", ["-t", "8"], ()),
                ("third sample", ["-t", "8"], (other,))]
        for what, driver, extra in runs:
            with self.subTest(what):
                out = self.path("same_" + what.replace(" ", "_"))
                rc, err = run(driver + self.args(extra) + [out])
                self.assertEqual(rc, 0, err)
                for s in names:
                    self.assertEqual(read(out + s), want[s], s)

    def flagged_tumor(self, name, bit):
        """The tumor BAM with bit set on every read."""
        out = self.path(name)
        text = subprocess.run(["samtools", "view", "-h", self.fx["tumor"]], capture_output=True, text=True,
                              check=True).stdout
        lines = []
        for line in text.splitlines(True):
            if not line.startswith("@"):
                f = line.split("\t", 2)
                line = "\t".join([f[0], str(int(f[1]) | bit), f[2]])
            lines.append(line)
        subprocess.run(["samtools", "view", "-b", "-o", out, "-"], input="".join(lines), text=True, check=True)
        subprocess.run(["samtools", "index", out], check=True)
        return out

    def test_read_flag_mask(self):
        want = read(self.out + "_tumor.het")
        dup = self.flagged_tumor("dup.bam", 0x400)
        qcfail = self.flagged_tumor("qcfail.bam", 0x200)
        for what, tumor, mask, ok in (("duplicates pass", dup, "pass=DUP", True),
                                      ("duplicates dropped by default", dup, None, False),
                                      ("QC failures stay dropped", qcfail, "pass=QCFAIL+DUP", False)):
            with self.subTest(what):
                args = self.args()
                args[args.index(self.fx["tumor"])] = tumor
                out = self.path("mask_" + what.replace(" ", "_"))
                rc, err = run(["-t", "4"] + args + (["--read_flag_mask", mask] if mask else []) + [out])
                if ok:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(read(out + "_tumor.het"), want)
                else:
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn("the tumor has no heterozygous site to segment", err)

    def test_sample_checks_and_thresholds(self):
        out = self.path("samples")
        for what, extra, message in (
                ("tumor", ["--tumor_sample", "Q"],
                 "Tumor sample not found in the input BAM file. (the input holds the samples: "),
                ("normal", ["--normal_sample", "Q"],
                 "Normal sample not found in the input BAM file. (the input holds the samples: ")):
            with self.subTest(what):
                args = self.args()
                i = args.index("--%s_sample" % what)
                args[i:i + 2] = extra
                if what == "tumor":
                    for opt in ("--tan_normal", "--cnv"):
                        args[args.index(opt) + 1] = self.renamed(args[args.index(opt) + 1], "Q")
                rc, err = run(args + [out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
        # A higher read minimum keeps a subset of the normal sites.
        rc, err = run(["-t", "4"] + self.args() + ["--min_raw_reads", "40", out])
        self.assertEqual(rc, 0, err)
        normal, tumor = oracle.het_files(self.fx["ref"], self.fx["bed"], self.fx["normal"], self.fx["tumor"],
                                         min_raw=40)
        self.assertEqual(read(out + "_normal.het").splitlines(True), normal)
        self.assertEqual(read(out + "_tumor.het").splitlines(True), tumor)
        self.assertLess(len(normal), len(read(self.out + "_normal.het").splitlines()))

    def renamed(self, path, sample):
        """A copy of the tangent-normal table or segment file of sample T
        for another sample name."""
        out = self.path(sample + "_" + os.path.basename(path))
        text = read(path).replace("\tname\tT\n", "\tname\t%s\n" % sample)
        with open(out, "w") as f:
            f.write(re.sub(r"(?m)^T\t", sample + "\t", text))
        return out


if __name__ == "__main__":
    unittest.main()
