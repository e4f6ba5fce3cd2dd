"""ApplyVarCal end to end on hand-made recalibration VCFs and tranches files:
a table of FILTER decisions (tranche boundaries, cut-off, SNP and INDEL
models, ignored input filters, own VQSLOD and END), the whole output against
a Python model of the rules, the header order, bcftools and tabix reading the
output, the truth-sensitivity and cut-off oracles, byte-identical output for
any thread count and shard size, and the option and file errors with their
texts."""
import gzip
import os
import random
import re
import shutil
import subprocess
import unittest

from e2e_util import (BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf,
                       need, run, run_tool)

REF = os.path.join(TESTDATA, "ref.fa")
CONTIGS = [("chr1", 20000), ("chr2", 15000), ("chr3", 13502)]

INPUT_HEADER = (
    "##fileformat=VCFv4.2\n"
    + "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS)
    + "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"input's own\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"second DP line\">\n"
    "##INFO=<ID=A,Number=1,Type=Integer,Description=\"a, with \\\"quotes\\\"\">\n"
    "##INFO=<ID=B,Number=1,Type=Integer,Description=\"b\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"input END\">\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
    "##FILTER=<ID=SB,Description=\"Strand bias\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##QuorvaneCommandLine.Caller=<ID=Caller,Version=\"v\",Date=\"d\",CommandLine=\"caller x\">\n"
    "##source=handmade\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")

# Tranche cut-offs of the hand-made tranches files: 100 -> -5, 99.9 -> -1,
# 99 -> 2, 90 -> 6.
TRANCHES = [(90.0, 6.0), (99.0, 2.0), (99.9, -1.0), (100.0, -5.0)]


def recal_header(cmd="VarCal run"):
    return (
        "##fileformat=VCFv4.2\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
        "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the "
        "negative training set of bad variants\">\n"
        "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"This variant was used to build the "
        "positive training set of good variants\">\n"
        "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio of being a true variant versus being "
        "false under the trained gaussian mixture model\">\n"
        "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The annotation which was the worst performing in "
        "the Gaussian mixture model, likely the reason why the variant was filtered out\">\n"
        + "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS)
        + "##reference=file://%s\n" % REF
        + "##QuorvaneCommandLine.VarCal=<ID=VarCal,Version=\"quorvane-genomics-202503\",Date=\"2026-01-01T00:00:00Z\","
        "CommandLine=\"%s\">\n" % cmd
        + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")


def recal_line(chrom, pos1, end1, lod, neg=False, pos_train=False, culprit="QD", with_lod=True):
    info = "END=%d" % end1
    if neg:
        info += ";NEGATIVE_TRAIN_SITE"
    if pos_train:
        info += ";POSITIVE_TRAIN_SITE"
    if with_lod:
        info += ";VQSLOD=%.4f" % lod
    info += ";culprit=%s" % culprit
    return "%s\t%d\t.\tN\t<VQSR>\t.\t.\t%s" % (chrom, pos1, info)


def tranches_text(model, rows=TRANCHES):
    out = ("# Variant quality score tranches file\n# Version number 5\n"
           "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
           "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n")
    prev = 0.0
    for target, lod in sorted(rows):
        out += "%.2f,10,20,2.0000,1.5000,%.4f,VQSRTranche%s%.2fto%.2f,%s,100,%d,%.4f\n" % (
            target, lod, model, prev, target, model, int(target), target / 100)
        prev = target
    return out


def tranche_name(model, target):
    prev = 0.0
    for t, _ in sorted(TRANCHES):
        if t == target:
            return "VQSRTranche%s%.2fto%.2f" % (model, prev, t)
        prev = t
    raise KeyError(target)


def sort_lines(lines):
    order = {c: i for i, (c, _) in enumerate(CONTIGS)}
    return sorted(lines, key=lambda l: (order[l.split("\t")[0]], int(l.split("\t")[1])))


# ---- the rules, written out independently of the C++ code

def type_bits(ref, alt):
    bits = 0
    for a in alt.split(","):
        if a and a != ref:
            bits |= 2 if len(a) != len(ref) else (1 if len(ref) == 1 else 4)
    return bits


def info_items(text):
    if text in (".", ""):
        return {}
    out = {}
    for item in text.split(";"):
        key, _, value = item.partition("=")
        if key:
            out[key] = value
    return out


def info_text(items):
    if not items:
        return "."
    return ";".join(k + ("=" + items[k] if items[k] else "") for k in sorted(items, key=lambda k: k.encode()))


def record_end(fields):
    """The END that VarCal writes for the record: its REF's last base, also
    when the record has an INFO END of its own."""
    return int(fields[1]) - 1 + len(fields[3])


class Model:
    def __init__(self, var_type, recal_lines, sensitivity=None, cutoff=None, tranches=TRANCHES, name="BOTH"):
        self.var_type = var_type
        self.sites = {}
        for line in recal_lines:
            f = line.split("\t")
            self.sites.setdefault((f[0], int(f[1])), []).append(info_items(f[7]))
        kept = sorted(tranches, reverse=True)
        if sensitivity is not None:
            kept = [t for t in kept if t[0] >= sensitivity]
        self.tranches = [(tranche_name(name, t), lod) for t, lod in kept]
        self.sensitivity = sensitivity
        self.cutoff = 0.0 if sensitivity is None and cutoff is None else cutoff

    def filter_for(self, x):
        if self.sensitivity is not None and self.tranches:
            for i in range(len(self.tranches) - 1, -1, -1):
                if self.tranches[i][1] <= x:
                    return "PASS" if i == len(self.tranches) - 1 else self.tranches[i][0]
            return self.tranches[0][0] + "+"
        if self.sensitivity is not None:
            return "PASS"
        return "PASS" if x >= self.cutoff else "LOW_VQSLOD"


def expected_records(input_lines, models, ignored=()):
    out = []
    for line in input_lines:
        f = line.split("\t")
        bits = type_bits(f[3], f[4])
        if bits == 0:
            continue
        filters = f[6].split(";")
        info = info_items(f[7])
        exempt = any(v not in ("", ".") and v.upper() != "PASS" and v not in ignored for v in filters)
        if not exempt:
            cls = 2 if bits & 2 else 1
            for m in models:
                if not m.var_type & cls:
                    continue
                end = record_end(f)
                for cand in m.sites.get((f[0], int(f[1])), []):
                    if "END" in cand and "VQSLOD" in cand and int(cand["END"]) == end:
                        own = info.get("END")
                        for k, v in cand.items():
                            info.setdefault(k, v)
                        if own is None or int(own) == end:
                            info.pop("END", None)
                        break
                if "VQSLOD" in info:
                    decision = m.filter_for(float(info["VQSLOD"]))
                    if not filters or filters[0] in ("", ".") or filters[0].upper() == "PASS":
                        filters = [decision]
                    elif decision not in filters:
                        filters.append(decision)
        f[6] = ";".join(filters) if filters else "PASS"
        f[7] = info_text(info)
        out.append("\t".join(f))
    return out


def body(path):
    return [l for l in gzip.open(path, "rt").read().splitlines() if not l.startswith("#")]


def header(path):
    return [l for l in gzip.open(path, "rt").read().splitlines() if l.startswith("#")]


# ---- the fixture

# Hand-picked records on chr1 with the FILTER and INFO each must come out
# with under the BOTH model at sensitivity 99 with LowQual ignored: tranches
# kept 100 (-5), 99.9 (-1), 99 (2). (input line, recal lines, FILTER, INFO)
CASES = [
    ("chr1\t101\t.\tA\tG\t50\tPASS\tDP=5\tGT\t0/1", [(101, 101, 7.5, False, True)], "PASS",
     "DP=5;POSITIVE_TRAIN_SITE;VQSLOD=7.5000;culprit=QD"),
    ("chr1\t201\t.\tC\tT\t50\t.\tDP=5\tGT\t0/1", [(201, 201, 2.0, False, False)], "PASS",
     "DP=5;VQSLOD=2.0000;culprit=QD"),
    ("chr1\t301\t.\tC\tT\t50\t.\tDP=5\tGT\t0/1", [(301, 301, 1.9999, False, False)],
     tranche_name("BOTH", 99.9), "DP=5;VQSLOD=1.9999;culprit=QD"),
    ("chr1\t401\t.\tC\tT\t50\tpass\t.\tGT\t0/1", [(401, 401, -1.0, True, False)],
     tranche_name("BOTH", 99.9), "NEGATIVE_TRAIN_SITE;VQSLOD=-1.0000;culprit=QD"),
    ("chr1\t501\t.\tC\tT\t50\tPASS\t.\tGT\t0/1", [(501, 501, -4.0, True, True)],
     tranche_name("BOTH", 100), "NEGATIVE_TRAIN_SITE;POSITIVE_TRAIN_SITE;VQSLOD=-4.0000;culprit=QD"),
    ("chr1\t601\t.\tC\tT\t50\tPASS\t.\tGT\t0/1", [(601, 601, -5.0001, False, False)],
     tranche_name("BOTH", 100) + "+", "VQSLOD=-5.0001;culprit=QD"),
    # ignored input filter: recalibrated, the decision appended
    ("chr1\t701\t.\tC\tT\t50\tLowQual\t.\tGT\t0/1", [(701, 701, 9.0, False, False)], "LowQual;PASS",
     "VQSLOD=9.0000;culprit=QD"),
    ("chr1\t801\t.\tC\tT\t50\tLowQual;SB\t.\tGT\t0/1", [(801, 801, 0.0, False, False)],
     "LowQual;SB;" + tranche_name("BOTH", 99.9), "VQSLOD=0.0000;culprit=QD"),
    # a filter not ignored: written as it stands, INFO re-serialized
    ("chr1\t901\t.\tC\tT\t50\tq10\tB=1;A=2\tGT\t0/1", [(901, 901, 9.0, False, False)], "q10", "A=2;B=1"),
    ("chr1\t951\t.\tC\tT\t50\tLowQual;q10\t.\tGT\t0/1", [(951, 951, 9.0, False, False)], "LowQual;q10", "."),
    # own VQSLOD wins over the recal record's, and filters by itself
    ("chr1\t1201\t.\tG\tA\t50\tPASS\tVQSLOD=-100\tGT\t0/1", [(1201, 1201, 9.0, False, True)],
     tranche_name("BOTH", 100) + "+", "POSITIVE_TRAIN_SITE;VQSLOD=-100;culprit=QD"),
    ("chr1\t1251\t.\tG\tA\t50\t.\tVQSLOD=3\tGT\t0/1", [], "PASS", "VQSLOD=3"),
    # two records at one position: the one with the record's END; one
    # without VQSLOD is passed over
    ("chr1\t1301\t.\tGAC\tG\t50\tPASS\t.\tGT\t0/1",
     [(1301, 1301, 9.0, False, False), (1301, 1303, None, False, False), (1301, 1303, -2.0, False, False)],
     tranche_name("BOTH", 100), "VQSLOD=-2.0000;culprit=QD"),
    # own END that matches: written without END
    ("chr1\t1401\t.\tGAC\tG\t50\tPASS\tEND=1403;DP=9\tGT\t0/1", [(1401, 1403, 5.0, False, False)], "PASS",
     "DP=9;VQSLOD=5.0000;culprit=QD"),
    # a symbolic allele's own END: matched by REF's end, the END kept
    ("chr1\t1451\t.\tG\t<DEL>\t50\tPASS\tEND=1490;DP=9\tGT\t0/1", [(1451, 1451, -2.0, False, False)],
     tranche_name("BOTH", 100), "DP=9;END=1490;VQSLOD=-2.0000;culprit=QD"),
    # ALT equal to REF: left out
    ("chr1\t1501\t.\tG\tG\t50\tPASS\t.\tGT\t0/0", [(1501, 1501, 5.0, False, False)], None, None),
    # MNP only counts as SNP, SNP with an indel allele as INDEL
    ("chr1\t1601\t.\tGA\tTC\t50\tPASS\t.\tGT\t0/1", [(1601, 1602, -3.0, False, False)],
     tranche_name("BOTH", 100), "VQSLOD=-3.0000;culprit=QD"),
    ("chr1\t1701\t.\tG\tT,GTT\t50\tPASS\t.\tGT\t1/2", [(1701, 1701, 6.0, False, False)], "PASS",
     "VQSLOD=6.0000;culprit=QD"),
]


@need(DRIVER, "the driver binary")
@need(BCFTOOLS, "bcftools")
@need(TABIX, "tabix")
@need(BGZIP, "bgzip")
class ApplyVarCalTest(ScratchTestCase):
    scratch_prefix = "apply_var_cal_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rng = random.Random(46)
        inputs, recal, truth = [], [], []
        for line, recs, _, _ in CASES:
            inputs.append(line)
            for pos1, end1, lod, neg, pos_train in recs:
                recal.append(recal_line("chr1", pos1, end1, lod or 0.0, neg, pos_train, with_lod=lod is not None))
        # Bulk records past the hand-picked ones, some without a recal record,
        # some filtered, indels of all lengths (some spanning small shards).
        used = set()
        for chrom, length in CONTIGS:
            start = 2000 if chrom == "chr1" else 1
            for _ in range(400):
                pos1 = rng.randrange(start, length - 60)
                if (chrom, pos1) in used:
                    continue
                used.add((chrom, pos1))
                kind = rng.random()
                ref = rng.choice("ACGT")
                if kind < 0.55:
                    alt = rng.choice([b for b in "ACGT" if b != ref])
                elif kind < 0.8:
                    ref = ref + "".join(rng.choice("ACGT") for _ in range(rng.randrange(1, 40)))
                    alt = ref[0]
                else:
                    alt = ref + "".join(rng.choice("ACGT") for _ in range(rng.randrange(1, 6)))
                flt = rng.choice(["PASS", "PASS", "PASS", ".", "LowQual", "q10", "SB"])
                info = rng.choice([".", "DP=%d" % rng.randrange(1, 90), "B=2;DP=3;A=1"])
                inputs.append("%s\t%d\t.\t%s\t%s\t%d\t%s\t%s\tGT:DP\t0/1:%d" % (
                    chrom, pos1, ref, alt, rng.randrange(10, 99), flt, info, rng.randrange(1, 50)))
                lod = rng.uniform(-8, 10)
                # Every call has its recalibration record: one without is an error.
                recal.append(recal_line(chrom, pos1, pos1 + len(ref) - 1, lod, lod < -4, rng.random() < 0.3,
                                        rng.choice(["QD", "MQ", "FS"])))
                if rng.random() < 0.5:
                    truth.append((chrom, pos1, ref, alt))
        cls.inputs = sort_lines(inputs)
        cls.recal_lines = sort_lines(recal)
        cls.truth = truth
        cls.vcf = indexed_vcf(cls.path(cls, "in.vcf"), INPUT_HEADER + "".join(l + "\n" for l in cls.inputs))
        cls.recal = indexed_vcf(cls.path(cls, "both.recal.vcf"),
                                recal_header() + "".join(l + "\n" for l in cls.recal_lines))
        cls.tranches = cls.file("both.tranches", tranches_text("BOTH"))
        # Per-type files for two models: SNP and INDEL records split by class.
        snp, indel = [], []
        by_site = {(l.split("\t")[0], int(l.split("\t")[1])): l for l in cls.inputs}
        for l in cls.recal_lines:
            f = l.split("\t")
            site = by_site.get((f[0], int(f[1])))
            is_indel = site is not None and type_bits(site.split("\t")[3], site.split("\t")[4]) & 2
            (indel if is_indel else snp).append(l)
        cls.snp_lines, cls.indel_lines = snp, indel
        cls.snp_recal = indexed_vcf(cls.path(cls, "snp.recal.vcf"),
                                    recal_header("VarCal snp") + "".join(l + "\n" for l in snp))
        cls.indel_recal = indexed_vcf(cls.path(cls, "indel.recal.vcf"),
                                      recal_header("VarCal indel") + "".join(l + "\n" for l in indel))
        cls.snp_tranches = cls.file("snp.tranches", tranches_text("SNP"))
        cls.indel_tranches = cls.file("indel.tranches", tranches_text("INDEL"))

    def apply(self, out, opts, driver=("-t", "1"), expect_rc=0):
        rc, err = run(DRIVER, list(driver) + ["-r", REF, "--algo", "ApplyVarCal", "--vcf", self.vcf] + list(opts)
                      + [out])
        self.assertEqual(rc, expect_rc, err)
        return err

    def both_opts(self, extra=()):
        return ["--var_type", "BOTH", "--recal", self.recal, "--tranches_file", self.tranches] + list(extra)

    def test_filter_decision_table(self):
        out = self.path("cases.vcf.gz")
        self.apply(out, self.both_opts(["--sensitivity", "99", "--ignore_input_filters", "LowQual,.,SB"]))
        got = {(l.split("\t")[0], l.split("\t")[1]): l.split("\t") for l in body(out)}
        for line, _, filt, info in CASES:
            f = line.split("\t")
            with self.subTest(record=line):
                if filt is None:
                    self.assertNotIn((f[0], f[1]), got)
                    continue
                g = got[(f[0], f[1])]
                self.assertEqual(g[6], filt)
                self.assertEqual(g[7], info)
                self.assertEqual(g[:6] + g[8:], f[:6] + f[8:])

    def test_whole_output_against_model_threads_and_shards(self):
        opts = self.both_opts(["--sensitivity", "99", "--ignore_input_filters", "LowQual,.,SB"])
        expected = expected_records(self.inputs, [Model(3, self.recal_lines, sensitivity=99)], {"LowQual", "SB"})
        ref_out = self.path("t1.vcf.gz")
        self.apply(ref_out, opts)
        self.assertEqual(body(ref_out), expected)
        reference = self.comparable(ref_out)
        for driver in (("-t", "8"), ("-t", "8", "--traverse_param", "97"), ("-t", "3", "--traverse_param", "1000"),
                       ("-t", "1", "--traverse_param", "20")):
            with self.subTest(driver=driver):
                out = self.path("shard%s.vcf.gz" % "_".join(driver))
                self.apply(out, opts, driver=driver)
                self.assertEqual(self.comparable(out), reference)
                # The indexes differ by the header's length only: they find the same records.
                for region in ("chr1:1-3000", "chr1:9000-9100", "chr2", "chr3:100-13000"):
                    self.assertEqual(run_tool(TABIX, out, region).stdout, run_tool(TABIX, ref_out, region).stdout)

    def comparable(self, path):
        """The file's bytes after decompression with this run's command line
        (thread count, date, output name) cut out."""
        text = gzip.open(path, "rt").read()
        return re.sub(r"##QuorvaneCommandLine\.ApplyVarCal=.*\n", "", text)

    def test_bcftools_reads_and_tabix_agrees(self):
        out = self.path("oracle.vcf.gz")
        self.apply(out, self.both_opts(["--sensitivity", "99.9"]), driver=("-t", "4", "--traverse_param", "500"))
        p = run_tool(BCFTOOLS, "view", out)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        # Everything but INFO and FILTER as in the input, minus ALT == REF.
        fmt = "%CHROM\t%POS\t%REF\t%ALT\t%QUAL[\t%GT:%DP]\n"
        theirs = run_tool(BCFTOOLS, "query", "-f", fmt, self.vcf).stdout.decode().splitlines()
        theirs = [l for l in theirs if l.split("\t")[2] != l.split("\t")[3]]
        self.assertEqual(run_tool(BCFTOOLS, "query", "-f", fmt, out).stdout.decode().splitlines(), theirs)
        copy = self.path("oracle_copy.vcf.gz")
        shutil.copy(out, copy)
        subprocess.run([TABIX, "-f", "-p", "vcf", copy], check=True)
        for region in ("chr1:1-1500", "chr1:5000-9000", "chr2", "chr3:13000-13502", "chr2:100-101"):
            with self.subTest(region=region):
                ours = run_tool(TABIX, out, region).stdout
                self.assertEqual(ours, run_tool(TABIX, copy, region).stdout)
                self.assertNotEqual(run_tool(BCFTOOLS, "view", "-H", copy, "chr2").stdout, b"")

    def test_truth_sensitivity_and_cutoff_oracles(self):
        truth_text = INPUT_HEADER.replace("\tFORMAT\tS1", "") + "".join(
            "%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % t for t in sorted(self.truth, key=lambda t: (t[0], t[1])))
        truth_vcf = indexed_vcf(self.path("truth.vcf"), truth_text)
        # Tranches from the recal VQSLODs of the truth sites: the cut-off of
        # target S keeps at least S % of them.
        lods = {(l.split("\t")[0], int(l.split("\t")[1])): float(info_items(l.split("\t")[7])["VQSLOD"])
                for l in self.recal_lines if "VQSLOD" in l}
        truth_lods = sorted(lods[(c, p)] for c, p, _, _ in self.truth if (c, p) in lods)
        rows = []
        for target in (90.0, 95.0, 99.0):
            keep = -(-len(truth_lods) * target // 100)
            rows.append((target, truth_lods[len(truth_lods) - int(keep)]))
        tr = self.file("truth.tranches", tranches_text("BOTH", rows))
        out = self.path("sens.vcf.gz")
        self.apply(out, ["--var_type", "BOTH", "--recal", self.recal, "--tranches_file", tr, "--sensitivity", "95",
                         "--ignore_input_filters", "LowQual,q10,SB"])
        passed = self.path("pass.vcf.gz")
        subprocess.run([BCFTOOLS, "view", "-f", "PASS", "-Oz", "-o", passed, out], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", passed], check=True)
        shared = run_tool(BCFTOOLS, "isec", "-n=2", "-w1", "-c", "none", passed, truth_vcf).stdout.decode()
        # Truth sites with a recalibration record, PASSing.
        with_lod = {(c, p) for c, p, _, _ in self.truth if (c, p) in lods}
        n_pass = sum(1 for l in shared.splitlines()
                     if not l.startswith("#") and (l.split("\t")[0], int(l.split("\t")[1])) in with_lod)
        self.assertGreaterEqual(n_pass / len(with_lod), 0.95)
        self.assertLess(n_pass / len(with_lod), 0.99)

        # Cut-off mode: PASS exactly when VQSLOD >= the cut-off.
        out = self.path("cut.vcf.gz")
        self.apply(out, ["--var_type", "BOTH", "--recal", self.recal, "--tranches_file", self.tranches,
                         "--vqslod_cutoff", "1.25", "--ignore_input_filters", "LowQual,q10,SB"])
        rows = run_tool(BCFTOOLS, "query", "-f", "%FILTER\t%INFO/VQSLOD\n", out).stdout.decode().splitlines()
        scored = [r.split("\t") for r in rows if r.split("\t")[1] != "."]
        self.assertGreater(len(scored), 500)
        for filt, lod in scored:
            self.assertEqual(filt.split(";")[-1], "PASS" if float(lod) >= 1.25 else "LOW_VQSLOD", (filt, lod))
        hdr = header(out)
        self.assertIn("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 1.250000\">", hdr)
        self.assertFalse(any("VQSRTranche" in l for l in hdr))

    def test_two_models_and_default_cutoff(self):
        out = self.path("two.vcf.gz")
        self.apply(out, ["--vqsr_model", "var_type=SNP,recal=%s,tranches_file=%s,sensitivity=99" % (
            self.snp_recal, self.snp_tranches), "--vqsr_model", "var_type=indel,recal=%s,tranches_file=%s,"
            "vqslod_cutoff=0.5" % (self.indel_recal, self.indel_tranches)], driver=("-t", "8", "--traverse_param",
                                                                                   "300"))
        models = [Model(1, self.snp_lines, sensitivity=99, name="SNP"),
                  Model(2, self.indel_lines, cutoff=0.5, name="INDEL")]
        self.assertEqual(body(out), expected_records(self.inputs, models))
        hdr = header(out)
        filters = [l for l in hdr if l.startswith("##FILTER")]
        self.assertIn("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.500000\">", filters)
        self.assertIn("##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for "
                      "SNP model at VQS Lod < -5.000000\">", filters)
        # Both models' command lines, in model order, before this run's.
        cmds = [l for l in hdr if l.startswith("##QuorvaneCommandLine")]
        self.assertEqual([c.split("CommandLine=")[1][:16] for c in cmds[1:3]], ['"VarCal snp">', '"VarCal indel">'])

        # Only vcf, recal and tranches_file: an SNP model with cut-off 0.
        out = self.path("plain.vcf.gz")
        self.apply(out, ["--recal", self.recal, "--tranches_file", self.tranches])
        self.assertEqual(body(out), expected_records(self.inputs, [Model(1, self.recal_lines)]))
        self.assertIn("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">", header(out))

    def test_header_order(self):
        out = self.path("hdr.vcf.gz")
        self.apply(out, self.both_opts(["--sensitivity", "99"]))
        hdr = header(out)
        recal_hdr = recal_header().splitlines()
        stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
        own = [l for l in hdr if l.startswith("##QuorvaneCommandLine.ApplyVarCal=")][0]
        self.assertRegex(own, r'^##QuorvaneCommandLine\.ApplyVarCal=<ID=ApplyVarCal,Version="quorvane-genomics-'
                         r'202503",Date="' + stamp + r'",CommandLine=".* -r ' + re.escape(REF) + ' --algo ApplyVarCal '
                         '--vcf ' + re.escape(self.vcf) + ' --var_type BOTH .* ' + re.escape(out) + '">$')
        info = lambda l: l.startswith("##INFO")
        mine = [l for l in INPUT_HEADER.splitlines() if not info(l) and not l.startswith("##FILTER")]
        filters = [
            "##FILTER=<ID=LowQual,Description=\"Low quality\">",
            "##FILTER=<ID=PASS,Description=\"Passed all filters\">",
            "##FILTER=<ID=SB,Description=\"Strand bias\">",
            "##FILTER=<ID=VQSRTrancheBOTH99.00to99.90,Description=\"Truth sensitivity tranche level for BOTH model "
            "at VQS Lod: -1.000000 <= x < 2.000000\">",
            "##FILTER=<ID=VQSRTrancheBOTH99.90to100.00,Description=\"Truth sensitivity tranche level for BOTH "
            "model at VQS Lod: -5.000000 <= x < -1.000000\">",
            "##FILTER=<ID=VQSRTrancheBOTH99.90to100.00+,Description=\"Truth sensitivity tranche level for BOTH "
            "model at VQS Lod < -5.000000\">",
            "##FILTER=<ID=q10,Description=\"Quality below 10\">",
        ]
        infos = [
            "##INFO=<ID=A,Number=1,Type=Integer,Description=\"a, with \\\"quotes\\\"\">",
            "##INFO=<ID=B,Number=1,Type=Integer,Description=\"b\">",
            "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">",
            recal_hdr[1],  # END
            recal_hdr[2],  # NEGATIVE_TRAIN_SITE
            recal_hdr[3],  # POSITIVE_TRAIN_SITE
            recal_hdr[4],  # VQSLOD
            recal_hdr[5],  # culprit
        ]
        recal_cmd = [l for l in recal_hdr if l.startswith("##QuorvaneCommandLine")]
        # The input's command line is followed by the block, then the rest.
        i = mine.index([l for l in mine if l.startswith("##QuorvaneCommandLine")][0])
        expected = mine[:i + 1] + recal_cmd + ["OWN"] + mine[i + 1:-1] + filters + infos + [mine[-1]]
        self.assertEqual(hdr[:len(expected)], [own if l == "OWN" else l for l in expected][:len(hdr)])
        self.assertEqual(len(hdr), len(expected))

        # An input whose command lines come last: the block after the INFO lines.
        last = INPUT_HEADER.replace("##source=handmade\n", "")
        vcf = indexed_vcf(self.path("cmdlast.vcf"), last + "".join(l + "\n" for l in self.inputs[:5]))
        out = self.path("cmdlast.out.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "ApplyVarCal", "--vcf", vcf] + self.both_opts() + [out])
        self.assertEqual(rc, 0, err)
        hdr = header(out)
        self.assertEqual(hdr[-3], recal_cmd[0])
        self.assertTrue(hdr[-2].startswith("##QuorvaneCommandLine.ApplyVarCal="), hdr[-2])
        self.assertEqual(hdr[-4], recal_hdr[5])
        caller = [i for i, l in enumerate(hdr) if l.startswith("##QuorvaneCommandLine.Caller=")][0]
        self.assertTrue(hdr[caller + 1].startswith("##FILTER"), hdr)

    def test_errors(self):
        out = self.path("err.vcf.gz")
        bad_contig = indexed_vcf(self.path("badcontig.vcf"), INPUT_HEADER.replace("length=20000", "length=999")
                                 + "chr1\t5\t.\tA\tG\t5\tPASS\t.\tGT\t0/1\n")
        extra_contig = indexed_vcf(self.path("extracontig.vcf"), INPUT_HEADER + "chr1\t5\t.\tA\tG\t5\tPASS\t.\tGT\t0/1\n"
                                   "chrX\t5\t.\tA\tG\t5\tPASS\t.\tGT\t0/1\n")
        bad_qual = indexed_vcf(self.path("badqual.vcf"), INPUT_HEADER + "chr1\t5\t.\tA\tG\t12x\tPASS\t.\tGT\t0/1\n")
        bad_tranches = self.file("bad.tranches", "90.00,1,2,3\n")
        mnp_tranches = self.file("mnp.tranches", tranches_text("MNP"))
        recal, tranches = self.recal, self.tranches
        snp_model = "var_type=SNP,recal=%s,tranches_file=%s" % (recal, tranches)
        base = ["--recal", recal, "--tranches_file", tranches]
        a = "ApplyVarCal"
        cases = [
            (base + ["--bogus", "1"], [a + ": unknown option"]),
            (base + ["--sensitivity", "120"], [a + ": --sensitivity value 120 is not in [0, 100]"]),
            (base + ["--sensitivity", "150"], [a + ": --sensitivity value 150 is not in [0, 100]"]),
            (base + ["--sensitivity", "abc"], [a + ": Invalid sensitivity value abc"]),
            (base + ["--vqslod_cutoff", "x"], [a + ": Invalid vqslod_cutoff value x"]),
            (base + ["--var_type", "MNP"], [a + ": --var_type value MNP is not one of SNP, INDEL, BOTH"]),
            (["--recal", recal], [a + ": Missing param tranches_file"]),
            (["--tranches_file", tranches], [a + ": Missing param recal"]),
            (["--recal", "", "--tranches_file", tranches], [a + ": Empty recal param"]),
            (base + ["--sensitivity", "99", "--vqslod_cutoff", "5"],
             [a + ": Cannot set both --sensitivity and --vqslod_cutoff", a + ": Failed to load vqsr model"]),
            (["--vqsr_model", snp_model, "--sensitivity", "99"],
             [a + ": --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, vqslod_cutoff] "
              "are exclusive"]),
            (["--vqsr_model", snp_model, "--vqsr_model", snp_model.replace("SNP", "BOTH")],
             [a + ": vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP"]),
            (["--vqsr_model", snp_model, "--vqsr_model", snp_model.replace("SNP", "snp")],
             [a + ": Duplicated vqsr model for var_type snp"]),
            (["--vqsr_model", "var_type=SNP,tranches_file=t"],
             ["recal_mode: Missing param recal", a + ": Failed to parse recal model \"var_type=SNP,tranches_file=t\""]),
            # A model's own sensitivity is held to the same range.
            (["--vqsr_model", snp_model + ",sensitivity=120"], ["sensitivity val 120 is out of range [0.000000, 100.000000]"]),
            (["--vqsr_model", snp_model + ",sensitivity=99,vqslod_cutoff=1"],
             ["vqsl_model_SNP: Cannot set both", "vqsl_model_SNP: Failed to load vqsr model"]),
            (["--recal", recal, "--tranches_file", self.path("none.tranches")],
             ["cannot open file " + self.path("none.tranches") + ", No such file or directory"]),
            (["--recal", recal, "--tranches_file", bad_tranches], ["Unsupported tranche file " + bad_tranches]),
            (["--recal", recal, "--tranches_file", mnp_tranches],
             ["Unsupported model=MNP in tranche file " + mnp_tranches]),
            (["--recal", self.path("none.vcf.gz"), "--tranches_file", tranches], [self.path("none.vcf.gz")]),
        ]
        for opts, messages in cases:
            with self.subTest(opts=opts):
                rc, err = run(DRIVER, ["-r", REF, "--algo", "ApplyVarCal", "--vcf", self.vcf] + opts + [out])
                self.assertNotEqual(rc, 0)
                at = 0
                for m in messages:
                    p = err.find(m, at)
                    self.assertNotEqual(p, -1, "%r in %s" % (m, err))
                    at = max(p, 0)
                # The option's own message alone: no line that only repeats it failed.
                if "--vqsr_model" not in opts:
                    self.assertNotIn("Failed to parse recal model", err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out))
        for args, message in (
                (["-r", REF, "--algo", a, "--vcf", self.vcf] + base, a + ": missing output file"),
                (["-r", REF, "--algo", a, "--vcf", self.vcf] + base + [out, out + "2"],
                 a + ": extra argument after output"),
                (["--algo", a, "--vcf", self.vcf] + base + [out], a + ": Missing reference"),
                (["-r", REF, "--algo", a] + base + [out], a + ": missing input vcf file"),
                (["-r", REF, "--algo", a, "--vcf", bad_contig] + base + [out],
                 a + ": Contigs in vcf " + bad_contig + " are not compatible with reference"),
                (["-r", REF, "--algo", a, "--vcf", extra_contig] + base + [out],
                 a + ": Contig chrX of vcf " + extra_contig + " is not in the reference"),
                (["-r", REF, "--shard", "chr1", "--algo", a, "--vcf", self.vcf] + base + [out],
                 "does not support sharded traversal mode"),
                (["-r", REF, "--algo", a, "--vcf", bad_qual] + base + [out],
                 a + ': Invalid QUAL value "12x" at chr1:5 in ' + bad_qual)):
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_help(self):
        rc, err = run(DRIVER, ["--help", "algo", "ApplyVarCal"])
        self.assertIn("Usage for ApplyVarCal:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo ApplyVarCal --vcf input.vcf[.gz] --var_type SNP \\\n"
                      "         --recal recal.vcf --sensitivity 99 \\\n"
                      "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n"
                      "Options for ApplyVarCal:\n", err)
        for text in ("Calls to filter (VCF) (required)", "Calls the model covers: SNP, INDEL or BOTH (default: SNP)",
                     "Recalibration VCF that VarCal wrote for the model", "Tranches file that VarCal wrote for the model",
                     "Truth sensitivity level in percent"):
            self.assertIn(text, err)
        # The rows once listed by name alone say what they do.
        for row in ("vqsr_model", "ignore_input_filters", "vqslod_cutoff"):
            self.assertRegex(err, r"\n      --%s\s+\S" % row)
        rc, err = run(DRIVER, ["--help", "algo"])
        self.assertIn("ApplyVarCal", err)


if __name__ == "__main__":
    unittest.main()
