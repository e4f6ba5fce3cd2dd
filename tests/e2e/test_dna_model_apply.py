"""DNAModelApply end to end: boosters trained with python3-xgboost on rows of
the seeded fixture (dna_model_fixture.py), packed by DNAModelTrain's passthru
form, applied to diploid and haploid VCFs and a gVCF; the FILTER, ML_PROB, GT
and ML of every record equal the independent judge's; every other column
kept (bcftools query); the output reads in bcftools with nothing on stderr;
the same output for any thread count and shard size; the debug lines; the
failure messages."""
import gzip
import os
import re
import subprocess
import unittest

from e2e_util import BCFTOOLS, DRIVER, TABIX, ScratchTestCase, indexed_vcf, need, run, with_other_sample

try:
    import numpy  # noqa: F401
    import xgboost  # noqa: F401
    import dna_model_fixture as fx
except ImportError:  # judged by need() below
    fx = None

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "..", "..", "testdata", "ref.fa")
KEPT = "%CHROM\t%POS\t%ID\t%REF\t%ALT\t%QUAL\t%INFO/DP\t%INFO/MQ\t%INFO/QD\t%INFO/AC\t%INFO/DB\t%INFO/RU\t" \
       "%INFO/RPA[\t%AD\t%DP\t%GQ\t%PL]\n"


def query(path, fmt):
    out = subprocess.run([BCFTOOLS, "query", "-f", fmt, path], check=True, stdout=subprocess.PIPE).stdout.decode()
    return [l.split("\t") for l in out.splitlines()]


def verdicts(path):
    """(CHROM, POS, FILTER, ML_PROB, GT, ML) of every record as written
    ("." when absent): bcftools would print the numbers its own way."""
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in c[7].split(";"))
            fmt = dict(zip(c[8].split(":"), c[9].split(":")))
            out.append([c[0], c[1], c[6], info.get("ML_PROB", "."), fmt.get("GT", "."), fmt.get("ML", ".")])
    return out


def body(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if not l.startswith("##QuorvaneCommandLine")]


def first_info(text, key, value):
    """text with the INFO key of its first record that calls an ALT allele
    (one the model scores) set to value, and that record's place."""
    lines = text.splitlines(True)
    at = next(i for i, l in enumerate(lines) if not l.startswith("#")
              and set(l.split("\t")[9].split(":")[0]) - set("0/|."))
    cols = lines[at].split("\t")
    cols[7] = ";".join(key + "=" + value if f.split("=")[0] == key else f for f in cols[7].split(";"))
    assert key + "=" + value in cols[7]
    lines[at] = "\t".join(cols)
    return "".join(lines), "%s:%s" % (cols[0], cols[1])


def first_gt(text, gt):
    """text with the first record's GT replaced, or dropped when gt is None."""
    lines = text.splitlines(True)
    at = next(i for i, l in enumerate(lines) if not l.startswith("#"))
    cols = lines[at].split("\t")
    rest = cols[9][cols[9].index(":"):]
    if gt is None:
        cols[8], cols[9] = cols[8][3:], rest[1:]
    else:
        cols[9] = gt + rest
    lines[at] = "\t".join(cols)
    return "".join(lines)


@need(DRIVER and BCFTOOLS and TABIX, "the driver, bcftools and tabix")
@need(fx is not None, "python3-xgboost and python3-numpy")
class DNAModelApplyTest(ScratchTestCase):
    scratch_prefix = "dnamodel_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vcfs = {}
        for name, seed, ploidy, gvcf in (("diploid", 11, 2, False), ("haploid", 12, 1, False),
                                         ("gvcf", 13, 2, True)):
            cls.vcfs[name] = indexed_vcf(os.path.join(cls.tmp, name + ".vcf"), fx.vcf_text(seed, ploidy, gvcf))
        cls.boosters = {
            2: fx.train_models([cls.vcfs["diploid"], cls.vcfs["gvcf"]], cls.tmp, 2),
            1: fx.train_models([cls.vcfs["haploid"]], cls.tmp, 1),
        }
        cls.models = {p: cls.pack("m%d" % p, fx.param_doc(b)) for p, b in cls.boosters.items()}
        cls.applied = {}

    @classmethod
    def pack(cls, name, doc):
        param = fx.write_json(os.path.join(cls.tmp, name + ".json"), doc)
        out = os.path.join(cls.tmp, name + ".model")
        rc, err = run(DRIVER, ["--algo", "DNAModelTrain", "--param", param, out])
        assert rc == 0, err
        return out

    def apply(self, name, vcf, model, driver=("-t", "8"), env=None):
        """The output and standard error of a run; the tests only read it, so
        a run of the same command on the same files is made once."""
        key = (vcf, os.stat(vcf).st_mtime_ns, model, tuple(driver)) if env is None else None
        if key in self.applied:
            return self.applied[key]
        out = self.path(name)
        rc, err = run(DRIVER, list(driver) + ["-r", REF, "--algo", "DNAModelApply", "-m", model, "-v", vcf, out],
                      env=env)
        self.assertEqual(rc, 0, err)
        if key is not None:
            self.applied[key] = out, err
        return out, err

    def check_verdicts(self, out, vcf, ploidy, gvcf, boosters):
        want = fx.expected(vcf, boosters, ploidy, gvcf)
        got = verdicts(out)
        self.assertEqual(len(got), len(want))
        changed = 0
        for r in got:
            e = want[(r[0], r[1])]
            self.assertEqual((r[2], r[3], r[4], r[5]), e, r)
            changed += e[1] != "." or e[3] != "."
        self.assertGreater(changed, len(got) // 2)
        self.assertEqual(query(out, KEPT), query(vcf, KEPT))
        p = subprocess.run([BCFTOOLS, "view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr), (0, b""))

    def test_verdicts_equal_the_judges(self):
        for name, ploidy, gvcf in (("diploid", 2, False), ("haploid", 1, False), ("gvcf", 2, True)):
            with self.subTest(vcf=name):
                out, _ = self.apply(name + ".out.vcf.gz", self.vcfs[name], self.models[ploidy])
                self.check_verdicts(out, self.vcfs[name], ploidy, gvcf, self.boosters[ploidy])
                rejected = [r for r in verdicts(out) if r[2] == "MLrejected"]
                self.assertEqual(bool(rejected), not gvcf)

    def test_one_sample_of_several(self):
        """A second sample before or after the first (bcftools merge and
        view -s) is refused naming the file and both samples, nothing
        written; the sample kept by bcftools view -s scores as the file of
        that sample alone."""
        plain, _ = self.apply("one.out.vcf.gz", self.vcfs["diploid"], self.models[2])
        for before in (True, False):
            with self.subTest(before=before):
                two = with_other_sample(self.vcfs["diploid"], self.path("two_%d.vcf.gz" % before), "OTHER", before)
                out = self.path("two_%d.out.vcf.gz" % before)
                rc, err = run(DRIVER, ["-r", REF, "--algo", "DNAModelApply", "-m", self.models[2], "-v", two, out])
                self.assertEqual(rc, 1, err)
                names = "OTHER, SAMPLE1" if before else "SAMPLE1, OTHER"
                self.assertIn("DNAModelApply: %s has 2 sample columns (%s): the model scores the calls of one "
                              "sample" % (two, names), err)
                self.assertFalse(os.path.exists(out))
                kept = self.path("kept_%d.vcf.gz" % before)
                subprocess.run([BCFTOOLS, "view", "--no-version", "-I", "-s", "SAMPLE1", "-Oz", "-o", kept, two],
                               check=True)
                subprocess.run([TABIX, "-f", "-p", "vcf", kept], check=True)
                got, _ = self.apply("kept_%d.out.vcf.gz" % before, kept, self.models[2])
                self.assertEqual(verdicts(got), verdicts(plain))

    def test_rescoring_replaces_the_score(self):
        # An applied VCF applied again: one ML_PROB a record, the new one,
        # as when the old score is taken out first (bcftools annotate -x).
        first, _ = self.apply("first.vcf.gz", self.vcfs["diploid"], self.models[2])
        again, _ = self.apply("again.vcf.gz", first, self.models[2])
        stripped = self.path("stripped.vcf.gz")
        subprocess.run([BCFTOOLS, "annotate", "-x", "INFO/ML_PROB", "-Oz", "-o", stripped, first], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", stripped], check=True)
        want, _ = self.apply("want.vcf.gz", stripped, self.models[2])
        got = verdicts(again)
        self.assertFalse([r for r in got if "," in r[3]])
        self.assertGreater(len([r for r in got if r[3] != "."]), len(got) // 2)
        self.assertEqual([r[:5] for r in got], [r[:5] for r in verdicts(want)])

    def test_model_without_indel_booster(self):
        model = self.pack("snponly", fx.param_doc({"SNP": self.boosters[2]["SNP"]}))
        out, _ = self.apply("snponly.vcf.gz", self.vcfs["diploid"], model)
        self.check_verdicts(out, self.vcfs["diploid"], 2, False, {"SNP": self.boosters[2]["SNP"]})

    def test_header_lines(self):
        for name, ploidy, present, absent in (
                ("diploid", 2, ['##FILTER=<ID=MLrejected,Description="Rejected by machine learning model">',
                                '##INFO=<ID=ML_PROB,Number=1,Type=Float,Description="Machine learning reject '
                                'probability">'], ["##FORMAT=<ID=ML,"]),
                ("gvcf", 2, ['##FORMAT=<ID=ML,Number=G,Type=Float,Description="Machine learned genotype '
                             'probabilities">'], ["##FILTER=<ID=MLrejected", "##INFO=<ID=ML_PROB"])):
            with self.subTest(vcf=name):
                out, _ = self.apply(name + ".h.vcf.gz", self.vcfs[name], self.models[ploidy])
                text = subprocess.run([BCFTOOLS, "view", "-h", out], check=True,
                                      stdout=subprocess.PIPE).stdout.decode()
                for line in present:
                    self.assertIn(line + "\n", text)
                for line in absent:
                    self.assertNotIn(line, text)
                self.assertRegex(text, r'##QuorvaneCommandLine.DNAModelApply=<ID=DNAModelApply,Version="[^"]+",'
                                       r'Date="[^"]+",CommandLine=".* --algo DNAModelApply -m ')

    def test_input_without_records(self):
        empty = indexed_vcf(self.path("empty.vcf"), fx.header(False))
        out, _ = self.apply("empty.out.vcf.gz", empty, self.models[2])
        self.assertEqual(verdicts(out), [])
        text = subprocess.run([BCFTOOLS, "view", "-h", out], check=True, stdout=subprocess.PIPE).stdout.decode()
        self.assertIn("##INFO=<ID=ML_PROB,", text)

    def test_same_output_for_any_thread_count_and_shard_size(self):
        base = body(self.apply("t8.vcf.gz", self.vcfs["diploid"], self.models[2])[0])
        for i, driver in enumerate((["-t", "1"], ["-t", "8", "--traverse_param", "997"],
                                    ["-t", "3", "--traverse_param", "5003"], ["-t", "8", "--traverse_param", "101"])):
            with self.subTest(driver=driver):
                out, _ = self.apply("shard%d.vcf.gz" % i, self.vcfs["diploid"], self.models[2], driver=driver)
                self.assertEqual(body(out), base)

    def test_debug_location_lines(self):
        first = query(self.vcfs["diploid"], "%CHROM\t%POS\n")[0]
        env = dict(os.environ, dbgloc="%s:%s-%s" % (first[0], first[1], first[1]))
        _, err = self.apply("dbg.vcf.gz", self.vcfs["diploid"], self.models[2], env=env)
        events = [l for l in err.splitlines() if l.startswith("Event ")]
        preds = [l for l in err.splitlines() if l.startswith("Pred ")]
        self.assertTrue(events and preds, err)
        self.assertRegex(events[0], r"^Event \d+/0 %s:%s \d+/\d+ -?\d+,QUAL=" % (first[0], first[1]))
        self.assertRegex(preds[0], r"^Pred \d+/0 [0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+$")

    def test_failures(self):
        out = self.path("never.vcf.gz")
        two = indexed_vcf(self.path("two.vcf"), fx.vcf_text(21, 2, False).replace(
            "\tSAMPLE1\n", "\tSAMPLE1\tSAMPLE2\n", 1))
        no_id = indexed_vcf(self.path("noid.vcf"), fx.vcf_text(22, 2, False, model_id=None))
        other_id = indexed_vcf(self.path("otherid.vcf"), fx.vcf_text(23, 2, False, model_id=fx.MODEL_ID + "x"))
        triploid = indexed_vcf(self.path("tri.vcf"), first_gt(fx.vcf_text(24, 2, False), "0/1/1"))
        mixed = indexed_vcf(self.path("mixed.vcf"), first_gt(fx.vcf_text(25, 2, False), "1"))
        no_gt = indexed_vcf(self.path("nogt.vcf"), first_gt(fx.vcf_text(26, 2, False), None))
        newer = self.pack("newer", fx.param_doc(self.boosters[2], version=20240401))
        missing = fx.write_json(self.path("missing.json"), {"model_ID": "x", "algo_name": "Kestrane"})
        # A JSON that is no booster: packing refuses it (the apply side's
        # refusal of such a model is a unit test's, no run can make one).
        bad_booster = fx.write_json(self.path("badbooster.json"), fx.param_doc({"SNP": missing}))
        unreadable = fx.write_json(self.path("unreadable.json"), fx.param_doc({"SNP": self.path("nothere.json")}))
        not_object = fx.write_json(self.path("list.json"), [1, 2])
        only_id = fx.write_json(self.path("only_id.json"), {"model_ID": "D1", "model_version": 20240331})
        m = self.models[2]
        apply_ = ["-r", REF, "--algo", "DNAModelApply"]
        # A numeric value that is no number (or none a double holds) is
        # refused with the field, the place and the file, as TNModelApply refuses it.
        damaged = []
        for i, (key, value, what) in enumerate((("DP", "abc", "Invalid"), ("DP", "12x", "Invalid"),
                                                ("MQ", "1e999", "Out-of-range"), ("MQ", "nan", "Invalid"))):
            text, place = first_info(fx.vcf_text(27 + i, 2, False), key, value)
            vcf = indexed_vcf(self.path("damaged_%d.vcf" % i), text)
            damaged.append((apply_ + ["-m", m, "-v", vcf, out],
                            '%s INFO %s value "%s" at %s of %s' % (what, key, value, place, vcf)))
        # QUAL, read when the record is: its refusal names the file too.
        text, place = first_info(fx.vcf_text(31, 2, False), "DP", "7")
        site = place.replace(":", "\t") + "\t"
        lines = [l if not l.startswith(site) else "\t".join(l.split("\t")[:5] + ["12x"] + l.split("\t")[6:])
                 for l in text.splitlines(True)]
        vcf = indexed_vcf(self.path("damaged_qual.vcf"), "".join(lines))
        damaged.append((apply_ + ["-m", m, "-v", vcf, out], 'Invalid QUAL value "12x" at %s of %s' % (place, vcf)))
        cases = [
            (apply_ + ["-m", m, "-v", two, out], "DNAModelApply: %s has 2 sample columns (SAMPLE1, SAMPLE2): the "
             "model scores the calls of one sample; keep its column, e.g. with bcftools view -s NAME" % two),
            # The model is read first: its kind explains a VCF of other samples.
            (apply_ + ["-m", self.path("absent.model"), "-v", two, out],
             "DNAModelApply: Failed to load model file " + self.path("absent.model")),
            (apply_ + ["-m", m, "-v", no_id, out],
             "DNAModelApply: The Kestrane output VCF does not contain a model ID. Please include the model file "
             "when running Kestrane."),
            (apply_ + ["-m", m, "-v", other_id, out],
             "DNAModelApply: The Model ID does not match: model file %s has model_ID '" % m),
            (apply_ + ["-m", newer, "-v", self.vcfs["diploid"], out],
             "DNAModelApply: The model file %s version 20240401 is not supported" % newer),
            (apply_ + ["-m", self.path("absent.model"), "-v", self.vcfs["diploid"], out],
             "DNAModelApply: Failed to load model file " + self.path("absent.model")),
            (["--algo", "DNAModelTrain", "--param", bad_booster, out],
             "DNAModelTrain: The SNP_model file %s is not a booster model: " % missing),
            (apply_ + ["-m", m, "-v", triploid, out], "DNAModelApply: unsupported ploidy 3"),
            (apply_ + ["-m", m, "-v", mixed, out], "DNAModelApply: Inconsistent ploidy at "),
            (apply_ + ["-m", m, "-v", no_gt, out], "DNAModelApply: missing GT annotation"),
            (apply_ + ["-m", m, out], "DNAModelApply: no vcf file for analysis"),
            (apply_ + ["-v", self.vcfs["diploid"], out], "DNAModelApply: no model file is provided"),
            (apply_ + ["-m", m, "-v", self.vcfs["diploid"], out, out], "DNAModelApply: extra argument after output"),
            (apply_ + ["-m", m, "-v", self.vcfs["diploid"], "--bogus", out], "DNAModelApply: unknown option"),
            (["--algo", "DNAModelApply", "-m", m, "-v", two, out], "DNAModelApply: %s has 2 sample columns" % two),
            (apply_ + ["-m", m, "-v", self.vcfs["diploid"], m], m),
            (["-r", REF, "--shard", "chr1:1-1000", "--algo", "DNAModelApply", "-m", m, "-v", self.vcfs["diploid"],
              out], "Algo DNAModelApply does not support sharded traversal mode"),
            (["--algo", "DNAModelTrain", "--param", missing, out],
             "DNAModelTrain: The parameter file %s is invalid, some required parameters are missing: algo_param\n"
             % missing),
            (["--algo", "DNAModelTrain", "--param", only_id, out],
             "DNAModelTrain: The parameter file %s is invalid, some required parameters are missing: algo_name, "
             "algo_param\n" % only_id),
            (["--algo", "DNAModelTrain", "--param", not_object, out],
             "DNAModelTrain: The parameter file %s is invalid, some required parameters are missing: model_ID, "
             "algo_name, algo_param\n" % not_object),
            (["--algo", "DNAModelTrain", "--param", unreadable, out],
             "DNAModelTrain: Failed to read SNP_model file " + self.path("nothere.json")),
            (["--algo", "DNAModelTrain", "--param", self.path("nothere.json"), out],
             "DNAModelTrain: Missing parameter file " + self.path("nothere.json")),
            (["--algo", "DNAModelTrain", out], "DNAModelTrain: Missing parameter file"),
            (["-r", REF, "--algo", "DNAModelTrain", "--param", missing, out],
             "DNAModelTrain: The parameter file does not contain features information."),
        ]
        for args, message in cases + damaged:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate called", err)
                self.assertFalse(os.path.exists(out))

    def test_booster_library_that_cannot_serve(self):
        # The booster library is opened at the first model, by its SONAME:
        # one found first on LD_LIBRARY_PATH that is no library, or lacks the
        # functions, fails the run with a message instead of a crash.
        listed = subprocess.run(["/sbin/ldconfig", "-p"], stdout=subprocess.PIPE, check=True).stdout.decode()
        names = re.findall(r"^\s*(libxgboost\.so\S*) ", listed, re.M)
        self.assertTrue(names, "ldconfig lists no libxgboost")
        out = self.path("never.vcf.gz")
        for kind, message in (("empty file", "cannot load the XGBoost library: "),
                              ("no functions", "the XGBoost library %s has no XGBGetLastError" % names[0])):
            with self.subTest(kind=kind):
                stub = self.path(kind.replace(" ", "_"))
                os.makedirs(stub)
                lib = os.path.join(stub, names[0])
                if kind == "empty file":
                    open(lib, "w").close()
                else:
                    subprocess.run(["cc", "-shared", "-o", lib, "-x", "c", os.devnull], check=True)
                rc, err = run(DRIVER, ["-r", REF, "--algo", "DNAModelApply", "-m", self.models[2], "-v",
                                       self.vcfs["diploid"], out], env={"LD_LIBRARY_PATH": stub})
                self.assertNotEqual(rc, 0, err)
                self.assertIn("DNAModelApply: Failed to load the SNP model: " + message, err)
                self.assertNotIn("terminate called", err)
                self.assertFalse(os.path.exists(out))

    def test_help(self):
        rc, err = run(DRIVER, ["--help", "algo"])
        self.assertEqual(rc, 0)
        self.assertIn("DNAModelApply", err)
        self.assertNotIn("DNAModelTrain", err)
        rc, err = run(DRIVER, ["--help", "algo", "DNAModelApply"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for DNAModelApply:\n  driver -r reference.fasta [driver_options] \\\n         --algo "
                      "DNAModelApply -m model -v input.vcf[.gz] [algo_options] output.vcf\n", err)
        self.assertIn("Calls to score (VCF) (required)", err)


if __name__ == "__main__":
    unittest.main()
