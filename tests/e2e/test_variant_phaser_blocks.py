"""VariantPhaser's phased output and block merging, through the hidden
PhaserFixture algo whose engines return hand-built blocks (named in the input
VCF's ID column): PS is the block start + 1, the GT rules inside a block, one
PS for a block across shard boundaries, the tail block and pending stretches
written at a contig change, and the same records and BED for any thread
count and shard size. bcftools judges every output."""
import gzip
import os
import shutil
import subprocess
import unittest

from e2e_util import (BCFTOOLS, TESTALGOS_OR_BUILT, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run,
                      run_tool)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TABIX = shutil.which("tabix")
BGZIP = shutil.which("bgzip")
BEDTOOLS = shutil.which("bedtools")

HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=20000>
##contig=<ID=chr2,length=15000>
##contig=<ID=chr3,length=13502>
##FILTER=<ID=LowQual,Description="Low quality">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Phase set">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE
"""

# (record, GT and PS expected as bcftools queries them). The ID names the
# fixture block, its haplotype alleles and tags (P poor, A other alternative).
CASES = [
    ("chr1\t501\t.\tA\tG\t50\tPASS\t.\tGT\t0|1", "0/1\t."),  # outside every block
    # Block 1: 1000-1651, PS 1001.
    ("chr1\t1001\tb1_01\tC\tA\t50\tPASS\t.\tGT:DP\t0/1:5", "0|1\t1001"),
    ("chr1\t1101\tb1_10\tC\tA\t50\tLowQual\t.\tGT\t0/1", "1|0\t1001"),
    ("chr1\t1201\t.\tT\tC\t50\tLowQual\t.\tGT\t1/1", "1|1\t1001"),
    ("chr1\t1211\t.\tT\tC,G\t50\tPASS\t.\tGT\t2/2", "2|2\t1001"),
    ("chr1\t1221\t.\tT\tC\t50\tPASS\t.\tGT\t0/1", "0/1\t."),  # not a block variant
    ("chr1\t1251\t.\tG\tA\t50\tPASS\t.\tGT\t./.", "./.\t."),
    ("chr1\t1301\tb1_01P\tC\tT\t50\tPASS\t.\tGT\t0/1", "0/1\t."),
    ("chr1\t1351\tb1_01A\tC\tT\t50\tPASS\t.\tGT\t0/1", "0/1\t."),
    ("chr1\t1401\tb1_10\tAC\tA\t50\tPASS\t.\tGT\t0/1", "1|0\t1001"),
    ("chr1\t1451\tb1_12\tACG\tA,AG\t50\tPASS\t.\tGT\t0/1", "0/1\t."),
    ("chr1\t1461\tb1_21\tACG\tA,AG\t50\tPASS\t.\tGT\t1/2", "2|1\t1001"),
    ("chr1\t1471\tb1_01P\tACG\tA\t50\tPASS\t.\tGT\t0/1", "0/1\t."),
    ("chr1\t1551\tb1_11\tC\tA\t50\tPASS\t.\tGT\t1/1", "1/1\t."),
    ("chr1\t1651\tb1_01\tG\tA\t50\tPASS\t.\tGT:PS\t0|1:77", "0|1\t1001"),
    ("chr1\t1701\t.\tT\tC\t50\tPASS\t.\tGT\t1/1", "1/1\t."),
    # Block 2 crosses the shard boundaries at 3000 (and 2500, 3500 ...).
    ("chr1\t2801\tb2_10\tC\tA\t50\tPASS\t.\tGT\t0/1", "1|0\t2801"),
    ("chr1\t2951\t.\tC\tA\t50\tPASS\t.\tGT\t1/1", "1|1\t2801"),
    ("chr1\t3101\tb2_01\tC\tA\t50\tPASS\t.\tGT\t1/0", "0|1\t2801"),
    ("chr1\t3801\tb2_10\tC\tA\t50\tPASS\t.\tGT\t0/1", "1|0\t2801"),
    # Block 3 ends chr1, a stretch outside blocks follows, then chr2's block.
    ("chr1\t19001\tb3_01\tC\tA\t50\tPASS\t.\tGT\t0/1", "0|1\t19001"),
    ("chr1\t19501\tb3_10\tC\tA\t50\tPASS\t.\tGT\t0/1", "1|0\t19001"),
    ("chr1\t19801\t.\tC\tA\t50\tPASS\t.\tGT\t0|1", "0/1\t."),
    ("chr2\t101\tb4_01\tC\tA\t50\tPASS\t.\tGT\t0/1", "0|1\t101"),
    ("chr2\t201\t.\tC\tA\t50\tPASS\t.\tGT\t1/1", "1|1\t101"),
    ("chr2\t301\tb4_10\tC\tA\t50\tPASS\t.\tGT\t0/1", "1|0\t101"),
    ("chr2\t401\t.\tC\tA\t50\tPASS\t.\tGT\t1/1", "1/1\t."),
]


def records(path):
    return [l for l in gzip.open(path, "rt").read().splitlines() if not l.startswith("#")]


@need(TESTALGOS_OR_BUILT, "the test-algo driver")
@need(BCFTOOLS, "bcftools")
@need(TABIX, "tabix")
@need(BGZIP, "bgzip")
@need(BEDTOOLS, "bedtools")
class PhasedOutputTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        path = os.path.join(cls.tmp, "in.vcf")
        with open(path, "w") as fh:
            fh.write(HEADER + "".join(r + "\n" for r, _ in CASES))
        subprocess.run([BGZIP, "-f", path], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
        cls.vcf = path + ".gz"

    def phase(self, name, driver):
        out, bed = self.path(name + ".vcf.gz"), self.path(name + ".bed")
        rc, err = run(TESTALGOS_OR_BUILT, list(driver) + ["-r", REF, "-i", BAM, "--algo", "PhaserFixture",
                                                         "--vcf", self.vcf, "--out_bed", bed,
                                                         "--output_bed_tag", "1", out])
        self.assertEqual(rc, 0, err)
        with open(bed) as fh:
            return out, fh.read()

    def test_gt_and_ps(self):
        out, _ = self.phase("one", ["-t", "1"])
        p = run_tool(BCFTOOLS, "view", out)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        got = run_tool(BCFTOOLS, "query", "-f", "%CHROM:%POS[\t%GT\t%PS]\n", out).stdout.decode().splitlines()
        self.assertEqual(len(got), len(CASES))
        for (record, want), line in zip(CASES, got):
            f = record.split("\t")
            with self.subTest(record=record):
                self.assertEqual(line, "%s:%s\t%s" % (f[0], f[1], want))
        # Every column but FORMAT and the sample is the input's.
        for (record, _), line in zip(CASES, records(out)):
            self.assertEqual(line.split("\t")[:8], record.split("\t")[:8])

    def test_same_output_any_threads_and_shards(self):
        base, base_bed = self.phase("t1", ["-t", "1"])
        for i, driver in enumerate([["-t", "8"], ["-t", "8", "--traverse_param", "5000/1000"],
                                    ["-t", "8", "--traverse_param", "3000/1000"],
                                    ["-t", "3", "--traverse_param", "500/100"]]):
            with self.subTest(driver=driver):
                out, bed = self.phase("t%d" % (i + 2), driver)
                self.assertEqual(records(out), records(base))
                self.assertEqual(bed, base_bed)
                self.assertEqual(run_tool(BCFTOOLS, "view", out).stderr, b"")
        # One line per block; bedtools sort leaves the BED as it is and no
        # line overlaps the next on its contig.
        self.assertEqual(base_bed, "chr1\t1000\t1651\tPHASED\nchr1\t2800\t3801\tPHASED\n"
                                   "chr1\t19000\t19501\tPHASED\nchr2\t100\t301\tPHASED\n")
        p = subprocess.run([BEDTOOLS, "sort", "-i", self.path("t1.bed")], stdout=subprocess.PIPE, check=True)
        self.assertEqual(p.stdout.decode(), base_bed)
        lines = [l.split("\t") for l in base_bed.splitlines()]
        for a, b in zip(lines, lines[1:]):
            if a[0] == b[0]:
                self.assertLessEqual(int(a[2]), int(b[1]))
        p = run_tool(BCFTOOLS, "query", "-f", "[%PS]\n", "-r", "chr1:2801-3801", base)
        self.assertEqual(p.stdout.decode().split(), ["2801"] * 4)


if __name__ == "__main__":
    unittest.main()
