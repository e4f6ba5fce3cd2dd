"""Reference and interval options end to end: a reference needs its index,
a malformed index is refused, interval files of every kind (BED, Picard
interval list, VCF, plain list) feed the shards with padding, and whole-contig
intervals and shard ranges stay whole when padded."""
import os
import shutil
import subprocess
import tempfile
import unittest

import e2e_util
from e2e_util import TESTALGOS, TESTDATA, merges, need, ScratchTestCase, stage_trace, write_file as write


def run(args):
    return e2e_util.run(TESTALGOS, args, with_stdout=True)


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
class ReferenceAndIntervals(ScratchTestCase):
    scratch_prefix = "ref_intervals_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Two contigs, 60 bases a line, indexed by samtools.
        seq1 = ("ACGTTGCA" * 400)[:2500]
        seq2 = ("TTGCAACG" * 100)[:700]
        text = ">c1\n" + "\n".join(seq1[i:i + 60] for i in range(0, 2500, 60)) + "\n"
        text += ">c2\n" + "\n".join(seq2[i:i + 60] for i in range(0, 700, 60)) + "\n"
        cls.ref = write(os.path.join(cls.tmp, "ref.fa"), text)
        subprocess.run(["samtools", "faidx", cls.ref], check=True)

    def trace(self, args, expect_rc=0):
        text, err = stage_trace(self, args, expect_rc=expect_rc)
        return [(c, b, e) for _, _, c, b, e, _ in merges(text)], err

    def test_reference_without_index_is_refused(self):
        d = tempfile.mkdtemp(dir=self.tmp)
        copy = os.path.join(d, "ref.fa")
        shutil.copy(os.path.join(TESTDATA, "ref.fa"), copy)
        rc, _, err = run(["-r", copy, "--algo", "StageTrace", os.path.join(d, "out.txt")])
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to find FASTA index file for %s: %s.fai: No such file or directory" % (copy, copy), err)
        self.assertFalse(os.path.exists(copy + ".fai"))
        self.assertFalse(os.path.exists(os.path.join(d, "ref.fai")))

    def test_malformed_index_is_refused(self):
        for fai, line in (("c1\t2500\t4\t0\t0\n", 1),          # zero line width
                          ("c1\t2500\t4\t60\t61\nc2\t700\t2550\t61\t60\n", 2)):  # bytes < bases
            with self.subTest(fai=fai):
                d = tempfile.mkdtemp(dir=self.tmp)
                copy = os.path.join(d, "r.fa")
                shutil.copy(self.ref, copy)
                write(copy + ".fai", fai)
                rc, _, err = run(["-r", copy, "--algo", "StageTrace", os.path.join(d, "out.txt")])
                self.assertNotEqual(rc, 0)
                self.assertIn("FASTA: Malformed index entry at line %d\n" % line, err)
                self.assertIn("Invalid input file %s.fai" % copy, err)

    def test_interval_files_of_every_kind(self):
        bed = write(os.path.join(self.tmp, "a.bed"), "track name=x\nc1\t10\t20\tA\nc2 100 150\n")
        picard = write(os.path.join(self.tmp, "a.interval_list"),
                       "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:2500\n@SQ\tSN:c2\tLN:700\nc1\t1001\t1100\t-\tB\n")
        vcf = write(os.path.join(self.tmp, "a.vcf"),
                    "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2500>\n#CHROM\tPOS\tID\tREF\tALT\n"
                    "c1\t2001\t.\tACG\tA\nc2\t601\t.\tA\t<DEL>\t.\t.\tEND=650\n")
        plain = write(os.path.join(self.tmp, "a.list"), "# targets\nc2:301-310 note\n")
        args = ["-r", self.ref]
        for f in (bed, picard, vcf, plain):
            args += ["--interval", f]
        shards, err = self.trace(args + ["--interval_padding", "5"])
        self.assertEqual(shards, [("c1", 5, 25), ("c1", 995, 1105), ("c1", 1995, 2008),
                                  ("c2", 95, 155), ("c2", 295, 315), ("c2", 595, 655)])

    def test_interval_file_errors_stop_the_run(self):
        # Each message names the file, the line, the contig and what is wrong.
        cases = (
            ("b.bed", "c1\t1\t5\nc1\t0x5\t9\nc1 7 3\n",
             ["Invalid chromStart value 0x5 at line 2 of {path} (contig c1): not a whole decimal number\n",
              "chromStart > chromEnd at line 3 of {path} (contig c1: chromStart 7, chromEnd 3)\n",
              "Failed to load BED file {path}"]),
            ("c.bed", "c1\t1\t5x\n", ["Invalid chromEnd value 5x at line 1 of {path} (contig c1): not a whole decimal number\n"]),
            ("neg.bed", "c1\t10\t20\nc2\t-5\t20\n",
             ["Invalid chromStart value -5 at line 2 of {path} (contig c2): a position cannot be negative\n"]),
            ("junk.bed", "c1\t10\t20\nc1\t1O\t20\n",
             ["Invalid chromStart value 1O at line 2 of {path} (contig c1): not a whole decimal number\n"]),
            ("rev.bed", "c1\t10\t20\nc2\t200\t100\n",
             ["chromStart > chromEnd at line 2 of {path} (contig c2: chromStart 200, chromEnd 100)\n",
              "Failed to load BED file {path}"]),
            ("bin.bed", "c1\t10\t20\nc1\t30\x00\x01\x02\t40\n",
             ["Failed to read file at line 2 of {path}: a NUL byte: binary data, not a text line\n",
              "Failed to load BED file {path}"]),
            ("two.bed", "c1\t10\t20\nc1\t30\n", ["Failed to parse line 2 of {path}: a BED line needs chrom, start and end"]),
            # A column empty or led by a blank stops the line's splitting: said as such.
            ("blank.bed", "c1\t10\t20\nc1\t 30\t40\n",
             ["Failed to parse line 2 of {path}: a column is empty or begins with a blank\n",
              "Failed to load BED file {path}"]),
            ("gap.bed", "c1\t10\t20\nc1\t\t30\t40\n",
             ["Failed to parse line 2 of {path}: a column is empty or begins with a blank\n"]),
            ("d.vcf", "##fileformat=VCFv4.2\n#CHROM\nc1\t0\t.\tA\tT\n",
             ["Invalid POS value 0 at line 3\n", "Failed to load VCF file"]),
            ("e.interval_list", "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:2500\nc1\t1\t10\t.\tx\n",
             ["Invalid strand flag . at line 3\n", "Failed to load Picard style interval list"]),
            # past its own header's length: judged at load, naming the file
            ("past.interval_list", "@HD\tVN:1.6\n@SQ\tSN:c1\tLN:2500\n@SQ\tSN:c2\tLN:700\nc1\t1\t10\t+\tx\n"
             "c1\t2401\t2600\t+\ty\n",
             ["End 2600 is past the end of contig c1 (length 2500) at line 5 of {path}\n",
              "Failed to load Picard style interval list {path}"]),
            ("zero.bed", "c1\t10\t10\nc2\t5\t5\n",
             ["No interval in file {path}: each of its intervals is empty (start equal to end)\n"]),
            # the mark would become part of the first contig's name
            ("bom.bed", "\xef\xbb\xbfc1\t10\t20\n", ["File {path} begins with a UTF-8 byte-order mark"]),
            ("bom.interval_list", "\xef\xbb\xbf@HD\tVN:1.6\n@SQ\tSN:c1\tLN:2500\nc1\t1\t10\t+\tx\n",
             ["File {path} begins with a UTF-8 byte-order mark"]),
            # A contig the reference lacks: named, with where the list named it.
            ("other.bed", "c1\t10\t20\nchr9\t1\t5\n",
             ["The contigs in the interval list don't match the reference: not in the reference: "
              "chr9 (line 2 of {path})\n"]),
            ("other.list", "c2:1-5\nc7:1,001-2,000\n",
             ["not in the reference: c7 (line 2 of {path})\n"]),
            ("bad.list", "c2:1-5\nc1:1-2e3\n",
             ["Failed to parse interval string c1:1-2e3 at line 2: text follows the end position\n"]),
        )
        for name, text, messages in cases:
            with self.subTest(name=name):
                path = os.path.join(self.tmp, name)
                with open(path, "wb") as f:
                    f.write(text.encode("latin-1"))
                _, err = self.trace(["-r", self.ref, "--interval", path], expect_rc=1)
                for m in messages:
                    self.assertIn(m.format(path=path), err)

    def test_interval_strings_are_read_whole(self):
        # (interval string, shards or None when refused, message)
        cases = (
            ("c1:1-2e3", None, "Failed to parse interval string c1:1-2e3: text follows the end position\n"),
            ("c1:1-2000x", None, "Failed to parse interval string c1:1-2000x: text follows the end position\n"),
            ("c1:1,0000-2000", None,
             "Failed to parse interval string c1:1,0000-2000: a thousands separator ',' must be followed by three "
             "digits\n"),
            ("c1:0x10-20", None, "Failed to parse interval string c1:0x10-20: the start must be followed by"),
            ("c1: 5-20", None, "Failed to parse interval string c1: 5-20: a position must be a decimal number\n"),
            ("c1:1,001-2,000", [("c1", 1000, 2000)], None),
            ("c1:1,001-2,000,c2:5-10", [("c1", 1000, 2000), ("c2", 4, 10)], None),
            ("c1:1,001+1,000", [("c1", 1000, 2000)], None),
            ("c9:1-5", None, "don't match the reference: not in the reference: c9 (interval string c9:1-5)\n"),
            ("c1:3000-", None, "Interval c1:3000- is past the end of contig c1 (length 2500): it selects nothing\n"),
            ("c1:3000-3010", None, "Interval c1:3000-3010 is past the end of contig c1 (length 2500)"),
            ("{c1}:11-20", [("c1", 10, 20)], None),
            ("{c1", None, "Failed to parse interval string {c1: a '{' before a contig name must be closed by '}'\n"),
        )
        for text, shards, message in cases:
            with self.subTest(interval=text):
                got, err = self.trace(["-r", self.ref, "--interval", text], expect_rc=1 if shards is None else 0)
                if shards is None:
                    self.assertIn(message, err)
                else:
                    self.assertEqual(got, shards)
                # --shard reads the same text the same way
                if shards is None and "parse" in message:
                    _, err = self.trace(["-r", self.ref, "--shard", text], expect_rc=1)
                    self.assertIn(message, err)
                elif shards is not None and len(shards) == 1:
                    got, _ = self.trace(["-r", self.ref, "--shard", text, "--traverse_param", "5000/1000"])
                    self.assertEqual(got, shards)

    def test_interval_past_its_contig_is_clipped_with_a_warning(self):
        warning = "ends past the end of contig c1 (length 2500)"
        cases = (  # BED text, padding, shards (None: refused), warned or refused with ({path}: the list)
            ("c1\t2400\t2600\n", "0", [("c1", 2400, 2500)], "interval c1:2401-2600 "),
            # wholly past the end: it selects nothing, so it is refused, naming the file and line
            ("c1\t2600\t2700\n", "0", None,
             "Interval c1:2601-2700 is past the end of contig c1 (length 2500) at line 1 of {path}: it selects "
             "nothing\n"),
            ("c1\t10\t20\nc1\t2500\t2501\n", "0", None,
             "Interval c1:2501-2501 is past the end of contig c1 (length 2500) at line 2 of {path}"),
            ("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nc1\t2600\t.\tA\tC\t.\t.\t.\n", "0",
             None, "Interval c1:2600-2600 is past the end of contig c1 (length 2500) at line 3 of {path}"),
            # Padding that reaches past the end is the user's own doing.
            ("c1\t2400\t2500\n", "50", [("c1", 2350, 2500)], None),
        )
        for text, padding, expected, warned in cases:
            with self.subTest(text=text, padding=padding):
                path = write(os.path.join(self.tmp, "past.bed"), text)
                shards, err = self.trace(["-r", self.ref, "--interval", path, "--interval_padding", padding],
                                         expect_rc=1 if expected is None else 0)
                if expected is None:
                    self.assertIn(warned.format(path=path), err)
                    self.assertNotIn(warning, err)
                    continue
                self.assertEqual(shards, expected)
                if warned:
                    self.assertIn(warned + warning + " at line 1 of %s; only the part within the contig is "
                                  "traversed\n" % path, err)
                    self.assertEqual(err.count(warning), 1, err)
                else:
                    self.assertNotIn(warning, err)

    def test_contig_names_with_colons_and_commas(self):
        # Contigs named as HLA contigs are, with ':' in them; samtools reads
        # each text against the same reference.
        seqs = [("c2", ("ACGGT" * 60)[:300]), ("c2:1", ("TTAGC" * 40)[:200]), ("u:7", ("GCATT" * 20)[:100]),
                ("HLA-A*01:01", ("CATG" * 40)[:150]), ("a,b", "ACGT" * 10)]
        d = tempfile.mkdtemp(dir=self.tmp)
        ref = e2e_util.write_fasta(os.path.join(d, "colon.fa"), seqs)
        seq = dict(seqs)
        cases = (  # text, shards (None: refused), message
            ("{c2:1}", [("c2:1", 0, 200)], None),
            ("{c2:1}:11-20", [("c2:1", 10, 20)], None),
            ("{c2}:1-1", [("c2", 0, 1)], None),
            ("u:7", [("u:7", 0, 100)], None),                   # no contig u: the whole name
            ("HLA-A*01:01", [("HLA-A*01:01", 0, 150)], None),   # no contig HLA-A*01: the whole name
            ("HLA-A*01:01:5-10", [("HLA-A*01:01", 4, 10)], None),
            ("c2:5-10", [("c2", 4, 10)], None),
            ("c2:1", None, "Failed to parse interval string c2:1: it is the name of contig c2:1 and also a range on "
                           "contig c2: write {c2:1} for the contig or {c2}:1 for the range\n"),
        )
        for text, shards, message in cases:
            with self.subTest(interval=text):
                oracle = subprocess.run(["samtools", "faidx", ref, text], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                if shards is None:
                    self.assertNotEqual(oracle.returncode, 0, oracle.stdout)
                    self.assertIn("ambiguous", oracle.stderr.lower())
                else:
                    self.assertEqual(oracle.returncode, 0, oracle.stderr)
                    got = "".join(oracle.stdout.splitlines()[1:])
                    (c, b, e), = shards
                    self.assertEqual(got, seq[c][b:e])
                for option in ("--interval", "--shard"):
                    got, err = self.trace(["-r", ref, option, text, "--traverse_param", "5000/1000"],
                                          expect_rc=1 if shards is None else 0)
                    if shards is None:
                        self.assertIn(message, err)
                    else:
                        self.assertEqual(got, shards, option)
        # A ',' separates interval strings: such a name is said to be one.
        for option in ("--interval", "--shard"):
            with self.subTest(option=option):
                _, err = self.trace(["-r", ref, option, "a,b:1-5"], expect_rc=1)
                self.assertIn("Failed to parse interval string a,b:1-5: contig a,b has a ',' in its name, and ',' "
                              "separates interval strings", err)
                self.assertNotIn("not in the reference", err)
        # A BED names it whole.
        bed = write(os.path.join(d, "names.bed"), "a,b\t4\t8\nc2:1\t0\t5\n")
        got, _ = self.trace(["-r", ref, "--interval", bed])
        self.assertEqual(got, [("c2:1", 0, 5), ("a,b", 4, 8)])

    def test_whole_contig_intervals_stay_whole_when_padded(self):
        shards, err = self.trace(["-r", self.ref, "--interval", "c1,c2:601-", "--interval_padding", "50"])
        self.assertEqual(shards, [("c1", 0, 2500), ("c2", 550, 700)])
        self.assertIn("contig: 2 intervals 2650 bases\n", err)
        shards, err = self.trace(["-r", self.ref, "--interval", "c1:11-100,c2", "--interval_padding", "-5"])
        self.assertEqual(shards, [("c1", 15, 95), ("c2", 5, 700)])
        self.assertNotIn("narrows", err)
        # A padding that empties some intervals says how many it left out.
        shards, err = self.trace(["-r", self.ref, "--interval", "c1:11-20,c1:101-200,c2:1-8",
                                  "--interval_padding", "-5"])
        self.assertEqual(shards, [("c1", 105, 195)])
        self.assertIn("Warning: --interval_padding -5 narrows 2 of the 3 intervals to nothing; they are left out\n",
                      err)
        self.assertNotIn("has no effect", err)
        # Without --interval there is nothing to pad: the whole reference runs, with a word.
        shards, err = self.trace(["-r", self.ref, "--interval_padding", "50"])
        self.assertEqual(shards, [("c1", 0, 2500), ("c2", 0, 700)])
        self.assertIn("Warning: --interval_padding 50 has no effect without --interval\n", err)

    def test_shard_ranges(self):
        shards, err = self.trace(["-r", self.ref, "--shard", "c1:2001-", "--shard", "c2",
                                "--traverse_param", "1000/1000"])
        self.assertEqual(shards, [("c1", 2000, 2500), ("c2", 0, 700)])
        self.assertNotIn("ends past the end", err)
        # A part given with an end past its contig is cut there, and said so.
        shards, err = self.trace(["-r", self.ref, "--shard", "c1:2001-2600", "--traverse_param", "1000/1000"])
        self.assertEqual(shards, [("c1", 2000, 2500)])
        self.assertIn("Warning: --shard part c1:2001-2600 ends past the end of contig c1 (length 2500); only the part "
                      "within the contig is processed\n", err)
        # a part of no contig of the reference is refused, not left empty
        for text in ("c2x", "c1,c2x:1-5"):
            with self.subTest(shard=text):
                _, err = self.trace(["-r", self.ref, "--shard", text], expect_rc=1)
                self.assertIn("The contigs of --shard don't match the reference: not in the reference: c2x\n", err)
                self.assertNotIn("ignored", err)


if __name__ == "__main__":
    unittest.main()
