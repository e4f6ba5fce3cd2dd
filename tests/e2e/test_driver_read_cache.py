"""Reads through the real driver: the hidden StageTrace algo counts the reads
that start in each shard, fetched through its read view of the walker's read
cache. Per-contig totals must equal samtools' counts, with 1 and with 8
threads, over one input and over two; a read without read group stops the
run with its error."""
import os
import re
import subprocess
import unittest

import e2e_util
from e2e_util import SAMTOOLS, TESTALGOS, TESTDATA, ScratchTestCase, need, samtools_count

MERGE_RE = re.compile(r"^merge seq=(\d+) group=\d+ (\S+):\d+-\d+ .* reads=(\d+)$")


def run(args):
    return e2e_util.run(TESTALGOS, args)


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(TESTDATA, "the test data (QV_TESTDATA)")
@need(SAMTOOLS, "samtools")
class DriverReadCache(ScratchTestCase):
    scratch_prefix = "driver_read_cache_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sample = os.path.join(TESTDATA, "sample.bam")
        cls.sub = os.path.join(cls.tmp, "sub.bam")
        subprocess.run(["samtools", "view", "-b", "-s", "3.4", "-o", cls.sub, cls.sample], check=True)
        subprocess.run(["samtools", "index", cls.sub], check=True)

    def counts(self, inputs, threads):
        out = os.path.join(self.tmp, "trace_%d.txt" % threads)
        args = []
        for i in inputs:
            args += ["-i", i]
        # Shards of 3000 in steps of 700: most reads cross a step or a shard.
        rc, err = run(args + ["-t", str(threads), "--traverse_param", "3000/700",
                              "--algo", "StageTrace", "--count_reads", "--no_coor", out])
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            text = f.read()
        shards = [MERGE_RE.match(l).groups() for l in text.splitlines() if l.startswith("merge ")]
        totals = {}
        for _, contig, n in shards:
            totals[contig] = totals.get(contig, 0) + int(n)
        return shards, totals

    def expected(self, inputs):
        want = {}
        for contig in ("chr1", "chr2", "chr3"):
            want[contig] = sum(samtools_count(i, regions=[contig]) for i in inputs)
        want["NO_COOR"] = sum(samtools_count(i, regions=["*"]) for i in inputs)
        return want

    def test_one_and_eight_threads_count_what_samtools_counts(self):
        for inputs in ([self.sample], [self.sample, self.sub]):
            with self.subTest(inputs=len(inputs)):
                want = self.expected(inputs)
                one, totals1 = self.counts(inputs, 1)
                eight, totals8 = self.counts(inputs, 8)
                self.assertEqual(totals1, want)
                self.assertEqual(one, eight)
                self.assertGreater(len(one), 10)

    def test_read_without_read_group_stops_the_run(self):
        sam = os.path.join(self.tmp, "norg.sam")
        bam = os.path.join(self.tmp, "norg.bam")
        with open(sam, "w") as f:
            f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@RG\tID:g\tSM:s\n")
            f.write("ok\t0\tc1\t100\t60\t4M\t*\t0\t0\tACGT\tIIII\tRG:Z:g\n")
            f.write("lost\t0\tc1\t200\t60\t4M\t*\t0\t0\tACGT\tIIII\n")
        subprocess.run(["samtools", "view", "-b", "-o", bam, sam], check=True)
        subprocess.run(["samtools", "index", bam], check=True)
        rc, err = run(["-i", bam, "--algo", "StageTrace", "--count_reads", os.path.join(self.tmp, "t.txt")])
        self.assertNotEqual(rc, 0)
        self.assertIn("Read lost from %s has no readgroup" % bam, err)


if __name__ == "__main__":
    unittest.main()
