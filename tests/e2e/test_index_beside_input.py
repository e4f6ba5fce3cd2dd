"""An index looked for beside an input is judged by what it is before it is
opened: a FIFO there (mkfifo s.bam.bai) would hold the open up for ever, a
socket or a device would never read as an index. Each kind of index of each
input kind (reads as BAM and CRAM, the reference, a VCF bgzipped or plain)
is planted as a FIFO in turn, and once as a link to /dev/zero: the run ends
at once with an error naming it, before any work, and writes nothing."""
import os
import shutil
import socket
import subprocess
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")


@u.need(u.SAMTOOLS and u.BGZIP and u.TABIX, "samtools, bgzip and tabix")
class IndexBesideInputTest(u.ScratchTestCase):
    scratch_prefix = "e2e_index_beside_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.inputs = os.path.join(cls.tmp, "inputs")
        os.makedirs(d)
        for name in ("ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"):
            shutil.copy(os.path.join(TESTDATA, name), d)
        subprocess.run([u.SAMTOOLS, "view", "-C", "-T", REF, "-o", os.path.join(d, "s.cram"), BAM], check=True)
        subprocess.run([u.SAMTOOLS, "index", os.path.join(d, "s.cram")], check=True)
        shutil.copy(TRUTH, os.path.join(d, "k.vcf"))
        with open(os.path.join(d, "k.vcf.gz"), "wb") as f:
            subprocess.run([u.BGZIP, "-c", TRUTH], stdout=f, check=True)
        subprocess.run([u.TABIX, "-p", "vcf", os.path.join(d, "k.vcf.gz")], check=True)

    def run_with(self, name, reads, ref, vcf, planted, make):
        """A run over copies of the inputs with planted (a name beside one of
        them, its file first removed) made by make: (rc, stderr, folder)."""
        d = os.path.join(self.tmp, name)
        shutil.copytree(self.inputs, d)
        path = os.path.join(d, planted)
        if os.path.exists(path):
            os.remove(path)
        make(path)
        args = ["-r", os.path.join(d, ref), "-i", os.path.join(d, reads), "--interval", "chr1:1-3000",
                "--algo", "Genotyper"] + (["-d", os.path.join(d, vcf)] if vcf else []) + [os.path.join(d, "o.vcf")]
        p = subprocess.run([u.DRIVER] + args, cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=u.clean_env(), timeout=u.scaled(60))
        return p.returncode, p.stderr.decode(errors="replace"), d, path

    def test_an_index_that_is_no_file_is_refused_before_it_is_opened(self):
        cases = [
            # (name, reads, reference, VCF, index planted, kind of its input)
            ("bai", "sample.bam", "ref.fa", None, "sample.bam.bai", "BAM or CRAM"),
            ("bai_in_place", "sample.bam", "ref.fa", None, "sample.bai", "BAM or CRAM"),
            ("bam_csi", "sample.bam", "ref.fa", None, "sample.bam.csi", "BAM or CRAM"),
            ("crai", "s.cram", "ref.fa", None, "s.cram.crai", "BAM or CRAM"),
            ("fai", "sample.bam", "ref.fa", None, "ref.fa.fai", "FASTA"),
            ("gzi", "sample.bam", "ref.fa", None, "ref.fa.gzi", "FASTA"),
            ("tbi", "sample.bam", "ref.fa", "k.vcf.gz", "k.vcf.gz.tbi", "vcf"),
            ("csi", "sample.bam", "ref.fa", "k.vcf.gz", "k.vcf.gz.csi", "vcf"),
            ("idx", "sample.bam", "ref.fa", "k.vcf", "k.vcf.idx", "vcf"),
        ]
        for name, reads, ref, vcf, planted, kind in cases:
            with self.subTest(name):
                rc, err, d, path = self.run_with(name, reads, ref, vcf, planted, os.mkfifo)
                self.assertEqual(rc, 1, err)
                self.assertIn("Error: Failed to read %s file " % kind, err)
                self.assertIn(": %s, where its index is looked for, is a FIFO, not a file" % path, err)
                self.assertFalse(os.path.exists(os.path.join(d, "o.vcf")))
        # A socket and a device are no index either.
        def socket_at(path):
            # Bound by its short name in its folder: a socket's path is
            # bounded (108 bytes).
            s = socket.socket(socket.AF_UNIX)
            self.addCleanup(s.close)
            here = os.getcwd()
            os.chdir(os.path.dirname(path))
            try:
                s.bind(os.path.basename(path))
            finally:
                os.chdir(here)

        for name, make, what in (("socket", socket_at, "a socket"),
                                 ("device", lambda p: os.symlink("/dev/zero", p), "a device")):
            with self.subTest(name):
                rc, err, d, path = self.run_with(name, "sample.bam", "ref.fa", None, "sample.bam.bai", make)
                self.assertEqual(rc, 1, err)
                self.assertIn(": %s, where its index is looked for, is %s, not a file" % (path, what), err)


if __name__ == "__main__":
    unittest.main()
