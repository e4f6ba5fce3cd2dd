"""The variant-calling base end to end through the hidden FixtureCaller of the
test build, which emits records from fixture likelihoods through the real
driver: caller options and their errors, the output header, VCF and gVCF
records, dbSNP IDs, split-by-sample outputs and the merge of partial
outputs. bcftools is the oracle for every file."""
import gzip
import os
import shutil
import unittest

from e2e_util import BCFTOOLS, SAMTOOLS, TESTALGOS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run_tool, \
    vcf_header_lines, vcf_records

BGZIP = shutil.which("bgzip")
TABIX = shutil.which("tabix")
REF = os.path.join(TESTDATA, "ref.fa")

FIXTURE = """\
SITE\tchr1\t100\tA\tC\t2:-20,0,-20\t2:0,-3,-9\t2:-40,-20,0
SITE\tchr1\t5000\tG\tT\t2:0,-0.5,-2\t2:0,-1,-3\t2:0,-2,-5
SITE\tchr1\t9000\tC\tG\t2:-5.5,0,-7\t2:0,-3,-9\t2:0,-3,-9
SITE\tchr1\t12000\tAC\tA,ACT\t2:-30,0,-30,-20,-25,-50\t2:0,-10,-20,-10,-20,-30\t2:-5,-10,-20,0,-10,-20
SITE\tchr2\t300\tT\tG\t2:-20,0,-20\t2:-20,0,-20\t2:-20,0,-20
SITE\tchr2\t7000\tG\tA,C\t2:-30,-20,-40,0,-30,-30\t2:0,-20,-40,-20,-40,-40\t2:-\t
SITE\tchr3\t13000\tC\tA\t2:-20,0,-20\t2:-\t2:0,-10,-20
"""

GVCF_FIXTURE = """\
BLOCK\tchr1\t1\t99\t20\t0,-2.5,-6
SITE\tchr1\t100\tA\tC\t2:-20,0,-20
BLOCK\tchr1\t101\t3000\t25\t0,-20,-30
BLOCK\tchr1\t3001\t20000\t10\t0,-6.05,-9
BLOCK\tchr2\t1\t1199\t10\t0,-1,-2
SITE\tchr2\t1200\tT\tG\t2:-20,0,-20
BLOCK\tchr2\t1201\t15000\t10\t0,-1,-2
BLOCK\tchr3\t1\t13502\t30\t0,-0.04,-8
"""

DBSNP = """\
##fileformat=VCFv4.2
##contig=<ID=chr1,length=20000>
##contig=<ID=chr2,length=15000>
##contig=<ID=chr3,length=13502>
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO
chr1\t100\trs100\tA\tC,T\t.\t.\t.
chr1\t12000\trs12a\tACT\tAT\t.\t.\t.
chr1\t12000\trs12b\tAC\tG\t.\t.\t.
chr2\t300\trs300x\tT\tC\t.\t.\t.
chr2\t300\trs300\tT\tG\t.\t.\t.
chr3\t13000\trs13\tC\tA,<DEL>\t.\t.\t.
"""


# The site annotators' default keys at a one-sample 0/1 call.
HET_SITE_INFO = "AC=1;AF=0.5;AN=2;ExcessHet=3.0103;MLEAC=1;MLEAF=0.5"
# The refusal of GQ bands that do not rise from 1.
NOT_BANDS = "is not a list of rising GQ bands (LO, LO-HI or LO-HI/STEP, from 1)"


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(BCFTOOLS, "bcftools")
@need(SAMTOOLS, "samtools")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
class VariantCallBase(ScratchTestCase):
    scratch_prefix = "vcbase_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sam = os.path.join(cls.tmp, "h.sam")
        with open(sam, "w") as f:
            f.write("@HD\tVN:1.6\tSO:coordinate\n")
            with open(REF + ".fai") as fai:
                for line in fai:
                    name, length = line.split("\t")[:2]
                    f.write("@SQ\tSN:%s\tLN:%s\n" % (name, length))
            for s in ("S1", "S2", "S3"):
                f.write("@RG\tID:rg%s\tSM:%s\n" % (s, s))
        cls.bam = os.path.join(cls.tmp, "s3.bam")
        run_tool(SAMTOOLS, "view", "-b", "-o", cls.bam, sam, check=True)
        run_tool(SAMTOOLS, "index", cls.bam, check=True)
        cls.fixture = cls.file("fx.txt", FIXTURE)
        cls.gfixture = cls.file("gfx.txt", GVCF_FIXTURE)
        plain = cls.file("dbsnp.vcf", DBSNP)
        run_tool(BGZIP, "-f", plain, check=True)
        cls.dbsnp = plain + ".gz"
        run_tool(TABIX, "-f", "-p", "vcf", cls.dbsnp, check=True)

    def call(self, out, *algo_args, threads=4, driver_args=(), fixture=None, inputs=True):
        args = [TESTALGOS]
        if inputs:
            args += ["-r", REF, "-i", self.bam]
        args += ["-t", str(threads)] + list(driver_args) + ["--algo", "FixtureCaller"]
        if fixture is not None:
            args += ["--fixture", fixture]
        args += list(algo_args) + [out]
        return run_tool(*args)

    def call_ok(self, out, *algo_args, **kw):
        kw.setdefault("fixture", self.fixture)
        p = self.call(out, *algo_args, **kw)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p

    def assertClean(self, path):
        p = run_tool(BCFTOOLS, "view", path)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.decode(), "", path)

    # ------------------------------------------------------------ options

    def test_option_errors(self):
        out = self.path("err.vcf.gz")
        bad_split = self.file("badsplit.txt", "#comment\n\n\tS1\n")
        cases = [
            (["--emit_mode", "bogus"], "FixtureCaller: --emit_mode value bogus is not one of variant, confident, all, gvcf"),
            (["--genotype_model", "xyz"], "FixtureCaller: --genotype_model value xyz is not one of coalescent, multinomial"),
            (["--gq_bands", "5,5"], "FixtureCaller: --gq_bands value 5,5 " + NOT_BANDS),
            (["--gq_bands", "0-10"], "FixtureCaller: --gq_bands value 0-10 " + NOT_BANDS),
            (["--gq_bands", ""], "FixtureCaller: --gq_bands value  " + NOT_BANDS),
            (["--call_conf", "abc"], "FixtureCaller: Invalid call_conf value abc"),
            (["--sample", "S1,S9,S1"], "FixtureCaller: invalid sample list"),
            (["--annotation", "NoSuchKey,!Other"], "FixtureCaller: unknown annotations"),
            (["--split_by_sample", bad_split], "FixtureCaller: failed to load split config file " + bad_split),
            (["--split_by_sample", self.path("missing.txt")], "FixtureCaller: failed to open split config file "),
            (["--emit_mode", "gvcf", "--given", self.dbsnp],
             "FixtureCaller: cannot specify a given vcf in gvcf emit mode"),
            (["--merge", self.path("x.vcf.gz")], "FixtureCaller: --merge must not have input reference or bam files"),
            (["--bogus_option"], "FixtureCaller: unknown option"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = self.call(out, *args, fixture=self.fixture)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn(message, p.stderr.decode())
        p = self.call(out, "--sample", "S1,S9,S1", fixture=self.fixture)
        err = p.stderr.decode()
        self.assertIn("FixtureCaller: sample name S9 is not in input", err)
        self.assertIn("FixtureCaller: sample name S1 is already specified", err)
        p = self.call(out, "--annotation", "NoSuchKey,!Other", fixture=self.fixture)
        self.assertIn("FixtureCaller: unknown annotation NoSuchKey", p.stderr.decode())
        self.assertIn("FixtureCaller: unknown annotation Other", p.stderr.decode())
        p = self.call(out, "--split_by_sample", bad_split, fixture=self.fixture)
        self.assertIn("FixtureCaller: Missing split group name at line 3 in file " + bad_split, p.stderr.decode())
        p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--merge", out)
        self.assertIn("FixtureCaller: no partial files for merge", p.stderr.decode())
        # gVCF needs exactly one sample, checked at init
        p = self.call(out, "--emit_mode", "gvcf", fixture=self.fixture)
        self.assertIn("FixtureCaller: Only a single sample is allowed in GVCF emit mode", p.stderr.decode())

    def test_invalid_prior_sum_fails_at_init(self):
        # 6 chromosomes: 0.5 * (1 + 1/2 + ... + 1/6) > 1
        out = self.path("prior.vcf.gz")
        p = self.call(out, "--snp_heterozygosity", "0.5", fixture=self.fixture)
        err = p.stderr.decode()
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("The heterozygosity value is set too high, please reduce it to below 0.408163", err)
        self.assertIn("Invalid sum of priors", err)
        self.assertNotIn("progress", err)  # no walker started
        self.assertIn("Invalid sum of priors",
                      self.call(out, "--indel_heterozygosity", "0.9", fixture=self.fixture).stderr.decode())

    # ------------------------------------------------------------ VCF

    def test_vcf_records_header_and_thread_independence(self):
        outs = {}
        for threads in (1, 5):
            out = self.path("v%d.vcf.gz" % threads)
            self.call_ok(out, "--call_conf", "40", "--emit_conf", "10", threads=threads,
                         driver_args=["--traverse_param", "2500/300"])
            self.assertClean(out)
            outs[threads] = vcf_records(out)
        self.assertEqual(outs[1], outs[5])
        recs = [r.split("\t") for r in outs[1]]
        sites = [(r[0], r[1], r[3], r[4]) for r in recs]
        self.assertEqual(sites, [("chr1", "100", "A", "C"), ("chr1", "9000", "C", "G"), ("chr1", "12000", "AC", "A"),
                                 ("chr2", "300", "T", "G"), ("chr2", "7000", "G", "C"), ("chr3", "13000", "C", "A")])
        first = recs[0]
        self.assertEqual(first[8], "GT:GQ:PL")
        self.assertEqual(first[9:], ["0/1:99:200,0,200", "0/0:30:0,30,90", "1/1:99:400,200,0"])
        self.assertEqual(recs[5][9:], ["0/1:99:200,0,200", "./.:.:.", "0/0:99:0,100,200"])
        # the weak alternate A is dropped; genotypes over the kept alleles
        self.assertEqual(recs[4][9:], ["0/1:99:300,0,300", "0/0:99:0,200,400", "./.:.:."])
        self.assertEqual(recs[2][9:], ["0/1:99:300,0,300", "0/0:99:0,100,200", "0/0:50:0,50,150"])
        # QUAL in [emit, call) gets LowQual, defined in the header
        lowq = [r[1] for r in recs if r[6] == "LowQual"]
        self.assertEqual(lowq, ["9000"])
        for r in recs:
            self.assertEqual(r[6] == "LowQual", float(r[5]) < 40, r)
        head = vcf_header_lines(self.path("v1.vcf.gz"))
        self.assertIn('##FILTER=<ID=LowQual,Description="Low quality">', head)
        cmd = [h for h in head if h.startswith("##QuorvaneCommandLine.FixtureCaller=")]
        self.assertEqual(len(cmd), 1)
        self.assertIn('<ID=FixtureCaller,Version="quorvane-genomics-202503",Date="', cmd[0])
        self.assertIn("--algo FixtureCaller --fixture", cmd[0])
        self.assertIn("##reference=file://" + REF, head)
        self.assertEqual(len([h for h in head if h.startswith("##contig=<ID=chr")]), 3)
        for key in ("GT", "AD", "DP", "GQ", "PL"):
            self.assertTrue(any(h.startswith("##FORMAT=<ID=%s," % key) for h in head), key)
        self.assertEqual(head[-1], "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3")

    def test_allele_counts_agree_with_bcftools_fill_tags(self):
        out = self.path("ac.vcf.gz")
        self.call_ok(out, "--emit_mode", "all")
        self.assertClean(out)
        filled = run_tool(BCFTOOLS, "+fill-tags", out, "--", "-t", "AN,AC,AF", check=True)
        self.assertEqual(filled.stderr.decode(), "")
        ours = [r.split("\t") for r in vcf_records(out)]
        theirs = [r.split("\t") for r in filled.stdout.decode().splitlines() if not r.startswith("#")]
        self.assertEqual(len(ours), len(theirs))
        checked = 0
        for a, b in zip(ours, theirs):
            mine = dict(kv.split("=", 1) for kv in a[7].split(";") if "=" in kv)
            ref = dict(kv.split("=", 1) for kv in b[7].split(";") if "=" in kv)
            if "AN" not in mine:  # no called sample or no alternate
                self.assertTrue(ref.get("AN", "0") == "0" or a[4] == ".", (a, b))
                continue
            checked += 1
            self.assertEqual(mine["AN"], ref["AN"], a)
            self.assertEqual(mine["AC"], ref["AC"], a)
            # ours carries three significant digits
            for x, y in zip(mine["AF"].split(","), ref["AF"].split(",")):
                self.assertAlmostEqual(float(x), float(y), delta=5e-4 * max(1.0, float(y)))
        self.assertGreater(checked, 3)

    def test_emit_modes_and_sample_order(self):
        out = self.path("all.vcf.gz")
        self.call_ok(out, "--emit_mode", "all", "--sample", "S3,S1")
        self.assertClean(out)
        recs = [r.split("\t") for r in vcf_records(out)]
        # every site with data is written; reference sites keep no ALT
        self.assertEqual(len(recs), 7)
        ref_site = [r for r in recs if r[1] == "5000"][0]
        self.assertEqual(ref_site[4], ".")
        self.assertEqual(vcf_header_lines(out)[-1].split("\t")[9:], ["S3", "S1"])
        first = [r for r in recs if r[1] == "100"][0]
        self.assertEqual(first[9:], ["1/1:99:400,200,0", "0/1:99:200,0,200"])

    # ------------------------------------------------------------ dbSNP

    def test_dbsnp_ids_agree_with_bcftools_annotate(self):
        out = self.path("db.vcf.gz")
        self.call_ok(out, "--dbsnp", self.dbsnp, "--emit_conf", "10", "--call_conf", "10")
        self.assertClean(out)
        ours = [(r.split("\t")[1], r.split("\t")[2], "DB" in r.split("\t")[7].split(";")) for r in vcf_records(out)]
        self.assertIn('##INFO=<ID=DB,Number=0,Type=Flag,Description="dbSNP membership">', vcf_header_lines(out))
        stripped = self.path("stripped.vcf.gz")
        run_tool(BCFTOOLS, "annotate", "-x", "ID,INFO/DB", "-O", "z", "-o", stripped, out, check=True)
        run_tool(TABIX, "-f", "-p", "vcf", stripped, check=True)
        ann = run_tool(BCFTOOLS, "annotate", "-a", self.dbsnp, "-c", "ID", stripped, check=True).stdout.decode()
        theirs = [(l.split("\t")[1], l.split("\t")[2]) for l in ann.splitlines() if not l.startswith("#")]
        # rs12a writes the same deletion with one more reference base (ACT>AT
        # for AC>A): we match it, bcftools compares the alleles literally
        self.assertIn(("12000", "rs12a", True), ours)
        self.assertEqual([(p, i) for p, i, _ in ours if p != "12000"], [t for t in theirs if t[0] != "12000"])
        self.assertEqual(len(ours), 6)
        self.assertIn(("100", "rs100", True), ours)
        self.assertIn(("300", "rs300", True), ours)
        for p, i, db in ours:
            self.assertEqual(db, i != ".")

    # ------------------------------------------------------------ gVCF

    def test_gvcf_blocks_and_header(self):
        outs = {}
        for threads in (1, 4):
            out = self.path("g%d.g.vcf.gz" % threads)
            self.call_ok(out, "--emit_mode", "gvcf", "--sample", "S1", fixture=self.gfixture, threads=threads,
                         driver_args=["--traverse_param", "3000/700"])
            self.assertClean(out)
            outs[threads] = vcf_records(out)
        self.assertEqual(outs[1], outs[4])
        recs = [r.split("\t") for r in outs[1]]
        got = [(r[0], r[1], r[4], r[7], r[9]) for r in recs]
        self.assertEqual(got, [
            ("chr1", "1", "<NON_REF>", "END=99", "0/0:20:25:20:0,25,60"),
            ("chr1", "100", "C", HET_SITE_INFO, "0/1:99:200,0,200"),
            ("chr1", "101", "<NON_REF>", "END=3000", "0/0:25:99:25:0,200,300"),
            ("chr1", "3001", "<NON_REF>", "END=20000", "0/0:10:61:10:0,61,90"),
            ("chr2", "1", "<NON_REF>", "END=1199", "0/0:10:10:10:0,10,20"),
            ("chr2", "1200", "G", HET_SITE_INFO, "0/1:99:200,0,200"),
            ("chr2", "1201", "<NON_REF>", "END=15000", "0/0:10:10:10:0,10,20"),
            ("chr3", "1", "<NON_REF>", "END=13502", "0/0:30:0:30:0,0,80"),
        ])
        head = vcf_header_lines(self.path("g1.g.vcf.gz"))
        for line in ('##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">',
                     '##INFO=<ID=END,Number=1,Type=Integer,Description="Stop position of the interval">',
                     '##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description="Minimum DP observed within the GVCF block">',
                     "##GVCFBlock0-1=minGQ=0(inclusive),maxGQ=1(exclusive)",
                     "##GVCFBlock59-60=minGQ=59(inclusive),maxGQ=60(exclusive)",
                     "##GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)",
                     "##GVCFBlock99-2147483647=minGQ=99(inclusive),maxGQ=2147483647(exclusive)"):
            self.assertIn(line, head)
        # MIN_DP stays defined with every annotation removed
        out = self.path("gnone.g.vcf.gz")
        self.call_ok(out, "--emit_mode", "gvcf", "--sample", "S1", "--annotation", "none", fixture=self.gfixture)
        self.assertClean(out)
        self.assertTrue(any(h.startswith("##FORMAT=<ID=MIN_DP,") for h in vcf_header_lines(out)))
        # custom bands
        out = self.path("gb.g.vcf.gz")
        self.call_ok(out, "--emit_mode", "gvcf", "--sample", "S1", "--gq_bands", "10-20/3,20",
                     fixture=self.gfixture)
        blocks = [l for l in vcf_header_lines(out) if l.startswith("##GVCFBlock")]
        self.assertEqual([b.split("=")[0] for b in blocks],
                         ["##GVCFBlock0-10", "##GVCFBlock10-13", "##GVCFBlock13-16", "##GVCFBlock16-19",
                          "##GVCFBlock19-20", "##GVCFBlock20-2147483647"])

    # ------------------------------------------------------------ split

    def test_split_outputs_agree_with_bcftools_view_samples(self):
        full = self.path("full.vcf.gz")
        self.call_ok(full)
        ga, gb = self.path("grpA.vcf.gz"), self.path("grpB.vcf.gz")
        # A group names its file beside the output.
        na, nb = os.path.basename(ga), os.path.basename(gb)
        cfg = self.file("split.txt", "# groups\n%s\tS1\n\tS3\n%s\tS2\n" % (na, nb))
        sites = self.path("sites.vcf.gz")
        self.call_ok(sites, "--split_by_sample", cfg)
        for p in (sites, ga, gb):
            self.assertClean(p)
        self.assertEqual(vcf_header_lines(ga)[-1].split("\t")[9:], ["S1", "S3"])
        fmt = "[%GT:%PL\\t]\\n"
        for group, samples in ((ga, "S1,S3"), (gb, "S2")):
            with self.subTest(group=group):
                want = run_tool(BCFTOOLS, "query", "-s", samples, "-f", fmt, full, check=True).stdout
                got = run_tool(BCFTOOLS, "query", "-f", fmt, group, check=True).stdout
                self.assertEqual(got, want, group)
        ids = run_tool(BCFTOOLS, "query", "-f", "%RECID\\n", sites, check=True).stdout.decode().split()
        self.assertEqual(ids, [str(i) for i in range(len(vcf_records(full)))])
        bad = self.file("split_bad.txt", "%s\tS1\tS2\n%s\tS2\n" % (na, nb))
        p = self.call(sites, "--split_by_sample", bad, fixture=self.fixture)
        err = p.stderr.decode()
        self.assertIn("FixtureCaller: sample name 'S2' in both split group '%s' and '%s'" % (nb, na), err)
        self.assertIn("FixtureCaller: sample name 'S3' not in any split group", err)
        self.assertIn("FixtureCaller: split group configuration error", err)

    def test_split_group_names_stay_beside_the_output(self):
        """A group name from the configuration is a file name beside the
        output: one that climbs out of the folder, names another folder, or
        reads as an option or a hidden file is refused, naming the group and
        its line, and nothing is written anywhere; a plain name goes beside
        an output given in another folder."""
        os.mkdir(self.path("out"))
        keep = self.file("keep.txt", "unrelated\n")
        out = self.path(os.path.join("out", "sites.vcf.gz"))
        for case, group, why in (
            ("parent", "../keep.txt", "it holds a '/'"),
            ("absolute", self.path("abs.vcf.gz"), "it holds a '/'"),
            ("below", "sub/x.vcf.gz", "it holds a '/'"),
            ("dot dot", "..", "it starts with '.'"),
            ("hidden", ".x.vcf.gz", "it starts with '.'"),
            ("option", "-x.vcf.gz", "it starts with '-'"),
        ):
            with self.subTest(case=case):
                cfg = self.file("split_%s.txt" % case.replace(" ", "_"), "# g\n%s\tS1\tS2\tS3\n" % group)
                p = self.call(out, "--split_by_sample", cfg, fixture=self.fixture)
                err = p.stderr.decode()
                self.assertEqual(p.returncode, 1, err)
                self.assertIn("FixtureCaller: split group '%s' at line 2 of %s is no file name (%s)" % (group, cfg, why),
                              err)
                self.assertEqual(os.listdir(self.path("out")), [])
                self.assertFalse(os.path.exists(self.path("abs.vcf.gz")))
                with open(keep) as f:
                    self.assertEqual(f.read(), "unrelated\n")
        cfg = self.file("split_plain.txt", "g.vcf.gz\tS1\tS2\tS3\n")
        self.call_ok(out, "--split_by_sample", cfg)
        self.assertClean(self.path(os.path.join("out", "g.vcf.gz")))
        self.assertEqual(vcf_header_lines(self.path(os.path.join("out", "g.vcf.gz")))[-1].split("\t")[9:],
                         ["S1", "S2", "S3"])
        # A group that is the output itself collides.
        cfg = self.file("split_self.txt", "sites.vcf.gz\tS1\tS2\tS3\n")
        p = self.call(out, "--split_by_sample", cfg, fixture=self.fixture)
        self.assertEqual(p.returncode, 1)
        self.assertIn("given more than once", p.stderr.decode())

    # ------------------------------------------------------------ merge

    def parts(self, prefix, shards, *algo_args, fixture=None):
        out = []
        for i, shard in enumerate(shards):
            p = self.path("%s%d.vcf.gz" % (prefix, i))
            args = []
            for s in shard:
                args += ["--shard", s]
            self.call_ok(p, *algo_args, driver_args=args, fixture=fixture or self.fixture)
            out.append(p)
        return out

    def test_merge_equals_concat_and_full_run(self):
        shards = [["chr1:1-6000"], ["chr1:6001-20000", "chr2"], ["chr3"]]
        parts = self.parts("part", shards)
        merged = self.path("merged.vcf.gz")
        p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--merge", merged, *parts)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertClean(merged)
        # both sides through "bcftools view", which prints floats its own way
        concat = self.path("concat.vcf.gz")
        run_tool(BCFTOOLS, "concat", "-O", "z", "-o", concat, *parts, check=True)
        self.assertEqual(vcf_records(merged), vcf_records(concat))
        full = self.path("fullm.vcf.gz")
        self.call_ok(full)
        self.assertEqual(vcf_records(merged), vcf_records(full))
        self.assertEqual(run_tool(TABIX, merged, "chr2:1-1000").stdout.decode().count("\n"), 1)

        # a part is an input: an output over one is refused and the part kept
        parts2 = self.parts("again", shards)
        for out in (parts2[0], parts2[-1]):
            with open(out, "rb") as f:
                before = f.read()
            p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--merge", out, *parts2)
            self.assertEqual(p.returncode, 1, p.stderr.decode())
            self.assertIn("Output %s is the input %s: refusing to overwrite it" % (out, out), p.stderr.decode())
            with open(out, "rb") as f:
                self.assertEqual(f.read(), before)

    def test_gvcf_merge_at_contig_borders(self):
        shards = [["chr1"], ["chr2"]]
        parts = self.parts("gpart", shards, "--emit_mode", "gvcf", "--sample", "S1", fixture=self.gfixture)
        merged = self.path("gmerged.g.vcf.gz")
        p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--emit_mode", "gvcf", "--merge", merged, *parts)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertClean(merged)
        full = self.path("gfull.g.vcf.gz")
        self.call_ok(full, "--emit_mode", "gvcf", "--sample", "S1", fixture=self.gfixture)
        self.assertEqual(vcf_records(merged), vcf_records(full, "-t", "chr1,chr2"))

    def test_gvcf_merge_of_parts_cut_inside_blocks(self):
        def data(path):
            with gzip.open(path, "rt") as f:
                return [l for l in f if not l.startswith("#")]
        full = self.path("gcut_full.g.vcf.gz")
        self.call_ok(full, "--emit_mode", "gvcf", "--sample", "S1", fixture=self.gfixture)
        # Parts that hold only a reference block (chr1:6001-20000, chr3, the
        # single-site chr2:1200-1200 aside), blocks cut mid-contig by a part
        # that then switches contig, and small sub-shards within each part.
        cases = [
            [["chr1:1-6000"], ["chr1:6001-20000", "chr2"], ["chr3"]],
            [["chr1:1-99"], ["chr1:100-100"], ["chr1:101-20000"], ["chr2"], ["chr3"]],
            [["chr1:1-7000"], ["chr1:7001-14000"], ["chr1:14001-20000", "chr2:1-1199"], ["chr2:1200-1200"],
             ["chr2:1201-15000", "chr3:1-5000"], ["chr3:5001-13502"]],
        ]
        for n, shards in enumerate(cases):
            for tp in ([], ["--traverse_param", "300/50"]):
                with self.subTest(shards=shards, traverse=tp):
                    parts = []
                    for i, shard in enumerate(shards):
                        part = self.path("gcut%d_%d.g.vcf.gz" % (n, i))
                        args = list(tp)
                        for s in shard:
                            args += ["--shard", s]
                        self.call_ok(part, "--emit_mode", "gvcf", "--sample", "S1", driver_args=args,
                                     fixture=self.gfixture)
                        parts.append(part)
                    merged = self.path("gcut%d.g.vcf.gz" % n)
                    p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--emit_mode", "gvcf", "--merge", merged, *parts)
                    self.assertEqual(p.returncode, 0, p.stderr.decode())
                    self.assertClean(merged)
                    self.assertEqual(data(merged), data(full), (shards, tp))

    def test_merge_with_split(self):
        shards = [["chr1"], ["chr2", "chr3"]]
        parts = self.parts("spart", shards)
        ga, gb = self.path("mgA.vcf.gz"), self.path("mgB.vcf.gz")
        cfg = self.file("msplit.txt", "%s\tS1\tS3\n%s\tS2\n" % (os.path.basename(ga), os.path.basename(gb)))
        sites = self.path("msites.vcf.gz")
        p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--split_by_sample", cfg, "--merge", sites, *parts)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        full = self.path("fulls.vcf.gz")
        self.call_ok(full)
        fmt = "[%GT:%PL\\t]\\n"
        for group, samples in ((ga, "S1,S3"), (gb, "S2")):
            with self.subTest(group=group):
                self.assertClean(group)
                want = run_tool(BCFTOOLS, "query", "-s", samples, "-f", fmt, full, check=True).stdout
                self.assertEqual(run_tool(BCFTOOLS, "query", "-f", fmt, group, check=True).stdout, want)
        # a split that cannot be honoured is an error, not an unsplit output
        junk = self.file("junk.vcf", "not a vcf\n")
        p = run_tool(TESTALGOS, "--algo", "FixtureCaller", "--split_by_sample", cfg, "--merge", self.path("j.vcf.gz"),
                     junk)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("FixtureCaller: failed to read the header of partial file " + junk, p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
