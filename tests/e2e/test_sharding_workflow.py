"""The sharding guide's workflow, run as written: Snakemake runs the bundled
sample in --shard parts and joins them with --merge; bcftools then finds the
same records as in a single run over the whole sample."""
import os
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

GUIDE = os.path.join(e2e_util.REPO, "docs", "sharding.md")
SNAKEMAKE = shutil.which("snakemake")


def records(path):
    return subprocess.run([BCFTOOLS, "view", "-H", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout


@need(SNAKEMAKE, "snakemake")
@need(BCFTOOLS, "bcftools")
class ShardingWorkflow(ScratchTestCase):
    scratch_prefix = "sharding_workflow_"

    def test_parts_joined_equal_one_run(self):
        os.symlink(os.path.abspath(TESTDATA), os.path.join(self.tmp, "testdata"))
        for sub in ("docs", "scripts", "tests"):
            os.symlink(os.path.join(e2e_util.REPO, sub), os.path.join(self.tmp, sub))
        env = dict(os.environ)
        env["PATH"] = os.path.dirname(os.path.abspath(DRIVER)) + os.pathsep + env.get("PATH", "")
        env["PYTHON"] = sys.executable
        # Snakemake keeps its state beside the workflow's outputs, not in the repository.
        env["XDG_CACHE_HOME"] = os.path.join(self.tmp, "cache")
        p = subprocess.run(["bash", "-euo", "pipefail", "-c", e2e_util.doc_block(GUIDE, "chain")],
                           cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=600)
        self.assertEqual(p.returncode, 0, p.stdout[-4000:])
        out = os.path.join(self.tmp, "chain-sharding")
        parts = os.path.join(out, "calls.vcf.gz.parts")
        self.assertEqual(sorted(f for f in os.listdir(parts) if f.endswith(".vcf.gz")),
                         ["part0.vcf.gz", "part1.vcf.gz"])
        single = os.path.join(self.tmp, "single.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-t", "2", "-r", os.path.join(TESTDATA, "ref.fa"), "-i",
                                        os.path.join(TESTDATA, "sample.bam"), "--algo", "Vuzizavazi", single])
        self.assertEqual(rc, 0, err)
        joined = records(os.path.join(out, "calls.vcf.gz"))
        self.assertGreater(joined.count("\n"), 20)
        self.assertEqual(joined, records(single))


if __name__ == "__main__":
    unittest.main()
