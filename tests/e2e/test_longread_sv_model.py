"""LongReadSV candidate labelling (stage 99) and candidate-model training
(stage 98) end to end. Labelling: hand-made candidates against a hand-made
truth set (read by bcftools view) get the flags of the labelling rules, the
rows a Python transcription of the feature rules gives, and the four tables
load with Python's csv and partition "_all.csv", contig 20 going to the test
table only. Training: on the tables labelled from the HiFi fixture (stages
0, 1 and 99), python3-xgboost loads the booster text the model file holds
and gives the same predictions and counts as the "Evaluate on" lines; the
model beats the constant class-rate predictor (scikit-learn's log loss) and
the majority class on the validation rows. The messages of both stages."""
import csv
import json
import os
import random
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

try:
    import numpy as np
    import xgboost
    from sklearn.metrics import log_loss
    import model_file
except ImportError:  # judged by need() below
    xgboost = None

MAKER = os.path.join(TESTDATA, "make_longread_sv.py")
FIXTURE_TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim", "bgzip", "tabix"))
HEADER = "flag,label,type,len,cnt,dp,var_pos0,var_pos1,var_svlen,var_pos0_r,var_pos1_r,var_svlen_r,predict"
FEATURES = ["type", "len", "cnt", "dp", "var_pos0", "var_pos1", "var_svlen", "var_pos0_r", "var_pos1_r",
            "var_svlen_r"]
MAX_SV = 20000
PERCENTS = [0, 1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 96, 97, 98, 99, 100]


def read(path):
    with open(path) as f:
        return f.read()


def table(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == HEADER.split(","), rows[0]
    return rows[1:]


def percentile_line(values):
    v = sorted(values)
    n = len(v)
    return "".join("%d%%:%d\t" % (p, v[min(n - 1, n * p // 100)]) for p in PERCENTS) + "\n" if n else "\n"


def candidate_line(c0, p0, s0, c1, p1, s1, length, split=True, support=3, dp=(20, 22, 18, 0, 0), var=(1.5, 2.0, 3.0),
                   filt=0):
    """A candidate-file line: breakends, length, kind, support, ranges,
    middle coverage, breakend and flank coverage, spreads, filter, reads."""
    mid, b0, b1, f0, f1 = dp
    return "\t".join(str(x) for x in (
        c0, p0, s0, c1, p1, s1, length, "S" if split else "R", support, "%d,%d" % (p0, p0), "%d,%d" % (p1, p1), mid,
        "%d,%d" % (b0, f0), "%d,%d" % (b1, f1), "%f,%f,%f" % var, filt, "."))


def expected_row(line, flag):
    """The training row of a candidate line by the feature rules."""
    c = line.split("\t")
    p0, p1, length = int(c[1]), int(c[4]), int(c[6])
    typ, size = 0, 0
    if c[7] == "S":
        size = MAX_SV
        if c[0] == c[3] and c[2] != c[5]:
            d = p1 - p0
            if d < length:
                typ, size = 1, length - d
            elif d < MAX_SV:
                size = d - length
    dps = [int(c[11])] + [int(x) for x in c[12].split(",") + c[13].split(",")]
    nz = [x for x in dps if x]
    dp = sum(nz) // len(nz) if nz else 0
    var = [float(x) for x in c[14].split(",")]
    ratio = [v / size if size > 0 else 0.0 for v in var]
    return [str(flag), "%s:%d-%d" % (c[0], p0, p1), str(typ), str(size), c[8], str(dp)] + \
        ["%f" % x for x in var + ratio] + ["0"]


@need(DRIVER and BCFTOOLS and BGZIP and TABIX, "the driver, bcftools, bgzip and tabix")
class LongReadSVLabelTest(ScratchTestCase):
    scratch_prefix = "lrsv_label_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rng = random.Random(5)
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        with open(cls.ref, "w") as f:
            for name in ("1", "20"):
                f.write(">%s\n" % name)
                seq = "".join(rng.choice("ACGT") for _ in range(50000))
                for i in range(0, len(seq), 60):
                    f.write(seq[i:i + 60] + "\n")
        subprocess.run(["samtools", "faidx", cls.ref], check=True)
        cls.bed = cls.file("conf.bed", "1\t0\t40000\nchrUn\t0\t100\n20\t0\t50000\n")
        a = "A"
        records = [
            ("1", 10001, a * 501, a, "PASS", "0/1"),      # deletion of 500
            ("1", 20001, a, a * 301, "PASS", "1/1"),      # insertion of 300
            ("1", 30001, a * 201, a, "LowQual", "0/1"),   # not passing: no label
            ("1", 35001, a * 201, a, "PASS", "0/1/1"),    # no usable genotype: not diploid
            ("1", 45001, a * 501, a, ".", "0|1"),         # outside the regions
            ("20", 5001, a * 1001, a, "PASS", "0/1"),
        ]
        cls.records = records
        cls.truth = cls.vcf("truth.vcf", records)
        lines = {"1": [
            (candidate_line("1", 10000, "+", "1", 10500, "-", 0), 7),
            (candidate_line("1", 10010, "+", "1", 10300, "-", 0), 3),
            (candidate_line("1", 20000, "+", "1", 20005, "-", 305, dp=(0, 9, 0, 4, 0)), 7),
            (candidate_line("1", 25000, "+", "1", 25400, "-", 0), 1),
            (candidate_line("1", 25500, "+", "1", 25900, "-", 0, filt=4), 0),
            (candidate_line("1", 26000, "-", "1", 27000, "+", 0, split=False, dp=(0, 0, 0, 0, 0)), 1),
            (candidate_line("1", 45000, "+", "1", 45500, "-", 0), 6),
            (candidate_line("1", 45100, "+", "1", 45200, "-", 0), 2),
        ], "20": [
            (candidate_line("20", 5000, "+", "20", 6000, "-", 0), 7),
            (candidate_line("20", 30000, "+", "20", 30300, "-", 0), 1),
            (candidate_line("20", 31000, "+", "1", 300, "-", 0), 1),
        ]}
        cls.expected = [expected_row(l, flag) for c in ("1", "20") for l, flag in lines[c]]
        cls.cand = cls.file("cand.txt", "".join(l + "\n" for c in ("1", "20") for l, _ in lines[c]))
        cls.rc, cls.err = cls.label(cls.cand, cls.truth)

    @classmethod
    def vcf(cls, name, records):
        text = "##fileformat=VCFv4.2\n##contig=<ID=1,length=50000>\n##contig=<ID=20,length=50000>\n" \
               '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n' \
               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n"
        text += "".join("%s\t%d\t.\t%s\t%s\t.\t%s\t.\tGT\t%s\n" % r for r in records)
        return e2e_util.indexed_vcf(os.path.join(cls.tmp, name), text)

    @classmethod
    def label(cls, cand, truth, extra=()):
        return e2e_util.run(DRIVER, ["-r", cls.ref, "--algo", "LongReadSV", "--stage", "99", "--candidate", cand,
                                     "--truth_bed", cls.bed, "--truth_vcf", truth] + list(extra) +
                            [os.path.join(cls.tmp, "out.vcf")])

    def test_bcftools_reads_the_truth(self):
        out = subprocess.run([BCFTOOLS, "view", "-H", self.truth], check=True, capture_output=True, text=True).stdout
        self.assertEqual(len(out.splitlines()), 6)

    def test_flags_rows_and_partition(self):
        self.assertEqual(self.rc, 0, self.err)
        rows = {s: table(self.cand + s) for s in ("_all.csv", "_train.csv", "_valid.csv", "_test.csv")}
        self.assertEqual(rows["_all.csv"], self.expected)
        self.assertEqual(sorted({r[0] for r in rows["_all.csv"]}), ["0", "1", "2", "3", "6", "7"])
        # Contig 20 rows only in the test table; the others in training or
        # validation, in the order of "_all.csv".
        self.assertEqual(rows["_test.csv"], [r for r in self.expected if r[1].startswith("20:")])
        rest = [r for r in self.expected if not r[1].startswith("20:")]
        self.assertEqual(sorted(rows["_train.csv"] + rows["_valid.csv"]), sorted(rest))
        for s in ("_train.csv", "_valid.csv"):
            self.assertEqual(rows[s], [r for r in rest if r in rows[s]])
        self.assertTrue(read(self.cand + "_all.csv").startswith(HEADER + "\n"))

    def test_statistics_lines(self):
        self.assertIn("Unknown contig chrUn in bed file %s\n" % self.bed, self.err)
        self.assertIn("Invalid gt for sv at 1:35000\n", self.err)
        self.assertIn("sv_lens 4 : " + percentile_line([-500, 300, -500, -1000]), self.err)
        self.assertIn("sv_distances 2 : " + percentile_line([20000 - 10501, 45000 - 20001]), self.err)
        self.assertIn("Loading candidate ...\nFiltering candidates ...\n", self.err)
        self.assertIn("Fetch 0:0-40000. get 5 : \n", self.err)
        self.assertIn("Fetch 1:0-50000. get 3 : \n", self.err)
        self.assertIn("Tot_range 8 tot_nearby 6 tot_match 4\n", self.err)

    def test_haploid_truth_calls_label_alike(self):
        """A haploid "1" (bcftools reads it as the one allele 1) is the
        hom-alt call "1/1": the same tables from either truth."""
        records = [(c, p, r, a, f, "1" if g == "1/1" else g) for c, p, r, a, f, g in self.records]
        haploid = self.vcf("haploid.vcf", records)
        for vcf, gt in ((self.truth, "1/1"), (haploid, "1")):
            out = subprocess.run([BCFTOOLS, "query", "-r", "1:20001", "-f", "[%GT]\n", vcf], check=True,
                                 capture_output=True, text=True).stdout
            self.assertEqual(out, gt + "\n")
        cand = self.file("c_haploid.txt", read(self.cand))
        rc, err = self.label(cand, haploid)
        self.assertEqual(rc, 0, err)
        self.assertEqual(table(cand + "_all.csv"), self.expected)

    def test_truth_of_several_samples_is_refused(self):
        two = self.file("two.vcf", "##fileformat=VCFv4.2\n##contig=<ID=1,length=50000>\n"
                        '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\tT\n"
                        "1\t10001\t.\t%s\tA\t.\tPASS\t.\tGT\t0/1\t1/1\n" % ("A" * 501))
        two = e2e_util.indexed_vcf(two, read(two))
        cand = self.file("c_two.txt", read(self.cand))
        rc, err = self.label(cand, two)
        self.assertNotEqual(rc, 0)
        self.assertIn("LongReadSV: truth VCF %s has 2 samples (S, T)" % two, err)
        self.assertFalse(os.path.exists(cand + "_all.csv"))

    def test_refusals(self):
        symbolic = self.vcf("sym.vcf", [("1", 10001, "A", "<DEL>", "PASS", "0/1")])
        cand = self.file("c2.txt", read(self.cand))
        rc, err = self.label(cand, symbolic)
        self.assertNotEqual(rc, 0)
        self.assertIn("LongReadSV: truth VCF %s record 1:10001 has the symbolic ALT <DEL>" % symbolic, err)
        self.assertFalse(os.path.exists(cand + "_all.csv"))
        # A table that cannot be created names its path.
        os.mkdir(cand + "_valid.csv")
        rc, err = self.label(cand, self.truth)
        self.assertNotEqual(rc, 0)
        self.assertIn(cand + "_valid.csv", err)
        self.assertFalse(os.path.exists(cand + "_all.csv"))


class ModelOracle:
    """The trained model read outside the driver: the model document opened
    with the test's key, its booster loaded by python3-xgboost."""

    def document(self):
        return json.loads(model_file.open_model_file(self.model, self.key)[1])

    def booster(self):
        b = xgboost.Booster()
        b.load_model(bytearray(self.document()["LGBM"].encode()))
        return b

    @staticmethod
    def labelled(path):
        """Labelled rows of a table in model order (flag 1, then flag 7):
        (features, labels)."""
        rows = table(path)
        ordered = [r for r in rows if r[0] == "1"] + [r for r in rows if r[0] == "7"]
        x = np.array([[float(v) for v in r[2:12]] for r in ordered], dtype=np.float64).reshape(-1, 10)
        return x, np.array([1 if r[0] == "7" else 0 for r in ordered])

    @staticmethod
    def predict(b, x):
        return b.predict(xgboost.DMatrix(x, feature_types=["c"] + ["q"] * 9, enable_categorical=True,
                                         missing=np.nan))

    def assert_evaluation_lines(self, out, tables):
        """Each "Evaluate on" line equals the error rate and counts of
        xgboost's predictions on its table."""
        b = self.booster()
        lines = [l for l in out.splitlines() if l.startswith("Evaluate on ")]
        self.assertEqual([l.split(" score ")[0][len("Evaluate on "):] for l in lines], [n for n, _ in tables])
        for (name, path), line in zip(tables, lines):
            with self.subTest(table=name):
                x, y = self.labelled(path)
                flags = self.predict(b, x) > 0.5
                counts = [int(((y == k) & (flags == p)).sum()) for k in (0, 1) for p in (False, True)]
                score = (counts[1] + counts[2]) / len(y) if len(y) else 0
                self.assertEqual(line.split(" ", 3)[3], "score %g matrix %d %d %d %d" % ((score,) + tuple(counts)))


def make_key(tmp):
    key = os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                   check=True, stderr=subprocess.DEVNULL)
    return key


def train(ref, params, model, env):
    return e2e_util.run(DRIVER, ["-t", "2", "-r", ref, "--algo", "LongReadSV", "--train_param", params, model],
                        env=env, with_stdout=True)


@need(DRIVER and FIXTURE_TOOLS and BCFTOOLS, "the driver, minimap2, samtools, pbsim, bgzip, tabix and bcftools")
@need(xgboost is not None, "python3-xgboost, python3-sklearn, python3-numpy and python3-cryptography")
class LongReadSVHiFiTrainTest(ScratchTestCase, ModelOracle):
    """Stages 0, 1, 99 and 98 on the HiFi fixture."""
    scratch_prefix = "lrsv_train_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = e2e_util.shared_fixture("longread_sv", MAKER)
        cls.ref = os.path.join(fx, "ref.fa")
        cls.key = make_key(cls.tmp)
        cls.env = {"QUORVANE_MODEL_KEY": cls.key}
        sig, cls.cand = os.path.join(cls.tmp, "s.sig"), os.path.join(cls.tmp, "c.txt")
        out = os.path.join(cls.tmp, "o.vcf")
        for args in (["-i", os.path.join(fx, "hifi.bam"), "--algo", "LongReadSV", "--stage", "0", "--signature", sig],
                     ["--algo", "LongReadSV", "--stage", "1", "--signature", sig, "--candidate", cls.cand]):
            rc, err = e2e_util.run(DRIVER, ["-t", "2", "-r", cls.ref] + args + [out])
            assert rc == 0, err
        # The sequence-resolved records only: symbolic ones cannot label.
        truth = os.path.join(cls.tmp, "truth.vcf.gz")
        subprocess.run([BCFTOOLS, "view", "-e", 'ALT~"<"', "-Oz", "-o", truth, os.path.join(fx, "truth.vcf")],
                       check=True)
        subprocess.run([TABIX, "-p", "vcf", truth], check=True)
        rc, err = e2e_util.run(DRIVER, ["-r", cls.ref, "--algo", "LongReadSV", "--stage", "99", "--candidate", cls.cand,
                                        "--truth_bed", os.path.join(fx, "truth.bed"), "--truth_vcf", truth, out])
        assert rc == 0, err
        cls.model = os.path.join(cls.tmp, "m.model")
        cls.rc, cls.out, cls.err = train(cls.ref, cls.write_params("p.json", cls.cand + "_train.csv",
                                                                   {"num_trees": "50"}), cls.model, cls.env)

    @classmethod
    def write_params(cls, name, train_data, hyper, **extra):
        doc = {"model_id": "hifi-test", "train_data": train_data, "valid_data": cls.cand + "_valid.csv",
               "hyper_param": hyper, "other_options": {"call_mode": "1"}}
        doc.update(extra)
        return cls.file(name, json.dumps(doc))

    def test_labelled_tables(self):
        rows = table(self.cand + "_all.csv")
        flags = [r[0] for r in rows]
        self.assertGreaterEqual(flags.count("7"), 8)
        self.assertGreaterEqual(flags.count("1"), 1)
        self.assertEqual(table(self.cand + "_test.csv"), [])

    def test_training_messages_and_model_document(self):
        self.assertEqual(self.rc, 0, self.err)
        lines = self.out.splitlines()
        self.assertEqual(lines[:2], ["Write out model to " + self.model, "Test load model " + self.model])
        self.assert_evaluation_lines(self.out, [("train_data", self.cand + "_train.csv"),
                                                ("valid_data", self.cand + "_valid.csv")])
        doc = self.document()
        self.assertEqual(doc["ModelType"], "LGBM")
        self.assertEqual(doc["features"], ",".join(FEATURES))
        self.assertEqual(doc["model_id"], "hifi-test")
        self.assertEqual(doc["model_version"], 20220801)
        self.assertEqual(doc["other_options"], {"call_mode": "1"})
        header = model_file.open_model_file(self.model, self.key)[0]
        self.assertRegex(header, r"^##Created on \d{4}-\d\d-\d\d by Quorvane Inc\n$")
        # The trained model loads for stage 99, which then stops at its
        # missing truth file.
        rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "--algo", "LongReadSV", "--stage", "99", "--candidate",
                                        self.cand, "--model", self.model, "--truth_bed", "b", "--truth_vcf", "v",
                                        self.path("o.vcf")], env=self.env)
        self.assertNotEqual(rc, 0)
        self.assertNotIn("The model file", err)
        self.assertIn("LongReadSV: Failed to load truth bed file b\n", err)

    def test_dummy_model_and_failures(self):
        dummy = self.path("d.model")
        rc, out, err = train(self.ref, self.write_params("d.json", "", {}), dummy, self.env)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "No training data, dump dummy model to %s\n" % dummy)
        doc = json.loads(model_file.open_model_file(dummy, self.key)[1])
        self.assertNotIn("LGBM", doc)
        self.assertNotIn("ModelType", doc)
        none = self.path("none.json")
        cases = [
            (self.write_params("a.json", self.cand + "_train.csv", {"num_trees": "abc"}),
             'LongReadSV: hyper_param num_trees "abc" in %s is not an integer >= 1.' % self.path("a.json")),
            (self.write_params("b.json", self.cand + "_train.csv", {"num_trees": "12x"}),
             'LongReadSV: hyper_param num_trees "12x" in %s is not an integer >= 1.' % self.path("b.json")),
            (self.write_params("c.json", self.cand + "_train.csv", {"learning_rate": "0.1.2"}),
             'LongReadSV: hyper_param learning_rate "0.1.2" in %s is not a number > 0.' % self.path("c.json")),
            (self.write_params("f.json", self.cand + "_train.csv", {}, features="nope"),
             'LongReadSV: features "nope" names no known feature'),
            (self.file("m.json", json.dumps({"train_data": "", "valid_data": ""})),
             "LongReadSV: Missing model_id in Model Parameters File."),
            (none, "LongReadSV: Model parameter file %s is not readable" % none),
            # The model's modes are option rows, held to their values.
            (self.write_params("g.json", "", {}, other_options={"call_mode": "7"}),
             'LongReadSV: param file %s sets other_options.call_mode to "7", which is not 0 or 1 (--call_mode)'
             % self.path("g.json")),
            (self.write_params("h.json", "", {}, other_options={"min_dp": "3"}),
             "LongReadSV: param file %s sets other_options.min_dp, which is no option a model sets"
             % self.path("h.json")),
            # A value is a string or a whole number, said in the toolkit's
            # words.
            (self.write_params("i.json", "", {}, other_options={"call_mode": [1]}),
             "LongReadSV: the model parameter file %s gives other_options.call_mode [1], a JSON array: each value is "
             "a whole number or a string" % self.path("i.json")),
            (self.write_params("j.json", "", {}, other_options={"call_mode": 0.5}),
             "LongReadSV: the model parameter file %s gives other_options.call_mode 0.5, a JSON number: each value "
             "is a whole number or a string" % self.path("j.json")),
            (self.file("deep.json", '{"model_id": "x", "train_data": "", "valid_data": "", "n": %s}'
                       % ("[" * 65 + "]" * 65)),
             "LongReadSV: the param file %s is refused before it is parsed: it nests deeper than 64 levels"
             % self.path("deep.json")),
        ]
        for params, message in cases:
            with self.subTest(message=message):
                rc, out, err = train(self.ref, params, self.path("x.model"), self.env)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("json.exception", err)
                self.assertFalse(os.path.exists(self.path("x.model")))
        # A mode written as a JSON number is taken as the string would be.
        number = self.path("n.model")
        rc, out, err = train(self.ref, self.write_params("n.json", "", {}, other_options={"call_mode": 1}), number,
                             self.env)
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(model_file.open_model_file(number, self.key)[1])["other_options"],
                         {"call_mode": "1"})


def synthetic_table(path, rng, n):
    """n labelled rows in the table format: true events have more support and
    less spread than noise, with overlap; a few unlabelled rows."""
    with open(path, "w") as f:
        f.write(HEADER + "\n")
        for i in range(n):
            flag = 7 if rng.random() < 0.3 else 1 if rng.random() < 0.95 else rng.choice([0, 2, 3, 6])
            typ = rng.randint(0, 1)
            length = rng.randint(50, 5000)
            if flag == 7:
                cnt, dp, spread = rng.randint(2, 12), rng.randint(4, 20), rng.uniform(0, 60)
            else:
                cnt, dp, spread = rng.randint(1, 5), rng.randint(4, 30), rng.uniform(20, 200)
            var = [spread * rng.uniform(0.5, 1.5) for _ in range(3)]
            f.write("%d,r%d,%d,%d,%d,%d,%s,0\n" % (flag, i, typ, length, cnt, dp,
                                                     ",".join("%f" % v for v in var + [v / length for v in var])))
    return path


@need(DRIVER, "the driver")
@need(xgboost is not None, "python3-xgboost, python3-sklearn, python3-numpy and python3-cryptography")
class LongReadSVTrainQualityTest(ScratchTestCase, ModelOracle):
    """Training on larger tables than the fixture gives, with a held-out test
    table: the model beats the majority class and the constant class-rate
    predictor there, and xgboost agrees with every "Evaluate on" line."""
    scratch_prefix = "lrsv_quality_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rng = random.Random(2024)
        cls.tables = [("train_data", synthetic_table(cls.path(cls, "t.csv"), rng, 1500)),
                      ("valid_data", synthetic_table(cls.path(cls, "v.csv"), rng, 400)),
                      ("test_data", synthetic_table(cls.path(cls, "x.csv"), rng, 400))]
        cls.key = make_key(cls.tmp)
        cls.model = cls.path(cls, "m.model")
        params = cls.file("p.json", json.dumps(dict([("model_id", "q"), ("hyper_param", {"num_trees": "200",
                                                                                         "early_stopping_round": "20",
                                                                                         "scale_pos_weight": "1"})] +
                                                     [(k, p) for k, p in cls.tables])))
        ref = os.path.join(TESTDATA, "ref.fa")
        cls.rc, cls.out, cls.err = train(ref, params, cls.model, {"QUORVANE_MODEL_KEY": cls.key})

    def test_xgboost_gives_every_evaluation_line(self):
        self.assertEqual(self.rc, 0, self.err)
        self.assert_evaluation_lines(self.out, self.tables)

    def test_model_beats_the_constant_predictors(self):
        b = self.booster()
        _, y = self.labelled(self.tables[0][1])
        rate = y.mean()
        for name, path in self.tables[1:]:
            with self.subTest(table=name):
                x, y = self.labelled(path)
                p = self.predict(b, x)
                self.assertLess(log_loss(y, p, labels=[0, 1]), log_loss(y, np.full(len(y), rate), labels=[0, 1]))
                self.assertGreater(((p > 0.5) == y).mean(), max(y.mean(), 1 - y.mean()))


if __name__ == "__main__":
    unittest.main()
