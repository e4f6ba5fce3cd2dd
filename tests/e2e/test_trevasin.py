"""Trevasin end to end: its option checks with their messages, the header of
its (still record-free) VCF judged by bcftools for each header switch, one
or two sample columns, the outputs identical for any thread count, shard
size and for sharded partials joined by --merge, the haplotype BAM judged by
samtools, and the notice of a run over reads that it calls nothing yet."""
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
NOT_DECIMAL = "is not a decimal number (digits only, no blank or sign)\n"
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
TABIX = shutil.which("tabix")

HEADER = ("@HD\tVN:1.5\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:15000\n"
          "@SQ\tSN:chr3\tLN:13502\n@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n")

BASE_FILTERS = {"PASS", "alt_allele_in_normal", "clustered_events", "germline_risk", "homologous_mapping_event",
                "multi_event_alt_allele_in_normal", "panel_of_normals", "str_contraction", "t_lod_fstar",
                "triallelic_site", "low_t_alt_frac"}
BASE_INFO = {"DB", "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD", "PON", "TLOD", "RPA", "RU", "STR"}
BASE_FORMAT = {"AF", "DP", "GQ", "GT", "PL", "AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS",
               "PID", "PGT"}
OFFSETS = {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"}
STRAND = {"TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD", "TUMOR_SB_POWER_REV"}


def run(args):
    return e2e_util.run(DRIVER, args, with_stdout=True)


def header_keys(text):
    keys = {"FILTER": set(), "INFO": set(), "FORMAT": set()}
    for m in re.finditer(r"^##(FILTER|INFO|FORMAT)=<ID=([^,>]+)", text, re.M):
        keys[m.group(1)].add(m.group(2))
    return keys


def vcf_text(path):
    """The decompressed VCF without its command-line header line."""
    with gzip.open(path, "rt") as f:
        return "".join(line for line in f if not line.startswith("##QuorvaneCommandLine"))


@need(SAMTOOLS and BCFTOOLS and TABIX, "samtools, bcftools and tabix")
class TrevasinTest(ScratchTestCase):
    scratch_prefix = "trevasin_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Read groups of both samples and no reads: every shard reaches the
        # engine, which finds nothing to call.
        sam = os.path.join(cls.tmp, "tn.sam")
        e2e_util.write_file(sam, HEADER)
        cls.bam = e2e_util.sort_and_index(sam, os.path.join(cls.tmp, "tn.bam"), quiet=True)
        sam = os.path.join(cls.tmp, "t.sam")
        e2e_util.write_file(sam, HEADER.replace("@RG\tID:n\tSM:N\n", ""))
        cls.tumor_bam = e2e_util.sort_and_index(sam, os.path.join(cls.tmp, "t.bam"), quiet=True)
        vcf_head = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=9>\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        good_head = vcf_head.replace("length=9>", "length=20000>\n##contig=<ID=chr2,length=15000>\n"
                                     "##contig=<ID=chr3,length=13502>")
        cls.known = [e2e_util.indexed_vcf(os.path.join(cls.tmp, n + ".vcf"), good_head + "chr1\t100\t.\tC\tT\t.\t.\t.\n")
                     for n in ("dbsnp", "cosmic", "pon")]
        cls.bad_contigs = e2e_util.indexed_vcf(os.path.join(cls.tmp, "bad.vcf"), vcf_head + "chr1\t5\t.\tC\tT\t.\t.\t.\n")

    def call(self, algo_args, name, driver_args=(), samples=("--tumor_sample", "T", "--normal_sample", "N")):
        out = os.path.join(self.tmp, name)
        bam = self.bam if "--normal_sample" in samples else self.tumor_bam
        rc, _, err = run(["-r", REF, "-i", bam] + list(driver_args) + ["--algo", "Trevasin"] + list(samples)
                         + list(algo_args) + [out])
        self.assertEqual(rc, 0, err)
        return out

    def test_option_errors(self):
        cases = (
            (["--min_base_qual", "300"], "Trevasin: --min_base_qual value 300 is not in [0, 255]"),
            (["--fg_min_base_qual", "-1"], "Trevasin: --fg_min_base_qual value -1 is not in [0, 255]"),
            (["--pcr_indel_model", "nosuchmodel"], "Trevasin: invalid PCR indel model nosuchmodel"),
            (["--kmer_sizes", "21x"], "Trevasin: --kmer_sizes value 21x"),
            (["--kmer_sizes", "+0"], "Trevasin: --kmer_sizes value +0 is not a list of at most 32 values each in [1, 1000]"),
            (["--kmer_sizes", " 25"], 'Trevasin: --kmer_sizes value  25: entry 1 " 25" ' + NOT_DECIMAL),
            (["--kmer_sizes", "0x19"], 'Trevasin: --kmer_sizes value 0x19: entry 1 "0x19" ' + NOT_DECIMAL),
            (["--kmer_sizes", "++25"], 'Trevasin: --kmer_sizes value ++25: entry 1 "+25" ' + NOT_DECIMAL),
            (["--kmer_sizes", "10, 25"], 'Trevasin: --kmer_sizes value 10, 25: entry 2 " 25" ' + NOT_DECIMAL),
            (["--kmer_sizes", "10,25,"], "Trevasin: --kmer_sizes value 10,25,: entry 3 is empty\n"),
            (["--kmer_sizes", "100"], "Trevasin: --kmer_sizes value 100: k-mer size 100 must be at least 0 and below "
             "the read length 100\n"),
            (["--kmer_sizes", "4096"], "Trevasin: --kmer_sizes value 4096 is not a list of at most 32 values each in [1, 1000]\n"),
            (["--prune_factor", "1001"], "Trevasin: --prune_factor value 1001 is not in [0, 1000]\n"),
            (["--filter_strand_bias", "3"], "Trevasin: --filter_strand_bias value 3 is not 0 or 1\n"),
            (["--resample_read_len", "0"], "Trevasin: --resample_read_len value 0 is not in [1, 100000]"),
            (["--prune_factor", "two"], "Trevasin: Invalid prune_factor value two"),
            (["--output_original_names"], "Trevasin: unknown option"),
            (["--no_such_option", "1"], "Trevasin: unknown option"),
            (["--dbsnp", self.bad_contigs], "Trevasin: Contigs in vcf %s are not compatible with reference"
             % self.bad_contigs),
            (["--tumor_sample", "X"], 'Trevasin: tumor sample SM tag "X" is not present in the bam file'),
            (["--normal_sample", "T"], "Trevasin: " + '--tumor_sample and --normal_sample are the same sample "T"; the normal sample must be another sample'),
        )
        for args, message in cases:
            with self.subTest(args=args):
                out = os.path.join(self.tmp, "refused.vcf.gz")
                rc, _, err = run(["-r", REF, "-i", self.bam, "--algo", "Trevasin", "--tumor_sample", "T"] + args
                                 + [out])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
        for args, message in (([], "Trevasin: missing output file"),
                              (["a.vcf.gz", "b.vcf.gz"], "Trevasin: extra argument after output")):
            with self.subTest(args=args):
                rc, _, err = run(["-r", REF, "-i", self.bam, "--algo", "Trevasin", "--tumor_sample", "T"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)

    def test_header_per_switch(self):
        cases = (
            ("paired", [], {}, ["T", "N"]),
            ("tumor_only", [], {}, ["T"]),
            ("clustered", ["--filter_clustered_read_position", "1"],
             {"FILTER": {"clustered_read_position"}, "INFO": OFFSETS}, ["T", "N"]),
            ("strand", ["--filter_strand_bias", "1"], {"FILTER": {"strand_artifact"}, "INFO": STRAND}, ["T", "N"]),
            ("strand_off", ["--filter_strand_bias", "0"], {}, ["T", "N"]),
            ("no_phasing", ["--phasing", "0"], {"FORMAT_OFF": {"PID", "PGT"}}, ["T", "N"]),
            ("known_sites", ["--dbsnp", self.known[0], "--cosmic", self.known[1], "--pon", self.known[2]], {},
             ["T", "N"]),
        )
        for name, args, extra, samples in cases:
            with self.subTest(case=name):
                sample_args = ["--tumor_sample", "T"] + (["--normal_sample", "N"] if "N" in samples else [])
                out = self.call(args, name + ".vcf.gz", samples=sample_args)
                view = subprocess.run([BCFTOOLS, "view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
                self.assertEqual(view.returncode, 0)
                self.assertEqual(view.stderr, "")
                self.assertEqual([l for l in view.stdout.splitlines() if not l.startswith("#")], [])
                head = subprocess.run([BCFTOOLS, "view", "-h", out], stdout=subprocess.PIPE, check=True,
                                      text=True).stdout
                keys = header_keys(head)
                self.assertEqual(keys["FILTER"], BASE_FILTERS | extra.get("FILTER", set()))
                self.assertEqual(keys["INFO"], BASE_INFO | extra.get("INFO", set()))
                self.assertEqual(keys["FORMAT"], BASE_FORMAT - extra.get("FORMAT_OFF", set()))
                self.assertEqual(head.splitlines()[-1].split("\t")[9:], samples)
                self.assertIn('##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Approximate read depth (reads '
                              'with MQ=255 or with bad mates are filtered)">', head)
                self.assertEqual(subprocess.run([TABIX, "-l", out], stdout=subprocess.PIPE, check=True,
                                                text=True).stdout, "")

    def test_outputs_identical_for_threads_shards_and_merge(self):
        def outputs(tag, driver_args):
            vcf = self.call(["--area_info", os.path.join(self.tmp, tag + ".area"),
                             "--bam_output", os.path.join(self.tmp, tag + ".hap.bam")], tag + ".vcf.gz", driver_args)
            with open(os.path.join(self.tmp, tag + ".area")) as f:
                area = f.read()
            hap = os.path.join(self.tmp, tag + ".hap.bam")
            self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", hap]).returncode, 0)
            return vcf_text(vcf), area

        want = outputs("t1", ["-t", "1"])
        self.assertTrue(want[1].startswith("#chr\tstart\tend\ttot_read_cnt"))
        for tag, driver_args in (("t8", ["-t", "8"]), ("t8s97", ["-t", "8", "--traverse_param", "97"]),
                                 ("t3s5000", ["-t", "3", "--traverse_param", "5000"])):
            with self.subTest(run=tag):
                self.assertEqual(outputs(tag, driver_args), want)

        parts = [self.call([], "part_%s.vcf.gz" % s, ["--shard", s]) for s in ("chr1", "chr2", "chr3")]
        merged = os.path.join(self.tmp, "merged.vcf.gz")
        rc, _, err = run(["--algo", "Trevasin", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        self.assertEqual(vcf_text(merged), vcf_text(os.path.join(self.tmp, "t1.vcf.gz")))
        self.assertEqual(subprocess.run([BCFTOOLS, "view", merged], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True).stderr, "")
        for args, message in ((["--algo", "Trevasin", "--merge", merged], "no partial files for merge"),
                              (["-r", REF, "--algo", "Trevasin", "--merge", merged] + parts,
                               "--merge must not have input reference or bam files")):
            with self.subTest(args=args):
                rc, _, err = run(args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)

    def test_germline_caller_cannot_take_somatic_keys(self):
        for key in ("QSS", "ReadPosEndDistPS", "MEDIAN_LEFT_OFFSET"):
            with self.subTest(key=key):
                out = os.path.join(self.tmp, "germline.vcf.gz")
                rc, _, err = run(["-r", REF, "-i", SAMPLE_BAM, "--interval", "chr1:1-300", "--algo", "Genotyper",
                                  "--annotation", key, out])
                self.assertNotEqual(rc, 0)
                self.assertIn("Genotyper: unknown annotation %s\n" % key, err)

    def test_run_with_reads_writes_valid_records(self):
        # Every scored active region goes through site calling; the records
        # pass bcftools and carry a missing QUAL.
        out = os.path.join(self.tmp, "reads.vcf.gz")
        rc, _, err = run(["-r", REF, "-i", SAMPLE_BAM, "--interval", "chr1:1-3000", "--algo", "Trevasin",
                          "--tumor_sample", "SAMPLE", out])
        self.assertEqual(rc, 0, err)
        self.assertNotIn("not available yet", err)
        self.assertRegex(err, r"(?m)^call_region: [1-9]\d* calls")
        p = subprocess.run([BCFTOOLS, "view", "-H", out], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("W::", p.stderr)
        for line in p.stdout.splitlines():
            self.assertEqual(line.split("\t")[5], ".", line)

if __name__ == "__main__":
    unittest.main()
