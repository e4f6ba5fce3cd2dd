"""The germline guide's worked chain, run as written: the block between the
chain markers goes to bash in a scratch folder that sees the repository's
scripts, fixture makers and bundled test data, with the driver under test
first on PATH. samtools and bcftools then judge what each step wrote."""
import os
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

GUIDE = os.path.join(e2e_util.REPO, "docs", "germline.md")
SAMTOOLS = shutil.which("samtools")
BCFTOOLS = shutil.which("bcftools")
TABIX = shutil.which("tabix")


def pipeline_block():
    return e2e_util.doc_block(GUIDE, "chain")


def tool(*args):
    p = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


@need(SAMTOOLS, "samtools")
@need(BCFTOOLS and TABIX, "bcftools and tabix")
class ReadmePipeline(ScratchTestCase):
    scratch_prefix = "readme_pipeline_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.symlink(os.path.abspath(TESTDATA), os.path.join(cls.tmp, "testdata"))
        for sub in ("scripts", "tests"):
            os.symlink(os.path.join(e2e_util.REPO, sub), os.path.join(cls.tmp, sub))
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(DRIVER)) + os.pathsep + env.get("PATH", "")
        env["PYTHON"] = sys.executable
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", pipeline_block()], cwd=cls.tmp, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
        cls.rc, cls.log = p.returncode, p.stderr

    def out(self, name):
        return os.path.join(self.tmp, "chain-germline", name)

    def test_the_block_runs(self):
        self.assertEqual(self.rc, 0, self.log[-4000:])

    def test_duplicates_marked(self):
        rc, _, err = tool(SAMTOOLS, "quickcheck", self.out("dedup.bam"))
        self.assertEqual(rc, 0, err)
        rc, flags, _ = tool(SAMTOOLS, "view", "-c", "-f", "0x400", self.out("dedup.bam"))
        rc2, total, _ = tool(SAMTOOLS, "view", "-c", self.out("dedup.bam"))
        self.assertEqual((rc, rc2), (0, 0))
        self.assertGreater(int(total), 0)
        with open(self.out("dedup_metrics.txt")) as f:
            self.assertIn("LIBRARY", f.read())

    def test_calls_of_both_samples_joined_and_recalibrated(self):
        for name in ("sample1.g.vcf.gz", "sample2.g.vcf.gz", "cohort.vcf.gz", "cohort.recal.vcf.gz",
                     "cohort.filtered.vcf.gz"):
            with self.subTest(name):
                rc, _, err = tool(BCFTOOLS, "view", "-H", self.out(name))
                self.assertEqual((rc, err), (0, ""))
        rc, samples, _ = tool(BCFTOOLS, "query", "-l", self.out("cohort.vcf.gz"))
        self.assertEqual(samples.split(), ["SAMPLE", "SAMPLE2"])
        rc, body, _ = tool(BCFTOOLS, "query", "-f", "%CHROM:%POS %REF %ALT\n", self.out("cohort.vcf.gz"))
        calls = body.splitlines()
        # Every known SNP of the sample comes through the whole chain (indels
        # may be written at another anchor than the list's).
        rc, known, _ = tool(BCFTOOLS, "query", "-i", 'TYPE="snp"', "-f", "%CHROM:%POS %REF %ALT\n",
                            self.out("known.vcf.gz"))
        self.assertGreater(len(known.splitlines()), 20)
        self.assertEqual(sorted(set(known.splitlines()) - set(calls)), [])
        rc, filtered, _ = tool(BCFTOOLS, "query", "-f", "%FILTER %INFO/VQSLOD\n", self.out("cohort.filtered.vcf.gz"))
        rows = [r.split() for r in filtered.splitlines()]
        self.assertEqual(len(rows), len(calls))
        self.assertTrue(all(r[1] != "." for r in rows))
        self.assertIn("PASS", {r[0] for r in rows})

    def test_metrics_in_the_calling_pass(self):
        for name in ("aln_metrics.txt", "is_metrics.txt"):
            with self.subTest(name):
                with open(self.out(name)) as f:
                    self.assertTrue(f.readline().startswith("#QuorvaneCommandLine: "))
        with open(self.out("recal.table")) as f:
            self.assertTrue(f.readline().startswith("#:QUORVANE_QCAL_TABLE.V1:5"))


if __name__ == "__main__":
    unittest.main()
