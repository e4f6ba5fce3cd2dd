"""For every algo whose option tables mark rows that cost time or memory at
one end of their range (driver --help _costly_rows), those rows are run
together at those ends on data that makes them cost (a site with twelve
alleles, a 4-kb interval of the bundled sample, thousands of records), next
to the same run at the defaults. Each run ends with exit 0 past its inputs
(its output holds records), within a coarse bound of time and memory
relative to the default run: a ratio with an absolute floor, so that a
loaded machine does not fail it while a run that grows without bound does.
Every algo with marked rows has a recipe here, and every recipe's algo has
marked rows. A model document at the bound of its JSON objects loads in
bounded time and memory too."""
import concurrent.futures
import gzip
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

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
TIME_RATIO, TIME_FLOOR = 25, 45.0  # seconds
MEMORY_RATIO, MEMORY_FLOOR = 4, 768 << 20  # bytes of peak resident memory
TIMEOUT = 120
SITE = 2000  # 1-based position of the many-allele site on chr1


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
    ("[0,1000]", "-1|[1,4096]", "0|1|2"); None when that end is open."""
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


def many_allele_reads(d):
    """A BAM of 96 reads over chr1:SITE: twelve alleles there (the
    reference, three SNPs, four deletions, four insertions), eight reads
    each."""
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
        for r in range(8):
            start = anchor - 85 + 10 * r  # 0-based; 15 to 85 bases before the site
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


def measured(args, cwd):
    """(exit status or -signal, stderr, seconds, peak resident bytes) of a
    driver run, killed past TIMEOUT."""
    err_path = os.path.join(cwd, "stderr.txt")
    with open(err_path, "wb") as err:
        start = time.monotonic()
        p = subprocess.Popen([DRIVER] + args, stdout=subprocess.DEVNULL, stderr=err, cwd=cwd,
                             env=e2e_util.clean_env())
        timer = threading.Timer(e2e_util.scaled(TIMEOUT), lambda: os.kill(p.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status, usage = os.wait4(p.pid, 0)
        finally:
            timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - start
    with open(err_path, errors="replace") as f:
        text = f.read()
    return p.returncode, text, seconds, usage.ru_maxrss * 1024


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
class CostlyRowsSweep(ScratchTestCase):
    scratch_prefix = "e2e_costly_rows_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        cls.alleles = many_allele_reads(d)
        vq = os.path.join(d, "vq")
        os.makedirs(vq)
        vqsr_fixture.make(vq, REF, sites=4000)
        cls.vq = vq
        tn = os.path.join(d, "tncnv")
        os.makedirs(tn)
        cls.tncnv = tncnv_fixture.three_segment_inputs(tn)
        # A third of the targets and a quarter of the sites, each of the
        # three segments still reached: a quick run.
        with open(cls.tncnv["bed"]) as f:
            targets = f.readlines()
        cls.tncnv["bed"] = e2e_util.write_file(os.path.join(tn, "some.bed"), "".join(targets[::3]))
        with open(cls.tncnv["het"]) as f:
            het = f.readlines()
        cls.tncnv["het"] = e2e_util.write_file(os.path.join(tn, "some.het"), "".join(het[:1] + het[1::4]))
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
        interval = ["-r", REF, "-i", BAM, "--interval", "chr1:1-4000"]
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
        # A repeat model no read context meets: every site takes the
        # fallback error model, and the many-allele site its many lengths.
        hp_model = self.file("repeat_model.txt", "ACGT\t1000\t10\t10\t1000:0\n")
        callers["KestraneHP"] = [("alleles", site + ["--algo", "KestraneHP", "--repeat_model", hp_model],
                                  "out.vcf.gz", lambda p: [] if not os.path.exists(p) else [p])]
        # No haplotype record: every read of the interval is assembled as
        # unplaced, the costly path.
        hap_bed = self.file("hap.bed", "# none\n")
        callers["HybridStage2"] = [("interval", interval + ["--algo", "HybridStage2", "--hap_bed", hap_bed,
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
        jobs = []
        for algo, runs in sorted(recipes.items()):
            words = []
            for opt, end in marked[algo]:
                v = end_value(values[(algo, opt)], end)
                self.assertIsNotNone(v, "%s %s has no closed %s end: %s" % (algo, opt, end, values[(algo, opt)]))
                words += ["%s=%s" % (opt, v)]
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

        def attempt(job):
            algo, data, form, args, out, _ = job
            folder = self.path("%s_%s_%s" % (algo, data, form))
            os.makedirs(folder)
            # OUT stands for the output where an option names it.
            path = os.path.join(folder, out)
            words = [path if w == "OUT" else w for w in args]
            return measured(words if "OUT" in args else words + [path], folder), folder

        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            results = list(pool.map(attempt, jobs))
        runs = {}
        for job, ((rc, err, seconds, rss), folder) in zip(jobs, results):
            algo, data, form, args, out, records = job
            with self.subTest(algo=algo, data=data, form=form):
                self.assertEqual(rc, 0, "%s: %s" % (" ".join(args[-12:]), err[-3000:]))
                # Past its inputs: the output holds what the run made.
                self.assertTrue(records(os.path.join(folder, out)), err[-3000:])
            runs[(algo, data, form)] = (seconds, rss)
        for (algo, data, form), (seconds, rss) in sorted(runs.items()):
            if form == "default" or (algo, data, "default") not in runs:
                continue
            base_seconds, base_rss = runs[(algo, data, "default")]
            with self.subTest(algo=algo, data=data, form=form, bound="time"):
                self.assertLessEqual(seconds, max(TIME_RATIO * base_seconds, TIME_FLOOR),
                                     "%.1f s against %.2f s by default" % (seconds, base_seconds))
            with self.subTest(algo=algo, data=data, form=form, bound="memory"):
                self.assertLessEqual(rss, max(MEMORY_RATIO * base_rss, base_rss + MEMORY_FLOOR),
                                     "%d MB against %d MB by default" % (rss >> 20, base_rss >> 20))


@need(DRIVER, "the driver (QV_DRIVER)")
@need(model_file, "the python cryptography module")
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
                rc, err, seconds, rss = measured(region + [model, os.path.join(folder, "out.vcf.gz")], folder)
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
