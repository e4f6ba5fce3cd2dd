"""Recalibration models and tables that do not fit are refused: ApplyVarCal
with a tranches file without a tranche at the asked sensitivity or above, a
call missing from the recalibration VCF, a recalibration VCF that holds no
record or is no recalibration VCF, and a VQSLOD that is no finite number;
VarCal with no training data or a QUAL that is no number; base-quality tables with a value that is no
number, nan, too large or a negative count. Each case ends with a failure
status (1, also for what is found at a record on a walker thread), a
message naming the file, the record or line and what is wrong, and no output
left. The fixtures are made here from testdata/truth.vcf and
testdata/sample.bam; bgzip and tabix index them."""
import gzip
import os
import re
import unittest

from e2e_util import (BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf, need, run,
                      write_file)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")

RECAL_INFO = (
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true variant\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The worst annotation\">\n")
TRANCHES_HEAD = ("# Variant quality score tranches file\n# Version number 5\n"
                 "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                 "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n")


def tranche_rows(rows):
    """Rows of (target, minVQSLod text) in ascending target."""
    out, prev = "", 0.0
    for target, lod in rows:
        out += "%.2f,1,2,2.0000,1.5000,%s,VQSRTrancheBOTH%.2fto%.2f,BOTH,10,9,0.9000\n" % (target, lod, prev, target)
        prev = target
    return out


def leaves_nothing(test, paths):
    for p in paths:
        test.assertFalse(os.path.exists(p), p)


@need(DRIVER, "the driver binary")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
class ApplyVarCalRefusesTest(ScratchTestCase):
    scratch_prefix = "recal_refused_apply_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        lines = open(TRUTH).read().splitlines(True)
        cls.header = "".join(l for l in lines if l.startswith("##"))
        cls.columns = [l for l in lines if l.startswith("#CHROM")][0]
        cls.records = [l.rstrip("\n").split("\t") for l in lines if not l.startswith("#")]
        cls.calls = indexed_vcf(cls.path(cls, "calls.vcf"), "".join(lines))
        # VQSLODs from -6 to 8 over the calls.
        cls.recal_rows = {}
        for i, r in enumerate(cls.records):
            end = int(r[1]) + len(r[3]) - 1
            cls.recal_rows[(r[0], r[1])] = "%s\t%s\t.\tN\t<VQSR>\t.\t.\tEND=%d;VQSLOD=%.4f;culprit=QD" % (
                r[0], r[1], end, -6 + 14.0 * i / len(cls.records))
        cls.recal = cls.recal_vcf("good", {})
        cls.tranches = cls.file("good.tranches", TRANCHES_HEAD + tranche_rows(
            [(90, "4.0000"), (99, "0.0000"), (99.9, "-3.0000"), (100, "-6.0000")]))

    @classmethod
    def recal_vcf(cls, tag, replace, header=None):
        """A recalibration VCF of the calls with rows replaced (None drops one)."""
        body = ""
        for key, row in cls.recal_rows.items():
            row = replace.get(key, row)
            if row is not None:
                body += row + "\n"
        text = (header if header is not None else cls.header + RECAL_INFO) + \
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" + body
        return indexed_vcf(cls.path(cls, tag + ".recal.vcf"), text)

    def apply(self, tag, vcf, recal, tranches, mode):
        out = self.path(tag + ".out.vcf.gz")
        rc, err = run(DRIVER, ["-t", "4", "-r", REF, "--algo", "ApplyVarCal", "--vcf", vcf, "--var_type", "BOTH",
                               "--recal", recal, "--tranches_file", tranches] + mode + [out])
        return rc, err, out

    def test_a_fitting_model_is_applied(self):
        for mode in (["--sensitivity", "99"], ["--vqslod_cutoff", "1"]):
            with self.subTest(mode=mode):
                rc, err, out = self.apply("fit", self.calls, self.recal, self.tranches, mode)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(out + ".tbi"))
        # A call exempt by its FILTER needs no recalibration record.
        rows = [list(r) for r in self.records]
        rows[1][6] = "LowQual"
        calls = indexed_vcf(self.path("exempt.vcf"), self.header + self.columns + "".join(
            "\t".join(r) + "\n" for r in rows))
        recal = self.recal_vcf("exempt", {(rows[1][0], rows[1][1]): None})
        rc, err, out = self.apply("exempt", calls, recal, self.tranches, ["--sensitivity", "99"])
        self.assertEqual(rc, 0, err)
        got = [l.split("\t") for l in gzip.open(out, "rt").read().splitlines() if not l.startswith("#")]
        self.assertEqual([(g[0], g[1], g[6], g[7]) for g in got if g[1] == rows[1][1]],
                         [(rows[1][0], rows[1][1], "LowQual", ".")])

    def test_models_that_do_not_fit(self):
        chrom, pos, ref, alt = self.records[1][0], self.records[1][1], self.records[1][3], self.records[1][4]
        site = "%s:%s (REF %s, ALT %s)" % (chrom, pos, ref, alt)
        third = (self.records[2][0], self.records[2][1])
        at_third = "%s:%s" % third

        def bad_lod(value):
            return {third: self.recal_rows[third].replace(re.search(r"VQSLOD=[^;]*", self.recal_rows[third]).group(0),
                                                           "VQSLOD=" + value)}
        sens = ["--sensitivity", "99"]
        empty_tr = self.file("empty.tranches", "")
        head_tr = self.file("head.tranches", TRANCHES_HEAD)
        low_tr = self.file("low.tranches", TRANCHES_HEAD + tranche_rows(
            [(90, "4.0000"), (99, "0.0000"), (99.9, "-3.0000")]))
        nan_tr = self.file("nan.tranches", TRANCHES_HEAD + tranche_rows([(90, "nan"), (99, "0.0000")]))
        missing = self.recal_vcf("missing", {(chrom, pos): None})
        other_end = self.recal_vcf("otherend", {(chrom, pos): self.recal_rows[(chrom, pos)].replace(
            "END=%s;" % pos, "END=%d;" % (int(pos) + 1))})
        header_only = self.recal_vcf("headonly", {k: None for k in self.recal_rows})
        own = self.header + "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"own\">\n"
        calls_with_lod_line = indexed_vcf(self.path("calls_lod.vcf"), own + self.columns + "".join(
            "\t".join(r) + "\n" for r in self.records))
        own_bad = [list(r) for r in self.records]
        own_bad[0][7] = "VQSLOD=abc"
        calls_own_bad = indexed_vcf(self.path("calls_ownbad.vcf"), own + self.columns + "".join(
            "\t".join(r) + "\n" for r in own_bad))
        first = "%s:%s (REF %s, ALT %s)" % tuple(self.records[0][i] for i in (0, 1, 3, 4))
        a = "ApplyVarCal"
        # Refused while loading or found at a record on a walker thread:
        # status 1 either way.
        record = 1
        cases = [
            ("no tranche reaches the sensitivity", self.calls, self.recal, low_tr, ["--sensitivity", "99.95"],
             a + ": Tranches file %s has no tranche at truth sensitivity 99.95 or above (its targets: 99.90, 99.00, "
             "90.00)" % low_tr),
            ("tranches file without a tranche", self.calls, self.recal, head_tr, sens,
             a + ": Tranches file %s holds no tranche" % head_tr),
            ("empty tranches file", self.calls, self.recal, empty_tr, ["--vqslod_cutoff", "1"],
             "Unsupported tranche file %s: no targetTruthSensitivity column line" % empty_tr),
            ("tranche cut-off nan", self.calls, self.recal, nan_tr, sens,
             "Invalid minVQSLod at line 4 of tranche file %s: not a finite number" % nan_tr),
            ("call missing from the recalibration VCF", self.calls, missing, self.tranches, sens + [record],
             a + ": No record in recalibration file %s for the call at %s of %s" % (missing, site, self.calls)),
            ("recalibration record of another END only", self.calls, other_end, self.tranches, sens + [record],
             a + ": No record in recalibration file %s for the call at %s" % (other_end, site)),
            ("header-only recalibration VCF", self.calls, header_only, self.tranches, sens,
             a + ": Recalibration file %s holds no record" % header_only),
            ("the calls as recalibration VCF", self.calls, self.calls, self.tranches, sens,
             a + ": %s is not a recalibration VCF of VarCal: its header defines no INFO VQSLOD" % self.calls),
            ("calls with a VQSLOD line as recalibration VCF", self.calls, calls_with_lod_line, self.tranches, sens,
             a + ": %s is not a recalibration VCF of VarCal: its first record at %s:%s has ALT %s, not <VQSR>"
             % (calls_with_lod_line, self.records[0][0], self.records[0][1], self.records[0][4])),
            ("VQSLOD abc", self.calls, self.recal_vcf("abc", bad_lod("abc")), self.tranches, sens + [record],
             a + ": Invalid VQSLOD value \"abc\" in recalibration file %s at %s: not a finite number"
             % (self.path("abc.recal.vcf.gz"), at_third)),
            ("VQSLOD nan", self.calls, self.recal_vcf("nan", bad_lod("nan")), self.tranches,
             ["--vqslod_cutoff", "0", record],
             a + ": Invalid VQSLOD value \"nan\" in recalibration file %s at %s" % (self.path("nan.recal.vcf.gz"),
                                                                                   at_third)),
            ("VQSLOD 1e999", self.calls, self.recal_vcf("huge", bad_lod("1e999")), self.tranches, sens + [record],
             a + ": Invalid VQSLOD value \"1e999\" in recalibration file %s" % self.path("huge.recal.vcf.gz")),
            ("a call's own VQSLOD abc", calls_own_bad, self.recal, self.tranches, sens + [record],
             a + ": Invalid VQSLOD value \"abc\" of the call at %s in %s: not a finite number" % (first, calls_own_bad)),
        ]
        for name, vcf, recal, tranches, mode, message in cases:
            with self.subTest(name):
                status = mode.pop() if mode[-1] == record else 1
                tag = "bad_" + re.sub(r"\W", "_", name)
                rc, err, out = self.apply(tag, vcf, recal, tranches, mode)
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
                self.assertNotIn("Warning: no tranche", err)
                leaves_nothing(self, [out, out + ".tbi"])
                # No staged or partial file either.
                self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith(tag)], [])


@need(DRIVER, "the driver binary")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
class VarCalWithoutTrainingDataTest(ScratchTestCase):
    scratch_prefix = "recal_refused_varcal_"

    def test_no_training_data_fails_and_writes_nothing(self):
        lines = open(TRUTH).read().splitlines(True)
        head = "".join(l for l in lines if l.startswith("#"))
        body = [l.rstrip("\n").split("\t") for l in lines if not l.startswith("#")]
        snps = [r for r in body if len(r[3]) == 1 and len(r[4]) == 1]
        filtered = [r[:6] + ["LowQual"] + r[7:] for r in body]
        text = lambda rows: head + "".join("\t".join(r[:7] + ["QD=%d" % (i + 1)] + r[8:]) + "\n"
                                           for i, r in enumerate(rows))
        header_only = indexed_vcf(self.path("headonly.vcf"), head)
        all_filtered = indexed_vcf(self.path("filtered.vcf"), text(filtered))
        snp_only = indexed_vcf(self.path("snps.vcf"), text(snps))
        resource = indexed_vcf(self.path("resource.vcf"), text(body))
        for name, vcf, var_type in (("header-only input", header_only, "BOTH"),
                                    ("every record filtered", all_filtered, "BOTH"),
                                    ("INDEL on SNPs", snp_only, "INDEL")):
            with self.subTest(name):
                out = self.path(name.replace(" ", "_"))
                rc, err = run(DRIVER, ["-t", "4", "-r", REF, "--algo", "VarCal", "--vcf", vcf, "--var_type", var_type,
                                       "--resource", resource, "--resource_param", "r,training=true,truth=true",
                                       "--annotation", "QD", "--tranches_file", out + ".tranches",
                                       "--plot_file", out + ".plot", out + ".recal.vcf.gz"])
                self.assertEqual(rc, 1, err)
                self.assertIn("data size = 0\n", err)
                self.assertIn("VarCal failed: could not find training data: no record of %s passes the FILTER test "
                              "with var_type %s" % (vcf, var_type), err)
                self.assertNotIn("Skip the recalibration", err)
                leaves_nothing(self, [out + ".tranches", out + ".plot", out + ".recal.vcf.gz",
                                      out + ".recal.vcf.gz.tbi"])


    def test_a_qual_that_is_no_number_is_refused(self):
        lines = open(TRUTH).read().splitlines(True)
        head = "".join(l for l in lines if l.startswith("#"))
        body = [l.rstrip("\n").split("\t") for l in lines if not l.startswith("#")]
        text = lambda rows: head + "".join("\t".join(r[:7] + ["QD=%d" % (i + 1)] + r[8:]) + "\n"
                                           for i, r in enumerate(rows))
        resource = indexed_vcf(self.path("qual_resource.vcf"), text(body))
        # (column, text, what the message quotes): QUAL, and the INFO
        # annotations, each read whole, a list by every item
        cases = [(5, "30x", "the QUAL \"30x\""), (5, "", "the QUAL \"\""), (5, "nan", "the QUAL \"nan\""),
                 (7, "QD=5,", "the INFO QD \"5,\""), (7, "QD=x", "the INFO QD \"x\""),
                 (7, "QD=", "the INFO QD \"\""), (7, "QD=0x10", "the INFO QD \"0x10\""),
                 (7, "QD=.,x", "the INFO QD \".,x\"")]
        for n, (column, value, quoted) in enumerate(cases):
            with self.subTest(value=value):
                bad = [list(r) for r in body]
                if column == 5:
                    bad[2][5] = value
                vcf_text = text(bad)
                if column == 7:
                    vcf_text = vcf_text.replace("\tQD=3\t", "\t%s\t" % value, 1)
                vcf = indexed_vcf(self.path("qual_%d.vcf" % n), vcf_text)
                out = self.path("qual_%d" % n)
                rc, err = run(DRIVER, ["-t", "4", "-r", REF, "--algo", "VarCal", "--vcf", vcf, "--var_type", "BOTH",
                                       "--resource", resource, "--resource_param", "r,training=true,truth=true",
                                       "--annotation", "QD", "--tranches_file", out + ".tranches",
                                       "--plot_file", out + ".plot", out + ".recal.vcf.gz"])
                self.assertEqual(rc, 1, err)
                self.assertIn("VarCal: In the vcf file %s, the record at %s:%s has %s, which is not a "
                              "number" % (vcf, bad[2][0], bad[2][1], quoted), err)
                leaves_nothing(self, [out + ".tranches", out + ".plot", out + ".recal.vcf.gz",
                                      out + ".recal.vcf.gz.tbi"])

    def test_a_count_list_or_negative_count_is_refused(self):
        """DP (Number=1, a count) read by its header: a list of two values or
        a negative count is a damaged record, never its first value."""
        lines = open(TRUTH).read().splitlines(True)
        meta = "".join(l for l in lines if l.startswith("##"))
        meta += "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        columns = [l for l in lines if l.startswith("#CHROM")][0]
        body = [l.rstrip("\n").split("\t") for l in lines if not l.startswith("#")]
        text = lambda rows: meta + columns + "".join("\t".join(r[:7] + [r[7]] + r[8:]) + "\n" for r in rows)
        good = [r[:7] + ["DP=%d" % (i + 1)] + r[8:] for i, r in enumerate(body)]
        resource = indexed_vcf(self.path("dp_resource.vcf"), text(good))
        cases = [("DP=5,6", 'INFO DP value "5,6" at %s:%s has 2 values, where Number=1 gives 1'),
                 ("DP=-5", 'Negative INFO DP count "-5" at %s:%s')]
        for n, (value, message) in enumerate(cases):
            with self.subTest(value=value):
                bad = [list(r) for r in good]
                bad[2][7] = value
                vcf = indexed_vcf(self.path("dp_%d.vcf" % n), text(bad))
                out = self.path("dp_%d" % n)
                rc, err = run(DRIVER, ["-r", REF, "--algo", "VarCal", "--vcf", vcf, "--var_type", "BOTH",
                                       "--resource", resource, "--resource_param", "r,training=true,truth=true",
                                       "--annotation", "DP", "--tranches_file", out + ".tranches",
                                       out + ".recal.vcf.gz"])
                self.assertEqual(rc, 1, err)
                self.assertIn("VarCal: In the vcf file %s, " % vcf + message % (bad[2][0], bad[2][1]), err)
                leaves_nothing(self, [out + ".tranches", out + ".recal.vcf.gz"])


def table_lines(path):
    return open(path).read().split("\n")


def section_rows(lines, name):
    """Line indexes (0-based) of the rows of a section."""
    for i, l in enumerate(lines):
        f = l.split(":")
        if l.startswith("#:QUORVANE_QCAL_TABLE:") and f[2].isdigit() and lines[i + 1].split(":")[2] == name:
            rows = int(f[3].rstrip(";"))
            return list(range(i + 3, i + 3 + rows))
    raise KeyError(name)


@need(DRIVER, "the driver binary")
class QualityTableRefusedTest(ScratchTestCase):
    scratch_prefix = "recal_refused_table_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        known = indexed_vcf(cls.path(cls, "known.vcf"), open(TRUTH).read())
        cls.table = cls.path(cls, "good.table")
        rc, err = run(DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--algo", "QualCal", "-k", known, cls.table])
        assert rc == 0, err

    def test_good_table_applies(self):
        out = self.path("good.bam")
        rc, err = run(DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "-q", self.table, "--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)

    def test_bad_numbers(self):
        lines = table_lines(self.table)
        rt2 = section_rows(lines, "RecalTable2")
        cycle = [i for i in rt2 if lines[i].split("\t")[3] == "Cycle"][0]
        args = [i for i in section_rows(lines, "Arguments") if lines[i].startswith("maximum_cycle_value\t")][0]
        # (name, line index, column, value, what the message says)
        cases = [
            ("observations not a number", section_rows(lines, "RecalTable1")[0], 4, "abc",
             "Observations \"abc\" is not a non-negative integer"),
            ("observations with a tail", section_rows(lines, "RecalTable0")[0], 4, "12x",
             "Observations \"12x\" is not a non-negative integer"),
            ("negative observations", rt2[0], 6, "-5", "Observations \"-5\" is not a non-negative integer"),
            ("negative count in Quantized", section_rows(lines, "Quantized")[10], 1, "-1",
             "Count \"-1\" is not a non-negative integer"),
            ("errors nan", section_rows(lines, "RecalTable0")[0], 5, "nan", "Errors \"nan\" is not a number in [0, "),
            ("errors 1e999", section_rows(lines, "RecalTable1")[1], 5, "1e999",
             "Errors \"1e999\" is not a number in [0, "),
            ("negative errors", rt2[1], 7, "-0.5", "Errors \"-0.5\" is not a number in [0, "),
            ("reported quality inf", section_rows(lines, "RecalTable0")[0], 3, "inf",
             "EstimatedQReported \"inf\" is not a finite number"),
            ("empirical quality abc", section_rows(lines, "RecalTable1")[0], 3, "abc",
             "EmpiricalQuality \"abc\" is not a finite number"),
            ("quality score abc", section_rows(lines, "RecalTable1")[0], 1, "abc",
             "QualityScore \"abc\" is not an integer"),
            ("cycle not a number", cycle, 2, "7x", "CovariateValue \"7x\" is not an integer"),
            ("argument not a number", args, 1, "abc", "argument maximum_cycle_value value \"abc\" is not an integer"),
        ]
        for name, index, column, value, what in cases:
            with self.subTest(name):
                bad = list(lines)
                fields = bad[index].split("\t")
                fields[column] = value
                bad[index] = "\t".join(fields)
                table = write_file(self.path(name.replace(" ", "_") + ".table"), "\n".join(bad))
                message = "Error: table file %s line %d: %s" % (table, index + 1, what)
                out = self.path("out.bam")
                plot = self.path("plot.csv")
                for args, outputs in (
                        (["-t", "2", "-r", REF, "-i", BAM, "-q", table, "--algo", "ReadWriter", out],
                         [out, out + ".bai"]),
                        (["--algo", "QualCal", "--plot", "--after", table, plot], [plot])):
                    rc, err = run(DRIVER, args)
                    self.assertEqual(rc, 1, err)
                    self.assertIn(message, err)
                    self.assertIn("QualCal failed to load table file " + table, err)
                    leaves_nothing(self, outputs)

    def test_a_row_given_twice_is_refused(self):
        """The next row of a section made a copy of a row, with another value:
        the file, both lines and the row's key are named."""
        lines = table_lines(self.table)
        rt2 = section_rows(lines, "RecalTable2")
        cycle = [i for i in rt2 if lines[i].split("\t")[3] == "Cycle"][0]
        context = [i for i in rt2 if lines[i].split("\t")[3] == "Context"][0]
        # (name, row index, column given another value, key named)
        cases = [("Arguments", section_rows(lines, "Arguments")[0], 1, "argument %s"),
                 ("Quantized", section_rows(lines, "Quantized")[10], 1, "quality score %s"),
                 ("RecalTable0", section_rows(lines, "RecalTable0")[0], 4, "read group %s and event %s"),
                 ("RecalTable1", section_rows(lines, "RecalTable1")[0], 4,
                  "read group %s, quality score %s and event %s"),
                 ("RecalTable2", cycle, 6, "read group %s, quality score %s, Cycle %s and event %s"),
                 ("RecalTable2", context, 6, "read group %s, quality score %s, Context %s and event %s")]
        for section, index, column, key in cases:
            with self.subTest(section=section, row=lines[index]):
                fields = lines[index].split("\t")
                first = list(fields)
                first[column] = "7" if first[column] != "7" else "8"
                bad = list(lines)
                bad[index + 1] = "\t".join(first)
                table = write_file(self.path("twice_%d.table" % index), "\n".join(bad))
                named = key % ((fields[0],) if section in ("Arguments", "Quantized") else
                               (fields[0], fields[1]) if section == "RecalTable0" else
                               (fields[0], fields[1], fields[2]) if section == "RecalTable1" else
                               (fields[0], fields[1], fields[2], fields[4]))
                message = "Error: table file %s line %d: a second %s row for %s (the first is at line %d)" % (
                    table, index + 2, section, named, index + 1)
                out = self.path("twice.bam")
                rc, err = run(DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "-q", table, "--algo", "ReadWriter", out])
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertIn("QualCal failed to load table file " + table, err)
                leaves_nothing(self, [out, out + ".bai"])


if __name__ == "__main__":
    unittest.main()
