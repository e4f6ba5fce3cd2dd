"""Seeded fixture of the VariantEvaluator tests: an eval VCF of three
samples with designed rows (upper- and lower-case biallelic SNPs, MNPs,
anchored indels of 1-12 bases, multi-allelic sites, <DEL>, "*", mixed and
long deletions, two records at one position), a sites-only eval VCF, a comp
VCF of three samples that shares, changes, clashes with and adds to the eval
rows (some FILTERed), and a sites-only dbSNP VCF. REF bases come from the
reference. pysam compresses and indexes them. make(folder) returns the paths."""
import os
import random

import pysam

SAMPLES = ["S1", "S2", "S3"]
BASES = "ACGT"


def header(fai, samples):
    lines = ["##fileformat=VCFv4.2"]
    for name, length in fai:
        lines.append("##contig=<ID=%s,length=%d>" % (name, length))
    lines += ['##INFO=<ID=END,Number=1,Type=Integer,Description="End">',
              '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="SV type">',
              '##ALT=<ID=DEL,Description="Deletion">',
              '##FILTER=<ID=LowQual,Description="Low quality">',
              '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
              '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">']
    cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
    if samples:
        cols += "\tFORMAT\t" + "\t".join(samples)
    return "\n".join(lines + [cols]) + "\n"


def other(rng, base):
    return rng.choice([b for b in BASES if b != base.upper()])


def genotypes(rng, nalt, with_dp):
    gts = []
    for _ in SAMPLES:
        choices = ["0/0", "0/1", "1/1", "./.", "0|1", "1|1", "0/1", "1"]
        if nalt > 1:
            choices += ["1/2", "0/2", "2/2"]
        gt = rng.choice(choices)
        gts.append(gt + (":%d" % rng.randint(1, 60) if with_dp else ""))
    return ("GT:DP" if with_dp else "GT"), gts


def variant(rng, seq, p, kind):
    """(REF, ALT, INFO) of one designed row at 0-based p."""
    b = seq[p]
    if kind == "snp":
        return b, other(rng, b), "."
    if kind == "lower_snp":
        return b.lower(), other(rng, b).lower(), "."
    if kind == "mnp":
        n = rng.choice([2, 3])
        ref = seq[p:p + n]
        return ref, "".join(other(rng, c) for c in ref), "."
    if kind == "ins":
        n = rng.randint(1, 12)
        return b, b + "".join(rng.choice(BASES) for _ in range(n)), "."
    if kind == "del":
        n = rng.randint(1, 12)
        return seq[p:p + n + 1], b, "."
    if kind == "multi_snp":
        alts = rng.sample([c for c in BASES if c != b], 2)
        return b, ",".join(alts), "."
    if kind == "multi_indel":
        ref = seq[p:p + 2]
        return ref, ",".join([ref[0], ref + "T", ref + "TG"]), "."
    if kind == "mixed":
        ref = seq[p:p + 2]
        return ref, other(rng, ref[0]) + other(rng, ref[1]) + "," + ref[0], "."
    if kind == "symbolic":
        return b, "<DEL>", "SVTYPE=DEL;END=%d" % (p + 1 + rng.randint(20, 80))
    if kind == "star":
        return b, other(rng, b) + ",*", "."
    if kind == "long_del":
        return seq[p:p + 52], b, "."
    if kind == "ref":
        return b, ".", "."
    raise ValueError(kind)


KINDS = (["snp"] * 10 + ["lower_snp", "mnp", "ins", "ins", "del", "del", "multi_snp", "multi_indel", "mixed",
                         "symbolic", "star", "long_del", "ref"])


def line(chrom, p, ref, alt, info, flt, fmt_gts):
    cols = [chrom, str(p + 1), ".", ref, alt, "50", flt, info]
    if fmt_gts:
        cols += [fmt_gts[0]] + fmt_gts[1]
    return "\t".join(cols)


def write(folder, name, head, rows):
    rows.sort(key=lambda r: (r[0], r[1]))
    path = os.path.join(folder, name + ".vcf")
    with open(path, "w") as f:
        f.write(head)
        for r in rows:
            f.write(r[2] + "\n")
    pysam.tabix_index(path, preset="vcf", force=True)
    return path + ".gz"


def make(folder, ref_path, seed=2026121452, contigs=("chr1", "chr2")):
    rng = random.Random(seed)
    fasta = pysam.FastaFile(ref_path)
    fai = list(zip(fasta.references, fasta.lengths))
    order = {name: i for i, (name, _) in enumerate(fai)}
    evals, sites, comps, dbsnp = [], [], [], []
    for chrom in contigs:
        seq = fasta.fetch(chrom).upper()
        p = 50
        while p < len(seq) - 200:
            kind = rng.choice(KINDS)
            ref, alt, info = variant(rng, seq, p, kind)
            nalt = len(alt.split(","))
            flt = "LowQual" if rng.random() < 0.05 else "PASS"
            key = (order[chrom], p)
            ev = line(chrom, p, ref, alt, info, flt, genotypes(rng, nalt, rng.random() < 0.8))
            evals.append(key + (ev,))
            if rng.random() < 0.05:  # a second eval record at this position
                r2, a2, i2 = variant(rng, seq, p, rng.choice(["snp", "ins", "del"]))
                evals.append(key + (line(chrom, p, r2, a2, i2, "PASS", genotypes(rng, 1, True)),))
            if rng.random() < 0.3:
                sites.append(key + (line(chrom, p, ref, alt, info, flt, None),))
            u = rng.random()
            cflt = "LowQual" if rng.random() < 0.1 else rng.choice(["PASS", "."])
            if u < 0.5:  # the same alleles
                comps.append(key + (line(chrom, p, ref, alt, info, cflt, genotypes(rng, nalt, False)),))
            elif u < 0.6:  # another variant of the same kind
                r2, a2, i2 = variant(rng, seq, p, kind)
                comps.append(key + (line(chrom, p, r2, a2, i2, cflt, genotypes(rng, len(a2.split(",")), False)),))
            elif u < 0.65:  # another kind: SNP against indel
                r2, a2, i2 = variant(rng, seq, p, "ins" if kind in ("snp", "multi_snp") else "snp")
                comps.append(key + (line(chrom, p, r2, a2, i2, cflt, genotypes(rng, 1, False)),))
            if rng.random() < 0.2:
                dbsnp.append(key + (line(chrom, p, ref, alt, info, "PASS", None),))
            if rng.random() < 0.1:  # a comp-only record a little further on
                q = p + rng.randint(3, 9)
                r2, a2, i2 = variant(rng, seq, q, rng.choice(["snp", "snp", "ins", "del"]))
                comps.append((order[chrom], q, line(chrom, q, r2, a2, i2, cflt, genotypes(rng, 1, False))))
            p += rng.randint(15, 120)
    out = {
        "eval": write(folder, "eval", header(fai, SAMPLES), evals),
        "sites": write(folder, "sites", header(fai, []), sites),
        "comp": write(folder, "comp", header(fai, SAMPLES), comps),
        "dbsnp": write(folder, "dbsnp", header(fai, []), dbsnp),
    }
    return out, fai
