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
import shutil
import subprocess
import unittest

from e2e_util import (BCFTOOLS, BGZIP, DRIVER, SAMTOOLS, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase,
                      need, run, write_file)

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

    def outputs(self, tag, args, algos):
        """Runs each algo of algos (name, output) on args; the data of each."""
        got = {}
        for algo, out in algos:
            path = self.path(tag + "_" + out)
            rc, err = self.drive(list(args) + ["--algo", algo, path])
            self.assertEqual(rc, 0, err)
            got[algo] = data(path)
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

    # ---- refusals that say what to do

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


if __name__ == "__main__":
    unittest.main()
