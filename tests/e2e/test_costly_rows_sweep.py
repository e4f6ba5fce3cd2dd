"""For every algo whose option tables mark rows that cost time or memory at
one end of their range (driver --help _costly_rows; a list row at its length
bound), those rows are run together at those ends on data that makes them
cost (a site with twelve alleles, an 8-kb interval of the bundled sample,
thousands of records), next to the same run at the defaults. Each run ends
with exit 0 past its inputs (its output holds records), and each marked
row's help says what its end costs: "Costly at END: ..., up to N times as
long[ and M times the memory]". The run together is judged by ratios alone,
with no floor: its CPU time beyond the driver's fixed start at most the
largest N its rows state (RATIO where none states more) times the default
run's, its peak memory at most the largest M (or RATIO) times the default's.
Time and memory are counted as the row sweep counts them (rusage_run), and
under a sanitizer they are its own: the runs go to their ends unjudged. Every
algo with marked rows has a recipe here, and every recipe's algo has marked
rows. A model document at the bound of its JSON objects loads in bounded
time and memory too."""
import concurrent.futures
import gzip
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, e2e_util.HERE)
import test_row_costs_sweep as row_costs  # noqa: E402

try:
    import numpy  # noqa: F401  (the fixtures' own)
    import cnv_fixture
    import tncnv_fixture
    import vqsr_fixture
except ImportError:  # judged by need() below
    cnv_fixture = tncnv_fixture = vqsr_fixture = None
try:
    import model_file
except ImportError:  # judged by need() below
    model_file = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
RATIO = row_costs.RATIO
SITE = 2000  # 1-based position of the many-allele site on chr1
# What a costly row's help says of its end.
STATED = re.compile(r"Costly at ([^:]+): .*?up to (\d+) times as long(?: and (\d+) times the memory)?")


def costly_rows():
    """{algo: [(--option, "high" or "low")]} of the option tables."""
    rc, out, err = e2e_util.run(DRIVER, ["--help", "_costly_rows"], with_stdout=True)
    assert rc == 0, err
    rows = {}
    for line in out.splitlines():
        algo, opt, end = line.split("\t")
        rows.setdefault(algo, []).append((opt, end))
    return rows


def row_values():
    """{(algo, --option): values} of the option tables."""
    return {(algo, opt): values for algo, opt, _, values, _, _ in e2e_util.option_rows()}


def end_value(values, end):
    """The value at the closed end ("high" or "low") of a number row's values
    ("[0,1000]", "-1|[1,4096]", "0|1|2"), or a list row's items at its
    length bound ("high"); None when that end is open."""
    if values.startswith("list"):
        return row_costs.list_items(values) if end == "high" else None
    ends = []
    for alt in values.split("|"):
        m = re.match(r"^([\[(])([^,]*),([^\])]*)([\])])$", alt)
        if m:
            bound, closed = (m.group(3), m.group(4) == "]") if end == "high" else (m.group(2), m.group(1) == "[")
            if not bound or not closed:
                return None
            ends.append(bound)
        elif re.match(r"^-?\d+(\.\d+)?$", alt):
            ends.append(alt)
    if not ends:
        return None
    return (max if end == "high" else min)(ends, key=float)


def stated_costs(algo):
    """{--option: (end, time factor, memory factor or None)} of the rows of
    algo whose help says what an end costs."""
    costs = {}
    for opt, text in e2e_util.algo_help_rows(algo):
        m = STATED.search(text)
        if m:
            costs[opt] = (m.group(1), int(m.group(2)), int(m.group(3)) if m.group(3) else None)
    return costs


def many_allele_reads(d):
    """A BAM of 192 reads over chr1:SITE: twelve alleles there (the
    reference, three SNPs, four deletions, four insertions), sixteen reads
    each (the default run's work two starts and more)."""
    seq = e2e_util.read_fasta(REF)["chr1"]
    anchor = SITE - 1  # 0-based
    alleles = [("ref", None)] + [("snp", b) for b in "ACGT" if b != seq[anchor]]
    alleles += [("del", k) for k in (1, 2, 3, 4)] + [("ins", s) for s in ("A", "CT", "GTA", "TTCA")]
    lines = ["@HD\tVN:1.6\tSO:unsorted"]
    with open(REF + ".fai") as fai:
        for row in fai:
            name, length = row.split("\t")[:2]
            lines.append("@SQ\tSN:%s\tLN:%s" % (name, length))
    lines.append("@RG\tID:rg1\tSM:SAMPLE")
    n = 0
    for kind, what in alleles:
        for r in range(16):
            start = anchor - 85 + 5 * r  # 0-based; 10 to 85 bases before the site
            left = anchor - start + 1
            if kind == "ref":
                bases, cigar = seq[start:start + 100], "100M"
            elif kind == "snp":
                bases, cigar = seq[start:anchor] + what + seq[anchor + 1:start + 100], "100M"
            elif kind == "del":
                bases = seq[start:anchor + 1] + seq[anchor + 1 + what:start + 100 + what]
                cigar = "%dM%dD%dM" % (left, what, 100 - left)
            else:
                bases = (seq[start:anchor + 1] + what + seq[anchor + 1:])[:100]
                cigar = "%dM%dI%dM" % (left, len(what), 100 - left - len(what))
            n += 1
            lines.append("\t".join(["r%03d" % n, "16" if r % 2 else "0", "chr1", str(start + 1), "60", cigar, "*", "0",
                                    "0", bases, "I" * 100, "RG:Z:rg1"]))
    sam = os.path.join(d, "alleles.sam")
    e2e_util.write_file(sam, "\n".join(lines) + "\n")
    return e2e_util.sort_and_index(sam, os.path.join(d, "alleles.bam"), quiet=True)


def vcf_written(path):
    """The VCF's column line and records: a run that wrote them got past its
    inputs (a default diploid run may call nothing at twelve even alleles)."""
    if not os.path.exists(path):
        return []
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("##")]


def bam_records(path):
    """The BAM's header and records, as samtools reads them (the default
    run may place no read)."""
    if not os.path.exists(path):
        return []
    return subprocess.run([e2e_util.SAMTOOLS, "view", "-h", path], stdout=subprocess.PIPE,
                          check=True).stdout.splitlines()


def text_rows(path):
    """The lines of a text output that are no header ("#", "@")."""
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return [line for line in f if line.strip() and line[0] not in "#@"]


@need(DRIVER, "the driver (QV_DRIVER)")
@need(e2e_util.SAMTOOLS and e2e_util.BGZIP and e2e_util.TABIX, "samtools, bgzip and tabix")
@need(vqsr_fixture, "numpy")
@need(os.path.exists(e2e_util.RUSAGE_RUN), "rusage_run, built beside the e2e scratch folder")
class CostlyRowsSweep(ScratchTestCase):
    scratch_prefix = "e2e_costly_rows_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        cls.alleles = many_allele_reads(d)
        hifi = e2e_util.shared_fixture("hifi_stutter", os.path.join(TESTDATA, "make_hifi_repeats.py"), ["stutter"])
        cls.hifi_ref = os.path.join(hifi, "ref.fa")
        cls.hifi = row_costs.copied_reads(os.path.join(hifi, "stutter.bam"), os.path.join(d, "hifi.bam"), 3)
        vq = os.path.join(d, "vq")
        os.makedirs(vq)
        vqsr_fixture.make(vq, REF, sites=4000)
        cls.vq = vq
        tn = os.path.join(d, "tncnv")
        os.makedirs(tn)
        cls.tncnv = tncnv_fixture.sparse_three_segment_inputs(tn)
        cnv = os.path.join(d, "cnv")
        os.makedirs(cnv)
        cls.cnv_ref = os.path.join(cnv, "ref.fa")
        cnv_fixture.reference(cls.cnv_ref, [("chr1", 1000), ("chr2", 1000)])
        cnv_fixture.calling_cohort(cnv, normals=10, per_contig=200, contigs=("chr1", "chr2"))
        cls.cnv = cnv
        cls.pon = os.path.join(cnv, "pon.h5")
        rc, err = e2e_util.run(DRIVER, ["-r", cls.cnv_ref, "--algo", "CNV", "--coverage", cnv + "/normals.tsv",
                                        "--min_median_target_percentile", "10", "--create_pon", cls.pon])
        assert rc == 0, err

    def recipes(self):
        """{algo: [(data, words before the algo's options (OUT for the output,
        else it follows them), the output's name, its records)]}."""
        interval = ["-r", REF, "-i", BAM, "--interval", "chr1:1-8000"]
        site = ["-r", REF, "-i", self.alleles, "--interval", "chr1:%d-%d" % (SITE - 150, SITE + 150)]
        callers = {}
        for algo in ("Kestrane", "Vuzizavazi"):
            callers[algo] = [("interval", interval + ["--algo", algo], "out.vcf.gz", vcf_written),
                             ("alleles", site + ["--algo", algo], "out.vcf.gz", vcf_written)]
        for algo in ("Pardune2", "Trevasin2", "Trevasin"):
            callers[algo] = [("interval", interval + ["--algo", algo, "--tumor_sample", "SAMPLE"], "out.vcf.gz",
                              vcf_written),
                             ("alleles", site + ["--algo", algo, "--tumor_sample", "SAMPLE"], "out.vcf.gz",
                              vcf_written)]
        # The pileup caller on the whole sample: on less its default run
        # does under two starts' worth.
        callers["Genotyper"] = [("sample", ["-r", REF, "-i", BAM, "--algo", "Genotyper"], "out.vcf.gz", vcf_written)]
        # A repeat model no read context meets: every repeat takes the
        # fallback error model, on the row sweep's deep stutter reads (the
        # many-allele site is no repeat: a run there does nothing to weigh).
        hp_model = self.file("repeat_model.txt", "ACGT\t1000\t10\t10\t1000:0\n")
        callers["KestraneHP"] = [("hifi", ["-r", self.hifi_ref, "-i", self.hifi, "--algo", "KestraneHP",
                                           "--repeat_model", hp_model], "out.vcf.gz", vcf_written)]
        # No haplotype record: every read of the interval is assembled as
        # unplaced, the costly path.
        hap_bed = self.file("hap.bed", "# none\n")
        # Its costly ends assemble the whole interval as one region, whose
        # memory grows faster than its length: 5 kb keeps to its statement.
        hybrid = ["-r", REF, "-i", BAM, "--interval", "chr1:1-5000"]
        callers["HybridStage2"] = [("interval", hybrid + ["--algo", "HybridStage2", "--hap_bed", hap_bed,
                                                            "--all_bed", "out.bed", "--alt_bam", "out.alt.bam",
                                                            "--unmap_bam", "OUT"], "out.bam", bam_records)]
        vq = self.vq
        callers["VarCal"] = [("records", ["-r", REF, "--algo", "VarCal", "--vcf", vq + "/calls.vcf.gz", "--var_type",
                                          "BOTH", "--resource", vq + "/truth.vcf.gz", "--resource_param",
                                          "truth,known=false,training=true,truth=true,prior=15", "--resource",
                                          vq + "/known.vcf.gz", "--resource_param",
                                          "dbsnp,known=true,training=false,truth=false,prior=2", "--annotation", "QD",
                                          "--annotation", "MQ", "--annotation", "FS", "--tranches_file",
                                          "out.tranches"], "out.vcf.gz", vcf_written)]
        fx = self.tncnv
        callers["TNcnv"] = [("segments", ["-r", fx["ref"], "--interval", fx["bed"], "--algo", "TNcnv",
                                          "--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", fx["tn"],
                                          "--cnv", fx["cnv"], "--tumor_het", fx["het"]], "out",
                             lambda p: text_rows(p + ".seg"))]
        callers["CNV"] = [("coverage", ["-r", self.cnv_ref, "--algo", "CNV", "--coverage", self.cnv + "/CASE1.tsv",
                                        "--pon", self.pon], "out.seg", text_rows)]
        return callers

    def test_costly_rows_at_their_ends_together(self):
        marked = costly_rows()
        values = row_values()
        recipes = self.recipes()
        # Every marked algo is swept, and no recipe is left without marks.
        self.assertEqual(sorted(marked), sorted(recipes))
        for must in ("Kestrane", "Vuzizavazi", "VarCal", "CNV", "TNcnv"):
            self.assertIn(must, marked)
        # No algo's help says what a row costs without the row's mark.
        for algo in e2e_util.help_algos():
            if algo not in marked:
                with self.subTest(algo=algo, check="marks"):
                    self.assertEqual(stated_costs(algo), {}, "rows whose help says what their end costs, not marked")
        jobs, bounds = [], {}
        for algo, runs in sorted(recipes.items()):
            words = []
            stated = stated_costs(algo)
            for opt, end in marked[algo]:
                v = end_value(values[(algo, opt)], end)
                self.assertIsNotNone(v, "%s %s has no closed %s end: %s" % (algo, opt, end, values[(algo, opt)]))
                words += ["%s=%s" % (opt, v)]
                # Its help says what the end costs, at that end.
                with self.subTest(algo=algo, row=opt, check="help"):
                    self.assertIn(opt, stated, "%s %s is marked costly at its %s end, and its help does not say "
                                  "what it costs (\"Costly at %s: ..., up to N times as long\")" % (
                                      algo, opt, end, v if len(v) < 20 else "its length bound"))
                    if opt in stated:
                        self.assertIn(stated[opt][0], (v, "its length bound"), stated[opt])
            # A row whose help says it is costly is marked so.
            with self.subTest(algo=algo, check="marks"):
                self.assertEqual(sorted(o for o in stated if o not in dict(marked[algo])), [],
                                 "rows whose help says what their end costs, not marked costly")
            factors = [c for c in stated.values()]
            bounds[algo] = (max([RATIO] + [c[1] for c in factors]), max([RATIO] + [c[2] or 0 for c in factors]))
            forms = [("default", []), ("costly", words)]
            # The same values from a model are bounded alike.
            if algo == "Kestrane" and model_file:
                model = model_file.seal_model_file(self.path("costly.model"), json.dumps(
                    {"algo_name": algo, "model_ID": "C1", "algo_param": " ".join(words)}),
                    model_file.builtin_key(self.tmp))
                forms.append(("model", ["--model", model]))
            for data, args, out, records in runs:
                for form, extra in forms:
                    jobs.append((algo, data, form, args + extra, out, records))
        start = e2e_util.driver_start(self.tmp)

        def attempt(job, limit=None):
            algo, data, form, args, out, records = job
            folder = self.path("%s_%s_%s" % (algo, data, form))
            os.makedirs(folder)
            # OUT stands for the output where an option names it.
            path = os.path.join(folder, out)
            words = ["-t", "1"] + [path if w == "OUT" else w for w in args]
            m = e2e_util.measured_run(words if "OUT" in args else words + [path], folder, limit)
            # Past its inputs: the output holds what the run made.
            made = m[0] == 0 and bool(records(path))
            shutil.rmtree(folder, ignore_errors=True)
            return m, made

        with concurrent.futures.ThreadPoolExecutor(row_costs.workers()) as pool:
            defaults = dict(zip([j[:2] for j in jobs if j[2] == "default"],
                                pool.map(attempt, [j for j in jobs if j[2] == "default"])))

            def limited(job):
                d = defaults[job[:2]][0]
                cap = None if e2e_util.SANITIZERS else start + bounds[job[0]][0] * max(d[2] - start, 0) * 1.1
                return attempt(job, cap)
            others = dict(zip([j[:3] for j in jobs if j[2] != "default"],
                              pool.map(limited, [j for j in jobs if j[2] != "default"])))
        judged = []
        for job in jobs:
            algo, data, form, args, _, _ = job
            (status, err, cpu, peak), made = defaults[job[:2]] if form == "default" else others[job[:3]]
            # SIGXCPU ends a run at its bound, or the driver's handler of it does.
            killed = status in (-signal.SIGXCPU, 128 + signal.SIGXCPU)
            with self.subTest(algo=algo, data=data, form=form):
                self.assertFalse(killed, "killed at %.2f s of CPU, past the %d times the default run's its rows' help "
                                 "states" % (cpu, bounds[algo][0]))
                self.assertEqual(status, 0, "%s: %s" % (" ".join(args[-12:]), err[-3000:]))
                self.assertTrue(made, err[-3000:])
            if e2e_util.SANITIZERS:
                continue
            if form == "default":
                # Work enough beside the start for a ratio to be the rows'.
                with self.subTest(algo=algo, data=data, form=form, check="work"):
                    self.assertGreaterEqual(cpu - start, row_costs.MIN_WORK * start,
                                            "%.3f s of CPU against a start of %.3f s: give the default run more to "
                                            "do" % (cpu, start))
                continue
            default = defaults[job[:2]][0]
            base, base_peak = default[2], default[3]
            time_bound, memory_bound = bounds[algo]
            ratio = (cpu - start) / row_costs.default_work(default, start)
            judged.append((ratio, peak / base_peak, algo, data, form))
            with self.subTest(algo=algo, data=data, form=form, bound="time"):
                self.assertLessEqual(ratio, time_bound,
                                     "%.2f s of CPU against %.3f s by default (start %.3f s): more than the %d times "
                                     "its rows' help states" % (cpu, base, start, time_bound))
            with self.subTest(algo=algo, data=data, form=form, bound="memory"):
                self.assertLessEqual(peak / base_peak, memory_bound,
                                     "%d MB at its peak against %d MB by default: more than the %d times its rows' "
                                     "help states" % (peak >> 20, base_peak >> 20, memory_bound))
        if e2e_util.SANITIZERS:
            print("under the sanitizers %s no ratio is judged: each run's exit and its output are"
                  % e2e_util.SANITIZERS, file=sys.stderr)
        else:
            # Every algo's rows together were judged, each by its ratios.
            self.assertEqual(sorted({j[2] for j in judged}), sorted(recipes))
            print("costly rows together: %d runs of %d algos, the costliest %s" % (
                len(judged), len(recipes), ", ".join("%s %s %s x%.0f time x%.1f memory" % (a, d, f, t, m)
                                                     for t, m, a, d, f in sorted(judged, reverse=True)[:4])),
                  file=sys.stderr)


@need(DRIVER, "the driver (QV_DRIVER)")
@need(model_file, "the python cryptography module")
@need(os.path.exists(e2e_util.RUSAGE_RUN), "rusage_run, built beside the e2e scratch folder")
class ModelAtTheJsonBounds(ScratchTestCase):
    """A model document at the bound of its objects (1,048,576, one array of
    empty ones took a quarter of an hour to parse) loads in a second and a
    few hundred megabytes; one past the bound is refused unparsed."""
    scratch_prefix = "e2e_json_bounds_"

    def test_one_long_array(self):
        key = model_file.builtin_key(self.tmp)
        region = ["-r", REF, "-i", BAM, "--interval", "chr1:1-4000", "--algo", "Kestrane", "--model"]
        for objects, ok in ((1048570, True), (1048577, False)):
            with self.subTest(objects=objects):
                folder = self.path("o%d" % objects)
                os.makedirs(folder)
                payload = ('{"algo_name": "Kestrane", "model_ID": "J1", "algo_param": "", "pad": [%s]}'
                           % ",".join(["{}"] * objects))
                model = model_file.seal_model_file(os.path.join(folder, "m.model"), payload, key)
                rc, err, seconds, rss = e2e_util.measured_run(region + [model, os.path.join(folder, "out.vcf.gz")],
                                                              folder)
                if ok:
                    self.assertEqual(rc, 0, err[-2000:])
                    self.assertLess(seconds, 60, err[-2000:])
                    self.assertLess(rss, 1 << 30)
                else:
                    self.assertEqual(rc, 1, err[-2000:])
                    self.assertIn("more than 1048576 objects and arrays", err)


class EndValues(unittest.TestCase):
    def test_ends_of_row_values(self):
        cases = [("[0,1000]", "high", "1000"), ("[0,1000]", "low", "0"), ("-1|[1,4096]", "high", "4096"),
                 ("-1|[1,4096]", "low", "-1"), ("0|1|2", "high", "2"), ("[0,)", "high", None),
                 ("(0,1]", "low", None), ("list:[1,1000]", "high", None)]
        for values, end, want in cases:
            with self.subTest(values=values, end=end):
                self.assertEqual(end_value(values, end), want)


if __name__ == "__main__":
    unittest.main()
