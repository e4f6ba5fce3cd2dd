"""The haplotype somatic callers Trevasin2 and Pardune2 end to end on tumor and
normal BAMs made from the lambda fixture: help, option checks with their
messages, the sample columns judged by bcftools, the haplotype BAM's @PG
judged by samtools, the callable statistics file, and the merge of partial
outputs judged against bcftools concat."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

REF = os.path.join(TESTDATA, "ref.fa")
SAMPLE_BAM = os.path.join(TESTDATA, "sample.bam")
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
BGZIP = shutil.which("bgzip")
TABIX = shutil.which("tabix")
ALGOS = ("Trevasin2", "Pardune2")
REGION = ["--interval", "chr1:1-3000"]
STATS = re.compile(r"^statistic\tvalue\ncallable\t(\d+)\n$")
REGION_LENGTH = 3000
NOT_DECIMAL = "is not a decimal number (digits only, no blank or sign)"


def run(args):
    return e2e_util.run(DRIVER, args, with_stdout=True)


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


def read_text(path):
    with open(path) as f:
        return f.read()


@need(SAMTOOLS and BCFTOOLS and BGZIP and TABIX, "samtools, bcftools, bgzip and tabix")
class HapSomaticCallersTest(ScratchTestCase):
    scratch_prefix = "hap_somatic_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.tmp
        header = subprocess.run([SAMTOOLS, "view", "-H", SAMPLE_BAM], stdout=subprocess.PIPE, text=True,
                                check=True).stdout
        body = subprocess.run([SAMTOOLS, "view", SAMPLE_BAM, "chr1:1-3000"], stdout=subprocess.PIPE, text=True,
                              check=True).stdout
        cls.bams = {}
        for name in ("T1", "N1", "A_T", "Z_N", "X1"):
            rg = "rg" + name
            sam = os.path.join(d, name + ".sam")
            e2e_util.write_file(sam, header.replace("ID:rg1\tSM:SAMPLE", "ID:%s\tSM:%s" % (rg, name))
                                + body.replace("RG:Z:rg1", "RG:Z:" + rg))
            cls.bams[name] = e2e_util.sort_and_index(sam, os.path.join(d, name + ".bam"), quiet=True)
        # A normal whose header lacks chr3, which the tumor's has.
        sam = os.path.join(d, "NO3.sam")
        e2e_util.write_file(sam, "".join(l + "\n" for l in header.replace("ID:rg1\tSM:SAMPLE", "ID:rgNO3\tSM:NO3")
                                         .splitlines() if not l.startswith("@SQ\tSN:chr3\t"))
                            + body.replace("RG:Z:rg1", "RG:Z:rgNO3"))
        cls.bams["NO3"] = e2e_util.sort_and_index(sam, os.path.join(d, "NO3.bam"), quiet=True)
        vcf_head = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n"
                    "##contig=<ID=chr3,length=13502>\n"
                    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        cls.germline = e2e_util.indexed_vcf(os.path.join(d, "germline.vcf"),
                                            vcf_head + "chr1\t100\t.\tC\tT\t.\t.\tAF=0.1\n")
        cls.pon = e2e_util.indexed_vcf(os.path.join(d, "pon.vcf"), vcf_head + "chr1\t100\t.\tC\tT\t.\t.\t.\n")
        cls.bad_contigs = e2e_util.indexed_vcf(os.path.join(d, "bad.vcf"), vcf_head.replace("length=20000", "length=9")
                                               + "chr1\t5\t.\tC\tT\t.\t.\t.\n")

    def inputs(self, *samples):
        args = ["-r", REF]
        for s in samples:
            args += ["-i", self.bams[s]]
        return args

    def call(self, algo, samples, algo_args, name="out.vcf.gz", driver_args=REGION):
        out = os.path.join(self.tmp, name)
        rc, _, err = run(self.inputs(*samples) + list(driver_args) + ["--algo", algo] + list(algo_args) + [out])
        self.assertEqual(rc, 0, err)
        return out, err

    def assert_callable(self, out):
        """The statistics file holds a callable count within the region."""
        m = STATS.match(read_text(out + ".stats"))
        self.assertTrue(m, read_text(out + ".stats"))
        self.assertTrue(0 < int(m.group(1)) <= REGION_LENGTH, m.group(1))

    def samples(self, path):
        p = subprocess.run([BCFTOOLS, "query", "-l", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.split()

    def test_help(self):
        rc, _, err = run(["--help", "algo", "Trevasin2"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for Trevasin2:\n  driver -i tumor.bam [-i normal.bam] -r reference.fasta "
                      "[driver_options] \\\n"
                      "         --algo Trevasin2 --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] "
                      "output.vcf[.gz]\n\nOptions for Trevasin2:\n", err)
        for line in ("      --prune_factor    Pruning factor in the kmer graph, at most 1000. 0 means\n"
                     "                        adaptive pruning (default: 0)\n",
                     "      --call_pon_sites  Call candidates even in the PoN\n",
                     "      --call_germline_sites\n                        Call candidates even at germline sites\n",
                     "      --callable_depth  Minimum depth to be considered callable for output \n"
                     "                        statistics (default: 10)\n"):
            self.assertIn(line, err)
        self.assertNotIn("--trim_adaptor", err)
        rc, _, err = run(["--help", "algo", "Pardune2"])
        self.assertEqual(rc, 0, err)
        self.assertIn("      --call_pon_sites  Whether to call candidates even in the PoN\n", err)
        self.assertIn("      --trim_adaptor    Adaptor trimming: --trim_adaptor or 1 on, 0 off; on when not\n"
                      "                        given\n", err)
        for absent in ("--call_germline_sites", "--min_read_len", "--dont_boost_quals"):
            self.assertNotIn(absent, err)
        _, _, err = run(["--help", "algo"])
        self.assertIn("  Trevasin2\n", err)
        self.assertNotIn("Pardune2", err)

    def test_header_only_output(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                bam = os.path.join(self.tmp, algo + "_haps.bam")
                out, err = self.call(algo, ("T1", "N1"), ["--tumor_sample", "T1", "--normal_sample", "N1",
                                                          "--bam_output", bam], algo + ".vcf.gz")
                self.assertNotIn("not available", err)
                p = subprocess.run([BCFTOOLS, "view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, "")
                self.assertEqual([l for l in p.stdout.splitlines() if not l.startswith("#")], [])
                for line in ("##tumor_sample=T1", "##normal_sample=N1",
                             '##INFO=<ID=TLOD,Number=A,Type=Float,Description="Log 10 likelihood ratio score of '
                             'variant existing versus not existing">',
                             '##INFO=<ID=PON,Number=0,Type=Flag,Description="site found in panel of normals">',
                             '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fractions of alternate '
                             'alleles in the tumor">'):
                    self.assertIn(line + "\n", p.stdout)
                self.assert_callable(out)
                head = subprocess.run([SAMTOOLS, "view", "-H", bam], stdout=subprocess.PIPE, text=True,
                                      check=True).stdout
                pg = [l for l in head.splitlines() if l.startswith("@PG\tID:quorvane-" + algo)]
                self.assertTrue(pg, head)
                self.assertIn("--algo %s --tumor_sample T1 --normal_sample N1 --bam_output %s" % (algo, bam), pg[0])

    def test_sample_columns(self):
        cases = [
            (("T1",), ["--tumor_sample", "T1"], ["T1"], ["##tumor_sample=T1"]),
            (("T1", "N1"), ["--tumor_sample", "T1", "--normal_sample", "N1"], ["N1", "T1"],
             ["##tumor_sample=T1", "##normal_sample=N1"]),
            (("A_T", "Z_N"), ["--tumor_sample", "A_T", "--normal_sample", "Z_N"], ["A_T", "Z_N"],
             ["##tumor_sample=A_T", "##normal_sample=Z_N"]),
            (("X1",), ["--detect_pon"], ["X1"], ["##tumor_sample=X1"]),
        ]
        for algo in ALGOS:
            for samples, args, columns, meta in cases:
                with self.subTest(algo=algo, args=args):
                    out, _ = self.call(algo, samples, args)
                    self.assertEqual(self.samples(out), columns)
                    lines = [l for l in e2e_util.vcf_header_lines(out) if l.startswith(("##tumor_sample",
                                                                                        "##normal_sample"))]
                    self.assertEqual(lines, meta)

    def test_sample_messages(self):
        out = os.path.join(self.tmp, "never.vcf.gz")
        cases = [
            # A name the input lacks is told the names it holds.
            (("T1",), ["--tumor_sample", "Q"],
             'tumor sample SM tag "Q" is not present in the bam file; the input holds the samples: T1'),
            (("T1",), [], 'tumor sample SM tag "" is not present in the bam file; the input holds the samples: T1'),
            (("T1",), ["--tumor_sample", "T1", "--normal_sample", "N1"],
             'normal sample SM tag "N1" is not present in the bam file; the input holds the samples: T1'),
            (("T1", "N1"), ["--tumor_sample", "T1"], "the input bam file has SM tags that are not being used"),
            (("T1", "N1"), ["--detect_pon"], "multiple tumor sample id"),
            # One sample as both would be compared with itself.
            (("T1", "N1"), ["--tumor_sample", "T1", "--normal_sample", "T1"], '--tumor_sample and --normal_sample are the same sample "T1"; the normal sample must be another sample'),
            # A contig of the tumor that the normal's header lacks would be
            # called against no normal at all.
            (("T1", "NO3"), ["--tumor_sample", "T1", "--normal_sample", "NO3"],
             "contig chr3 of the tumor input %s is not in the header of the normal input %s (sample NO3): the "
             "tumor's reads there would be compared with no normal" % (self.bams["T1"], self.bams["NO3"])),
        ]
        for algo in ALGOS:
            for samples, args, message in cases:
                with self.subTest(algo=algo, args=args):
                    rc, _, err = run(self.inputs(*samples) + ["--algo", algo] + args + [out])
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(algo + ": " + message + "\n", err)
                    self.assertFalse(os.path.exists(out))

    def test_option_errors(self):
        out = os.path.join(self.tmp, "never.vcf.gz")
        tn = ["--tumor_sample", "T1", "--normal_sample", "N1"]
        missing = os.path.join(self.tmp, "no_such_model.txt")
        common = [
            (["--kmer_sizes", "10,x"], '--kmer_sizes value 10,x: entry 2 "x" ' + NOT_DECIMAL),
            (["--kmer_sizes", "+x"], '--kmer_sizes value +x: entry 1 "x" ' + NOT_DECIMAL),
            (["--kmer_sizes", "+"], "--kmer_sizes value +: the list is empty"),
            (["--kmer_sizes", ","], "--kmer_sizes value ,: entry 1 is empty"),
            (["--kmer_sizes", " 25"], '--kmer_sizes value  25: entry 1 " 25" ' + NOT_DECIMAL),
            (["--kmer_sizes", "0x19"], '--kmer_sizes value 0x19: entry 1 "0x19" ' + NOT_DECIMAL),
            (["--kmer_sizes", "++25"], '--kmer_sizes value ++25: entry 1 "+25" ' + NOT_DECIMAL),
            (["--kmer_sizes", "10, 25"], '--kmer_sizes value 10, 25: entry 2 " 25" ' + NOT_DECIMAL),
            (["--kmer_sizes", "10,,25"], "--kmer_sizes value 10,,25: entry 2 is empty"),
            (["--kmer_sizes", "150"], "--kmer_sizes value 150: k-mer size 150 must be at least 0 and below the read "
             "length 100"),
            (["--kmer_sizes", "4096"], "--kmer_sizes value 4096 is not a list of at most 32 values each in [1, 1000]"),
            (["--kmer_sizes", "+4096"], "--kmer_sizes value +4096 is not a list of at most 32 values each in [1, 1000]"),
            (["--fg_extend_softclip", "2"], "--fg_extend_softclip value 2 is not 0 or 1"),
            (["--prune_factor", "1001"], "--prune_factor value 1001 is not in [0, 1000]"),
            (["--default_af", "0"], "--default_af value 0 is not in (0, 1)"),
            (["--default_af", "2"], "--default_af value 2 is not in (0, 1)"),
            (["--min_base_qual", "-1"], "--min_base_qual value -1 is not in [0, 255]"),
            (["--min_base_qual", "256"], "--min_base_qual value 256 is not in [0, 255]"),
            (["--fg_min_base_qual", "300"], "--fg_min_base_qual value 300 is not in [0, 255]"),
            (["--pcr_indel_model", missing], "invalid PCR indel model " + missing),
            (["--resample_read_len", "0"], "--resample_read_len value 0 is not in [1, 100000]"),
            (["--phmm_param", "insQualCap=1,b"], "invalid phmm_param format insQualCap=1,b"),
            (["--phmm_param", "insQualCap="], "invalid phmm_param format insQualCap="),
            (["--phmm_param", "insQualCap=40.5"], "invalid phmm_param settings insQualCap=40.5"),
            (["--phmm_param", "log10MismapRate=5"], "--phmm_param key log10MismapRate value 5 is not in [-308, 0]"),
            (["--phmm_param", "nosuch=1"],
             "--phmm_param key nosuch is unknown, expected one of insQualCap, delQualCap, constantGCP, mapQualCap, "
             "baseQualThresh, log10MismapRate, maxErrorRatePerBase, maxErrorsForRead, log10QualPerBase, "
             "filterPoorlyModeledRead, useSymmetricalCap"),
            (["--output_original_names"], "unknown option --output_original_names"),
            (["--filter_t_alt_frac", "0.1"], "unknown option --filter_t_alt_frac"),
            (["--nonsense"], "unknown option"),
            (["--germline_vcf", self.bad_contigs],
             "Contigs in vcf %s are not compatible with reference" % self.bad_contigs),
            (["--given", self.bad_contigs], "contigs in vcf %s are not compatible with the reference" % self.bad_contigs),
        ]
        own = {"Trevasin2": [(["--trim_adaptor"], "unknown option"),
                             (["--assemble_mode", "16"], "--assemble_mode value 16 is not in [0, 4] or in [8, 12]"),
                             (["--assemble_mode", "24"], "--assemble_mode value 24 is not in [0, 4] or in [8, 12]")],
               "Pardune2": [(["--call_germline_sites"], "unknown option"), (["--min_read_len", "20"], "unknown option"),
                            (["--max_region_size", "0"], "--max_region_size value 0 is not in [1, 100000]"),
                            # The trace assembly of bit 16 fails at the first region assembled.
                            (["--assemble_mode", "16"], "--assemble_mode value 16 is not in [0, 4] or in [8, 12]"),
                            (["--assemble_mode", "28"], "--assemble_mode value 28 is not in [0, 4] or in [8, 12]")]}
        for algo in ALGOS:
            for args, message in common + own[algo]:
                with self.subTest(algo=algo, args=args):
                    rc, _, err = run(self.inputs("T1", "N1") + ["--algo", algo] + tn + args + [out])
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(algo + ": " + message + "\n", err)
                    self.assertFalse(os.path.exists(out))
            whole = [
                (self.inputs("T1", "N1") + ["--algo", algo] + tn + [out, out + "2"], "extra argument after output"),
                (self.inputs("T1", "N1") + ["--algo", algo] + tn, "missing output file"),
                (["-i", self.bams["T1"], "--algo", algo, "--tumor_sample", "T1", out], "Missing reference"),
                (["-r", REF, "--algo", algo, "--tumor_sample", "T1", out], "Missing bam input"),
                (["--algo", algo, "--tumor_sample", "T1", out], "Missing reference and bam input"),
            ]
            for args, message in whole:
                with self.subTest(algo=algo, args=args):
                    rc, _, err = run(args)
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(algo + ": " + message + "\n", err)
            # A file of another kind (a VCF) holds no model line: refused, never run as no model.
            with self.subTest(algo=algo, args="--pcr_indel_model VCF"):
                vcf = e2e_util.write_file(os.path.join(self.tmp, "model.vcf"),
                                          "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
                rc, _, err = run(self.inputs("T1", "N1") + ["--algo", algo] + tn + ["--pcr_indel_model", vcf, out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("PCR indel model file %s holds no model line (a unit, a repeat length, an insertion "
                              "and a deletion quality); line 1 is not one\n" % vcf, err)
                self.assertFalse(os.path.exists(out))

    def test_accepted_option_values(self):
        # A model file of one model line (a file of none is refused).
        pcr = e2e_util.write_file(os.path.join(self.tmp, "pcr.txt"), "A 2 40 40\n")
        tn = ["--tumor_sample", "T1", "--normal_sample", "N1"]
        common = [["--kmer_sizes", "+35"], ["--kmer_sizes", "35"], ["--kmer_sizes", "31,41,"], ["--kmer_sizes", "99"],
                  ["--kmer_sizes", "+1000"], ["--prune_factor", "1000"],
                  ["--pcr_indel_model", "hostile"],
                  ["--pcr_indel_model", pcr], ["--min_base_qual", "255"], ["--max_mnp_distance", "-3"],
                  ["--fg_extend_softclip", "0"], ["--fg_extend_softclip", "1"], ["--default_af", "1e-5"],
                  ["--phmm_param", "insQualCap=30,delQualCap=40"], ["--germline_vcf", self.germline],
                  ["--pon", self.pon, "--pon", self.pon, "--call_pon_sites"], ["--given", self.germline],
                  ["--trim_itr_errors", "0", "--trim_soft_clip"], ["--read_flag_mask", "drop=SECONDARY"]]
        own = {"Trevasin2": [["--call_germline_sites", "--min_read_len", "50", "--dont_boost_quals"]],
               "Pardune2": [["--trim_adaptor"], ["--trim_adaptor=0"], ["--kmer_sizes", "31,41"],
                            ["--region_extension", "0", "--max_region_size", "100", "--local_prune", "1"],
                            ["--assemble_mode", "12"]]}
        for algo in ALGOS:
            for args in common + own[algo]:
                with self.subTest(algo=algo, args=args):
                    out, err = self.call(algo, ("T1", "N1"), tn + args)
                    # Tumor and normal hold the same reads: only a given
                    # (forced) allele, or germline sites when they are
                    # called, make records.
                    lines = data_lines(out)
                    if "--given" in args:
                        self.assertEqual([l.split("\t")[:5] for l in lines], [["chr1", "100", ".", "C", "T"]])
                    elif "--call_germline_sites" in args:
                        self.assertTrue(lines)
                        for l in lines:
                            nlod = float(re.search(r"NLOD=([^;\t]+)", l).group(1))
                            self.assertLess(nlod, 2.2, l)
                    else:
                        self.assertEqual(lines, [])
                    self.assert_callable(out)
        # default_af sets the prior of tumor-only runs as well
        out, _ = self.call("Trevasin2", ("T1",), ["--tumor_sample", "T1", "--default_af", "1e-5"])
        self.assertEqual(self.samples(out), ["T1"])

    def partials(self, algo):
        """Two partial outputs of sharded runs, each given records of its own
        contig, with statistics files holding 7 and 8."""
        parts = []
        records = {"chr1": ["chr1\t100\t.\tC\tT\t50\tPASS\tECNT=1\tGT\t0/0\t0/1\n",
                            "chr1\t2000\t.\tA\tG\t60\tPASS\tECNT=2\tGT\t0/0\t0/1\n"],
                   "chr2": ["chr2\t200\t.\tA\tAT\t40\tPASS\tECNT=1\tGT\t0/0\t0/1\n"]}
        for shard, callable_count in (("chr1", 7), ("chr2", 8)):
            out, _ = self.call(algo, ("T1", "N1"), ["--tumor_sample", "T1", "--normal_sample", "N1"],
                               "%s_part_%s.vcf.gz" % (algo, shard), ["--shard", shard])
            with gzip.open(out, "rt") as f:
                text = f.read()
            plain = out[:-3]
            e2e_util.write_file(plain, text + "".join(records[shard]))
            subprocess.run([BGZIP, "-f", plain], check=True)
            subprocess.run([TABIX, "-f", "-p", "vcf", out], check=True)
            e2e_util.write_file(out + ".stats", "statistic\tvalue\ncallable\t%d\n" % callable_count)
            parts.append(out)
        return parts

    def test_merge(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                parts = self.partials(algo)
                merged = os.path.join(self.tmp, algo + "_merged.vcf.gz")
                rc, _, err = run(["--algo", algo, "--merge", merged] + parts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(read_text(merged + ".stats"), "statistic\tvalue\ncallable\t15\n")
                concat = subprocess.run([BCFTOOLS, "concat"] + parts, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                self.assertEqual(concat.returncode, 0, concat.stderr)
                want = [l for l in concat.stdout.splitlines() if not l.startswith("#")]
                self.assertEqual(len(want), 3)
                self.assertEqual(e2e_util.vcf_records(merged), want)
                self.assertEqual(self.samples(merged), ["N1", "T1"])

                # a partial without its statistics fails the merge, which then writes nothing
                os.unlink(parts[1] + ".stats")
                failed = os.path.join(self.tmp, algo + "_failed.vcf.gz")
                rc, _, err = run(["--algo", algo, "--merge", failed] + parts)
                self.assertNotEqual(rc, 0, err)
                self.assertIn("%s: cannot open file %s.stats, No such file or directory" % (algo, parts[1]), err)
                self.assertFalse(os.path.exists(failed))
                self.assertFalse(os.path.exists(failed + ".stats"))

                for args, message in ((["--algo", algo, "--merge", merged], "no partial files for merge"),
                                      (["-r", REF, "--algo", algo, "--merge", merged] + parts,
                                       "--merge must not have input reference or bam files"),
                                      (["-i", self.bams["T1"], "--algo", algo, "--merge", merged] + parts,
                                       "--merge must not have input reference or bam files")):
                    rc, _, err = run(args)
                    self.assertNotEqual(rc, 0, err)
                    self.assertIn(algo + ": " + message + "\n", err)

    def test_statistics_file_not_writable(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out = os.path.join(self.tmp, algo + "_blocked.vcf.gz")
                os.mkdir(out + ".stats")
                rc, _, err = run(self.inputs("T1") + REGION + ["--algo", algo, "--tumor_sample", "T1", out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("%s: Failed to open output file %s.stats" % (algo, out), err)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
