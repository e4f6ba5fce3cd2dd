"""Option values that cannot be honoured are refused before any work, with a
message naming the option and the value, and nothing is written."""
import os
import unittest

import e2e_util as u

REF = os.path.join(u.TESTDATA_OR_REPO, "ref.fa")
BAM = os.path.join(u.TESTDATA_OR_REPO, "sample.bam")


class OptionChecksTest(u.ScratchTestCase):
    scratch_prefix = "e2e_options_"

    def test_refused_values(self):
        bed = self.file("two_columns.bed", "chr1\t100\nchr2\t5\t50\n")
        later = self.file("later_short.bed", "chr1\t100\t200\nchr2\t5\n")
        # (case, driver options, algo options, output name, message)
        cases = [
            ("thread count above the bound", ["-t", "100000"], [], "out.bam", "Invalid thread count 100000"),
            ("thread count just above the bound", ["-t", "4097"], [], "out.bam", "Invalid thread count 4097"),
            ("empty interval", ["--interval", ""], [], "out.bam", 'Empty interval string ""'),
            ("only commas", ["--interval", ",,"], [], "out.bam", 'Empty interval string ",,"'),
            ("BED line of two columns first", ["--interval", bed], [], "out.bam",
             "Too few columns at line 1: a BED line needs chrom, start and end"),
            ("BED line of two columns later", ["--interval", later], [], "out.bam", "Failed to parse line 2"),
            ("padding not a number", ["--interval_padding", "abc"], [], "out.bam",
             "Invalid interval_padding abc: expected a number of bases"),
            ("padding empty", ["--interval_padding", ""], [], "out.bam", "Invalid interval_padding : expected"),
            ("padding with a tail", ["--interval_padding", "10x"], [], "out.bam", "Invalid interval_padding 10x"),
            ("compression not a number", [], ["--bam_compression", "abc"], "out.bam",
             "ReadWriter: invalid bam_compression abc, expected 0 to 9"),
            ("compression negative", [], ["--bam_compression", "-1"], "out.bam", "invalid bam_compression -1"),
            ("compression above 9", [], ["--bam_compression", "10"], "out.bam", "invalid bam_compression 10"),
            ("SAM output", [], [], "out.sam",
             "ReadWriter: cannot write output {out}: its name ends in .sam, but ReadWriter writes BAM or CRAM only"),
            ("VCF output", [], [], "out.vcf.gz", "its name ends in .vcf.gz"),
        ]
        for case, driver_opts, algo_opts, name, message in cases:
            with self.subTest(case):
                out = os.path.join(self.tmp, name)
                rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM] + driver_opts + ["--algo", "ReadWriter"] +
                                algo_opts + [out], timeout=60)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message.format(out=out), err)
                self.assertFalse(os.path.exists(out), case)

    def test_accepted_values(self):
        # the bounds themselves still run
        cases = [
            ("padding 0", ["--interval_padding", "0"], []),
            ("compression 0", [], ["--bam_compression", "0"]),
            ("compression 9", [], ["--bam_compression", "9"]),
            ("BED of three columns", ["--interval", self.file("ok.bed", "chr1\t100\t2000\n")], []),
            ("interval string with a comment", ["--interval", self.file("ok.list", "chr1:101-2000 first\n")], []),
        ]
        for case, driver_opts, algo_opts in cases:
            with self.subTest(case):
                out = os.path.join(self.tmp, "ok.bam")
                rc, err = u.run(u.DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--interval", "chr1:101-2000"] +
                                driver_opts + ["--algo", "ReadWriter"] + algo_opts + [out])
                self.assertEqual(rc, 0, err)
                self.assertEqual(u.samtools_count(out), u.samtools_count(BAM, regions=["chr1:101-2000"]))


class OutputOpenErrorsTest(u.ScratchTestCase):
    """An output that cannot be created is reported with the system's reason."""
    scratch_prefix = "e2e_output_open_"

    def test_reason_is_given(self):
        plain = self.file("plain_file", "x")
        cases = [
            ("missing folder", os.path.join(self.tmp, "no_such_dir", "out"), "No such file or directory"),
            ("folder is a file", os.path.join(plain, "out"), "Not a directory"),
        ]
        for case, stem, reason in cases:
            for algo, ext, message in (("Genotyper", ".vcf.gz", "Genotyper: Failed to open output file {out}: "),
                                       ("Genotyper", ".vcf", "Genotyper: Failed to open output file {out}: "),
                                       ("ReadWriter", ".bam", "Failed to open file {out}, ")):
                with self.subTest(case=case, algo=algo, ext=ext):
                    out = stem + ext
                    rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-1000",
                                               "--algo", algo, out], timeout=60)
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(message.format(out=out) + reason, err)


if __name__ == "__main__":
    unittest.main()
