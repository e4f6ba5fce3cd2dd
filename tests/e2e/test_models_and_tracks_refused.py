"""Inputs that would silently change or empty a result are refused: a
KestraneHP repeat model of random bytes, with a garbage line, cut short or
with a value that is no number (read directly or into a model bundle), a
non-UTF-8 byte in a bundle's parameter file; VariantPhaser calls of a sample
the reads lack; VariantEvaluator without a comparison track. Each case ends
with status 1, a message naming the file and what is wrong, and no output
left. Fixtures are made here from testdata/sample.bam and truth.vcf."""
import json
import os
import random
import unittest

from e2e_util import (DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf, need, run, write_file)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
GOOD_MODEL = "A\t5\t10\t10\t4:10,5:1,6:10\ncAg\t5\t10\t10\t5:2,6:12\n"


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


@need(DRIVER, "the driver binary")
class ModelsAndTracksRefusedTest(ScratchTestCase):
    scratch_prefix = "models_tracks_refused_"

    def assert_refused(self, args, message, outs):
        rc, err = run(DRIVER, args)
        self.assertEqual(rc, 1, err)
        self.assertIn(message, err)
        self.assertNotIn("terminate", err)
        for p in outs:
            self.assertFalse(os.path.exists(p), p)

    def test_repeat_models_refused(self):
        good = write_file(self.path("good.txt"), GOOD_MODEL)
        noise = write_bytes(self.path("noise.txt"), bytes(random.Random(7).randrange(256) for _ in range(3000)))
        garbage = write_file(self.path("garbage.txt"), GOOD_MODEL + "no usable line\n")
        short = write_file(self.path("short.txt"), GOOD_MODEL[:-4])
        abc = write_file(self.path("abc.txt"), "A\t10\t10\t10\t10:abc\n")
        latin = write_bytes(self.path("latin.txt"), b"A\t5\t10\t10\t4:10,5:1\xe9\n")
        param = write_file(self.path("param.json"), '{"algo_name": "KestraneHP"}')
        latin_param = write_bytes(self.path("latin.json"), b'{"algo_name": "Kestrane\xe9HP"}')
        m = "KestraneHP: model file "
        cases = [
            ("random bytes", noise, m + noise + ": line 1 "),
            ("a garbage line", garbage, m + garbage + ": line 3 has no context, count and two numbers"),
            ("cut short", short, m + short + ": line 2 is cut short (no end of line)"),
            ("10:abc", abc, m + abc + ": line 1 has a value that is not a finite number"),
            ("non-UTF-8 byte", latin, m + latin + ": line 1 has a value followed by neither a comma"),
        ]
        out = self.path("calls.vcf.gz")
        bundle = self.path("hp.bundle")
        for what, model, message in cases:
            with self.subTest(what, run="calls"):
                self.assert_refused(["-r", REF, "-i", BAM, "--algo", "KestraneHP", "--repeat_model", model, out],
                                    message, [out, out + ".tbi"])
            with self.subTest(what, run="bundle"):
                self.assert_refused(["--algo", "KestraneHP", "--model_param", param, "--repeat_model", model,
                                     bundle], message, [bundle])
        with self.subTest("non-UTF-8 byte in the parameter file"):
            self.assert_refused(["--algo", "KestraneHP", "--model_param", latin_param, "--repeat_model", good,
                                 bundle], "KestraneHP: failed to parse param file " + latin_param, [bundle])
        # The sound model makes a bundle.
        rc, err = run(DRIVER, ["--algo", "KestraneHP", "--model_param", param, "--repeat_model", good, bundle])
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.getsize(bundle))

    def test_models_of_another_kind_refused(self):
        """An apply algo given another algo's model names the kind the file
        records and the kind it applies, before the model looks for its
        features in a VCF made for another model."""
        import cnv_model_fixture
        import tn_model_fixture
        models = {}
        for kind, algo, doc in (("tn", "TNModelTrain", tn_model_fixture.stencil_doc()),
                                ("cnv", "CNVModelTrain", cnv_model_fixture.stencil_doc())):
            param = write_file(self.path("kind_%s.json" % kind), json.dumps(doc))
            models[kind] = self.path("kind_%s.model" % kind)
            rc, err = run(DRIVER, ["--algo", algo, "--param", param, models[kind]])
            self.assertEqual(rc, 0, err)
        param = write_file(self.path("kind_hp.json"), '{"algo_name": "KestraneHP"}')
        models["hp"] = self.path("kind_hp.bundle")
        rc, err = run(DRIVER, ["--algo", "KestraneHP", "--model_param", param, "--repeat_model",
                               write_file(self.path("kind_repeats.txt"), GOOD_MODEL), models["hp"]])
        self.assertEqual(rc, 0, err)
        with open(TRUTH) as f:
            text = f.read()
        header = "".join(l for l in text.splitlines(True) if l.startswith("##"))
        record = [l for l in text.splitlines() if not l.startswith("#")][0].split("\t")[:8]
        one = indexed_vcf(self.path("one.vcf"), header + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
                          "SAMPLE\n" + "\t".join(record) + "\tGT\t0/1\n")
        # Named as a somatic caller names its columns.
        pair = indexed_vcf(self.path("pair.vcf"), header + "##tumor_sample=T\n##normal_sample=N\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
                           "T\tN\n" + "\t".join(record) + "\tGT\t0/1\t0/0\n")
        tn = "a tumor/normal model (made by TNModelTrain, applied by TNModelApply)"
        cnv = "a copy-number model (made by CNVModelTrain, applied by CNVModelApply)"
        hp = "a model bundle of KestraneHP (read by --algo KestraneHP --model)"
        cases = [
            ("TNModelApply", "cnv", one, cnv + ", not a tumor/normal model"),
            ("TNModelApply", "hp", pair, hp + ", not a tumor/normal model"),
            ("CNVModelApply", "tn", one, tn + ", not a copy-number model"),
            ("CNVModelApply", "hp", one, hp + ", not a copy-number model"),
            ("DNAModelApply", "tn", pair, tn + ", not a DNA model"),
            ("DNAModelApply", "cnv", one, cnv + ", not a DNA model"),
        ]
        out = self.path("applied.vcf.gz")
        for algo, kind, vcf, words in cases:
            with self.subTest(algo=algo, model=kind):
                message = "%s: model file %s is %s" % (algo, models[kind], words)
                rc, err = run(DRIVER, ["-r", REF, "--algo", algo, "-v", vcf, "-m", models[kind], out])
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("Unknown info field", err)
                self.assertNotIn("single sample", err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out), out)

    def test_tracks_that_do_not_fit_refused(self):
        text = open(TRUTH).read()
        header = "".join(l for l in text.splitlines(True) if l.startswith("##"))
        columns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t%s\n"
        record = [l for l in text.splitlines() if not l.startswith("#")][0].split("\t")[:8]
        row = "\t".join(record) + "\tGT\t0/1\n"
        own = indexed_vcf(self.path("own.vcf"), header + columns % "SAMPLE" + row)
        stranger = indexed_vcf(self.path("stranger.vcf"), header + columns % "NOT_IN_BAM" + row)
        out = self.path("phased.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "VariantPhaser", "--vcf", own, out])
        self.assertEqual(rc, 0, err)
        os.remove(out)
        os.remove(out + ".tbi")
        self.assert_refused(["-r", REF, "-i", BAM, "--algo", "VariantPhaser", "--vcf", stranger, out],
                            "VariantPhaser: sample NOT_IN_BAM of vcf %s is not a sample of the input reads" % stranger,
                            [out, out + ".tbi"])
        report = self.path("report.txt")
        for what, tracks in (("eval only", ["--eval", own]), ("two evals", ["--eval", own, "--name", "b",
                                                                            "--eval", stranger])):
            with self.subTest(what):
                self.assert_refused(["-r", REF, "--algo", "VariantEvaluator"] + tracks + [report],
                                    "VariantEvaluator: no comparison track (--comp or --dbsnp)", [report])
        rc, err = run(DRIVER, ["-r", REF, "--algo", "VariantEvaluator", "--eval", own, "--comp", own, report])
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main()
