"""CNVModelTrain and CNVModelApply end to end, with no key setting: a
stencil packed from a plain model document, training with a held-out
contig, scoring that contig, judged against the planted copy numbers, by
python3-xgboost predicting the saved booster on rows built here from
`bcftools query` (the neighbour rule and the row layout), by scikit-learn
(the fixture itself), and by bcftools reading the output; the same output
for any thread count and shard size; the failure messages."""
import gzip
import json
import os
import re
import subprocess
import unittest

# One thread for scikit-learn's classifier: its OpenMP pool spins on a busy machine.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from e2e_util import (BCFTOOLS, DRIVER, TABIX, ScratchTestCase, assert_model_algo_help, indexed_vcf, need, run,
                      run_tool, vcf_records, with_other_sample)
import cnv_model_fixture as fx
import tn_model_fixture as tnfx

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "..", "..", "testdata", "ref.fa")

try:
    import xgboost
    import model_file
except ImportError:  # judged by need() below
    xgboost = None
try:
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import roc_auc_score
except ImportError:  # judged by need() below
    HistGradientBoostingClassifier = None

INPUT = "%CHROM\t%POS\t%INFO/END\t%INFO/LOG2R\t%INFO/MAF\t%INFO/SEGLEN\t%INFO/NP\t%INFO/LABEL\t%FILTER\t%QUAL" \
        "\t%ALT[\t%SM]\n"
QUERY = "%CHROM\t%POS\t%INFO/END\t%INFO/LOG2R\t%INFO/MAF\t%INFO/SEGLEN\t%INFO/NP\t%INFO/LABEL\t%FILTER\t%QUAL" \
        "\t%ALT\t%INFO/CN\t%INFO/PROBS\t%INFO/ML_PROB\t%INFO/SVTYPE[\t%GT\t%SM]\n"


def query(path, region=None, fmt=QUERY):
    args = [BCFTOOLS, "query", "-f", fmt, path]
    if region:
        args[2:2] = ["-r", region]
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout.decode()
    return [l.split("\t") for l in out.splitlines()]


def body(path):
    """The text of a VCF without its command-line header line (it has a date)."""
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##QuorvaneCommandLine")]


def segment_features(rows):
    """The model's feature rows of `query` rows of one contig in file order:
    the segment's own values, then the previous and next segment's LOG2R and
    MAF only where the two touch, else NaN."""
    out = []
    nan = float("nan")
    for j, r in enumerate(rows):
        own = [float(r[3]), float(r[4]), float(r[5]), float(r[6])]
        prev = [nan, nan]
        nxt = [nan, nan]
        if j > 0 and int(rows[j - 1][2]) == int(r[1]) - 1:
            prev = [float(rows[j - 1][3]), float(rows[j - 1][4])]
        if j + 1 < len(rows) and int(rows[j + 1][1]) - 1 == int(r[2]):
            nxt = [float(rows[j + 1][3]), float(rows[j + 1][4])]
        out.append(own + prev + nxt)
    return out


@need(DRIVER and BCFTOOLS and TABIX, "the driver, bcftools and tabix")
@need(xgboost is not None, "python3-xgboost and python3-cryptography")
@need(HistGradientBoostingClassifier is not None, "python3-sklearn")
class CNVModelTest(ScratchTestCase):
    scratch_prefix = "cnvmodel_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.segs_path, cls.segs = fx.make(cls.tmp, REF)
        cls.stencil_doc = fx.write_json(os.path.join(cls.tmp, "stencil.json"), fx.stencil_doc())
        cls.hyper = fx.write_json(os.path.join(cls.tmp, "hyper.json"), fx.hyper_doc())
        cls.stencil = os.path.join(cls.tmp, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "CNVModelTrain", "--param", cls.stencil_doc, cls.stencil])
        assert rc == 0, err
        cls.models = {}
        for threads in ("1", "8"):
            model = os.path.join(cls.tmp, "t%s.model" % threads)
            rc, err = run(DRIVER, ["-t", threads, "-r", REF, "--algo", "CNVModelTrain", "-v", cls.segs_path,
                                   "-m", cls.stencil, "-h", cls.hyper, "--verbose", "--holdout", "chr2", model])
            assert rc == 0, err
            cls.models[threads] = model
            cls.report = err
        cls.scored = cls.apply("all.vcf.gz", ["--emit_conf", "0"])
        # Each scoring thread parses its own copy of the boosters: the runs
        # that judge no thread count take two.
        cls.default = cls.apply("default.vcf.gz", [], driver=("-t", "2"))
        cls.emit02 = cls.apply("emit02.vcf.gz", ["--emit_conf", "0.2"], driver=("-t", "2"))

    @classmethod
    def apply(cls, name, extra, driver=("-t", "8"), model=None):
        out = os.path.join(cls.tmp, name)
        rc, err = run(DRIVER, list(driver) + ["-r", REF, "--algo", "CNVModelApply", "-m", model or cls.models["8"],
                                              "-v", cls.segs_path] + extra + [out])
        assert rc == 0, err
        return out

    def test_report_and_model_file(self):
        for line in ("Start building diploid Model.\n", "Number of features 8\n",
                     "Validation: Iteration:0, valid multi_logloss : ", "Testing: Iteration:0, testing ",
                     "Feature importance by gain: "):
            self.assertIn(line, self.report)
        self.assertRegex(self.report, r"Training set size = \d+; validate set size = \d+; test set size = \d+\n")
        for path, end in ((self.stencil, " by Quorvane Inc\n"), (self.models["8"], " by Quorvane Inc \n")):
            with open(path, "rb") as f:
                self.assertTrue(f.readline().decode().endswith(end), path)

    def test_planted_states(self):
        """On the held-out contig: CN is the planted state for 90% of the
        segments, and every PROBS column separates its class (AUC 0.95);
        scikit-learn on the same features meets both bars too."""
        planted = {(s[0], str(s[1])): s[3] for s in self.segs}
        rows = query(self.scored, "chr2")
        self.assertEqual(len(rows), sum(1 for s in self.segs if s[0] == "chr2"))
        truth = np.array([planted[(r[0], r[1])] for r in rows])
        cn = np.array([int(r[11]) for r in rows])
        probs = np.array([[float(x) for x in r[12].split(",")] for r in rows])
        self.assertGreaterEqual(np.mean(cn == truth), 0.9)
        for c in range(5):
            with self.subTest(state=c):
                self.assertGreaterEqual(roc_auc_score(truth == c, probs[:, c]), 0.95)
        feats = {}
        for contig in ("chr1", "chr2", "chr3"):
            rs = query(self.segs_path, contig, INPUT)
            for r, f in zip(rs, segment_features(rs)):
                feats[(r[0], r[1])] = f
        train = [k for k in feats if k[0] != "chr2"]
        held = [(r[0], r[1]) for r in rows]
        clf = HistGradientBoostingClassifier(random_state=0)
        clf.fit(np.array([feats[k] for k in train]), [planted[k] for k in train])
        p = clf.predict_proba(np.array([feats[k] for k in held]))
        self.assertGreaterEqual(np.mean(np.argmax(p, axis=1) == truth), 0.9)
        for c in range(5):
            self.assertGreaterEqual(roc_auc_score(truth == c, p[:, c]), 0.95)

    def test_xgboost_predicts_the_probabilities(self):
        key = model_file.builtin_key(self.tmp)
        doc = json.loads(model_file.open_model_file(self.models["8"], key)[1])
        sub = doc["Models"]["diploid"]
        self.assertEqual(sub["Features"], fx.FEATURES)
        self.assertEqual(doc["ambit"], fx.AMBIT)
        booster = xgboost.Booster()
        booster.load_model(bytearray(sub["LGBM"].rstrip("\0").encode()))
        rows = query(self.scored, "chr2")
        x = np.array(segment_features(rows), dtype=np.float64)
        p = booster.predict(xgboost.DMatrix(x, missing=np.nan))
        self.assertEqual(p.shape, (len(rows), 5))
        for r, pr in zip(rows, p):
            got = [float(v) for v in r[12].split(",")]
            for a, b in zip(got, pr):
                self.assertAlmostEqual(a, b, delta=0.0051, msg=r)

    def test_model_document_same_for_thread_counts(self):
        key = model_file.builtin_key(self.tmp)
        docs = {t: model_file.open_model_file(m, key)[1] for t, m in self.models.items()}
        self.assertIn('"LGBM"', docs["1"])
        self.assertEqual(docs["1"], docs["8"])

    def test_records(self):
        """The class rule, the genotype, the allele and the filter of every
        record; every input column kept."""
        inputs = {(r[0], r[1]): r for r in query(self.segs_path, fmt=INPUT)}
        rows = query(self.scored)
        self.assertEqual(len(rows), len(inputs))
        for r in rows:
            p = [float(v) for v in r[12].split(",")]
            c = int(r[11])
            src = inputs[(r[0], r[1])]
            self.assertEqual(r[2:8], src[2:8])
            self.assertEqual(r[16], src[11])
            self.assertEqual(r[14], "CNV")
            if max(p) - sorted(p)[-2] > 0.011:  # PROBS are rounded
                self.assertEqual(c, p.index(max(p)), r)
            self.assertAlmostEqual(float(r[13]), 1 - p[c], delta=0.011)
            alt, gt = {0: ("<DEL>", "1/1"), 1: ("<DEL>", "0/1"), 2: (".", "0/0"), 3: ("<DUP>", "0/1"),
                       4: ("<DUP>", "./.")}[c]
            self.assertEqual((r[10], r[15]), (alt, gt), r)
            filters = set(r[8].split(";"))
            self.assertIn("MLrejected" if c == 2 else "PASS", filters)
            if "LowQual" in src[8]:
                self.assertIn("LowQual", filters)
            if p[2] > 0.005:
                self.assertAlmostEqual(float(r[9]), -10 * np.log10(p[2]), delta=0.05 + 0.05 / p[2], msg=r)

    def test_confident_neutral_records_left_out(self):
        every = {(r[0], r[1]): r for r in query(self.scored)}
        for path, threshold in ((self.default, 0.9), (self.emit02, 0.8)):
            with self.subTest(threshold=threshold):
                kept = {(r[0], r[1]) for r in query(path)}
                for k, r in every.items():
                    p2 = float(r[12].split(",")[2])
                    if abs(p2 - threshold) < 0.006:
                        continue
                    self.assertEqual(k in kept, not (r[11] == "2" and p2 > threshold), r)
        self.assertLess(len(query(self.emit02)), len(every))

    def test_same_output_for_any_thread_count_and_shard_size(self):
        base = body(self.scored)
        for i, driver in enumerate((["-t", "1"], ["-t", "8", "--traverse_param", "997"],
                                    ["-t", "3", "--traverse_param", "5003"], ["-t", "8", "--traverse_param", "101"])):
            with self.subTest(driver=driver):
                out = self.apply("shard%d.vcf.gz" % i, ["--emit_conf", "0"], driver=driver)
                self.assertEqual(body(out), base)

    def test_oracles_read_the_output(self):
        for path in (self.scored, self.default):
            p = subprocess.run([BCFTOOLS, "view", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(p.stderr, b"")
        header = subprocess.run([BCFTOOLS, "view", "-h", self.scored], check=True,
                                stdout=subprocess.PIPE).stdout.decode()
        for line in ('##FILTER=<ID=MLrejected,Description="Rejected by machine learning model">',
                     '##FILTER=<ID=PASS,Description="All filters passed">',
                     '##INFO=<ID=ML_PROB,Number=1,Type=Float,Description="Machine learning reject probability">',
                     '##INFO=<ID=CN,Number=1,Type=Integer,Description="Copy Number state">',
                     '##ALT=<ID=DEL,Description="Deletion relative to the reference">',
                     '##ALT=<ID=DUP,Description="Duplication relative to the reference">',
                     '##INFO=<ID=PROBS,Number=5,Type=Float,Description="Machine learning probabilities">',
                     '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
                     '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">'):
            self.assertIn(line + "\n", header)

    def test_help(self):
        assert_model_algo_help(self, "CNVModelTrain", "CNVModelApply")
        # Which sample's segments it scores.
        rc, err = run(DRIVER, ["--help", "algo", "CNVModelApply"])
        self.assertIn("The segments of one sample are scored: an input VCF with several sample\ncolumns is refused", err)

    def test_one_sample_of_several(self):
        """A second sample before or after the first (put there by bcftools
        view -s) is refused naming the file and both samples, nothing
        written: the prediction's genotype would go to the first column,
        whichever sample that is. The sample kept by bcftools view -s scores
        as the file of that sample alone."""
        def records(path):
            return [l for l in vcf_records(path) if not l.startswith("#")]
        plain = records(self.default)
        for before in (True, False):
            with self.subTest(before=before):
                two = with_other_sample(self.segs_path, self.path("two_%d.vcf.gz" % before), "OTHER", before)
                out = self.path("two_%d.out.vcf.gz" % before)
                rc, err = run(DRIVER, ["-r", REF, "--algo", "CNVModelApply", "-m", self.models["8"], "-v", two, out])
                self.assertEqual(rc, 1, err)
                names = "OTHER, SAMPLE" if before else "SAMPLE, OTHER"
                self.assertIn("CNVModelApply: %s has 2 sample columns (%s): the model scores the calls of one "
                              "sample; keep its column, e.g. with bcftools view -s NAME" % (two, names), err)
                self.assertFalse(os.path.exists(out))
                kept = self.path("kept_%d.vcf.gz" % before)
                run_tool(BCFTOOLS, "view", "--no-version", "-I", "-s", "SAMPLE", "-Oz", "-o", kept, two, check=True)
                run_tool(TABIX, "-f", "-p", "vcf", kept, check=True)
                got = self.path("kept_%d.out.vcf.gz" % before)
                rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--algo", "CNVModelApply", "-m", self.models["8"], "-v",
                                       kept, got])
                self.assertEqual(rc, 0, err)
                self.assertEqual(records(got), plain)

    def test_failures(self):
        other_id = fx.write_json(self.path("other.json"), fx.stencil_doc("another-id"))
        other = self.path("other.model")
        rc, err = run(DRIVER, ["--algo", "CNVModelTrain", "--param", other_id, other])
        self.assertEqual(rc, 0, err)
        # Features this call set has, so that the type alone is refused.
        tn_doc = fx.write_json(self.path("tn.json"), {"ModelType": "TNModelGB", "Models": {
            "SNP": {"Features": ["LOG2R"]}, "INDEL": {"Features": ["MAF"]}}})
        tn_stencil = self.path("tn.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param", tn_doc, tn_stencil])
        self.assertEqual(rc, 0, err)
        segs = self.segs[:40]
        no_id = indexed_vcf(self.path("noid.vcf"), fx.vcf_text(REF, segs, with_id=False))
        lines = fx.vcf_text(REF, segs).splitlines(True)
        at = next(i for i, l in enumerate(lines) if l.startswith("chr1\t%d\t" % segs[3][1]))
        lines[at] = re.sub(r"LABEL=\d+", "LABEL=abc", lines[at])
        bad_label = indexed_vcf(self.path("badlabel.vcf"), "".join(lines))
        # A feature value that is no number, or a list longer than its Number:
        # refused naming the field, the record and the file.
        damaged = []
        for i, (value, message) in enumerate((
                ("0.1x", 'Invalid INFO LOG2R value "0.1x" at chr1:%d of %s'),
                ("0.1,0.2", 'INFO LOG2R value "0.1,0.2" at chr1:%d has 2 values, where Number=1 gives 1 of %s'))):
            edited = fx.vcf_text(REF, segs).splitlines(True)
            edited[at] = re.sub(r"LOG2R=[^;\t]*", "LOG2R=" + value, edited[at])
            vcf = indexed_vcf(self.path("badlog2r_%d.vcf" % i), "".join(edited))
            damaged.append((["-t", "2", "-r", REF, "--algo", "CNVModelApply", "-v", vcf, "-m", self.models["8"],
                             self.path("never.vcf.gz")], message % (segs[3][1], vcf)))
        # A dozen segments spread over the genome: rows for training and
        # validation, too few and too light for any split.
        few = indexed_vcf(self.path("few.vcf"), fx.vcf_text(REF, self.segs[::len(self.segs) // 12][:12]))
        out = self.path("never.vcf.gz")
        train = ["-r", REF, "--algo", "CNVModelTrain", "-v", self.segs_path]
        apply_ = ["-r", REF, "--algo", "CNVModelApply", "-v", self.segs_path]
        cases = [
            (train + ["-t", self.segs_path, "-m", self.stencil, out], "CNVModelTrain: unknown option"),
            (train + ["--truth", self.segs_path, "-m", self.stencil, out], "CNVModelTrain: unknown option"),
            (train + ["-w", "x", out], "CNVModelTrain: Invalid weights input, only numbers are allowed"),
            (train + ["-w", "1", "-w", "2", "-m", self.stencil, out], "CNVModelTrain: weights do not match training VCFs"),
            (["-r", REF, "--algo", "CNVModelTrain", out], "CNVModelTrain: no training VCF is provided"),
            (train + [out], "CNVModelTrain: No model stencil provided"),
            (train + ["-m", tn_stencil, out],
             "CNVModelTrain: model file %s is a tumor/normal model (made by TNModelTrain, applied by TNModelApply), "
             "not a copy-number model" % tn_stencil),
            (train + ["-m", other, out],
             "CNVModelTrain: The Model ID does not match: model file %s has StencilID '" % other),
            (["-r", REF, "--algo", "CNVModelTrain", "-v", no_id, "-m", self.stencil, out],
             "CNVModelTrain: The input VCF does not contain a model ID. Please include the model file when running "
             "Mirrowen."),
            (["-r", REF, "--algo", "CNVModelTrain", "-v", bad_label, "-m", self.stencil, "-h", self.hyper, out],
             "Invalid LABEL value 'abc' at chr1:%d in %s" % (segs[3][1], bad_label)),
            (["-r", REF, "--algo", "CNVModelTrain", "-v", few, "-m", self.stencil, "-h", self.hyper, out],
             "The diploid model learnt nothing: it gives every one of its training rows the same probabilities, no "
             "better than the share of each label (7 training and 5 validation rows are too few, or weigh too "
             "little, for a tree to split them); no model file is written"),
            (apply_ + ["-m", self.models["8"], "--bogus", out], "CNVModelApply: unknown option"),
            (apply_ + ["-m", tn_stencil, out],
             "CNVModelApply: model file %s is a tumor/normal model (made by TNModelTrain, applied by TNModelApply), "
             "not a copy-number model" % tn_stencil),
            (apply_ + ["-m", self.stencil, out], "CNVModelApply: Untrained model file " + self.stencil),
            (["-r", REF, "--algo", "CNVModelApply", "-v", no_id, "-m", self.models["8"], out],
             "CNVModelApply: The Mirrowen output VCF does not contain a model ID. Please include the model file when "
             "running Mirrowen."),
            (apply_ + ["-m", self.models["8"], self.models["8"]], self.models["8"]),
        ] + damaged
        # A hyper value of the wrong type or outside its meaning names the
        # file and the key.
        for i, (key, value) in enumerate([("num_trees", 30), ("neutral_weight", "0.05"), ("gain_weight", -1),
                                          ("learning_rate", "nan"), ("max_bin", "256x")]):
            hyper = fx.write_json(self.path("hyper_%d.json" % i), {"diploid": {key: value}})
            cases.append((train + ["-m", self.stencil, "-h", hyper, out],
                          "hyper param file %s: Invalid hyperparam value for %s." % (hyper, key)))
        # A VCF given for -h is no JSON: named with the option and the place.
        cases.append((train + ["-m", self.stencil, "-h", self.segs_path, out],
                      "CNVModelTrain: hyper param file %s (-h, --hyper_param) is not valid JSON at line 1, column 1: "
                      % self.segs_path))
        # So is broken JSON given for --param, for both trainers.
        broken = self.path("broken.json")
        with open(broken, "w") as f:
            f.write('{"ModelType": "CNVModel",\n  "features": [1,\n')
        for algo in ("CNVModelTrain", "TNModelTrain"):
            cases.append((["--algo", algo, "--param", broken, out],
                          "%s: param file %s (-p, --param) is not valid JSON at line 3, column 1: " % (algo, broken)))
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("json.exception", err)
                self.assertNotIn("terminate called", err)
                self.assertFalse(os.path.exists(out))


@need(DRIVER, "the driver")
class TNStencilWithoutType(ScratchTestCase):
    """A tumor/normal stencil that names no model type is still the
    tumor/normal model's, although "CNVModel" is tried first."""
    scratch_prefix = "cnvmodel_tn_"

    def test_trains_and_applies(self):
        paths, _ = tnfx.make(self.tmp, REF, per_contig=(("chr1", 600), ("chr2", 300)))
        doc = tnfx.stencil_doc()
        del doc["ModelType"]
        stencil_doc = tnfx.write_json(self.path("stencil.json"), doc)
        hyper = tnfx.write_json(self.path("hyper.json"), tnfx.hyper_doc(trees="30", stop="5"))
        stencil, model, out = self.path("stencil.model"), self.path("tn.model"), self.path("out.vcf.gz")
        for args in (["--algo", "TNModelTrain", "--param", stencil_doc, stencil],
                     ["-r", REF, "--algo", "TNModelTrain", "-v", paths["labels"], "-m", stencil, "-h", hyper, model],
                     ["-r", REF, "--algo", "TNModelApply", "-m", model, "-v", paths["calls"], out]):
            rc, err = run(DRIVER, args)
            self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
