"""DNAModelTrain end to end on the seeded DNA model fixture
(dna_model_fixture.py) given FORMAT LABEL values here, and on hand-made
comparison VCFs: the --out_mat tables hold one row per labelled record
starting in a shard, with the labels this script derives and the features
the fixture's independent recomputation gives (scripts/gen_dnamodel_fixture.py);
the 79/80 split and the holdout contig; tables byte-identical for any thread
count and shard size; training with early stopping and its roll-back (the
saved booster read by python3-xgboost), the verbosity levels, an SNP-only
model, empty data; DNAModelApply and bcftools read what comes out; the
failure messages."""
import json
import math
import os
import random
import re
import subprocess
import unittest

from e2e_util import BCFTOOLS, DRIVER, ScratchTestCase, indexed_vcf, need, run

try:
    import numpy as np
    import xgboost
    import dna_model_fixture as fx
    import model_file
except ImportError:  # judged by need() below
    fx = None

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "..", "..", "testdata", "ref.fa")
SUFFIXES = [t + s + k for t in (".SNP", ".INDEL") for s in (".train", ".valid", ".test") for k in ("", ".weight")]
# Small and fast: the tests judge the loop, not the model.
HYPER = {"num_trees": 60, "early_stopping_round": 5, "learning_rate": 0.3, "num_leaves": 8}


def label_of(text, alleles, a1, a2, ploidy):
    """The class of the selected alleles under a LABEL genotype."""
    counts = [0] * alleles
    n = 0
    for x in re.split(r"[/|]", text):
        n += 1
        if x != ".":
            if int(x) >= alleles:
                return -1  # counting stops: no slots
            counts[int(x)] += 1
    a = counts[a1] if 0 <= a1 < alleles else 0
    b = counts[a2] if 0 <= a2 < alleles else 0
    if n != ploidy or n != a + b + counts[0]:
        return -1
    if a == 1 and b == 1:
        return 3
    if b == 1 and n == 1:
        return 2
    return a


def read_tables(base):
    """{suffix: [row lists of floats]} and {suffix: [weights]}."""
    rows, weights = {}, {}
    for s in SUFFIXES:
        with open(base + s) as f:
            lines = f.read().splitlines()
        if s.endswith(".weight"):
            weights[s] = [float(x) for x in lines]
        else:
            rows[s] = [[float(v) for v in l.split(",")] for l in lines]
    return rows, weights


def close(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if a == b:  # infinities too
        return True
    return abs(a - b) <= 1e-5 * max(1.0, abs(a), abs(b))


def model_doc(test, path):
    return json.loads(model_file.open_model_file(path, model_file.builtin_key(test.tmp))[1])


def booster_of(test, text, name):
    """A python3-xgboost booster from a model document's text."""
    path = test.path(name + ".json")
    with open(path, "w") as f:
        f.write(text.rstrip("\0"))
    return xgboost.Booster(model_file=path)


@need(fx is not None, "python3-numpy, python3-xgboost and python3-cryptography")
class DNAModelTrainTest(ScratchTestCase):
    scratch_prefix = "dnatrain_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vcfs = {}
        for name, seed, ploidy in (("diploid", 21, 2), ("haploid", 22, 1)):
            text = fx.with_labels(fx.vcf_text(seed, ploidy, False), seed, ploidy)
            cls.vcfs[name] = indexed_vcf(os.path.join(cls.tmp, name + ".vcf"), text)
        cls.stencil = cls.pack("stencil", fx.param_doc({}))
        cls.hyper = fx.write_json(os.path.join(cls.tmp, "hyper.json"), HYPER)

    @classmethod
    def pack(cls, name, doc):
        param = fx.write_json(os.path.join(cls.tmp, name + ".json"), doc)
        out = os.path.join(cls.tmp, name + ".model")
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", param, out])
        assert rc == 0, err
        return out

    def train(self, out, vcfs, extra=(), driver=("-t", "2"), hyper=None, expect=0):
        args = list(driver) + ["-r", REF, "--algo", "DNAModelTrain", "-m", self.stencil, "-h", hyper or self.hyper]
        for v in vcfs:
            args += ["-v", v]
        rc, err = run(DRIVER, args + list(extra) + [self.path(out)])
        if expect is not None:
            self.assertEqual(rc, expect, err)
        return self.path(out), err

    def expected_rows(self, vcf, ploidy, holdout, weight):
        """{suffix: sorted rows} the tables must hold."""
        labels = subprocess.run([BCFTOOLS, "query", "-f", "[%LABEL]\n", vcf], check=True,
                                stdout=subprocess.PIPE).stdout.decode().splitlines()
        want = {s: [] for s in SUFFIXES}
        records = fx.scored_records(vcf)
        self.assertEqual(len(records), len(labels))
        for (f, r, copies), text in zip(records, labels):
            alleles = len(f["ALT"].split(",")) + 1
            for c in copies:
                lab = label_of(text, alleles, c["allele1"], c["allele2"], ploidy)
                if lab < 0:
                    continue
                kind = ".SNP" if c["isIndel"] == 0 else ".INDEL"
                part = ".test" if c["contig"] == holdout else (".train" if c["pos"] % 100 < 80 else ".valid")
                want[kind + part].append([lab] + fx.row(c, f))
                want[kind + part + ".weight"].append(weight)
        return want

    def test_label_mode_tables(self):
        for name, ploidy in (("diploid", 2), ("haploid", 1)):
            with self.subTest(vcf=name):
                out, _ = self.train(name + ".model", [self.vcfs[name]],
                                    ["--out_mat", "1", "--holdout", "chr2", "-w", "2.5"],
                                    driver=("-t", "3", "--traverse_param", "5003"))
                self.assertFalse(os.path.exists(out))
                rows, weights = read_tables(out)
                want = self.expected_rows(self.vcfs[name], ploidy, "chr2", 2.5)
                total = 0
                for s in SUFFIXES:
                    if s.endswith(".weight"):
                        self.assertEqual(weights[s], want[s], s)
                        continue
                    got, exp = rows[s], want[s]
                    self.assertEqual(len(got), len(exp), s)
                    for g, e in zip(got, exp):
                        self.assertEqual(len(g), len(e), s)
                        self.assertTrue(all(close(x, y) for x, y in zip(g, e)), (s, g, e))
                    total += len(got)
                self.assertGreater(total, 40)
                self.assertTrue(rows[".SNP.test"] and rows[".SNP.valid"] and rows[".INDEL.train"])
                self.assertEqual({int(r[0]) for s in SUFFIXES if not s.endswith("weight") for r in rows[s]},
                                 {0, 1, 2, 3} if ploidy == 2 else {0, 1, 2})

    def test_tables_same_for_any_thread_count_and_shard_size(self):
        def tables(i, driver):
            out, _ = self.train("same%d.model" % i, [self.vcfs["diploid"]], ["--out_mat", "1"], driver=driver)
            texts = []
            for s in SUFFIXES:
                with open(out + s, "rb") as f:
                    texts.append(f.read())
            return texts
        base = tables(0, ("-t", "1"))
        for i, driver in enumerate((("-t", "8"), ("-t", "8", "--traverse_param", "997"),
                                    ("-t", "3", "--traverse_param", "101")), 1):
            with self.subTest(driver=driver):
                self.assertEqual(tables(i, driver), base)

    def test_truth_mode_labels(self):
        header = fx.header(False)
        # QUAL tells the rows apart; (POS, REF, ALT, GT, QUAL, contig).
        calls = [(1001, "A", "G", "0/1", 11), (2001, "A", "G", "1/1", 12), (3001, "ATT", "AT", "0/1", 13),
                 (4001, "C", "T", "0/1", 14), (5001, "C", "T", "0/1", 15), (6001, "A", "C,G", "1/2", 16),
                 (7001, "A", "G", "0/1", 17), (8001, "A", "G", "0/1", 18), (180, "C", "A", "0/1", 19),
                 (181, "C", "A", "0/1", 20), (9001, "A", "T", "1/1", 21)]
        body = []
        for pos, ref, alt, gt, qual in calls:
            n = len(alt.split(",")) + 1
            pl = ",".join(["10"] * (n * (n + 1) // 2))
            contig = "chr2" if pos == 9001 else "chr1"
            body.append("%s\t%d\t.\t%s\t%s\t%d\tPASS\tDP=30;MQ=60;QD=10\tGT:AD:DP:GQ:PL\t%s:%s:30:40:%s\n"
                        % (contig, pos, ref, alt, qual, gt, ",".join(["10"] * n), pl))
        body.sort(key=lambda l: (l.split("\t")[0], int(l.split("\t")[1])))
        calls_vcf = indexed_vcf(self.path("calls.vcf"), header + "".join(body))
        truth = [(1001, "A", "G", "0/1", "TP"), (2001, "A", "G", "0/0", "FP"), (3001, "AT", "A", "0/1", "FP"),
                 (5001, "C", "T", "0/1", "FN"), (6001, "A", "C,G", "1/2", "TP"), (7001, "A", "G", "1/1", "FP"),
                 (7001, "A", "G,C", "1/1", "FP"), (8001, "A", "C", "0/1", "FP"), (180, "C", "A", "0/1", "TP"),
                 (181, "C", "A", "1/1", "TP"), (9001, "A", "T", "1/1", "TP")]
        lines = ["##fileformat=VCFv4.2\n"] + ["##contig=<ID=%s,length=%d>\n" % c for c in fx.CONTIGS]
        lines += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n',
                  '##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">\n',
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n"]
        tbody = []
        for pos, ref, alt, gt, bd in truth:
            contig = "chr2" if pos == 9001 else "chr1"
            tbody.append("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT:BD\t%s:.\t%s:%s\n" % (contig, pos, ref, alt, gt, gt, bd))
        tbody.sort(key=lambda l: (l.split("\t")[0], int(l.split("\t")[1])))
        truth_vcf = indexed_vcf(self.path("truth.vcf"), "".join(lines + tbody))
        out, _ = self.train("truth.model", [calls_vcf], ["-t", truth_vcf, "--out_mat", "1", "--holdout", "chr2"])
        rows, weights = read_tables(out)
        got = {}
        for s in SUFFIXES:
            if not s.endswith(".weight"):
                for r in rows[s]:
                    got.setdefault(int(r[1]), []).append((s, int(r[0])))
        want = {11: [(".SNP.train", 1)], 12: [(".SNP.train", 0)], 13: [(".INDEL.train", 1)],
                16: [(".SNP.train", 3)] * len(got.get(16, [])), 19: [(".SNP.train", 1)], 20: [(".SNP.valid", 1)],
                21: [(".SNP.test", 2)]}
        self.assertTrue(got.get(16))
        self.assertEqual(got, want)
        self.assertEqual(sum(len(v) for v in weights.values()), sum(len(v) for v in want.values()))

    def test_training_early_stopping_and_apply(self):
        out, err = self.train("es.model", [self.vcfs["diploid"]], ["--out_mat", "2", "--verbose=1"])
        stops = re.findall(r"Early stopping at iteration (\d+), the best iteration round is (\d+)\n", err)
        self.assertEqual(len(stops), 2, err)
        self.assertIn("Training: ", err)
        self.assertNotIn("feature importance", err)
        doc = model_doc(self, out)
        for key in ("model_ID", "algo_name", "algo_param", "model_version", "SNP_features", "INDEL_features"):
            self.assertIn(key, doc)
        for (stop, best), kind in zip(stops, ("SNP", "INDEL")):
            self.assertEqual(int(stop) - int(best), HYPER["early_stopping_round"])
            self.assertTrue(doc[kind + "_model"].endswith("\0"))
            booster = booster_of(self, doc[kind + "_model"], kind)
            self.assertEqual(booster.num_boosted_rounds(), int(best) + 1)
        for s in SUFFIXES:
            self.assertTrue(os.path.exists(out + s), s)
        scored = self.path("scored.vcf.gz")
        rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--algo", "DNAModelApply", "-m", out, "-v",
                               self.vcfs["diploid"], scored])
        self.assertEqual(rc, 0, err)
        p = subprocess.run([BCFTOOLS, "view", scored], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertIn(b"ML_PROB=", p.stdout)
        # Same document from a second run at the same thread count.
        again, _ = self.train("es2.model", [self.vcfs["diploid"]])
        key = model_file.builtin_key(self.tmp)
        self.assertEqual(model_file.open_model_file(again, key)[1], model_file.open_model_file(out, key)[1])
        self.assertFalse([f for f in os.listdir(self.tmp) if f.startswith("es2.model") and f != "es2.model"])

    def test_verbosity_levels(self):
        hyper = fx.write_json(self.path("few.json"), {"num_trees": 3, "SNP": {"early_stopping_round": 1}})
        for level, present, absent in (
                ([], [], ["Training", "feature importance", "Early stopping"]),
                (["--verbose", "--verbose"], ["SNP feature importance:\n", "INDEL feature importance:\n",
                                              "finished iteration 0 \n"], ["Training: Iteration:"]),
                (["--verbose=3"], ["Training: Iteration:1, training multi_logloss : ",
                                   "Training: Iteration:1, valid multi_error : ", "finished iteration 2 \n"], [])):
            with self.subTest(level=level):
                _, err = self.train("v.model", [self.vcfs["diploid"]], level, hyper=hyper)
                for text in present:
                    self.assertIn(text, err)
                for text in absent:
                    self.assertNotIn(text, err)

    def test_test_rows_without_validation_rows(self):
        # Every record on the holdout contig: test rows only, no training.
        text = fx.with_labels(fx.vcf_text(31, 2, False), 31, 2)
        only_chr2 = "".join(l for l in text.splitlines(True) if l.startswith("#") or l.startswith("chr2\t"))
        vcf = indexed_vcf(self.path("chr2only.vcf"), only_chr2)
        _, err = self.train("t.model", [vcf], ["--holdout", "chr2", "--verbose=3"], expect=1)
        self.assertIn("Model Training: empty data", err)
        self.assertNotIn("testing", err)
        # Training and test rows, no validation rows: the test rows are the
        # first evaluation set, logged only; all rounds run.
        no_valid = "".join(l for l in text.splitlines(True) if l.startswith("#") or l.startswith("chr2\t") or
                           (int(l.split("\t")[1]) - 1) % 100 < 80)
        vcf = indexed_vcf(self.path("novalid.vcf"), no_valid)
        hyper = fx.write_json(self.path("t.json"), {"num_trees": 4, "early_stopping_round": 1})
        out, err = self.train("t2.model", [vcf], ["--holdout", "chr2", "--verbose=3", "--out_mat", "2"],
                              hyper=hyper)
        self.assertEqual(os.path.getsize(out + ".SNP.valid"), 0)
        self.assertIn("Training: Iteration:3, testing multi_error : ", err)
        self.assertNotIn(", valid ", err)
        self.assertNotIn("Early stopping", err)
        self.assertEqual(booster_of(self, model_doc(self, out)["SNP_model"], "novalid").num_boosted_rounds(), 4)

    def test_snp_only_and_empty_data(self):
        text = fx.with_labels(fx.vcf_text(41, 2, False), 41, 2)
        snps = "".join(l for l in text.splitlines(True)
                       if l.startswith("#") or all(len(a) == 1 for a in l.split("\t")[3:5] for a in a.split(",")))
        vcf = indexed_vcf(self.path("snps.vcf"), snps)
        out, _ = self.train("snp.model", [vcf])
        doc = model_doc(self, out)
        self.assertIn("SNP_model", doc)
        self.assertNotIn("INDEL_model", doc)
        out, err = self.train("none.model", [], expect=1)
        self.assertIn("Model Training: empty data", err)
        self.assertFalse(os.path.exists(out))

    def test_packed_options_are_the_algos_model_rows(self):
        """--param packs only options the named algo takes from a model, each
        within its row's values; a refusal names the parameter file and
        writes no bundle. A parameter file past a model's bounds is refused
        before it is parsed."""
        out = self.path("packed.model")
        refused = [
            ("--region_extension 5000", "Kestrane: --region_extension value 5000 is not in [-15, 1000]"),
            ("--prune_factor -1", "Kestrane: --prune_factor value -1 is not in [0, 1000]"),
            ("--ploidy two", "Kestrane: --ploidy value two is no number"),
            ("--bam_output x.bam", "Kestrane: the model file %s sets --bam_output, which names a file"),
            ("--sample S", "Kestrane: the model file %s sets --sample, which is no tuning value"),
            ("--no_such_option 1", "--no_such_option is no option of Kestrane"),
            ("stray", "holds the word \"stray\", which is no option"),
            # A list is judged item by item.
            ("--kmer_sizes 10,x", "Kestrane: --kmer_sizes value 10,x is no number list"),
            ("--gq_bands 1,10,2000", "Kestrane: --gq_bands value 1,10,2000 is not a list of at most 1000 values"),
        ]
        for k, (params, message) in enumerate(refused):
            with self.subTest(params=params):
                param = fx.write_json(self.path("opts%d.json" % k), dict(fx.param_doc({}), algo_param=params))
                rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", param, out])
                self.assertEqual(rc, 1, err)
                self.assertIn("DNAModelTrain: the parameter file %s packs options Kestrane refuses: " % param, err)
                self.assertIn(message.replace("%s", param), err)
                # One mark: the refusal is quoted whole, without its own.
                self.assertEqual(err.count("Error:"), 1, err)
                self.assertFalse(os.path.exists(out))
        for k, params in enumerate(("--region_extension 1000 --prune_factor 0", "--ploidy=3", "",
                                    "--kmer_sizes 10,25", "--gq_bands 1,10,20", "--kmer_sizes=10,25 --gq_bands 5")):
            with self.subTest(params=params):
                param = fx.write_json(self.path("good%d.json" % k), dict(fx.param_doc({}), algo_param=params))
                rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", param, out])
                self.assertEqual(rc, 0, err)
                os.remove(out)
        deep = self.path("deep.json")
        with open(deep, "w") as f:
            f.write('{"model_ID": "x", "algo_name": "Kestrane", "algo_param": "", "n": %s}' % ("[" * 65 + "]" * 65))
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", deep, out])
        self.assertEqual(rc, 1, err)
        self.assertIn("DNAModelTrain: the param file %s is refused before it is parsed: it nests deeper than 64 "
                      "levels" % deep, err)
        # Past what a model's payload may inflate to: refused while it is
        # read (a sparse file, no disk taken).
        large = self.path("large.json")
        with open(large, "wb") as f:
            f.truncate((64 << 20) + 1)
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", large, out])
        self.assertEqual(rc, 1, err)
        self.assertIn("DNAModelTrain: the param file %s holds more than 64 MiB, past what a model may hold" % large,
                      err)
        hyper = self.path("deep_hyper.json")
        with open(hyper, "w") as f:
            f.write('{"SNP": %s}' % ("[" * 65 + "]" * 65))
        rc, err = run(DRIVER, ["-r", REF, "--algo", "DNAModelTrain", "-m", self.stencil, "-h", hyper, "-v",
                               self.vcfs["diploid"], out])
        self.assertEqual(rc, 1, err)
        self.assertIn("DNAModelTrain: the param file %s is refused before it is parsed: it nests deeper" % hyper, err)

    def test_failures(self):
        d = self.vcfs["diploid"]
        h = self.vcfs["haploid"]
        out = self.path("bad.model")
        nolabel = indexed_vcf(self.path("nolabel.vcf"), fx.vcf_text(51, 2, False))
        other_id = indexed_vcf(self.path("otherid.vcf"), fx.with_labels(fx.vcf_text(52, 2, False, "zz"), 52, 2))
        noid = indexed_vcf(self.path("noid.vcf"), fx.with_labels(fx.vcf_text(53, 2, False, None), 53, 2))
        bad_hyper = fx.write_json(self.path("bad_hyper.json"), {"SNP": {"num_leaves": 0}, "max_depth": 3})
        broken = self.path("broken.json")
        with open(broken, "w") as f:
            f.write("{")
        coll = fx.write_json(self.path("coll.SNP.train"), HYPER)  # a table's name
        old = self.pack("old", dict(fx.param_doc({}), model_version=20220101))
        base = ["-r", REF, "--algo", "DNAModelTrain", "-m", self.stencil, "-h", self.hyper]
        cases = [
            (base + ["-v", d, "--out_mat", "3", out], "DNAModelTrain: --out_mat value 3 is not 0 or 1 or 2 or true or false"),
            (base + ["-v", d, "--out_mat", "1x", out], "DNAModelTrain: Invalid out_mat value"),
            (base + ["-v", d, "-w", "x", out], "DNAModelTrain: Invalid weights input, only numbers are allowed"),
            (base + ["-v", d, "-w", "0", out], "DNAModelTrain: --weight value 0 is not > 0"),
            (base + ["-v", d, "-v", d, "-v", d, "-w", "1", "-w", "2", out],
             "DNAModelTrain: Number of weights does not match number of training VCF files."),
            (base + ["-v", d, "-t", d, "-t", d, out],
             "DNAModelTrain: Number of truth VCF files does not match number of training VCF files."),
            (base + ["-v", d, "--bogus", out], "DNAModelTrain: Unkown option"),
            (base + ["-v", d], "DNAModelTrain: Missing output file"),
            (base + ["-v", d, out, out], "DNAModelTrain: Extra argument after output"),
            (["--algo", "DNAModelTrain", "-m", self.stencil, "-h", self.hyper, "-v", d, out],
             "Missing parameter file"),
            (base[:2] + ["--algo", "DNAModelTrain", "-m", self.stencil, "-v", d, out],
             "DNAModelTrain: Hyper parameter file  is not readable"),
            (base[:2] + ["--algo", "DNAModelTrain", "-m", self.stencil, "-h", broken, "-v", d, out],
             "DNAModelTrain: Failed to parse hyper parameter file " + broken + ": "),
            (base[:2] + ["--algo", "DNAModelTrain", "-m", self.stencil, "-h", bad_hyper, "-v", d, out],
             "DNAModelTrain: Invalid num_leaves value 0\n"),
            (base + ["-p", self.path("absent.json"), "-v", d, out],
             "DNAModelTrain: Missing parameter file " + self.path("absent.json")),
            (base[:2] + ["--algo", "DNAModelTrain", "-m", old, "-h", self.hyper, "-v", d, out],
             "DNAModelTrain: Model with version older than 20220301 is no longer supported"),
            (base + ["-v", nolabel, out],
             "DNAModelTrain: annotation FMT/LABEL is required for vcf %s when no truth vcf is provided" % nolabel),
            (base + ["-v", d, "-v", h, out], "DNAModelTrain: inconsistent ploidy 1 in vcf " + h),
            (base + ["-v", h, "-t", d, out], "DNAModelTrain: truth files not supported for ploidy 1"),
            (base + ["-v", d, "-t", d, out], "DNAModelTrain: Truth vcf %s has other than 2 samples" % d),
            (base + ["-v", other_id, out],
             "DNAModelTrain: The Model ID does not match: model file %s has model_ID '" % self.stencil),
            (base + ["-v", noid, out], "DNAModelTrain: The Kestrane output VCF %s does not contain a model ID. "
                                      "Please include the model file when running Kestrane." % noid),
            (base + ["-v", d, self.stencil], self.stencil),
            (base[:2] + ["--algo", "DNAModelTrain", "-m", self.stencil, "-h", coll, "-v", d, "--out_mat", "1",
                         self.path("coll")], coll),
            (["-r", REF, "--shard", "chr1:1-1000"] + base[2:] + ["-v", d, out],
             "Algo DNAModelTrain does not support sharded traversal mode"),
            # an output naming a folder: refused as any algo's is, not an abort
            # over the scratch tables named after it
            (base + ["-v", d, self.tmp + "/"], "Error: Failed to open file %s/, Is a directory\n" % self.tmp),
            (base + ["-v", d, "/"], "Error: Failed to open file /, Is a directory\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate called", err)
                self.assertFalse(os.path.exists(out))
        # Each bad input on its own line, then one failure.
        rc, err = run(DRIVER, base + ["-v", nolabel, "-v", other_id, out])
        self.assertNotEqual(rc, 0)
        self.assertIn("FMT/LABEL is required for vcf " + nolabel, err)
        self.assertIn("', VCF %s has QuorvaneModelID 'zz'" % other_id, err)
        self.assertIn("DNAModelTrain: Invalid input files", err)

    def test_help_hides_the_algo(self):
        rc, err = run(DRIVER, ["--help", "algo"])
        self.assertEqual(rc, 0)
        self.assertNotIn("DNAModelTrain", err)
        rc, err = run(DRIVER, ["--help", "algo", "DNAModelTrain"])
        self.assertEqual(rc, 0, err)
        for text in ("Truth VCF of the -v calls", "Model stencil that DNAModelTrain --param wrote",
                     "Weight of the records of the -v", "Hyperparameters of the training",
                     "Contig whose records form the test set", "Training tables: 0 in the temporary folder"):
            self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()
