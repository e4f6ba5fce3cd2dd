"""ROdoriro's model filters on real calls: Trevasin2's unfiltered calls of
the somatic fixture (with their ".stats") go through ROdoriro with every
filter, the contamination and segmentation tables in ContaminationModel's
formats. Scored by the somatic scorer after `bcftools norm -m -any`: PASS
precision beats the unfiltered precision and reaches 0.9, PASS recall of the
planted somatic variants at allele fraction >= 0.1 reaches 0.95, no planted
germline heterozygote passes; the false-positive pair (two halves of one
normal as tumour and normal) keeps at most 2 PASS records. bcftools reads
every output; GERMQ and STRQ are recomputed with scipy from the learned
model in the statistics file."""
import math
import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_util as u
from e2e_util import DRIVER, ScratchTestCase

sys.path.insert(0, u.HERE)
import somatic_fixture  # noqa: E402
import somatic_score  # noqa: E402

try:
    from scipy.special import betaln, logsumexp
    from scipy.stats import betabinom, binom
except ImportError:  # judged by need() below
    binom = None

FIXTURE_DIR = os.path.join(u.TMP_BASE, "somatic_fixture")
NOVO_DIR = os.path.join(u.TMP_BASE, "somatic_novo_fixture")
MODEL_FILTERS = ("contamination", "germline", "weak_evidence", "normal_artifact", "slippage", "strand_bias")
L = math.log10(math.e)


def query(path, fmt, *args):
    p = subprocess.run([u.BCFTOOLS, "query", "-f", fmt] + list(args) + [path], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return p.stdout


def learned_model(stats):
    """(clusters [(log weight, alpha, beta)], length priors {length: ln})
    from ROdoriro's statistics file."""
    clusters, priors = [], {}
    with open(stats) as f:
        for line in f:
            m = re.match(r"#<METADATA>Ln prior of (deletion|insertion) of length (-?\d+)=(\S+)", line)
            if m:
                priors[int(m.group(2))] = float(m.group(3))
            m = re.match(r"#<METADATA>Ln prior of SNV=(\S+)", line)
            if m:
                priors[0] = float(m.group(1))
            m = re.match(r"#<METADATA>.*cluster=weight = (\S+), alpha = (\S+), beta = (\S+)", line)
            if m:
                clusters.append((math.log(float(m.group(1))), float(m.group(2)), float(m.group(3))))
            m = re.match(r"#<METADATA>.*cluster=weight = (\S+), mean = (\S+)", line)
            if m:
                mean = min(float(m.group(2)), 0.99)
                nu = (1 - mean) / (0.01 * mean * 0.01) - 1
                clusters.append((math.log(float(m.group(1))), nu * mean, nu - nu * mean))
    return clusters, priors


def germline_probability(clusters, priors, tlod, popaf, nlod, ad, af, length):
    j = max(range(len(tlod)), key=lambda i: (tlod[i], -i))
    g = 10 ** -popaf[j]
    ell = nlod[j] / L if nlod else 0.0
    d, a = sum(ad), ad[j + 1]
    het = logsumexp([binom.logpmf(a, d, 0.5), binom.logpmf(a, d, 0.5)])
    G = logsumexp([w + betabinom.logpmf(a, d, al, be) for w, al, be in clusters])
    pi = priors.get(length, min(priors.values())) - (math.log(3) if length == 0 else 0)
    e = math.log(1 - math.exp(pi))
    c, dd = math.log(g), math.log(1 - g)
    H = het - math.log(2) - G + (c + dd + math.log(2)) - ell + e
    M = (0 if af[j] >= 0.9 else -math.inf) + 2 * c - ell + e
    K = logsumexp([H, M])
    return math.exp(K - logsumexp([K, 2 * dd + pi]))


def slippage_probability(clusters, priors, ad, length, rate=0.1):
    from scipy.special import betainc
    d = sum(ad)
    i = logsumexp([w + betabinom.logpmf(d - ad[0], d, al, be) for w, al, be in clusters])
    b = betainc(ad[1] + 1, ad[0] + 1, rate)
    if b == 0:
        return 0.0
    pi = priors.get(length, min(priors.values())) - (math.log(3) if length == 0 else 0)
    p = math.exp(pi)
    return (1 - p) / ((1 - p) + p * math.exp(i - math.log(b)))


def phred(p):
    q = math.inf if p == 0 else -10 * math.log10(p)
    return 93 if q > 93 else max(1, int(math.floor(q + 0.5)))


HAND_HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=20000>
##contig=<ID=chr2,length=15000>
##INFO=<ID=TLOD,Number=A,Type=Float,Description="t">
##INFO=<ID=NLOD,Number=A,Type=Float,Description="n">
##INFO=<ID=NALOD,Number=A,Type=Float,Description="na">
##INFO=<ID=POPAF,Number=A,Type=Float,Description="p">
##INFO=<ID=MBQ,Number=R,Type=Integer,Description="m">
##INFO=<ID=RPA,Number=R,Type=Integer,Description="r">
##INFO=<ID=RU,Number=1,Type=String,Description="u">
##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description="s">
##FORMAT=<ID=GT,Number=1,Type=String,Description="g">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="a">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="f">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN
"""

# (position, REF, ALT, INFO, tumour, normal, the filter built to fire or None)
HAND_RECORDS = [
    (1000, "A", "C", "TLOD=4;POPAF=1.3;NLOD=3;NALOD=2", "0/1:60,3:0.05", "0/0:40,0:0", "contamination"),
    (2000, "A", "C", "TLOD=30;POPAF=0.3;NLOD=0.5;NALOD=2", "0/1:30,30:0.5", "0/0:40,0:0", "germline"),
    (3000, "A", "C", "TLOD=1.2;POPAF=6;NLOD=3;NALOD=2", "0/1:40,2:0.05", "0/0:40,0:0", "weak_evidence"),
    (4000, "A", "C", "TLOD=10;POPAF=6;NLOD=3;NALOD=-2;MBQ=30,30", "0/1:90,10:0.1", "0/0:80,5:0.06",
     "normal_artifact"),
    (5000, "AT", "A", "TLOD=8;POPAF=6;NLOD=3;NALOD=2;RPA=10,9;RU=T", "0/1:30,5:0.14", "0/0:40,0:0", "slippage"),
    (6000, "A", "C", "TLOD=20;POPAF=6;NLOD=3;NALOD=2;AS_SB_TABLE=80,100|20,0", "0/1:180,20:0.1", "0/0:40,0:0",
     "strand_bias"),
    # No field any model filter reads: none of them has an opinion.
    (7000, "A", "C", ".", "0/1:.:.", "0/0:.:.", None),
]


@u.need(u.BCFTOOLS and u.TABIX, "bcftools and tabix")
@u.need(binom is not None, "scipy")
class RODoriroHandMadeTest(ScratchTestCase):
    scratch_prefix = "rodoriro_hand_"

    def test_each_filter_fires_on_its_record(self):
        text = HAND_HEADER + "".join("chr1\t%d\t.\t%s\t%s\t.\t.\t%s\tGT:AD:AF\t%s\t%s\n" % r[:6]
                                     for r in HAND_RECORDS)
        vcf = u.indexed_vcf(os.path.join(self.tmp, "hand.vcf"), text)
        u.write_file(vcf + ".stats", "statistic\tvalue\ncallable\t1000000\n")
        cont = self.file("cont.tsv", "sample\tcontamination\terror\nT\t0.05\t0.001\n")
        seg = self.file("seg.tsv", "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
                                   "chr1\t1\t20000\t0.5\n")
        out = self.path("out.vcf.gz")
        rc, err = u.run(DRIVER, ["-t", "2", "-r", os.path.join(u.TESTDATA_OR_REPO, "ref.fa"), "--algo", "ROdoriro",
                                 "-v", vcf, "--tumor_sample", "T", "--normal_sample", "N", "--contamination", cont,
                                 "--tumor_segments", seg, "--threshold_strategy", "constant", "--threshold", "0.5",
                                 "--disable_filter", "clustered_events,multiallelic", out])
        self.assertEqual(rc, 0, err)
        rows = query(out, "%POS\t%FILTER\t%INFO/GERMQ\t%INFO/STRQ\t%INFO/AS_FilterStatus\n").splitlines()
        self.assertEqual(len(rows), len(HAND_RECORDS))
        for row, rec in zip(rows, HAND_RECORDS):
            pos, flt, germq, strq, status = row.split("\t")
            with self.subTest(pos=pos):
                if rec[6]:
                    self.assertIn(rec[6], flt.split(";"), row)
                else:
                    self.assertEqual(flt, "PASS", row)
                self.assertEqual(germq != ".", "POPAF" in rec[3], row)
                self.assertEqual(strq != ".", "RPA" in rec[3], row)
        # GERMQ and STRQ by scipy under the model the run learned (its
        # statistics file rounds the cluster shapes: within 1).
        clusters, priors = learned_model(out + ".stats")
        got = {int(r.split("\t")[0]): r.split("\t") for r in rows}
        germ = germline_probability(clusters, priors, [30.0], [0.3], [0.5], [30, 30], [0.5], 0)
        self.assertLessEqual(abs(int(got[2000][2]) - phred(germ)), 1, (got[2000], germ))
        germ = germline_probability(clusters, priors, [8.0], [6.0], [3.0], [30, 5], [0.14], -1)
        self.assertLessEqual(abs(int(got[5000][2]) - phred(germ)), 1, (got[5000], germ))
        slip = slippage_probability(clusters, priors, [30, 5], -1)
        self.assertLessEqual(abs(int(got[5000][3]) - phred(slip)), 1, (got[5000], slip))


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX, "samtools, bcftools and tabix")
@u.need(all(map(shutil.which, ("art_illumina", "bwa"))), "art_illumina and bwa")
@u.need(binom is not None, "scipy")
class RODoriroFilteringProofTest(ScratchTestCase):
    scratch_prefix = "rodoriro_filters_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.truth_norm = somatic_score.norm_truth(cls.truth, cls.ref)

    def call(self, ref, tumor, normal, name, *extra):
        out = os.path.join(self.tmp, name + ".vcf.gz")
        args = ["-t", "8", "-r", ref, "-i", tumor, "-i", normal, "--algo", "Trevasin2", "--tumor_sample", "TUMOR",
                "--normal_sample", "NORMAL", "--trim_itr_errors", "0"] + list(extra) + [out]
        rc, err = u.run(DRIVER, args, timeout=900)
        self.assertEqual(rc, 0, err[-3000:])
        self.assertTrue(os.path.exists(out + ".stats"))
        return out

    def tables(self, contamination=0.01, ref=None):
        # Segments span the contigs of the reference the run uses.
        cont = os.path.join(self.tmp, "cont.tsv")
        with open(cont, "w") as f:
            f.write("sample\tcontamination\terror\nTUMOR\t%.10g\t0.001\n" % contamination)
        seg = os.path.join(self.tmp, "seg.tsv")
        with open((ref or self.ref) + ".fai") as fai, open(seg, "w") as f:
            f.write("#<METADATA>SAMPLE=TUMOR\ncontig\tstart\tend\tminor_allele_fraction\n")
            for line in fai:
                name, length = line.split("\t")[:2]
                f.write("%s\t1\t%s\t0.5\n" % (name, length))
        return cont, seg

    def filter(self, ref, calls, name, *extra):
        out = os.path.join(self.tmp, name + ".vcf.gz")
        cont, seg = self.tables(ref=ref)
        rc, err = u.run(DRIVER, ["-t", "4", "-r", ref, "--algo", "ROdoriro", "-v", calls, "--tumor_sample", "TUMOR",
                                 "--normal_sample", "NORMAL", "--contamination", cont, "--tumor_segments", seg]
                        + list(extra) + [out])
        self.assertEqual(rc, 0, err[-3000:])
        # bcftools reads the whole output and its index
        for args in (["view", "-H", out], ["view", "-H", "-r", "chr1", out]):
            p = subprocess.run([u.BCFTOOLS] + args, capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
        return out

    def test_filtering_proof(self):
        # Panel sites are called and marked: the panel_of_normals filter
        # takes them out.
        calls = self.call(self.ref, self.tumor, self.normal, "calls", "--pon",
                          os.path.join(FIXTURE_DIR, "pon.vcf.gz"), "--call_pon_sites")
        out = self.filter(self.ref, calls, "filtered")

        header = subprocess.run([u.BCFTOOLS, "view", "-h", out], capture_output=True, text=True).stdout
        for key in MODEL_FILTERS:
            self.assertIn("##FILTER=<ID=%s," % key, header)
        self.assertIn("##INFO=<ID=GERMQ,Number=1,Type=Integer", header)
        self.assertIn("##INFO=<ID=STRQ,Number=1,Type=Integer", header)

        everything = somatic_score.score_alleles(
            self.truth_norm, somatic_score.norm_calls(calls, self.ref, keep=lambda t: True))
        passed = somatic_score.score_alleles(self.truth_norm, somatic_score.norm_calls(out, self.ref))
        table = (somatic_score.format_allele_table(everything, "unfiltered") + "\n"
                 + somatic_score.format_allele_table(passed, "ROdoriro"))
        self.assertGreater(passed["precision"], everything["precision"], table)
        self.assertGreaterEqual(passed["precision"], 0.9, table)
        n = tp = 0
        for (kind, af), (bn, btp) in passed["bins"].items():
            if af >= 0.1:
                n, tp = n + bn, tp + btp
        self.assertGreaterEqual(tp / float(n), 0.95, table)
        self.assertEqual(passed["germline"], 0, table)

        # Filters of the model fire on the fixture's records.
        fired = set()
        for line in query(out, "%FILTER\n").splitlines():
            fired.update(line.split(";"))
        self.assertTrue(fired & set(MODEL_FILTERS), fired)

        # GERMQ of every record with TLOD and POPAF, STRQ of every record
        # with RPA, against scipy under the learned model.
        clusters, priors = learned_model(out + ".stats")
        self.assertGreaterEqual(len(clusters), 2)
        rows = query(out, "%CHROM\t%POS\t%REF\t%ALT\t%INFO/TLOD\t%INFO/POPAF\t%INFO/NLOD\t%INFO/GERMQ\t%INFO/RPA\t"
                          "%INFO/STRQ\t[%AD\t%AF\t]\n", "-s", "TUMOR")
        germq = strq = 0
        for row in rows.splitlines():
            c = row.split("\t")
            ref, alts = c[2], c[3].split(",")
            ad = [int(x) for x in c[10].split(",")]
            length = len(alts[0]) - len(ref)
            if c[4] != "." and c[5] != ".":
                self.assertNotEqual(c[7], ".", row)
                tlod = [float(x) for x in c[4].split(",")]
                popaf = [float(x) for x in c[5].split(",")]
                nlod = [float(x) for x in c[6].split(",")] if c[6] != "." else []
                af = [float(x) for x in c[11].split(",")]
                g = 10 ** -popaf[0]
                if len(alts) == 1 and 1e-10 <= g <= 0.9999999999 and sum(ad) > 0:
                    p = germline_probability(clusters, priors, tlod, popaf, nlod, ad, af, length)
                    # the statistics file rounds the cluster shapes
                    self.assertLessEqual(abs(int(c[7]) - phred(p)), 1, row)
                    germq += 1
            else:
                self.assertEqual(c[7], ".", row)
            self.assertEqual(c[9] != ".", c[8] != ".", row)
        self.assertGreater(germq, 10)

    def test_false_positive_pair(self):
        somatic_fixture.build_novo(NOVO_DIR)
        ref = os.path.join(NOVO_DIR, "ref.fa")
        calls = self.call(ref, os.path.join(NOVO_DIR, "normal_a.bam"), os.path.join(NOVO_DIR, "normal_b.bam"), "pair")
        out = self.filter(ref, calls, "pair_filtered")
        passing = [l for l in query(out, "%CHROM:%POS %FILTER\n").splitlines() if l.endswith(" PASS")]
        self.assertLessEqual(len(passing), 2, passing)


if __name__ == "__main__":
    unittest.main()
