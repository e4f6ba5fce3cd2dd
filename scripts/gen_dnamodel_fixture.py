#!/usr/bin/python3
"""The DNA model feature fixture and the independent recomputation of its rows.

Writes testdata/vmodel/dnamodel.vcf: a seeded single-sample caller-like VCF on
two contigs (SNPs, indels with RU/RPA, multi-allelic sites, gVCF records with
<NON_REF>, haploid, diploid and triploid genotypes, missing values) carrying
every INFO and FORMAT key the DNA model features read, with a block of
hand-made corner cases at the start of the second contig.

--rows VERSION MIRROR reads the fixture through `bcftools query` and prints,
per record in file order (each mirror copy right after its record), the
expected features: allele selection, REF/ALT texts and kind, the INFO and
FORMAT values, gVCF fill-ins, derived features, neighbour and window
features (each record's window scanned afresh, plain loops) and the
categorical codes (tables built here by rule), as one tab-separated line:
  contig pos isIndel ploidy altCount hasNonRef allele1 allele2
  refText altText acText mleafText ruText  v0 .. v81 (catalogue order)
A record that is not extracted stops after refText. Each contig is one batch.
The rules are applied from first principles; nothing here is shared with the
C++ code. records() gives the same recomputation of any VCF to other judges
(tests/e2e/dna_model_fixture.py).

Usage: /usr/bin/python3 scripts/gen_dnamodel_fixture.py            (writes the fixture)
       /usr/bin/python3 scripts/gen_dnamodel_fixture.py --check    (ctest)
       /usr/bin/python3 scripts/gen_dnamodel_fixture.py --rows 20240331 2
The check exits 1 when the fixture differs from what would be written or the
rows cannot be computed, 77 (skipped) without bcftools unless
QV_REQUIRE_ORACLES is set.
"""
import bisect
import itertools
import math
import os
import random
import re
import shutil
import subprocess
import sys
from fractions import Fraction

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
FIXTURE = os.path.join(ROOT, "testdata", "vmodel", "dnamodel.vcf")
MISSING = -999
NEW_MODEL = 20240331

HEADER = """##fileformat=VCFv4.2
##contig=<ID=chrA,length=2000000>
##contig=<ID=chrB,length=2000000>
##ALT=<ID=NON_REF,Description="Any other allele">
##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">
##INFO=<ID=MLEAF,Number=A,Type=Float,Description="Maximum-likelihood allele frequency">
##INFO=<ID=MQRankSum,Number=1,Type=Float,Description="Mapping-quality rank sum">
##INFO=<ID=FS,Number=1,Type=Float,Description="Fisher strand">
##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">
##INFO=<ID=MQ0,Number=1,Type=Integer,Description="Zero mapping-quality reads">
##INFO=<ID=SOR,Number=1,Type=Float,Description="Strand odds ratio">
##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">
##INFO=<ID=QD,Number=1,Type=Float,Description="Quality by depth">
##INFO=<ID=NBQ,Number=1,Type=Float,Description="Neighbour base quality">
##INFO=<ID=GC,Number=1,Type=Float,Description="GC content">
##INFO=<ID=UDP,Number=1,Type=Integer,Description="Unfiltered depth">
##INFO=<ID=ReadPosEndDist,Number=1,Type=Float,Description="Distance to read end">
##INFO=<ID=Entropy,Number=1,Type=Float,Description="Sequence entropy">
##INFO=<ID=DB,Number=0,Type=Flag,Description="Known site">
##INFO=<ID=RU,Number=1,Type=String,Description="Repeat unit">
##INFO=<ID=RPA,Number=R,Type=Integer,Description="Repeat count per allele">
##INFO=<ID=RAW_MQandDP,Number=2,Type=Integer,Description="Squared mapping qualities and depth">
##INFO=<ID=RAW_MQ,Number=1,Type=Float,Description="Squared mapping qualities">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">
##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">
##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled likelihoods">
##FORMAT=<ID=SB,Number=4,Type=Integer,Description="Strand counts">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1
"""

# Hand-made corners, at the start of chrB (POS, REF, ALT, QUAL, INFO, FORMAT, sample).
CORNERS = [
    # A biallelic SNP with AD 10,8 and PL 120,0,200.
    ("100", "A", "G", "50", "DP=18;MQ=60.7;AC=1", "GT:AD:PL", "0/1:10,8:120,0,200"),
    # A gVCF site: 0/0 is not extracted, 0/1 is, with the fill-ins.
    ("150", "A", "G,<NON_REF>", "30", "DP=12;RAW_MQandDP=43200,12", "GT:AD:DP:PL:SB",
     "0/0:12,0,0:12:0,30,300,30,300,300:6,6,0,0"),
    ("160", "A", "G,<NON_REF>", "35.5", "DP=12;RAW_MQ=36000", "GT:AD:DP:PL:SB",
     "0/1:6,6,0:12:300,0,300,330,330,600:3,3,2,4"),
    # Trimmed REF ACGT with ALTs AGT, AT, ACGTGT; genotype 1/2 ranks first.
    ("200", "ACGT", "AGT,AT,ACGTGT", "80", "DP=30;RU=G;RPA=3,2,1,5", "GT:AD:PL",
     "1/2:2,14,13,1:500,100,400,110,0,420,300,200,250,600"),
    # ALTs C, G, T with GT 0/3.
    ("300", "A", "C,G,T", "40", "AC=0,0,1;DP=20", "GT:AD:PL", "0/3:10,0,0,10:300,310,320,330,340,350,0,360,370,380"),
    # gVCF ./.: nothing under an old model, allele 1 under a new one.
    ("400", "A", "G,<NON_REF>", "10", "DP=3", "GT:AD:PL", "./.:1,2,0:20,0,30,40,50,60"),
    # Three ALTs whose PL has 9 values instead of 10.
    ("500", "A", "C,G,T", "40", "DP=20", "GT:AD:PL", "1/2:1,9,9,1:300,310,320,330,0,350,360,370,380"),
    # PL ranking: 1/1 best, 2/2 next (taken and dropped), then 1/2.
    ("600", "C", "A,G,T", "60", "DP=25", "GT:AD:PL", "1/1:0,20,5,0:900,800,0,700,50,5,400,300,200,100"),
    # MLEAF texts.
    ("700", "A", "C,G", "60", "DP=25;MLEAF=0.5,0.5", "GT:AD:PL", "1/2:0,12,13:500,400,300,400,0,300"),
    ("800", "A", "C", "60", "DP=25;MLEAF=1.0", "GT:AD:PL", "1/1:0,25:600,60,0"),
    # SB 0,0,0,0 without FS and SOR; FS present without SOR.
    ("900", "A", "T,<NON_REF>", "25", "DP=8", "GT:AD:PL:SB", "0/1:4,4,0:100,0,100,120,120,240:0,0,0,0"),
    ("1000", "A", "T,<NON_REF>", "25", "DP=8;FS=3.5", "GT:AD:PL:SB", "0/1:4,4,0:100,0,100,120,120,240:1,2,3,4"),
    # A deep strand table, scaled down.
    ("1100", "G", "T,<NON_REF>", "250", "DP=900", "GT:AD:PL:SB", "0/1:500,400,0:900,0,900,950,950,1900:300,200,100,300"),
    # Allele index beyond the alleles; a lone "." at the end.
    ("1200", "A", "G", "20", "DP=10", "GT:AD:PL", "0/4:5,5:100,0,100"),
    ("1300", "A", "G", "20", "DP=10", "GT:AD:PL", "1/.:5,5:100,0,100"),
    # Indel 1/2 with a repeat unit, and one without.
    ("1400", "A", "AT,ATT", "90", "DP=30;RU=T;RPA=2,3,4", "GT:AD:PL", "1/2:1,14,15:900,400,400,400,0,400"),
    ("1500", "A", "AT,ATT", "90", "DP=30", "GT:AD:PL", "1/2:1,14,15:900,400,400,400,0,400"),
    # Haploid multi-allelic with <NON_REF>.
    ("1600", "A", "C,G,T,<NON_REF>", "70", "DP=20", "GT:AD:PL", "2:0,5,15,0,0:900,300,0,200,950"),
    # No ALT, and only <NON_REF>.
    ("1700", "A", ".", "0", "DP=20", "GT:AD", "0/0:20"),
    ("1701", "A", "<NON_REF>", "0", "DP=20", "GT:AD", "0/0:20,0"),
    # Triploid.
    ("1800", "A", "G", "60", "DP=30;MQ=50.2", "GT:AD:PL", "0/1/1:10,20:300,100,0,200"),
    # The gVCF site of 160 with <NON_REF> first, and in the other spelling:
    # the same features, its values read at their own places.
    ("1900", "A", "<NON_REF>,G", "35.5", "DP=12;RAW_MQ=36000", "GT:AD:DP:PL:SB",
     "0/2:6,0,6:12:300,330,600,0,330,300:3,3,2,4"),
    ("1910", "A", "G,<*>", "35.5", "DP=12;RAW_MQ=36000", "GT:AD:DP:PL:SB", "0/1:6,6,0:12:300,0,300,330,330,600:3,3,2,4"),
    # A spanning deletion beside the allele (a joint call cut to one sample):
    # the record of C>T alone, six PLs.
    ("1920", "C", "T,*", "60", "DP=20", "GT:AD:PL", "0/1:10,10,0:200,0,200,300,300,600"),
]

INFO_FLOATS = [
    ("MQRankSum", -3, 3, 2), ("FS", 0, 60, 3), ("MQ", 20, 70, 2), ("SOR", 0, 5, 3), ("QD", 0, 40, 2),
    ("NBQ", 10, 40, 2), ("GC", 0, 1, 3), ("ReadPosEndDist", 0, 50, 2), ("Entropy", 0, 2, 3)]


def num(x):
    """At most six significant digits, so that bcftools prints what is written."""
    return "%g" % x


def genotype_count(n_alleles, ploidy):
    return math.comb(n_alleles + ploidy - 1, ploidy)


def random_unit(rng):
    n = rng.choice([1, 1, 2, 2, 3, 3, 4, 5, 7, 14, 15, 16])
    return "".join(rng.choice("ACGT") for _ in range(n))


def random_record(rng):
    kind = rng.choices(["snp", "snp2", "multi", "indel", "gvcf", "gvcf2", "gvcfref", "noalt", "badgt"],
                       [35, 8, 8, 25, 10, 5, 4, 1, 1])[0]
    ref = rng.choice("ACGT")
    others = [b for b in "ACGT" if b != ref]
    if kind == "snp":
        alts = [rng.choice(others)]
    elif kind == "snp2":
        alts = rng.sample(others, 2)
    elif kind == "multi":
        alts = rng.sample(others, 3) + ([ref + "T"] if rng.random() < 0.4 else [])
    elif kind == "indel":
        if rng.random() < 0.5:
            ref = ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 5)))
            alts = [ref[0]]
        else:
            alts = [ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))]
        if rng.random() < 0.3:
            alts.append(alts[0] + rng.choice("ACGT"))
    elif kind in ("gvcf", "gvcf2"):
        alts = [rng.choice(others)] if rng.random() < 0.7 else [ref + rng.choice("ACGT")]
        if kind == "gvcf2":
            alts.append(rng.choice([b for b in others if b not in alts] or ["AC"]))
        alts.append("<NON_REF>")
    elif kind == "gvcfref":
        alts = ["<NON_REF>"]
    elif kind == "noalt":
        alts = []
    else:
        alts = [rng.choice(others)]
    n_alleles = len(alts) + 1
    ploidy = rng.choices([2, 1, 3], [85, 12, 3])[0]

    if kind == "badgt":
        gt = "0/%d" % n_alleles
        ploidy = 2
    else:
        choices = list(range(n_alleles))
        weights = [2 if a == 0 else 3 for a in choices]
        alleles = [str(rng.choices(choices, weights)[0]) for _ in range(ploidy)]
        if rng.random() < 0.05:
            alleles[-1] = "."
        if rng.random() < 0.03:
            alleles = ["."] * ploidy
        alleles = sorted(alleles, key=lambda a: (a == ".", a))
        sep = "|" if rng.random() < 0.1 else "/"
        gt = sep.join(alleles)

    info = []
    gvcf = kind.startswith("gvcf")
    if rng.random() < 0.9:
        info.append("DP=%d" % rng.choice([0, 1, 2] + list(range(5, 200))))
    for key, lo, hi, digits in INFO_FLOATS:
        if gvcf and key in ("MQ", "FS", "SOR", "QD") and rng.random() < 0.7:
            continue
        if rng.random() < 0.88:
            info.append("%s=%s" % (key, num(round(rng.uniform(lo, hi), digits))))
    if gvcf:
        if rng.random() < 0.5:
            depth = rng.choice([0, 3, 25, 60])
            info.append("RAW_MQandDP=%d,%d" % (rng.randint(0, 3600) * max(depth, 1), depth))
        elif rng.random() < 0.6:
            info.append("RAW_MQ=%s" % num(round(rng.uniform(0, 90000), 1)))
    if rng.random() < 0.8:
        info.append("MQ0=%d" % rng.randint(0, 5))
    if rng.random() < 0.8:
        info.append("UDP=%d" % rng.choice([0] + list(range(5, 250))))
    if rng.random() < 0.2:
        info.append("DB")
    if alts and rng.random() < 0.85:
        info.append("AC=" + ",".join(str(rng.choice([0, 1, 1, 2])) for _ in alts))
    if alts and rng.random() < 0.85:
        info.append("MLEAF=" + ",".join(rng.choice(["0", "0.5", "1", "0.45", "0.05", "0.92", "0.55"]) for _ in alts))
    if kind == "indel" or (len(ref) > 1 and rng.random() < 0.5):
        if rng.random() < 0.75:
            info.append("RU=" + random_unit(rng))
            info.append("RPA=" + ",".join(str(rng.randint(1, 20)) for _ in range(n_alleles)))
    rng.shuffle(info)

    keys = ["GT"]
    values = [gt]
    if rng.random() < 0.95:
        keys.append("AD")
        values.append(",".join(str(rng.randint(0, 60)) for _ in range(n_alleles)))
    if rng.random() < 0.9:
        keys.append("DP")
        values.append(rng.choice([".", str(rng.randint(0, 150)), str(rng.randint(0, 150))]))
    if rng.random() < 0.9:
        keys.append("GQ")
        values.append(rng.choice([".", str(rng.randint(0, 99)), str(rng.randint(0, 99))]))
    if rng.random() < 0.95:
        count = genotype_count(n_alleles, ploidy)
        if rng.random() < 0.08:
            count += rng.choice([-1, 1])
        pl = [rng.choice([0, 5, 10, 20, 30, 60, 90, 120, 300, 900]) for _ in range(count)]
        if rng.random() < 0.1 and count > 1:
            pl[0] = 0  # makes PL[0] a zero denominator
        keys.append("PL")
        values.append(",".join(map(str, pl)))
    if gvcf:
        keys.append("SB")
        big = rng.random() < 0.1
        top = 600 if big else 12
        values.append(",".join(str(rng.randint(0, top)) for _ in range(4)))
    qual = "." if rng.random() < 0.03 else num(round(rng.uniform(0, 3000), rng.choice([0, 1, 2])))
    return ref, ",".join(alts) if alts else ".", qual, ";".join(info) if info else ".", ":".join(keys), \
        ":".join(values)


def fixture_text():
    rng = random.Random(20240331)
    lines = [HEADER]
    for contig, count in (("chrA", 1100), ("chrB", 1100)):
        pos = 0
        if contig == "chrB":
            for p, ref, alt, qual, info, fmt, sample in CORNERS:
                lines.append("\t".join([contig, p, ".", ref, alt, qual, ".", info, fmt, sample]) + "\n")
            pos = 2000
        for _ in range(count):
            pos += rng.choices([0, rng.randint(1, 50), rng.randint(51, 500), rng.randint(501, 1500)],
                               [3, 40, 45, 12])[0]
            pos = max(pos, 1)
            ref, alt, qual, info, fmt, sample = random_record(rng)
            lines.append("\t".join([contig, str(pos), ".", ref, alt, qual, ".", info, fmt, sample]) + "\n")
    return "".join(lines)


# ----------------------------------------------------------------------------
# The independent recomputation.

FIELDS = ["CHROM", "POS", "REF", "ALT", "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GC",
          "UDP", "ReadPosEndDist", "Entropy", "DB", "AC", "MLEAF", "RU", "RPA", "RAW_MQandDP", "RAW_MQ",
          "GT", "fAD", "fDP", "GQ", "PL", "SB"]
QUERY = ("%CHROM\t%POS\t%REF\t%ALT\t%QUAL\t%INFO/MQRankSum\t%INFO/FS\t%INFO/MQ\t%INFO/MQ0\t%INFO/SOR\t"
         "%INFO/DP\t%INFO/QD\t%INFO/NBQ\t%INFO/GC\t%INFO/UDP\t%INFO/ReadPosEndDist\t%INFO/Entropy\t%INFO/DB\t"
         "%INFO/AC\t%INFO/MLEAF\t%INFO/RU\t%INFO/RPA\t%INFO/RAW_MQandDP\t%INFO/RAW_MQ"
         "[\t%GT\t%AD\t%DP\t%GQ\t%PL\t%SB]\n")

CATALOGUE = (["QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist",
              "AC", "DB", "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP",
              "DPdiffratio", "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP",
              "MQ_by_NBQ", "MQRS_by_DP", "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff",
              "PL_02_diff", "PL_23_diff_DP", "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r",
              "pos_dist_mean", "mq_diff_mean", "qual_prev_diff_r", "qual_after_diff_r", "UDP_diff", "GC",
              "NB_20", "NB_100", "NB_200", "NB_1000"]
             + ["NB_%s_MEAN_%d" % (v, w) for v in ("QUAL", "MQ", "NBQ", "GQ", "ReadPosEndDist", "AD_diff_DP")
                for w in (100, 200, 1000)]
             + ["REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0",
                "RPA_1_d", "RPA_2_d", "DB_present"])
assert len(CATALOGUE) == 82


def repeats_shorter(s):
    return any(len(s) % k == 0 and s[:k] * (len(s) // k) == s for k in range(1, len(s)))


def words(first_last_differ):
    out = []
    for n in (1, 2, 3):
        for t in itertools.product("ACGT", repeat=n):
            s = "".join(t)
            if repeats_shorter(s) or (first_last_differ and n > 1 and s[0] == s[-1]):
                continue
            out.append(s)
    return sorted(out)


def table(values):
    codes = {}
    for i, v in enumerate(values):
        codes.setdefault(v, i)
    return lambda v: codes.get(v, len(codes))


SNP_BASES = "ACGT"
SNP_AC = table(["1,1", "1", "2"])
SNP_DB = table([False, True])
SNP_REF = table(list(SNP_BASES))
SNP_ALT = table([x for b in SNP_BASES for x in [b] + ["%s,%s" % (b, y) for y in SNP_BASES if y != b]])
SNP_REF_ALT = table([x for r in SNP_BASES for b in SNP_BASES if b != r
                     for x in ["%s_%s" % (r, b)] + ["%s_%s,%s" % (r, b, y) for y in SNP_BASES if y not in (r, b)]])
SNP_AC_MLEAF = table(["1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"])
INDEL_ALLELE = table(words(True) + ["multi"])
INDEL_RU = table([""] + sorted(str(n) for n in range(4, 15)) + words(False) + ["multi"])


def missing(text):
    return text == "."


def value_list(text):
    return [] if missing(text) else text.split(",")


def info_float(text, index=0, default=MISSING):
    v = value_list(text)
    return float(v[index]) if index < len(v) else default


def info_int(text, index=0, default=MISSING):
    v = value_list(text)
    return int(v[index]) if index < len(v) else default


def c_int(x):
    """A double cast toward zero; NaN and infinities count as 0."""
    return int(x) if math.isfinite(x) else 0


def div(a, b):
    """IEEE division of two doubles, as C++ gives it."""
    a, b = float(a), float(b)
    if b == 0:
        if a == 0 or math.isnan(a):
            return math.nan
        return math.copysign(math.inf, a) * math.copysign(1.0, b)
    return a / b


def table_prob(a, b, c, d):
    """Exact probability of a 2x2 table given its margins."""
    return Fraction(math.comb(a + b, a) * math.comb(c + d, c), math.comb(a + b + c + d, a + c))


def fisher_strand(a, b, c, d):
    s = a + b + c + d
    if s > 400:
        a, b, c, d = (int(x * (200 / s)) for x in (a, b, c, d))
    p0 = table_prob(a, b, c, d)
    limit = p0 + p0 * Fraction(1, 10 ** 10)
    p = p0
    for step in (-1, 1):
        x = [a, b, c, d]
        while True:
            x = [x[0] + step, x[1] - step, x[2] - step, x[3] + step]
            if min(x) < 0:
                break
            q = table_prob(*x)
            if q <= limit:
                p += q
    if p > 1:
        return 0.0
    fs = -10 * math.log10(p.numerator / p.denominator) if p < 1 else 0.0
    return fs if fs > 0 else 0.0


def parse_gt(text, n_alleles):
    ploidy, counts, bad, i = 0, [0] * n_alleles, False, 0
    while i < len(text):
        ploidy += 1
        if text[i] == ".":
            i += 2
            continue
        m = re.match(r"\s*[+-]?\d+", text[i:])
        v = int(m.group())
        if 0 <= v < n_alleles:
            counts[v] += 1
        else:
            bad = True
        i += len(m.group()) + 1
    return ploidy, counts, bad


def new_record():
    r = {name: MISSING for name in ("isIndel", "ploidy", "altCount", "allele1", "allele2")}
    r.update(hasNonRef=0, refText="", altText="", acText="", mleafText="", ruText="", values=None)
    return r


def extract(f, version):
    """The record of one bcftools line, or its not-extracted stub."""
    new = version >= NEW_MODEL
    r = new_record()
    ref = f["REF"]
    alts = value_list(f["ALT"])
    n_alleles = len(alts) + 1
    r["refText"], r["isIndel"] = ref, -1
    ploidy, counts, bad = parse_gt(f["GT"], n_alleles)
    r["ploidy"], r["altCount"] = ploidy, 0
    if not alts:
        return r
    # The any-other allele (either spelling) and "*" are no alleles of the
    # site, wherever listed; every list keeps its listed order.
    has_non_ref = any(a in ("<NON_REF>", "<*>") for a in alts)
    r["hasNonRef"] = int(has_non_ref)
    alleles = [i + 1 for i, a in enumerate(alts) if a not in ("<NON_REF>", "<*>", "*")]
    n_alt = len(alleles)
    if n_alt == 0 or bad:
        return r
    ref_count = counts[0]
    if has_non_ref and ploidy == ref_count:
        return r
    first = second = n_alleles
    selected = []
    if not new:
        for a in alleles:
            if has_non_ref and counts[a] == 0:
                continue
            if len(selected) < 2:
                selected.append(a)
        ac = None
        if not has_non_ref:
            ac = "" if missing(f["AC"]) else f["AC"]
        elif len(selected) == 2:
            ac = "1,1"
        elif len(selected) == 1:
            ac = "2" if ref_count == 0 else "1"
        if ac is not None:
            r["acText"] = ac
    else:
        if not has_non_ref and ploidy == ref_count:
            return r
        pl = [int(x) for x in value_list(f["PL"])]
        if n_alt == 1:
            selected = alleles[:1]
        elif n_alt == 2:
            selected = alleles[:2]
        elif ploidy == 2:
            if len(pl) != n_alleles * (n_alleles + 1) // 2:
                return r
            genotypes = [(k, j) for j in range(n_alleles) for k in range(j + 1)]  # VCF order
            order = sorted(range(len(pl)), key=lambda i: pl[i])
            for i in order:
                if len(selected) > 1:
                    break
                k, j = genotypes[i]
                for a in (k, j):
                    if a not in alleles:
                        continue
                    if not selected:
                        selected = [a]
                    elif len(selected) == 1:
                        if a != selected[0]:
                            selected.append(a)
                    elif a != selected[0]:
                        selected.pop()
        elif ploidy == 1:
            if len(pl) != n_alleles:
                return r
            order = sorted(range(1, n_alleles), key=lambda i: pl[i])
            selected = order[:2]
        if not selected:
            return r
        r["acText"] = "1,1" if len(selected) == 2 else ("2" if ploidy == 2 and ref_count == 0 else "1")
    if len(selected) >= 1:
        first = selected[0]
    if len(selected) == 2:
        second = selected[1]
    alt_count = len(selected)
    r["altCount"] = alt_count
    a1, a2 = min(first, second), max(first, second)

    trim = 0
    if new and alt_count < n_alt:
        trim = len(ref) - 1
        for a in (a1, a2):
            if a >= n_alleles or not alts[a - 1] or trim == 0:
                continue
            alt = alts[a - 1]
            i = 0
            while i < len(alt) and i < trim:
                if alt[-1 - i] != ref[-1 - i]:
                    trim = i
                    break
                i += 1
    is_indel = int(len(ref) - trim != 1)
    texts = []
    for a in (a1, a2):
        if a >= n_alleles:
            continue
        alt = alts[a - 1]
        if len(alt) != len(ref):
            is_indel = 1
        texts.append(alt if len(alt) < trim else alt[:len(alt) - trim])
    r["altText"] = ",".join(texts)
    r["refText"] = ref[:len(ref) - trim]
    r["isIndel"], r["allele1"], r["allele2"] = is_indel, a1, a2

    v = {}
    v["QUAL"] = math.nan if missing(f["QUAL"]) else float(f["QUAL"])
    for key in ("MQRankSum", "FS", "MQ", "SOR", "QD", "NBQ", "GC", "ReadPosEndDist", "Entropy"):
        v[key] = info_float(f[key])
    for key in ("MQ0", "DP", "UDP"):
        v[key] = info_int(f[key])
    v["GQ"] = info_int(f["GQ"])
    sample_dp = info_int(f["fDP"])
    db = 0 if missing(f["DB"]) else 1

    if has_non_ref:
        if v["MQ"] < 0:
            raw = value_list(f["RAW_MQandDP"])
            if len(raw) >= 2 and int(raw[1]) > 0 and int(raw[0]) >= 0:
                v["MQ"] = math.sqrt(int(raw[0]) / int(raw[1]))
        if v["MQ"] < 0 and v["DP"] > 0:
            raw = info_float(f["RAW_MQ"])
            if raw >= 0:
                v["MQ"] = math.sqrt(raw / v["DP"])
        if v["QD"] < 0 and sample_dp > 0:
            v["QD"] = v["QUAL"] / sample_dp
        if v["FS"] < 0 and v["SOR"] < 0:
            sb = [info_int(f["SB"], i) for i in range(4)]
            if min(sb) >= 0:
                A, B, C, D = (x + 1.0 for x in sb)
                v["SOR"] = math.log((A * D / (B * C) + B * C / (A * D)) * (min(A, B) / max(A, B))
                                    / (min(C, D) / max(C, D)))
                if sum(sb) > 2:
                    v["FS"] = fisher_strand(*sb)

    m = value_list(f["MLEAF"])
    m1 = float(m[a1 - 1]) if a1 - 1 < len(m) else 0.0
    m2 = float(m[a2 - 1]) if a2 - 1 < len(m) else 0.0
    d = m1 - m2
    if not new:
        r["mleafText"] = "[0.5, 0.5]" if d == 0 else "[0.5]" if d == 0.5 else "[1.0]"
    else:
        r["mleafText"] = "[0.5, 0.5]" if abs(d) < 0.1 else "[1.0]" if abs(d) >= 0.9 else "[0.5]"
    r["ruText"] = "" if missing(f["RU"]) else f["RU"]
    rpa = [info_int(f["RPA"], i, 0) for i in (0, a1, a2)]
    ad = [info_int(f["fAD"], i, 0) for i in (0, a1, a2)]
    pl = [MISSING] * 6
    if ploidy == 2 or not new:
        idx = [0, a1 * (a1 + 1) // 2, a1 * (a1 + 1) // 2 + a1, a2 * (a2 + 1) // 2, a2 * (a2 + 1) // 2 + a1,
               a2 * (a2 + 1) // 2 + a2]
        pl = [info_int(f["PL"], i) for i in idx]
    elif ploidy == 1:
        pl = [info_int(f["PL"], i) for i in (0, a1, a2)] + [MISSING] * 3

    v.update(AD=ad, PL=pl, RPA=rpa, sampleDP=sample_dp, DB=db)
    dp = v["DP"]
    v["plRatio"] = [None] + [div(pl[i], pl[0]) for i in range(1, 6)]
    v["DPdiffratio"] = div((dp - sample_dp) * 100, dp + 1)
    v["AD_1_r"] = div(ad[1] + 1, ad[0] + 1)
    v["AD_2_r"] = div(ad[2] + 1, ad[0] + 1)
    v["AD_diff_DP"] = div(max(ad[1], ad[2]) - ad[0], dp)
    v["MQ_by_NBQ"] = div(v["MQ"] + 1, v["NBQ"] + 1)
    v["MQRS_by_DP"] = div(v["MQRankSum"] + 1, dp + 1)
    v["UDP_r"] = div(dp, v["UDP"])
    v["GQ_by_DP"] = div(v["GQ"] + 1, dp + 1)
    v["UDP_diff"] = v["UDP"] - dp
    pl_features(v)
    r["values"] = v
    return r


def pl_features(v):
    pl, ratio, dp, ad = v["PL"], v["plRatio"], v["DP"], v["AD"]
    v["PLdiffOverDP"] = div(sorted(pl[:3])[1], dp + 1)
    v["PL_12_diff_r"] = ratio[1] - ratio[2]
    v["PL_12_diff_DP"] = div(pl[1] - pl[2], dp)
    v["PL_23_diff_DP"] = div(pl[2] - pl[3], dp)
    v["PL_13_diff_DP"] = div(pl[1] - pl[3], dp)
    v["PL_34_diff_r"] = ratio[3] - ratio[4]
    v["PL_35_diff_r"] = ratio[3] - ratio[5]
    v["AD_12_diff"] = ad[1] - ad[2]
    v["PL_01_diff"] = pl[1] - pl[0]
    v["PL_02_diff"] = pl[2] - pl[0]


def mirror(r, mode):
    """The mirror copy of an extracted record, or None."""
    v = r["values"]
    if mode == 0 or r["ploidy"] > 2 or r["altCount"] != 2:
        return None
    if mode == 1 and (r["isIndel"] != 1 or not r["ruText"]):
        return None
    m = dict(r)
    w = dict(v)
    m["allele1"], m["allele2"] = r["allele2"], r["allele1"]
    x, y = r["altText"].split(",", 1)
    m["altText"] = y + "," + x
    w["AD"] = [v["AD"][0], v["AD"][2], v["AD"][1]]
    w["AD_1_r"], w["AD_2_r"] = v["AD_2_r"], v["AD_1_r"]
    w["RPA"] = [v["RPA"][0], v["RPA"][2], v["RPA"][1]]
    pl, ratio = list(v["PL"]), list(v["plRatio"])
    swaps = [(1, 2)] if r["ploidy"] == 1 else [(1, 3), (2, 5)]
    for i, j in swaps:
        pl[i], pl[j] = pl[j], pl[i]
        ratio[i], ratio[j] = ratio[j], ratio[i]
    w["PL"], w["plRatio"] = pl, ratio
    pl_features(w)
    m["values"] = w
    return m


def neighbour_features(batch):
    """Neighbour differences and window counts and means, each record's own."""
    def is_mirror(r):
        return r["allele1"] > r["allele2"]

    groups = []
    for i, r in enumerate(batch):
        if i > 0 and is_mirror(r):
            groups[-1].append(i)
        else:
            groups.append([i])
    # The window members in batch order; by bisection where the batch is in
    # position order (a scan of the batch per record and window took most of
    # the script's time).
    plain = [x for x in batch if not is_mirror(x)]
    at = [x["pos"] for x in plain]
    ordered = all(a <= b for a, b in zip(at, at[1:]))
    for gi, g in enumerate(groups):
        rep = batch[g[0]]["values"]
        p, q, m = batch[g[0]]["pos"], rep["QUAL"], rep["MQ"]
        d_prev = d_next = MISSING
        mq_prev = qual_prev = mq_next = qual_next = float(MISSING)
        if gi > 0:
            prev = batch[groups[gi - 1][0]]
            if p - prev["pos"] <= 1000:
                d_prev = p - prev["pos"]
                pm, pq = c_int(prev["values"]["MQ"]), c_int(prev["values"]["QUAL"])
                if pm != MISSING:
                    mq_prev = m - pm
                if pq != MISSING:
                    qual_prev = q - pq
        if gi + 1 < len(groups):
            nxt = batch[groups[gi + 1][0]]
            if nxt["pos"] - p <= 1000:
                d_next = nxt["pos"] - p
                nm, nq = c_int(nxt["values"]["MQ"]), c_int(nxt["values"]["QUAL"])
                if nm != MISSING:
                    mq_next = m - nm
                if nq != MISSING:
                    qual_next = q - nq
        feats = {
            "mq_prev_diff_r": div(mq_prev, m), "mq_after_diff_r": div(mq_next, m),
            "pos_dist_mean": (d_prev + d_next) * 0.5, "mq_diff_mean": (mq_prev + mq_next) * 0.5,
            "qual_prev_diff_r": div(qual_prev, q), "qual_after_diff_r": div(qual_next, q)}
        for w in (20, 100, 200, 1000):
            if ordered:
                members = plain[bisect.bisect_left(at, p - w):bisect.bisect_right(at, p + w)]
            else:
                members = [x for x in plain if p - w <= x["pos"] <= p + w]
            n = len(members)
            feats["NB_%d" % w] = n - 1
            if w == 20:
                continue
            for name in ("QUAL", "MQ", "NBQ", "ReadPosEndDist", "AD_diff_DP"):
                total = sum(c_int(x["values"][name] * 1e6) for x in members)
                feats["NB_%s_MEAN_%d" % (name, w)] = float(total) / n / 1000 / 1000
            feats["NB_GQ_MEAN_%d" % w] = float(sum(x["values"]["GQ"] for x in members)) / n
        for i in g:
            batch[i]["values"] = dict(batch[i]["values"], **feats)


def encode(r):
    v = r["values"]
    ac = r["acText"]
    if r["isIndel"] == 0:
        v["AC"] = SNP_AC(ac)
        v["DB"] = SNP_DB(bool(v["DB"]))
        v["REF"] = SNP_REF(r["refText"])
        v["ALT"] = SNP_ALT(r["altText"])
        v["AC_MLEAF_inter"] = SNP_AC_MLEAF(ac + "_" + r["mleafText"])
        v["REF_ALT_inter"] = SNP_REF_ALT(r["refText"] + "_" + r["altText"])
        return
    ru = r["ruText"]
    n = len(ru)
    for base in "ACGT":
        v["RU_%s_r" % base] = (ru.count(base) + 0.25) / (n + 1)
    v["AC"] = SNP_AC(ac)
    v["DB"] = SNP_DB(bool(v["DB"]))
    v["REF"] = INDEL_ALLELE(r["refText"] if len(r["refText"]) <= 3 else "multi")
    v["ALT"] = INDEL_ALLELE(r["altText"] if len(r["altText"]) <= 3 else "multi")
    v["RU"] = INDEL_RU(ru if n < 4 else "multi" if n > 14 else str(n))


def layout(v):
    plain = {"AD_0": v["AD"][0], "AD_2": v["AD"][2], "PL_1": v["PL"][1], "PL_2": v["PL"][2], "PL_3": v["PL"][3],
             "PL_1_r": v["plRatio"][1], "PL_5_r": v["plRatio"][5], "RPA_0": v["RPA"][0],
             "RPA_1_d": v["RPA"][1] - v["RPA"][0], "RPA_2_d": v["RPA"][2] - v["RPA"][0], "DB_present": 1}
    return [plain[name] if name in plain else v.get(name, MISSING) for name in CATALOGUE]


def query(path):
    out = subprocess.run(["bcftools", "query", "-f", QUERY, path], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        cols = line.split("\t")
        assert len(cols) == len(FIELDS), line
        yield dict(zip(FIELDS, cols))


def records(path, version, mode):
    """Every record of a VCF in file order, each with its mirror copy (key
    "mirrorCopy") where it has one; every extracted record and copy with its
    catalogue values in "values" (see layout). Each contig is one batch."""
    batch_of = {}
    order = []
    for f in query(path):
        r = extract(f, version)
        r["contig"], r["pos"] = f["CHROM"], int(f["POS"]) - 1
        order.append(r)
        if r["isIndel"] < 0:
            continue
        batch = batch_of.setdefault(f["CHROM"], [])
        batch.append(r)
        m = mirror(r, mode)
        if m:
            r["mirrorCopy"] = m
            batch.append(m)
    for batch in batch_of.values():
        neighbour_features(batch)
        for r in batch:
            encode(r)
    return order


def rows(version, mode):
    out = []
    for r in records(FIXTURE, version, mode):
        for x in [r] + ([r["mirrorCopy"]] if "mirrorCopy" in r else []):
            head = [x["contig"], x["pos"], x["isIndel"], x["ploidy"], x["altCount"], x["hasNonRef"]]
            if x["isIndel"] < 0:
                out.append("\t".join(map(str, head + [MISSING, MISSING, x["refText"]])))
                continue
            cells = head + [x["allele1"], x["allele2"], x["refText"], x["altText"], x["acText"], x["mleafText"],
                            x["ruText"]]
            cells += [repr(float(y)) for y in layout(x["values"])]
            out.append("\t".join(map(str, cells)))
    return out


def need_bcftools():
    if shutil.which("bcftools"):
        return None
    if os.environ.get("QV_REQUIRE_ORACLES", "") not in ("", "0"):
        print("bcftools is missing (QV_REQUIRE_ORACLES is set)")
        return 1
    print("skipped: bcftools is missing")
    return 77


def main():
    args = sys.argv[1:]
    if args[:1] == ["--rows"]:
        status = need_bcftools()
        if status is not None:
            return status
        sys.stdout.write("".join(line + "\n" for line in rows(int(args[1]), int(args[2]))))
        return 0
    text = fixture_text()
    if args[:1] == ["--check"]:
        status = need_bcftools()
        if status is not None:
            return status
        with open(FIXTURE) as fh:
            if fh.read() != text:
                print("%s differs from what the generator writes" % FIXTURE)
                return 1
        for version, mode in ((NEW_MODEL, 2), (NEW_MODEL - 1, 1), (20220101, 0)):
            if not rows(version, mode):
                print("no rows for version %d" % version)
                return 1
        return 0
    os.makedirs(os.path.dirname(FIXTURE), exist_ok=True)
    with open(FIXTURE, "w") as fh:
        fh.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
