"""Legal VCF forms that bcftools and the common callers write read as their
plain form does, over the algos that take such a file: given alleles split
by `bcftools norm -m-` or joined by `-m+`, a multi-base given allele (as
freebayes writes them), lower-case alleles (bcftools keeps the case) and
given records with a FILTER. Each row's control is the upper-case, joined
form of the same records: the same result."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
# The runs stay short: the truth has a hom T>C at 301, SNPs at 1075 and 2476
# and deletions at 3238 and 4054 in it.
REGION = "chr1:1-5000"
CALLERS = ["Genotyper", "Vuzizavazi", "Kestrane"]


def data_lines(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        return [l.rstrip("\n") for l in f if not l.startswith("#")]


def calls(path):
    """(POS, REF, ALT, GT) of every record."""
    out = []
    for line in data_lines(path):
        f = line.split("\t")
        keys = f[8].split(":") if len(f) > 9 else []
        values = dict(zip(keys, f[9].split(":"))) if keys else {}
        out.append((f[1], f[3], f[4], values.get("GT", ".")))
    return out


def pl_values(path):
    values = []
    for line in data_lines(path):
        f = line.split("\t")
        keys = f[8].split(":")
        if "PL" in keys:
            for sample in f[9:]:
                v = sample.split(":")
                if len(v) > keys.index("PL") and v[keys.index("PL")] != ".":
                    values += [int(x) for x in v[keys.index("PL")].split(",")]
    return values


def lower_alleles(line):
    f = line.split("\t")
    f[3], f[4] = f[3].lower(), f[4].lower()
    return "\t".join(f)


@need(BCFTOOLS, "bcftools")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
class LegalVariantInputs(ScratchTestCase):
    scratch_prefix = "legal_vcf_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(TRUTH) as f:
            lines = [l.rstrip("\n") for l in f]
        cls.header = [l for l in lines if l.startswith("##")]
        cls.columns = [l for l in lines if l.startswith("#CHROM")][0]
        cls.records = [l for l in lines if not l.startswith("#")]
        # The sites of the truth and a second allele at its hom T>C: joined by
        # bcftools norm -m+, split again by -m-.
        sites = [r.split("\t")[:8] for r in cls.records] + [["chr1", "301", ".", "T", "A", ".", "PASS", "."]]
        sites.sort(key=lambda f: (f[0], int(f[1])))
        plain = cls.sites_vcf("plain.vcf", ["\t".join(f) for f in sites])
        cls.joined = cls.norm("-m+", plain, "joined.vcf.gz")
        cls.split = cls.norm("-m-", cls.joined, "split.vcf.gz")
        joined = data_lines(cls.joined)
        cls.lower = cls.sites_vcf("lower.vcf", [lower_alleles(l) for l in joined])
        cls.filtered = cls.sites_vcf("filtered.vcf", [
            "\t".join(f[:6] + ["LowQual"] + f[7:]) if f[:2] == ["chr1", "301"] else l
            for l, f in ((l, l.split("\t")) for l in joined)])
        cls.without = cls.sites_vcf("without301.vcf", [l for l in joined if l.split("\t")[:2] != ["chr1", "301"]])
        cls.truth = e2e_util.indexed_vcf(os.path.join(cls.tmp, "truth.vcf"), "\n".join(lines) + "\n")
        cls.truth_lower = e2e_util.indexed_vcf(
            os.path.join(cls.tmp, "truth_lower.vcf"),
            "\n".join(lines[:len(cls.header) + 1] + [lower_alleles(r) for r in cls.records]) + "\n")

    @classmethod
    def sites_vcf(cls, name, records, header=None):
        text = "\n".join((header or cls.header) + ["\t".join(cls.columns.split("\t")[:8])] + records) + "\n"
        return e2e_util.indexed_vcf(os.path.join(cls.tmp, name), text)

    @classmethod
    def norm(cls, mode, src, name):
        out = os.path.join(cls.tmp, name)
        e2e_util.run_tool(BCFTOOLS, "norm", mode, "-Oz", "-o", out, src, check=True)
        e2e_util.run_tool(TABIX, "-f", "-p", "vcf", out, check=True)
        return out

    def call(self, algo, args, name, ref=REF):
        out = os.path.join(self.tmp, name)
        rc, err = e2e_util.run(DRIVER, ["-r", ref, "-i", BAM, "--interval", REGION, "--algo", algo] + args + [out])
        self.assertEqual(rc, 0, err)
        return out, err

    def test_given_alleles_split_or_lower_case(self):
        self.assertIn("T\tC,A", "\n".join(data_lines(self.joined)))
        self.assertEqual([l.split("\t")[4] for l in data_lines(self.split) if l.split("\t")[:2] == ["chr1", "301"]],
                         ["C", "A"])
        forms = [("bcftools norm -m-", self.split), ("lower case", self.lower)]
        for algo in CALLERS:
            want = calls(self.call(algo, ["--given", self.joined, "--emit_mode", "all"], algo + "_joined.vcf.gz")[0])
            self.assertIn(("301", "T", "C,A", "1/1"), want, algo)
            for form, given in forms:
                with self.subTest(algo=algo, form=form):
                    out, _ = self.call(algo, ["--given", given, "--emit_mode", "all"], "%s_%s.vcf.gz" % (
                        algo, form.replace(" ", "_")))
                    self.assertEqual(calls(out), want)

    def test_filtered_given_records_are_left_out_with_a_warning(self):
        for algo in CALLERS:
            with self.subTest(algo=algo):
                want, err = self.call(algo, ["--given", self.without, "--emit_mode", "all"], algo + "_w.vcf.gz")
                self.assertNotIn("not genotyped", err)
                got, err = self.call(algo, ["--given", self.filtered, "--emit_mode", "all"], algo + "_f.vcf.gz")
                self.assertEqual(calls(got), calls(want))
                self.assertNotIn("301", [c[0] for c in calls(got)])
                self.assertIn("Warning: %s: 1 record of the given vcf %s not genotyped: FILTER is neither PASS nor "
                              "\".\"\n" % (algo, self.filtered), err)

    def test_multi_base_given_allele_is_one_allele(self):
        # The reference's base after the hom T>C at 301 changed: every read
        # then carries the two-base substitution T?>C? that freebayes would
        # write as one record.
        seqs = e2e_util.read_fasta(REF)
        read_base = seqs["chr1"][301]
        ref_base = "A" if read_base != "A" else "G"
        seqs["chr1"] = seqs["chr1"][:301] + ref_base + seqs["chr1"][302:]
        ref = e2e_util.write_fasta(os.path.join(self.tmp, "mnp_ref.fa"), list(seqs.items()))
        # And one no read carries, whose haplotype the realignment cuts into
        # an insertion and a deletion: a hom-ref call, never a sentinel PL.
        absent = seqs["chr1"][4699:4702]
        self.assertEqual(absent, "ACG")
        mnp = self.sites_vcf("mnp.vcf", ["chr1\t301\t.\tT%s\tC%s\t.\tPASS\t." % (ref_base, read_base),
                                         "chr1\t4700\t.\tACG\tTAA\t.\tPASS\t."])
        snps = self.sites_vcf("two_snps.vcf", ["chr1\t301\t.\tT\tC\t.\tPASS\t.",
                                               "chr1\t302\t.\t%s\t%s\t.\tPASS\t." % (ref_base, read_base)])
        for algo in CALLERS:
            with self.subTest(algo=algo):
                control, _ = self.call(algo, ["--given", snps], algo + "_snps.vcf.gz", ref=ref)
                self.assertEqual([(c[0], c[3]) for c in calls(control)], [("301", "1/1"), ("302", "1/1")])
                out, _ = self.call(algo, ["--given", mnp, "--emit_mode", "all"], algo + "_mnp.vcf.gz", ref=ref)
                self.assertEqual(calls(out), [("301", "T" + ref_base, "C" + read_base, "1/1"),
                                              ("4700", "ACG", "TAA", "0/0")])
                self.assertTrue(pl_values(out))
                self.assertLess(max(pl_values(out)), 2 ** 31 - 1)

    def test_known_sites_in_lower_case(self):
        sites = self.sites_vcf("dbsnp.vcf", ["\t".join(r.split("\t")[:8]) for r in self.records])
        lower = self.sites_vcf("dbsnp_lower.vcf", ["\t".join(lower_alleles(r).split("\t")[:8])
                                                   for r in self.records])
        for algo in CALLERS:
            with self.subTest(algo=algo):
                want = data_lines(self.call(algo, ["-d", sites], algo + "_db.vcf.gz")[0])
                self.assertTrue([l for l in want if ";DB;" in ";" + l.split("\t")[7] + ";"], algo)
                got = data_lines(self.call(algo, ["-d", lower], algo + "_dblower.vcf.gz")[0])
                self.assertEqual(got, want)

    def test_evaluator_and_phaser_read_lower_case(self):
        def report(eval_vcf, name):
            out = os.path.join(self.tmp, name)
            rc, err = e2e_util.run(DRIVER, ["-r", REF, "--algo", "VariantEvaluator", "--eval", eval_vcf,
                                            "--comp", self.truth, out])
            self.assertEqual(rc, 0, err)
            with open(out) as f:
                return f.read().replace(eval_vcf, "EVAL")
        want = report(self.truth, "eval_upper.txt")
        self.assertEqual(report(self.truth_lower, "eval_lower.txt"), want)

        def phase(vcf, name):
            out, _ = self.call("VariantPhaser", ["--vcf", vcf], name)
            return data_lines(out)
        want = phase(self.truth, "phased_upper.vcf.gz")
        self.assertTrue([l for l in want if "|" in l.split("\t")[9]])
        self.assertEqual(phase(self.truth_lower, "phased_lower.vcf.gz"), want)


if __name__ == "__main__":
    unittest.main()
