"""VarCal then ApplyVarCal on the seeded recalibration call set: the call set
filtered with the recalibration VCF and tranches file that VarCal wrote, one
BOTH model in truth-sensitivity and in cut-off mode, and SNP and INDEL models
from two VarCal runs. bcftools reads the output; every record carries the
VQSLOD of its recalibration record, and its FILTER is the tranche (or cut-off)
rule recomputed here from the recalibration VCF and the tranches file. The
output is the same for any thread count and shard size."""
import gzip
import math
import os
import re
import sys
import unittest

from e2e_util import BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run, run_tool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import vqsr_fixture
    HAVE_NUMPY = True
except ImportError:
    HAVE_NUMPY = False

REF = os.path.join(TESTDATA, "ref.fa")
ANNOTATIONS = ["QD", "MQ", "FS", "ReadPosRankSum"]
MODEL_NAMES = {"SNP": 1, "INDEL": 2, "BOTH": 3}


def recal_sites(path):
    """(chrom, 1-based pos, END) -> INFO items of a recalibration VCF."""
    out = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            assert c[2:7] == [".", "N", "<VQSR>", ".", "."], line
            info = dict((k, v) for k, _, v in (i.partition("=") for i in c[7].split(";")))
            out[(c[0], int(c[1]), int(info["END"]))] = info
    return out


def read_tranches(path):
    """(target, minVQSLod, filterName, model) rows in descending target."""
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or line.startswith("targetTruthSensitivity"):
                continue
            c = line.rstrip("\n").split(",")
            rows.append((float(c[0]), float(c[5]), c[6], c[7]))
    return sorted(rows, key=lambda r: -r[0])


def decision(x, tranches, sensitivity=None, cutoff=None):
    if sensitivity is not None:
        kept = [t for t in tranches if t[0] >= sensitivity]
        if not kept:
            return "PASS"
        for i in range(len(kept) - 1, -1, -1):
            if kept[i][1] <= x:
                return "PASS" if i == len(kept) - 1 else kept[i][2]
        return kept[0][2] + "+"
    return "PASS" if x >= (cutoff if cutoff is not None else 0.0) else "LOW_VQSLOD"


@need(DRIVER and BCFTOOLS and TABIX and BGZIP, "the driver, bcftools, tabix and bgzip")
@need(HAVE_NUMPY, "numpy")
class VqsrChainTest(ScratchTestCase):
    scratch_prefix = "vqsr_chain_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sites = vqsr_fixture.make(cls.tmp, REF, 12000)
        cls.calls = os.path.join(cls.tmp, "calls.vcf.gz")
        for var_type in ("BOTH", "SNP", "INDEL"):
            cls.varcal(var_type)

    @classmethod
    def varcal(cls, var_type):
        out = os.path.join(cls.tmp, var_type.lower())
        args = ["-t", "8", "-r", REF, "--algo", "VarCal", "--vcf", cls.calls, "--var_type", var_type,
                "--resource", os.path.join(cls.tmp, "truth.vcf.gz"),
                "--resource_param", "truth,known=false,training=true,truth=true,prior=15",
                "--resource", os.path.join(cls.tmp, "known.vcf.gz"),
                "--resource_param", "dbsnp,known=true,training=false,truth=false,prior=2",
                "--ignore_input_filters", "LowQual", "--tranches_file", out + ".tranches"]
        for an in ANNOTATIONS:
            args += ["--annotation", an]
        rc, err = run(DRIVER, args + [out + ".recal.vcf.gz"])
        if rc != 0:
            raise AssertionError("VarCal %s: status %d\n%s" % (var_type, rc, err))

    def recal(self, var_type):
        return os.path.join(self.tmp, var_type.lower() + ".recal.vcf.gz")

    def tranches(self, var_type):
        return os.path.join(self.tmp, var_type.lower() + ".tranches")

    def apply(self, tag, opts, driver=("-t", "1")):
        out = self.path(tag + ".vcf.gz")
        rc, err = run(DRIVER, list(driver) + ["-r", REF, "--algo", "ApplyVarCal", "--vcf", self.calls,
                                              "--ignore_input_filters", "LowQual"] + list(opts) + [out])
        self.assertEqual(rc, 0, err)
        return out

    def check(self, out, rule):
        """rule(var type class, VQSLOD text) -> (FILTER decision, recal INFO)."""
        p = run_tool(BCFTOOLS, "view", out)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        fmt = "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\t%INFO/VQSLOD\t%INFO/culprit\t%INFO/END\n"
        rows = run_tool(BCFTOOLS, "query", "-f", fmt, out, check=True).stdout.decode().splitlines()
        self.assertEqual(len(rows), len(self.sites))
        by_site = {(s["chrom"], s["pos"]): s for s in self.sites}
        # The VQSLOD text itself is copied from the recalibration record.
        raw = {}
        for line in gzip.open(out, "rt"):
            if not line.startswith("#"):
                c = line.split("\t")
                raw[(c[0], int(c[1]))] = re.search(r"(?:^|;)VQSLOD=([^;]*)", c[7]).group(1)
        filters = set()
        for row in rows:
            chrom, pos, ref, alt, flt, lod, culprit, end = row.split("\t")
            site = by_site[(chrom, int(pos))]
            self.assertEqual((ref, alt), (site["ref"], site["alt"]))
            # Every record was recalibrated (LowQual is ignored on both sides).
            self.assertNotEqual(lod, ".", row)
            self.assertEqual(end, ".", row)
            cls = 2 if len(ref) != len(alt) else 1
            want, info = rule(cls, (chrom, int(pos), int(pos) + len(ref) - 1))
            self.assertEqual(raw[(chrom, int(pos))], info["VQSLOD"])
            self.assertTrue(math.isclose(float(lod), float(info["VQSLOD"]), rel_tol=1e-5, abs_tol=1e-4), row)
            self.assertEqual(culprit, info["culprit"])
            if site["filter"] == "LowQual":
                want = "LowQual;" + want
            self.assertEqual(flt, want, row)
            filters.add(want)
        return filters

    def model_rule(self, var_type, sensitivity=None, cutoff=None):
        sites = recal_sites(self.recal(var_type))
        tranches = read_tranches(self.tranches(var_type))
        self.assertTrue(tranches)
        self.assertTrue(all(MODEL_NAMES[t[3]] == MODEL_NAMES[var_type] for t in tranches))

        def rule(_, key):
            info = sites[key]
            return decision(float(info["VQSLOD"]), tranches, sensitivity, cutoff), info
        return rule

    def test_both_model_in_sensitivity_and_cutoff_mode(self):
        for mode, opts, rule in (
                ("sensitivity", ["--sensitivity", "99"], self.model_rule("BOTH", sensitivity=99)),
                ("cutoff", ["--vqslod_cutoff", "0.5"], self.model_rule("BOTH", cutoff=0.5)),
                ("default", [], self.model_rule("BOTH", cutoff=0.0))):
            with self.subTest(mode=mode):
                opts = ["--var_type", "BOTH", "--recal", self.recal("BOTH"), "--tranches_file",
                        self.tranches("BOTH")] + opts
                one = self.apply(mode + "_t1", opts)
                seen = self.check(one, rule)
                # The rule is not trivial here: several outcomes occur.
                self.assertGreater(len(seen), 2, seen)
                for driver in (("-t", "8"), ("-t", "8", "--traverse_param", "1000/100")):
                    many = self.apply(mode + "_" + "_".join(driver).replace("/", "_"), opts, driver)
                    self.assertEqual(self.comparable(many), self.comparable(one))

    def test_snp_and_indel_models_of_two_runs(self):
        snp = self.model_rule("SNP", sensitivity=99.9)
        indel = self.model_rule("INDEL", cutoff=-1.5)
        opts = ["--vqsr_model", "var_type=SNP,recal=%s,tranches_file=%s,sensitivity=99.9"
                % (self.recal("SNP"), self.tranches("SNP")),
                "--vqsr_model", "var_type=INDEL,recal=%s,tranches_file=%s,vqslod_cutoff=-1.5"
                % (self.recal("INDEL"), self.tranches("INDEL"))]
        one = self.apply("two_t1", opts)
        seen = self.check(one, lambda cls, key: (snp if cls == 1 else indel)(cls, key))
        self.assertIn("LOW_VQSLOD", seen)
        self.assertTrue(any(f.startswith("VQSRTrancheSNP") for f in seen), seen)
        many = self.apply("two_t8", opts, ("-t", "8"))
        self.assertEqual(self.comparable(many), self.comparable(one))

    def comparable(self, path):
        """The decompressed output without this run's command line (thread
        count, date, output name)."""
        text = gzip.open(path, "rt").read()
        return re.sub(r"##QuorvaneCommandLine\.ApplyVarCal=.*\n", "", text)


if __name__ == "__main__":
    unittest.main()
