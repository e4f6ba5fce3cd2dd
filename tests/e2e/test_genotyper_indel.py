"""Indel calling of the Genotyper end to end on the pileup caller's fixture
(an insertion, a deletion, and a deletion plus an insertion at one anchor):
golden indel records, the records' alleles checked against the reference and
their normal form by bcftools norm, indel positions against bcftools
mpileup | call, identical records whatever the thread count and shard size,
and given indel alleles whose trimmed position crosses a shard boundary."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run_tool

BCFTOOLS = shutil.which("bcftools")
BGZIP = shutil.which("bgzip")
TABIX = shutil.which("tabix")
REF = os.path.join(TESTDATA, "gt_ref.fa")
BAM = os.path.join(TESTDATA, "gt_sample.bam")

# POS, REF, ALT, QUAL, then GT and PL of S1 and S2.
GOLDEN_INDELS = [
    ("1602", "A", "AGT", "761.15", ("0/1", "800,0,633"), ("0/0", "0,84,1534")),
    ("2109", "GTAT", "G", "870.15", ("0/1", "909,0,516"), ("0/0", "0,81,1766")),
    ("2601", "GAC", "GCAC,G", "1044.38", ("1/2", "1088,385,386,772,0,1040"),
     ("0/0", "0,99,1490,99,1573,1810")),
]

# Given alleles. The first record trims to G>GA at 1002, past the end of the
# shard [1, 1000] it starts in, and must come after the SNP at 1001 that the
# next shard writes.
GIVEN = """\
##fileformat=VCFv4.2
##contig=<ID=gt1,length=4000>
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO
gt1\t999\t.\tTCGG\tTCGGA\t.\t.\t.
gt1\t1001\t.\tG\tT\t.\t.\t.
gt1\t1602\t.\tA\tAGT\t.\tPASS\t.
gt1\t2109\t.\tGTAT\tG,GTATT\t.\t.\t.
gt1\t2601\t.\tGAC\tG,GCAC\t.\tLowQual\t.
"""


def records(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]


def bcftools_indels(ref, bam):
    """Indel records of bcftools mpileup | bcftools call -mv."""
    with subprocess.Popen([BCFTOOLS, "mpileup", "-f", ref, bam], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as mp:
        called = subprocess.run([BCFTOOLS, "call", "-mv", "-V", "snps"], stdin=mp.stdout, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, check=True).stdout.decode()
        mp.stdout.close()
    return [l.split("\t") for l in called.splitlines() if not l.startswith("#")]


def is_indel(rec):
    return any(len(a) != len(rec[3]) for a in rec[4].split(","))


def sample_fields(rec, index, keys):
    fmt = rec[8].split(":")
    values = rec[9 + index].split(":")
    return tuple(values[fmt.index(k)] for k in keys)


@need(DRIVER and os.path.exists(DRIVER), "the driver (QV_DRIVER)")
class GenotyperIndelTest(ScratchTestCase):
    scratch_prefix = "gt_indel_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cache = {}

    def call(self, name, driver_args=(), algo_args=("--var_type", "both"), out_ext=".vcf.gz", ref=REF, bam=BAM):
        key = (name, tuple(driver_args), tuple(algo_args), ref, bam)
        if key in self.cache:
            return self.cache[key]
        out = os.path.join(self.tmp, name + out_ext)
        rc, err = e2e_util.run(DRIVER, ["-r", ref, "-i", bam, *driver_args, "--algo", "Genotyper", *algo_args, out])
        self.assertEqual(rc, 0, err)
        self.cache[key] = out
        return out

    def test_golden_indel_records(self):
        out = self.call("both")
        got = []
        for rec in records(out):
            if is_indel(rec):
                got.append((rec[1], rec[3], rec[4], rec[5], sample_fields(rec, 0, ("GT", "PL")),
                            sample_fields(rec, 1, ("GT", "PL"))))
        self.assertEqual(got, GOLDEN_INDELS)
        # Indel calling does not depend on the SNP pileup.
        indels_only = [r for r in records(self.call("indel", algo_args=("--var_type", "indel")))]
        self.assertEqual(indels_only, [r for r in records(out) if is_indel(r)])

    @need(BCFTOOLS, "bcftools")
    def test_alleles_match_reference_and_are_normalised(self):
        out = self.call("both")
        p = run_tool(BCFTOOLS, "norm", "--check-ref", "e", "-f", REF, "-Ov", out)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        normed = [l.split("\t")[:5] for l in p.stdout.decode().splitlines() if not l.startswith("#")]
        self.assertEqual(normed, [r[:5] for r in records(out)])
        counts = [l.split("\t")[1] for l in p.stderr.decode().splitlines() if l.startswith("Lines")]
        self.assertEqual(counts, ["%d/0/0/0" % len(normed)])

    @need(BCFTOOLS, "bcftools")
    def test_indels_agree_with_bcftools_call(self):
        ours = [(r[1], r[3], r[4]) for r in records(self.call("both")) if is_indel(r)]
        theirs = [(r[1], r[3], r[4]) for r in bcftools_indels(REF, BAM)]
        self.assertEqual(ours, theirs)

    @need(BCFTOOLS, "bcftools")
    def test_indel_positions_on_larger_sample_within_bcftools_calls(self):
        ref = os.path.join(TESTDATA, "ref.fa")
        bam = os.path.join(TESTDATA, "sample.bam")
        out = self.call("lambda", driver_args=("-t", "4"), algo_args=("--var_type", "indel"), ref=ref, bam=bam)
        ours = {(r[0], r[1]) for r in records(out)}
        theirs = {(r[0], r[1]) for r in bcftools_indels(ref, bam)}
        self.assertTrue(ours <= theirs, sorted(ours - theirs))
        # Insertions seen in fewer than five aligned reads are no candidates
        # here; bcftools also uses soft-clipped reads.
        self.assertGreaterEqual(len(ours), len(theirs) - 3)

    def test_same_records_for_any_threads_and_shards(self):
        base = records(self.call("both"))
        for i, args in enumerate([("-t", "8"), ("-t", "8", "--traverse_param", "300"),
                                  ("-t", "3", "--traverse_param", "1000")]):
            with self.subTest(driver_args=args):
                self.assertEqual(records(self.call("threads%d" % i, driver_args=args)), base, args)

    @need(BGZIP, "bgzip")
    @need(TABIX, "tabix")
    @need(BCFTOOLS, "bcftools")
    def test_given_alleles_across_shard_boundary(self):
        given = os.path.join(self.tmp, "given.vcf")
        with open(given, "w") as f:
            f.write(GIVEN)
        subprocess.run([BGZIP, "-f", given], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", given + ".gz"], check=True)
        algo = ("--var_type", "both", "--given", given + ".gz", "--emit_mode", "all")
        outs = [records(self.call("given%d" % i, driver_args=args, algo_args=algo))
                for i, args in enumerate([("-t", "1"), ("-t", "4", "--traverse_param", "1000"),
                                          ("-t", "8", "--traverse_param", "300")])]
        for other in outs[1:]:
            self.assertEqual(other, outs[0])
        got = [(r[1], r[3], r[4]) for r in outs[0]]
        # The LowQual record is not given; the others keep their allele order.
        self.assertEqual(got, [("1001", "G", "T"), ("1002", "G", "GA"), ("1602", "A", "AGT"),
                               ("2109", "GTAT", "G,GTATT")])
        by_pos = {r[1]: r for r in outs[0]}
        self.assertEqual(sample_fields(by_pos["1002"], 0, ("GT",)), ("0/0",))
        self.assertEqual(sample_fields(by_pos["2109"], 0, ("GT",)), ("0/1",))
        p = run_tool(BCFTOOLS, "norm", "--check-ref", "e", "-f", REF, "-Ov",
                     self.call("given1", driver_args=("-t", "4", "--traverse_param", "1000"), algo_args=algo))
        self.assertEqual(p.returncode, 0, p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
