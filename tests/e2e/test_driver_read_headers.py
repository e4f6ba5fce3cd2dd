"""Input alignment headers end to end: the merged header of all inputs reports
every problem of every input before one failure, the merged contigs are
checked against the reference, and --replace_rg rewrites an input's read
group so that the inputs merge."""
import os
import subprocess
import unittest

import e2e_util
from e2e_util import TESTALGOS, TESTDATA, need, ScratchTestCase

REF_SQ = "@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:15000\n@SQ\tSN:chr3\tLN:13502\n"


def run(args):
    return e2e_util.run(TESTALGOS, args)


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
class ReadHeaders(ScratchTestCase):
    scratch_prefix = "read_headers_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = os.path.join(TESTDATA, "ref.fa")
        cls.out = os.path.join(cls.tmp, "trace.txt")

    def bam(self, name, header):
        """An indexed BAM with the given SAM header and one read per read group."""
        sam = os.path.join(self.tmp, name + ".sam")
        rgs = [f.split(":", 1)[1] for line in header.splitlines() if line.startswith("@RG")
               for f in line.split("\t") if f.startswith("ID:")]
        with open(sam, "w") as f:
            f.write(header)
            for i, rg in enumerate(rgs or [None]):
                tag = "\tRG:Z:" + rg if rg else ""
                f.write("r%d\t0\tchr1\t%d\t60\t4M\t*\t0\t0\tACGT\tIIII%s\n" % (i, 100 + i, tag))
        path = os.path.join(self.tmp, name + ".bam")
        subprocess.run(["samtools", "view", "--no-PG", "-b", "-o", path, sam], check=True)
        subprocess.run(["samtools", "index", path], check=True)
        return path

    def driver(self, inputs, extra=()):
        args = ["-r", self.ref] + list(extra)
        for i in inputs:
            args += ["-i", i]
        return run(args + ["--algo", "StageTrace", self.out])

    def test_good_inputs_run(self):
        a = self.bam("good_a", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ + "@RG\tID:g\tSM:s\tLB:l\n")
        rc, err = self.driver([a, os.path.join(TESTDATA, "sample.bam")])
        self.assertEqual(rc, 0, err)

    def test_every_problem_reported_then_one_failure(self):
        unsorted = self.bam("unsorted", "@HD\tVN:1.6\tSO:unsorted\n" + REF_SQ + "@RG\tID:g\tSM:s\tLB:1\n")
        no_rg = self.bam("no_rg", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ)
        other_lib = self.bam("other_lib", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ + "@RG\tID:g\tSM:s\tLB:2\n")
        md5 = self.bam("md5", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ.replace("LN:20000", "LN:20000\tM5:" + "a" * 32) +
                       "@RG\tID:h\tSM:s\n")
        md5b = self.bam("md5b", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ.replace("LN:20000", "LN:20000\tM5:" + "b" * 32) +
                        "@RG\tID:h\tSM:s\n")
        rc, err = self.driver([unsorted, no_rg, other_lib, md5, md5b])
        self.assertNotEqual(rc, 0)
        for text in ("BAM file %s is not sorted by coordinate\n" % unsorted,
                     "There is no readgroup (@RG) in BAM file %s\n" % no_rg,
                     "BAM file %s @SQ SN:chr1 M5:%s does not match M5:%s from previous input files\n" % (md5b, "b" * 32, "a" * 32),
                     "Inconsistent M5 tag in @SQ lines for SN:chr1 in the input headers\n",
                     "Readgroup g with different attributes is present in multiple bam files: %s, %s.\n" % (unsorted, other_lib)):
            self.assertIn(text, err)
        self.assertEqual(err.count("Invalid input BAM files"), 1, err)
        self.assertLess(err.index("Readgroup g with"), err.index("Invalid input BAM files"))

    def test_reads_without_a_read_group_are_named(self):
        # The sample's reads with the read groups stripped: from the header
        # (and the reads), or from the reads only.
        sample = os.path.join(TESTDATA, "sample.bam")
        header = subprocess.run(["samtools", "view", "--no-PG", "-H", sample], stdout=subprocess.PIPE, text=True,
                                check=True).stdout
        body = subprocess.run(["samtools", "view", sample, "chr1:1-3000"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.replace("\tRG:Z:rg1", "")
        bams = {}
        for name, head in (("no_rg_header", "".join(l + "\n" for l in header.splitlines() if not l.startswith("@RG"))),
                           ("no_rg_tags", header)):
            sam = os.path.join(self.tmp, name + ".sam")
            with open(sam, "w") as f:
                f.write(head + body)
            bams[name] = e2e_util.sort_and_index(sam, os.path.join(self.tmp, name + ".bam"), quiet=True)
        # Which read is met first depends on the threads: the file is named.
        messages = {"no_rg_header": "There is no readgroup (@RG) in BAM file %s\n",
                    "no_rg_tags": " from %s has no readgroup\n"}
        algos = [["TNsnv", "--tumor_sample", "SAMPLE"], ["Trevasin2", "--tumor_sample", "SAMPLE"],
                 ["Pardune", "--tumor_sample", "SAMPLE"], ["OrientationBias", "--tumor_sample", "SAMPLE"],
                 ["LocusCollector"], ["Kestrane"], ["Vuzizavazi"], ["ReadWriter"]]
        for name, bam in bams.items():
            for algo in algos:
                with self.subTest(input=name, algo=algo[0]):
                    out = os.path.join(self.tmp, "out_%s_%s" % (name, algo[0]))
                    rc, err = e2e_util.run(e2e_util.DRIVER, ["-r", self.ref, "-i", bam, "--algo"] + algo + [out])
                    self.assertGreater(rc, 0, err)
                    self.assertIn(messages[name] % bam, err)
                    self.assertFalse(os.path.exists(out))

    def test_contigs_checked_against_the_reference(self):
        swapped = self.bam("swapped", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr2\tLN:15000\n@SQ\tSN:chr1\tLN:20000\n"
                                      "@RG\tID:g\tSM:s\n")
        rc, err = self.driver([swapped])
        self.assertEqual(rc, 1, err)
        self.assertIn("Contigs in bam file %s are not in the same order as the reference contigs. "
                      "The input bam file need be sorted in the reference order.\n" % swapped, err)
        alien = self.bam("alien", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ + "@SQ\tSN:chrZ\tLN:10\n@RG\tID:g\tSM:s\n")
        rc, err = self.driver([alien])
        self.assertEqual(rc, 1, err)
        self.assertIn("Contig chrZ from the bam files is not present in the reference\n", err)
        short = self.bam("short", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ.replace("20000", "19999") + "@RG\tID:g\tSM:s\n")
        rc, err = self.driver([short])
        self.assertEqual(rc, 1, err)
        self.assertIn("Contig chr1 has different size in the bam files than in the reference\n", err)

    def test_replace_rg(self):
        lib1 = self.bam("lib1", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ + "@RG\tID:g\tSM:s\tLB:1\n")
        lib2 = self.bam("lib2", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ + "@RG\tID:g\tSM:s\tLB:2\n")
        no_rg = self.bam("bare", "@HD\tVN:1.6\tSO:coordinate\n" + REF_SQ)
        rc, err = self.driver([lib1, lib2])
        self.assertNotEqual(rc, 0)
        # The second input's group becomes g2 (the option binds to the next -i).
        args = ["-r", self.ref, "-i", lib1, "--replace_rg", "g=ID:g2\\tSM:s\\tLB:2", "-i", lib2,
                "--replace_rg", "=ID:added\\tSM:t", "-i", no_rg, "--algo", "StageTrace", self.out]
        rc, err = run(args)
        self.assertEqual(rc, 0, err)
        # Replacing with the first input's attributes merges the two groups.
        args = ["-r", self.ref, "-i", lib1, "--replace_rg", "g=ID:g\\tSM:s\\tLB:1", "-i", lib2,
                "--algo", "StageTrace", self.out]
        rc, err = run(args)
        self.assertEqual(rc, 0, err)
        for value, text in (("noequals", 'replace_rg: Invalid option "noequals"'),
                            ("g=SM:s", 'replace_rg: Invalid option "g=SM:s", no ID for readgroup g'),
                            # An escape it does not read keeps no dropped backslash.
                            ("g=ID:g\\tSM:a\\qb", 'replace_rg: Invalid option "g=ID:g\\tSM:a\\qb": unknown escape '
                                                   '\\q (the escapes read are \\t, \\n, \\r and \\\\)')):
            with self.subTest(replace_rg=value):
                rc, err = run(["-r", self.ref, "--replace_rg", value, "-i", lib1, "--algo", "StageTrace", self.out])
                self.assertNotEqual(rc, 0)
                self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()
