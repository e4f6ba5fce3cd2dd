"""A corrupt BAM record or an index that does not fit its BAM file fails the
run with a message naming the file and the record, for every algo that reads
it; samtools judges the same records."""
import os
import shutil
import unittest

import bam_surgery as s
import e2e_util as u

REF = os.path.join(u.TESTDATA_OR_REPO, "ref.fa")
SAMPLE = os.path.join(u.TESTDATA_OR_REPO, "sample.bam")

# Each algo reads the whole file or the interval where the damage is.
ALGOS = [
    ("ReadWriter", [], "out.bam"),
    ("ReadWriter", ["--interval", "chr1:9000-11000"], "out.bam"),
    ("Genotyper", ["--interval", "chr1:9000-11000"], "out.vcf.gz"),
]


class CorruptBamTest(u.ScratchTestCase):
    scratch_prefix = "e2e_corrupt_bam_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.raw = s.read_raw(SAMPLE)
        cls.good = os.path.join(cls.tmp, "good.bam")
        s.write_stored(cls.raw, cls.good)
        p = u.run_tool(u.SAMTOOLS, "index", cls.good)
        assert p.returncode == 0, p.stderr
        cls.offsets = s.record_offsets(cls.raw)
        # A mapped read in the middle of chr1.
        cls.victim = cls.offsets[3000]
        cls.name = s.record_name(cls.raw, cls.victim)

    def copy_with(self, label, raw=None, bai=None):
        d = os.path.join(self.tmp, label.replace(" ", "_"))
        os.makedirs(d, exist_ok=True)
        bam = os.path.join(d, "in.bam")
        if raw is None:
            shutil.copy(self.good, bam)
        else:
            s.write_stored(raw, bam)
        if bai is None:
            shutil.copy(self.good + ".bai", bam + ".bai")
        else:
            with open(bam + ".bai", "wb") as f:
                f.write(bai)
        return d, bam

    def run_algos(self, d, bam, expected):
        for algo, extra, out in ALGOS:
            with self.subTest(algo=algo, extra=extra):
                rc, err = u.run(u.DRIVER, ["-t", "4", "-r", REF, "-i", bam] + extra +
                                ["--algo", algo, os.path.join(d, out)])
                # An input error, whether met while opening or in a shard.
                self.assertEqual(rc, 1, err)
                self.assertIn(expected, err)

    def test_harness_reads_the_valid_copy(self):
        p = u.run_tool(u.SAMTOOLS, "view", "-c", self.good)
        self.assertEqual(p.stdout.strip(), b"14604")
        d, bam = self.copy_with("valid")
        rc, err = u.run(u.DRIVER, ["-t", "4", "-r", REF, "-i", bam, "--algo", "ReadWriter",
                                   os.path.join(d, "out.bam")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(u.samtools_count(os.path.join(d, "out.bam")), 14604)

    def test_corrupt_records(self):
        # (case, edit, message, whether samtools view refuses the file too;
        # htslib does not check a position against its contig's length)
        cases = [
            ("contig outside the header", s.set_contig(7), "contig id 7 is not in the header (3 contigs)", True),
            ("mate contig outside the header", s.set_mate_contig(3), "mate contig id 3 is not in the header", True),
            ("position past the contig end", s.set_position(25000),
             "position 25001 is past the end of contig chr1 (20000 bases)", False),
            ("unknown CIGAR operator", s.set_first_cigar(op=11), "unknown CIGAR operator 11", True),
            ("CIGAR shorter than the bases", s.set_first_cigar(length_delta=-1),
             "the CIGAR covers 99 bases but the sequence has 100", True),
            ("CIGAR longer than the bases", s.set_first_cigar(length_delta=5),
             "the CIGAR covers 105 bases but the sequence has 100", True),
        ]
        for case, edit, message, samtools_refuses in cases:
            with self.subTest(case):
                d, bam = self.copy_with(case, raw=s.edited(self.raw, self.victim, edit))
                p = u.run_tool(u.SAMTOOLS, "view", bam)
                self.assertEqual(p.returncode != 0, samtools_refuses, p.stderr)
                if samtools_refuses:
                    self.assertEqual(p.stdout.count(b"\n"), 3000)
                self.run_algos(d, bam, "Failed to read %s: corrupted record at offset " % bam)
                self.run_algos(d, bam, "(read %s): %s" % (self.name, message))

    def test_block_with_a_wrong_checksum(self):
        # One quality byte of the victim changed in its stored block: the
        # block's CRC-32 no longer fits.
        at = self.victim + 100
        block, offset = divmod(at, s.BLOCK)
        with open(self.good, "rb") as f:
            data = bytearray(f.read())
        pos = block * (s.BLOCK + 31) + 23 + offset
        data[pos] ^= 0x01
        d = os.path.join(self.tmp, "crc")
        os.makedirs(d, exist_ok=True)
        bam = os.path.join(d, "in.bam")
        with open(bam, "wb") as f:
            f.write(data)
        shutil.copy(self.good + ".bai", bam + ".bai")
        p = u.run_tool(u.SAMTOOLS, "view", "-c", bam)
        self.assertNotEqual(p.returncode, 0, p.stderr)
        self.run_algos(d, bam, "block CRC-32 mismatch")

    def test_index_that_does_not_fit_the_file(self):
        with open(self.good + ".bai", "rb") as f:
            bai = f.read()
        size = os.path.getsize(self.good)
        chr1_bins, chr1_linear = s.bai_offsets(bai)[0]
        # The first chunk of chr1's first 16 kb window.
        chunk = chr1_bins[4681][0]
        begin = s.get_u64(bai, chunk)
        past = (size + 100) << 16
        mismatch = "Failed to read {bam}: the index {bam}.bai does not match the file: "
        cases = [
            ("chunk begins past the end", s.with_u64(bai, chunk, past),
             mismatch + "it points to byte %d for contig chr1, past the end of the file (%d bytes)" % (size + 100, size)),
            ("chunk ends past the end", s.with_u64(bai, chunk + 8, past), mismatch + "it points to byte %d" % (size + 100)),
            ("pseudo-bin offset past the end", s.with_u64(bai, chr1_bins[s.PSEUDO_BIN][0], past),
             mismatch + "it points to byte %d" % (size + 100)),
            ("linear offset past the end", s.with_u64(bai, chr1_linear[0], past),
             mismatch + "it points to byte %d" % (size + 100)),
            # A contig's first offset at no record: the index is another
            # file's, refused at open.
            ("chunk begins inside a block", s.with_u64(bai, chunk, ((begin >> 16) + 7) << 16),
             "Failed to read {bam}: the index {bam}.bai does not describe the file: it points to byte %d for its "
             "contig number 1, where no record of that contig starts; index the file again" % ((begin >> 16) + 7)),
        ]
        for case, data, message in cases:
            with self.subTest(case):
                d, bam = self.copy_with(case, bai=data)
                for algo, extra, out in ALGOS[1:]:
                    rc, err = u.run(u.DRIVER, ["-t", "4", "-r", REF, "-i", bam] + extra +
                                    ["--algo", algo, os.path.join(d, out)])
                    self.assertEqual(rc, 1, err)
                    self.assertIn(message.format(bam=bam), err)


if __name__ == "__main__":
    unittest.main()
