"""The activity scan of the TrevasinNovo engine (run through a test-build
algo that configures it as Pardune would) where it differs from Trevasin's:
soft-clip spans from the mean high-quality clip length (6 gives none, 7
gives 7), the Fisher rule of the normal check, and given alleles, which
force activity when they list an allele and their FILTER is "." or
"PASS" (not "LowQual") and without which a piece is dropped. bcftools reads the given VCF."""
import os
import random
import re
import shutil
import unittest

import e2e_util
from e2e_util import TESTALGOS_OR_BUILT, ScratchTestCase, need

BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
REF_LEN = 4000
INTERVAL = "chr1:1001-3500"


def build(tmp):
    rng = random.Random(870)
    seq = "".join(rng.choice("ACGT") for _ in range(REF_LEN))
    ref = e2e_util.write_fasta(os.path.join(tmp, "ref.fa"), [("chr1", seq)])
    reads = []

    def add(rg, pos, cigar, alt_at=()):
        out, p = [], pos
        for op, ln in cigar:
            if op == "M":
                out.extend(("C" if seq[p + k] != "C" else "G") if p + k in alt_at else seq[p + k]
                           for k in range(ln))
                p += ln
            elif op == "S":
                out.append("T" * ln)
        bases = "".join(out)
        reads.append("%s%d\t0\tchr1\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" % (
            rg, len(reads), pos + 1, "".join("%d%s" % (l, o) for o, l in cigar), bases, "D" * len(bases), rg))

    # Soft clips of 6 high-quality bases before 1300, of 7 before 1600.
    for clip, at in ((6, 1300), (7, 1600)):
        for _ in range(10):
            add("t", at, [("S", clip), ("M", 100 - clip)])
        for k in range(10):
            add("t", at - 50 + k, [("M", 100)])
    # 20 of 40 tumour reads and 4 of 100 normal reads carry the allele at 2000.
    for k in range(40):
        add("t", 1950 + k % 7, [("M", 100)], alt_at={2000} if k < 20 else set())
    for k in range(100):
        add("n", 1950 + k % 9, [("M", 100)], alt_at={2000} if k < 4 else set())
    # Plain reference coverage over the given sites.
    for k in range(30):
        add("t", 2450 + 20 * (k % 25), [("M", 100)])
    header = "@HD\tVN:1.5\tSO:unsorted\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n" % REF_LEN
    sam = e2e_util.write_file(os.path.join(tmp, "tn.sam"), header + "".join(reads))
    bam = e2e_util.sort_and_index(sam, os.path.join(tmp, "tn.bam"), quiet=True)
    vcf = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=%d>\n##FILTER=<ID=LowQual,Description=\"low\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" % REF_LEN)
    recs = [(2601, "PASS", "T"), (2901, "LowQual", "T"), (3201, ".", "*,<NON_REF>")]
    for pos, flt, alt in recs:
        vcf += "chr1\t%d\t.\t%s\t%s\t.\t%s\t.\n" % (pos, seq[pos - 1], alt, flt)
    given = e2e_util.indexed_vcf(os.path.join(tmp, "given.vcf"), vcf)
    return ref, bam, given


def pieces(err):
    return [(int(m.group(1)), int(m.group(2))) for m in re.finditer(r"^@chr1:(\d+)-(\d+) ", err, re.M)]


@need(SAMTOOLS and BCFTOOLS, "samtools and bcftools")
@need(os.access(TESTALGOS_OR_BUILT, os.X_OK), "the driver with test algos")
class NovoActivityTest(ScratchTestCase):
    scratch_prefix = "novo_activity_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref, cls.bam, cls.given = build(cls.tmp)

    def scan(self, *args):
        out = self.path("out.vcf.gz")
        rc, err = e2e_util.run(TESTALGOS_OR_BUILT, [
            "-r", self.ref, "-i", self.bam, "--interval", INTERVAL, "--algo", "NovoScan", "--tumor_sample", "T",
            "--normal_sample", "N", "--min_tumor_allele_frac", "0.03"] + list(args) + [out],
            env={"dbgloc": "chr1#64"})
        self.assertEqual(rc, 0, err)
        return err

    def test_soft_clip_spans(self):
        err = self.scan()
        for locus, mean, span in ((1301, 6, 0), (1601, 7, 7)):
            with self.subTest(clip=mean):
                line = r"(?m)^At locus chr1:%d tumorRefCnt=10 tumorAltCnt=10 .* hqsc=%f sccnt=10 sc=%d$" % (
                    locus, mean, span)
                self.assertTrue(re.search(line, err), line)

    def test_fisher_rule_of_the_normal_check(self):
        for threshold, active in (("0", False), ("0.05", True), ("1", True)):
            with self.subTest(max_fisher_pv_active=threshold):
                err = self.scan("--max_fisher_pv_active", threshold)
                self.assertTrue("At locus chr1:2001 normalRefCnt=96 normalAltCnt=4 " in err)
                self.assertEqual("Locus chr1:2001 is active after check normal." in err, active)

    def test_given_alleles(self):
        p = e2e_util.run_tool(BCFTOOLS, "view", "-H", self.given)
        self.assertEqual(p.returncode, 0, p.stderr)
        plain = pieces(self.scan())
        given = pieces(self.scan("--given", self.given))
        # Read evidence alone makes pieces; with --given only pieces holding a
        # given site remain: the PASS one, not the LowQual one, nor the one
        # of "*" and the any-other allele, which lists no allele: no site.
        self.assertTrue(any(b <= 1601 <= e for b, e in plain))
        self.assertFalse(any(b <= 2601 <= e or b <= 3201 <= e for b, e in plain))
        for pos, present in ((2601, True), (2901, False), (3201, False), (1601, False), (2001, False)):
            with self.subTest(pos=pos):
                self.assertEqual(any(b <= pos <= e for b, e in given), present, given)


if __name__ == "__main__":
    unittest.main()
