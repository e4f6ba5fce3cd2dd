"""A row's default stands in its option table (driver --help _option_values
states it), and it is the value the algo uses when the row is left out:
each registered algo runs on the smallest inputs that reach it (the sweeps'
per-algo words, the no-reads fixtures, the tumor/normal callers on the
somatic fixture), once as given and once with every
row that states a default typed at that default, and both runs write the
same outputs, the lines that record the command line aside. A difference
names the rows that make it, each typed alone. The defaults of a min/max
pair, or of a burn-in and its samples, leave values between them."""
import concurrent.futures
import gzip
import os
import shutil
import subprocess
import sys
import unittest

import e2e_util as u

sys.path.insert(0, u.HERE)
import algo_runs  # noqa: E402
import somatic_fixture  # noqa: E402
import test_read_options_unused as options_unused  # noqa: E402
from algo_runs import stutter_reads  # noqa: E402
from test_option_ranges import bound_pairs, parse_values  # noqa: E402

try:
    import tncnv_fixture
except ImportError:  # numpy, which the no-reads fixtures need as well
    tncnv_fixture = None
try:
    import pysam  # noqa: F401  (the somatic fixture's)
except ImportError:
    pysam = None
# What the somatic fixture is made with.
SOMATIC_TOOLS = all(shutil.which(t) for t in ("bcftools", "bgzip", "tabix", "bwa", "art_illumina")) and pysam

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
INDEXES = (".tbi", ".csi", ".bai", ".crai", ".idx")
WORKERS = 4

# The somatic fixture's regions its callers run on (BED).
SOMATIC_REGIONS = [("chr1", 0, 12500), ("chr2", 0, 2500), ("chr2", 9500, 10500), ("chr2", 19500, 20500)]

# Algos no run here reaches, and why: their rows' defaults are judged by
# the parser alone.
NOT_REACHED = {}


def stated_defaults():
    """{algo: [(--option, default)]} of the rows that state one."""
    out = {}
    for algo, opt, _, _, _, _, default in u.option_rows(defaults=True):
        if default:
            out.setdefault(algo, []).append((opt, default))
    return out


def with_words(words, extra):
    """words ("--algo NAME ...") with extra right after the algo's name."""
    i = words.index("--algo") + 2
    return words[:i] + list(extra) + words[i:]


def outputs(folder, ref=REF):
    """{name: text} of what a run wrote in folder (indexes aside, below its
    own folders too): compressed files read plain, reads as samtools prints
    them with their header; lines that hold the driver's path (the command
    line recorded) left out."""
    got = {}
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            if name.endswith(INDEXES):
                continue
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                raw = f.read()
            if raw[:2] == b"\x1f\x8b":
                raw = gzip.decompress(raw)
            if raw.startswith(b"BAM\x01") or raw.startswith(b"CRAM"):
                raw = subprocess.run([u.SAMTOOLS, "view", "--no-PG", "-h", "-T", ref, path], stdout=subprocess.PIPE,
                                     check=True).stdout
            text = raw.decode(errors="replace")
            got[os.path.relpath(path, folder)] = "".join(l for l in text.splitlines(True) if u.DRIVER not in l)
    return got


@u.need(u.SAMTOOLS, "samtools")
@u.need(options_unused.HAVE_FIXTURE_MAKERS and tncnv_fixture, "numpy and xgboost")
@u.need(SOMATIC_TOOLS, "bcftools, bgzip, tabix, bwa, art_illumina and pysam")
class StatedDefaultsTest(u.ScratchTestCase):
    scratch_prefix = "option_defaults_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        options_unused.ReadOptionsUnused.setUpClass()
        cls.no_reads = {c[0]: c for c in options_unused.ReadOptionsUnused("run").cases()}
        cls.runs = algo_runs.Runs(os.path.join(cls.tmp, "runs"))
        t = cls.tmp
        # The sample beside reads that stutter over one repeat: RepeatModel
        # has a context to model.
        sam = subprocess.run([u.SAMTOOLS, "view", "-h", BAM], stdout=subprocess.PIPE, text=True, check=True).stdout
        seqs = u.read_fasta(REF)
        contig = list(seqs)[1]
        cls.stutter = u.sort_and_index(u.write_file(os.path.join(t, "stutter.sam"), sam + stutter_reads(
            seqs[contig], contig, "rg1")), os.path.join(t, "stutter.bam"), quiet=True)
        # The tumor/normal callers' fixture, shared with their own tests: a
        # tumor with somatic calls beside its normal.
        cls.somatic = os.path.join(u.TMP_BASE, "somatic_novo_fixture")
        somatic_fixture.build_novo(cls.somatic)
        # Regions of the fixture that hold a call of every filter its
        # callers set on the whole (clustered events, a homologous mapping
        # event, a repeat contraction) beside passing ones, at a quarter of
        # the cost of their runs.
        cls.somatic_regions = u.write_file(os.path.join(t, "somatic.bed"), "".join(
            "%s\t%d\t%d\n" % r for r in SOMATIC_REGIONS))
        cnv = os.path.join(t, "tncnv")
        os.makedirs(cnv)
        # A third of the targets and a quarter of the het sites: the three
        # segments are still modelled, at a third of the cost.
        cls.cnv = tncnv_fixture.sparse_three_segment_inputs(cnv)
        cls.defaults = stated_defaults()

    @classmethod
    def tearDownClass(cls):
        options_unused.ReadOptionsUnused.tearDownClass()
        super().tearDownClass()

    def own_form(self, algo):
        """(driver words, the algo's words given its folder) of an algo the
        sweeps' words do not reach, or None."""
        o = os.path.join
        cnv = self.cnv
        forms = {
            "DIze": (["-r", REF, "-i", BAM], lambda d: ["--algo", "DIze", "--tumor_sample", algo_runs.SAMPLE,
                                                         o(d, "dz")]),
            "RepeatModel": (["-r", REF, "-i", self.stutter], lambda d: ["--algo", "RepeatModel", o(d, "rm.txt")]),
            "TNcnv": (["-r", cnv["ref"], "--interval", cnv["bed"]],
                      lambda d: ["--algo", "TNcnv", "--tumor_sample", "T", "--normal_sample", "N", "--tan_normal",
                                 cnv["tn"], "--cnv", cnv["cnv"], "--tumor_het", cnv["het"], o(d, "tncnv.tsv")]),
        }
        # The tumor/normal callers on the somatic fixture: calls, and the
        # normal's checks of them, for their rows to change.
        fx = lambda name: o(self.somatic, name)
        for caller in ("Pardune", "Pardune2", "Trevasin"):
            forms[caller] = (["-r", fx("ref.fa"), "-i", fx("tumor.bam"), "-i", fx("normal.bam"),
                              "--interval", self.somatic_regions],
                             lambda d, caller=caller: ["--algo", caller, "--tumor_sample", "TUMOR", "--normal_sample",
                                                       "NORMAL", o(d, "tn.vcf.gz")])
        return forms.get(algo)

    def run_algo(self, algo, tag, extra):
        """Runs the algo's form with the words extra after its name: (rc,
        stderr, {output: text})."""
        folder = self.path(tag)
        os.makedirs(folder)
        own = self.own_form(algo)
        names = None
        if algo in self.no_reads or own:
            if own:
                driver, words = own
                after = None
            else:
                # The outputs the case names: a model file is sealed anew
                # each time, the calls it scores stand for it.
                _, words, names, *after = self.no_reads[algo]
                driver, after = ["-r", REF], (after or [None])[0]
            rc, err = u.run(u.DRIVER, ["-t", "1"] + driver + with_words(words(folder), extra), timeout=300)
            if rc == 0 and after:
                rc, err = u.run(u.DRIVER, ["-t", "1", "-r", REF] + after(folder), timeout=300)
        else:
            folder, _, rc, err = self.runs.attempt(
                tag, ["-r", REF, "-i", BAM], algo,
                words_of=lambda f, ref, reads, side: (lambda w: (with_words(w[0], extra), w[1]))(
                    self.runs.words(algo, f, side or ref, reads, ref)))
        got = outputs(folder) if rc == 0 else None
        if got is not None and names is not None:
            got = {k: v for k, v in got.items() if k in names}
            self.assertEqual(sorted(got), sorted(names), algo)
        return rc, err, got

    def test_every_default_is_what_the_algo_uses_when_left_out(self):
        algos = sorted(a for a in self.defaults if a not in NOT_REACHED)
        self.assertGreater(len(algos), 35)
        jobs = [(algo, "plain") for algo in algos] + [(algo, "typed") for algo in algos]

        def one(job):
            algo, how = job
            extra = ["%s=%s" % r for r in self.defaults[algo]] if how == "typed" else []
            return job, self.run_algo(algo, "%s_%s" % (algo, how), extra)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            done = dict(pool.map(one, jobs))
        apart = {}
        for algo in algos:
            rc, err, plain = done[(algo, "plain")]
            with self.subTest(algo=algo, run="as given"):
                self.assertEqual(rc, 0, err[-3000:])
            trc, terr, typed = done[(algo, "typed")]
            if rc == 0 and (trc != 0 or typed != plain):
                apart[algo] = (plain, trc, terr)
        # Each row of an algo whose runs differ, typed alone at its default.
        singles = [(algo, row) for algo in apart for row in self.defaults[algo]]

        def single(job):
            algo, row = job
            return job, self.run_algo(algo, "%s_%s" % (algo, row[0].strip("-")), ["%s=%s" % row])
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            alone = dict(pool.map(single, singles))
        for algo, (plain, trc, terr) in sorted(apart.items()):
            faults = []
            for row in self.defaults[algo]:
                rc, err, got = alone[(algo, row)]
                if rc != 0:
                    faults.append("%s %s is refused: %s" % (row[0], row[1], err.strip().splitlines()[-1:]))
                elif got != plain:
                    changed = sorted(k for k in set(got) | set(plain) if got.get(k) != plain.get(k))
                    faults.append("%s %s changes %s" % (row[0], row[1], ", ".join(changed)))
            with self.subTest(algo=algo, run="every default typed"):
                self.fail("typed at their stated defaults, the rows change the run (%s): %s"
                          % ("refused: " + terr.strip()[-500:] if trc else "other outputs",
                             "; ".join(faults) or "no row alone"))
        print("\n%d algos judged with %d rows typed at their defaults" % (
            len(algos), sum(len(self.defaults[a]) for a in algos)), file=sys.stderr)

    def test_the_comparison_sees_a_changed_value(self):
        # The judge of the sweep, planted: a row typed at a value other than
        # its default changes the outputs it compares, and the lines of the
        # command line alone do not.
        algo = "SequenceArtifactMetricsAlgo"
        _, _, plain = self.run_algo(algo, "planted_plain", [])
        _, _, same = self.run_algo(algo, "planted_same", ["--min_base_qual=20"])
        _, _, other = self.run_algo(algo, "planted_other", ["--min_base_qual=30"])
        self.assertEqual(same, plain)
        self.assertNotEqual(other, plain)

    def test_a_value_typed_under_another_name_stays(self):
        # Two rows of one value: the stated default of one gives way to the
        # other typed, and the typed value is the one the run uses.
        algo = "ContaminationAssessment"
        runs = {how: self.run_algo(algo, "alias_" + how, words) for how, words in (
            ("beta", ["--trim_frac=1", "--beta_thresh=0"]), ("trim", ["--trim_frac=1", "--trim_thresh=0"]),
            ("plain", ["--trim_frac=1"]))}
        for how, (rc, err, _) in runs.items():
            self.assertEqual(rc, 0, err)
        self.assertEqual(runs["beta"][2], runs["trim"][2])
        self.assertNotEqual(runs["beta"][2], runs["plain"][2])

    def test_defaults_of_a_pair_leave_values_between_them(self):
        rows = u.option_rows(defaults=True)
        defaults = {(r[0], r[1]): r[6] for r in rows}
        judged = 0
        for algo, lo, hi, lo_values, hi_values, strict in bound_pairs([r[:6] for r in rows]):
            a, b = defaults[(algo, lo)], defaults[(algo, hi)]
            if not a or not b:
                continue
            # A lone number is a sentinel ("none"), which bounds nothing.
            sentinel = lambda values, v: ("num", float(v)) in parse_values(values)[1]
            if sentinel(lo_values, a) or sentinel(hi_values, b):
                continue
            judged += 1
            with self.subTest(algo=algo, pair=(lo, hi)):
                if strict:
                    self.assertLess(float(a), float(b))
                else:
                    self.assertLessEqual(float(a), float(b))
        self.assertGreater(judged, 0)


if __name__ == "__main__":
    unittest.main()
