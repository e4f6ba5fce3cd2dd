"""Names read from inputs go into outputs' lines as they are: a BAM read name
with a byte no SAM read name holds is refused on reading, naming the file
and the record; a contig name that would add fields to a ##contig line and a
sample name with a control character are refused before a header is
written."""
import gzip
import os
import subprocess
import unittest

from e2e_util import BGZIP, DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run

REF = os.path.join(TESTDATA, "ref.fa")
SEQ = "ACGTACGTAC" * 5


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
@need(BGZIP, "bgzip")
class ForgedNames(ScratchTestCase):
    scratch_prefix = "e2e_forged_names_"

    def bam(self, name, sam_text, patch=None):
        """A BAM of the SAM text; patch (old, new) replaces bytes of the
        decompressed BAM of the same length."""
        sam = self.path(name + ".sam")
        with open(sam, "w") as f:
            f.write(sam_text)
        raw = subprocess.run([SAMTOOLS, "view", "-u", sam], stdout=subprocess.PIPE, check=True).stdout
        data = gzip.decompress(raw)
        if patch:
            self.assertIn(patch[0], data)
            data = data.replace(patch[0], patch[1])
        out = self.path(name + ".bam")
        with open(out, "wb") as f:
            f.write(subprocess.run([BGZIP, "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout)
        subprocess.run([SAMTOOLS, "index", out], stderr=subprocess.DEVNULL, check=True)
        return out

    def header(self, sample="S1"):
        with open(REF + ".fai") as f:
            sq = "".join("@SQ\tSN:%s\tLN:%s\n" % tuple(l.split("\t")[:2]) for l in f)
        return "@HD\tVN:1.6\tSO:coordinate\n%s@RG\tID:g1\tSM:%s\n" % (sq, sample)

    def read(self, qname, pos=100):
        return "%s\t0\tchr1\t%d\t60\t50M\t*\t0\t0\t%s\t%s\tRG:Z:g1\n" % (qname, pos, SEQ, "I" * 50)

    def test_read_names_outside_the_sam_rule_are_refused(self):
        rows = [("newline", b"\n"), ("carriage return", b"\r"), ("blank", b" "), ("tab", b"\t"), ("at sign", b"@"),
                ("delete", b"\x7f"), ("high byte", b"\xc3")]
        for case, byte in rows:
            with self.subTest(case=case):
                bam = self.bam("name_" + case.replace(" ", "_"), self.header() + self.read("r1AAAA"),
                               (b"r1AAAA\x00", b"r1" + byte + b"AAA\x00"))
                out = self.path("calls.vcf.gz")
                rc, err = run(DRIVER, ["-r", REF, "-i", bam, "--algo", "Vuzizavazi", out], timeout=120)
                self.assertEqual(rc, 1, err)
                self.assertIn("the read name holds byte 0x%02x at 3" % byte[0], err)
                self.assertIn(bam, err)
                self.assertIn("corrupted record at offset", err)
        good = self.bam("name_good", self.header() + self.read("r1!#$%&*+./:;=?A~"))
        rc, err = run(DRIVER, ["-r", REF, "-i", good, "--algo", "Vuzizavazi", self.path("good.vcf.gz")], timeout=120)
        self.assertEqual(rc, 0, err)

    def test_names_that_would_break_header_lines_are_refused(self):
        for case, sample, why in (("carriage return", "S\rX", "a carriage return"),
                                  ("escape", "S\x1bX", "control character 0x1b")):
            with self.subTest(case=case):
                bam = self.bam("sample_" + case.replace(" ", "_"), self.header("SxX") + self.read("r1"),
                               (b"SM:SxX", b"SM:" + sample.encode()))
                out = self.path("s.vcf.gz")
                rc, err = run(DRIVER, ["-r", REF, "-i", bam, "--algo", "Vuzizavazi", out], timeout=120)
                self.assertEqual(rc, 1, err)
                self.assertIn("VCF header: the sample name", err)
                self.assertIn("holds %s" % why, err)
                self.assertFalse(os.path.exists(out))
        for case, contig in (("comma", "chr1,assembly=x"), ("angle", "chr1>"), ("less", "c<1"), ("equals", "c=1")):
            with self.subTest(case=case):
                ref = self.path("ref_%s.fa" % case)
                with open(ref, "w") as f:
                    f.write(">%s\n%s\n" % (contig, SEQ * 20))
                rc, err = run(SAMTOOLS, ["faidx", ref])
                self.assertEqual(rc, 0, err)
                sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:%s\tLN:1000\n@RG\tID:g1\tSM:S1\n" % contig
                bam = self.bam("contig_" + case, sam + self.read("r1").replace("chr1", contig))
                out = self.path("c.vcf.gz")
                rc, err = run(DRIVER, ["-r", ref, "-i", bam, "--algo", "Vuzizavazi", out], timeout=120)
                self.assertEqual(rc, 1, err)
                self.assertIn("VCF header: the contig name \"%s\" holds a '" % contig, err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
