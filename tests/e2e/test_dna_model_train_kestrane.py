"""Train -> apply on Kestrane calls of a simulated sample
(dna_model_train_fixture.py: two random contigs, planted SNPs and indels, a
contaminating haplotype for the false calls, art_illumina 2x150 pairs
aligned by bwa mem). The calls are labelled from the planted truth, once as
FORMAT LABEL and once as a two-sample comparison VCF; DNAModelTrain learns
from the first contig and holds out the second; DNAModelApply scores the
calls: on the held-out contig the AUC of ML_PROB (sklearn) between false and
true calls is at least 0.9 and the F1 without the MLrejected calls is not
below the F1 of all calls, for models trained at 1 and 8 threads and in both
label sources. The --out_mat tables hold the labels the planted truth gives,
in genome order; python3-xgboost trained on the same tables reaches a
held-out AUC close to ours; bcftools reads the scored VCF."""
import json
import os
import shutil
import subprocess
import unittest

from e2e_util import BCFTOOLS, DRIVER, ScratchTestCase, indexed_vcf, need, run

try:
    import numpy as np
    import xgboost
    from sklearn.metrics import roc_auc_score
    import dna_model_train_fixture as fixture
except ImportError:  # judged by need() below
    fixture = None

TOOLS = all(shutil.which(t) for t in ("art_illumina", "bwa", "samtools", "bgzip", "tabix", "bcftools"))
HYPER = {"num_trees": 300, "early_stopping_round": 100, "learning_rate": 0.1}
STENCIL = {"model_ID": "", "algo_name": "Kestrane", "algo_param": "", "model_version": 20240331}


def query(path, fmt):
    out = subprocess.run([BCFTOOLS, "query", "-f", fmt, path], check=True, stdout=subprocess.PIPE).stdout.decode()
    return [l.split("\t") for l in out.splitlines()]


def f1(tp, fp, truth_count):
    return 2.0 * tp / (tp + fp + truth_count) if tp + fp + truth_count else 0.0


@need(TOOLS and fixture is not None,
      "art_illumina, bwa, samtools, bgzip, tabix, bcftools, python3-numpy, python3-xgboost and python3-sklearn")
class DNAModelTrainKestraneTest(ScratchTestCase):
    scratch_prefix = "dnatrain_kestrane_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = os.path.join(cls.tmp, "fx")
        cls.truth = fixture.build(fx)
        cls.ref = os.path.join(fx, "ref.fa")
        calls = os.path.join(cls.tmp, "calls.vcf.gz")
        rc, err = run(DRIVER, ["-t", "4", "-r", cls.ref, "-i", os.path.join(fx, "in.bam"), "--algo", "Kestrane",
                               calls])
        assert rc == 0, err
        cls.calls = calls
        labelled, comparison = os.path.join(cls.tmp, "labelled.vcf"), os.path.join(cls.tmp, "comparison.vcf")
        cls.status = fixture.label(calls, cls.truth, labelled, comparison)
        for path in (labelled, comparison):
            with open(path) as f:
                text = f.read()
            os.remove(path)
            indexed_vcf(path, text)
        cls.labelled, cls.comparison = labelled + ".gz", comparison + ".gz"
        param = os.path.join(cls.tmp, "stencil.json")
        with open(param, "w") as f:
            json.dump(STENCIL, f)
        cls.stencil = os.path.join(cls.tmp, "stencil.model")
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", param, cls.stencil])
        assert rc == 0, err
        cls.hyper = os.path.join(cls.tmp, "hyper.json")
        with open(cls.hyper, "w") as f:
            json.dump(HYPER, f)

    def train(self, name, threads, extra=()):
        out = self.path(name)
        rc, err = run(DRIVER, ["-t", str(threads), "-r", self.ref, "--algo", "DNAModelTrain", "-v", self.labelled,
                               "-m", self.stencil, "-h", self.hyper, "--holdout", "chr2"] + list(extra) + [out])
        self.assertEqual(rc, 0, err)
        return out

    def held_out_scores(self, model, name):
        """(AUC of ML_PROB, F1 of all calls, F1 without MLrejected) on chr2."""
        scored = self.path(name)
        rc, err = run(DRIVER, ["-t", "2", "-r", self.ref, "--algo", "DNAModelApply", "-m", model, "-v", self.calls,
                               scored])
        self.assertEqual(rc, 0, err)
        p = subprocess.run([BCFTOOLS, "view", scored], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        rows = query(scored, "%CHROM\t%POS\t%FILTER\t%INFO/ML_PROB\n")
        self.assertEqual(len(rows), len(self.status))
        truth_count = sum(1 for k in self.truth if k[0] == "chr2")
        y, score, kept = [], [], []
        for r, (contig, pos, true) in zip(rows, self.status):
            self.assertEqual((r[0], int(r[1])), (contig, pos))
            if contig != "chr2":
                continue
            y.append(true)
            score.append(-float(r[3]))
            kept.append(r[2] != "MLrejected")
        tp = sum(y)
        before = f1(tp, len(y) - tp, truth_count)
        tp2 = sum(1 for t, k in zip(y, kept) if t and k)
        after = f1(tp2, sum(kept) - tp2, truth_count)
        return roc_auc_score(y, score), before, after

    def test_fixture_has_false_and_true_calls(self):
        true = sum(s[2] for s in self.status)
        self.assertGreater(true, 300)
        self.assertGreater(len(self.status) - true, 150)

    def test_models_meet_the_bar(self):
        for threads, extra in ((1, ()), (8, ()), (2, ("-t", self.comparison))):
            with self.subTest(threads=threads, extra=extra):
                model = self.train("m%d_%d.model" % (threads, len(extra)), threads, extra)
                auc, before, after = self.held_out_scores(model, "s%d_%d.vcf.gz" % (threads, len(extra)))
                self.assertGreaterEqual(auc, 0.9)
                self.assertGreaterEqual(after, before)

    def test_tables_hold_the_planted_labels_and_xgboost_agrees(self):
        out = self.train("tables.model", 2, ("--out_mat", "2"))
        labels = query(self.labelled, "%CHROM\t%POS\t%REF\t%ALT[\t%LABEL]\n")
        self.assertFalse([r for r in labels if "," in r[3]])  # the fixture gives biallelic calls
        want = {}
        for contig, pos, ref, alt, label in labels:
            kind = ".SNP" if len(ref) == 1 and len(alt) == 1 else ".INDEL"
            part = ".test" if contig == "chr2" else (".train" if (int(pos) - 1) % 100 < 80 else ".valid")
            want.setdefault(kind + part, []).append(label.count("1"))
        tables = {}
        for kind in (".SNP", ".INDEL"):
            for part in (".train", ".valid", ".test"):
                data = np.loadtxt(out + kind + part, delimiter=",", ndmin=2)
                weights = np.loadtxt(out + kind + part + ".weight", ndmin=1)
                self.assertEqual(list(data[:, 0].astype(int)), want.get(kind + part, []), kind + part)
                self.assertTrue(np.all(weights == 1.0))
                tables[kind + part] = data
        # python3-xgboost on the same SNP tables with the mapped parameters.
        doc_auc = self.held_out_scores(out, "tables.vcf.gz")[0]
        d = {p: xgboost.DMatrix(tables[".SNP" + p][:, 1:], label=tables[".SNP" + p][:, 0], missing=np.nan)
             for p in (".train", ".valid", ".test")}
        params = {"objective": "multi:softprob", "num_class": 4, "eta": HYPER["learning_rate"], "max_leaves": 21,
                  "grow_policy": "lossguide", "max_depth": 0, "min_child_weight": 10, "alpha": 0.5, "lambda": 0.07,
                  "colsample_bytree": 0.6, "subsample": 0.8, "seed": 2019, "nthread": 1, "tree_method": "hist",
                  "eval_metric": ["mlogloss", "merror"]}
        booster = xgboost.train(params, d[".train"], HYPER["num_trees"], evals=[(d[".valid"], "valid")],
                                early_stopping_rounds=HYPER["early_stopping_round"], verbose_eval=False)
        p0 = booster.predict(d[".test"], iteration_range=(0, booster.best_iteration + 1))[:, 0]
        theirs = roc_auc_score(tables[".SNP.test"][:, 0] > 0, -p0)
        self.assertGreaterEqual(theirs, 0.85)
        self.assertLess(abs(theirs - doc_auc), 0.08, (theirs, doc_auc))


if __name__ == "__main__":
    unittest.main()
