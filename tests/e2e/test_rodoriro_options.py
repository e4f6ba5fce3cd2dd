"""ROdoriro's construction from its command line: the help with its filter
table, every option, parameter and input error in its own words, and the
option sets that construct and run."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, BGZIP, DRIVER, TABIX, ScratchTestCase, need

FIXTURE = os.path.join(e2e_util.TESTDATA_OR_REPO, "rodoriro", "calls.vcf")
REF = os.path.join(e2e_util.TESTDATA_OR_REPO, "ref.fa")


@need(BGZIP and TABIX and BCFTOOLS, "bgzip, tabix and bcftools")
class RODoriroOptions(ScratchTestCase):
    scratch_prefix = "rodoriro_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(FIXTURE) as f:
            text = f.read()
        cls.vcf = e2e_util.indexed_vcf(os.path.join(cls.tmp, "calls.vcf"), text)
        shutil.copy(FIXTURE + ".stats", cls.vcf + ".stats")
        extra = text.replace("##contig=<ID=chr2,length=15000>\n",
                             "##contig=<ID=chr2,length=15000>\n##contig=<ID=chrZ,length=500>\n")
        # A contig line the reference lacks is read as every reader reads
        # it: without records nothing is lost; a record on it is refused.
        cls.header_only = e2e_util.indexed_vcf(os.path.join(cls.tmp, "header_only.vcf"), extra)
        shutil.copy(FIXTURE + ".stats", cls.header_only + ".stats")
        last = [l for l in extra.splitlines() if l and not l.startswith("#")][-1].split("\t")
        on_z = "\t".join(["chrZ", "10"] + last[2:]) + "\n"
        cls.foreign = e2e_util.indexed_vcf(os.path.join(cls.tmp, "foreign.vcf"), extra + on_z)
        shutil.copy(FIXTURE + ".stats", cls.foreign + ".stats")
        cls.heading_only = cls.file("heading_only.stats", "statistic\tvalue\n")
        cls.no_tab = cls.file("no_tab.stats", "statistic\tvalue\ncallable 100\n")
        cls.bad_callable = cls.file("bad_callable.stats", "statistic\tvalue\ncallable\tmany\n")
        cls.negative_callable = cls.file("negative_callable.stats", "statistic\tvalue\ncallable\t-5\n")
        cls.twice_callable = cls.file("twice_callable.stats", "statistic\tvalue\ncallable\t9\ncallable\t5\n")
        # gzip content is read as the text it holds, whatever the name.
        cls.twice_callable_gz = os.path.join(cls.tmp, "twice_callable_gz.stats")
        with open(cls.twice_callable, "rb") as f, gzip.open(cls.twice_callable_gz, "wb") as g:
            g.write(f.read())
        # One line past the text-line bound (16 MiB).
        cls.huge_stats = cls.file("huge.stats", "statistic\tvalue\ncallable\t" + "9" * (16 << 20) + "\n")

    def drive(self, *args, ref=True, vcf=True):
        words = (["-r", REF] if ref else []) + ["--algo", "ROdoriro"]
        words += (["-v", self.vcf] if vcf else []) + list(args)
        return e2e_util.run(DRIVER, words)

    def test_table_errors(self):
        """Every failure of the contamination and segmentation readers ends
        the run with its message; a table given as the output is refused and
        left whole."""
        d = self.tmp
        cases = [
            ("--contamination", "/nonexistent/c.tsv",
             "ContaminationRODoriro: cannot open contamination file /nonexistent/c.tsv, No such file or directory"),
            ("--contamination", self.file("empty.tsv", ""),
             "ContaminationRODoriro: Empty input contamination file " + os.path.join(d, "empty.tsv")),
            ("--tumor_segments", "/nonexistent/s.tsv",
             "GermlineRODoriro: cannot open segmentation table file /nonexistent/s.tsv, No such file or directory"),
            ("--tumor_segments", self.file("other.tsv", "#<METADATA>SAMPLE=U\n"),
             "GermlineRODoriro: sample name in segmentation table file %s does not match tumor sample name."
             % os.path.join(d, "other.tsv")),
            ("--tumor_segments", self.file("short.tsv", "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tf\nchr1\t1\t9\n"),
             "GermlineRODoriro: Incomplete line 3 in segmentation table file %s" % os.path.join(d, "short.tsv")),
            ("--tumor_segments", self.file("nohash.tsv", "contig\tstart\tend\tf\nchr1\t1\t9\t0.5\n"),
             "GermlineRODoriro: Empty segmentation table file " + os.path.join(d, "nohash.tsv")),
            # Segments are read against the reference, named with their line.
            ("--tumor_segments", self.file("unknown.tsv", "#<METADATA>SAMPLE=T\nchr1\t1\t9\t0.5\nchrZ\t1\t9\t0.5\n"),
             "GermlineRODoriro: Contig chrZ at line 3 of segmentation table file %s is not in the reference"
             % os.path.join(d, "unknown.tsv")),
            ("--tumor_segments", self.file("past.tsv", "#<METADATA>SAMPLE=T\nchr1\t19000\t25000\t0.5\n"),
             "GermlineRODoriro: End 25000 is past the end of contig chr1 (length 20000) at line 2 of segmentation "
             "table file %s" % os.path.join(d, "past.tsv")),
            # A byte-order mark is named, not an incomplete first line.
            ("--tumor_segments", self.file("bom.tsv", "\ufeff#<METADATA>SAMPLE=T\nchr1\t1\t9\t0.5\n"),
             "GermlineRODoriro: segmentation table: File %s begins with a UTF-8 byte-order mark (bytes EF BB BF "
             "before the first line's text): save it as plain text without one" % os.path.join(d, "bom.tsv")),
            ("--tumor_segments", self.file("zero.tsv", "#<METADATA>SAMPLE=T\nchr1\t0\t9\t0.5\n"),
             "GermlineRODoriro: segment start 0 below 1 at line 2 of segmentation table file "
             + os.path.join(d, "zero.tsv")),
            ("--tumor_segments", self.file("word.tsv", "#<METADATA>SAMPLE=T\nchr1\tone\t9\t0.5\n"),
             "GermlineRODoriro: segmentation table file %s has segment start one at line 2, not a position from 1 "
             "to 4294967295" % os.path.join(d, "word.tsv")),
        ]
        # Saved on Windows: said so, not a sample, a value or a head that
        # does not match.
        crlf = "has CRLF (Windows) line ends"
        for option, name, text, message in [
            ("--contamination", "c_crlf.tsv", "sample\tcontamination\terror\r\nT\t0.02\t0.001\r\n",
             "ContaminationRODoriro: contamination file %s " + crlf + " (line 1)"),
            ("--contamination", "c_crlf2.tsv", "sample\tcontamination\terror\nT\t0.02\t0.001\r\n",
             "ContaminationRODoriro: contamination file %s " + crlf + " (line 2)"),
            ("--tumor_segments", "s_crlf.tsv", "#<METADATA>SAMPLE=T\r\ncontig\tstart\tend\tf\r\nchr1\t1\t9\t0.5\r\n",
             "GermlineRODoriro: segmentation table file %s " + crlf + " (line 1)"),
            ("--input_stats", "crlf.stats", "statistic\tvalue\r\ncallable\t299970\r\n",
             "ROdoriro: caller statistics file %s " + crlf + " (line 1)"),
            ("--orientation_priors", "p_crlf.tsv", "#<METADATA>SAMPLE=T\r\ncontext\trev_comp\r\n",
             "Orientation bias prior table file %s " + crlf + " (line 1)"),
        ]:
            path = self.file(name, text)
            cases.append((option, path, message % path))
        for option, value, message in cases:
            with self.subTest(option=option, value=value):
                rc, err = self.drive("--tumor_sample", "T", option, value, self.path("o.vcf"))
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                # No system error text left over from an earlier call.
                self.assertNotIn("Numerical result out of range", err)
        for option, text in (("--contamination", "sample\tcontamination\terror\nT\t0.02\t0.001\n"),
                             ("--tumor_segments", "#<METADATA>SAMPLE=T\nchr1\t1\t20000\t0.4\n")):
            with self.subTest(option=option):
                table = self.file("table.tsv", text)
                rc, err = self.drive("--tumor_sample", "T", option, table, table)
                self.assertNotEqual(rc, 0)
                with open(table) as f:
                    self.assertEqual(f.read(), text)

    def test_bcftools_reads_the_fixture_cleanly(self):
        p = subprocess.run([BCFTOOLS, "view", "-H", self.vcf], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, "")
        self.assertEqual(len(p.stdout.splitlines()), 29)

    def test_help_lists_every_filter_with_its_parameters(self):
        rc, err = e2e_util.run(DRIVER, ["--help", "algo", "ROdoriro"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for ROdoriro:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo ROdoriro -v input.vcf[.gz] --tumor_sample TUMOR [algo_options] "
                      "output.vcf[.gz]\n", err)
        tail = err.split("\nAvailable filters:\n", 1)[1]
        rows = re.findall(r"^  (\S+) +(.+)$", tail, re.M)
        self.assertEqual([k for k, _ in rows], sorted(k for k, _ in rows))
        self.assertEqual(len(rows), 19)
        self.assertIn("  %-22s%s\n" % ("map_qual", "Median Mapping Quality Filter") +
                      "      --min_median_map_qual\n", tail)
        self.assertIn("--long_indel_length", tail)
        rc, err = e2e_util.run(DRIVER, ["--help", "algo"])
        self.assertIn("ROdoriro", err)

    def test_construction_errors(self):
        cases = [
            (["--disable_filter", "germline,nosuch", "o.vcf"], "ROdoriro: unknown filter nosuch"),
            (["--enable_filter", "", "o.vcf"], "ROdoriro: unknown filter "),
            (["--tumor_sample", "T", "--threshold_strategy", "best", "o.vcf"],
             "ROdoriro: --threshold_strategy value best is not one of f_score, precision, constant"),
            (["--tumor_sample", "T", "--f_score_beta", "-1", "o.vcf"], "ROdoriro: --f_score_beta value -1 is not >= 0"),
            (["--tumor_sample", "T", "--f_score_beta", "x", "o.vcf"], "ROdoriro: invalid f_score_beta value x"),
            (["--tumor_sample", "T", "--max_fp_rate", "1.5", "o.vcf"],
             "ROdoriro: --max_fp_rate value 1.5 is not in [0, 1]"),
            (["--tumor_sample", "T", "--threshold", "abc", "o.vcf"], "ROdoriro: Invalid threshold value abc."),
            (["--tumor_sample", "T", "--max_alt_count", "0", "o.vcf"], "ROdoriro: --max_alt_count value 0 is not in [1, 2147483647]"),
            # The row's range holds whether or not its filter runs.
            (["--tumor_sample", "T", "--disable_filter", "multiallelic", "--max_alt_count", "0", "o.vcf"],
             "ROdoriro: --max_alt_count value 0 is not in [1, 2147483647]"),
            (["--tumor_sample", "T", "--min_median_base_qual", "300", "o.vcf"],
             "ROdoriro: --min_median_base_qual value 300 is not in [0, 255]"),
            (["--tumor_sample", "T", "--min_tumor_af", "-0.5", "o.vcf"],
             "ROdoriro: --min_tumor_af value -0.5 is not in [0, 1]"),
            (["--tumor_sample", "T", "--max_n_ratio", "2", "o.vcf"], "ROdoriro: --max_n_ratio value 2 is not in [0, 1]"),
            (["--tumor_sample", "T", "--max_alt_count", "abc", "o.vcf"], "ROdoriro: Invalid max_alt_count value abc."),
            # Read whole: a tail or NaN is no value.
            (["--tumor_sample", "T", "--f_score_beta", "nan", "o.vcf"], "ROdoriro: invalid f_score_beta value nan"),
            (["--tumor_sample", "T", "--max_alt_count", "3x", "o.vcf"], "ROdoriro: Invalid max_alt_count value 3x."),
            (["--tumor_sample", "T", "--min_tumor_af", "nan", "o.vcf"], "ROdoriro: Invalid min_tumor_af value nan."),
            (["--tumor_sample", "T", "--min_tumor_af", "inf", "o.vcf"], "ROdoriro: min_tumor_af inf is out of range"),
            (["--tumor_sample", "T", "--threshold", "0.1x", "o.vcf"], "ROdoriro: Invalid threshold value 0.1x."),
            (["--tumor_sample", "T", "--orientation_priors", "p.tsv", "o.vcf"],
             "Cannot open orientation bias prior table file p.tsv, No such file or directory"),
            (["--tumor_sample", "T", "--nosuch", "1", "o.vcf"], "ROdoriro: unknown option"),
            (["--tumor_sample", "T"], "ROdoriro: missing output file"),
            (["--tumor_sample", "T", "o.vcf", "x.vcf"], "ROdoriro: extra argument after output"),
            (["o.vcf"], "ROdoriro: Missing tumor sample name"),
            (["--tumor_sample", "X", "o.vcf"], "Tumor sample X does not exist in the input vcf "),
            (["--tumor_sample", "T", "--normal_sample", "Y", "o.vcf"], "Normal sample Y does not exist in the input vcf "),
            (["--tumor_sample", "N", "--normal_sample", "N", "o.vcf"],
             'ROdoriro: --tumor_sample and --normal_sample are the same sample "N"'),
            (["--tumor_sample", "T", "--input_stats", "/nonexistent/s", "o.vcf"],
             "ROdoriro: cannot open file /nonexistent/s, No such file or directory"),
            (["--tumor_sample", "T", "--input_stats", self.heading_only, "o.vcf"],
             "ROdoriro: Callable statistic is not found in the caller statistics file " + self.heading_only),
            (["--tumor_sample", "T", "--input_stats", self.no_tab, "o.vcf"],
             "ROdoriro: Callable statistic is not found in the caller statistics file " + self.no_tab),
            (["--tumor_sample", "T", "--input_stats", self.bad_callable, "o.vcf"],
             'ROdoriro: invalid callable count "many" in the caller statistics file %s (a count is >= 0)'
             % self.bad_callable),
            (["--tumor_sample", "T", "--input_stats", self.negative_callable, "o.vcf"],
             'ROdoriro: invalid callable count "-5" in the caller statistics file %s (a count is >= 0)'
             % self.negative_callable),
            (["--tumor_sample", "T", "--input_stats", self.twice_callable, "o.vcf"],
             "ROdoriro: caller statistics file %s line 3: a second statistics row for key callable "
             "(the first is at line 2)" % self.twice_callable),
            (["--tumor_sample", "T", "--input_stats", self.twice_callable_gz, "o.vcf"],
             "ROdoriro: caller statistics file %s line 3: a second statistics row for key callable "
             "(the first is at line 2)" % self.twice_callable_gz),
            (["--tumor_sample", "T", "--input_stats", self.huge_stats, "o.vcf"],
             "Failed to read %s: line 2 is longer than 16777215 bytes" % self.huge_stats),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = self.drive(*[a if a != "o.vcf" else self.path("o.vcf") for a in args])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        for args, message in [
            ((["--tumor_sample", "T", self.path("o.vcf")], {"ref": False}), "ROdoriro: Missing reference"),
            ((["--tumor_sample", "T", self.path("o.vcf")], {"vcf": False}), "ROdoriro: Missing input VCF"),
            ((["--tumor_sample", "T", "-v", self.foreign, self.path("o.vcf")], {"vcf": False}),
             "contigs in input vcf %s are not compatible with the reference" % self.foreign),
        ]:
            with self.subTest(args=args):
                rc, err = self.drive(*args[0], **args[1])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = self.drive("--tumor_sample", "T", "-v", self.header_only, self.path("header_only_out.vcf"),
                             vcf=False)
        self.assertEqual(rc, 0, err)

    def test_outputs_may_not_overwrite_the_inputs(self):
        for args in (["--tumor_sample", "T", self.vcf],
                     ["--tumor_sample", "T", "--output_stats", self.vcf + ".stats", self.path("o.vcf")]):
            with self.subTest(args=args):
                rc, err = self.drive(*args)
                self.assertNotEqual(rc, 0)
                self.assertIn("refusing to overwrite it", err)
        self.assertEqual(subprocess.run([BCFTOOLS, "view", "-H", self.vcf], capture_output=True).returncode, 0)

    def test_constructs_with_every_filter_from_the_command_line(self):
        out = self.path("o.vcf")
        cases = [
            [],
            ["--disable_filter", "germline,orientation"],
            ["--disable_filter", "germline", "--enable_filter", "germline"],
            ["--normal_sample", "N", "--threshold_strategy", "PRECISION", "--max_fp_rate", "0"],
            ["--max_fp_rate", "1", "--threshold", "1", "--f_score_beta", "0", "--debug_prob", "1"],
            ["--disable_filter", "multiallelic", "--max_alt_count", "1"],
            ["--max_alt_count", "12", "--min_median_map_qual", "40", "--long_indel_length", "3",
             "--max_n_ratio", "0.5", "--slippage_rate", "0.2", "--normal_p_value", "0.01",
             "--max_haplotype_distance", "50", "--min_slippage_length", "6"],
        ]
        for extra in cases:
            with self.subTest(args=extra):
                if os.path.exists(out):
                    os.remove(out)
                rc, err = self.drive("--tumor_sample", "T", *extra, out)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(out))
        # Output first, then the input VCF.
        os.remove(out)
        rc, err = self.drive("--tumor_sample", "T", out, self.vcf, vcf=False)
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
