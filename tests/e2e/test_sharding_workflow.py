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
        # Snakemake touches a finished job's outputs: a part touched after its
        # index reads as newer than it, and the join (every reader) warns.
        for part in ("part0.vcf.gz", "part1.vcf.gz"):
            data = os.stat(os.path.join(parts, part)).st_mtime_ns
            index = os.stat(os.path.join(parts, part + ".tbi")).st_mtime_ns
            self.assertGreaterEqual(index, data, part)
        self.assertNotIn("older than the data file", p.stdout)
        single = os.path.join(self.tmp, "single.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-t", "2", "-r", os.path.join(TESTDATA, "ref.fa"), "-i",
                                        os.path.join(TESTDATA, "sample.bam"), "--algo", "Vuzizavazi", single])
        self.assertEqual(rc, 0, err)
        joined = records(os.path.join(out, "calls.vcf.gz"))
        self.assertGreater(joined.count("\n"), 20)
        self.assertEqual(joined, records(single))


@need(DRIVER, "the driver binary")
@need(BCFTOOLS, "bcftools")
class ShardPartsTest(ScratchTestCase):
    """A --shard part whose name does not say how it is written is refused
    before any work; a merge whose parts leave out what their own shards or
    intervals show the run was meant to cover says so, and still merges."""
    scratch_prefix = "shard_parts_"
    REF = os.path.join(TESTDATA, "ref.fa")
    BAM = os.path.join(TESTDATA, "sample.bam")

    def part(self, name, shards, extra=()):
        path = self.path(name)
        args = ["-r", self.REF, "-i", self.BAM] + list(extra)
        for s in shards:
            args += ["--shard", s]
        rc, err = e2e_util.run(DRIVER, args + ["--algo", "Vuzizavazi", path])
        return path, rc, err

    def test_part_names(self):
        # (part name, refused, the stem suggested)
        for name, refused, stem in (("Vuzizavazi_p1", True, "Vuzizavazi_p1"), ("p1.txt", True, "p1.txt"),
                                    ("p1.vcf.bgz", True, "p1"), ("p1.vcf.gz", False, None), ("p1.vcf", False, None)):
            with self.subTest(name):
                path, rc, err = self.part(name, ["chr1"])
                if refused:
                    self.assertEqual(rc, 1, err)
                    self.assertIn("Vuzizavazi: --shard output %s has no .vcf.gz or .vcf extension" % path, err)
                    self.assertIn("name it %s.vcf.gz (or %s.vcf)" % ((self.path(stem),) * 2), err)
                    self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith(name)], [])
                else:
                    self.assertEqual(rc, 0, err)
        # plain parts merge into a plain output
        p2, rc, err = self.part("p2.vcf", ["chr2,chr3"])
        self.assertEqual(rc, 0, err)
        out = self.path("plain_out.vcf")
        rc, err = e2e_util.run(DRIVER, ["--algo", "Vuzizavazi", "--merge", out, self.path("p1.vcf"), p2])
        self.assertEqual(rc, 0, err)
        self.assertEqual(records(out), records(self.path("p1.vcf")) + records(p2))
        # into a compressed output they are refused, saying why
        out = self.path("gz_out.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["--algo", "Vuzizavazi", "--merge", out, self.path("p1.vcf"), p2])
        self.assertEqual(rc, 1, err)
        self.assertIn("Vuzizavazi: Failed to load index for file %s: the part is plain text, the output "
                      "BGZF-compressed; merge plain parts into an output not named .gz" % self.path("p1.vcf"), err)
        self.assertFalse(os.path.exists(out))

    def test_uncovered_stretches_warned(self):
        warning = "Warning: Vuzizavazi: no partial file covers "
        bed = self.path("genome.bed")
        with open(bed, "w") as f:
            f.write("chr1\t0\t20000\nchr2\t0\t15000\nchr3\t0\t13502\n")
        # (case, shards of each part, driver options of the parts, what no part covers or None)
        cases = (
            ("a contig between parts", [["chr1"], ["chr3"]], [], "chr2, which the parts' own shards show"),
            ("a stretch inside a contig", [["chr1:1-10000"], ["chr1:15001-20000", "chr2"]], [],
             "chr1:10001-15000, which the parts' own shards show"),
            ("an interval of the run", [["chr1"]], ["--interval", "chr1:1-5000,chr2:1-3000"],
             "chr2:1-3000, which the parts' own intervals show"),
            ("a contig between parts over an interval file", [["chr1"], ["chr3"]], ["--interval", bed],
             "chr2, which the parts' own shards show"),
            ("a subset sharded on purpose", [["chr1"], ["chr2"]], [], None),
            ("every contig", [["chr1"], ["chr2", "chr3"]], [], None),
            ("intervals all covered", [["chr1"], ["chr2"]], ["--interval", "chr1:1-5000,chr2:1-3000"], None),
        )
        for case, shards, extra, missed in cases:
            with self.subTest(case):
                parts = []
                for i, s in enumerate(shards):
                    path, rc, err = self.part("%s_%d.vcf.gz" % (case.replace(" ", "_"), i), s, extra)
                    self.assertEqual(rc, 0, err)
                    parts.append(path)
                out = self.path(case.replace(" ", "_") + "_out.vcf.gz")
                rc, err = e2e_util.run(DRIVER, ["--algo", "Vuzizavazi", "--merge", out] + parts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(records(out), "".join(records(p) for p in parts))
                if missed is None:
                    self.assertNotIn(warning, err)
                else:
                    self.assertIn(warning + missed, err)


if __name__ == "__main__":
    unittest.main()
