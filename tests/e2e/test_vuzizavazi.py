"""The haplotype caller's algo end to end on the lambda fixture (testdata/
ref.fa, sample.bam, truth.vcf): the help text, every option check with its
message, the header choices judged by bcftools, the haplotype BAM judged by
samtools, the assembly histograms and the merge of partial outputs."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, CallerTestCase, need

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
INPUTS = ["-r", REF, "-i", BAM, "--algo", "Vuzizavazi"]


def run(args, env=None):
    return e2e_util.run(DRIVER, args, env=env, with_stdout=True)


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("#")]


class VuzizavaziAlgoTest(CallerTestCase):
    scratch_prefix = "vuzizavazi_"
    inputs = INPUTS
    drive = staticmethod(run)

    def test_help(self):
        rc, _, err = run(["--help", "algo", "Vuzizavazi"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for Vuzizavazi:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo Vuzizavazi [algo_options] output.vcf[.gz]\n\nOptions for Vuzizavazi:\n", err)
        for line in ("  -d, --dbsnp           dbSNP file\n",
                     "      --emit_mode       Emit mode: variant, confident, all or gvcf (default: variant)\n",
                     "      --min_base_qual   Minimum base quality to consider (default: 10)\n",
                     "      --pcr_indel_model PCR indel error model: none, hostile, aggressive,\n"
                     "                        or conservative (default: conservative)\n",
                     "      --phasing         Phasing of diploid samples in gvcf mode (none in another):\n"
                     "                        0 none, 1 phased, -1 phased where the sample is diploid\n"
                     "                        and none where not; 1 refuses a sample that is not diploid (default: -1)\n",
                     "      --prune_factor    Pruning factor in the kmer graph\n"
                     "                        Costly at 0: nothing is pruned: every error path is\n"
                     "                        assembled\n"
                     "                        with the other costly options at their ends:\n"
                     "                        up to 1000 times as long (default: 2)\n",
                     "      --trim_soft_clip  Trim off soft-clipped bases\n"):
            self.assertIn(line, err)
        # The rows once listed by name alone say what they do.
        e2e_util.assert_rows_described(self, "Vuzizavazi", ("--kmer_sizes", "--merge", "--bam_output",
                                                            "--max_region_size", "--min_map_qual"))
        rc, _, err = run(["--help", "algo"])
        self.assertIn("  Vuzizavazi\n", err)

    def test_option_errors(self):
        out = os.path.join(self.tmp, "err.vcf.gz")
        given = os.path.join(TESTDATA, "truth.vcf")
        cases = [
            ("--emit_mode", "gvcfs", "--emit_mode value gvcfs is not one of variant, confident, all, gvcf"),
            ("--genotype_model", "x", "--genotype_model value x is not one of coalescent, multinomial"),
            ("--gq_bands", "20-10", "--gq_bands value 20-10 is not a list of rising GQ bands (LO, LO-HI or LO-HI/STEP, from 1)"),
            ("--gq_bands", "1-1001", "--gq_bands value 1-1001 is not a list of GQ bands each at most 1000"),
            ("--kmer_sizes", "21,", "--kmer_sizes value 21,: entry 2 is empty"),
            ("--kmer_sizes", "+0", "--kmer_sizes value +0 is not a list of at most 32 values each in [1, 1000]"),
            ("--kmer_sizes", "0x0", '--kmer_sizes value 0x0: entry 1 "0x0" is not a k-mer size from 1 to 1000'),
            ("--kmer_sizes", "10,8x", '--kmer_sizes value 10,8x: entry 2 "8x" is not a number (no blank or sign)'),
            ("--kmer_sizes", " 25", '--kmer_sizes value  25: entry 1 " 25" is not a number (no blank or sign)'),
            ("--kmer_sizes", "80", "--kmer_sizes value 80: k-mer size 80 must be at least 0 and below the read length 80"),
            ("--kmer_sizes", "100,90",
             "--kmer_sizes value 100,90: k-mer size 90 must be at least 0 and below the read length 80"),
            ("--kmer_missing_rate", "0", "--kmer_missing_rate value 0 is not in (0, 1)"),
            ("--kmer_missing_rate", "1", "--kmer_missing_rate value 1 is not in (0, 1)"),
            ("--kmer_missing_rate", "1e-30", "invalid kmer_missing_rate 1e-30"),
            ("--kmer_missing_rate", "x", "Invalid kmer_missing_rate value x"),
            ("--max_alt_alleles", "-1", "--max_alt_alleles value -1 is not in [0, 1000]"),
            ("--min_base_qual", "256", "--min_base_qual value 256 is not in [0, 255]"),
            ("--min_base_qual", "-1", "--min_base_qual value -1 is not in [0, 255]"),
            ("--min_base_qual", "1x", "invalid min_base_qual 1x"),
            ("--min_map_qual", "256", "--min_map_qual value 256 is not in [0, 255]"),
            ("--pcr_indel_model", "mild",
             "--pcr_indel_model value mild is not one of none, hostile, aggressive, conservative"),
            ("--phmm_param", "insQualCap", "invalid phmm_param format insQualCap"),
            ("--phmm_param", "insQualCap=", "invalid phmm_param format insQualCap="),
            ("--phmm_param", "insQualCap=4x", "invalid phmm_param format insQualCap=4x"),
            ("--phmm_param", "insQualCap=400", "--phmm_param key insQualCap value 400 is not in [0, 255]"),
            ("--phmm_param", "log10MismapRate=5", "--phmm_param key log10MismapRate value 5 is not in [-308, 0]"),
            ("--phmm_param", "insQualCap=40.5", "invalid phmm_param settings insQualCap=40.5"),
            ("--ploidy", "0", "--ploidy value 0 is not in [1, 32]"),
            ("--ploidy", "33", "--ploidy value 33 is not in [1, 32]"),
            ("--ploidy", "two", "invalid ploidy two"),
            ("--fg_min_base_qual", "256", "--fg_min_base_qual value 256 is not in [0, 255]"),
            ("--max_region_size", "0", "--max_region_size value 0 is not in [1, 100000]"),
            ("--region_extension", "-1", "--region_extension value -1 is not in [0, 1000]"),
            ("--resample_read_len", "0", "--resample_read_len value 0 is not in [1, 100000]"),
            ("--call_conf", "abc", "Invalid call_conf value abc"),
            ("--emit_conf", "3x", "Invalid emit_conf value 3x"),
            ("--prune_factor", "2x", "Invalid prune_factor value 2x"),
            ("--prune_factor", "100000", "--prune_factor value 100000 is not in [0, 1000]"),
            ("--assemble_qlen", "", "Invalid assemble_qlen value "),
            ("--phmm_chunk_size", "1e3", "Invalid phmm_chunk_size value 1e3"),
            ("--coalign_hap", "yes", "Invalid coalign_hap value yes"),
            ("--fg_min_snp_ratio", "x", "Invalid fg_min_snp_ratio value x"),
            ("--sample", "SAMPLE,SAMPLE",
             "invalid sample list: sample SAMPLE is given twice (the input holds the samples SAMPLE)"),
            ("--sample", "NOBODY", "invalid sample list: sample NOBODY is not in the input (the input holds the "
             "samples SAMPLE)"),
            ("--annotation", "NOPE", "unknown annotations"),
        ]
        for opt, value, message in cases:
            with self.subTest(option=opt, value=value):
                rc, _, err = run(INPUTS + [opt, value, out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("Vuzizavazi: " + message + "\n", err)
                self.assertFalse(os.path.exists(out))
        whole = [
            (INPUTS + ["--emit_mode", "gvcf", "--given", given, out], "cannot specify a given vcf in gvcf emit mode"),
            (INPUTS + ["--emit_mode", "gvcf", "--ploidy", "1", "--phasing", "1", out],
             "phasing is only supported for diploid samples"),
            (INPUTS + [out, out + "2"], "extra argument after output"),
            (INPUTS, "missing output file"),
            (INPUTS + ["--nonsense", "1", out], "unknown option"),
            (INPUTS + ["--read_flag_mask", "nonsense", out], None),
            (INPUTS + ["--merge", out, out], "--merge must not have input reference or bam files"),
            (["--algo", "Vuzizavazi", "--merge", out], "no partial files for merge"),
            (["-i", BAM, "--algo", "Vuzizavazi", out], "Missing reference"),
            (["-r", REF, "--algo", "Vuzizavazi", out], "Missing bam input"),
        ]
        for args, message in whole:
            with self.subTest(args=args[4:]):
                rc, _, err = run(args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn("Vuzizavazi: " + message + "\n" if message else
                              'read_flag_mask: Invalid value "nonsense"\n', err)

    def test_accepted_option_values(self):
        # Strict parsing refuses junk, not the documented forms.
        for args in (["--kmer_sizes", "+31"], ["--kmer_sizes", "0x1f"], ["--min_base_qual", "255"],
                     ["--phmm_param", "insQualCap=30", "--phmm_param", "insQualCap=40,delQualCap=40"],
                     ["--emit_mode", "GVCF", "--ploidy", "1"], ["--ploidy", "1", "--phasing", "1"],
                     ["--refconf_margin", "5", "--fg_extend_softclip", "1"], ["--phasing", "-1", "--ploidy", "1"],
                     ["--emit_mode", "gvcf", "--phasing", "-1"]):
            with self.subTest(args=args):
                self.call("ok.vcf.gz", args, ["--interval", "chr1:1-2000"])

    @need(BCFTOOLS, "bcftools")
    def test_header_choices(self):
        def keys(text, kind):
            return {line.split("ID=")[1].split(",")[0] for line in text.splitlines()
                    if line.startswith("##" + kind + "=<")}
        region = ["--interval", "chr1:1-3000"]
        plain = self.header(self.call("plain.vcf.gz", [], region)[0])
        info = keys(plain, "INFO")
        self.assertNotIn("MQ0", info)
        self.assertTrue({"AC", "AF", "AN", "QD", "DP", "MQ"} <= info, info)
        self.assertNotIn("PID", keys(plain, "FORMAT"))
        self.assertIn("##QuorvaneCommandLine.Vuzizavazi=<ID=Vuzizavazi", plain)
        self.assertIn("##contig=<ID=chr1,length=20000", plain)
        mq0 = self.header(self.call("mq0.vcf.gz", ["--annotation", "MQ0", "--phasing", "1"], region)[0])
        self.assertIn("MQ0", keys(mq0, "INFO"))
        self.assertNotIn("PGT", keys(mq0, "FORMAT"))
        g = self.header(self.call("h.g.vcf.gz", ["--emit_mode", "gvcf", "--annotation", "AC,QD"], region)[0])
        self.assertFalse({"AC", "AF", "AN", "QD", "MQ0"} & keys(g, "INFO"))
        self.assertTrue({"PID", "PGT", "MIN_DP"} <= keys(g, "FORMAT"))
        self.assertIn("NON_REF", keys(g, "ALT"))
        self.assertIn("##GVCFBlock60-70=minGQ=60(inclusive),maxGQ=70(exclusive)", g)
        # both confidences are 0 in gVCF mode: no LowQual filter is needed
        self.assertNotIn("LowQual", keys(g, "FILTER"))
        self.assertIn("LowQual", keys(self.header(self.call("lq.vcf.gz", ["--call_conf", "40"], region)[0]),
                                      "FILTER"))
        off = self.header(self.call("off.g.vcf.gz", ["--emit_mode", "gvcf", "--phasing", "0"], region)[0])
        self.assertFalse({"PID", "PGT"} & keys(off, "FORMAT"))
        haploid = self.header(self.call("hap.g.vcf.gz", ["--emit_mode", "gvcf", "--ploidy", "1"], region)[0])
        self.assertFalse({"PID", "PGT"} & keys(haploid, "FORMAT"))

    @need(SAMTOOLS, "samtools")
    def test_bam_output(self):
        bam = os.path.join(self.tmp, "haps.bam")
        out, _, _ = self.call("bam.g.vcf.gz", ["--emit_mode", "gvcf", "--bam_output", bam], ["-t", "4"])
        p = subprocess.run([SAMTOOLS, "quickcheck", "-v", bam], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        self.assertTrue(os.path.exists(bam + ".bai"))
        head = subprocess.run([SAMTOOLS, "view", "-H", bam], stdout=subprocess.PIPE, text=True, check=True).stdout
        pg = [line for line in head.splitlines() if line.startswith("@PG\tID:quorvane-Vuzizavazi")]
        self.assertEqual(len(pg), 1, head)
        self.assertIn("--algo Vuzizavazi --emit_mode gvcf --bam_output " + bam, pg[0])
        self.assertIn("@SQ\tSN:chr3\tLN:13502", head)
        # no scratch file of the engines is left beside the output
        self.assertEqual(sorted(f for f in os.listdir(self.tmp) if f.startswith("haps")),
                         ["haps.bam", "haps.bam.bai"])

    def test_both_modes_call_the_variants_without_warning(self):
        region = ["--interval", "chr1:1-3000"]
        for name, args in (("w.vcf.gz", []), ("w.g.vcf.gz", ["--emit_mode", "gvcf"])):
            with self.subTest(args=args):
                out, _, err = self.call(name, args, region)
                self.assertNotIn("WARN", err.upper(), err)
                with gzip.open(out, "rt") as f:
                    calls = [line for line in f if not line.startswith("#") and "\t<NON_REF>\t" not in line]
                self.assertTrue(calls, out)

    def test_assemble_metric(self):
        _, stdout, _ = self.call("m.vcf.gz", ["--output_assemble_metric"], ["--interval", "chr2"])
        lines = stdout.split("\n")
        heads = [i for i, line in enumerate(lines) if line.endswith(" : ")]
        self.assertEqual([lines[i] for i in heads],
                         ["hist_org_hcnt : ", "hist_unmatched_read_ratio : ", "hist_hcnt : ",
                          "hist_poor_read_ratio : "])
        for i, size in zip(heads, (129, 101, 129, 101)):
            buckets = lines[i + 1].split("\t")
            self.assertEqual(len(buckets), size + 1)  # each bucket ends in a tab
            self.assertEqual(lines[i + 2], "tot_cnt=%d" % sum(int(b) for b in buckets[:-1]))
        _, stdout, _ = self.call("nm.vcf.gz", [], ["--interval", "chr2"])
        self.assertNotIn("hist_", stdout)

    def test_sharded_parts_merge(self):
        parts = []
        for i, shard in enumerate(("chr1", "chr2", "chr3")):
            parts.append(self.call(f"part{i}.g.vcf.gz", ["--emit_mode", "gvcf"], ["--shard", shard])[0])
        merged = os.path.join(self.tmp, "merged.g.vcf.gz")
        rc, _, err = run(["--algo", "Vuzizavazi", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        whole = self.call("whole.g.vcf.gz", ["--emit_mode", "gvcf"])[0]
        self.assertEqual(data_lines(merged), data_lines(whole))


if __name__ == "__main__":
    unittest.main()
