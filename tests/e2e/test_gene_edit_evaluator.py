"""GeneEditEvaluator command line: the usage and the hidden name, every option,
sample and target-list error (target names that would write outside the
output folder included), strict numbers, the sharded-mode refusal, and a
valid command line that runs."""
import gzip
import os
import random
import shutil
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, built, need

try:
    import numpy
    from scipy.stats import fisher_exact
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False

TOOL = built("gene_edit_dump")

REF = os.path.join(TESTDATA, "ref.fa")
SAMTOOLS = shutil.which("samtools")


def run(args):
    return e2e_util.run(DRIVER, args, with_stdout=True)


@need(SAMTOOLS, "samtools")
class GeneEditEvaluatorCommandLine(ScratchTestCase):
    scratch_prefix = "gene_edit_cli_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Three samples in one BAM: treated, mock and one the algo ignores.
        lines = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:chr1\tLN:20000", "@SQ\tSN:chr2\tLN:15000",
                 "@SQ\tSN:chr3\tLN:13502",
                 "@RG\tID:t\tSM:T", "@RG\tID:m\tSM:M", "@RG\tID:x\tSM:X"]
        for i, rg in enumerate(("t", "m", "x")):
            lines.append("r%d\t0\tchr1\t%d\t60\t10M\t*\t0\t0\tAAAAAAAAAA\tIIIIIIIIII\tRG:Z:%s" % (i, 100 + i, rg))
        sam = cls.file("in.sam", "\n".join(lines) + "\n")
        cls.bam = e2e_util.sort_and_index(sam, os.path.join(cls.tmp, "in.bam"), quiet=True)
        cls.bed = cls.file("t.bed", "chr1\t100\t320\tT1\nchr1\t1000\t1220\tT2\nchr2\t50\t270\tT3\n")

    def algo(self, *opts):
        return ["-r", REF, "-i", self.bam, "--algo", "GeneEditEvaluator"] + list(opts)

    def test_usage_and_hidden_name(self):
        rc, out, err = run(["--help", "algo", "GeneEditEvaluator"])
        self.assertEqual(rc, 0, err)
        # The output names a prefix: the run writes output_prefix.vcf.gz and output_prefix_summary.txt.
        self.assertIn("Usage for GeneEditEvaluator:\n  driver -r reference.fasta -i input.bam [driver_options] \\\n"
                      "         --algo GeneEditEvaluator --treated_sample T [--mock_sample M] --target_list targets.bed "
                      "\\\n         [algo_options] output_prefix\n\n"
                      "Options for GeneEditEvaluator:\n", err)
        for shown in ("--min_base_qual", "--min_map_qual", "--treated_sample", "--mock_sample", "--target_list",
                      "--trim_soft_clip", "Least base quality of a counted base (default: 6)",
                      "Mock (control) sample name; none when not given", "Trim off soft-clipped bases"):
            self.assertIn(shown, err)
        # The rows once listed by name alone say what they do.
        e2e_util.assert_rows_described(self, "GeneEditEvaluator", (
            "--read_flag_mask", "--min_af", "--min_af_diff_abs", "--min_af_diff_ratio", "--min_treat_depth",
            "--min_mock_depth", "--min_alt_cnt", "--max_fisher_pv", "--active_thresh", "--debug", "--region_ext",
            "--omit_target_specfic_metrics"))
        rc, out, err = run(["--help", "algo"])
        self.assertNotIn("GeneEditEvaluator", out + err)

    def test_errors(self):
        out = self.path("o")
        other = self.file("other.bed", "chr1\t10\t20\tA\nchr2\t10\t20\tA\n")
        plain = self.file("plain.list", "chr1:1-100\n")
        unnamed = self.file("unnamed.bed", "chr1\t10\t20\n")
        elsewhere = self.file("elsewhere.bed", "chr1\t10\t20\tA\nchrZ\t10\t20\tB\n")
        # Read against the reference's contig lengths (chr1 has 20000 bases).
        past = self.file("past.bed", "chr1\t10\t20\tA\nchr1\t19990\t20010\tP\n")
        wholly_past = self.file("wholly_past.bed", "chr1\t20100\t20200\tW\n")
        empty = self.file("empty.bed", "chr1\t10\t20\tA\nchr1\t30\t30\tZ\n")
        cases = [
            (self.algo("--treated_sample", "T"), "GeneEditEvaluator: missing output file"),
            (self.algo("--treated_sample", "T", "a", "b"), "GeneEditEvaluator: extra argument after output"),
            (self.algo("--treated_sample", "T", "--bogus", "1", out), "GeneEditEvaluator: invalid option"),
            (self.algo(out), "GeneEditEvaluator: missing treated_sample"),
            (self.algo("--treated_sample", "T", "--mock_sample", "T", out),
             "GeneEditEvaluator: conflict treated_sample and mock_sample"),
            # The name quoted, with the samples the input holds.
            (self.algo("--treated_sample", "Q", out),
             'GeneEditEvaluator: sample name "Q" is not in input; the input holds the samples: T, M, X'),
            (self.algo("--treated_sample", "T", "--mock_sample", "Q", out),
             'GeneEditEvaluator: sample name "Q" is not in input; the input holds the samples: T, M, X'),
            (["--algo", "GeneEditEvaluator", "--treated_sample", "T", out],
             'GeneEditEvaluator: sample name "T" is not in input; the input names no sample'),
            (["-r", REF, "--algo", "GeneEditEvaluator", out], "GeneEditEvaluator: missing treated_sample"),
            (self.algo("--treated_sample", "T", "--min_base_qual", "256", out),
             "GeneEditEvaluator: --min_base_qual value 256 is not in [0, 255]"),
            (self.algo("--treated_sample", "T", "--min_base_qual", "-1", out),
             "GeneEditEvaluator: --min_base_qual value -1 is not in [0, 255]"),
            (self.algo("--treated_sample", "T", "--min_base_qual", "abc", out),
             "GeneEditEvaluator: invalid min_base_qual abc"),
            (self.algo("--treated_sample", "T", "--min_map_qual", "7x", out),
             "GeneEditEvaluator: invalid min_map_qual 7x"),
            (self.algo("--treated_sample", "T", "--min_treat_depth", "abc", out),
             "GeneEditEvaluator: Invalid min_treat_depth value abc"),
            (self.algo("--treated_sample", "T", "--min_alt_cnt", "", out),
             "GeneEditEvaluator: Invalid min_alt_cnt value"),
            (self.algo("--treated_sample", "T", "--max_fisher_pv", "0.05x", out),
             "GeneEditEvaluator: Invalid max_fisher_pv value 0.05x"),
            (self.algo("--treated_sample", "T", "--debug", "nan", out), "GeneEditEvaluator: Invalid debug value nan"),
            (self.algo("--treated_sample", "T", "--region_ext", "-5", out),
             "GeneEditEvaluator: --region_ext value -5 is not in [0, 100000]"),
            (self.algo("--treated_sample", "T", "--target_list", self.path("none.bed"), out),
             "GeneEditEvaluator: failed to read target list file %s: Failed to open file %s: No such file or "
             "directory" % (self.path("none.bed"), self.path("none.bed"))),
            (self.algo("--treated_sample", "T", "--target_list", past, out),
             "GeneEditEvaluator: failed to read target list file %s: chromEnd 20010 is past the end of contig chr1 "
             "(length 20000) at line 2 of %s" % (past, past)),
            (self.algo("--treated_sample", "T", "--target_list", wholly_past, out),
             "chromEnd 20200 is past the end of contig chr1 (length 20000) at line 1 of " + wholly_past),
            (self.algo("--treated_sample", "T", "--target_list", empty, out),
             "Empty interval at line 2 of %s (contig chr1: start 30 equals end 30): it selects no base" % empty),
            (self.algo("--treated_sample", "T", "--target_list", plain, out),
             "GeneEditEvaluator: invalid target list file " + plain),
            (self.algo("--treated_sample", "T", "--target_list", other, out),
             "GeneEditEvaluator: multi targets with same name A"),
            (self.algo("--treated_sample", "T", "--target_list", unnamed, out),
             "GeneEditEvaluator: empty target name at chr1:11-20"),
            (self.algo("--treated_sample", "T", "--target_list", elsewhere, out),
             "GeneEditEvaluator: failed to read target list file %s: Contig chrZ at line 2 of %s is not in the "
             "reference" % (elsewhere, elsewhere)),
            (self.algo("--treated_sample", "T", "--min_af", "2", out),
             "GeneEditEvaluator: --min_af value 2 is not in [0, 1]"),
            (["-r", REF, "-i", self.bam, "--shard", "chr1:1-100", "--algo", "GeneEditEvaluator", "--treated_sample",
              "T", out], "Algo GeneEditEvaluator does not support sharded traversal mode"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args[-4:])):
                rc, _, err = run(args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out + ".vcf.gz"))
                self.assertFalse(os.path.exists(out + "_summary.txt"))

    def test_target_names_that_are_paths_are_refused(self):
        # Per-target files are named from the target name: it must not lead
        # out of the output folder.
        for name in ("../escape", "sub/T1", "..", "a..b"):
            with self.subTest(name):
                bed = self.file("p.bed", "chr1\t100\t320\t%s\n" % name)
                rc, _, err = run(self.algo("--treated_sample", "T", "--target_list", bed, self.path("o")))
                self.assertNotEqual(rc, 0, err)
                self.assertIn("GeneEditEvaluator: target name %s may not hold '/' or '..'" % name, err)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.tmp), "escape_mutations.txt")))

    def test_valid_command_line_runs(self):
        out = self.path("valid")
        rc, _, err = run(self.algo("--treated_sample", "T", "--mock_sample", "M", "--target_list", self.bed,
                                   "--min_base_qual", "255", "--debug", "2.7",
                                   "--trim_soft_clip", "--omit_target_specfic_metrics", out))
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(f for f in os.listdir(self.tmp) if f.startswith("valid")),
                         ["valid.vcf.gz", "valid.vcf.gz.tbi", "valid_summary.txt"])
        with open(out + "_summary.txt") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines[0].split("\t")), 29)
        # every target once, in genome order; with a minimum base quality of
        # 255 every base is trimmed off and no read is left in a window
        self.assertEqual([line.split("\t")[:3] for line in lines[1:]],
                         [["T1", "0", "0"], ["T2", "0", "0"], ["T3", "0", "0"]])
        rc, _, err = run(self.algo("--treated_sample", "T", "--mock_sample", "M", "--target_list", self.bed, out))
        self.assertEqual(rc, 0, err)
        with open(out + "_summary.txt") as f:
            lines = f.read().splitlines()
        # the reads of sample X count nowhere
        self.assertEqual([line.split("\t")[:3] for line in lines[1:]],
                         [["T1", "1", "1"], ["T2", "0", "0"], ["T3", "0", "0"]])


def ref_seq(contig):
    seq, on = [], False
    with open(REF) as f:
        for line in f:
            if line.startswith(">"):
                on = line[1:].split()[0] == contig
            elif on:
                seq.append(line.strip())
    return "".join(seq)


@need(SAMTOOLS and shutil.which("bcftools"), "samtools and bcftools")
class GeneEditCandidatesAndTargets(ScratchTestCase):
    """Which candidates reach the VCF: an edit inside the target and one far
    outside it, both absent from the mock, pass on depth and allele fraction
    with PV 0.000 and are both written; a driver interval limited to the
    target keeps only the inside one. An outside event the mock shares at a
    middling fraction is tested, fails the p-value and is not written."""
    scratch_prefix = "gene_edit_targets_"
    INSIDE, OUTSIDE, SHARED = 1050, 5000, 8000   # 0-based edit positions

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        seq = ref_seq("chr1")
        other = {"A": "C", "C": "G", "G": "T", "T": "A"}
        lines = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:chr1\tLN:20000", "@SQ\tSN:chr2\tLN:15000",
                 "@SQ\tSN:chr3\tLN:13502", "@RG\tID:t\tSM:T", "@RG\tID:m\tSM:M"]
        n = 0

        def reads(rg, site, count, edited):
            nonlocal n
            for k in range(count):
                start = site - 40 + k % 20
                bases = list(seq[start:start + 80])
                if k < edited:
                    bases[site - start] = other[bases[site - start]]
                lines.append("q%d\t0\tchr1\t%d\t60\t80M\t*\t0\t0\t%s\t%s\tRG:Z:%s"
                             % (n, start + 1, "".join(bases), "I" * 80, rg))
                n += 1

        reads("t", cls.INSIDE, 30, 20)
        reads("m", cls.INSIDE, 30, 0)
        reads("t", cls.OUTSIDE, 30, 20)
        reads("m", cls.OUTSIDE, 30, 0)
        reads("t", cls.SHARED, 30, 12)   # 12/30 against 10/30: no evidence of an edit
        reads("m", cls.SHARED, 30, 10)
        sam = cls.file("in.sam", "\n".join(lines) + "\n")
        cls.bam = e2e_util.sort_and_index(sam, os.path.join(cls.tmp, "in.bam"), quiet=True)
        cls.bed = cls.file("t.bed", "chr1\t1000\t1100\tT1\n")

    def records(self, *driver_opts):
        out = self.path("o%d" % len(driver_opts))
        rc, _, err = run(["-r", REF, "-i", self.bam] + list(driver_opts) +
                         ["--algo", "GeneEditEvaluator", "--treated_sample", "T", "--mock_sample", "M",
                          "--target_list", self.bed, out])
        self.assertEqual(rc, 0, err)
        p = e2e_util.run_tool(shutil.which("bcftools"), "view", "-H", out + ".vcf.gz")
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        # POS and the PV text as written (bcftools reformats the number).
        with gzip.open(out + ".vcf.gz", "rt") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
        return [(r[1], dict(kv.split("=", 1) for kv in r[7].split(";") if "=" in kv)["PV"]) for r in rows]

    def test_candidates_in_and_out_of_targets(self):
        self.assertEqual(self.records(), [(str(self.INSIDE + 1), "0.000"), (str(self.OUTSIDE + 1), "0.000")])
        self.assertEqual(self.records("--interval", self.bed), [(str(self.INSIDE + 1), "0.000")])


def leaning_p(a, b, c, d):
    """The engine's p-value of the table [[a, b], [c, d]]: the one-sided
    Fisher tail on the side the table leans to, which is the smaller of
    scipy's two one-sided tails, at most 1."""
    less = fisher_exact([[a, b], [c, d]], alternative="less")[1]
    greater = fisher_exact([[a, b], [c, d]], alternative="greater")[1]
    return min(less, greater, 1.0)


def near_tie(a, b, c, d):
    """Another table of the margins within 1e-6 (relative) of the observed
    probability without being an exact tie: tolerances decide there."""
    total, alts, treated = a + b + c + d, a + b, a + c
    lo = max(0, alts - (b + d))
    # Each table's probability over the observed one's, from the ratio of
    # neighbours p(k + 1) / p(k): scipy's pmf over thousands of tables cost
    # half a minute here, for the same verdicts on every table the test draws.
    k = numpy.arange(lo, min(alts, treated), dtype=numpy.float64)
    step = (alts - k) * (treated - k) / ((k + 1) * (total - alts - treated + k + 1))
    with numpy.errstate(over="ignore", under="ignore"):
        up = numpy.cumprod(step[a - lo:])
        down = numpy.cumprod(1 / step[:a - lo][::-1])
    r = numpy.abs(numpy.concatenate((down, up)) - 1)
    return bool(numpy.any((r > 1e-12) & (r < 1e-6)))


@need(HAVE_SCIPY, "python3-scipy")
@need(os.path.exists(TOOL), "the gene_edit_dump tool")
class GeneEditFisher(unittest.TestCase):
    def test_p_values_are_scipys_tail_on_the_leaning_side(self):
        rng = random.Random(29)
        tables = [(0, 0, 10, 10), (5, 0, 5, 10), (3, 1, 97, 99), (40, 2, 60, 198), (1, 1, 1, 1),
                  (800, 4, 1200, 1996), (10, 12, 990, 1188), (0, 7, 50, 43), (2, 30, 38, 10)]
        while len(tables) < 300:
            n = rng.choice((6, 20, 60, 400, 2000))
            t = tuple(rng.randint(0, n) for _ in range(4))
            if sum(t) and not near_tie(*t):
                tables.append(t)
        rc, out, err = e2e_util.run_lines(TOOL, ["fisher %d %d %d %d" % t for t in tables])
        self.assertEqual(rc, 0, err)
        got = [float(x) for x in out.split()]
        self.assertEqual(len(got), len(tables))
        for t, p in zip(tables, got):
            with self.subTest(table=t):
                want = leaning_p(*t)
                self.assertLessEqual(abs(p - want), 1e-9 * max(want, 1e-300), (p, want))

    def test_filter_bits(self):
        # (treated depth, treated alt, mock depth, mock alt) -> flags with the
        # default settings; the p-value is scipy's tail on the leaning side
        # where a test runs (mock deep enough, mock AF strictly between 0 and
        # 1), else it stays 0.
        cases = [
            ((9, 5, 100, 0), 0x01, False),     # low treated depth
            ((100, 40, 100, 0), 0, False),     # absent from the mock: no test
            ((100, 40, 100, 1), 0, True),      # clear edit
            ((100, 50, 100, 50), 0x08 | 0x10 | 0x40, True),  # germline het
            ((100, 1, 100, 1), 0x10 | 0x40, True),           # same low AF
            ((100, 100, 100, 95), 0x10, True),  # near fixed in both; one-sided 0.030 passes the p-value
            ((100, 10, 9, 1), 0, False),       # mock too shallow: no test
            ((100, 5, 100, 100), 0, False),    # mock AF 1: no test
            ((0, 0, 0, 0), 0x01, False),
            ((100, 0, 100, 5), 0x10, True),    # treated has none: zero cell; two-sided 0.059 would add 0x40
            ((30, 30, 30, 3), 0, True),        # every treated read edited: zero ref cell
            ((26, 12, 30, 0), 0, False),       # 12/26 against 0/30: no test, PV 0
            ((26, 1, 30, 0), 0, False),        # a single read against none: no test either
            ((12, 1, 10, 9), 0, True),         # mock AF 0.9, treated far below: a reversion passes
        ]
        rc, out, err = e2e_util.run_lines(TOOL, ["test %d %d %d %d" % c[0] for c in cases])
        self.assertEqual(rc, 0, err)
        rows = [line.split() for line in out.splitlines()]
        self.assertEqual(len(rows), len(cases))
        for (args, flags, tested), (f, p) in zip(cases, rows):
            with self.subTest(args=args):
                self.assertEqual(int(f), flags)
                td, ta, md, ma = args
                want = leaning_p(ta, ma, td - ta, md - ma) if tested else 0.0
                self.assertAlmostEqual(float(p), want, delta=1e-9 * max(want, 1e-300))


if __name__ == "__main__":
    unittest.main()
