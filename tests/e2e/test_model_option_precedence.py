"""A value typed on the command line wins over the model's value of the same
option, whether it stands before or after --model: a Kestrane model that
sets --ploidy 1 calls haploid genotypes unless --ploidy 2 is typed, on
either side of --model. The genotypes are read back with bcftools."""
import json
import os
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run

try:
    import model_file
except ImportError:  # judged by need() below
    model_file = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")


@need(DRIVER, "the driver (QV_DRIVER)")
@need(e2e_util.BCFTOOLS, "bcftools")
@need(model_file, "the python cryptography module")
class TypedValueWins(ScratchTestCase):
    scratch_prefix = "e2e_model_precedence_"

    def test_typed_ploidy_wins_on_either_side(self):
        key = model_file.builtin_key(self.tmp)
        model = model_file.seal_model_file(self.path("haploid.model"), json.dumps(
            {"algo_name": "Kestrane", "model_ID": "P1", "algo_param": "--ploidy 1"}), key)
        region = ["-r", REF, "-i", BAM, "--interval", "chr1:1-4000", "--algo", "Kestrane"]
        cases = [
            ("model alone", ["--model", model], 1),
            ("typed before", ["--ploidy", "2", "--model", model], 2),
            ("typed after", ["--model", model, "--ploidy=2"], 2),
            ("no model", [], 2),
        ]
        for k, (what, words, ploidy) in enumerate(cases):
            with self.subTest(what):
                out = self.path("calls%d.vcf.gz" % k)
                rc, err = run(DRIVER, region + words + [out])
                self.assertEqual(rc, 0, err)
                gts = subprocess.run([e2e_util.BCFTOOLS, "query", "-f", "[%GT]\\n", out], check=True,
                                     stdout=subprocess.PIPE).stdout.decode().split()
                self.assertTrue(gts, what)
                self.assertEqual({len(gt.replace("|", "/").split("/")) for gt in gts}, {ploidy}, gts)


if __name__ == "__main__":
    unittest.main()
