"""VariantPhaser end to end: options and their messages from one table, the
header (quoted command line, FORMAT PS), every input record inside the
intervals written back with only its phase changed (judged by bcftools
against the input), PS exactly on the phased GTs, nothing outside the
intervals, indexed outputs that tabix agrees with, the same records for 1 and
8 threads and small shards, and the dbgloc traces of gathering and region
cutting. The phasing itself is judged on simulated reads elsewhere."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import (BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf,
                       need, run, run_tool)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")

HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=20000>
##contig=<ID=chr2,length=15000>
##contig=<ID=chr3,length=13502>
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##FILTER=<ID=LowQual,Description="Low quality">
##FILTER=<ID=pass,Description="Lower-case pass">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Phase set">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE
"""
# Every GT form: het, phased het with PS, hom, missing, a lone allele, two
# and three alternatives, LowQual and lower-case pass, indels, a sample
# column shorter than FORMAT, a record without GT.
RECORDS = [
    "chr1\t301\t.\tT\tC\t50\tPASS\t.\tGT:DP\t1/1:30",
    "chr1\t1075\trs1\tC\tA\t50\tPASS\tDP=3\tGT:PS:DP\t0|1:1000:20",
    "chr1\t1100\t.\tC\tA,G\t50\t.\t.\tGT\t1/2",
    "chr1\t1500\t.\tC\tG\t50\tPASS\t.\tGT:DP\t0/1",
    "chr1\t2476\t.\tA\tT\t50\tLowQual\t.\tGT\t0/1",
    "chr1\t3238\t.\tAC\tA\t50\tpass\t.\tGT\t0/1",
    "chr1\t4054\t.\tCAGGCG\tC\t50\tPASS\t.\tGT:PS\t1|0:4054",
    "chr1\t5170\t.\tG\tA\t50\tPASS\t.\tGT\t./.",
    "chr1\t5978\t.\tT\tG\t50\tPASS\t.\tGT\t1",
    "chr1\t6100\t.\tT\tG,C,A\t50\tPASS\t.\tGT:DP\t0/1:7",
    "chr1\t7213\t.\tT\tG\t50\tPASS\t.\tDP\t12",
    "chr1\t10643\t.\tA\tG\t50\tPASS\t.\tGT\t0|1",
    "chr2\t301\t.\tG\tA\t50\tPASS\t.\tGT:PS\t1|0:5",
    "chr2\t3427\t.\tA\tT\t50\tPASS\t.\tGT\t0/1",
    "chr3\t100\t.\tG\tA\t50\tPASS\t.\tGT\t0/1",
]


def records(path):
    return [l for l in gzip.open(path, "rt").read().splitlines() if not l.startswith("#")]


def unphased(line):
    """The record as the phaser writes it outside every block."""
    f = line.split("\t")
    keys, values = f[8].split(":"), f[9].split(":")
    if "GT" not in keys:
        return line
    values += ["."] * (len(keys) - len(values))
    kv = [(k, v.replace("|", "/") if k == "GT" else v) for k, v in zip(keys, values) if k != "PS"]
    return "\t".join(f[:8] + [":".join(k for k, _ in kv), ":".join(v for _, v in kv)])


@need(DRIVER, "the driver binary")
@need(BCFTOOLS, "bcftools")
@need(TABIX, "tabix")
@need(BGZIP, "bgzip")
class VariantPhaserTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vcf = indexed_vcf(os.path.join(cls.tmp, "in.vcf"), HEADER + "".join(r + "\n" for r in RECORDS))
        cls.bed = cls.file("iv.bed", "chr1\t1000\t7000\nchr1\t10000\t12000\nchr2\t0\t15000\n")

    def phase(self, out, driver=("-t", "1"), opts=(), env=None, interval=True):
        args = list(driver) + ["-r", REF, "-i", BAM] + (["--interval", self.bed] if interval else []) + \
            ["--algo", "VariantPhaser", "--vcf", self.vcf] + list(opts) + [out]
        rc, err = run(DRIVER, args, env=env)
        self.assertEqual(rc, 0, err)
        return err

    def inside(self, line):
        f = line.split("\t")
        pos = int(f[1]) - 1
        return (f[0] == "chr1" and (1000 <= pos < 7000 or 10000 <= pos < 12000)) or f[0] == "chr2"

    def assert_phase_only_changed(self, got, want):
        """got holds want's records with GT and PS as the only changes, PS
        an integer exactly where GT is phased."""
        def plain(line):
            f = unphased(line).split("\t")
            keys, values = f[8].split(":"), f[9].split(":")
            if "GT" in keys:
                i = keys.index("GT")
                values[i] = "/".join(sorted(values[i].split("/")))
            return "\t".join(f[:9] + [":".join(values)])
        self.assertEqual([plain(g) for g in got], [plain(r) for r in want])
        for g in got:
            f = g.split("\t")
            kv = dict(zip(f[8].split(":"), f[9].split(":")))
            with self.subTest(record=g):
                self.assertEqual("PS" in kv, "|" in kv.get("GT", ""))
                if "PS" in kv:
                    self.assertRegex(kv["PS"], r"^[0-9]+$")

    def test_records_inside_the_intervals(self):
        out = self.path("out.vcf.gz")
        bed = self.path("out.bed")
        ext = self.path("ext.vcf.gz")
        err = self.phase(out, opts=["--out_bed", bed, "--output_bed_tag", "1", "--out_ext", ext])
        self.assertIn("output file size", err)
        got = records(out)
        self.assert_phase_only_changed(got, [r for r in RECORDS if self.inside(r)])
        for path in (out, ext):
            p = run_tool(BCFTOOLS, "view", path)
            self.assertEqual(p.returncode, 0)
            self.assertEqual(p.stderr, b"", path)
        # GT as bcftools reads it, unordered: the input's alleles.
        query = ["query", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT]\n", "-R", self.bed]

        def alleles(text):
            rows = []
            for line in text.splitlines():
                f = line.split("\t")
                rows.append(f[:4] + ["/".join(sorted(f[4].replace("|", "/").split("/")))])
            return rows
        self.assertEqual(alleles(run_tool(BCFTOOLS, *query, out).stdout.decode()),
                         alleles(run_tool(BCFTOOLS, *query, self.vcf).stdout.decode()))
        # Every ext line is a phased variant of a block of the main output.
        phased = {(g.split("\t")[0], g.split("\t")[1]) for g in got if "|" in g.split("\t")[9]}
        ext_keys = {(r.split("\t")[0], r.split("\t")[1]) for r in records(ext)}
        self.assertTrue(phased <= ext_keys, (phased, ext_keys))
        # BED: sorted, disjoint stretches with their tags.
        with open(bed) as fh:
            rows = [l.split("\t") for l in fh.read().splitlines()]
        self.assertTrue(rows)
        for i, r in enumerate(rows):
            self.assertEqual(len(r), 4, r)
            self.assertLess(int(r[1]), int(r[2]))
            self.assertRegex(r[3], r"^(UN)?PHASED(,LOWCOV)?(,PHASEBIAS)?(,POOR)?(,EXT_LOWCOV)?$")
            if i and rows[i - 1][0] == r[0]:
                self.assertLessEqual(int(rows[i - 1][2]), int(r[1]))
        # Our index answers region queries as tabix's own does.
        copy = self.path("copy.vcf.gz")
        shutil.copy(out, copy)
        subprocess.run([TABIX, "-f", "-p", "vcf", copy], check=True)
        for region in ("chr1:1000-1200", "chr1:3000-10700", "chr2", "chr3"):
            with self.subTest(region=region):
                ours = run_tool(BCFTOOLS, "view", "-H", out, region).stdout
                self.assertEqual(ours, run_tool(BCFTOOLS, "view", "-H", copy, region).stdout)

    def test_header(self):
        # A comma in the command line must not end the header value.
        out = self.path("hdr.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-5000,chr2:1-400", "--algo", "VariantPhaser",
                               "--vcf", self.vcf, out])
        self.assertEqual(rc, 0, err)
        p = run_tool(BCFTOOLS, "view", "-h", out)
        self.assertEqual(p.stderr, b"")
        head = p.stdout.decode()
        self.assertIn('##FORMAT=<ID=PS,Number=1,Type=Integer,Description="Phase set identifier">', head)
        line = [l for l in head.splitlines() if l.startswith("##QuorvaneCommandLine.VariantPhaser=")][0]
        self.assertIn('CommandLine="', line)
        self.assertIn("chr1:1-5000,chr2:1-400 --algo VariantPhaser --vcf " + self.vcf + " " + out + '">', line)

    def test_same_records_any_threads_and_shards(self):
        bodies = []
        for i, driver in enumerate([["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "3000/1000"],
                                    ["-t", "3", "--traverse_param", "500/100"]]):
            out = self.path("same%d.vcf.gz" % i)
            self.phase(out, driver=driver)
            bodies.append(records(out))
        for b in bodies[1:]:
            self.assertEqual(b, bodies[0])
        # Without intervals every record comes out.
        out = self.path("whole.vcf.gz")
        self.phase(out, driver=["-t", "8"], interval=False)
        self.assert_phase_only_changed(records(out), RECORDS)

    def test_traces(self):
        env = dict(os.environ, dbgloc="chr1#3")
        err = self.phase(self.path("dbg.vcf.gz"), env=env)
        for text in ("Check variant 1074 Add variant 1074/", "Check variant 1099 Add variant 1099/",
                     "Check variant 2475 Skip due to filter", "Check variant 3237 Skip due to filter",
                     "Check variant 5169 Skip due to GT", "Check variant 5977 Skip due to GT",
                     "Check variant 6099 Skip due to GT", "Region chr1:1074-", "Merge shard chr1:"):
            self.assertIn(text, err)
        # Reads link 1075 and 1100 into one region; none reaches 1500 from
        # there, so it stands alone, as does 10643.
        self.assertIn("Region chr1:1074-1100 ", err)
        self.assertIn("Region chr1:1499-1500 ", err)
        self.assertIn("Region chr1:10642-10643 ", err)
        # A size limit of 1 still takes one variant per region.
        err = self.phase(self.path("dbg1.vcf.gz"), env=env, opts=["--max_region_size", "1"])
        self.assertIn("Region chr1:1074-1075 ", err)
        self.assertIn("Region chr1:1099-1100 ", err)
        self.assertIn("Region chr1:1499-1500 ", err)


@need(DRIVER, "the driver binary")
class VariantPhaserOptionsTest(ScratchTestCase):

    def test_refused(self):
        vcf = indexed_vcf(self.path("v.vcf"), HEADER + RECORDS[0] + "\n")
        two = indexed_vcf(self.path("two.vcf"), HEADER.replace("\tSAMPLE\n", "\tA\tB\n"))
        stranger = indexed_vcf(self.path("stranger.vcf"), HEADER.replace("\tSAMPLE\n", "\tNOT_IN_BAM\n"))
        other = indexed_vcf(self.path("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=5>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\nchr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\n")
        # A record on a contig the reference lacks would be dropped without a word.
        off_ref = indexed_vcf(self.path("offref.vcf"), HEADER + RECORDS[0] + "\n" +
                              "chrZ\t5\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n")
        cases = [
            # option, value, message
            ("--vcf", off_ref, "VariantPhaser: Contig chrZ of vcf " + off_ref +
             " is not in the reference; its records cannot be written"),
            ("--max_region_vars", "5", "VariantPhaser: unknown option"),
            ("--var_type", "SNPS", "VariantPhaser: --var_type value SNPS is not one of SNP, INDEL, BOTH, ALL"),
            ("--ploidy", "0", "VariantPhaser: --ploidy value 0 is not 2"),
            ("--ploidy", "3", "VariantPhaser: --ploidy value 3 is not 2"),
            ("--ploidy", "abc", "VariantPhaser: invalid ploidy abc"),
            ("--ploidy", " 2", "VariantPhaser: invalid ploidy  2"),
            ("--ploidy", "0x2", "VariantPhaser: invalid ploidy 0x2"),
            ("--call_conf", "abc", "VariantPhaser: Invalid call_conf value abc"),
            ("--prune_ratio", "0.5x", "VariantPhaser: Invalid prune_ratio value 0.5x"),
            ("--max_region_size", "12x", "VariantPhaser: Invalid max_region_size value 12x"),
            ("--max_depth", "", "VariantPhaser: Invalid max_depth value "),
            ("--read_flag_mask", "nonsense", "nonsense"),
            ("--vcf", two, "VariantPhaser: only support single sample in vcf "),
            ("--vcf", stranger, "VariantPhaser: sample NOT_IN_BAM of vcf " + stranger +
             " is not a sample of the input reads"),
            ("--vcf", other, "VariantPhaser: contigs in vcf " + other + " are not compatible with the reference"),
        ]
        for option, value, message in cases:
            with self.subTest(option=option, value=value):
                args = ["-r", REF, "-i", BAM, "--algo", "VariantPhaser"]
                if option != "--vcf":
                    args += ["--vcf", vcf]
                rc, err = run(DRIVER, args + [option, value, self.path("o.vcf.gz")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(self.path("o.vcf.gz")))
        for args, message in (([], "VariantPhaser: missing input file"),
                              (["--vcf", vcf], "VariantPhaser: missing output file"),
                              (["--vcf", vcf, "a", "b"], "VariantPhaser: extra argument after output")):
            with self.subTest(args=args):
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "VariantPhaser"] + args +
                              ([] if len(args) != 0 else [self.path("o.vcf.gz")]))
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = run(DRIVER, ["-i", BAM, "--algo", "VariantPhaser", "--vcf", vcf, self.path("o.vcf.gz")])
        self.assertIn("VariantPhaser: Missing reference", err)
        # Accepted: any case of the variant types, ploidy 2.
        for option, value in (("--var_type", "all"), ("--ploidy", "2"), ("--var_type", "Indel")):
            with self.subTest(option=option, value=value):
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr3:1-200", "--algo", "VariantPhaser",
                                       "--vcf", vcf, option, value, self.path("ok.vcf.gz")])
                self.assertEqual(rc, 0, err)

    def test_help(self):
        rc, err = run(DRIVER, ["--help", "algo", "VariantPhaser"])
        self.assertIn("Usage for VariantPhaser:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo VariantPhaser --vcf input.vcf[.gz] [algo_options] output.vcf[.gz]\n\n"
                      "Options for VariantPhaser:\n",
                      err)
        self.assertIn("Calls to phase (VCF) of one sample column, a sample of the input", err)
        e2e_util.assert_rows_described(self, "VariantPhaser", ["max_region_size", "max_poor_depth_ratio",
                                                               "min_phase_relative_ratio", "out_bed"])


if __name__ == "__main__":
    unittest.main()
