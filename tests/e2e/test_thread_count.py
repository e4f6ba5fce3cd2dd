"""The threads a run makes follow -t, not the CPUs the machine offers nor a
setting: every algo `driver --help algo` lists (and the evaluators it
documents) runs at -t 1, and each step's count is the driver's own threads
plus what its algos state (STATED, each with its reason): on one CPU, on
several, and under a view of the machine that claims many CPUs (a mount
namespace over /proc/cpuinfo and /sys/devices/system/cpu/online, which
sysconf reads; the driver itself asks only the affinity mask, which
taskset varies, and thread_symbols holds that no other module asks the
system). Every setting of the settings table (`driver --help _settings`)
whose meaning says it starts threads or sizes a pool is set high on the
steps that read and write CRAM and BAM: the count stays that of -t. A
caller makes more at -t 4. The algos run in a few steps, the algos of a
step together in one run, a later step on what an earlier one wrote (a
model trained, a score table, a haplotype BAM, the parts of sharded runs,
which a step merges); each algo alone is run only to name the one that
differs. An algo no step runs is on a short list with its reason.

Threads are counted by strace (every clone of a thread); where the machine
lets no process trace another, by sampling the kernel's count of the run's
threads (the Threads: line of /proc/PID/status) every millisecond, whose
peak must not pass the stated count plus the main thread: never skipped.
A planted fault (QUORVANE_TEST_ALGO_THREADS: four threads an algo starts at
-t 1) is caught both ways."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

import e2e_util as u

sys.path.insert(0, os.path.join(u.REPO, "scripts"))
from guide_inputs import (hifi_fixture, link, population_vcf, sample_inputs, setup_cnv,  # noqa: E402
                          sv_inputs)

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
STRACE = shutil.which("strace")
TASKSET = shutil.which("taskset")
try:
    # numpy (and xgboost for the DNA model's judge) draw the model call sets.
    import numpy  # noqa: F401
    import xgboost  # noqa: F401
    HAVE_FIXTURE_MAKERS = True
except ImportError:
    HAVE_FIXTURE_MAKERS = False
if HAVE_FIXTURE_MAKERS:
    import cnv_model_fixture
    import convelder_cohort
    import dna_model_fixture
    import tn_model_fixture
    import tncnv_fixture
    import vqsr_fixture
    from test_readme_examples import setup_contamination_assessment, setup_hs, setup_rodoriro

TUMOR = ["--tumor_sample", "SAMPLE"]
# Read algos that run on the sample with the reference and reads alone: an
# output name and the options each cannot do without.
READ_ALGOS = [("Genotyper", ["gt.vcf.gz"]), ("Vuzizavazi", ["vz.vcf.gz"]), ("Kestrane", ["ks.vcf.gz"]),
              ("AlignmentStat", ["as.txt"]), ("QualCal", ["qc.table"]), ("ReadWriter", ["rw.bam"]),
              ("BaseDistributionByCycle", ["bd.txt"]), ("MeanQualityByCycle", ["mq.txt"]),
              ("QualDistribution", ["qd.txt"]), ("QualityYield", ["qy.txt"]), ("WgsMetricsAlgo", ["wgs.txt"]),
              ("CoverageMetrics", ["cov.txt"]), ("SequenceArtifactMetricsAlgo", ["sa.txt"]),
              ("InsertSizeMetricAlgo", ["is.txt"]), ("GCBias", ["--summary", "gc_summary.txt", "gc.txt"]),
              ("LocusCollector", ["score.txt.gz"]), ("Realigner", ["ra.bam"]),
              ("RNASplitReadsAtJunction", ["rna.bam"]), ("DIze", TUMOR + ["dz.vcf.gz"]),
              ("TNsnv", TUMOR + ["tn.vcf.gz"]), ("Trevasin", TUMOR + ["tv.vcf.gz"]),
              ("Trevasin2", TUMOR + ["tv2.vcf.gz"]), ("Pardune", TUMOR + ["pd.vcf.gz"])]

VARCAL_RESOURCES = ["--resource", "vq/truth.vcf.gz", "--resource_param",
                    "truth,known=false,training=true,truth=true,prior=15", "--resource", "vq/known.vcf.gz",
                    "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2"]

# Algos that merge the partial outputs of sharded runs: the options each
# cannot do without, its output name and the name of the part its merge
# reads ({} standing for the part).
SHARDED = [("Genotyper", [], "gt{}.vcf.gz"), ("Vuzizavazi", [], "vz{}.vcf.gz"), ("Kestrane", [], "ks{}.vcf.gz"),
           ("QualCal", [], "qc{}"), ("TNsnv", TUMOR, "tn{}"), ("Trevasin2", TUMOR, "tv{}.vcf.gz"),
           ("OrientationBias", TUMOR, "ob{}"), ("ContaminationModel", ["-v", "pop.vcf.gz"] + TUMOR, "cm{}")]
SHARDED = [(a, o, out, out) for a, o, out in SHARDED] + [
    ("Dedup", ["--score_info", "score.txt.gz", "--metrics", "dd{}"], "dd{}.bam", "dd{}")]


def shard_part(part):
    return [(algo, [w.format(part) for w in options + [out]]) for algo, options, out, _ in SHARDED]


def merges():
    return [(algo, ["--merge", "merged_" + part.format("")] + [part.format(k) for k in "12"])
            for algo, _, _, part in SHARDED]


# (step, the driver's words before the first --algo, [(algo, its words)]).
# Names are of the inputs folder (linked into each run's folder) or of files
# an earlier step wrote. A step's algos run together; each step runs once on
# one CPU and once on several.
STEPS = [
    ("model stencils", [], [
        ("TNModelTrain", ["--param", "tn/stencil.json", "tn_stencil.model"]),
        ("CNVModelTrain", ["--param", "cnvm/stencil.json", "cnv_stencil.model"]),
        ("DNAModelTrain", ["--param", "dna/param.json", "dna_stencil.model"]),
        ("KestraneHP", ["--model_param", "mirrowen_param.json", "--repeat_model", "empty.txt", "mirrowen.model"]),
    ]),
    ("sample", ["-r", "ref.fa", "-i", "in.bam"], READ_ALGOS + [
        ("HsMetricAlgo", ["--targets_list", "hs/t.bed", "--baits_list", "hs/b.interval_list", "hs.txt"]),
        ("OrientationBias", TUMOR + ["priors.tsv"]),
        ("ContaminationModel", ["-v", "pop.vcf.gz"] + TUMOR + ["contamination.tsv"]),
        ("ContaminationAssessment", ["--pop_vcf", "ca/pop.vcf.gz", "--genotype_vcf", "ca/gt.vcf.gz",
                                     "assessment.txt"]),
        ("VariantPhaser", ["--vcf", "truth.vcf.gz", "phased.vcf.gz"]),
        ("GeneEditEvaluator", ["--treated_sample", "SAMPLE", "--target_list", "cnv/targets.bed", "edits"]),
        ("CNV", ["--target", "cnv/targets.bed", "--create_coverage", "cnv_cov.tsv"]),
        ("CNV", ["--coverage", "cnv/normals.tsv", "--create_pon", "pon.h5"]),
        ("Mirrowen", ["--model", "mirrowen.model", "--target", "cnv/targets.bed", "mirrowen.vcf.gz"]),
        ("LongReadSV", ["--stage", "0", "--signature", "sig.txt", "lrsv0.vcf"]),
        ("LongReadSV", ["--train_param", "sv_train.json", "sv.model"]),
        ("HybridStage1", ["--hap_bam", "hap.bam", "--hap_bed", "hap.bed", "pieces.fq"]),
        ("HybridStage3", ["hybrid3.bam"]),
        ("CollectVCMetrics", ["-v", "truth.vcf.gz", "-d", "truth.vcf.gz", "vcm"]),
        ("VariantEvaluator", ["--eval", "truth.vcf.gz", "--comp", "truth.vcf.gz", "eval.txt"]),
        ("ROdoriro", ["-v", "rod/calls.vcf.gz", "--tumor_sample", "T", "rodoriro.vcf.gz"]),
        ("SVSolver", ["--vcf", "breakends.vcf.gz", "solved.vcf.gz"]),
        ("Convelder", ["-v", "cohort/A.g.vcf.gz", "-v", "cohort/B.g.vcf.gz", "-v", "cohort/C.g.vcf.gz",
                       "-v", "cohort/D.g.vcf.gz", "joint.vcf.gz"]),
        ("VarCal", ["--vcf", "vq/calls.vcf.gz", "--var_type", "BOTH"] + VARCAL_RESOURCES +
         ["--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--tranches_file", "vq.tranches",
          "vq.recal.vcf.gz"]),
        ("TNModelTrain", ["-v", "tn/calls.vcf.gz", "-t", "tn/truth.vcf.gz", "-m", "tn_stencil.model",
                          "-h", "tn/hyper.json", "--holdout", "chr2", "tn.model"]),
        ("CNVModelTrain", ["-v", "cnvm/segs.vcf.gz", "-m", "cnv_stencil.model", "-h", "cnvm/hyper.json",
                           "--holdout", "chr2", "cnv.model"]),
        ("DNAModelTrain", ["-v", "dna/labelled.vcf.gz", "-m", "dna_stencil.model", "-h", "dna/hyper.json",
                           "--holdout", "chr2", "dna.model"]),
    ]),
    ("repeat reads", ["-r", "stutter/ref.fa", "-i", "stutter/stutter.bam"], [
        ("RepeatModel", ["repeat_model.txt"]),
    ]),
    ("on the outputs before", ["-r", "ref.fa", "-i", "in.bam"], [
        ("Dedup", ["--score_info", "score.txt.gz", "--metrics", "dedup.txt", "dedup.bam"]),
        ("KestraneHP", ["--repeat_model", "repeat_model.txt", "hp.vcf.gz"]),
        ("LongReadSV", ["--model", "sv.model", "lrsv.vcf.gz"]),
        # The caller scoring its calls with the model as it writes them.
        ("Kestrane", ["--model", "dna.model", "ks_scored.vcf.gz"]),
    ]),
    ("on the outputs before, without reads", ["-r", "ref.fa"], [
        ("ApplyVarCal", ["--vcf", "vq/calls.vcf.gz", "--var_type", "BOTH", "--recal", "vq.recal.vcf.gz",
                         "--tranches_file", "vq.tranches", "--sensitivity", "99.0", "applied.vcf.gz"]),
        ("TNModelApply", ["-m", "tn.model", "-v", "tn/calls.vcf.gz", "tn_scored.vcf.gz"]),
        ("CNVModelApply", ["-m", "cnv.model", "-v", "cnvm/segs.vcf.gz", "cnv_scored.vcf.gz"]),
        ("DNAModelApply", ["-m", "dna.model", "-v", "dna/calls.vcf.gz", "dna_scored.vcf.gz"]),
        ("LongReadSV", ["--stage", "1", "--signature", "sig.txt", "--candidate", "cand.txt", "lrsv1.vcf"]),
        ("CNV", ["--coverage", "cnv/case.tsv", "--pon", "pon.h5", "calls.seg"]),
    ]),
    ("shard 1", ["-r", "ref.fa", "-i", "in.bam", "--shard", "chr1"], shard_part("1")),
    ("shards 2", ["-r", "ref.fa", "-i", "in.bam", "--shard", "chr2", "--shard", "chr3", "--shard", "NO_COOR"],
     shard_part("2")),
    ("merges", [], merges()),
    ("haplotype reads", ["-r", "ref.fa", "-i", "hap.bam"], [
        ("HybridStage2", ["--hap_bed", "hap.bed", "--all_bed", "ranges.bed", "--unmap_bam", "unmap.bam",
                          "--alt_bam", "alt.bam"]),
    ]),
    # The sparse panel (every third target, a quarter of the het sites):
    # the fit runs all its stages in a third of the time.
    ("copy-number segments", ["-r", "tncnv/ref.fa", "--interval", "tncnv/some.bed"], [
        ("TNcnv", ["--tumor_sample", "T", "--normal_sample", "N", "--tan_normal", "tncnv/T.tn.tsv",
                   "--cnv", "tncnv/T.seg", "--tumor_het", "tncnv/some.het", "tncnv_out"]),
    ]),
]

# Algos no step runs, and why.
NOT_RUN = {}


def usable_cpus():
    return sorted(os.sched_getaffinity(0))


def driver_own(driver_words):
    """The driver's own threads at -t 1 beside the main thread: the pool's one
    worker and the signal watcher, and the merger of a run that walks the
    genome (one given a reference or reads; a run given neither only starts
    and finishes its algos)."""
    return 2 + (1 if "-r" in driver_words or "-i" in driver_words else 0)


def writes_bam(words):
    return bool(words) and words[-1].endswith(".bam")


WRITER = ("the parallel BAM writer's file thread: the shards' compressed bytes are written in order on one "
          "thread of its own, so that the merger only hands buffers over")
SORT = ("its output's external sort: each contig group's merge of the sorted runs reads them ahead on one "
        "background thread of the record stream (two groups on the sample; the groups run as pool tasks, "
        "so at most -t at once)")
# Threads an algo starts at -t 1 beyond the driver's own, each a pipeline
# stage of a writer or reader, with the reason: algo -> [(runs it applies
# to, count, reason)]. Every other thread is work on the pool, within -t.
STATED = {
    "ReadWriter": [(writes_bam, 1, WRITER)],
    "Realigner": [(writes_bam, 1, WRITER)],
    "RNASplitReadsAtJunction": [(writes_bam, 1, WRITER)],
    "Dedup": [(writes_bam, 1, WRITER)],
    "DIze": [(lambda words: True, 2, SORT)],
    "Pardune": [(lambda words: True, 2, SORT)],
}


def stated(driver_words, algos):
    return driver_own(driver_words) + sum(n for algo, words in algos for applies, n, _ in STATED.get(algo, [])
                                          if applies(words))


# A CRAM written, then read, at -t 1: the runs the reference provider's
# loaders serve.
CRAM_STEPS = [
    ("CRAM written", ["-r", "ref.fa", "-i", "in.bam"], [("ReadWriter", ["rw.cram"])]),
    ("CRAM read", ["-r", "ref.fa", "-i", "rw.cram"], [("QualityYield", ["qy_cram.txt"]),
                                                      ("ReadWriter", ["rw_again.bam"])]),
]
# A settings row that starts threads or sizes a pool says so in its meaning;
# the booster library's waiting threads are its own (started by no setting).
THREAD_WORDS = re.compile(r"\b(?:threads?|pool|workers?)\b")
HIGH = "100000"


def thread_settings():
    """The settings table's rows whose meaning says they start threads or
    size a pool, with a number or no default: {name: meaning}."""
    p = subprocess.run([u.DRIVER, "--help", "_settings"], capture_output=True, text=True, env=u.clean_env())
    rows = [line.split("\t", 3) for line in p.stdout.splitlines() if line.count("\t") >= 3]
    assert len(rows) > 50, p.stdout + p.stderr
    return {name: meaning for name, default, _, meaning in rows
            if THREAD_WORDS.search(meaning) and "wait" not in meaning and re.fullmatch(r"-|[0-9]+", default)
            and not meaning.startswith("Test hook")}


def make_inputs(d):
    """The inputs every step reads, in folder d: the bundled sample and the
    call sets, tables and settings of the fixture makers."""
    sample_inputs(d)
    with open(os.path.join(TESTDATA, "truth.vcf")) as f:
        u.indexed_vcf(os.path.join(d, "truth.vcf"), f.read())
    link(d, os.path.join(TESTDATA, "svsolver_breakends.vcf.gz"), "breakends.vcf.gz")
    population_vcf(d)
    open(os.path.join(d, "empty.txt"), "w").close()
    u.write_file(os.path.join(d, "mirrowen_param.json"), '{"algo_name": "Mirrowen", "model_ID": "M1"}\n')

    def sub(name):
        os.makedirs(os.path.join(d, name))
        return os.path.join(d, name)
    setup_hs(sub("hs"))
    setup_contamination_assessment(sub("ca"))
    setup_rodoriro(sub("rod"))
    cohort = sub("cohort")
    paths, _ = convelder_cohort.write_cohort(convelder_cohort.ref_bases(), cohort)
    for s in convelder_cohort.SAMPLES:
        with open(paths[s]) as f:
            u.indexed_vcf(paths[s], f.read())
    vqsr_fixture.make(sub("vq"), REF, 3000)
    tn = sub("tn")
    tn_model_fixture.make(tn, REF, per_contig=(("chr1", 300), ("chr2", 200), ("chr3", 200)))
    tn_model_fixture.write_json(os.path.join(tn, "hyper.json"), tn_model_fixture.hyper_doc("20", "5"))
    tn_model_fixture.write_json(os.path.join(tn, "stencil.json"), tn_model_fixture.stencil_doc())
    cnvm = sub("cnvm")
    cnv_model_fixture.make(cnvm, REF)
    cnv_model_fixture.write_json(os.path.join(cnvm, "hyper.json"), cnv_model_fixture.hyper_doc("20", "5"))
    cnv_model_fixture.write_json(os.path.join(cnvm, "stencil.json"), cnv_model_fixture.stencil_doc())
    dna = sub("dna")
    u.indexed_vcf(os.path.join(dna, "calls.vcf"), dna_model_fixture.vcf_text(21, 2, False))
    u.indexed_vcf(os.path.join(dna, "labelled.vcf"), dna_model_fixture.with_labels(
        dna_model_fixture.vcf_text(21, 2, False), 21, 2))
    dna_model_fixture.write_json(os.path.join(dna, "hyper.json"), {
        "num_trees": 20, "early_stopping_round": 5, "learning_rate": 0.3, "num_leaves": 8})
    dna_model_fixture.write_json(os.path.join(dna, "param.json"), dna_model_fixture.param_doc({}))
    setup_cnv(sub("cnv"))
    tncnv_fixture.sparse_three_segment_inputs(sub("tncnv"))
    # The long-read SV training tables, named from the run's folder.
    sv_inputs(sub("sv"))
    with open(os.path.join(d, "sv", "p.json")) as f:
        doc = json.load(f)
    for key in ("train_data", "valid_data"):
        doc[key] = "sv/" + doc[key]
    u.write_file(os.path.join(d, "sv_train.json"), json.dumps(doc))
    # Reads that show repeat contexts often enough for a repeat model.
    os.symlink(hifi_fixture("stutter"), os.path.join(d, "stutter"))


@u.need(TASKSET, "taskset (util-linux)")
@u.need(HAVE_FIXTURE_MAKERS, "numpy and xgboost")
@u.need(u.BGZIP and u.TABIX and u.SAMTOOLS and u.BCFTOOLS, "samtools, bcftools, bgzip and tabix")
@u.need(shutil.which("pbsim") and shutil.which("minimap2"), "pbsim and minimap2 (the long-read fixtures)")
class ThreadCountTest(u.ScratchTestCase):
    scratch_prefix = "e2e_thread_count_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inputs = os.path.join(cls.tmp, "inputs")
        os.makedirs(cls.inputs)
        make_inputs(cls.inputs)
        # strace where the machine lets a process trace another.
        probe = subprocess.run([STRACE, "-f", "-qq", "-e", "trace=clone", "true"], capture_output=True) \
            if STRACE else None
        cls.traced = bool(probe and probe.returncode == 0)
        cls.view = cls.cpu_view(64)

    @classmethod
    def cpu_view(cls, n):
        """Words that run a command under a view of the machine with n CPUs
        (/proc/cpuinfo and the online list sysconf reads), or None where no
        mount namespace can be had (not root)."""
        folder = os.path.join(cls.tmp, "view")
        os.makedirs(folder)
        cpuinfo = u.write_file(os.path.join(folder, "cpuinfo"), "".join(
            "processor\t: %d\nmodel name\t: view\n\n" % i for i in range(n)))
        online = u.write_file(os.path.join(folder, "online"), "0-%d\n" % (n - 1))
        words = [shutil.which("unshare") or "unshare", "-m", "--propagation", "private", "sh", "-c",
                 'mount --bind "$1" /proc/cpuinfo && mount --bind "$2" /sys/devices/system/cpu/online && '
                 'shift 2 && exec "$@"', "sh", cpuinfo, online]
        p = subprocess.run(words + ["getconf", "_NPROCESSORS_ONLN"], capture_output=True, text=True)
        return words if p.returncode == 0 and p.stdout.strip() == str(n) else None

    def run_folder(self, name):
        """A folder for one CPU set's runs, the inputs linked into it."""
        folder = self.path(name)
        os.makedirs(folder)
        for n in os.listdir(self.inputs):
            os.symlink(os.path.join(self.inputs, n), os.path.join(folder, n))
        return folder

    def threads_made(self, folder, cpus, threads, driver_words, algos, env=None, sample=False, view=None):
        """Threads one run of algos [(name, words)] makes in folder on the
        CPUs given (a taskset list): the threads it clones (strace), or with
        sample (or where no process may trace another) the most it holds at
        once, the main thread among them."""
        args = [u.DRIVER, "-t", str(threads)] + list(driver_words)
        for algo, words in algos:
            args += ["--algo", algo] + list(words)
        prefix = [TASKSET, "-c", cpus] + (view or [])
        environment = u.clean_env(env)
        if sample or not self.traced:
            return self.sampled(prefix + args, environment, folder)
        trace = os.path.join(folder, "trace.txt")
        if u.SANITIZERS:
            # The leak checker cannot run under a tracer; this counts threads.
            environment["ASAN_OPTIONS"] = ":".join(filter(None, [environment.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        # Only the clones stop the traced run.
        p = subprocess.run(prefix + [STRACE, "-f", "-qq", "--seccomp-bpf", "-e", "trace=clone,clone3",
                                     "-o", trace] + args, capture_output=True, env=environment,
                           timeout=u.scaled(300), cwd=folder)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, "%s\n%s" % (" ".join(args), err[-3000:]))
        with open(trace) as f:
            return sum(1 for line in f if "CLONE_THREAD" in line)

    def sampled(self, words, env, folder):
        """The peak of the kernel's thread count of the run's driver."""
        with open(os.path.join(folder, "sampled.err"), "w+") as err:
            p = subprocess.Popen(words, stdout=subprocess.DEVNULL, stderr=err, env=env, cwd=folder)
            peak, driver, deadline = 0, None, time.monotonic() + u.scaled(300)
            while p.poll() is None and time.monotonic() < deadline:
                # The driver is the child, or the child's child under the view.
                if driver is None:
                    driver = self.driver_pid(p.pid)
                if driver is not None:
                    try:
                        with open("/proc/%d/status" % driver) as f:
                            for line in f:
                                if line.startswith("Threads:"):
                                    peak = max(peak, int(line.split()[1]))
                    except (OSError, ValueError):
                        pass
                time.sleep(0.001)
            if p.poll() is None:
                p.kill()
            p.wait()
            err.seek(0)
            self.assertEqual(p.returncode, 0, err.read()[-3000:])
        self.assertGreater(peak, 0, "the run ended before its threads were read")
        return peak

    @staticmethod
    def driver_pid(pid):
        """pid, or the first descendant of it, that runs the driver."""
        todo = [pid]
        while todo:
            q = todo.pop(0)
            try:
                if os.path.realpath("/proc/%d/exe" % q) == os.path.realpath(u.DRIVER):
                    return q
                with open("/proc/%d/task/%d/children" % (q, q)) as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                continue
        return None

    def step_fault(self, folder, cpus, step, driver_words, algos, env=None, sample=False, view=None, alone=True):
        """None when the step at -t 1 makes the threads its algos state, else
        what differs (naming the algo, run alone, when alone)."""
        got = self.threads_made(folder, cpus, 1, driver_words, algos, env, sample, view)
        sampling = sample or not self.traced
        want = stated(driver_words, algos)
        if (got <= want + 1) if sampling else got == want:
            return None
        named = []
        if alone and len(algos) > 1:
            for algo in algos:
                a = self.threads_made(folder, cpus, 1, driver_words, [algo], env, sample, view)
                b = stated(driver_words, [algo])
                if (a > b + 1) if sampling else a != b:
                    named.append("%s made %d (states %d)" % (algo[0], a, b))
        return "the %s run at -t 1 on CPUs %s%s %s %d threads where its algos state %d%s%s" % (
            step, cpus, " under a %d-CPU view" % 64 if view else "", "held at most" if sampling else "made", got,
            want, " (the main thread not counted)" if not sampling else "", ": " + "; ".join(named) if named else "")

    def test_every_algo_is_judged_or_listed(self):
        listed = set(u.help_algos())
        judged = {algo for _, _, algos in STEPS for algo, _ in algos}
        self.assertGreater(len(listed), 40, listed)
        self.assertEqual(sorted(listed - judged - set(NOT_RUN)), [], "algos neither run here nor listed with a reason")
        self.assertEqual(sorted(set(NOT_RUN) - listed), [], "listed but not offered by the driver")
        self.assertEqual(sorted(set(NOT_RUN) & judged), [], "listed but run")
        self.assertEqual(sorted(set(STATED) - judged), [], "stated but run by no step")
        for algo, rows in STATED.items():
            for _, n, why in rows:
                self.assertTrue(n > 0 and why.strip(), algo)

    def test_threads_follow_t_not_the_cpus(self):
        cpus = usable_cpus()
        one, many = str(cpus[0]), ",".join(str(c) for c in cpus[:8])
        # Every CPU-count source varied: the affinity mask (one CPU, several),
        # and the machine's view (cpuinfo, sysconf) where a namespace is had.
        sets = [(one, None)] + ([(many, None)] if len(cpus) > 1 else [])
        if self.view:
            sets.append((one, self.view))
        elif u.oracles_required() and os.getuid() == 0:
            self.fail("root, yet no mount namespace for a view of the CPUs")
        folders = [self.run_folder("cpus%d" % i) for i in range(len(sets))]
        judged = []
        for step, driver_words, algos in STEPS + CRAM_STEPS:
            # Each step on each CPU set; the next steps read what it wrote in
            # the same folder.
            for folder, (cpus_given, view) in zip(folders, sets):
                with self.subTest(step=step, cpus=cpus_given, view=bool(view)):
                    fault = self.step_fault(folder, cpus_given, step, driver_words, algos,
                                            view=view)
                    self.assertIsNone(fault, fault)
            judged += [a for a, _ in algos]
        print("judged %d algo runs in %d steps on %d CPU sets" % (len(judged), len(STEPS + CRAM_STEPS), len(sets)))
        # -t is what sizes the pool: more threads asked, more made.
        folder = folders[-1]
        sample = next(s for s in STEPS if s[0] == "sample")
        self.assertGreater(self.threads_made(folder, many, 4, sample[1], sample[2][:1]),
                           self.threads_made(folder, many, 1, sample[1], sample[2][:1]))

    def test_settings_that_start_threads_stay_within_t(self):
        settings = thread_settings()
        # The rows that asked for threads past -t before are among them.
        for name in ("cram_ref_preload", "rs_grp"):
            self.assertIn(name, settings)
        high = {name: HIGH for name in settings}
        folder = self.run_folder("settings")
        cpus = ",".join(str(c) for c in usable_cpus()[:8])
        reads = next(s for s in STEPS if s[0] == "sample")
        steps = CRAM_STEPS + [("sample reads", reads[1], READ_ALGOS[:6])]
        for step, driver_words, algos in steps:
            with self.subTest(step=step):
                fault = self.step_fault(folder, cpus, step, driver_words, algos, env=high, alone=False)
                if fault:
                    # Name the setting: each alone.
                    for name in settings:
                        if self.step_fault(folder, cpus, step, driver_words, algos, env={name: HIGH}, alone=False):
                            fault += "; %s=%s alone" % (name, HIGH)
                self.assertIsNone(fault, fault)

    def test_a_planted_algo_thread_is_caught(self):
        # Four threads an algo starts at -t 1, past -t: caught by the trace
        # and by the sampler alike, and named by the algo that started them
        # (the hook starts them for each algo of the run).
        folder = self.run_folder("planted")
        cpus = str(usable_cpus()[0])
        step, driver_words, algos = CRAM_STEPS[0]
        planted = {"QUORVANE_TEST_ALGO_THREADS": "4"}
        for sample in ([False, True] if self.traced else [True]):
            with self.subTest(sample=sample):
                self.assertIsNone(self.step_fault(folder, cpus, step, driver_words, algos, sample=sample))
                fault = self.step_fault(folder, cpus, step, driver_words, algos, env=planted, sample=sample)
                self.assertIsNotNone(fault)
                self.assertIn("at -t 1", fault)
        if not self.traced:
            return
        two = [("QualityYield", ["qy_planted.txt"]), ("ReadWriter", ["rw_planted.bam"])]
        fault = self.step_fault(folder, cpus, "planted", ["-r", "ref.fa", "-i", "in.bam"], two, env=planted)
        self.assertIn("QualityYield made %d" % (stated(["-r", "ref.fa", "-i", "in.bam"], two[:1]) + 4), fault)


if __name__ == "__main__":
    unittest.main()
