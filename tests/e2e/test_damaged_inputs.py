"""Damaged inputs are refused by every algo before it computes from them:
a BGZF file (BAM, VCF) whose end-of-file block is gone reads as complete to a
reader that only seeks to the regions it needs, so each reader checks the
block when it opens the file. bgzip judges the damaged fixtures."""
import os
import shutil
import subprocess
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
EOF_BLOCK = 28


def drop_eof_block(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as o:
        o.write(data[:-EOF_BLOCK])


@u.need(u.BGZIP and u.BCFTOOLS, "bgzip and bcftools")
class CutBgzfInputTest(u.ScratchTestCase):
    scratch_prefix = "e2e_damaged_bgzf_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        for name in ("ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"):
            shutil.copy(os.path.join(TESTDATA, name), d)
        known = os.path.join(d, "known.vcf.gz")
        u.run_tool(u.BCFTOOLS, "view", "-O", "z", "-o", known, TRUTH, check=True)
        u.run_tool(u.BCFTOOLS, "index", "-t", known, check=True)
        # The same files without their end-of-file block, with the whole
        # file's index: every record is there, the marker of a complete file
        # is not.
        drop_eof_block(BAM, os.path.join(d, "cut.bam"))
        shutil.copy(BAM + ".bai", os.path.join(d, "cut.bam.bai"))
        drop_eof_block(known, os.path.join(d, "cut.vcf.gz"))
        shutil.copy(known + ".tbi", os.path.join(d, "cut.vcf.gz.tbi"))

    def test_oracle_sees_the_cut(self):
        for name in ("cut.bam", "cut.vcf.gz"):
            with self.subTest(name):
                p = subprocess.run([u.BGZIP, "-t", name], cwd=self.tmp, capture_output=True)
                self.assertIn(b"EOF", p.stderr + p.stdout)

    def test_every_reader_refuses_a_file_without_its_end_block(self):
        bam_msg = "Failed to read cut.bam: missing end-of-file block (truncated file)"
        vcf_msg = "Failed to read vcf file cut.vcf.gz: missing end-of-file block (truncated file)"
        cut_bam = ["-i", "cut.bam"]
        good_bam = ["-i", "sample.bam"]
        cases = [
            # (name, reads, algo and its options before the output, output, message)
            ("Vuzizavazi", cut_bam, ["Vuzizavazi"], "o.vcf.gz", bam_msg),
            ("Genotyper", cut_bam, ["Genotyper"], "o.vcf.gz", bam_msg),
            ("QualCal", cut_bam, ["QualCal", "-k", "known.vcf.gz"], "o.table", bam_msg),
            ("LocusCollector", cut_bam, ["LocusCollector", "--fun", "score_info"], "o.gz", bam_msg),
            ("CoverageMetrics", cut_bam, ["CoverageMetrics"], "o.cov", bam_msg),
            ("VariantPhaser", cut_bam, ["VariantPhaser", "-v", "known.vcf.gz"], "o.vcf.gz", bam_msg),
            ("ReadWriter", cut_bam, ["ReadWriter"], "o.bam", bam_msg),
            ("AlignmentStat", cut_bam, ["AlignmentStat"], "o.txt", bam_msg),
            ("dbSNP of Genotyper", good_bam, ["Genotyper", "-d", "cut.vcf.gz"], "o.vcf.gz", vcf_msg),
            ("given alleles", good_bam, ["Genotyper", "--given", "cut.vcf.gz"], "o.vcf.gz", vcf_msg),
            ("known sites of QualCal", good_bam, ["QualCal", "-k", "cut.vcf.gz"], "o.table", vcf_msg),
            ("phased VCF", good_bam, ["VariantPhaser", "-v", "cut.vcf.gz"], "o.vcf.gz", vcf_msg),
        ]
        for name, reads, algo, output, message in cases:
            for interval in ([], ["--interval", "chr3"]):
                with self.subTest(name, interval=interval):
                    out_dir = os.path.join(self.tmp, "out_" + name.replace(" ", "_") + str(len(interval)))
                    os.makedirs(out_dir)
                    p = subprocess.run([u.DRIVER, "-t", "4", "-r", "ref.fa"] + reads + interval + ["--algo"] + algo +
                                       [os.path.join(out_dir, output)], cwd=self.tmp, capture_output=True,
                                       env=u.clean_env(), timeout=300)
                    err = p.stderr.decode(errors="replace")
                    self.assertEqual(p.returncode, 1, err)
                    self.assertIn(message, err)
                    self.assertEqual(os.listdir(out_dir), [])


if __name__ == "__main__":
    unittest.main()
