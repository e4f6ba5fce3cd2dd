"""The read options (-i, -q, --read_filter) on runs whose algos read no
reads: one warning per option naming the algos, exit 0 and the same outputs
as without the options; no warning once one algo of the run reads reads.
The algos walked are those `driver --help _algo_reads` answers "no reads"
for, each with a command on a small fixture, and algos that read reads but
not when merging partial outputs or plotting tables."""
import gzip
import json
import os
import shutil
import sys
import unittest

import e2e_util
from e2e_util import (BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf,
                      need, run)

sys.path.insert(0, e2e_util.HERE)
import convelder_cohort as cohort  # noqa: E402
# numpy (and xgboost for the DNA model's judge) make the model call sets.
# Only their absence skips: a fault in the fixture makers themselves fails.
try:
    import numpy  # noqa: F401
    import xgboost  # noqa: F401
    HAVE_FIXTURE_MAKERS = True
except ImportError:
    HAVE_FIXTURE_MAKERS = False
if HAVE_FIXTURE_MAKERS:
    import cnv_model_fixture
    import dna_model_fixture
    import tn_model_fixture
    import vqsr_fixture

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
READ_FILTER = "MapQualFilter,min_map_qual=20"

# No-reads algos no case below runs, and why. (An algo whose answer hangs on
# its options is walked by its own test: LongReadSV's stages in
# test_longread_sv.)
NOT_WALKED = {}


# What the fixtures are made of: these modules and the test data they read.
FIXTURE_SOURCES = [os.path.abspath(__file__)] + [
    os.path.join(e2e_util.HERE, m + ".py") for m in ("cnv_model_fixture", "convelder_cohort", "dna_model_fixture",
                                                       "tn_model_fixture", "vqsr_fixture", "e2e_util")] + [
    os.path.join(TESTDATA, n) for n in ("ref.fa", "sample.bam", "truth.vcf", "rodoriro/calls.vcf",
                                        "rodoriro/calls.vcf.stats")]
# The class's fixtures, by attribute.
FIXTURES = ("truth", "table", "calls", "known", "vq_truth", "recal", "tranches", "somatic", "tn", "hyper", "stencil",
            "tn_model", "segs", "cnv_hyper", "cnv_stencil", "cnv_model", "dna_calls", "dna_labelled", "dna_hyper",
            "dna_stencil", "dna_model", "parts", "dedup_part", "gvcfs")


def driver_identity():
    """The driver that makes the fixtures, as a rebuild changes it."""
    st = os.stat(DRIVER)
    return [os.path.realpath(DRIVER), st.st_size, st.st_mtime_ns]


def of_folder(folder, value):
    """value (a path, or lists and dicts of them) with paths in folder
    relative to it."""
    if isinstance(value, dict):
        return {k: of_folder(folder, v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [of_folder(folder, v) for v in value]
    if isinstance(value, str) and value.startswith(folder + os.sep):
        return {"in_folder": os.path.relpath(value, folder)}
    return value


def in_folder(folder, value):
    """of_folder's value back."""
    if isinstance(value, dict):
        if list(value) == ["in_folder"]:
            return os.path.join(folder, value["in_folder"])
        return {k: in_folder(folder, v) for k, v in value.items()}
    if isinstance(value, list):
        return [in_folder(folder, v) for v in value]
    return value


def algo_reads():
    """{algo: "reads" or "no reads"} as the driver answers."""
    rc, out, err = run(DRIVER, ["--help", "_algo_reads"], with_stdout=True)
    if rc != 0:
        raise AssertionError("driver --help _algo_reads: %s" % err)
    return dict(line.split("\t") for line in out.splitlines())


def warning(option, algos):
    verb = "reads" if len(algos) == 1 else "read"
    return "Warning: %s has no effect: %s %s no reads\n" % (option, ", ".join(algos), verb)


@need(BGZIP and TABIX, "bgzip and tabix")
@need(HAVE_FIXTURE_MAKERS, "numpy and xgboost")
class ReadOptionsUnused(ScratchTestCase):
    scratch_prefix = "read_options_unused_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The fixtures, made once per test run and shared by the sweeps that
        # run these cases too: they only read them.
        folder = e2e_util._built_once("read_options_unused", FIXTURE_SOURCES, driver_identity(),
                                      cls.make_fixtures)
        with open(os.path.join(folder, "fixtures.json")) as f:
            for name, value in json.load(f).items():
                setattr(cls, name, in_folder(folder, value))

    @classmethod
    def make_fixtures(cls, d):
        """Makes the cases' inputs in folder d and lists them (FIXTURES) in
        d/fixtures.json, by their paths in d."""
        os.makedirs(d)
        with open(os.path.join(TESTDATA, "truth.vcf")) as f:
            cls.truth = indexed_vcf(os.path.join(d, "truth.vcf"), f.read())
        # A real calibration table for -q, made by a run that reads reads.
        cls.table = os.path.join(d, "qualcal.table")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "QualCal", "-k", cls.truth, cls.table])
        assert rc == 0, err
        vq = os.path.join(d, "vqsr")
        os.makedirs(vq)
        vqsr_fixture.make(vq, REF, 3000)
        cls.calls, cls.known = os.path.join(vq, "calls.vcf.gz"), os.path.join(vq, "known.vcf.gz")
        cls.vq_truth = os.path.join(vq, "truth.vcf.gz")
        cls.recal, cls.tranches = os.path.join(vq, "both.recal.vcf.gz"), os.path.join(vq, "both.tranches")
        rc, err = run(DRIVER, ["-r", REF] + cls.varcal_words(cls.tranches, cls.recal))
        assert rc == 0, err
        rod = os.path.join(TESTDATA, "rodoriro")
        with open(os.path.join(rod, "calls.vcf")) as f:
            cls.somatic = indexed_vcf(os.path.join(d, "somatic.vcf"), f.read())
        shutil.copy(os.path.join(rod, "calls.vcf.stats"), cls.somatic + ".stats")
        tn = os.path.join(d, "tn")
        os.makedirs(tn)
        cls.tn, _ = tn_model_fixture.make(tn, REF, per_contig=(("chr1", 300), ("chr2", 200), ("chr3", 200)))
        cls.hyper = tn_model_fixture.write_json(os.path.join(tn, "hyper.json"), tn_model_fixture.hyper_doc("20", "5"))
        cls.stencil = os.path.join(tn, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param", tn_model_fixture.write_json(
            os.path.join(tn, "stencil.json"), tn_model_fixture.stencil_doc()), cls.stencil])
        assert rc == 0, err
        cls.tn_model = os.path.join(tn, "tn.model")
        rc, err = run(DRIVER, ["-r", REF] + cls.tn_train_words(cls.tn_model))
        assert rc == 0, err
        cnv = os.path.join(d, "cnv")
        os.makedirs(cnv)
        cls.segs, _ = cnv_model_fixture.make(cnv, REF)
        cls.cnv_hyper = cnv_model_fixture.write_json(os.path.join(cnv, "hyper.json"),
                                                     cnv_model_fixture.hyper_doc("20", "5"))
        cls.cnv_stencil = os.path.join(cnv, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "CNVModelTrain", "--param", cnv_model_fixture.write_json(
            os.path.join(cnv, "stencil.json"), cnv_model_fixture.stencil_doc()), cls.cnv_stencil])
        assert rc == 0, err
        cls.cnv_model = os.path.join(cnv, "cnv.model")
        rc, err = run(DRIVER, ["-r", REF] + cls.cnv_train_words(cls.cnv_model))
        assert rc == 0, err
        dna = os.path.join(d, "dna")
        os.makedirs(dna)
        cls.dna_calls = indexed_vcf(os.path.join(dna, "calls.vcf"), dna_model_fixture.vcf_text(21, 2, False))
        cls.dna_labelled = indexed_vcf(os.path.join(dna, "labelled.vcf"), dna_model_fixture.with_labels(
            dna_model_fixture.vcf_text(21, 2, False), 21, 2))
        cls.dna_hyper = dna_model_fixture.write_json(os.path.join(dna, "hyper.json"), {
            "num_trees": 20, "early_stopping_round": 5, "learning_rate": 0.3, "num_leaves": 8})
        cls.dna_stencil = os.path.join(dna, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", dna_model_fixture.write_json(
            os.path.join(dna, "param.json"), dna_model_fixture.param_doc({})), cls.dna_stencil])
        assert rc == 0, err
        cls.dna_model = os.path.join(dna, "dna.model")
        rc, err = run(DRIVER, ["-r", REF] + cls.dna_train_words(cls.dna_model))
        assert rc == 0, err
        # Partial call sets of a sharded run, for the merge.
        cls.parts = [os.path.join(d, "part%d.vcf.gz" % k) for k in range(2)]
        for part, shards in zip(cls.parts, (["--shard", "chr1"], ["--shard", "chr2", "--shard", "chr3"])):
            rc, err = run(DRIVER, ["-r", REF, "-i", BAM] + shards + ["--algo", "Genotyper", part])
            assert rc == 0, err
        cls.dedup_part = e2e_util.write_file(os.path.join(d, "dedup.part"), (
            "#QuorvaneCommandLine: x\n#RUN 00000000\n#LIBRARY L1\n0 reads 5\n0 paired 4\n0 unpaired 1\n#END\n"))
        paths, _ = cohort.write_cohort(cohort.ref_bases(), d)
        cls.gvcfs = []
        for s in cohort.SAMPLES:
            with open(paths[s]) as f:
                cls.gvcfs.append(indexed_vcf(paths[s], f.read()))
        with open(os.path.join(d, "fixtures.json"), "w") as f:
            json.dump({name: of_folder(d, getattr(cls, name)) for name in FIXTURES}, f)

    @classmethod
    def varcal_words(cls, tranches, recal):
        return ["--algo", "VarCal", "--vcf", cls.calls, "--var_type", "BOTH",
                "--resource", cls.vq_truth, "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
                "--resource", cls.known, "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2",
                "--annotation", "QD", "--annotation", "MQ", "--annotation", "FS", "--tranches_file", tranches, recal]

    @classmethod
    def tn_train_words(cls, model):
        return ["--algo", "TNModelTrain", "-v", cls.tn["calls"], "-t", cls.tn["truth"], "-m", cls.stencil,
                "-h", cls.hyper, "--holdout", "chr2", model]

    def tn_apply_words(self, model, out):
        return ["--algo", "TNModelApply", "-m", model, "-v", self.tn["calls"], out]

    @classmethod
    def cnv_train_words(cls, model):
        return ["--algo", "CNVModelTrain", "-v", cls.segs, "-m", cls.cnv_stencil, "-h", cls.cnv_hyper,
                "--holdout", "chr2", model]

    def cnv_apply_words(self, model, out):
        return ["--algo", "CNVModelApply", "-m", model, "-v", self.segs, out]

    @classmethod
    def dna_train_words(cls, model):
        return ["--algo", "DNAModelTrain", "-v", cls.dna_labelled, "-m", cls.dna_stencil, "-h", cls.dna_hyper,
                "--holdout", "chr2", model]

    def dna_apply_words(self, model, out):
        return ["--algo", "DNAModelApply", "-m", model, "-v", self.dna_calls, out]

    def cases(self):
        """[(algo, words given the output folder, output files in it[, words
        of a run after it, without the options])]. A model file is sealed
        anew each time: the calls it scores stand for it."""
        return [
            ("VariantEvaluator", lambda o: ["--algo", "VariantEvaluator", "--eval", self.truth, "--comp", self.truth,
                                            os.path.join(o, "eval.txt")], ["eval.txt"]),
            ("CollectVCMetrics", lambda o: ["--algo", "CollectVCMetrics", "-v", self.truth, "-d", self.truth,
                                            os.path.join(o, "vcm")],
             ["vcm.variant_calling_detail_metrics", "vcm.variant_calling_summary_metrics"]),
            ("VarCal", lambda o: self.varcal_words(os.path.join(o, "out.tranches"), os.path.join(o, "recal.vcf.gz")),
             ["out.tranches", "recal.vcf.gz"]),
            ("ApplyVarCal", lambda o: ["--algo", "ApplyVarCal", "--vcf", self.calls, "--var_type", "BOTH",
                                       "--recal", self.recal, "--tranches_file", self.tranches,
                                       "--sensitivity", "99.0", os.path.join(o, "applied.vcf.gz")],
             ["applied.vcf.gz"]),
            ("Convelder", lambda o: ["--algo", "Convelder"] + [w for g in self.gvcfs for w in ("-v", g)]
             + [os.path.join(o, "joint.vcf.gz")], ["joint.vcf.gz"]),
            ("ROdoriro", lambda o: ["--algo", "ROdoriro", "-v", self.somatic, "--tumor_sample", "T",
                                    os.path.join(o, "filtered.vcf.gz")], ["filtered.vcf.gz"]),
            ("TNModelTrain", lambda o: self.tn_train_words(os.path.join(o, "tn.model")), ["scored.vcf.gz"],
             lambda o: self.tn_apply_words(os.path.join(o, "tn.model"), os.path.join(o, "scored.vcf.gz"))),
            ("TNModelApply", lambda o: self.tn_apply_words(self.tn_model, os.path.join(o, "scored.vcf.gz")),
             ["scored.vcf.gz"]),
            ("CNVModelTrain", lambda o: self.cnv_train_words(os.path.join(o, "cnv.model")), ["scored.vcf.gz"],
             lambda o: self.cnv_apply_words(os.path.join(o, "cnv.model"), os.path.join(o, "scored.vcf.gz"))),
            ("CNVModelApply", lambda o: self.cnv_apply_words(self.cnv_model, os.path.join(o, "scored.vcf.gz")),
             ["scored.vcf.gz"]),
            ("DNAModelTrain", lambda o: self.dna_train_words(os.path.join(o, "dna.model")), ["scored.vcf.gz"],
             lambda o: self.dna_apply_words(os.path.join(o, "dna.model"), os.path.join(o, "scored.vcf.gz"))),
            ("DNAModelApply", lambda o: self.dna_apply_words(self.dna_model, os.path.join(o, "scored.vcf.gz")),
             ["scored.vcf.gz"]),
            ("SVSolver", lambda o: ["--algo", "SVSolver", "--vcf", os.path.join(TESTDATA, "svsolver_breakends.vcf.gz"),
                                    os.path.join(o, "solved.vcf.gz")], ["solved.vcf.gz"]),
        ]

    def outputs(self, folder, names):
        """{name: lines} of the outputs, decompressed, lines that record the
        command line (which holds the options) left out."""
        got = {}
        for n in names:
            path = os.path.join(folder, n)
            opener = gzip.open if n.endswith(".gz") else open
            with opener(path, "rt") as f:
                got[n] = [l for l in f if DRIVER not in l]
        return got

    def drive(self, name, driver_words, words, names, after=None, expect_rc=0, ref=("-r", REF)):
        folder = self.path(name)
        os.makedirs(folder)
        rc, err = run(DRIVER, list(ref) + driver_words + words(folder))
        self.assertEqual(rc, expect_rc, err)
        if rc != 0:
            return err, None
        if after:
            rc, after_err = run(DRIVER, ["-r", REF] + after(folder))
            self.assertEqual(rc, 0, after_err)
        return err, self.outputs(folder, names)

    def test_every_no_reads_algo_warns_for_each_option_and_writes_the_same(self):
        cases = self.cases()
        walked = {c[0] for c in cases}
        answers = algo_reads()
        for algo in walked:
            self.assertEqual(answers.get(algo), "no reads", algo)
        # Every algo that reads no reads is walked here or listed with its reason.
        self.assertEqual(sorted(a for a, r in answers.items() if r == "no reads" and a not in walked),
                         sorted(NOT_WALKED))
        every = ["-i", BAM, "-q", self.table, "--read_filter", READ_FILTER]
        for algo, words, names, *after in cases:
            with self.subTest(algo=algo):
                err, plain = self.drive(algo + "_plain", [], words, names, *after)
                self.assertNotIn("has no effect", err)
                err, given = self.drive(algo + "_given", every, words, names, *after)
                for option in ("-i", "-q", "--read_filter"):
                    self.assertEqual(err.count(warning(option, [algo])), 1, err)
                self.assertEqual(err.count("has no effect"), 3, err)
                self.assertEqual(given, plain)

    def test_algo_reads_answers_the_algos_named(self):
        rc, out, err = run(DRIVER, ["--help", "_algo_reads", "VarCal", "Dedup", "NoSuchAlgo"], with_stdout=True)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "VarCal\tno reads\nDedup\treads\nNoSuchAlgo\tunknown\n")

    def test_each_option_alone_warns_for_itself(self):
        algo, words, names = self.cases()[0]
        table = [(["-i", BAM], "-i"), (["-q", self.table], "-q"), (["--read_filter", READ_FILTER], "--read_filter"),
                 (["--qual_cal", self.table], "-q")]
        for given, option in table:
            with self.subTest(given=given):
                err, _ = self.drive("alone_" + option.strip("-") + str(len(given[0])), given, words, names)
                self.assertIn(warning(option, [algo]), err)
                self.assertEqual(err.count("has no effect"), 1, err)

    def test_several_no_reads_algos_are_named_once_each(self):
        cases = {c[0]: c for c in self.cases()}
        ve, vcm = cases["VariantEvaluator"], cases["CollectVCMetrics"]
        err, _ = self.drive("two", ["-i", BAM], lambda o: ve[1](o) + vcm[1](o) + ve[1](o)[:-1] + [
            os.path.join(o, "eval2.txt")], [])
        self.assertIn(warning("-i", ["VariantEvaluator", "CollectVCMetrics"]), err)
        self.assertEqual(err.count("has no effect"), 1, err)

    def test_merging_and_plotting_read_no_reads(self):
        # Without -r and -i (which merging refuses): the options left are -q
        # and --read_filter.
        table = [
            ("QualCal", lambda o: ["--algo", "QualCal", "--plot", "--before", self.table, os.path.join(o, "plot.csv")],
             ["plot.csv"]),
            ("Genotyper", lambda o: ["--algo", "Genotyper", "--merge", os.path.join(o, "merged.vcf.gz")] + self.parts,
             ["merged.vcf.gz"]),
            ("Dedup", lambda o: ["--algo", "Dedup", "--merge", os.path.join(o, "metrics.txt"), self.dedup_part],
             ["metrics.txt"]),
        ]
        for algo, words, names in table:
            with self.subTest(algo=algo):
                err, plain = self.drive(algo + "_merge_plain", [], words, names, ref=())
                self.assertNotIn("has no effect", err)
                err, given = self.drive(algo + "_merge_given", ["-q", self.table, "--read_filter", READ_FILTER], words,
                                        names, ref=())
                for option in ("-q", "--read_filter"):
                    self.assertEqual(err.count(warning(option, [algo])), 1, err)
                self.assertEqual(err.count("has no effect"), 2, err)
                self.assertEqual(given, plain)
                self.assertTrue(all(plain.values()), plain)

    def test_a_run_that_reads_reads_gets_no_warning(self):
        ve = self.cases()[0]
        every = ["-i", BAM, "-q", self.table, "--read_filter", READ_FILTER]
        table = [
            ("reading_alone", lambda o: ["--algo", "QualCal", "-k", self.truth, os.path.join(o, "t")], ["t"]),
            ("mixed", lambda o: ["--algo", "QualCal", "-k", self.truth, os.path.join(o, "t")] + ve[1](o),
             ["t", "eval.txt"]),
            ("mixed_reader_last", lambda o: ve[1](o) + ["--algo", "QualCal", "-k", self.truth, os.path.join(o, "t")],
             ["t", "eval.txt"]),
        ]
        for name, words, names in table:
            with self.subTest(run=name):
                err, _ = self.drive(name, every, words, names)
                self.assertNotIn("has no effect", err)

    def test_a_refused_run_is_still_refused(self):
        # The warning changes no exit status: a bad table stays an error.
        err, _ = self.drive("refused", ["-q", self.path("no_such_table")], self.cases()[0][1], [], expect_rc=1)
        self.assertIn('Invalid QualCal table "', err)
        self.assertNotIn("has no effect", err)


if __name__ == "__main__":
    unittest.main()
