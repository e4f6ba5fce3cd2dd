"""What each tuning row costs, measured: every row a model may set (driver
--help _option_values, hidden rows too) runs alone at the upper end of its
values (an end left open at the largest int), a row marked costly at its
lower end (_costly_rows) at that end, a keyword row at each keyword, and
every list row at its length bound, next to the same run at the defaults on
an input of the algo's own. A run that takes more than RATIO times the
default run's CPU time beyond the driver's fixed start, or RATIO times its
peak memory, fails: its row is to be bounded, or marked costly (it is then
judged with the algo's other costly ends, test_costly_rows_sweep.py).

CPU time and peak memory come from rusage_run, a small launcher (a child
forked from this test would keep the test's own peak memory), so a loaded
machine slows the runs but does not change the ratios; a run past the bound
is already a failure and is killed there. The inputs are small (a slice of
the bundled sample, three times its depth for the algos it keeps busy for
no time, each side fixture's own): on each the default run's work beyond
the start is at least MIN_WORK starts, so that a ratio is the row's, and the
runs of all the rows together stay a few minutes of CPU. Under a sanitizer
the time and memory are the sanitizer's: the runs go to their ends, unjudged
by either bound."""
import concurrent.futures
import hashlib
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, e2e_util.HERE)
import algo_runs  # noqa: E402
import test_read_options_unused as options_unused  # noqa: E402

if options_unused.HAVE_FIXTURE_MAKERS:
    import tncnv_fixture

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
RATIO = 25
# The default run's work beyond the start, in starts: below it a ratio of
# RATIO would be one of noise.
MIN_WORK = 2
INT_MAX = "2147483647"
WALL_BACKSTOP = 300  # seconds, for a run that sleeps or waits


def workers():
    """The runs at once: the cores ctest gives the test (QV_TEST_PROCESSORS),
    at most those the process may use."""
    given = int(os.environ.get("QV_TEST_PROCESSORS", "2") or "2")
    return max(1, min(given, len(os.sched_getaffinity(0))))


def number_ends(values):
    """(upper end, lower end) of a number row's values ("[0,1000]",
    "-1|[1,4096]", "(0,1)", "[0,)"): an open end at a number is the value
    just inside it, an end left open the largest (smallest) int."""
    highs, lows = [], []
    for alt in values.split("|"):
        m = re.match(r"^([\[(])([^,]*),([^\])]*)([\])])$", alt)
        if not m:
            highs.append(alt)
            lows.append(alt)
            continue
        lo, hi = m.group(2), m.group(3)
        inside = lambda v, sign: repr(float(v) + sign * 1e-6 * max(1, abs(float(v))))
        highs.append(INT_MAX if not hi else hi if m.group(4) == "]" else inside(hi, -1))
        lows.append("-" + INT_MAX if not lo else lo if m.group(1) == "[" else inside(lo, 1))
    return max(highs, key=float), min(lows, key=float)


def list_items(values):
    """The items of a list row at its length bound ("list<=32:[1,1000]"):
    its keywords, or that many numbers of its range from its lower end.
    None for a list of no bound."""
    m = re.match(r"^list<=(\d+)(\D?):(.*)$", values)
    if not m:
        return None
    bound, sep, items = int(m.group(1)), m.group(2) or ",", m.group(3)
    r = re.match(r"^\[(-?\d+),(-?\d+)\]$", items)
    if r:
        lo, hi = int(r.group(1)), int(r.group(2))
        return sep.join(str(v) for v in range(lo, min(hi, lo + bound - 1) + 1))
    return sep.join(items.split("|")[:bound])


def pair_partner(name, names):
    """The row (without --) that must hold at least (above, for a burn-in)
    this one's value for the run to take it: the max_X of min_X, the
    X_samples of X_burnin; None for others."""
    for lo, hi in (("min_", "max_"), ("_min", "_max"), ("_burnin", "_samples")):
        if lo.endswith("_") and name.startswith(lo):
            other = hi + name[len(lo):]
        elif not lo.endswith("_") and name.endswith(lo):
            other = name[:-len(lo)] + hi
        else:
            continue
        if other in names:
            return other, lo == "_burnin"
    return None


def sweep_jobs(rows, costly):
    """{algo: [(label, words, end)]} for the tuning rows and list rows of the
    tables: end "high" (a list at its length bound too), "low" or "" (a
    keyword, never marked)."""
    by_algo = {}
    for algo, opt, kind, values, use, _ in rows:
        by_algo.setdefault(algo, {})[opt[2:]] = (kind, values, use == "tuning")
    jobs = {}
    for algo, table in sorted(by_algo.items()):
        out = []
        for name, (kind, values, tuning) in table.items():
            items = list_items(values)
            if items is not None:
                out.append(("--%s at its length bound" % name, ["--" + name, items], "high"))
                continue
            if not tuning:
                continue
            if kind in ("keyword", "keyword-or-input"):
                for word in values.split("|"):
                    out.append(("--%s %s" % (name, word), ["--" + name, word], ""))
                continue
            if kind != "number" or not values:
                continue
            high, low = number_ends(values)
            ends = [("high", high)] + ([("low", low)] if (algo, "--" + name, "low") in costly else [])
            for end, v in ends:
                words = ["--%s=%s" % (name, v)]
                partner = pair_partner(name, table)
                if partner:
                    other, strict = partner
                    p_high, _ = number_ends(table[other][1])
                    pv = v
                    if float(p_high) > float(v):
                        pv = repr(float(v) + 1) if strict else p_high
                    pv = str(int(float(pv))) if re.match(r"^-?\d+$", v) and float(pv).is_integer() else pv
                    words.append("--%s=%s" % (other, pv))
                out.append(("--%s at its %s end %s" % (name, end, v), words, end))
        jobs[algo] = out
    return jobs



# Words a row's end needs beside it to be taken at all, each for its reason;
# a regex of the row's name (without --) within the algo.
PARTNERS = [
    # The two heterozygosities are priors of one sum below 1.
    (".*", r"snp_heterozygosity", ["--indel_heterozygosity=0.0000001"]),
    (".*", r"indel_heterozygosity", ["--snp_heterozygosity=0.0000001"]),
    # split_size must stay above split_overlap; the mixes of a ploidy under
    # their cap.
    ("HybridStage1", r"split_overlap", ["--split_size=100001"]),
    ("HybridStage1", r"ploidy", ["--mk_max_hapcnt=4"]),
]
# Recipe words a row replaces: a cutoff given instead of a sensitivity.
REPLACES = {("ApplyVarCal", "vqslod_cutoff"): ["--sensitivity"]}
# Ends refused before any work by the algo's own rule, which costs nothing:
# the message each gives.
REFUSED = {
    ("Pardune", "disable_detector"): "sv and snv_indel detectors cannot be both disabled",
    ("Kestrane", "var_type"): "unknown variant type all",
    ("CoverageMetrics", "partition"): "readgroup cannot combine with the others",
    ("CoverageMetrics", "histogram_low"): "histogram_high value 500 is not an integer >= 1000001",
    ("ContaminationModel", "min_af"): "max_af 1 has to be larger than min_af 1",
    ("CNV", "kmax"): "the hybrid p-value of a segment needs nmin > 4 * kmax",
}
# Algos whose default run is too short beside the start for MIN_WORK, and
# why no larger input is at hand: their ratios take one start as the least
# work.
LOW_WORK = {
    "SVSolver": "its breakends fill the bundled reference's contigs (make_svsolver_testdata.py at its most fillers)",
}
# A heterozygosity whose priors over the ploidy's alternate counts sum past 1.
for _algo in ("Kestrane", "Vuzizavazi", "KestraneHP", "Convelder"):
    for _row in ("snp_heterozygosity", "indel_heterozygosity"):
        REFUSED[(_algo, _row)] = "Error: Invalid sum of priors"


def cpu_used():
    """CPU seconds of this process and of the children it waited for."""
    return sum(u.ru_utime + u.ru_stime for u in (resource.getrusage(resource.RUSAGE_SELF),
                                                 resource.getrusage(resource.RUSAGE_CHILDREN)))


def default_work(default, start):
    """A default run's CPU seconds beyond the start: one start at least."""
    return max(default[2] - start, start)


def judged(run, default, start):
    """("within", ""), ("refused", why) for a run that stopped at its words
    (exit 1 at about the cost of a start, before its walk ended) or
    ("costly", why) of a row's run against the default run of its recipe,
    each a measured_run() answer; start: the driver's start in CPU seconds."""
    status, err, cpu, peak = run
    work = default_work(default, start)
    ratio = (cpu - start) / work
    advice = "bound the row, or mark it costly and say what it costs in its help"
    if status == 1 and "progress 100%" not in err and cpu - start < work / 2:
        return "refused", err[-1500:]
    if status is None:
        return "costly", "no end in %d s of the clock: %s" % (WALL_BACKSTOP, err[-2000:])
    # SIGXCPU ends the run, or the driver's handler of it does.
    if status in (-signal.SIGXCPU, 128 + signal.SIGXCPU):
        return "costly", "killed at %.2f s of CPU, past %d times the default run's %.3f s beyond the start of " \
                         "%.3f s: %s" % (cpu, RATIO, work, start, advice)
    if status != 0 and "progress 100%" not in err:
        return "costly", "exit %d before the end of its walk: %s" % (status, err[-3000:])
    if e2e_util.SANITIZERS:
        return "within", ""
    if ratio > RATIO:
        return "costly", "%.3f s of CPU against %.3f s by default (start %.3f s), %.1f times the work: %s" % (
            cpu, default[2], start, ratio, advice)
    if peak > RATIO * default[3]:
        return "costly", "%d MB at its peak against %d MB by default: %s" % (peak >> 20, default[3] >> 20, advice)
    return "within", ""


def partner_words(algo, name):
    words = []
    for a, n, w in PARTNERS:
        if re.fullmatch(a, algo) and re.fullmatch(n, name):
            words += w
    return words


def copied_reads(bam, path, copies, sample=None):
    """The reads of bam `copies` times over in path, each copy's names its
    own and every pair with a UMI (RX) of its name; with sample, under that
    sample's name: a deeper input of the same loci, or another sample."""
    text = subprocess.run([e2e_util.SAMTOOLS, "view", "-h", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
    lines = []
    for line in text.splitlines():
        if line.startswith("@"):
            lines.append(re.sub(r"\tSM:[^\t]*", "\tSM:" + sample, line) if sample else line)
            continue
        f = line.split("\t")
        for k in range(copies):
            name = "%s_%d" % (f[0], k)
            umi = "".join("ACGT"[b & 3] for b in hashlib.sha1(name.encode()).digest()[:8])
            lines.append("\t".join([name] + f[1:] + ["RX:Z:" + umi]))
    sam = path[:-4] + ".sam"
    e2e_util.write_file(sam, "\n".join(lines) + "\n")
    out = e2e_util.sort_and_index(sam, path, quiet=True)
    os.remove(sam)
    return out


def shifted_records(vcf, path, step, contigs):
    """The records of a plain VCF again at every step bases of the contigs
    ([(name, length)]) that leave room for them: many records of the same
    kinds, for an algo whose default run reads them in no time."""
    with open(vcf) as f:
        lines = f.read().splitlines()
    header = [l for l in lines if l.startswith("#")]
    records = [l.split("\t") for l in lines if l and not l.startswith("#")]
    span = max(int(r[1]) for r in records) + 10
    out = []
    for contig, length in contigs:
        for offset in range(0, length - span, step):
            out += ["\t".join([contig, str(int(r[1]) + offset)] + r[2:]) for r in records]
    return e2e_util.indexed_vcf(path, "\n".join(header + out) + "\n")


@need(DRIVER, "the driver (QV_DRIVER)")
@need(os.path.exists(e2e_util.RUSAGE_RUN), "rusage_run, built beside the e2e scratch folder")
@need(e2e_util.SAMTOOLS and e2e_util.BGZIP and e2e_util.TABIX, "samtools, bgzip and tabix")
@need(options_unused.HAVE_FIXTURE_MAKERS, "numpy and xgboost")
class RowCostsSweep(ScratchTestCase):
    scratch_prefix = "e2e_row_costs_"
    start_cpu = None
    default_runs = {}  # (algo, recipe): the sweep's default runs, measured_run() answers

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.began, cls.cpu_began = time.monotonic(), cpu_used()
        d = cls.tmp
        cls.deep = copied_reads(BAM, os.path.join(d, "deep.bam"), 3)
        cls.hifi = e2e_util.shared_fixture("hifi_stutter", os.path.join(TESTDATA, "make_hifi_repeats.py"),
                                           ["stutter"])
        cls.hifi_deep = copied_reads(os.path.join(cls.hifi, "stutter.bam"), os.path.join(d, "hifi.bam"), 3)
        cls.rna = copied_reads(os.path.join(TESTDATA, "rna.bam"), os.path.join(d, "rna.bam"), 3)
        # A joint call set of three samples of the sample's reads.
        cls.gvcfs = []
        for k in range(3):
            reads = copied_reads(BAM, os.path.join(d, "s%d.bam" % k), 1, sample="S%d" % k)
            gvcf = os.path.join(d, "s%d.g.vcf.gz" % k)
            rc, err = e2e_util.run(DRIVER, ["-r", REF, "-i", reads, "--algo", "Vuzizavazi", "--emit_mode", "gvcf",
                                            gvcf])
            assert rc == 0, err
            cls.gvcfs.append(gvcf)
        # The somatic filter's fixture at every kilobase of the reference.
        rod = os.path.join(TESTDATA, "rodoriro")
        cls.somatic = shifted_records(os.path.join(rod, "calls.vcf"), os.path.join(d, "somatic.vcf"), 1000,
                                      algo_runs.read_fasta_lengths(REF))
        shutil.copy(os.path.join(rod, "calls.vcf.stats"), cls.somatic + ".stats")
        options_unused.ReadOptionsUnused.setUpClass()
        cls.unused = options_unused.ReadOptionsUnused("run")
        cls.no_reads = {c[0]: c[1] for c in cls.unused.cases()}
        cls.runs = algo_runs.Runs(os.path.join(d, "runs"))
        cls.long = e2e_util.shared_fixture("longread_sv", os.path.join(TESTDATA, "make_longread_sv.py"))
        cls.cnv_bed = e2e_util.write_file(os.path.join(d, "cnv.bed"), "".join(
            "%s\t%d\t%d\t%s_%d\n" % (c, p, p + 500, c, p) for c, n in algo_runs.read_fasta_lengths(REF)
            for p in range(1000, n - 1000, 2000)))
        tn = os.path.join(d, "tncnv")
        os.makedirs(tn)
        # The costly rows' sweep's input: a run of under a second, and each
        # of its rows' runs as long or up to RATIO times longer.
        cls.tncnv = tncnv_fixture.sparse_three_segment_inputs(tn)

    @classmethod
    def tearDownClass(cls):
        options_unused.ReadOptionsUnused.tearDownClass()
        super().tearDownClass()

    @classmethod
    def start(cls):
        """The driver's start in CPU seconds, measured once for the tests."""
        if cls.start_cpu is None:
            cls.start_cpu = e2e_util.driver_start(cls.tmp)
        return cls.start_cpu

    def read_recipe(self, algo, ref, reads, interval=None, extra=(), out="out.vcf.gz"):
        """A recipe of a read algo: the sweeps' words for it (algo_runs)."""
        def words(folder):
            w, own = self.runs.words(algo, folder, ref, reads)
            args = ["-r", ref] + [x for r in reads for x in ("-i", r)]
            args += ["--interval", interval] if interval else []
            return args + w[:2] + list(extra) + w[2:] + ([] if own else [os.path.join(folder, out)])
        return words

    def recipes(self):
        """{algo: [(name, words(folder))]}: the runs each row is measured on;
        the row's words follow the algo's name."""
        deep, sample = [self.deep], [BAM]
        rr = self.read_recipe
        r = {}
        for algo, words in self.no_reads.items():
            r[algo] = [("fixture", lambda folder, w=words: ["-r", REF] + w(folder))]
        r["Convelder"] = [("gvcfs", lambda folder: ["-r", REF, "--algo", "Convelder"] + [
            w for g in self.gvcfs for w in ("-v", g)] + [os.path.join(folder, "joint.vcf.gz")])]
        r["ROdoriro"] = [("calls", lambda folder: ["-r", REF, "--algo", "ROdoriro", "-v", self.somatic,
                                                   "--tumor_sample", "T", os.path.join(folder, "filtered.vcf.gz")])]
        # Callers and the costlier read algos: the sample's first contig, or
        # a piece of it, where the default run still does about eight
        # starts' worth of work or more (four times MIN_WORK: a loaded
        # machine's start is not steady).
        for algo in ("Kestrane", "Vuzizavazi", "TNsnv", "GeneEditEvaluator", "HybridStage2", "HybridStage3",
                     "QualCal"):
            r[algo] = [("chr1", rr(algo, REF, sample, interval="chr1"))]
        # OrientationBias on the whole sample: on chr1 its default run does
        # under five starts' worth.
        r["OrientationBias"] = [("sample", rr("OrientationBias", REF, sample))]
        # DIze at three times the sample's depth: on the sample its default
        # run does under two starts' worth.
        r["DIze"] = [("deep", rr("DIze", REF, deep, extra=["--tumor_sample", algo_runs.SAMPLE]))]
        # The somatic callers of many rows: 12 kb of the first contig.
        # Pardune on the whole first contig: its prune factor's high end
        # costs the same 0.7 s on any stretch, which on 8 kb came near the
        # ratio by the default run's smallness alone.
        r["Pardune"] = [("chr1", rr("Pardune", REF, sample, interval="chr1"))]
        for algo in ("Trevasin", "Trevasin2"):
            r[algo] = [("chr1_12kb", rr(algo, REF, sample, interval="chr1:1-12000"))]
        r["Pardune2"] = [("chr1_12kb", rr("Pardune2", REF, sample, interval="chr1:1-12000",
                                          extra=["--tumor_sample", algo_runs.SAMPLE]))]
        r["Genotyper"] = [("chr1", rr("Genotyper", REF, sample, interval="chr1"))]
        r["HybridStage1"] = [("chr1", rr("HybridStage1", REF, sample, interval="chr1:1-6000"))]
        r["WgsMetricsAlgo"] = [("chr1", rr("WgsMetricsAlgo", REF, sample, interval="chr1:1-6000"))]
        r["Realigner"] = [("sample", rr("Realigner", REF, sample, out="out.bam"))]
        # The algos whose run on the sample is short: three times its depth.
        for algo in ("BaseDistributionByCycle", "InsertSizeMetricAlgo", "QualityYield", "Mirrowen", "HsMetricAlgo",
                     "ContaminationAssessment", "ContaminationModel", "CoverageMetrics", "SequenceArtifactMetricsAlgo",
                     "VariantPhaser", "GCBias"):
            r[algo] = [("deep", rr(algo, REF, deep))]
        # Enough targets to call on when none is split.
        r["CNV"] = [("deep", lambda folder: ["-r", REF, "-i", self.deep, "--algo", "CNV", "--target", self.cnv_bed,
                                             "--create_coverage", os.path.join(folder, "coverage.tsv")])]
        r["LocusCollector"] = [("deep", rr("LocusCollector", REF, deep)),
                               ("umi", rr("LocusCollector", REF, deep, extra=["--umi_tag", "RX"]))]
        r["Dedup"] = [("deep", rr("Dedup", REF, deep)),
                      ("score_info", lambda folder: ["-r", REF, "-i", self.deep, "--algo", "Dedup", "--fun",
                                                     "score_info", "--umi_tag", "RX",
                                                     os.path.join(folder, "score.txt.gz")])]
        rna_ref = os.path.join(TESTDATA, "rna_ref.fa")
        r["RNASplitReadsAtJunction"] = [("rna", rr("RNASplitReadsAtJunction", rna_ref, [self.rna], out="out.bam"))]
        hifi_ref, hifi = os.path.join(self.hifi, "ref.fa"), self.hifi_deep
        r["KestraneHP"] = [("hifi", rr("KestraneHP", hifi_ref, [hifi]))]
        r["RepeatModel"] = [("hifi", rr("RepeatModel", hifi_ref, [hifi], extra=["--max_repeat_unit_size", "3"],
                                        out="model.txt"))]
        long_ref, long_bam = os.path.join(self.long, "ref.fa"), os.path.join(self.long, "hifi.bam")
        # The signature stage: the clustering stage's run is too short to
        # measure (about one start of the driver on the whole genome).
        r["LongReadSV"] = [("signatures", rr("LongReadSV", long_ref, [long_bam], interval="chr1:1-600000"))]
        fx = self.tncnv
        r["TNcnv"] = [("segments", lambda folder: [
            "-r", fx["ref"], "--interval", fx["bed"], "--algo", "TNcnv", "--tumor_sample", "T", "--normal_sample", "N",
            "--tan_normal", fx["tn"], "--cnv", fx["cnv"], "--tumor_het", fx["het"], os.path.join(folder, "out")])]
        return r

    def attempt(self, tag, words_of, row_words=(), drop=(), cpu_limit=None):
        """measured_run() of a recipe's run with the row's words after the algo's
        name (and without the recipe's options in drop, each with its
        value), in a folder of its own, removed after: a costly end may
        write much."""
        folder = self.path(tag)
        os.makedirs(folder)
        try:
            args = words_of(folder)
            for opt in drop:
                i = args.index(opt)
                del args[i:i + 2]
            at = args.index("--algo") + 2
            return e2e_util.measured_run(args[:at] + list(row_words) + args[at:], folder, cpu_limit, WALL_BACKSTOP)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_every_tuning_row_costs_within_the_ratio_or_says_so(self):
        rows = e2e_util.option_rows()
        rc, out, err = e2e_util.run(DRIVER, ["--help", "_costly_rows"], with_stdout=True)
        self.assertEqual(rc, 0, err)
        costly = {tuple(line.split("\t")) for line in out.splitlines()}
        jobs = sweep_jobs(rows, costly)
        recipes = self.recipes()
        # The algos of tuning rows and of list rows.
        tuning = sorted({algo for algo, _, _, values, use, _ in rows if use == "tuning" or list_items(values)})
        # Every such algo has a run here.
        self.assertEqual([a for a in tuning if a not in recipes], [])
        pool = concurrent.futures.ThreadPoolExecutor(workers())
        start_cpu = self.start()
        runs = [(algo, name, words) for algo in tuning for name, words in recipes[algo]]

        defaults = {}
        for (algo, name, words), m in zip(runs, pool.map(
                lambda r: self.attempt("default_%s_%s" % r[:2], lambda f, w=r[2]: ["-t", "1"] + w(f)), runs)):
            with self.subTest(algo=algo, recipe=name, run="default"):
                self.assertEqual(m[0], 0, m[1][-3000:])
                # Work enough beside the start for a ratio of RATIO to be
                # one of the row, not of noise.
                # (A sanitizer's start is its own: no ratio is judged there.)
                if algo not in LOW_WORK and not e2e_util.SANITIZERS:
                    self.assertGreaterEqual(m[2] - start_cpu, MIN_WORK * start_cpu,
                                            "%.3f s of CPU against a start of %.3f s: give the default run more to do"
                                            % (m[2], start_cpu))
                defaults[(algo, name)] = m
        type(self).default_runs = defaults
        # The rows, each on every run of its algo.
        todo = []
        for algo, name, words in runs:
            if (algo, name) not in defaults:
                continue
            d = defaults[(algo, name)]
            limit = None if e2e_util.SANITIZERS else start_cpu + RATIO * default_work(d, start_cpu) * 1.1
            for label, row_words, end in jobs.get(algo, []):
                option = row_words[0].split("=")[0][2:]
                if end and (algo, "--" + option, end) in costly:
                    continue  # judged with the algo's other costly ends
                todo.append((algo, name, label, option, row_words + partner_words(algo, option),
                             REPLACES.get((algo, option), []), words, limit))
        results = list(pool.map(lambda j: self.attempt("row%d" % j[0], lambda f, w=j[1][6]: ["-t", "1"] + w(f),
                                                        j[1][4], j[1][5], j[1][7]), enumerate(todo)))
        pool.shutdown()
        taken = {}
        worst = []
        for (algo, name, label, option, row_words, _, _, limit), m in zip(todo, results):
            d = defaults[(algo, name)]
            worst.append(((m[2] - start_cpu) / default_work(d, start_cpu), m[3] / d[3], algo, name, label))
            refused = REFUSED.get((algo, option))
            if m[0] != 0 and refused and refused in m[1]:
                taken[(algo, label)] = True
                continue
            verdict, why = judged(m, d, start_cpu)
            # A run refused at its words judges nothing of the row; one of
            # the algo's other runs may take it (a mode of its own).
            if verdict == "refused":
                if not taken.get((algo, label)):
                    taken[(algo, label)] = why
                continue
            taken[(algo, label)] = True
            with self.subTest(algo=algo, recipe=name, row=label):
                self.assertEqual(verdict, "within", why)
        for (algo, label), ok in sorted(taken.items()):
            with self.subTest(algo=algo, row=label):
                self.assertIs(ok, True, "no run of %s took the row's words: %s" % (algo, ok))
        self.assertGreater(len(taken), 500)
        least = min((m[2] - start_cpu, algo) for (algo, _), m in defaults.items())
        print("rows measured: %d runs, the costliest %s; the least default run %.3f s of CPU beyond a start of "
              "%.4f s (%s); the sweep with its inputs took %.0f s of CPU in %.0f s" % (
                  len(todo), ", ".join("%s %s %s x%.1f time x%.1f memory" % (a, n, l, t, m) for t, m, a, n, l in
                                       sorted(worst, reverse=True)[:5]),
                  least[0], start_cpu, least[1], cpu_used() - self.cpu_began, time.monotonic() - self.began),
              file=sys.stderr)
        if e2e_util.SANITIZERS:
            print("under the sanitizers %s no ratio is judged: each run's exit and its taking the row's words are"
                  % e2e_util.SANITIZERS, file=sys.stderr)
    @unittest.skipIf(e2e_util.SANITIZERS, "the time a sanitizer takes is its own: no ratio is judged under one")
    def test_the_judge_on_runs_it_must_tell_apart(self):
        # Kestrane's region extension and zero pruning together cost some
        # 300 times the default run on the first contig: as one unmarked row's
        # words they are killed at the bound; one threshold is within it,
        # and a value past a row's range stops at the words.
        start = self.start()
        name, words = self.recipes()["Kestrane"][0]
        # The sweep's own default run where it ran (the same words).
        default = self.default_runs.get(("Kestrane", name)) or self.attempt(
            "judge_default", lambda f: ["-t", "1"] + words(f))
        self.assertEqual(default[0], 0, default[1][-2000:])
        limit = start + RATIO * default_work(default, start) * 1.1
        cases = [(["--region_extension=1000", "--prune_factor=0"], "costly", "killed at"),
                 (["--min_base_qual=30"], "within", ""), (["--ploidy=33"], "refused", "--ploidy value 33")]
        for k, (row, verdict, why) in enumerate(cases):
            with self.subTest(row=row):
                m = self.attempt("judge%d" % k, lambda f: ["-t", "1"] + words(f), row, (), limit)
                got = judged(m, default, start)
                self.assertEqual(got[0], verdict, got[1])
                self.assertIn(why, got[1])


class EndsOfRows(unittest.TestCase):
    def test_ends_and_lists(self):
        cases = [("[0,1000]", ("1000", "0")), ("-1|[1,4096]", ("4096", "-1")), ("0|1|2", ("2", "0")),
                 ("[0,)", (INT_MAX, "0")), ("[,]", (INT_MAX, "-" + INT_MAX)), ("(0,1)", ("0.999999", "1e-06"))]
        for values, want in cases:
            with self.subTest(values=values):
                self.assertEqual(number_ends(values), want)
        self.assertEqual(list_items("list<=4:[10,1000]"), "10,11,12,13")
        self.assertEqual(list_items("list<=2:a|b|c"), "a,b")
        self.assertIsNone(list_items("list:[1,10]"))


if __name__ == "__main__":
    unittest.main()
