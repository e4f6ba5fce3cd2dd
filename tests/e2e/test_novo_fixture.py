"""The second somatic family's seeded fixture (somatic_fixture.build_novo)
and Trevasin's active regions over it: bcftools reads every fixture VCF, and
from the region traces every planted somatic variant at allele fraction
0.05 or more, near shard and contig ends too, lies in an active region
piece."""
import os
import re
import shutil
import unittest

import e2e_util
import somatic_fixture
from e2e_util import DRIVER, TMP_BASE, ScratchTestCase, need

BCFTOOLS = shutil.which("bcftools")
TOOLS = all(shutil.which(t) for t in ("samtools", "bcftools", "bgzip", "tabix", "bwa", "art_illumina"))
try:
    import pysam  # noqa: F401  (the fixture splits the normal with it)
except ImportError:
    TOOLS = False


@need(TOOLS, "pysam, samtools, bcftools, bgzip, tabix, bwa and art_illumina")
class NovoFixtureTest(ScratchTestCase):
    scratch_prefix = "novo_fixture_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dir = os.path.join(TMP_BASE, "somatic_novo_fixture")
        cls.truth = somatic_fixture.build_novo(cls.dir)

    def test_fixture_vcfs_are_valid(self):
        for name in ("truth.vcf.gz", "given.vcf.gz"):
            with self.subTest(name):
                p = e2e_util.run_tool(BCFTOOLS, "view", "-H", os.path.join(self.dir, name))
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertTrue(p.stdout)
        given = e2e_util.run_tool(BCFTOOLS, "view", "-H", os.path.join(self.dir, "given.vcf.gz")).stdout.decode()
        for text in ("\tPASS\t", "\tLowQual\t", "\t.\tAF=", ",*\t", ",<NON_REF>\t", "\t.\t.\tPASS\t"):
            self.assertIn(text, given)

    def test_planted_sites_lie_in_active_regions(self):
        out = self.path("tn.vcf.gz")
        rc, err = e2e_util.run(DRIVER, [
            "-r", os.path.join(self.dir, "ref.fa"), "-i", os.path.join(self.dir, "tumor.bam"),
            "-i", os.path.join(self.dir, "normal.bam"), "--traverse_param", "%d/1000" % somatic_fixture.SHARD_STEP,
            "--algo", "Trevasin", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out],
            env={"dbgloc": "*"})
        self.assertEqual(rc, 0, err)
        pieces = {}
        for m in re.finditer(r"^@(\w+):(\d+)-(\d+) ", err, re.M):
            pieces.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3))))
        somatic = [v for v in self.truth if v["kind"] == "somatic" and v["af"] >= 0.05]
        self.assertGreater(len(somatic), 20)
        for v in somatic:
            with self.subTest(contig=v["contig"], pos=v["pos"], af=v["af"]):
                span = range(v["pos"], v["pos"] + len(v["ref"]) + 1)
                self.assertTrue(any(b <= p <= e for b, e in pieces.get(v["contig"], []) for p in span))


if __name__ == "__main__":
    unittest.main()
