"""The haplotype caller's site records on its own fixture (testdata/vz_ref.fa,
vz_sample.bam, variants of vz_truth.vcf): shard edges inside the phased pair
at 3003/3007 and inside the indels change no byte of any output; the ALT
limit counts <NON_REF> as an ALT of score 0 in gVCF mode; given alleles of
different REF lengths at one position share the longest REF; a given
record of no allele (ALT ".", "*" or the any-other allele alone) is no
site, and one of a symbolic allele a one-base reference record in emit
mode all."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

REF = os.path.join(TESTDATA, "vz_ref.fa")
BAM = os.path.join(TESTDATA, "vz_sample.bam")
BCFTOOLS = shutil.which("bcftools")
GIVEN_HEADER = "##fileformat=VCFv4.2\n##contig=<ID=vz1,length=4000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"


def records(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]


def sample_values(f):
    return dict(zip(f[8].split(":"), f[9].split(":")))


class VuzizavaziReviewSitesTest(ScratchTestCase):
    scratch_prefix = "vuzizavazi_site_rules_"

    def call(self, name, algo_args=(), driver_args=("-t", "2")):
        out = os.path.join(self.tmp, name)
        rc, _, err = e2e_util.run(DRIVER, list(driver_args) + ["-r", REF, "-i", BAM, "--algo", "Vuzizavazi"] +
                                  list(algo_args) + [out], with_stdout=True)
        self.assertEqual(rc, 0, err)
        return out

    def given(self, name, lines):
        return e2e_util.indexed_vcf(os.path.join(self.tmp, name), GIVEN_HEADER + "".join(lines))

    def valid_vcf(self, path):
        p = subprocess.run([BCFTOOLS, "norm", "--check-ref", "e", "-f", REF, "-o", os.devnull, path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn("REF_MISMATCH", p.stderr)

    def test_shard_edges_inside_sites_change_nothing(self):
        # edges between the phased sites, inside the deletions and beside the
        # insertion: each site's region is genotyped in both shards
        for mode in ("gvcf", "variant", "all"):
            base = records(self.call(f"one_{mode}.vcf.gz", ["--emit_mode", mode], ("-t", "1")))
            self.assertGreater(len(base), 6)
            for shard in (3004, 3005, 3006, 1502, 1001, 1512, 2002, 667):
                with self.subTest(mode=mode, shard=shard):
                    got = records(self.call(f"s{shard}_{mode}.vcf.gz", ["--emit_mode", mode],
                                            ("-t", "3", "--traverse_param", f"{shard}/100")))
                    self.assertEqual(got, base)
            if mode == "gvcf":
                pair = {f[1]: sample_values(f) for f in base if f[1] in ("3003", "3007")}
                self.assertEqual(pair["3003"]["PID"], pair["3007"]["PID"])
                self.assertEqual({pair["3003"]["PGT"], pair["3007"]["PGT"]}, {"0|1", "1|0"})

    def test_alt_limit_counts_non_ref_in_gvcf_mode(self):
        # 2501 carries T>C and T>G on the two haplotypes; real ALTs score below
        # REF and <NON_REF> (both 0)
        def site(mode, limit):
            out = self.call(f"limit{limit}_{mode}.vcf.gz", ["--emit_mode", mode, "--max_alt_alleles", str(limit)])
            return [f for f in records(out) if f[1] == "2501"]
        with self.subTest("gvcf, limit 1: <NON_REF> ties REF and stays alone, no call"):
            got = site("gvcf", 1)
            self.assertEqual([f[4] for f in got], ["<NON_REF>"])
        with self.subTest("gvcf, limit 2: one real ALT and <NON_REF>"):
            got = site("gvcf", 2)
            self.assertEqual(len(got), 1)
            alts = got[0][4].split(",")
            self.assertEqual(len(alts), 2)
            self.assertIn(alts[0], ("C", "G"))
            self.assertEqual(alts[1], "<NON_REF>")
            self.assertEqual(sample_values(got[0])["GT"], "1/1")
        with self.subTest("vcf, limit 1: the better ALT alone"):
            got = site("variant", 1)
            self.assertEqual(len(got), 1)
            self.assertIn(got[0][4], ("C", "G"))
        with self.subTest("vcf, limit 2: both"):
            self.assertEqual([f[4] for f in site("variant", 2)], ["C,G"])

    @need(BCFTOOLS, "bcftools")
    def test_given_alleles_of_one_position_share_the_longest_ref(self):
        # a SNP and the planted deletion given at 2001: the SNP's ALT takes the
        # reference bases the deletion spans, and the shared suffix stays since
        # the deletion's ALT has none appended
        given = self.given("given_snp_del.vcf", ["vz1\t2001\t.\tG\tT\t.\tPASS\t.\n",
                                           "vz1\t2001\t.\tGCA\tG\t.\tPASS\t.\n"])
        out = self.call("snp_del.vcf.gz", ["--given", given])
        self.valid_vcf(out)
        got = [(f[1], f[3], f[4]) for f in records(out)]
        self.assertEqual(got, [("2001", "GCA", "TCA,G")])
        self.assertIn(sample_values(records(out)[0])["GT"], ("0/2", "2/0"))

    @need(BCFTOOLS, "bcftools")
    def test_given_records_of_no_allele_are_no_sites(self):
        # ALT ".", "*" alone and the any-other allele alone list no allele:
        # in each mode the run given them is the run given the site alone.
        seq = e2e_util.read_fasta(REF)["vz1"]
        alone = self.given("given_alone.vcf", ["vz1\t1001\t.\tC\tT\t.\tPASS\t.\n"])
        given = self.given("given_no_alt.vcf", ["vz1\t1001\t.\tC\tT\t.\tPASS\t.\n",
                                                "vz1\t2003\t.\tATG\t.\t.\tPASS\t.\n",
                                                "vz1\t2103\t.\t%s\t*\t.\tPASS\t.\n" % seq[2102],
                                                "vz1\t2203\t.\t%s\t<NON_REF>\t.\tPASS\tEND=2210\n" % seq[2202]])
        for mode in ("all", "variant"):
            with self.subTest(mode=mode):
                want = records(self.call(f"alone_{mode}.vcf.gz", ["--given", alone, "--emit_mode", mode]))
                self.assertEqual([(f[1], f[3], f[4]) for f in want], [("1001", "C", "T")])
                out = self.call(f"no_alt_{mode}.vcf.gz", ["--given", given, "--emit_mode", mode])
                self.valid_vcf(out)
                self.assertEqual(records(out), want)
        # A symbolic allele is an allele no haplotype holds: in emit mode all,
        # a one-base reference record.
        symbolic = self.given("given_del.vcf", ["vz1\t1001\t.\tC\tT\t.\tPASS\t.\n",
                                                "vz1\t2003\t.\tATG\t<DEL>\t.\tPASS\t.\n"])
        recs = records(self.call("del_all.vcf.gz", ["--given", symbolic, "--emit_mode", "all"]))
        self.assertEqual([(f[1], f[3], f[4]) for f in recs], [("1001", "C", "T"), ("2003", "A", ".")])
        self.assertEqual(recs[1][5], ".")
        self.assertEqual(sample_values(recs[1])["GT"], "0/0")


if __name__ == "__main__":
    unittest.main()
