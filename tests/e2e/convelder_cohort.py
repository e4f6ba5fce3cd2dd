"""A small simulated cohort of per-sample gVCFs with known genotypes, for the
joint genotyper's end-to-end tests: reference blocks of varied GQ, het and hom
SNPs, an insertion, a deletion with another sample's SNP inside it, a
multi-allelic site, a deletion and a SNP at one position, and a haploid
sample. Deterministic: the same reference gives the same files."""
import os
import random

from e2e_util import TESTDATA, read_fasta


def ref_bases():
    return read_fasta(os.path.join(TESTDATA, "ref.fa"))


CONTIG = "chr1"
END = 2400  # the simulated region is chr1:1-END

HEADER = [
    "##fileformat=VCFv4.2",
    "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">",
    "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)",
    "##GVCFBlock20-60=minGQ=20(inclusive),maxGQ=60(exclusive)",
    "##GVCFBlock60-99=minGQ=60(inclusive),maxGQ=99(exclusive)",
    "##FILTER=<ID=LowQual,Description=\"Low quality\">",
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">",
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Approximate read depth\">",
    "##INFO=<ID=RAW_MQandDP,Number=2,Type=Integer,Description=\"Raw data for RMS mapping quality\">",
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"RMS mapping quality\">",
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype Quality\">",
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">",
    "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Minimum DP observed within the GVCF block\">",
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">",
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Phred-scaled genotype likelihoods\">",
]

SAMPLES = ("A", "B", "C", "D")
PLOIDY = {"A": 2, "B": 2, "C": 2, "D": 1}


def other(base, k=0):
    return [b for b in "ACGT" if b != base][k]


def sites(ref):
    """(1-based position, {sample: (REF, [ALT...], genotype as allele numbers)})."""
    s = ref[CONTIG]

    def b(pos, n=1):
        return s[pos - 1:pos - 1 + n]

    return [
        (200, {"A": (b(200), [other(b(200))], (0, 1)), "B": (b(200), [other(b(200))], (1, 1)),
               "D": (b(200), [other(b(200))], (1,))}),
        # A deletion in A; B's SNP two bases later lies inside it.
        (500, {"A": (b(500, 4), [b(500)], (0, 1)), "C": (b(500, 4), [b(500)], (1, 1))}),
        (502, {"B": (b(502), [other(b(502))], (1, 1)), "D": (b(502), [other(b(502))], (1,))}),
        # Every input has a record here: two different alternates.
        (800, {"A": (b(800), [other(b(800), 0)], (0, 1)), "B": (b(800), [other(b(800), 1)], (0, 1)),
               "C": (b(800), [other(b(800), 0), other(b(800), 1)], (1, 2)),
               "D": (b(800), [other(b(800), 1)], (1,))}),
        (1200, {"C": (b(1200), [b(1200) + "TT"], (0, 1))}),
        (1500, {"C": (b(1500), [other(b(1500))], (1, 1)), "D": (b(1500), [other(b(1500))], (1,))}),
        # A deletion and a SNP at one position: REF of four bases, no trim.
        (1800, {"A": (b(1800, 4), [b(1800)], (1, 1)), "B": (b(1800), [other(b(1800))], (1, 1)),
                "D": (b(1800), [other(b(1800))], (1,))}),
    ]


def genotypes(n_alleles, ploidy):
    if ploidy == 1:
        return [(a,) for a in range(n_alleles)]
    return [(j, k) for k in range(n_alleles) for j in range(k + 1)]


def mismatch(g, h):
    left = list(h)
    shared = 0
    for a in g:
        if a in left:
            left.remove(a)
            shared += 1
    return len(g) - shared


def variant_line(pos, ref, alts, gt, sample_index):
    alleles = [ref] + alts + ["<NON_REF>"]
    pls = [90 * mismatch(gt, h) for h in genotypes(len(alleles), len(gt))]
    ad = [0] * len(alleles)
    for a in gt:
        ad[a] += 20 // len(gt)
    info = ["DP=20;RAW_MQandDP=64800,20", "DP=20;MQ=50.00", "DP=20", "DP=20"][sample_index]
    sep = "/"
    return "%s\t%d\t.\t%s\t%s\t50\t.\t%s\tGT:AD:DP:GQ:PL\t%s:%s:20:40:%s" % (
        CONTIG, pos, ref, ",".join(alts + ["<NON_REF>"]), info, sep.join(map(str, gt)),
        ",".join(map(str, ad)), ",".join(map(str, pls)))


def block_lines(sample, start, end, rng):
    """Reference blocks over [start, end] of varied GQ."""
    out = []
    pos = start
    while pos <= end:
        stop = min(end, pos + rng.randint(20, 160))
        gq = rng.choice((5, 25, 45, 80, 99))
        pl = "0,%d" % gq if PLOIDY[sample] == 1 else "0,%d,%d" % (gq, min(10 * gq, 990))
        gt = "0" if PLOIDY[sample] == 1 else "0/0"
        out.append("%s\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t%s:12:%d:10:%s" % (
            CONTIG, pos, "N", stop, gt, gq, pl))
        pos = stop + 1
    return out


def write_cohort(ref, directory):
    """Writes one plain-text gVCF per sample; returns ({sample: path}, truth)
    with truth {(1-based position, sample): genotype text}."""
    rng = random.Random(38)
    s = ref[CONTIG]
    paths, truth = {}, {}
    for index, sample in enumerate(SAMPLES):
        lines = []
        pos = 1
        for site, calls in sites(ref):
            if sample not in calls:
                continue
            r, alts, gt = calls[sample]
            lines += block_lines(sample, pos, site - 1, rng)
            lines.append(variant_line(site, r, alts, gt, index))
            truth[(site, sample)] = gt
            pos = site + len(r)
        lines += block_lines(sample, pos, END, rng)
        # Block REF bases come from the reference.
        fixed = []
        for line in lines:
            f = line.split("\t")
            if f[3] == "N":
                f[3] = s[int(f[1]) - 1]
            fixed.append("\t".join(f))
        contigs = ["##contig=<ID=%s,length=%d>" % (c, len(ref[c])) for c in sorted(ref)]
        text = "\n".join(HEADER + contigs + ["\t".join(
            ["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", sample])] + fixed) + "\n"
        path = "%s/%s.g.vcf" % (directory, sample)
        with open(path, "w") as f:
            f.write(text)
        paths[sample] = path
    return paths, truth
