"""The haplotype caller's calls end to end on its own fixture (testdata/
vz_ref.fa, vz_sample.bam with the variants of vz_truth.vcf planted, made by
make_vuzizavazi_testdata.sh): every planted variant and nothing else in VCF
and gVCF mode, judged by bcftools (view, norm --check-ref, isec, merge); the
gVCF covers the contig; the haplotype BAM judged by samtools and Picard; the
assembly histograms and debug dumps; the same records at any thread count and
shard size; no record from reads of the unchanged reference; golden lines."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard
from test_vuzizavazi_gvcf import check_gvcf

REF = os.path.join(TESTDATA, "vz_ref.fa")
BAM = os.path.join(TESTDATA, "vz_sample.bam")
NOALT = os.path.join(TESTDATA, "vz_noalt.bam")
TRUTH = os.path.join(TESTDATA, "vz_truth.vcf")
CONTIG, LENGTH = "vz1", 4000
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
PICARD = shutil.which("PicardCommandLine")

# The planted sites as the caller writes them, in VCF and in gVCF mode.
GOLDEN_VCF = [
    "vz1\t501\t.\tA\tG\t582.77\t.\tAC=1;AF=0.5;AN=2;BaseQRankSum=-0.630;ClippingRankSum=0.000;DP=36;"
    "ExcessHet=3.0103;FS=5.153;MLEAC=1;MLEAF=0.5;MQ=60.00;MQRankSum=0.000;QD=16.19;ReadPosRankSum=-0.416;"
    "SOR=1.863\tGT:AD:DP:GQ:PL\t0/1:18,18:36:99:611,0,629",
    "vz1\t1001\t.\tC\tT\t1061.77\t.\tAC=2;AF=1;AN=2;DP=26;ExcessHet=3.0103;FS=0.000;MLEAC=2;MLEAF=1;"
    "MQ=60.00;QD=40.84;SOR=0.846\tGT:AD:DP:GQ:PL\t1/1:0,26:26:78:1090,78,0",
    "vz1\t1512\t.\tC\tCTG\t412.73\t.\tAC=1;AF=0.5;AN=2;BaseQRankSum=-0.246;ClippingRankSum=0.000;DP=31;"
    "ExcessHet=3.0103;FS=11.444;MLEAC=1;MLEAF=0.5;MQ=60.00;MQRankSum=0.000;QD=13.76;"
    "ReadPosRankSum=-0.488;SOR=1.901\tGT:AD:DP:GQ:PL\t0/1:18,12:30:99:450,0,812",
    "vz1\t2001\t.\tGCA\tG\t453.73\t.\tAC=1;AF=0.5;AN=2;BaseQRankSum=-0.102;ClippingRankSum=0.000;DP=44;"
    "ExcessHet=3.0103;FS=18.553;MLEAC=1;MLEAF=0.5;MQ=60.00;MQRankSum=0.000;QD=12.60;ReadPosRankSum=0.175;"
    "SOR=0.477\tGT:AD:DP:GQ:PL\t0/1:20,16:36:99:491,0,623",
    "vz1\t2501\t.\tT\tC,G\t1533.77\t.\tAC=1,1;AF=0.5,0.5;AN=2;DP=41;ExcessHet=3.0103;FS=0.000;MLEAC=1,1;"
    "MLEAF=0.5,0.5;MQ=60.00;QD=37.41;SOR=0.954\tGT:AD:DP:GQ:PL\t1/2:0,20,21:41:99:1562,790,728,770,0,707",
    "vz1\t3003\t.\tCGCA\tC\t478.73\t.\tAC=1;AF=0.5;AN=2;BaseQRankSum=0.276;ClippingRankSum=0.000;DP=24;"
    "ExcessHet=3.0103;FS=3.796;MLEAC=1;MLEAF=0.5;MQ=60.00;MQRankSum=0.000;QD=20.81;ReadPosRankSum=-1.304;"
    "SOR=1.609\tGT:AD:DP:GQ:PL\t0/1:10,13:23:99:516,0,381",
    "vz1\t3007\t.\tA\tG\t328.77\t.\tAC=1;AF=0.5;AN=2;BaseQRankSum=0.732;ClippingRankSum=0.000;DP=23;"
    "ExcessHet=3.0103;FS=3.796;MLEAC=1;MLEAF=0.5;MQ=60.00;MQRankSum=0.000;QD=14.29;ReadPosRankSum=1.241;"
    "SOR=0.223\tGT:AD:DP:GQ:PL\t0/1:13,10:23:99:357,0,516",
]
GOLDEN_GVCF = [
    "vz1\t501\t.\tA\tG,<NON_REF>\t582.77\t.\tBaseQRankSum=-0.630;ClippingRankSum=0.000;DP=36;"
    "ExcessHet=3.0103;MLEAC=1,0;MLEAF=0.5,0;MQRankSum=0.000;RAW_MQandDP=129600,36;ReadPosRankSum=-0.416\t"
    "GT:AD:DP:GQ:PL:SB\t0/1:18,18,0:36:99:611,0,629,665,684,1349:9,9,13,5",
    "vz1\t1001\t.\tC\tT,<NON_REF>\t1061.77\t.\tDP=26;ExcessHet=3.0103;MLEAC=2,0;MLEAF=1,0;"
    "RAW_MQandDP=93600,26\tGT:AD:DP:GQ:PL:SB\t1/1:0,26,0:26:78:1090,78,0,1090,78,1090:0,0,14,12",
    "vz1\t1512\t.\tC\tCTG,<NON_REF>\t412.73\t.\tBaseQRankSum=-0.246;ClippingRankSum=0.000;DP=31;"
    "ExcessHet=3.0103;MLEAC=1,0;MLEAF=0.5,0;MQRankSum=0.000;RAW_MQandDP=111600,31;ReadPosRankSum=-0.445\t"
    "GT:AD:DP:GQ:PL:SB\t0/1:18,12,0:30:99:450,0,812,504,848,1352:7,11,9,3",
    "vz1\t2001\t.\tGCA\tG,<NON_REF>\t453.73\t.\tBaseQRankSum=-0.102;ClippingRankSum=0.000;DP=44;"
    "ExcessHet=3.0103;MLEAC=1,0;MLEAF=0.5,0;MQRankSum=0.000;RAW_MQandDP=158400,44;ReadPosRankSum=0.175\t"
    "GT:AD:DP:GQ:PL:SB\t0/1:20,16,0:36:99:491,0,623,551,672,1223:17,3,7,9",
    "vz1\t2501\t.\tT\tC,G,<NON_REF>\t1533.77\t.\tDP=41;ExcessHet=3.0103;MLEAC=1,1,0;MLEAF=0.5,0.5,0;"
    "RAW_MQandDP=147600,41\tGT:AD:DP:GQ:PL:SB\t"
    "1/2:0,20,21,0:41:99:1562,790,728,770,0,707,1560,788,770,1558:0,0,23,18",
    "vz1\t3003\t.\tCGCA\tC,<NON_REF>\t478.73\t.\tBaseQRankSum=0.276;ClippingRankSum=0.000;DP=24;"
    "ExcessHet=3.0103;MLEAC=1,0;MLEAF=0.5,0;MQRankSum=0.000;RAW_MQandDP=86400,24;ReadPosRankSum=-1.304\t"
    "GT:AD:DP:GQ:PGT:PID:PL:SB\t0/1:10,13,0:23:99:0|1:3003_CGCA_C:516,0,381,546,420,966:5,5,9,4",
    "vz1\t3007\t.\tA\tG,<NON_REF>\t328.77\t.\tBaseQRankSum=0.732;ClippingRankSum=0.000;DP=23;"
    "ExcessHet=3.0103;MLEAC=1,0;MLEAF=0.5,0;MQRankSum=0.000;RAW_MQandDP=82800,23;ReadPosRankSum=1.241\t"
    "GT:AD:DP:GQ:PGT:PID:PL:SB\t0/1:13,10,0:23:99:1|0:3003_CGCA_C:357,0,516,396,546,942:9,4,5,5",
]


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def fields(line):
    return line.rstrip("\n").split("\t")


def sample_values(f):
    return dict(zip(f[8].split(":"), f[9].split(":")))


def called_alleles(f):
    """The sorted allele sequences of the record's genotype (phase dropped)."""
    alleles = [f[3]] + f[4].split(",")
    gt = re.split(r"[/|]", sample_values(f)["GT"])
    return sorted(alleles[int(a)] for a in gt if a != ".")


def is_variant(f):
    return any(a != f[3] for a in called_alleles(f))


def truth_records():
    with open(TRUTH) as f:
        return [fields(line) for line in f if not line.startswith("#")]


class VuzizavaziCallsTest(ScratchTestCase):
    scratch_prefix = "vuzizavazi_calls_"

    def call(self, name, algo_args=(), driver_args=(), env=None, bam=BAM):
        out = os.path.join(self.tmp, name)
        rc, stdout, err = e2e_util.run(DRIVER, list(driver_args) + ["-r", REF, "-i", bam, "--algo", "Vuzizavazi"] +
                                       list(algo_args) + [out], env=env, with_stdout=True)
        self.assertEqual(rc, 0, err)
        return out, stdout, err

    def vcf(self, name, algo_args=(), driver_args=(), bam=BAM):
        return self.call(name, algo_args, driver_args, bam=bam)[0]

    def gvcf(self, name, algo_args=(), driver_args=(), bam=BAM):
        return self.call(name, ["--emit_mode", "gvcf"] + list(algo_args), driver_args, bam=bam)[0]

    def bcftools(self, *args):
        p = subprocess.run([BCFTOOLS] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p

    def valid_vcf(self, path):
        """bcftools reads every record without a word, and every REF matches
        the reference."""
        p = self.bcftools("view", path)
        self.assertEqual(p.stderr, "")
        self.assertEqual(len([line for line in p.stdout.splitlines() if not line.startswith("#")]),
                         len(data_lines(path)))
        p = self.bcftools("norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, path)
        self.assertNotIn("REF_MISMATCH", p.stderr)

    def split_normalised(self, path, name):
        """path split into one ALT per record and left-aligned, bgzipped and
        indexed, the symbolic <NON_REF> records and alleles dropped."""
        out = os.path.join(self.tmp, name)
        split = self.bcftools("norm", "-m", "-any", "-f", REF, path).stdout
        keep = [line for line in split.splitlines(True)
                if line.startswith("#") or fields(line)[4] not in ("<NON_REF>", ".")]
        return e2e_util.indexed_vcf(out, "".join(keep))

    def assert_truth(self, path, name):
        """bcftools isec: every planted allele called, no other allele, and the
        genotype of every record the planted one."""
        calls = self.split_normalised(path, name + ".calls.vcf")
        truth = self.split_normalised(TRUTH, name + ".truth.vcf")
        isec = os.path.join(self.tmp, name + ".isec")
        self.bcftools("isec", "-c", "none", "-p", isec, calls, truth)
        with open(os.path.join(isec, "0000.vcf")) as f:
            self.assertEqual([line for line in f if not line.startswith("#")], [], "calls not planted")
        with open(os.path.join(isec, "0001.vcf")) as f:
            self.assertEqual([line for line in f if not line.startswith("#")], [], "planted variants not called")
        want = {int(t[1]): called_alleles(t) for t in truth_records()}
        got = {int(f[1]): called_alleles(f) for f in map(fields, data_lines(path)) if is_variant(f)}
        self.assertEqual(got, want)

    @need(BCFTOOLS, "bcftools")
    def test_vcf_calls_every_planted_variant(self):
        out = self.vcf("calls.vcf.gz")
        self.valid_vcf(out)
        self.assert_truth(out, "vcf")
        for f in map(fields, data_lines(out)):
            with self.subTest(pos=f[1]):
                self.assertNotIn("LowQual", f[6])
                self.assertGreater(float(f[5]), 30)

    @need(BCFTOOLS, "bcftools")
    def test_gvcf_calls_and_covers_the_contig(self):
        out = self.gvcf("calls.g.vcf.gz")
        self.valid_vcf(out)
        check_gvcf(self, out, {CONTIG: [(0, LENGTH)]}, ref=REF)
        self.assert_truth(out, "gvcf")
        # a VCF run genotypes every variant site as the gVCF run does
        vcf = {f[1]: called_alleles(f) for f in map(fields, data_lines(self.vcf("same.vcf.gz")))}
        gvcf = {f[1]: called_alleles(f) for f in map(fields, data_lines(out)) if is_variant(f)}
        self.assertEqual(vcf, gvcf)
        # one line per position, a deletion's whole REF span in one
        expanded = self.bcftools("convert", "--gvcf2vcf", "-f", REF, out).stdout
        spanned = sum(len(f[3]) - 1 for f in map(fields, data_lines(out)) if f[4] != "<NON_REF>")
        self.assertEqual(len([line for line in expanded.splitlines() if not line.startswith("#")]),
                         LENGTH - spanned)

    @need(BCFTOOLS, "bcftools")
    def test_gvcf_phases_neighbours_on_other_haplotypes(self):
        # the deletion and the SNP right after it sit on different haplotypes
        out = self.gvcf("phase.g.vcf.gz")
        sites = {f[1]: sample_values(f) for f in map(fields, data_lines(out)) if is_variant(f)}
        first, second = sites["3003"], sites["3007"]
        self.assertEqual(first["PID"], second["PID"])
        self.assertEqual({first["PGT"], second["PGT"]}, {"0|1", "1|0"})
        off = self.gvcf("nophase.g.vcf.gz", ["--phasing", "0"])
        self.assertFalse([line for line in data_lines(off) if "PGT" in fields(line)[8]])

    @need(BCFTOOLS, "bcftools")
    @need(SAMTOOLS, "samtools")
    def test_two_samples_merge(self):
        first = self.gvcf("a.g.vcf.gz")
        other = os.path.join(self.tmp, "other.bam")
        head = subprocess.run([SAMTOOLS, "view", "-H", BAM], stdout=subprocess.PIPE, text=True, check=True).stdout
        hdr = e2e_util.write_file(os.path.join(self.tmp, "other.sam"), head.replace("SM:SAMPLE", "SM:OTHER"))
        with open(other, "wb") as fh:
            subprocess.run([SAMTOOLS, "reheader", hdr, BAM], stdout=fh, check=True)
        subprocess.run([SAMTOOLS, "index", other], check=True)
        second = self.gvcf("b.g.vcf.gz", bam=other)
        p = self.bcftools("merge", "-g", REF, first, second)
        self.assertEqual(p.stderr, "")
        lines = p.stdout.splitlines()
        self.assertEqual([line for line in lines if line.startswith("#CHROM")][0].split("\t")[9:],
                         ["SAMPLE", "OTHER"])
        merged = {}
        for f in (fields(line) for line in lines if not line.startswith("#")):
            alleles = [f[3]] + f[4].split(",")
            gts = [sorted(alleles[int(a)] for a in re.split(r"[/|]", s.split(":")[0]) if a != ".")
                   for s in f[9:]]
            if any(a != f[3] for g in gts for a in g):
                merged[int(f[1])] = gts
        want = {int(t[1]): [called_alleles(t)] * 2 for t in truth_records()}
        self.assertEqual(merged, want)

    @need(BCFTOOLS, "bcftools")
    @need(SAMTOOLS, "samtools")
    def test_emit_all_adds_reference_sites(self):
        # reads of the unchanged reference with a few of the sample's mixed
        # in: the rare haplotypes give sites that genotype as reference
        few = os.path.join(self.tmp, "few.bam")
        mixed = os.path.join(self.tmp, "mixed.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-s", "70.15", "-o", few, BAM], check=True)
        subprocess.run([SAMTOOLS, "merge", "-f", "-o", mixed, NOALT, few], check=True)
        subprocess.run([SAMTOOLS, "index", mixed], check=True)
        variant = data_lines(self.vcf("v.vcf.gz", bam=mixed))
        out = self.vcf("all.vcf.gz", ["--emit_mode", "all"], bam=mixed)
        self.valid_vcf(out)
        every = data_lines(out)
        self.assertTrue(set(variant) <= set(every))
        extra = [fields(line) for line in every if line not in variant]
        self.assertTrue([f for f in extra if f[4] == "."], every)
        planted = {t[1] for t in truth_records()}
        for f in extra:
            with self.subTest(pos=f[1]):
                self.assertIn(f[1], planted)
                self.assertFalse(is_variant(f))
        # in the sample itself every site is a call
        self.assertEqual(data_lines(self.vcf("all_sample.vcf.gz", ["--emit_mode", "all"])),
                         data_lines(self.vcf("v_sample.vcf.gz")))

    @need(BCFTOOLS, "bcftools")
    def test_given_alleles(self):
        # the planted alleles genotyped: called in the sample, 0/0 in reads of
        # the unchanged reference, and written either way
        want = [(t[1], t[3], t[4]) for t in truth_records()]
        with open(TRUTH) as f:
            given = e2e_util.indexed_vcf(os.path.join(self.tmp, "given.vcf"), f.read())
        for bam, variant in ((BAM, True), (NOALT, False)):
            with self.subTest(bam=os.path.basename(bam)):
                out = self.vcf(f"given_{variant}.vcf.gz", ["--given", given], bam=bam)
                self.valid_vcf(out)
                recs = [fields(line) for line in data_lines(out)]
                self.assertEqual([(f[1], f[3], f[4]) for f in recs], want)
                for f, t in zip(recs, truth_records()):
                    self.assertEqual(called_alleles(f), called_alleles(t) if variant else [t[3]] * 2, f)

    def test_no_variant_from_reference_reads(self):
        self.assertEqual(data_lines(self.vcf("noalt.vcf.gz", bam=NOALT)), [])
        out = self.gvcf("noalt.g.vcf.gz", bam=NOALT)
        check_gvcf(self, out, {CONTIG: [(0, LENGTH)]}, ref=REF)
        self.assertEqual([line for line in data_lines(out) if is_variant(fields(line))], [])

    def test_assemble_modes(self):
        # m values without an assembler would call nothing: refused before any work
        for mode in ("5", "6", "7", "13", "16"):
            for emit in ([], ["--emit_mode", "gvcf"]):
                with self.subTest(assemble_mode=mode, emit=emit):
                    out = os.path.join(self.tmp, f"m{mode}.vcf.gz")
                    rc, err = e2e_util.run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "Vuzizavazi", "--assemble_mode",
                                                    mode] + emit + [out])
                    self.assertEqual(rc, 1, err)
                    self.assertIn("Vuzizavazi: --assemble_mode value %s is not in [0, 4] or in [8, 12]\n" % mode, err)
                    self.assertFalse(os.path.exists(out))

    @need(BCFTOOLS, "bcftools")
    def test_assemble_modes_call_the_planted_variants(self):
        for mode in ("0", "1", "2", "3", "4", "8", "9", "11", "12"):
            with self.subTest(assemble_mode=mode):
                out = self.vcf(f"m{mode}.vcf.gz", ["--assemble_mode", mode])
                self.valid_vcf(out)
                self.assert_truth(out, "m" + mode)

    def bam_records(self, bam):
        return subprocess.run([SAMTOOLS, "view", bam], stdout=subprocess.PIPE, text=True, check=True).stdout

    @need(SAMTOOLS, "samtools")
    @need(PICARD, "picard-tools (PicardCommandLine)")
    def test_haplotype_bam_and_histograms(self):
        bam = os.path.join(self.tmp, "haps.bam")
        _, stdout, _ = self.call("bam.vcf.gz", ["--bam_output", bam, "--output_assemble_metric"], ["-t", "4"])
        p = subprocess.run([SAMTOOLS, "quickcheck", "-v", bam], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertTrue(os.path.exists(bam + ".bai"))
        # Only the reads of active regions are in the file, moved to their
        # realigned places: mates may be missing or elsewhere. Pseudo-reads
        # carry no read group and no read an NM tag (warnings).
        p = picard("ValidateSamFile", "I=" + bam, "MODE=SUMMARY", "IGNORE_WARNINGS=true",
                   "IGNORE=MATE_NOT_FOUND", "IGNORE=MISMATCH_MATE_ALIGNMENT_START", text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertIn("No errors found", p.stdout)
        recs = [line.split("\t") for line in self.bam_records(bam).splitlines()]
        positions = [int(r[3]) for r in recs]
        self.assertEqual(positions, sorted(positions))
        haps = [r for r in recs if r[0] == "HAPLOTYPE"]
        reads = [r for r in recs if r[0] != "HAPLOTYPE"]
        self.assertTrue(haps and reads)
        tag = re.compile(r"^ZH:Z:A(\d+)_(\d+)_H(-?\d+)$")
        regions = set()
        for r in haps:
            zh = [t for t in r[11:] if t.startswith("ZH:Z:")]
            self.assertEqual(len(zh), 1, r[:6])
            self.assertRegex(zh[0], tag)
            regions.add(tag.match(zh[0]).group(1, 2))
        # every planted variant lies in a region with a haplotype beside the reference
        for t in truth_records():
            pos = int(t[1]) - 1
            self.assertTrue(any(int(b) <= pos < int(e) for b, e in regions
                                if sum(1 for r in haps if f"ZH:Z:A{b}_{e}_H1" in r) > 0), t[1])
        for r in reads:
            zh = [t for t in r[11:] if t.startswith("ZH:Z:")]
            zr = [t for t in r[11:] if t.startswith("ZR:Z:")]
            self.assertEqual(len(zh), 1, r[:6])
            self.assertEqual(len(zr), 1, r[:6])
            m = tag.match(zh[0])
            self.assertTrue(zr[0][5:].startswith(zh[0][5:] + "_R"), (zh, zr))
            self.assertIn(m.group(1, 2), regions)
            self.assertTrue(0 <= int(r[4]) <= 254, r[:6])
        # all four histograms counted regions
        lines = stdout.split("\n")
        heads = [i for i, line in enumerate(lines) if line.endswith(" : ")]
        self.assertEqual(len(heads), 4)
        for i in heads:
            with self.subTest(histogram=lines[i]):
                self.assertGreater(int(lines[i + 2].split("=")[1]), 0)

    def debug(self, level, **kw):
        return self.call(f"dbg{level}.vcf.gz", [], ["-t", "2"], env={"dbgloc": f"{CONTIG}:2495-2505#{level}"},
                         **kw)[2]

    def test_debug_dumps(self):
        plain = self.debug(1)
        self.assertRegex(plain, rf"(?m)^@{CONTIG}:\d+-\d+ {CONTIG}:\d+-\d+$")
        assembly = self.debug(4)
        for text in ("extened active region vz1:", "refHaplotype : ", "read clips matching haps:\n",
                     "Total ", "p_cover\tp_distinct\to_distinct\to_cover\n", "haplotype after assembleReads:"):
            self.assertIn(text, assembly)
            self.assertNotIn(text, plain)
        self.assertRegex(assembly, rf"(?m)^#{CONTIG}:\d+-\d+ R\d+ H\d+$")
        scoring = self.debug(8)
        self.assertRegex(scoring, rf"(?m)^\+{CONTIG}:\d+-\d+ R\d+xH\d+$")
        self.assertNotIn("extened active region", scoring)
        dump = self.debug(16)
        haps = re.findall(r"(?m)^(REF|HAP)\t(\d+)\t(\d+)\t(\S+)\t([ACGTN]+)$", dump)
        self.assertEqual([h[0] for h in haps].count("REF"), 1)
        self.assertGreater(len(haps), 1)
        for kind, start, length, cigar, bases in haps:
            self.assertEqual(int(length), len(bases))
        reads = re.findall(r"(?m)^\S+\t\d+\t\d+\t\S+((?:\t-?[0-9.]+|\t-inf)+)$", dump)
        self.assertGreater(len(reads), 10)
        self.assertTrue(all(len(r.split("\t")) - 1 == len(haps) for r in reads))

    @need(SAMTOOLS, "samtools")
    def test_same_records_at_any_thread_count_and_shard_size(self):
        def run(tag, driver_args, algo_args=()):
            bam = os.path.join(self.tmp, tag + ".bam")
            vcf = data_lines(self.vcf(tag + ".vcf.gz", ["--bam_output", bam] + list(algo_args), driver_args))
            gvcf = data_lines(self.gvcf(tag + ".g.vcf.gz", algo_args, driver_args))
            return vcf, gvcf, self.bam_records(bam)
        base = run("t1", ["-t", "1"])
        self.assertGreater(len(base[1]), 10)
        for tag, driver_args, algo_args in (("t8", ["-t", "8"], []),
                                            ("small", ["-t", "8", "--traverse_param", "250/50"], []),
                                            ("odd", ["-t", "3", "--traverse_param", "997/100"], []),
                                            ("one", ["-t", "2", "--traverse_param", "4000/1000"], []),
                                            ("chunks", ["-t", "8"], ["--phmm_chunk_size", "7"]),
                                            ("qlen", ["-t", "8"], ["--assemble_qlen", "1"])):
            with self.subTest(run=tag):
                self.assertEqual(run(tag, driver_args, algo_args), base)

    def test_golden_lines(self):
        positions = {t[1] for t in truth_records()}
        for name, args, golden in (("g.vcf.gz", [], GOLDEN_VCF), ("g.g.vcf.gz", ["--emit_mode", "gvcf"], GOLDEN_GVCF)):
            with self.subTest(output=name):
                got = [line.rstrip("\n") for line in data_lines(self.vcf(name, args)) if fields(line)[1] in positions]
                self.assertEqual(got, golden)


if __name__ == "__main__":
    unittest.main()
