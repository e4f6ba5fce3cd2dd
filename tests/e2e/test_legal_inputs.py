"""Legal files as the usual tools write them are read as their plain forms.
One table: each row is a legal input made here by the real tool from
testdata (samtools calmd -e, QUAL '*', gzip'd and header-less interval
lists and GTF, a translocation whose END lies on its
partner contig, samples with trailing FORMAT fields dropped, parts
rewritten by bcftools view) beside its plain form, the control, run
through every algo that reads that kind of file: the same output, or the
refusal that says what to do. A second table holds the inputs that stay
refused (a BAM without @RG or SM, a plain or BCF file where a bgzipped VCF
is read, a Picard list without @HD as samtools dict -H writes it) and the
advice their messages give."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import threading
import unittest

import e2e_util
from e2e_util import (BCFTOOLS, BGZIP, DRIVER, SAMTOOLS, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase,
                      need, run, write_file)

sys.path.insert(0, e2e_util.HERE)
import algo_runs  # noqa: E402
import test_read_options_unused as options_unused  # noqa: E402
import vcf_forms  # noqa: E402

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
SV = os.path.join(TESTDATA, "svsolver_breakends.vcf.gz")
TRUTH = os.path.join(TESTDATA, "truth.vcf")

# Read algos over one BAM: the output name of each.
READ_ALGOS = [("Genotyper", "gt.vcf.gz"), ("Vuzizavazi", "vz.vcf.gz"), ("AlignmentStat", "as.txt"),
              ("QualCal", "qc.table"), ("BaseDistributionByCycle", "bd.txt"), ("MeanQualityByCycle", "mq.txt"),
              ("ReadWriter", "rw.bam")]


def sh(*args, stdin=None):
    return subprocess.run(list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=True).stdout


def bgzip_index(path):
    sh(BGZIP, "-f", path)
    sh(TABIX, "-f", "-p", "vcf", path + ".gz")
    return path + ".gz"


def sam_edit(src, dst, edit_header=None, edit_record=None):
    """dst: src through samtools view with its header lines and records
    rewritten as text, then indexed."""
    text = sh(SAMTOOLS, "view", "-h", src).decode()
    lines = []
    for line in text.splitlines():
        if line.startswith("@"):
            line = edit_header(line) if edit_header else line
        else:
            line = edit_record(line) if edit_record else line
        if line is not None:
            lines.append(line)
    sh(SAMTOOLS, "view", "-b", "-o", dst, "-", stdin=("\n".join(lines) + "\n").encode())
    sh(SAMTOOLS, "index", dst)
    return dst


def data(path):
    """What an output says: VCF records as bcftools prints them, BAM records
    as samtools prints them, other files without their '#' lines."""
    if path.endswith(".vcf.gz"):
        return sh(BCFTOOLS, "view", "-H", path).decode()
    if path.endswith(".bam"):
        return sh(SAMTOOLS, "view", path).decode()
    with open(path) as f:
        return "".join(l for l in f if not l.startswith("#"))


def file_state(path):
    """(modification time, size) of the file path names, or ()."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return ()
    return (st.st_mtime_ns, st.st_size)


def read_text(path):
    with open(path) as f:
        return f.read()


def read_gz(path):
    with gzip.open(path, "rt") as f:
        return f.read()


def with_field(record, column, value):
    f = record.split("\t")
    f[column] = value
    return "\t".join(f)


@need(SAMTOOLS and BCFTOOLS and BGZIP and TABIX, "samtools, bcftools, bgzip and tabix")
class LegalInputs(ScratchTestCase):
    scratch_prefix = "legal_inputs_"

    def drive(self, args):
        rc, err = run(DRIVER, [str(a) for a in args])
        return rc, err

    # The data of each run outputs made, by its words but the output's
    # folder and tag (and the state of the files they name): a run given
    # again is read, not run again.
    ran = {}

    def outputs(self, tag, args, algos):
        """Runs each algo of algos (name, output) on args; the data of each."""
        got = {}
        for algo, out in algos:
            key = (tuple((str(a),) + file_state(str(a)) for a in args), algo, out)
            if key not in self.ran:
                path = self.path(tag + "_" + out)
                rc, err = self.drive(list(args) + ["--algo", algo, path])
                self.assertEqual(rc, 0, err)
                type(self).ran[key] = data(path)
            got[algo] = self.ran[key]
        return got

    def assert_same(self, legal, control, args, algos):
        """Every algo gives for the legal input what it gives for the control;
        "{}" in args stands for the input."""
        for algo, out in algos:
            with self.subTest(algo=algo, input=os.path.basename(legal)):
                want = self.outputs("control", [a.replace("{}", control) for a in args], [(algo, out)])[algo]
                got = self.outputs("legal", [a.replace("{}", legal) for a in args], [(algo, out)])[algo]
                self.assertTrue(want)
                self.assertEqual(got, want)

    # ---- reads

    def test_equals_bases_read_as_the_reference_bases(self):
        eq = self.path("calmd_e.bam")
        with open(eq, "wb") as f:
            f.write(sh(SAMTOOLS, "calmd", "-e", "-b", BAM, REF))
        sh(SAMTOOLS, "index", eq)
        self.assertIn("\t" + "=" * 20, sh(SAMTOOLS, "view", eq).decode())
        self.assert_same(eq, BAM, ["-r", REF, "-i", "{}"], READ_ALGOS)

    def test_reads_without_qualities_are_refused_by_the_callers(self):
        noq = sam_edit(BAM, self.path("noqual.bam"), edit_record=lambda r: with_field(r, 10, "*"))
        callers = [("Genotyper", [], "gt.vcf.gz"), ("Vuzizavazi", [], "vz.vcf.gz"), ("QualCal", [], "qc.table"),
                   ("TNsnv", ["--tumor_sample", "SAMPLE"], "tn.vcf.gz"),
                   ("Pardune", ["--tumor_sample", "SAMPLE"], "pd.vcf.gz")]
        for algo, opts, out in callers:
            with self.subTest(algo=algo):
                rc, err = self.drive(["-r", REF, "-i", noq, "--algo", algo] + opts + [self.path("noq_" + out)])
                self.assertEqual(rc, 1, err)
                self.assertIn("in %s has no base qualities (QUAL is '*'), which %s weighs every base by" % (noq, algo),
                              err)
                self.assertFalse(os.path.exists(self.path("noq_" + out)))
        # The other reads of the run still count; no base of the read adds a
        # quality, so none is averaged as 255.
        mixed = sam_edit(BAM, self.path("halfqual.bam"),
                         edit_record=lambda r: with_field(r, 10, "*") if int(r.split("\t")[1]) & 64 else r)
        mq = self.outputs("mixed", ["-r", REF, "-i", mixed], [("MeanQualityByCycle", "mq.txt")])["MeanQualityByCycle"]
        means = [float(l.split("\t")[1]) for l in mq.splitlines()[1:] if l.strip()]
        self.assertTrue(means)
        self.assertLess(max(means), 42)
        none = self.outputs("none", ["-r", REF, "-i", noq], [("MeanQualityByCycle", "mq.txt")])["MeanQualityByCycle"]
        self.assertEqual(none.split(), ["CYCLE", "MEAN_QUALITY"])
        # QualityYield counts their bases, and no quality of theirs.
        yields = {}
        for name, bam in (("all", BAM), ("none", noq)):
            table = self.outputs("qy_" + name, ["-r", REF, "-i", bam], [("QualityYield", "qy.txt")])["QualityYield"]
            rows = [l.split("\t") for l in table.splitlines() if l.strip() and not l.startswith("#")]
            yields[name] = dict(zip(rows[0], rows[1]))
        self.assertEqual(yields["none"]["TOTAL_BASES"], yields["all"]["TOTAL_BASES"])
        self.assertGreater(int(yields["all"]["Q20_BASES"]), 0)
        for column in ("Q20_BASES", "Q30_BASES", "Q20_EQUIVALENT_YIELD", "PF_Q20_EQUIVALENT_YIELD"):
            self.assertEqual(yields["none"][column], "0", column)

    # ---- lists

    def test_compressed_and_header_less_lists(self):
        bed = write_file(self.path("t.bed"), "chr1\t1000\t3000\nchr2\t500\t9000\n")
        dict_h = sh(SAMTOOLS, "dict", "-H", REF).decode()
        self.assertFalse(dict_h.startswith("@HD"))
        picard = write_file(self.path("t.interval_list"),
                            sh(SAMTOOLS, "dict", REF).decode() + "chr1\t1001\t3000\t+\ta\nchr2\t501\t9000\t+\tb\n")
        # Without @HD the list reads as BED and is refused; the message says
        # what the list lacks.
        no_hd = write_file(self.path("nohd.interval_list"), dict_h + "chr1\t1001\t3000\t+\ta\nchr2\t501\t9000\t+\tb\n")
        rc, err = self.drive(["-r", REF, "-i", BAM, "--interval", no_hd, "--algo", "AlignmentStat",
                              self.path("nohd.txt")])
        self.assertEqual(rc, 1, err)
        self.assertIn("Invalid chromStart value SN:chr1", err)
        self.assertIn(no_hd + " has @SQ lines but no @HD line, which a Picard interval list begins with", err)
        gtf = write_file(self.path("g.gtf"),
                         'chr1\tt\tgene\t1000\t3000\t.\t+\t.\tgene_id "g1"; gene_type "x"; gene_name "G1";\n'
                         'chr2\tt\tgene\t100\t9000\t.\t-\t.\tgene_id "g2"; gene_type "x"; gene_name "G2";\n')
        zipped = {}
        for p in (bed, picard, gtf):
            with open(p, "rb") as f, gzip.open(p + ".gz", "wb") as g:
                g.write(f.read())
            zipped[p] = p + ".gz"
        shutil.copy(bed, self.path("b.bed"))
        sh(BGZIP, "-f", self.path("b.bed"))
        stat = [("AlignmentStat", "as.txt"), ("Genotyper", "gt.vcf.gz")]
        for legal, control in [(zipped[bed], bed), (self.path("b.bed.gz"), bed), (zipped[picard], bed)]:
            self.assert_same(legal, control, ["-r", REF, "-i", BAM, "--interval", "{}"], stat)
        self.assert_same(zipped[gtf], gtf, ["-r", REF, "-i", BAM, "--read_filter", "AssignGeneReadTransform,gtf={}"],
                         [("ReadWriter", "g.bam")])

    # ---- VCF

    def test_translocation_end_on_the_partner_contig(self):
        with gzip.open(SV, "rt") as f:
            lines = f.readlines()
        header = [l for l in lines if l.startswith("#")]
        records = [l for l in lines if not l.startswith("#")]
        extra = ['##INFO=<ID=CHR2,Number=1,Type=String,Description="Partner contig">\n',
                 '##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n']

        def make(name, info):
            tra = "chr2\t5000\ttra1\tN\t<TRA>\t30\tPASS\tSVTYPE=TRA;CHR2=chr1%s\tGT:AD\t0/1:10,5\n" % info
            body = sorted(records + [tra], key=lambda l: (l.split("\t")[0], int(l.split("\t")[1])))
            return bgzip_index(write_file(self.path(name), "".join(header[:-1] + extra + header[-1:] + body)))

        tra, plain = make("tra.vcf", ";END=1000"), make("tra0.vcf", "")
        self.assertIn(b"smaller than POS", subprocess.run([TABIX, "-f", "-p", "vcf", tra], stderr=subprocess.PIPE).stderr)
        sh(TABIX, "-f", "-p", "vcf", tra)
        for algo, args, out in [("VariantEvaluator", ["--eval", "{}", "--comp", "{}"], "ev.txt"),
                                ("SVSolver", ["--vcf", "{}"], "sv.vcf.gz")]:
            with self.subTest(algo=algo):
                got = {}
                for name, v in (("legal", tra), ("control", plain)):
                    path = self.path(name + "_" + out)
                    rc, err = self.drive(["-r", REF, "--algo", algo] + [v if a == "{}" else a for a in args] + [path])
                    self.assertEqual(rc, 0, err)
                    got[name] = data(path).replace("CHR2=chr1;END=1000", "CHR2=chr1")
                self.assertTrue(got["control"])
                self.assertEqual(got["legal"], got["control"])
        # An END that is no position is refused, naming the record and field.
        bad = make("bad.vcf", ";END=10x")
        for algo, args in [("VariantEvaluator", ["--eval", bad, "--comp", bad]), ("SVSolver", ["--vcf", bad])]:
            with self.subTest(algo=algo, input="bad"):
                rc, err = self.drive(["-r", REF, "--algo", algo] + args + [self.path("bad_out")])
                self.assertEqual(rc, 1, err)
                self.assertIn("Corrupted vcf file " + bad, err)
                self.assertIn("the record at chr2:5000 has the INFO END \"10x\", which is no position", err)

    def test_samples_with_trailing_format_fields_dropped(self):
        calls = self.path("calls.vcf.gz")
        rc, err = self.drive(["-r", REF, "-i", BAM, "--algo", "Genotyper", calls])
        self.assertEqual(rc, 0, err)
        dbsnp = bgzip_index(write_file(self.path("dbsnp.vcf"), read_text(TRUTH)))
        lines = read_gz(calls).splitlines()
        forms = {}
        for name, cut, missing in (("dropped", lambda gt: gt, "./."), ("missing", lambda gt: gt + ":.:.", "./.:.:.")):
            out, n = [], 0
            for l in lines:
                if not l.startswith("#"):
                    n += 1
                    f = l.split("\t")
                    if n % 3:
                        f[8] = "GT:AD:DP"
                        f[9] = cut(f[9].split(":")[0]) if n % 3 == 1 else missing
                    l = "\t".join(f)
                out.append(l)
            forms[name] = bgzip_index(write_file(self.path(name + ".vcf"), "\n".join(out) + "\n"))
        self.assertIn("\tGT:AD:DP\t./.\n", read_gz(forms["dropped"]))
        got = {}
        for name, v in forms.items():
            prefix = self.path("vcm_" + name)
            rc, err = self.drive(["-r", REF, "--algo", "CollectVCMetrics", "-v", v, "--dbsnp", dbsnp, prefix])
            self.assertEqual(rc, 0, err)
            got[name] = [data(prefix + ext) for ext in (".variant_calling_summary_metrics",
                                                         ".variant_calling_detail_metrics")]
        self.assertTrue(got["missing"][0])
        self.assertEqual(got["dropped"], got["missing"])

    def test_parts_rewritten_by_bcftools_view_merge(self):
        parts, viewed = [], []
        for k, shard in enumerate([["--shard", "chr1"], ["--shard", "chr2", "--shard", "chr3"]]):
            p = self.path("part%d.vcf.gz" % k)
            rc, err = self.drive(["-r", REF, "-i", BAM] + shard + ["--algo", "Genotyper", p])
            self.assertEqual(rc, 0, err)
            v = self.path("viewed%d.vcf.gz" % k)
            sh(BCFTOOLS, "view", "-Oz", "-o", v, p)
            sh(TABIX, "-f", "-p", "vcf", v)
            self.assertIn("##bcftools_viewCommand=", read_gz(v))
            parts.append(p)
            viewed.append(v)
        got = {}
        for name, ps in (("plain", parts), ("viewed", viewed)):
            out = self.path("merged_%s.vcf.gz" % name)
            rc, err = self.drive(["--algo", "Genotyper", "--merge", out] + ps)
            self.assertEqual(rc, 0, err)
            got[name] = data(out)
        self.assertTrue(got["plain"])
        self.assertEqual(got["viewed"], got["plain"])
        # A part of other records still differs in its header.
        other = self.path("other.vcf.gz")
        rc, err = self.drive(["-r", REF, "-i", BAM, "--shard", "chr2", "--algo", "Vuzizavazi", other])
        self.assertEqual(rc, 0, err)
        rc, err = self.drive(["--algo", "Genotyper", "--merge", self.path("m3.vcf.gz"), viewed[0], other])
        self.assertEqual(rc, 1, err)
        self.assertIn("Inconsistent header in file " + other, err)

    def test_long_cigar_in_the_cg_tag(self):
        """A read of 70000 CIGAR operations, which htslib keeps in CG: its
        aligned bases as samtools stats counts them, written back to BAM as
        samtools reads it and to CRAM with its mismatches."""
        ref, cg, _ = long_read_fixture(self.tmp)
        stats = sh(SAMTOOLS, "stats", cg).decode()
        mapped = next(l.split("\t")[2] for l in stats.splitlines() if l.startswith("SN\tbases mapped (cigar):"))
        self.assertEqual(mapped, str(70000 + 40 * 100 + algo_runs.STUTTER_READS * 100))
        # Aligned bases leave out inserted ones, which samtools counts as mapped.
        inserted = sum(int(l.split("\t")[1]) * int(l.split("\t")[2]) for l in stats.splitlines()
                       if l.startswith("ID\t"))
        self.assertGreater(inserted, 0)
        as_out, rw_bam, rw_cram = self.path("cg_as.txt"), self.path("cg_rw.bam"), self.path("cg_rw.cram")
        rc, err = self.drive(["-r", ref, "-i", cg, "--algo", "AlignmentStat", as_out, "--algo", "ReadWriter", rw_bam,
                              "--algo", "ReadWriter", rw_cram])
        self.assertEqual(rc, 0, err)
        rows = [l.split("\t") for l in read_text(as_out).splitlines() if l and not l.startswith("#")]
        self.assertEqual(dict(zip(rows[0], rows[-1]))["PF_ALIGNED_BASES"], str(int(mapped) - inserted))
        self.assertEqual(sh(SAMTOOLS, "view", rw_bam), sh(SAMTOOLS, "view", cg))
        with gzip.open(rw_bam) as f:
            self.assertIn(b"CGBI", f.read())
        long_read = next(l for l in sh(SAMTOOLS, "view", "-T", ref, rw_cram).decode().splitlines()
                         if l.startswith("long\t"))
        self.assertEqual(long_read.split("\t")[5], "70000M")
        self.assertIn("\tNM:i:35000", long_read)
        self.assertNotIn("MD:Z:0\t", long_read)

    def test_gvcf_counts_against_bcftools_stats(self):
        """The gVCF's any-other allele (<NON_REF>, VCF 4.4 <*>) is no allele:
        CollectVCMetrics counts what bcftools stats counts in a gVCF of the
        truth's sites (VariantEvaluator's counts are swept against the
        plain VCF's)."""
        lines = read_text(TRUTH).splitlines()
        head = [l for l in lines if l.startswith("##")]
        body = [l.split("\t") for l in lines if not l.startswith("#")]
        recs = []
        for i, f in enumerate(body):
            f[4] += ",<NON_REF>" if i % 2 else ",<*>"
            recs.append("\t".join(f))
        cols = [l for l in lines if l.startswith("#CHROM")]
        gvcf = bgzip_index(write_file(self.path("truth.g.vcf"), "\n".join(
            head + ['##ALT=<ID=NON_REF,Description="Any other allele">', '##ALT=<ID=*,Description="Any other allele">']
            + cols + recs) + "\n"))
        stats = sh(BCFTOOLS, "stats", gvcf).decode()
        sn = {l.split("\t")[2]: int(l.split("\t")[3]) for l in stats.splitlines() if l.startswith("SN\t")}
        self.assertGreater(sn["number of SNPs:"], 0)
        self.assertGreater(sn["number of indels:"], 0)
        prefix = self.path("gvcf_vcm")
        rc, err = self.drive(["-r", REF, "--algo", "CollectVCMetrics", "--vcf", gvcf, "--dbsnp", gvcf, prefix])
        self.assertEqual(rc, 0, err)
        summary = [l.split("\t") for l in read_text(prefix + ".variant_calling_summary_metrics").splitlines()
                   if l and not l.startswith("#")]
        row = dict(zip(summary[0], summary[1]))
        self.assertEqual(int(row["TOTAL_SNPS"]), sn["number of SNPs:"])
        self.assertEqual(int(row["TOTAL_INDELS"]) + int(float(row["TOTAL_COMPLEX_INDELS"])), sn["number of indels:"])

    def test_read_name_list_gzipped(self):
        names = [l.split("\t")[0] for l in sh(SAMTOOLS, "view", BAM).decode().splitlines()[:300]]
        plain = write_file(self.path("names.txt"), "\n".join(names) + "\n")
        with gzip.open(plain + ".gz", "wt") as f:
            f.write("\n".join(names) + "\n")
        got = {}
        for form, path in (("plain", plain), ("gzip", plain + ".gz")):
            got[form] = self.outputs(form, ["-r", REF, "-i", BAM, "--read_filter",
                                            "ReadNameFilter,read_name_file=%s,include=true" % path],
                                     [("ReadWriter", "names.bam")])["ReadWriter"]
        self.assertTrue(got["plain"])
        self.assertEqual(got["gzip"], got["plain"])

    def test_side_vcfs_named_for_another_reference_warn(self):
        text = read_text(TRUTH).replace("ID=chr", "ID=").replace("\nchr", "\n")
        other = bgzip_index(write_file(self.path("b37.vcf"), text))
        warning = ("Warning: Contigs in the vcf file %s do not match any contigs in the reference: the file shares no "
                   "contig with the reference" % other)
        runs = [("TNsnv", [o, other]) for o in ("--dbsnp", "--cosmic", "--pon")] + \
               [("Trevasin", ["--pon", other]), ("Trevasin", ["--cosmic", other]), ("Trevasin2", ["--pon", other]),
                ("Genotyper", ["--given", other])]
        for algo, opts in runs:
            with self.subTest(algo=algo, option=opts[0]):
                extra = [] if algo == "Genotyper" else ["--tumor_sample", "SAMPLE"]
                rc, err = self.drive(["-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo", algo] + extra +
                                     opts + [self.path("%s_%s.vcf.gz" % (algo, opts[0][2:]))])
                self.assertEqual(rc, 0, err)
                self.assertIn(warning, err)

    # ---- refusals that say what to do

    def test_compressed_reference_csi_index_and_sam_text_say_what_to_do(self):
        gz = self.path("ref.fa.gz")
        with open(gz, "wb") as f:
            f.write(sh(BGZIP, "-c", REF))
        sh(SAMTOOLS, "faidx", gz)
        csi = self.path("csi_only.bam")
        shutil.copy(BAM, csi)
        sh(SAMTOOLS, "index", "-c", csi)
        sam = write_file(self.path("reads.sam"), sh(SAMTOOLS, "view", "-h", BAM).decode())
        stat = ["--algo", "AlignmentStat", self.path("never.txt")]
        rows = [
            ("bgzipped reference", ["-r", gz, "-i", BAM] + stat,
             ["FASTA file %s is compressed (bgzip or gzip), which is not read: decompress it with bgzip -d" % gz,
              "samtools faidx"]),
            ("csi only", ["-r", REF, "-i", csi] + stat,
             ["%s.csi is a .csi index, which is not read: reads need a .bai index, made with samtools index -b %s"
              % (csi, csi)]),
            ("SAM text", ["-r", REF, "-i", sam] + stat,
             ["Failed to read %s: it is SAM text, which is not read: convert it with samtools view -b -o out.bam %s"
              % (sam, sam)]),
        ]
        for name, args, messages in rows:
            with self.subTest(name):
                rc, err = self.drive(args)
                self.assertEqual(rc, 1, err)
                for m in messages:
                    self.assertIn(m, err)
                self.assertNotIn("Invalid header", err)
                self.assertNotIn("truncated", err)
                self.assertFalse(os.path.exists(self.path("never.txt")))


    def test_refusals_say_what_to_do(self):
        plain = shutil.copy(TRUTH, self.path("plain.vcf"))
        bcf = self.path("t.bcf")
        sh(BCFTOOLS, "view", "-Ob", "-o", bcf, bgzip_index(write_file(self.path("for_bcf.vcf"), read_text(TRUTH))))
        no_rg = sam_edit(BAM, self.path("norg.bam"), edit_header=lambda h: None if h.startswith("@RG") else h,
                         edit_record=lambda r: "\t".join(f for f in r.split("\t") if not f.startswith("RG:Z:")))
        no_sm = sam_edit(BAM, self.path("nosm.bam"), edit_header=lambda h: h.replace("\tSM:SAMPLE", ""))
        other_lb = sam_edit(BAM, self.path("otherlb.bam"), edit_header=lambda h: h.replace("LB:lib1", "LB:lib2"))
        no_hd = sam_edit(BAM, self.path("nohd.bam"), edit_header=lambda h: None if h.startswith("@HD") else h)
        unsorted = sam_edit(BAM, self.path("unsorted.bam"),
                            edit_header=lambda h: h.replace("SO:coordinate", "SO:unsorted"))
        vcm = lambda v: ["-r", REF, "--algo", "CollectVCMetrics", "-v", v, "--dbsnp", v, self.path("vcm")]
        stat = ["--algo", "AlignmentStat", self.path("as.txt")]
        rows = [
            ("plain vcf", vcm(plain), ["Failed to load index for " + plain,
                                        "compress it with bgzip and index it with tabix (bgzip %s && tabix -p vcf "
                                        "%s.gz)" % (plain, plain)]),
            ("bcf", vcm(bcf), ["Unrecognized format for vcf file " + bcf,
                               "is a BCF file, which is not read: convert it with bcftools view -Oz"]),
            ("bcf interval", ["-r", REF, "-i", BAM, "--interval", bcf] + stat,
             ["Failed to read interval file %s: %s is a BCF file, which is not read: convert it with bcftools view "
              "-Oz -o out.vcf.gz %s and index it with tabix -p vcf out.vcf.gz" % (bcf, bcf, bcf)]),
            ("no @RG", ["-r", REF, "-i", no_rg] + stat,
             ["There is no readgroup (@RG) in BAM file " + no_rg,
              "--replace_rg '=ID:x\\tSM:sample' before -i " + no_rg, "SM names the sample"]),
            ("no SM", ["-r", REF, "-i", no_sm] + stat,
             ["Readgroup rg1 from BAM file %s has no SM tag" % no_sm, "--replace_rg 'rg1=ID:rg1\\tSM:sample'"]),
            ("shared ID", ["-r", REF, "-i", BAM, "-i", other_lb] + stat,
             ["Readgroup rg1 with different attributes is present in multiple bam files",
              "--replace_rg 'rg1=ID:rg1-2\\tSM:sample' before its -i"]),
            ("no @HD", ["-r", REF, "-i", no_hd] + stat,
             ["The header line (@HD) is missing in BAM file " + no_hd,
              "Sort it with samtools sort -o sorted.bam %s and index it" % no_hd]),
            ("SO:unsorted", ["-r", REF, "-i", unsorted] + stat,
             ["BAM file %s is not sorted by coordinate" % unsorted,
              "Sort it with samtools sort -o sorted.bam %s and index it" % unsorted]),
        ]
        for name, args, messages in rows:
            with self.subTest(name):
                rc, err = self.drive(args)
                self.assertEqual(rc, 1, err)
                for m in messages:
                    self.assertIn(m, err)
        # The advice works: the group it adds makes the reads those of one
        # sample, called as the original.
        want = self.outputs("rg", ["-r", REF, "-i", BAM], [("Genotyper", "gt.vcf.gz")])["Genotyper"]
        got = self.outputs("rg_added", ["-r", REF, "--replace_rg", "=ID:x\\tSM:y", "-i", no_rg],
                           [("Genotyper", "gt.vcf.gz")])["Genotyper"]
        self.assertEqual(got, want)

    def test_help_says_which_samples_are_read(self):
        """The readers that refuse a file of the wrong samples say in their
        help which they read."""
        rows = {
            ("CollectVCMetrics", "--vcf"): "every sample column",
            ("VariantPhaser", "--vcf"): "one sample column, a sample of the input reads",
            ("TNModelTrain", "--vcf"): "tumor and normal columns as its header names them",
            ("DNAModelTrain", "--vcf"): "the calls of one sample column",
            ("DNAModelTrain", "--truth"): "two sample columns",
            ("CNVModelTrain", "--vcf"): "reads the column its index names",
            ("Genotyper", "--given"): "no sample column is read",
            ("Vuzizavazi", "--given"): "no sample column is read",
        }
        for (algo, opt), words in rows.items():
            with self.subTest(algo=algo, option=opt):
                help_rows = dict(e2e_util.algo_help_rows(algo))
                self.assertIn(words, help_rows[opt])


# ---- every algo `driver --help` lists on every legal form

# Every form a VCF is made into by name: the legal forms, the files of no
# allele and the header alone.
ALL_FORMS = dict(vcf_forms.FORMS, **vcf_forms.NO_ALLELE_FILES, **{"header only": vcf_forms.header_only})

SAMPLE = algo_runs.SAMPLE
# Files that sit beside an output and say nothing of its data.
SIDE_FILES = (".bai", ".crai", ".tbi", ".csi", ".idx", ".gzi", ".fai")
# The stated refusal of reads without qualities by the algos that weigh bases.
NO_QUAL_REFUSAL = "has no base qualities (QUAL is '*')"
# Forms that the readers named do not read as their plain form yet, and
# why: (form, algo). A row goes once its reader is mended; a row whose run
# matches its control fails the sweep, so none outlives its fault.
ONE_SAMPLE = "): the model scores the calls of one sample; keep its column"
EXPECTED_FAILURES = {}
# Forms an algo reads as other data than the plain form, as its help says:
# (form, algo[, file]): the help's words. A cohort evaluator counts the added
# sample's no-calls and averages over two samples.
STATED_READINGS = {
    ("sample before", "VariantEvaluator"): "Every sample column of an eval file is evaluated",
    ("sample after", "VariantEvaluator"): "Every sample column of an eval file is evaluated",
}
# A joint caller weighs "*" as an allele of the samples it is listed for:
# another allele in its model, in each of its input gVCFs.
for _gvcf in ("A", "B", "C", "D"):
    STATED_READINGS[("spanning deletion", "Convelder", _gvcf + ".g.vcf.gz")] = "\"*\" is an allele of its sample"
# Forms an algo refuses with a message that says what it takes: (form,
# algo): the message.
STATED_REFUSALS = {
    ("sample before", "VariantPhaser"): "VariantPhaser: only support single sample in vcf",
    ("sample after", "VariantPhaser"): "VariantPhaser: only support single sample in vcf",
    ("sample before", "TNModelApply"): "are not the caller's tumor TUMOR and normal NORMAL",
    ("sample after", "TNModelApply"): "are not the caller's tumor TUMOR and normal NORMAL",
    ("extra contigs", "Convelder"): "is not in the reference",
    # The model scores the calls of one sample.
    ("sample before", "CNVModelApply"): ONE_SAMPLE,
    ("sample after", "CNVModelApply"): ONE_SAMPLE,
    ("sample before", "DNAModelApply"): ONE_SAMPLE,
    ("sample after", "DNAModelApply"): ONE_SAMPLE,
    # The any-other allele in VarCal's own recalibration records.
    ("gvcf", "ApplyVarCal"): "is not a recalibration VCF of VarCal",
    ("any-other allele first", "ApplyVarCal"): "is not a recalibration VCF of VarCal",
    ("spanning deletion", "ApplyVarCal"): "is not a recalibration VCF of VarCal",
    ("all sites", "ApplyVarCal"): "is not a recalibration VCF of VarCal",
    ("star records", "ApplyVarCal"): "is not a recalibration VCF of VarCal",
}


def algo_help(algo):
    """What `driver --help algo ALGO` prints."""
    rc, out, err = e2e_util.run(DRIVER, ["--help", "algo", algo], with_stdout=True)
    assert rc == 0, err
    return out + err


def option_rows():
    """{algo: [(option, kind)]} of driver --help _option_values."""
    rows = {}
    for algo, opt, kind, _, _, _ in e2e_util.option_rows():
        rows.setdefault(algo, []).append((opt, kind))
    return rows


def normalize_cigar(cigar):
    """=/X runs as M, joined: the plain form of an alignment."""
    import re
    out = []
    for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar):
        op = "M" if op in "=X" else op
        if out and out[-1][1] == op:
            out[-1][0] += int(n)
        else:
            out.append([int(n), op])
    return "".join("%d%s" % (n, op) for n, op in out)


# What the oracles read in a finished run's folder, by folder: a control's
# outputs are judged against each of its variants, read once.
_READ_OUTPUTS = {}
_READ_OUTPUTS_LOCK = threading.Lock()


def read_outputs(folder):
    """{key: (kind, what)} of the outputs of a finished run in folder: VCF
    records as bcftools prints them, normalised (vcf_forms.records), reads as
    samtools prints them (their lines), text without '#' lines (nor the
    second sample's rows); read once per folder."""
    with _READ_OUTPUTS_LOCK:
        if folder in _READ_OUTPUTS:
            return _READ_OUTPUTS[folder]
    got = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or name.endswith(SIDE_FILES) or name == "err.txt":
            continue
        with open(path, "rb") as f:
            raw = f.read()
        plain = gzip.decompress(raw) if raw[:2] == b"\x1f\x8b" else raw
        # Told by the content: an algo may write a table under any name.
        if plain.startswith(b"##fileformat=VCF"):
            got[name + " (records)"] = ("text", vcf_forms.records(path))
        elif plain.startswith(b"BAM\x01") or raw.startswith(b"CRAM"):
            got[name + " (records)"] = ("reads", sh(SAMTOOLS, "view", path).decode().splitlines())
        else:
            text = plain.decode(errors="replace")
            # A table row per sample: the second sample's is the form's own.
            got[name] = ("text", "".join(l for l in text.splitlines(True)
                                         if not l.startswith(("#", vcf_forms.OTHER + "\t"))))
    with _READ_OUTPUTS_LOCK:
        _READ_OUTPUTS[folder] = got
    return got


def run_data(folder, replace, sam_edit_fields=None):
    """What the outputs of a run in folder say (read_outputs), reads' fields
    rewritten by sam_edit_fields; the input paths replaced."""
    got = {}
    for key, (kind, what) in read_outputs(folder).items():
        if kind == "reads":
            lines = what
            if sam_edit_fields:
                lines = ["\t".join(sam_edit_fields(l.split("\t"))) for l in lines]
            what = "\n".join(lines)
        for old, new in replace:
            what = what.replace(old, new)
        got[key] = what
    return got


# The short names of the options the fixtures spell short.
SHORT_NAMES = {"--vcf": "-v", "--dbsnp": "-d"}


def set_option(words, opt, value, short=None):
    """words with opt given value: its value replaced where words hold it
    (by its long or short name), else added after the algo name."""
    out = list(words)
    for i, w in enumerate(out[:-1]):
        if w in (opt, short or SHORT_NAMES.get(opt)):
            out[i + 1] = value
            return out
    return out[:2] + [opt, value] + out[2:]


def option_value(words, opt, short=None):
    """The value words give opt (by its long or short name), or None."""
    for i, w in enumerate(words[:-1]):
        if w in (opt, short or SHORT_NAMES.get(opt)):
            return words[i + 1]
    return None


def short_names(algo):
    """{--option: -o} of the algo's help."""
    text = algo_help(algo)
    return {m.group(2): m.group(1) for m in re.finditer(r"^\s+(-\w), (--[a-z][a-z0-9_]*)", text, re.M)}


@need(SAMTOOLS and BCFTOOLS and BGZIP and TABIX, "samtools, bcftools, bgzip and tabix")
@need(options_unused.HAVE_FIXTURE_MAKERS, "numpy and xgboost")
class EveryAlgoOnLegalForms(ScratchTestCase):
    """Each algo `driver --help` lists runs on the plain form of its inputs
    (the control: the reference, the reads and what algo_runs gives it) and
    on each legal variant: the same data, or the stated refusal. A control
    that fails is a failure. Options come from the tables, so a new one is
    swept too. Each family prints what it judged, and every listed algo is
    judged by the reads forms (the algos that read reads) and by the VCF
    forms of each VCF it reads."""
    scratch_prefix = "legal_sweep_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.rows = option_rows()
        cls.algos = e2e_util.help_algos()
        cls.answers = options_unused.algo_reads()
        t = cls.tmp
        options_unused.ReadOptionsUnused.setUpClass()
        cls.no_reads_cases = {c[0]: c[1] for c in options_unused.ReadOptionsUnused("run").cases()}
        cls.runs = algo_runs.Runs(os.path.join(t, "runs"), cls.no_reads_cases)
        # Reference: every third line soft-masked.
        with open(REF) as f:
            lines = f.readlines()
        soft = os.path.join(t, "soft.fa")
        with open(soft, "w") as f:
            for i, l in enumerate(lines):
                f.write(l.lower() if i % 3 == 2 and not l.startswith(">") else l)
        sh(SAMTOOLS, "faidx", soft)
        cls.soft = soft
        cls.seqs = e2e_util.read_fasta(REF)
        cls.bam = algo_runs.small_reads(t)
        # The same reads as CRAM 3.1 (samtools' default codecs of that version).
        cls.cram = os.path.join(t, "third.cram")
        sh(SAMTOOLS, "view", "-C", "--output-fmt-option", "version=3.1", "-T", REF, "-o", cls.cram, cls.bam)
        sh(SAMTOOLS, "index", cls.cram)
        with open(cls.cram, "rb") as f:
            assert f.read(6) == b"CRAM\x03\x01", "a CRAM 3.1 file"
        # Reads: every fourth without qualities, the control with quality 0.
        recs = sh(SAMTOOLS, "view", "-h", cls.bam).decode().splitlines()
        k = [0]

        def edit(star):
            out = []
            for l in recs:
                if not l.startswith("@"):
                    k[0] += 1
                    if k[0] % 4 == 0:
                        if star is None:
                            continue
                        f = l.split("\t")
                        f[10] = "*" if star else "!" * len(f[9])
                        l = "\t".join(f)
                out.append(l)
            k[0] = 0
            return "\n".join(out) + "\n"
        cls.qstar = cls.bam_of("qstar", edit(True))
        cls.q0 = cls.bam_of("q0", edit(False))
        cls.q_none = cls.bam_of("qnone", edit(None))
        cls.long_ref, cls.cg, cls.plain_long = long_read_fixture(t)
        # VCFs and lists.
        cls.vcf = bgzip_index(write_file(os.path.join(t, "v.vcf"), read_text(TRUTH)))
        bed = write_file(os.path.join(t, "t.bed"), "chr1\t1000\t6000\nchr2\t500\t9000\n")
        refgene = write_file(os.path.join(t, "refGene.txt"),
                             "0\tNM_1\tchr1\t+\t1000\t6000\t1200\t5800\t2\t1000,4000,\t2500,6000,\t0\tG1\tcmpl\tcmpl"
                             "\t0,0,\n0\tNM_2\tchr2\t-\t500\t9000\t600\t8000\t1\t500,\t9000,\t0\tG2\tcmpl\tcmpl\t0,\n")
        names = write_file(os.path.join(t, "names.txt"), "".join(
            [l.split("\t")[0] + "\n" for l in recs if not l.startswith("@")][:200]))
        cls.lists = []
        for p in (bed, refgene, names):
            with open(p, "rb") as f, gzip.open(p + ".gz", "wb") as g:
                g.write(f.read())
            cls.lists.append((p, p + ".gz"))
        cls.forms = {}
        cls.forms_lock = threading.Lock()

    @classmethod
    def tearDownClass(cls):
        options_unused.ReadOptionsUnused.tearDownClass()
        super().tearDownClass()

    @classmethod
    def bam_of(cls, name, sam_text):
        sam = write_file(os.path.join(cls.tmp, name + ".sam"), sam_text)
        bam = os.path.join(cls.tmp, name + ".bam")
        sh(SAMTOOLS, "view", "-b", "-o", bam, sam)
        sh(SAMTOOLS, "index", bam)
        return bam

    @classmethod
    def form_of(cls, path, form):
        """The form of the bgzipped VCF path (made once), or None where the
        form changes nothing in it."""
        with cls.forms_lock:
            key = (path, form)
            if key not in cls.forms:
                text = ALL_FORMS[form](read_gz(path), cls.seqs)
                out = None
                if text is not None:
                    name = "form%d_%s.vcf" % (len(cls.forms), "".join(c if c.isalnum() else "_" for c in form))
                    out = bgzip_index(write_file(os.path.join(cls.tmp, name), text))
                    # A side table named after the calls goes with them.
                    if os.path.exists(path + ".stats"):
                        shutil.copy(path + ".stats", out + ".stats")
                cls.forms[key] = out
            return cls.forms[key]

    def words_of(self, algo, edit=None):
        """A function of the run's folder and inputs giving the algo's words
        (and whether they name its outputs), edited by edit."""
        def words(folder, ref, reads, side_ref):
            w, own = self.runs.words(algo, folder, side_ref or ref, reads, ref)
            if edit and getattr(edit, "with_folder", False):
                return edit(w, folder), own
            return (edit(w) if edit else w), own
        return words

    def sweep(self, family, jobs):
        """jobs: (name, algo, control inputs, variant inputs, (control
        words, variant words) as words_of gives them, compare options, what
        a failed control means: "fail" or "skip"); runs them in a pool and
        checks each variant against its control. Controls shared by several
        jobs run once; "same": a refused control is judged by the variant,
        which must end with the same status. The names of the jobs
        judged."""
        from concurrent.futures import ThreadPoolExecutor
        controls = {}
        for name, algo, control, _, (cwords, _), how, _ in jobs:
            controls.setdefault((algo, tuple(control), how.get("ckey", "")), (name, cwords))

        def tag_of(name, suffix):
            return "%s_%s_%s" % (family, "".join(c if c.isalnum() else "_" for c in name), suffix)

        def control_run(item):
            (algo, control, _), (name, cwords) = item
            return item[0], self.runs.attempt(tag_of(name, "c"), list(control), algo, words_of=cwords,
                                              side_ref=control[control.index("-r") + 1])
        with ThreadPoolExecutor(max_workers=4) as pool:
            done = dict(pool.map(control_run, controls.items()))

        def variant_run(job):
            name, algo, control, variant, (_, vwords), how, on_fail = job
            folder, out, rc, err = done[(algo, tuple(control), how.get("ckey", ""))]
            if rc != 0 and on_fail != "same":
                return job, None, err
            vfolder, _, vrc, verr = self.runs.attempt(tag_of(name, "v"), list(variant), algo, words_of=vwords,
                                                      outputs=(out,) if out else None,
                                                      side_ref=control[control.index("-r") + 1])
            if rc != 0:
                return job, ("refused", vrc, verr, rc), err
            return job, (folder, vfolder, vrc, verr), err
        with ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(variant_run, jobs))
        judged, unjudged = [], []
        for (name, algo, _, _, _, how, on_fail), r, cerr in results:
            if r is not None and r[0] == "refused":
                # The control's refusal is the data: the variant is refused too,
                # with the same status (in its own words: a file of records
                # is not one of none).
                judged.append((name, algo))
                with self.subTest(family=family, run=name):
                    self.assertEqual(r[1], r[3], "the control ended with %d (%s), the variant with %d (%s)"
                                     % (r[3], first_error(cerr), r[1], first_error(r[2])))
                continue
            if r is None:
                if on_fail == "fail":
                    with self.subTest(family=family, run=name, control=True):
                        self.fail("the control run failed: " + cerr[-3000:])
                else:
                    unjudged.append("%s (%s)" % (name, first_error(cerr)))
                continue
            judged.append((name, algo))
            folder, vfolder, vrc, verr = r
            expected = EXPECTED_FAILURES.get((how.get("form"), algo, how.get("file")),
                                             EXPECTED_FAILURES.get((how.get("form"), algo)))
            reading = STATED_READINGS.get((how.get("form"), algo, how.get("file")),
                                          STATED_READINGS.get((how.get("form"), algo)))
            replace = how.get("replace", [])
            with self.subTest(family=family, run=name):
                if vrc != 0 and how.get("refusal") and how["refusal"] in verr:
                    continue
                stated = STATED_REFUSALS.get((how.get("form"), algo))
                if vrc != 0 and stated:
                    self.assertIn(stated, verr)
                    continue
                if vrc != 0 and expected:
                    continue
                self.assertEqual(vrc, 0, verr[-3000:])
                want = run_data(folder, replace + [(folder, "OUT")], how.get("sam"))
                got = run_data(vfolder, replace + [(vfolder, "OUT")], how.get("sam"))
                if reading:
                    self.assertIn(reading, algo_help(algo))
                    self.assertNotEqual(got, want, "%s reads %s as its plain form: drop its row of STATED_READINGS"
                                        % (algo, how.get("form")))
                    continue
                if expected:
                    self.assertNotEqual(got, want, "%s reads %s as its plain form now: drop its row of "
                                        "EXPECTED_FAILURES" % (algo, how.get("form")))
                    continue
                self.assertEqual(got, want)
        print("%s: judged %d runs of %d algos: %s" % (family, len(judged), len({a for _, a in judged}),
                                                      ", ".join(sorted({a for _, a in judged}))), file=sys.stderr)
        if unjudged:
            print("%s: not judged, the option refusing the plain file: %s" % (family, "; ".join(unjudged)),
                  file=sys.stderr)
        self.assertTrue(judged, family + " judged nothing")
        return judged

    def test_reference_and_reads(self):
        """Every algo that reads reads on the soft-masked reference, reads
        without qualities, the CG tag and CRAM 3.1, with the inputs the
        table gives it beside them."""
        readers = [a for a in self.algos if self.answers.get(a) == "reads"]
        jobs = []
        for algo in readers:
            w = self.words_of(algo)
            words = (w, w)
            jobs.append(("soft-masked " + algo, algo, ["-r", REF, "-i", self.bam], ["-r", self.soft, "-i", self.bam],
                         words, {"replace": [(self.soft, "REF"), (REF, "REF")], "form": "soft-masked"}, "fail"))
            # A read without qualities adds none to a table of qualities,
            # where quality 0 would count: their control lacks those reads.
            q_control = self.q_none if algo in QUALITY_TABLES else self.q0
            jobs.append(("no qualities " + algo, algo, ["-r", REF, "-i", q_control], ["-r", REF, "-i", self.qstar],
                         words, {"refusal": NO_QUAL_REFUSAL,
                                 "replace": [(q_control, "BAM"), (self.qstar, "BAM")],
                                 "sam": lambda f: f[:10] + ["QUAL"] + f[11:], "form": "no qualities"}, "fail"))
            jobs.append(("CRAM 3.1 " + algo, algo, ["-r", REF, "-i", self.bam], ["-r", REF, "-i", self.cram], words,
                         {"replace": [(self.cram, "BAM"), (self.bam, "BAM")], "form": "CRAM 3.1",
                          "sam": lambda f: f[:11] + sorted(f[11:])}, "fail"))
            jobs.append(("CG " + algo, algo, ["-r", self.long_ref, "-i", self.plain_long],
                         ["-r", self.long_ref, "-i", self.cg], words,
                         {"replace": [(self.plain_long, "BAM"), (self.cg, "BAM")], "ckey": "long",
                          "sam": lambda f: f[:5] + [normalize_cigar(f[5])] + f[6:], "form": "CG"}, "fail"))
        jobs = [j for j in jobs if j[1] not in NOT_ON_READS.get(j[5]["form"], {})]
        judged = self.sweep("reads", jobs)
        # Every reading algo is judged on every form.
        for prefix in ("soft-masked ", "no qualities ", "CRAM 3.1 ", "CG "):
            self.assertEqual(sorted(a for n, a in judged if n.startswith(prefix)),
                             sorted(a for a in readers if a not in NOT_ON_READS.get(prefix.strip(), {})), prefix)
        self.assertGreater(len(readers), 25, readers)

    def test_vcf_and_list_options(self):
        """Each VCF an algo reads in its plain run (algo_runs' table, the
        read-option test's fixtures) in each legal form; each input option
        the algo has given a list and its gzip'd form (its VCF forms are
        test_every_vcf_input_option's)."""
        base = ["-r", REF, "-i", self.bam]
        inputs = {a: [o for o, kind in rows if kind == "input"] for a, rows in self.rows.items()}
        jobs = []
        readers = set()
        for algo in self.algos:
            plain = self.words_of(algo)
            # The VCFs of the algo's plain run.
            probe, _ = plain(os.path.join(self.tmp, "probe"), REF, [self.bam], REF)
            vcfs = sorted({w for w in probe if w.endswith(".vcf.gz") and os.path.exists(w)})
            if vcfs or inputs.get(algo):
                readers.add(algo)
            for v in vcfs:
                for form in vcf_forms.FORMS:
                    legal = self.form_of(v, form)
                    if not legal:
                        continue
                    swap = (lambda v, legal: lambda w: [legal if x == v else x for x in w])(v, legal)
                    jobs.append(("%s %s %s" % (form, algo, os.path.basename(v)), algo, base, base,
                                 (plain, self.words_of(algo, swap)),
                                 {"replace": [(legal, "VCF"), (v, "VCF")], "form": form,
                                  "file": os.path.basename(v)}, "fail"))
            if algo in self.no_reads_cases:
                continue
            for opt in inputs.get(algo, []):
                given = lambda value, opt=opt: lambda w: set_option(w, opt, value)
                for plain_list, zipped in self.lists:
                    jobs.append(("gzip %s %s %s" % (os.path.basename(plain_list), algo, opt), algo, base, base,
                                 (self.words_of(algo, given(plain_list)), self.words_of(algo, given(zipped))),
                                 {"replace": [(zipped, "LIST"), (plain_list, "LIST")],
                                  "ckey": opt + " " + plain_list}, "skip"))
        judged = self.sweep("side", jobs)
        names = [n for n, _ in judged]
        # Every listed algo that reads a VCF in its plain run or has an input
        # option reads a VCF form here, or in the option sweep (an option that
        # reads a VCF), or is named with its reason.
        side_judged = {a for _, a in judged}
        swept = {a for a, opts in inputs.items() for o in opts if (a, o) not in NOT_A_VCF and (a, o) not in ANY_TEXT}
        self.assertEqual(sorted(readers - side_judged - swept), sorted(NO_VCF_READ))
        print("side: no VCF or input option: " + ", ".join(sorted(set(self.algos) - readers)), file=sys.stderr)
        # An algo that reads no reads is judged here or nowhere.
        self.assertEqual(sorted(a for a in self.algos if self.answers.get(a) != "reads" and a not in side_judged),
                         [])
        self.assertGreater(len(readers), 25, readers)
        self.assertGreater(len([n for n in names if n.startswith("gzip")]), 3, names)
        for name in ("gvcf CollectVCMetrics truth.vcf.gz", "haploid VariantEvaluator truth.vcf.gz",
                     "gzip refGene.txt CoverageMetrics --gene_list", "sample before VariantPhaser calls.vcf.gz",
                     "sample after Convelder A.g.vcf.gz", "all sites TNModelApply calls.vcf.gz"):
            self.assertIn(name, names)

    def caller_vcfs(self):
        """{caller: (gVCF, its plain VCF)} of the toolkit's callers
        (bcftools: the any-other allele trimmed, reference blocks
        dropped), and bcftools' all-sites file with its variants."""
        out = {}
        for caller in GVCF_CALLERS:
            g = os.path.join(self.tmp, caller + ".g.vcf.gz")
            rc, err = run(DRIVER, ["-r", REF, "-i", self.bam, "--algo", caller, "--emit_mode", "gvcf", g])
            self.assertEqual(rc, 0, err)
            self.assertIn("<NON_REF>", read_gz(g))
            trimmed = sh(BCFTOOLS, "view", "--no-version", "-I", "-a", g)
            plain = os.path.join(self.tmp, caller + ".plain.vcf.gz")
            with open(plain, "wb") as f:
                f.write(sh(BCFTOOLS, "view", "--no-version", "-Oz", "-e", 'ALT="."', "-", stdin=trimmed))
            sh(TABIX, "-f", "-p", "vcf", plain)
            self.assertTrue(sh(BCFTOOLS, "view", "-H", plain))
            out[caller] = (g, plain)
        # bcftools' own all-sites file (call -m without -v: ALT "." at every
        # site it calls no variant) beside its variants.
        pileup = subprocess.run([BCFTOOLS, "mpileup", "-f", REF, "-a", "AD,DP", self.bam],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True).stdout
        mono = os.path.join(self.tmp, "allsites.vcf.gz")
        with open(mono, "wb") as f:
            f.write(sh(BCFTOOLS, "call", "-m", "-Oz", "-", stdin=pileup))
        sh(TABIX, "-f", "-p", "vcf", mono)
        called = os.path.join(self.tmp, "allsites.variants.vcf.gz")
        sh(BCFTOOLS, "view", "--no-version", "-Oz", "-o", called, "-e", 'ALT="."', mono)
        sh(TABIX, "-f", "-p", "vcf", called)
        self.assertIn("\t.\t", sh(BCFTOOLS, "view", "-H", mono).decode())
        self.assertTrue(sh(BCFTOOLS, "view", "-H", called))
        out[ALL_SITES_CALLER] = (mono, called)
        return out

    def test_every_vcf_input_option(self):
        """Every input option of every algo (the option tables' rows of kind
        input) given a VCF: the one its algo's run gives it here, else the
        truth calls of a small region around the reads. Each reads every
        form of the allele model (reference blocks and the any-other allele
        last, both spellings; the any-other allele first; "*" beside an
        allele; all-sites records; records of "*" alone), on records with
        their PL as callers write them, as the plain file; each file of no
        allele (blocks, all-sites records, "*" alone) as the file's header
        alone; each of the toolkit's callers' gVCFs as its VCF, and
        bcftools' all-sites file as its variants. A control that fails
        fails, unless NOT_A_VCF says what the option reads instead (and the
        option then refuses a VCF) or CALLER_VCF_NOT_READ why a caller's
        calls are not its input; OPTION_FIXTURES gives the runs of the
        options their algo's plain run does not read."""
        from concurrent.futures import ThreadPoolExecutor
        inputs = {a: [o for o, kind in rows if kind == "input"] for a, rows in self.rows.items()}
        small = self.small_vcf()
        callers = self.caller_vcfs()
        jobs, probes, options = [], [], []
        for algo in sorted(inputs):
            reads = self.answers.get(algo) == "reads" and algo not in self.no_reads_cases
            region = reads and algo not in WHOLE_RUNS
            base = ["-r", REF, "-i", self.bam] + (["--interval", OPTION_REGION] if region else [])
            shorts = short_names(algo)
            plain_words = self.words_of(algo)
            probe, _ = plain_words(os.path.join(self.tmp, "probe"), REF, [self.bam], REF)
            for opt in inputs[algo]:
                fixture = OPTION_FIXTURES.get((algo, opt))

                def given(value, opt=opt, fixture=fixture, shorts=shorts):
                    def edit(w, folder):
                        return set_option(fixture(self, folder) if fixture else w, opt, value, shorts.get(opt))
                    edit.with_folder = True
                    return edit
                if (algo, opt) in ANY_TEXT:
                    continue
                if (algo, opt) in NOT_A_VCF:
                    probes.append((algo, opt, base, self.words_of(algo, given(small))))
                    continue
                options.append((algo, opt))
                own = option_value(fixture(self, os.path.join(self.tmp, "probe")) if fixture else probe, opt,
                                   shorts.get(opt))
                plain = own if own and own.endswith(".vcf.gz") else small
                # The algo's own file has its forms judged by test_vcf_and_list_options.
                forms = () if plain == own else vcf_forms.ALLELE_FORMS
                variants = [(form, self.form_of(plain, form), plain, "fail") for form in forms]
                if (algo, opt) in OTHER_RULES:
                    self.assertIn(OTHER_RULES[(algo, opt)], algo_help(algo))
                else:
                    header = self.form_of(plain, "header only")
                    variants += [(form, self.form_of(plain, form), header, "same")
                                 for form in vcf_forms.NO_ALLELE_FILES]
                    for caller, (g, caller_plain) in sorted(callers.items()):
                        if (algo, opt) not in CALLER_VCF_NOT_READ:
                            variants.append(("%s gVCF" % caller if caller != ALL_SITES_CALLER else caller, g,
                                             caller_plain, "fail"))
                for form, legal, control, on_fail in variants:
                    if not legal:
                        continue
                    jobs.append(("%s %s %s" % (form, algo, opt), algo, base, base,
                                 (self.words_of(algo, given(control)), self.words_of(algo, given(legal))),
                                 {"replace": [(legal, "VCF"), (control, "VCF")], "form": form,
                                  "ckey": opt + " " + control}, on_fail))
        judged = self.sweep("options", jobs)

        # An option named as reading no VCF refuses one.
        def probe_run(p):
            algo, opt, base, words = p
            folder, _, rc, err = self.runs.attempt("probe_%s_%s" % (algo, opt.strip("-")), list(base), algo,
                                                   words_of=words, side_ref=REF)
            return algo, opt, rc, err
        with ThreadPoolExecutor(max_workers=4) as pool:
            for algo, opt, rc, err in pool.map(probe_run, probes):
                with self.subTest(family="options", probe="%s %s" % (algo, opt)):
                    self.assertNotEqual(rc, 0, "%s %s reads a VCF: drop its row of NOT_A_VCF" % (algo, opt))
        # Every option is judged on every form, and on the callers' gVCFs
        # unless its row says why not.
        names = {n for n, _ in judged}
        for algo, opt in options:
            if (algo, opt) in OTHER_RULES:
                continue
            for form in vcf_forms.NO_ALLELE_FILES:
                self.assertIn("%s %s %s" % (form, algo, opt), names)
            if (algo, opt) not in CALLER_VCF_NOT_READ:
                for caller in GVCF_CALLERS:
                    self.assertIn("%s gVCF %s %s" % (caller, algo, opt), names)
                self.assertIn("%s %s %s" % (ALL_SITES_CALLER, algo, opt), names)
        for key in list(NOT_A_VCF) + list(ANY_TEXT) + list(CALLER_VCF_NOT_READ) + list(OTHER_RULES) + \
                list(OPTION_FIXTURES):
            self.assertIn(key[1], inputs.get(key[0], []), "%s %s: no such input row" % key)
        print("options: %d VCF input options of %d algos, %d runs; %d options read no VCF"
              % (len(options), len({a for a, _ in options}), len(jobs), len(probes)), file=sys.stderr)
        self.assertGreater(len(options), 40, options)

    def longread_labelling(self, folder):
        """LongReadSV's labelling stage (99) over the candidates stages 0
        and 1 find in the reads, copied into folder, where the stage writes
        its tables beside them; the truth VCF is the option's."""
        with self.forms_lock:
            if not getattr(self, "candidates", None):
                sig, cand = os.path.join(self.tmp, "lr.sig"), os.path.join(self.tmp, "lr.cand")
                for stage in (["--stage", "0", "--signature", sig], ["--stage", "1", "--signature", sig,
                                                                      "--candidate", cand]):
                    rc, err = run(DRIVER, ["-r", REF, "-i", self.bam, "--algo", "LongReadSV"] + stage +
                                  [os.path.join(self.tmp, "lr.vcf")])
                    self.assertEqual(rc, 0, err)
                bed = write_file(os.path.join(self.tmp, "lr.bed"), "".join(
                    "%s\t0\t%d\n" % c for c in algo_runs.read_fasta_lengths(REF)))
                type(self).candidates = (cand, bed)
        cand, bed = self.candidates
        os.makedirs(folder, exist_ok=True)
        mine = shutil.copy(cand, os.path.join(folder, "cand.txt"))
        return ["--algo", "LongReadSV", "--stage", "99", "--candidate", mine, "--truth_bed", bed,
                os.path.join(folder, "sv.vcf")]

    def dna_truth_training(self, folder):
        """DNAModelTrain over the read-option test's calls and a truth of
        them: two sample columns, the truth's genotype (the calls' own
        LABEL) and BD, every call a true positive."""
        unused = options_unused.ReadOptionsUnused
        with self.forms_lock:
            if not getattr(self, "dna_truth", None):
                head, body = vcf_forms.split(read_gz(unused.dna_labelled))
                head = [l for l in head if not l.startswith("#CHROM")] + [
                    '##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">',
                    "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", "TRUTH",
                               "QUERY"])]
                rows = []
                for l in body:
                    f = l.split("\t")
                    label = dict(zip(f[8].split(":"), f[9].split(":"))).get("LABEL", ".")
                    rows.append("\t".join(f[:8] + ["GT:BD", label + ":.", ".:TP"]))
                type(self).dna_truth = bgzip_index(write_file(os.path.join(self.tmp, "dna_truth.vcf"),
                                                              vcf_forms.join(head, rows)))
        return ["--algo", "DNAModelTrain", "-v", unused.dna_calls, "-t", self.dna_truth, "-m", unused.dna_stencil,
                "-h", unused.dna_hyper, "--holdout", "chr2", os.path.join(folder, "dna.model")]

    def small_vcf(self):
        """The truth calls of OPTION_REGION: a few records around the reads."""
        contig, span = OPTION_REGION.split(":")
        lo, hi = (int(x) for x in span.split("-"))
        lines = read_text(TRUTH).splitlines()
        keep = [l for l in lines if l.startswith("#") or (l.split("\t")[0] == contig and
                                                           lo <= int(l.split("\t")[1]) <= hi)]
        return bgzip_index(write_file(os.path.join(self.tmp, "small.vcf"), "\n".join(keep) + "\n"))


# The callers that write gVCFs.
GVCF_CALLERS = ("Vuzizavazi", "Kestrane")
# bcftools call's all-sites file, judged against its variants.
ALL_SITES_CALLER = "bcftools all-sites"
# The option sweep's runs of an algo that reads reads: the truth calls
# there (the hom T>C at 301, SNPs at 1075 and 2476, deletions at 3238 and
# 4054) and the reads around them.
OPTION_REGION = "chr1:1-5000"
# Algos of reads the option sweep runs over the whole genome: they refuse
# --interval, or their reads for it lie elsewhere.
WHOLE_RUNS = {
    "ContaminationAssessment": "its population sites need the depth of every contig",
    "Dedup": "it refuses --interval",
    "Realigner": "it refuses --interval",
    "RepeatModel": "the reads that stutter over a repeat lie on the second contig",
}
# Input options that read no VCF, and what they read: each is given the
# truth calls once and must refuse them.
NOT_A_VCF = {
    ("ApplyVarCal", "--tranches_file"): "VarCal's tranches table",
    ("CNV", "--coverage"): "coverage tables",
    ("CNV", "--pon"): "an HDF5 panel of normals",
    ("CNV", "--target"): "a target BED with names",
    ("CNVModelApply", "--model"): "a model file",
    ("CNVModelTrain", "--model"): "a model stencil",
    ("CNVModelTrain", "--param"): "a JSON parameter file",
    ("CNVModelTrain", "--hyper_param"): "a JSON hyperparameter file",
    ("Convelder", "--split_by_sample"): "a table of sample groups",
    ("CoverageMetrics", "--gene_list"): "a refGene table",
    ("DNAModelApply", "--model"): "a model file",
    ("DNAModelTrain", "--model"): "a model stencil",
    ("DNAModelTrain", "--param"): "a JSON parameter file",
    ("DNAModelTrain", "--hyper_param"): "a JSON hyperparameter file",
    ("Dedup", "--score_info"): "LocusCollector's score table",
    ("GeneEditEvaluator", "--target_list"): "named targets",
    ("HsMetricAlgo", "--baits_list"): "a Picard interval list",
    ("HsMetricAlgo", "--targets_list"): "a Picard interval list",
    ("HybridStage2", "--hap_bed"): "a BED of haplotype regions",
    ("KestraneHP", "--model"): "a model bundle",
    ("KestraneHP", "--model_param"): "a JSON parameter file",
    ("KestraneHP", "--pcr_indel_model"): "a PCR indel model table",
    ("KestraneHP", "--repeat_model"): "a repeat model table",
    ("LongReadSV", "--model"): "a model file",
    ("LongReadSV", "--train_param"): "a JSON parameter file",
    ("LongReadSV", "--truth_bed"): "a BED of confident regions",
    ("Mirrowen", "--target"): "a BED or Picard target list",
    ("Pardune", "--trim_primer"): "a primer BED",
    ("QualCal", "--after"): "a recalibration table",
    ("QualCal", "--before"): "a recalibration table",
    ("QualCal", "--qcal"): "a recalibration table",
    ("ROdoriro", "--contamination"): "a contamination table",
    ("ROdoriro", "--input_stats"): "the caller's statistics table",
    ("ROdoriro", "--orientation_priors"): "an orientation prior table",
    ("ROdoriro", "--tumor_segments"): "a segmentation table",
    ("TNModelApply", "--model"): "a model file",
    ("TNModelTrain", "--model"): "a model stencil",
    ("TNModelTrain", "--param"): "a JSON parameter file",
    ("TNModelTrain", "--hyper_param"): "a JSON hyperparameter file",
    ("TNcnv", "--cnv"): "CNV's segment file",
    ("TNcnv", "--tan_normal"): "CNV's tangent normal table",
    ("TNcnv", "--tumor_het"): "a tumor pileup table",
}
# Input options of a list any text is (a VCF's lines are names no read has):
# no VCF read, none refused.
ANY_TEXT = {
    ("Dedup", "--dup_read_name"): "a list of read names",
}
# VCF input options the callers' calls are no input of, and why.
CALLER_VCF_NOT_READ = {
    ("ApplyVarCal", "--recal"): "it reads VarCal's own recalibration records",
    ("ApplyVarCal", "--vcf"): "it reads the calls VarCal's recalibration file was made of",
    ("CNVModelApply", "--vcf"): "its model scores copy-number segments",
    ("CNVModelTrain", "--vcf"): "its model learns copy-number segments",
    ("ContaminationAssessment", "--pop_vcf"): "it reads population sites with their frequencies",
    ("ContaminationModel", "--vcf"): "it reads population sites with their frequencies",
    ("DNAModelApply", "--vcf"): "it scores the calls of the model's caller, whose header names the model",
    ("DNAModelTrain", "--vcf"): "it learns from labelled calls",
    ("ROdoriro", "--vcf"): "it filters a tumor/normal caller's calls",
    ("TNModelApply", "--vcf"): "it scores a tumor/normal caller's calls",
    ("TNModelTrain", "--vcf"): "it learns from a tumor/normal caller's calls",
    ("VarCal", "--vcf"): "a region's calls are too few to train its mixture on",
    ("VarCal", "--resource"): "a region's calls label too few sites to train its mixture on",
    ("DNAModelTrain", "--truth"): "its truth holds a comparison's two columns, its decision of each call among them",
    ("TNModelTrain", "--truth"): "another caller's calls label too few of the -v calls to train on",
}
# Options that read more in a record than its alleles, as their help says:
# (algo, option): the help's words. Their files of no allele and their
# callers' gVCFs are other data than the plain file.
OTHER_RULES = {
    ("Convelder", "--vcf"): "its reference blocks are its sample's calls",
    ("Realigner", "--interval_list"): "every record's span, reference blocks included",
}
# Options whose algo's plain run does not read them: the run that does,
# given the run's folder.
OPTION_FIXTURES = {
    ("LongReadSV", "--truth_vcf"): lambda t, folder: t.longread_labelling(folder),
    ("DNAModelTrain", "--truth"): lambda t, folder: t.dna_truth_training(folder),
}
# Tables of base qualities, to which a read without qualities adds nothing.
QUALITY_TABLES = ("MeanQualityByCycle", "QualDistribution")
# Reads forms an algo is not judged on, and why: {form: {algo: reason}}.
NOT_ON_READS = {form: {} for form in ("soft-masked", "no qualities", "CRAM 3.1", "CG")}
for _algo in ("ContaminationAssessment", "ContaminationModel"):
    NOT_ON_READS["CG"][_algo] = ("the CG fixture's one long read and 40 short ones give no population site the "
                                 "depth its filters ask")
# Listed algos that read no VCF in any run here, and why.
NO_VCF_READ = {
    "CNV": "its inputs are a target BED with names, a panel of normals or coverage tables: no VCF, none of the lists",
    "GeneEditEvaluator": "its --target_list takes named targets, none of the lists here",
}


def first_error(err):
    lines = [l for l in err.splitlines() if l and not l.startswith(("cmdline:", "progress ")) and ":" in l
             and not l.startswith((" ", "sw version", "os version", "threads:", "algo:"))]
    return lines[0][:160] if lines else "no message"
def long_read_fixture(folder):
    """A reference of its own and two BAMs of one read of 70000 CIGAR
    operations (1=1X alternating; htslib keeps it in CG) among 40 short
    ones and the stutter reads of a repeat: (reference, the CG form, the
    plain one-operation form)."""
    import random
    rng = random.Random(198)
    length, n = 80000, 70000
    seq = "".join(rng.choice("ACGT") for _ in range(length))
    # A repeat past the long read, for RepeatModel's stutter reads.
    seq = seq[:76000] + "C" + "A" * 8 + "C" + seq[76010:]
    ref = write_fasta_file(os.path.join(folder, "long.fa"), "c1", seq)
    other = {"A": "C", "C": "G", "G": "T", "T": "A"}
    bases = "".join(seq[1000 + i] if i % 2 == 0 else other[seq[1000 + i]] for i in range(n))
    eqx = "".join("1=" if i % 2 == 0 else "1X" for i in range(n))
    head = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:%d\n@RG\tID:g\tSM:%s\n" % (length, SAMPLE)
    tail = "".join("r%d\t0\tc1\t%d\t60\t100M\t*\t0\t0\t%s\t%s\tRG:Z:g\n"
                   % (i, 3001 + 37 * i, seq[3000 + 37 * i:3100 + 37 * i], "I" * 100) for i in range(40))
    tail += algo_runs.stutter_reads(seq, "c1", "g", after=72000)
    long_rec = "long\t0\tc1\t1001\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:g\n"
    out = []
    for name, cigar in (("cg", eqx), ("plain_long", "%dM" % n)):
        sam = write_file(os.path.join(folder, name + ".sam"), head + long_rec % (cigar, bases, "I" * n) + tail)
        bam = os.path.join(folder, name + ".bam")
        sh(SAMTOOLS, "sort", "-o", bam, sam)
        sh(SAMTOOLS, "index", bam)
        out.append(bam)
    with gzip.open(out[0]) as f:
        assert b"CGBI" in f.read(), "htslib keeps the long CIGAR in CG"
    return ref, out[0], out[1]


def write_fasta_file(path, name, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
    sh(SAMTOOLS, "faidx", path)
    return path


if __name__ == "__main__":
    unittest.main()
