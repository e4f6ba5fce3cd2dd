"""TNModelTrain and TNModelApply end to end: a stencil packed from a plain
model document, training with a held-out contig (truth VCF and INFO LABEL
modes), scoring the held-out contig, the failure messages of both algos and
the outputs judged by bcftools, tabix and scikit-learn."""
import gzip
import json
import os
import shutil
import subprocess
import sys
import unittest

# One thread for scikit-learn's classifier: its OpenMP pool spins on a busy machine.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

from e2e_util import BCFTOOLS, DRIVER, TABIX, ScratchTestCase, assert_model_algo_help, indexed_vcf, need, run
import tn_model_fixture as fx

REF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testdata", "ref.fa")

try:
    import xgboost
    import model_file
except ImportError:  # judged by need() below
    xgboost = None
try:
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import roc_auc_score
except ImportError:  # the oracle is required in CI
    HistGradientBoostingClassifier = None


def records(path, region=None):
    """(contig, pos, ref, alt, filter, ML_PROB) of a VCF, through bcftools."""
    args = [BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/ML_PROB\n", path]
    if region:
        args[2:2] = ["-r", region]
    out = subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout.decode()
    return [tuple(l.split("\t")) for l in out.splitlines()]


def body(path):
    """The text of a VCF without its command-line header line (it has a date)."""
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##QuorvaneCommandLine")]


@need(DRIVER and BCFTOOLS and TABIX, "the driver, bcftools and tabix")
class TNModelTest(ScratchTestCase):
    scratch_prefix = "tnmodel_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.paths, cls.truth = fx.make(cls.tmp, REF)
        cls.labels = {(c, str(p), r, a): l for c, p, r, a, l in cls.truth}
        cls.stencil_doc = fx.write_json(os.path.join(cls.tmp, "stencil.json"), fx.stencil_doc())
        cls.hyper = fx.write_json(os.path.join(cls.tmp, "hyper.json"), fx.hyper_doc())
        cls.stencil = os.path.join(cls.tmp, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param", cls.stencil_doc, cls.stencil])
        assert rc == 0, err
        cls.models, cls.reports, cls.scored = {}, {}, {}
        for mode, extra in (("truth", ["-v", cls.paths["calls"], "-t", cls.paths["truth"]]),
                            ("label", ["-v", cls.paths["labels"]])):
            model = os.path.join(cls.tmp, mode + ".model")
            rc, err = run(DRIVER, ["-t", "8", "-r", REF, "--algo", "TNModelTrain"] + extra +
                          ["-m", cls.stencil, "-h", cls.hyper, "--verbose", "--holdout", "chr2", model])
            assert rc == 0, err
            cls.models[mode], cls.reports[mode] = model, err
            scored = os.path.join(cls.tmp, mode + ".scored.vcf.gz")
            rc, err = run(DRIVER, ["-t", "8", "-r", REF, "--algo", "TNModelApply", "-m", model,
                                   "-v", cls.paths["calls"], scored])
            assert rc == 0, err
            cls.scored[mode] = scored

    def test_model_file_lines(self):
        for path, end in ((self.stencil, " by Quorvane Inc\n"), (self.models["truth"], " by Quorvane Inc \n")):
            with self.subTest(path=path):
                with open(path, "rb") as f:
                    first = f.readline().decode()
                self.assertTrue(first.startswith("##Created on "), first)
                self.assertTrue(first.endswith(end), repr(first))

    def test_report(self):
        err = self.reports["truth"]
        self.assertIn("Start building SNP Model.\n", err)
        self.assertIn("Start building INDEL Model.\n", err)
        self.assertRegex(err, r"Training set size = \d+; validate set size = \d+; test set size = \d+\n")
        for prefix in ("Training: Iteration:0, training binary_logloss : ", "Validation: Iteration:0, valid ",
                       "Testing: Iteration:0, testing binary_error : ", "Early stopping at iteration ",
                       "Feature importance by split: ", "Feature importance by gain: ", "Number of features 5\n"):
            self.assertIn(prefix, err)

    def test_scores_against_planted_labels(self):
        """AUC of 1 - ML_PROB on the held-out contig, and against a classifier
        scikit-learn trains on the other contig's features."""
        if HistGradientBoostingClassifier is None:
            self.skipTest("scikit-learn missing") if not os.environ.get("QV_REQUIRE_ORACLES") else self.fail(
                "scikit-learn is required")
        feats = self.features()
        train = [k for k in feats if k[0] != "chr2"]
        held = [k for k in feats if k[0] == "chr2"]
        clf = HistGradientBoostingClassifier(random_state=0)
        clf.fit(np.array([feats[k] for k in train]), [self.labels[k] for k in train])
        ref_auc = roc_auc_score([self.labels[k] for k in held], clf.predict_proba(np.array([feats[k] for k in held]))[:, 1])
        for mode in ("truth", "label"):
            with self.subTest(mode=mode):
                got = records(self.scored[mode], "chr2")
                self.assertEqual(len(got), len(held))
                y = [self.labels[r[:4]] for r in got]
                auc = roc_auc_score(y, [1 - float(r[5]) for r in got])
                self.assertGreaterEqual(auc, 0.95)
                self.assertGreaterEqual(auc, ref_auc - 0.02, (auc, ref_auc))

    def features(self):
        out = subprocess.run([BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%INFO/TLOD\t%INFO/DP[\t%AD\t%AF]\n",
                              self.paths["calls"]], check=True, stdout=subprocess.PIPE).stdout.decode()
        feats = {}
        for line in out.splitlines():
            c = line.split("\t")
            tad = [float(x) for x in c[6].split(",")]
            nad = [float(x) for x in c[8].split(",")]
            indel = float(len(c[2]) != 1 or len(c[3]) != 1)
            feats[tuple(c[:4])] = [float(c[4]), float(c[7]), tad[1] / (sum(tad) + 1), float(c[5]),
                                   float(c[9]), nad[1], indel]
        return feats

    def test_filters_follow_the_score(self):
        for r in records(self.scored["truth"]):
            p = 1 - float(r[5])
            if abs(p - 0.5) < 0.006:
                continue  # ML_PROB is written rounded
            self.assertEqual(r[4], "PASS" if p > 0.5 else "MLrejected", r)

    def test_thread_counts_give_the_same_output(self):
        one = self.path("one.vcf.gz")
        rc, err = run(DRIVER, ["-t", "1", "-r", REF, "--algo", "TNModelApply", "-m", self.models["truth"],
                               "-v", self.paths["calls"], one])
        self.assertEqual(rc, 0, err)
        self.assertEqual(body(one), body(self.scored["truth"]))

    def test_rescoring_replaces_the_score(self):
        # A scored VCF scored again: one ML_PROB, the new one, and the
        # FILTER the new score gives, as on the first scoring.
        again = self.path("again.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "TNModelApply", "-m", self.models["truth"],
                               "-v", self.scored["truth"], again])
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(again), records(self.scored["truth"]))
        with gzip.open(again, "rt") as f:
            self.assertFalse([l for l in f if not l.startswith("#") and "ML_PROB=" in l
                              and "," in l.split("ML_PROB=")[1].split(";")[0].split("\t")[0]])

    def test_oracles_read_the_output(self):
        scored = self.scored["truth"]
        p = subprocess.run([BCFTOOLS, "view", scored], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        own = self.path("own.vcf.gz")
        shutil.copy(scored, own)
        subprocess.run([TABIX, "-f", "-p", "vcf", own], check=True)
        for region in ("chr1", "chr2:1000-5000", "chr1:19990-20000", "chr3"):
            with self.subTest(region=region):
                a = subprocess.run([TABIX, scored, region], check=True, stdout=subprocess.PIPE).stdout
                b = subprocess.run([TABIX, own, region], check=True, stdout=subprocess.PIPE).stdout
                self.assertEqual(a, b)

    def test_help(self):
        assert_model_algo_help(self, "TNModelTrain", "TNModelApply")

    @need(BCFTOOLS, "bcftools")
    def test_samples_are_taken_by_name(self):
        """Columns in another order than the caller's tumor then normal, a
        third sample, or two columns whose header names no tumor: both algos
        refuse them naming the samples, never read them by column order.
        --tumor_sample and --normal_sample name them where the header does
        not, under the same rule."""
        with gzip.open(self.paths["calls"], "rt") as f:
            text = f.read()
        swapped = self.path("swapped.vcf.gz")
        subprocess.run([BCFTOOLS, "view", "-s", "NORMAL,TUMOR", "-Oz", "-o", swapped, self.paths["calls"]],
                       check=True)
        subprocess.run([BCFTOOLS, "index", "-t", swapped], check=True)
        got = subprocess.run([BCFTOOLS, "query", "-l", swapped], stdout=subprocess.PIPE, text=True, check=True)
        self.assertEqual(got.stdout.split(), ["NORMAL", "TUMOR"])

        def with_columns(body, names, cells):
            out = []
            for line in body.splitlines():
                f = line.split("\t")
                if line.startswith("#CHROM"):
                    f = f[:9] + names
                elif not line.startswith("##"):
                    f = f[:9] + [cells(f)]
                out.append("\t".join(f))
            return "\n".join(out) + "\n"
        third = indexed_vcf(self.path("third.vcf"),
                            with_columns(text, ["OTHER", "TUMOR", "NORMAL"], lambda f: "\t".join([f[10]] + f[9:11])))
        unnamed_text = "".join(l + "\n" for l in text.splitlines() if not l.startswith(("##tumor_sample",
                                                                                        "##normal_sample")))
        unnamed = indexed_vcf(self.path("unnamed.vcf"), unnamed_text)
        out = self.path("never_samples.vcf.gz")
        for vcf, samples, want in ((swapped, "NORMAL, TUMOR", "are not the caller's tumor TUMOR and normal NORMAL"),
                                   (third, "OTHER, TUMOR, NORMAL", "are not the caller's tumor TUMOR and normal NORMAL"),
                                   (unnamed, "TUMOR, NORMAL", "its header names no tumor and normal")):
            for algo, extra in (("TNModelTrain", ["-t", self.paths["truth"], "-m", self.stencil, "-h", self.hyper]),
                                ("TNModelApply", ["-m", self.models["truth"]])):
                with self.subTest(vcf=os.path.basename(vcf), algo=algo):
                    rc, err = run(DRIVER, ["-r", REF, "--algo", algo, "-v", vcf] + extra + [out])
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(algo + ": ", err)
                    self.assertIn(samples, err)
                    self.assertIn(want, err)
                    self.assertFalse(os.path.exists(out))
        # Named by option, the unnamed call set trains the model the named
        # one trains, and scores as it does.
        names = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
        model = self.path("unnamed.model")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "TNModelTrain"] + names +
                      ["-v", unnamed, "-t", self.paths["truth"], "-m", self.stencil, "-h", self.hyper,
                       "--holdout", "chr2", model])
        self.assertEqual(rc, 0, err)
        scored = self.path("unnamed.scored.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "TNModelApply"] + names + ["-m", model, "-v", unnamed, scored])
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(scored), records(self.scored["truth"]))
        # The options name the columns as the header would: in order, none
        # besides, and two samples.
        for vcf, options, want in (
                (swapped, names, "(NORMAL, TUMOR) are not the tumor TUMOR and normal NORMAL of --tumor_sample and "
                                 "--normal_sample, in that order: keep just those"),
                (unnamed, ["--tumor_sample", "NORMAL", "--normal_sample", "TUMOR"],
                 "(TUMOR, NORMAL) are not the tumor NORMAL and normal TUMOR of --tumor_sample and --normal_sample"),
                (self.paths["calls"], ["--tumor_sample", "TUMOR"],
                 "(TUMOR, NORMAL) are not the tumor TUMOR of --tumor_sample: keep just those, e.g. with bcftools "
                 "view -s TUMOR"),
                (unnamed, ["--normal_sample", "NORMAL"], ": --normal_sample NORMAL is given without --tumor_sample"),
                (unnamed, ["--tumor_sample", "TUMOR", "--normal_sample", "TUMOR"],
                 ": --tumor_sample and --normal_sample are the same sample \"TUMOR\"")):
            for algo, extra in (("TNModelTrain", ["-t", self.paths["truth"], "-m", self.stencil, "-h", self.hyper]),
                                ("TNModelApply", ["-m", self.models["truth"]])):
                with self.subTest(vcf=os.path.basename(vcf), options=options, algo=algo):
                    rc, err = run(DRIVER, ["-r", REF, "--algo", algo] + options + ["-v", vcf] + extra + [out])
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(algo + ": ", err)
                    self.assertIn(want, err)
                    self.assertFalse(os.path.exists(out))

    def test_failures(self):
        p = self.paths
        other_id = fx.write_json(self.path("other.json"), fx.stencil_doc("another-id"))
        other = self.path("other.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param", other_id, other])
        self.assertEqual(rc, 0, err)
        no_id = indexed_vcf(self.path("noid.vcf"),
                            fx.header(with_id=False) + "chr1\t100\t.\tA\tC\t.\t.\tDP=5\tGT\t0/1\t0/0\n")
        no_calls = indexed_vcf(self.path("nocalls.vcf"), fx.header())
        bad_hyper = fx.write_json(self.path("bad_hyper.json"), {"SNP": {"num_trees": "lots"}})
        junk = self.path("junk.json")
        with open(junk, "w") as f:
            f.write("{}")
        out = self.path("never.vcf.gz")
        train = ["-r", REF, "--algo", "TNModelTrain"]
        apply_ = ["-r", REF, "--algo", "TNModelApply"]
        cases = [
            (train + ["-v", p["calls"], "-w", "2x", out], "TNModelTrain: Invalid weights input, only numbers are allowed"),
            (train + ["-v", p["calls"], "-w", "-1", out], "TNModelTrain: --weight value -1 is not >= 0"),
            (train + ["-v", p["calls"], "-w", "1", "-w", "0", "-m", self.stencil, out],
             "TNModelTrain: weights do not match training VCFs"),
            (train + ["-v", p["calls"], "--bogus", out], "TNModelTrain: unknown option"),
            (train + ["-v", p["calls"]], "TNModelTrain: missing output file"),
            (train + ["-v", p["calls"], out, out], "TNModelTrain: extra argument after output"),
            (train + [out], "TNModelTrain: no training VCF is provided"),
            (train + ["-v", p["calls"], "-t", p["truth"], "-t", p["truth"], out],
             "TNModelTrain: truth VCFs do not match training VCFs"),
            (train + ["-v", p["calls"], out], "TNModelTrain: No model stencil provided"),
            (train + ["-v", p["calls"], "-m", junk, out], "TNModelTrain: Failed to load model stencil " + junk),
            (train + ["-v", p["calls"], "-m", other, out],
             "TNModelTrain: The Model ID does not match: model file %s has StencilID '" % other),
            (train + ["-v", no_id, "-m", self.stencil, out],
             "TNModelTrain: The input VCF does not contain a model ID. Please include the model file when running Pardune."),
            (train + ["-v", p["calls"], "-m", self.stencil, "-h", self.path("nope.json"), out],
             "TNModelTrain: Failed to open param file %s: No such file or directory" % self.path("nope.json")),
            (train + ["-v", p["labels"], "-m", self.stencil, "-h", bad_hyper, out],
             "Invalid hyperparam value for num_trees."),
            (train + ["-v", p["calls"], "-m", self.stencil, "-h", self.tmp, out],
             # A folder is refused as any input file is, by its option.
             "TNModelTrain: the value of --hyper_param, %s, is a folder, not a file" % self.tmp),
            (train + ["-v", p["labels"], "-w", "0", "-m", self.stencil, "-h", self.hyper, out],
             "No usable training data"),
            # Neither a label nor a truth set: the message names both sources.
            (train + ["-v", p["calls"], "-m", self.stencil, "-h", self.hyper, out],
             "No usable training data: no call carries INFO LABEL and no truth VCF (-t truth.vcf.gz) "
             "is given"),
            (train + ["-v", no_calls, "-t", p["truth"], "-m", self.stencil, "-h", self.hyper, out],
             "No usable training data: the training VCFs (-v) hold no call"),
            (["-r", REF, "--shard", "chr1", "--algo", "TNModelTrain", "-v", p["labels"], "-m", self.stencil,
              "-h", self.hyper, out], "Algo TNModelTrain does not support sharded traversal mode"),
            (["-r", REF, "--shard", "chr1", "--algo", "TNModelApply", "-v", p["calls"], "-m", self.models["truth"],
              out], "Algo TNModelApply does not support sharded traversal mode"),
            (train + ["-v", p["calls"], "-m", self.stencil, "-h", self.hyper, p["calls"]], p["calls"]),
            (apply_ + ["-v", p["calls"], "-m", self.models["truth"], "--bogus", out], "TNModelApply: unknown option"),
            (apply_ + ["-v", p["calls"], "-m", self.models["truth"]], "TNModelApply:missing output file"),
            (apply_ + ["-v", p["calls"], "-m", self.models["truth"], out, out],
             "TNModelApply: extra argument after output"),
            (["--algo", "TNModelApply", "-v", p["calls"], "-m", self.models["truth"], out],
             "TNModelApply: Missing reference"),
            (apply_ + ["-m", self.models["truth"], out], "TNModelApply: no vcf file for analysis"),
            (apply_ + ["-v", p["calls"], out], "TNModelApply: no model file is provided"),
            (apply_ + ["-v", p["calls"], "-m", junk, out], "TNModelApply: Failed to load model file " + junk),
            (apply_ + ["-v", p["calls"], "-m", self.stencil, out], "TNModelApply: Untrained model file " + self.stencil),
            (apply_ + ["-v", no_id, "-m", self.models["truth"], out],
             "TNModelApply: The Pardune output VCF does not contain a model ID. Please include the model file when running Pardune."),
            (apply_ + ["-v", p["calls"], "-m", self.models["truth"], self.models["truth"]], self.models["truth"]),
        ]
        # A numeric value that is no number (or none a double holds) is
        # refused with the field, the record's place and its file, as DNAModelApply
        # refuses it; "." stays the value missing.
        with gzip.open(p["calls"], "rt") as f:
            text = f.read()
        # An SNV: its features read INFO DP (an indel's read FORMAT DP).
        first = next(l for l in text.splitlines() if not l.startswith("#") and len(l.split("\t")[3]) == 1
                     and len(l.split("\t")[4]) == 1)
        cols = first.split("\t")
        place = "%s:%s" % (cols[0], cols[1])
        tumor = cols[9].split(":")
        for name, column, value, message in (
                ("dp", 7, "DP=abc;" + cols[7].split(";", 1)[1], 'Invalid INFO DP value "abc" at ' + place),
                ("tlod", 7, cols[7].split(";")[0] + ";TLOD=1e999", 'Out-of-range INFO TLOD value "1e999" at ' + place),
                ("af", 9, ":".join(tumor[:2] + ["0.1x"] + tumor[3:]),
                 'Invalid FORMAT AF value "0.1x" of sample TUMOR at ' + place),
                ("qual", 5, "high", 'Invalid QUAL value "high" at ' + place),
                # an empty value and a list longer than the ALTs: refused, not scored
                ("tlod_empty", 7, cols[7].split(";")[0] + ";TLOD=", 'Invalid INFO TLOD value "" at ' + place),
                ("tlod_two", 7, cols[7].split(";")[0] + ";TLOD=72.26,1",
                 'INFO TLOD value "72.26,1" at %s has 2 values, where Number=A gives 1' % place)):
            edited = list(cols)
            edited[column] = value
            bad = indexed_vcf(self.path("bad_%s.vcf" % name), text.replace(first, "\t".join(edited), 1))
            cases.append((apply_ + ["-v", bad, "-m", self.models["truth"], out], message + " of " + bad))
        if os.access("/dev/full", os.W_OK):
            # A full disk: the output as given, with the system's reason.
            cases.append((apply_ + ["-v", p["calls"], "-m", self.models["truth"], "/dev/full"],
                          "TNModelApply: Failed to write to file /dev/full, No space left on device"))
        # Hyper-parameter values read whole and within what they mean; the
        # message names the file and the key (also of a value of the wrong type).
        for i, (key, value) in enumerate([("learning_rate", "nan"), ("learning_rate", "0"), ("num_leaves", "21x"),
                                          ("feature_fraction", "2"), ("bagging_fraction", "0.8x"),
                                          ("num_trees", 30), ("train_percent", "0.5"), ("reg_alpha", "-1")]):
            hyper = fx.write_json(self.path("hyper_%d.json" % i), {"SNP": {key: value}})
            cases.append((train + ["-v", p["labels"], "-m", self.stencil, "-h", hyper, out],
                          "hyper param file %s: Invalid hyperparam value for %s." % (hyper, key)))
        # A hyper-parameter file that is no JSON (cut short, or a VCF given
        # for -h) is named with the option, the place and the cause.
        cut = self.path("cut_hyper.json")
        with open(cut, "w") as f:
            f.write(json.dumps(fx.hyper_doc(), indent=1)[:40])
        for hyper, place in ((cut, "at line 4, column "), (p["calls"], "at line 1, column 1: ")):
            cases.append((train + ["-v", p["labels"], "-m", self.stencil, "-h", hyper, out],
                          "TNModelTrain: hyper param file %s (-h, --hyper_param) is not valid JSON %s"
                          % (hyper, place)))
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                if "not valid JSON" in message:
                    self.assertNotIn("json.exception", err)
                self.assertFalse(os.path.exists(out))


def stencil_features(line, names):
    """The stencil's features of one `bcftools query` row (TLOD, INFO DP,
    then per sample AD, AF, DP), computed here from their definitions."""
    c = line.split("\t")
    tlod, dp = float(c[4]), float(c[5])
    tad = [float(x) for x in c[6].split(",")]
    taf, tdp, naf = float(c[7]), float(c[8]), float(c[10])
    values = {"TLOD": tlod, "AF<0>[0]": taf, "AD<0>[1] / (AD<0>[0] + AD<0>[1] + 1)": tad[1] / (tad[0] + tad[1] + 1),
              "DP": dp, "DP<0>": tdp, "AF<1>[0]": naf}
    return [values[n] for n in names]


@need(DRIVER and BCFTOOLS and shutil.which("openssl"), "the driver, bcftools and openssl")
@need(xgboost is not None, "python3-xgboost and python3-cryptography")
class TNModelFileOracle(ScratchTestCase):
    """The trained model read back outside the driver: python3-xgboost loads
    its boosters and predicts what TNModelApply wrote; with one booster
    thread the model document is the same for any pool size."""
    scratch_prefix = "tnmodel_oracle_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.paths, cls.truth = fx.make(cls.tmp, REF, per_contig=(("chr1", 3000), ("chr2", 1500)))
        cls.key = os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                        cls.key], check=True, stderr=subprocess.DEVNULL)
        cls.env = {"QUORVANE_MODEL_KEY": cls.key}
        stencil_doc = fx.write_json(os.path.join(cls.tmp, "stencil.json"), fx.stencil_doc())
        hyper = fx.write_json(os.path.join(cls.tmp, "hyper.json"), fx.hyper_doc(trees="60", stop="10"))
        cls.stencil = os.path.join(cls.tmp, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "TNModelTrain", "--param", stencil_doc, cls.stencil], env=cls.env)
        assert rc == 0, err
        cls.models = {}
        for threads in ("1", "8"):
            model = os.path.join(cls.tmp, "t%s.model" % threads)
            rc, err = run(DRIVER, ["-t", threads, "-r", REF, "--algo", "TNModelTrain", "-v", cls.paths["calls"],
                                   "-t", cls.paths["truth"], "-m", cls.stencil, "-h", hyper, "--holdout", "chr2",
                                   model], env=cls.env)
            assert rc == 0, err
            cls.models[threads] = model
        cls.scored = os.path.join(cls.tmp, "scored.vcf.gz")
        rc, err = run(DRIVER, ["-t", "8", "-r", REF, "--algo", "TNModelApply", "-m", cls.models["8"], "-v",
                               cls.paths["calls"], cls.scored], env=cls.env)
        assert rc == 0, err

    def test_model_document_same_for_thread_counts(self):
        docs = {t: model_file.open_model_file(m, self.key)[1] for t, m in self.models.items()}
        self.assertIn('"LGBM"', docs["1"])
        self.assertEqual(docs["1"], docs["8"])

    def test_xgboost_predicts_the_scores(self):
        import json
        doc = json.loads(model_file.open_model_file(self.models["8"], self.key)[1])
        boosters = {}
        for name, sub in doc["Models"].items():
            b = xgboost.Booster()
            b.load_model(bytearray(sub["LGBM"].rstrip("\0").encode()))
            boosters[name] = (b, sub["Features"])
        rows = subprocess.run([BCFTOOLS, "query", "-r", "chr2", "-f",
                               "%CHROM\t%POS\t%REF\t%ALT\t%INFO/TLOD\t%INFO/DP[\t%AD\t%AF\t%DP]\t%FILTER"
                               "\t%INFO/ML_PROB\n", self.scored], check=True, stdout=subprocess.PIPE).stdout.decode()
        rows = rows.splitlines()
        self.assertGreater(len(rows), 1000)
        kinds = {"SNP": [], "INDEL": []}
        for line in rows:
            c = line.split("\t")
            kinds["SNP" if len(c[2]) == 1 and len(c[3]) == 1 else "INDEL"].append(line)
        for kind, lines in kinds.items():
            with self.subTest(kind=kind):
                booster, names = boosters[kind]
                x = np.array([stencil_features(l, names) for l in lines], dtype=np.float64)
                p = booster.predict(xgboost.DMatrix(x))
                for line, pi in zip(lines, p):
                    c = line.split("\t")
                    self.assertAlmostEqual(1 - pi, float(c[13]), places=2, msg=line)
                    if abs(pi - 0.5) > 0.006:
                        self.assertEqual(c[12], "PASS" if pi > 0.5 else "MLrejected", line)


if __name__ == "__main__":
    unittest.main()
