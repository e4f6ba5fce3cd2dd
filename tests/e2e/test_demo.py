"""The README's first command ends in scripts/demo.sh: it must run the
haplotype caller on the bundled data with the built driver, write a VCF that
bcftools accepts against the reference, and find every known variant of the
sample and nothing else."""
import os
import re
import subprocess
import unittest

from e2e_util import BCFTOOLS, DRIVER, HERE, ScratchTestCase, clean_env, need

DEMO = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "demo.sh"))


class DemoTest(ScratchTestCase):
    scratch_prefix = "demo_"

    @need(BCFTOOLS, "bcftools")
    def test_demo_calls_the_known_variants(self):
        env = clean_env({"DRIVER": DRIVER, "OUT_DIR": self.tmp})
        p = subprocess.run(["bash", DEMO], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("bcftools norm --check-ref: ok\n", p.stdout)
        found = re.search(r"known variants found: (\d+) of (\d+)", p.stdout)
        self.assertIsNotNone(found, p.stdout)
        hit, total = int(found.group(1)), int(found.group(2))
        self.assertGreater(total, 40)
        self.assertEqual(hit, total, p.stdout)
        records = re.search(r"records: (\d+) SNPs, (\d+) indels", p.stdout)
        self.assertEqual(int(records.group(1)) + int(records.group(2)), total, p.stdout)
        self.assertIn("sample.vuzizavazi.vcf.gz", p.stdout)


if __name__ == "__main__":
    unittest.main()
