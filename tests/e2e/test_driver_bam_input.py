"""BAM inputs through the driver: the "reads" statistic comes from the BAI
index (checked against samtools idxstats), and broken inputs stop the run
with a message naming the file."""
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import SAMTOOLS, TESTALGOS, TESTDATA, ScratchTestCase, need, stat

CRAM = "/usr/share/htslib-test/test/range.cram"


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(TESTDATA, "the test data (QV_TESTDATA)")
@need(SAMTOOLS, "samtools")
class BamInput(ScratchTestCase):
    scratch_prefix = "bam_input_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = os.path.join(TESTDATA, "ref.fa")
        cls.bam = os.path.join(TESTDATA, "sample.bam")

    def trace(self, *inputs):
        args = ["-r", self.ref]
        for i in inputs:
            args += ["-i", i]
        return e2e_util.run(TESTALGOS, args + ["--algo", "StageTrace", os.path.join(self.tmp, "trace.txt")])

    def idxstats_total(self, bam):
        out = subprocess.run(["samtools", "idxstats", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
        return sum(int(f[2]) + int(f[3]) for f in (l.split("\t") for l in out.splitlines() if l))

    def copy(self, name, with_index=True):
        path = os.path.join(self.tmp, name)
        shutil.copy(self.bam, path)
        if with_index:
            shutil.copy(self.bam + ".bai", path + ".bai")
        return path

    def test_reads_statistic_from_the_index(self):
        rc, err = self.trace(self.bam)
        self.assertEqual(rc, 0, err)
        self.assertEqual(stat(err, "reads"), str(self.idxstats_total(self.bam)))
        self.assertEqual(stat(err, "reads"), "14604")
        # Two inputs: the counts add up.
        other = self.copy("second.bam")
        rc, err = self.trace(self.bam, other)
        self.assertEqual(rc, 0, err)
        self.assertEqual(stat(err, "reads"), str(2 * 14604))

    def test_broken_inputs_name_the_file(self):
        missing_index = self.copy("noindex.bam", with_index=False)
        bad_magic = self.copy("badmagic.bam")
        with open(bad_magic + ".bai", "r+b") as f:
            f.write(b"BAI\2")
        cut = self.copy("cut.bam")
        with open(cut + ".bai", "r+b") as f:
            f.truncate(100)
        # Sorted by name (samtools says so in its header): no index can be
        # made, and that order is the fault, not the missing index.
        by_name = os.path.join(self.tmp, "byname.bam")
        e2e_util.run_tool(SAMTOOLS, "sort", "-n", "-o", by_name, self.bam, check=True)
        cases = [
            (missing_index, "Failed to load index file %s.bai or %s, No such file or directory"
             % (missing_index, os.path.join(self.tmp, "noindex.bai"))),
            (by_name, "BAM file %s is not sorted by coordinate\n" % by_name),
            (bad_magic, "Incorrect bam index file format for file %s.bai" % bad_magic),
            (cut, "Failed to read index file %s.bai, corrupted/truncated file at offset" % cut),
        ]
        for path, text in cases:
            with self.subTest(path=path):
                rc, err = self.trace(path)
                self.assertNotEqual(rc, 0, path)
                self.assertIn(text, err, path)

    @need(os.path.exists(CRAM), "htslib's test files (htslib-test)")
    def test_cram_input_needs_a_reference(self):
        rc, err = e2e_util.run(TESTALGOS, ["-i", CRAM, "--algo", "StageTrace", os.path.join(self.tmp, "t.txt")])
        self.assertNotEqual(rc, 0)
        self.assertIn("cram input needs reference", err)

if __name__ == "__main__":
    unittest.main()
