"""The joint genotyper's command line and header merge, end to end: small
gVCFs written here (each accepted by bcftools view first), the merged header
read back by bcftools with an empty stderr, sample columns equal to those of
bcftools merge, the same header for 1 and 8 threads, every option and input
error, and --merge against bcftools concat."""
import gzip
import os
import subprocess
import unittest

import e2e_util
from convelder_cohort import ref_bases
from e2e_util import BCFTOOLS, DRIVER, TESTDATA, ScratchTestCase, need, run, run_tool

BGZIP = __import__("shutil").which("bgzip")
TABIX = __import__("shutil").which("tabix")


def gvcf_text(samples, records, gvcf=True, model=False, contigs=(("chr1", 20000), ("chr2", 15000), ("chr3", 13502))):
    h = ["##fileformat=VCFv4.2"]
    if gvcf:
        h.append("##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">")
        h.append("##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)")
        h.append("##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)")
    h.append("##FILTER=<ID=LowQual,Description=\"Low quality\">")
    h.append("##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">")
    h.append("##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">")
    h.append("##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">")
    h.append("##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">")
    h.append("##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">")
    if model:
        h.append("##QuorvaneModelID=test-model")
        h.append("##FORMAT=<ID=ML,Number=G,Type=Integer,Description=\"Model likelihoods\">")
    for c, n in contigs:
        h.append("##contig=<ID=%s,length=%d>" % (c, n))
    h.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT"] + list(samples)))
    return "\n".join(h + records) + "\n"


@need(DRIVER and os.path.exists(DRIVER), "the driver")
@need(BCFTOOLS and BGZIP and TABIX, "bcftools, bgzip and tabix")
class ConvelderTest(ScratchTestCase):
    scratch_prefix = "convelder_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ref = ref_bases()
        cls.ref = os.path.join(TESTDATA, "ref.fa")

        def block(c, pos, end, gts):
            return "%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:GQ:PL\t%s" % (
                c, pos, ref[c][pos - 1] if c in ref else "A", end, "\t".join("%s:40:0,40,400" % g for g in gts))

        def snp(c, pos, gts):
            b = ref[c][pos - 1]
            alt = "A" if b != "A" else "C"
            # One PL value per genotype of the sample's ploidy over three alleles.
            pls = {1: "50,0,90", 2: "50,0,60,90,90,90", 3: "50,0,60,70,90,90,90,90,90,90"}
            return "%s\t%d\t.\t%s\t%s,<NON_REF>\t50\t.\tDP=10\tGT:GQ:PL\t%s" % (
                c, pos, b, alt, "\t".join("%s:50:%s" % (g, pls[len(g.replace("|", "/").split("/"))]) for g in gts))

        cls.inputs = {}

        def make(name, samples, records, **kw):
            path = os.path.join(cls.tmp, name + ".g.vcf")
            with open(path, "w") as f:
                f.write(gvcf_text(samples, records, **kw))
            subprocess.run([BGZIP, "-f", path], check=True)
            subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
            # Every fixture is a VCF that bcftools reads.
            check = run_tool(BCFTOOLS, "view", path + ".gz")
            assert check.returncode == 0 and check.stderr == b"", (name, check.stderr)
            cls.inputs[name] = path + ".gz"

        make("a", ["S1"], [block("chr1", 1, 99, ["0/0"]), snp("chr1", 100, ["0/1"]), block("chr1", 101, 500, ["0/0"])])
        make("b", ["S2", "S3"], [block("chr1", 1, 99, ["0|0", "0"]), snp("chr1", 100, ["1|0", "1"]),
                                 block("chr2", 1, 300, ["0|0", "0"])])
        make("tri", ["S4"], [snp("chr1", 100, ["0/0/1"])])
        make("dup", ["S1"], [block("chr1", 1, 99, ["0/0"])])
        make("plain", ["S5"], [snp("chr1", 100, ["0/1"])], gvcf=False)
        make("model", ["S6"], [block("chr1", 1, 99, ["0/0"])], model=True)
        make("model2", ["S7"], [block("chr1", 1, 99, ["0/0"])], model=True)
        make("alien", ["S8"], [block("chrX", 1, 99, ["0/0"])], contigs=(("chrX", 5000),))

    def convelder(self, algo_args, driver_args=None, threads=1, stdin=None):
        args = ["-t", str(threads)] + (["-r", self.ref] if driver_args is None else driver_args)
        p = subprocess.run([DRIVER] + args + ["--algo", "Convelder"] + algo_args, capture_output=True, text=True,
                           input=stdin, timeout=300)
        return p.returncode, p.stderr

    def header_body(self, path):
        """The header without the lines that name the run."""
        h = run_tool(BCFTOOLS, "view", "-h", path)
        self.assertEqual(h.returncode, 0, h.stderr)
        self.assertEqual(h.stderr.decode(), "")
        return [l for l in h.stdout.decode().splitlines()
                if not l.startswith(("##QuorvaneCommandLine", "##bcftools", "##fileDate", "##source"))]

    def test_merged_header_and_samples(self):
        for name, args in (("options", ["-v", self.inputs["a"], "-v", self.inputs["b"]]),
                           ("positional", [])):
            with self.subTest(inputs=name):
                out = self.path("merged_%s.vcf.gz" % name)
                extra = [self.inputs["a"], self.inputs["b"]] if name == "positional" else []
                rc, err = self.convelder(args + [out] + extra)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(out + ".tbi"))
                # The one variant site of the inputs is genotyped.
                recs = run_tool(BCFTOOLS, "view", "-H", out).stdout.decode().splitlines()
                self.assertEqual([r.split("\t")[:2] for r in recs], [["chr1", "100"]])
                ours = run_tool(BCFTOOLS, "query", "-l", out).stdout.decode().split()
                merged = self.path("bcf_merge.vcf")
                run_tool(BCFTOOLS, "merge", "-o", merged, self.inputs["a"], self.inputs["b"], check=True)
                self.assertEqual(ours, run_tool(BCFTOOLS, "query", "-l", merged).stdout.decode().split())
                body = self.header_body(out)
                self.assertFalse(any(l.startswith("##GVCFBlock") for l in body), body)
                self.assertFalse(any("ID=NON_REF" in l or "ID=END," in l for l in body), body)
        # The same merged header with 8 threads (parallel range reading).
        one, eight = self.path("t1.vcf.gz"), self.path("t8.vcf.gz")
        inputs = ["-v", self.inputs["a"], "-v", self.inputs["b"], "-v", self.inputs["tri"]]
        self.assertEqual(self.convelder(inputs + [one])[0], 0)
        self.assertEqual(self.convelder(inputs + [eight], threads=8)[0], 0)
        self.assertEqual(self.header_body(one), self.header_body(eight))
        self.assertEqual(run_tool(BCFTOOLS, "query", "-l", eight).stdout.decode().split(), ["S1", "S2", "S3", "S4"])

    def test_inputs_from_standard_input(self):
        out = self.path("stdin.vcf.gz")
        rc, err = self.convelder([out, "-"], stdin="%s\n%s\r\n" % (self.inputs["a"], self.inputs["b"]))
        self.assertEqual(rc, 0, err)
        self.assertEqual(run_tool(BCFTOOLS, "query", "-l", out).stdout.decode().split(), ["S1", "S2", "S3"])
        rc, err = self.convelder([self.path("empty.vcf.gz"), "-"], stdin="")
        self.assertNotEqual(rc, 0)
        self.assertIn("Convelder: missing input vcf files", err)
        # A name longer than any line may be is refused, not read on.
        rc, err = self.convelder([self.path("long.vcf.gz"), "-"],
                                 stdin="%s\n%s\n" % (self.inputs["a"], "x" * (16 << 20)))
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to read standard input: line 2 is longer than 16777215 bytes", err)
        self.assertFalse(os.path.exists(self.path("long.vcf.gz")))

    def test_duplicate_samples(self):
        out = self.path("dup.vcf.gz")
        rc, err = self.convelder(["-v", self.inputs["a"], "-v", self.inputs["dup"], out])
        self.assertNotEqual(rc, 0)
        self.assertIn("Convelder: sample name S1 in %s is a duplicate" % self.inputs["a"], err)
        self.assertIn("Convelder: sample name S1 in %s is a duplicate" % self.inputs["dup"], err)
        self.assertIn("Convelder: Duplicate sample names", err)
        self.assertFalse(os.path.exists(out))
        rc, err = self.convelder(["--uniquify_samples", "-v", self.inputs["a"], "-v", self.inputs["dup"], out])
        self.assertEqual(rc, 0, err)
        names = run_tool(BCFTOOLS, "query", "-l", out).stdout.decode().split()
        self.assertEqual(len(set(names)), 2, names)
        # The same file twice: one warning, then the names collide.
        rc, err = self.convelder(["-v", self.inputs["a"], "-v", self.inputs["a"], self.path("twice.vcf.gz")])
        self.assertEqual(err.count("Warning: Convelder: input file %s specified more than once" % self.inputs["a"]), 1)
        self.assertIn("Duplicate sample names", err)

    def test_errors(self):
        a = self.inputs["a"]
        out = self.path("err.vcf.gz")
        with gzip.open(a, "rt") as fh:
            lines = fh.read().splitlines()
        body = [i for i, l in enumerate(lines) if not l.startswith("#")]
        nosample = e2e_util.indexed_vcf(self.path("nosample.g.vcf"), "\n".join(
            l if l.startswith("##") else "\t".join(l.split("\t")[:8]) for l in lines) + "\n")
        cut = list(lines)
        cut[body[0]] = "\t".join(cut[body[0]].split("\t")[:7])
        cut_pos = cut[body[0]].split("\t")[:2]
        short = e2e_util.indexed_vcf(self.path("short.g.vcf"), "\n".join(cut) + "\n")
        rows = [
            ("unknown emit mode", ["--emit_mode", "gvcf", "-v", a, out], None,
             "Convelder: --emit_mode value gvcf is not one of variant, confident, all"),
            ("unknown genotype model", ["--genotype_model", "x", "-v", a, out], None,
             "Convelder: --genotype_model value x is not one of coalescent, multinomial"),
            ("negative max_alt_alleles", ["--max_alt_alleles", "-1", "-v", a, out], None,
             "Convelder: --max_alt_alleles value -1 is not in [0, 1000]"),
            ("max_alt_alleles not a number", ["--max_alt_alleles", "abc", "-v", a, out], None,
             ": invalid max_alt_alleles abc"),
            ("split with io threads", ["--io_threads", "1", "--split_by_sample", self.path("nosuch.conf"),
                                       "-v", a, out], None, None),
            ("missing reference", ["-v", a, out], [], "Convelder: Missing reference"),
            ("no inputs", [out], None, "Convelder: missing input vcf files"),
            ("no output", ["-v", a], None, "Convelder: missing output file"),
            ("unknown option", ["--nope", "-v", a, out], None, "Convelder: unknown option"),
            ("not a gVCF", ["-v", self.inputs["plain"], out], None,
             "Input file %s is not a gvcf file" % self.inputs["plain"]),
            ("mixed input types", ["-v", a, "-v", self.inputs["model"], out], None,
             "Convelder: Mixed input file types"),
            ("no sample column", ["-v", nosample, out], None, "Input file %s has no sample column" % nosample),
            ("record cut short", ["-v", short, out], None,
             "Convelder: record at %s:%s of %s is cut short" % (cut_pos[0], cut_pos[1], short)),
            ("contigs unlike the reference", ["-v", self.inputs["alien"], out], None,
             "Convelder: Incompatible input file %s: contig chrX is not in the reference" % self.inputs["alien"]),
            # Values read whole: text is refused with its place and file, never read as 0.
            ("GQ not a number", ["-v", self.edited("gq", "0/1:50:50,0,60", "0/1:xyz:50,0,60"), out], None,
             'Invalid FORMAT GQ value "xyz" of sample S1 at chr1:100 of ' + self.path("edited_gq.g.vcf.gz")),
            ("DP not a number", ["-v", self.edited("dp", "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                   "GT:GQ:PL:DP\t0/1:50:50,0,60,90,90,90:abc"), out], None,
             'Invalid FORMAT DP value "abc" of sample S1 at chr1:100 of ' + self.path("edited_dp.g.vcf.gz")),
            # Emit mode all reads the blocks and INFO of every record.
            ("MIN_DP not a number", ["--emit_mode", "all", "-v", self.edited("mindp", "END=99\tGT:GQ:PL\t0/0:40:0,40,400",
                                                       "END=99\tGT:GQ:PL:MIN_DP\t0/0:40:0,40,400:1e3"), out], None,
             'Invalid FORMAT MIN_DP value "1e3" of sample S1 at chr1:1 of ' + self.path("edited_mindp.g.vcf.gz")),
            ("PL value not a number", ["-v", self.edited("pl", "0/1:50:50,0,60,90", "0/1:50:50,0,6x,90"), out], None,
             'Invalid FORMAT PL value "6x" of sample S1 at chr1:100 of ' + self.path("edited_pl.g.vcf.gz")),
            ("ML value not a number", ["--emit_mode", "all", "-v", self.edited("ml", "END=99\tGT:GQ:PL\t0/0:40:0,40,400",
                                                         "END=99\tGT:GQ:PL:ML\t0/0:40:0,40,400:0.9,0.0x,0.1",
                                                         source="model"), out], None,
             'Invalid FORMAT ML value "0.0x" of sample S6 at chr1:1 of ' + self.path("edited_ml.g.vcf.gz")),
            ("INFO DP not a number", ["--emit_mode", "all", "-v", self.edited("infodp", "DP=10", "DP=10q"), out], None,
             'Invalid INFO DP value "10q" at chr1:100 of ' + self.path("edited_infodp.g.vcf.gz")),
            ("AD value not a number", ["-v", self.edited("ad", "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                         "GT:GQ:PL:AD\t0/1:50:50,0,60,90,90,90:5,x,0"), out], None,
             'Invalid FORMAT AD value "x" of sample S1 at chr1:100 of ' + self.path("edited_ad.g.vcf.gz")),
            ("AD of two values for three alleles", ["-v", self.edited("ad2", "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                                      "GT:GQ:PL:AD\t0/1:50:50,0,60,90,90,90:5,1"),
                                                    out], None,
             "Inconsistent AD length at chr1:100 for sample S1 of " + self.path("edited_ad2.g.vcf.gz")),
            ("SAC value not a number", ["-v", self.edited("sac", "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                          "GT:GQ:PL:SAC\t0/1:50:50,0,60,90,90,90:5,1,x,0,0,0"),
                                        out], None,
             'Invalid FORMAT SAC value "x" of sample S1 at chr1:100 of ' + self.path("edited_sac.g.vcf.gz")),
            ("SB value not a count", ["-v", self.edited("sb", "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                        "GT:GQ:PL:SB\t0/1:50:50,0,60,90,90,90:12x,1,2,3"), out], None,
             'Invalid FORMAT SB value "12x" of sample S1 at chr1:100 of ' + self.path("edited_sb.g.vcf.gz")),
            ("SB of three counts", ["-v", self.edited("sb3", "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                      "GT:GQ:PL:SB\t0/1:50:50,0,60,90,90,90:12,1,2"), out], None,
             "Inconsistent SB length at chr1:100 for sample S1 of " + self.path("edited_sb3.g.vcf.gz")),
        ] + [
            # A count is never negative.
            ("%s negative" % key, ["-v", self.edited("neg" + key, "GT:GQ:PL\t0/1:50:50,0,60,90,90,90",
                                                       "GT:GQ:PL:%s\t0/1:50:50,0,60,90,90,90:%s" % (key, value)),
                                   out], None,
             'Negative FORMAT %s count "%s" of sample S1 at chr1:100 of %s'
             % (key, bad, self.path("edited_neg%s.g.vcf.gz" % key)))
            for key, value, bad in [("AD", "14,-1,0", "-1"), ("DP", "-5", "-5"), ("SB", "1,2,-3,4", "-3"),
                                    ("SAC", "5,1,-1,0,0,0", "-1")]
        ] + [
            ("QUAL not a number", ["-v", self.edited("qual", "\t50\t.\tDP=10", "\t12x\t.\tDP=10"), out], None,
             'Convelder: Invalid QUAL value "12x" at chr1:100 of ' + self.path("edited_qual.g.vcf.gz")),
        ] + [
            # The annotations are read whole, as the format gives numbers.
            ("INFO %s" % edit, ["--emit_mode", "all", "-v", self.edited("info%d" % i, "DP=10", "DP=10;" + edit), out],
             None, 'Convelder: Invalid INFO %s value "%s" at chr1:100 of %s'
             % (edit.split("=")[0], edit.split("=", 1)[1], self.path("edited_info%d.g.vcf.gz" % i)))
            for i, edit in enumerate(["BaseQRankSum=nan", "MQRankSum=inf", "ReadPosRankSum=1e999",
                                      "ClippingRankSum=0x10", "BaseQRankSum= 5", "MQRankSum=",
                                      "RAW_MQandDP=36000", "RAW_MQandDP=3600x,1"])
        ] + [
            ("merge with a reference", ["--merge", out, a], None,
             ": --merge must not have input reference or bam files"),
            ("merge without parts", ["--merge", out], [], ": no partial files for merge"),
        ]
        for name, args, driver_args, message in rows:
            with self.subTest(case=name):
                rc, err = self.convelder(args, driver_args)
                self.assertNotEqual(rc, 0, err)
                self.assertNotIn("terminate called", err)
                if message:
                    self.assertIn(message, err)
                self.assertFalse(os.path.exists(out), name)
        rc, err = self.convelder(["--io_threads", "1", "--split_by_sample", self.path("nosuch.conf"), "-v", a, out])
        self.assertIn("nosuch.conf", err)

    def edited(self, name, old, new, source="a"):
        """The gVCF of one input with one text of its records replaced."""
        with gzip.open(self.inputs[source], "rt") as fh:
            text = fh.read()
        head, body = text.split("#CHROM", 1)
        self.assertIn(old, body)
        return e2e_util.indexed_vcf(self.path("edited_%s.g.vcf" % name), head + "#CHROM" + body.replace(old, new, 1))

    def test_missing_values_read_as_absent(self):
        """A "." GQ, DP, MIN_DP or AD (all of it or a value of a list) is the
        value missing: the joint output (every site written) is that of the
        input without it."""
        snp = "GT:GQ:PL\t0/1:50:50,0,60,90,90,90"
        block = "END=99\tGT:GQ:PL\t0/0:40:0,40,400"
        cases = [
            ((snp, "GT:GQ:PL\t0/1:.:50,0,60,90,90,90"), (snp, "GT:PL\t0/1:50,0,60,90,90,90")),
            ((snp, "GT:GQ:PL:DP\t0/1:50:50,0,60,90,90,90:."), None),
            ((snp, "GT:GQ:PL:AD\t0/1:50:50,0,60,90,90,90:.,.,."), None),
            ((snp, "GT:GQ:PL:AD\t0/1:50:50,0,60,90,90,90:5,.,0"), None),
            ((snp, "GT:GQ:PL\t0/1:50:50,0,.,90,90,90"), (snp, "GT:GQ\t0/1:50")),
            ((block, "END=99\tGT:GQ:PL:MIN_DP\t0/0:40:0,40,400:."), None),
            # An empty value is missing as "." is: no strand tests from it.
            ((snp, "GT:GQ:PL:SB\t0/1:50:50,0,60,90,90,90:"), (snp, "GT:GQ:PL:SB\t0/1:50:50,0,60,90,90,90:.")),
        ]
        body = "%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO\t[%GT\t%GQ\t%DP\t%AD\t%PL\t]\n"
        for i, (dotted, plain) in enumerate(cases):
            with self.subTest(dotted=dotted[1]):
                outs = []
                for kind, (old, new) in (("dot", dotted), ("plain", plain or (dotted[0], dotted[0]))):
                    vcf = self.edited("%s%d" % (kind, i), old, new)
                    out = self.path("%s%d_out.vcf.gz" % (kind, i))
                    rc, err = self.convelder(["--emit_mode", "all", "-v", vcf, out])
                    self.assertEqual(rc, 0, err)
                    q = run_tool(BCFTOOLS, "query", "-f", body, out)
                    self.assertEqual(q.returncode, 0, q.stderr)
                    outs.append(q.stdout.decode())
                self.assertEqual(outs[0], outs[1])

    def test_phased_genotypes_read_as_unphased(self):
        """A phased GT (the first record's, which gives the ploidy, a called
        site's, one whose likelihoods come from GT, a haploid one with its
        phase mark) genotypes as its unphased form."""
        snp = "GT:GQ:PL\t0/1:50:50,0,60,90,90,90"
        block = "END=99\tGT:GQ:PL\t0/0:40:0,40,400"
        # (input, its text, the unphased form, the phased form)
        cases = [
            ("a", block, block, block.replace("0/0", "0|0")),
            ("a", snp, snp, snp.replace("0/1", "1|0")),
            ("a", snp, "GT:GQ\t0/1:50", "GT:GQ\t0|1:50"),
            ("a", snp, "GT:GQ\t1/.:50", "GT:GQ\t1|.:50"),
            ("a", snp, "GT:GQ:PL\t1:50:50,0,90", "GT:GQ:PL\t|1:50:50,0,90"),
        ]
        body = "%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO\t[%GT\t%GQ\t%DP\t%AD\t%PL\t]\n"
        for i, (source, old, plain, phased) in enumerate(cases):
            with self.subTest(phased=phased):
                outs = []
                for kind, text in (("unphased", plain), ("phased", phased)):
                    vcf = self.edited("%s%d" % (kind, i), old, text, source)
                    out = self.path("%s%d_out.vcf.gz" % (kind, i))
                    rc, err = self.convelder(["--emit_mode", "all", "-v", vcf, out])
                    self.assertEqual(rc, 0, err)
                    q = run_tool(BCFTOOLS, "query", "-f", body, out)
                    self.assertEqual(q.returncode, 0, q.stderr)
                    outs.append(q.stdout.decode())
                self.assertIn("chr1\t100\t", outs[0])
                self.assertEqual(outs[1], outs[0])

    def test_model_likelihood_inputs(self):
        out = self.path("model.vcf.gz")
        rc, err = self.convelder(["-v", self.inputs["model"], "-v", self.inputs["model2"], out])
        self.assertEqual(rc, 0, err)
        self.assertEqual(run_tool(BCFTOOLS, "query", "-l", out).stdout.decode().split(), ["S6", "S7"])

    def test_help_and_listing(self):
        p = subprocess.run([DRIVER, "--help", "algo", "Convelder"], capture_output=True, text=True)
        self.assertIn("--algo Convelder -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\nOr,\n", p.stderr)
        self.assertIn("  --max_alt_alleles", p.stderr)
        self.assertIn("Every sample column of every input is a sample of the joint calls", p.stderr)
        # The rows once listed by name alone say what they do.
        e2e_util.assert_rows_described(self, "Convelder", ("io_threads", "io_qdepth", "io_winsize", "io_minskip",
                                                           "uniquify_samples", "split_by_sample", "merge"))
        p = subprocess.run([DRIVER, "--help", "algo"], capture_output=True, text=True)
        self.assertIn("Convelder", p.stdout + p.stderr)

    def test_sample_without_data(self):
        """A gVCF column without data (every value missing, before or after
        the sample's column, put there by bcftools view -s) is a sample of
        the joint calls that is no call everywhere: AN counts only the
        called samples (bcftools' own count of the alleles), and the other
        samples' records are those of the run without it."""
        import convelder_cohort as cohort
        paths, _ = cohort.write_cohort(ref_bases(), self.tmp)
        gvcfs = []
        for s in cohort.SAMPLES:
            with open(paths[s]) as f:
                gvcfs.append(e2e_util.indexed_vcf(paths[s] + ".c", f.read()))
        plain = self.path("cohort.vcf.gz")
        rc, err = self.convelder([w for g in gvcfs for w in ("-v", g)] + [plain])
        self.assertEqual(rc, 0, err)
        for before in (True, False):
            with self.subTest(before=before):
                other = e2e_util.with_other_sample(gvcfs[0], self.path("other_%d.g.vcf.gz" % before), "OTHER",
                                                   before, calls=False)
                out = self.path("with_other_%d.vcf.gz" % before)
                rc, err = self.convelder([w for g in [other] + gvcfs[1:] for w in ("-v", g)] + [out])
                self.assertEqual(rc, 0, err)
                gts = run_tool(BCFTOOLS, "query", "-s", "OTHER", "-f", "[%GT]\n", out, check=True).stdout.decode()
                self.assertEqual(set(gts.split()), {"./."})
                # As written, and with AC/AN recounted by bcftools over the
                # remaining samples: the same records as without it.
                for update in ([], ["-I"]):
                    got = run_tool(BCFTOOLS, "view", "-H", "--no-version", "-s", "^OTHER", *update, out,
                                   check=True).stdout.decode()
                    self.assertEqual(got, run_tool(BCFTOOLS, "view", "-H", plain, check=True).stdout.decode())

    def test_merge_mode_matches_bcftools_concat(self):
        ref = ref_bases()
        parts = []
        for i, c in enumerate(("chr1", "chr2")):
            b = ref[c][9]
            text = gvcf_text(["S1"], ["%s\t10\t.\t%s\t%s\t50\t.\t.\tGT\t0/1" % (c, b, "A" if b != "A" else "C")],
                             gvcf=False)
            path = self.path("part%d.vcf" % i)
            with open(path, "w") as f:
                f.write(text)
            subprocess.run([BGZIP, "-f", path], check=True)
            subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
            parts.append(path + ".gz")
        out = self.path("merged_parts.vcf.gz")
        rc, err = self.convelder(["--merge", out] + parts, driver_args=[])
        self.assertEqual(rc, 0, err)
        concat = run_tool(BCFTOOLS, "concat", *parts)
        self.assertEqual(concat.returncode, 0, concat.stderr)
        want = b"\n".join(l for l in concat.stdout.splitlines() if not l.startswith(b"#")) + b"\n"
        self.assertEqual(run_tool(BCFTOOLS, "view", "-H", out).stdout, want)


if __name__ == "__main__":
    unittest.main()
