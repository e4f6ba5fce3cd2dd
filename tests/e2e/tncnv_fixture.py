"""Seeded inputs of the TNcnv modelling runs without reads (numpy):

  three_segment_inputs(d, seed)
      In folder d: ref.fa (one 130 kb contig chr1, with .fai), targets.bed
      (120 targets of 100 bases, one every 1000), T.tn.tsv (tumor column of
      log2 ratios 0, 0.585 and -1 over 40 targets each, plus Gaussian noise
      of sd 0.1), T.seg (the three copy-number segments, calls 0, + and -)
      and T_tumor.het (het_fixture.three_segments: 3 x 400 sites with minor
      fractions 0.5, 1/3 and 0.1). Returns a dict of the paths and the
      truth: "levels", "fractions", "bounds" (0-based first site of each
      segment) and "sites" (1-based positions).

  sparse_three_segment_inputs(d)
      Those paths with a third of the targets and a quarter of the sites,
      each of the three segments still reached: a run of under a second,
      for the sweeps that run TNcnv hundreds of times.
"""
import os
import random
import subprocess

import numpy as np

import cnv_fixture
import e2e_util
import het_fixture

LEVELS = (0.0, 0.585, -1.0)
TARGETS_PER_SEGMENT = 40


def target(i):
    """0-based [start, end) of target i."""
    return 1000 + 1000 * i, 1100 + 1000 * i


def three_segment_inputs(d, seed=1, sample="T"):
    rng = np.random.default_rng(seed)
    paths = {"ref": os.path.join(d, "ref.fa"), "bed": os.path.join(d, "targets.bed"),
             "tn": os.path.join(d, "T.tn.tsv"), "cnv": os.path.join(d, "T.seg"),
             "het": os.path.join(d, "T_tumor.het")}
    cnv_fixture.reference(paths["ref"], [("chr1", 130000)])
    n = TARGETS_PER_SEGMENT * len(LEVELS)
    values = np.repeat(LEVELS, TARGETS_PER_SEGMENT) + rng.normal(0, 0.1, n)
    with open(paths["bed"], "w") as bed, open(paths["tn"], "w") as tn:
        tn.write("##tangent normal\n##\ncontig\tstart\tstop\tname\t%s\n" % sample)
        for i in range(n):
            s, e = target(i)
            bed.write("chr1\t%d\t%d\tt%d\n" % (s, e, i))
            tn.write("chr1\t%d\t%d\tt%d\t%.6f\n" % (s + 1, e, i, values[i]))
    with open(paths["cnv"], "w") as f:
        f.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
        for k, call in enumerate(("0", "+", "-")):
            first, last = k * TARGETS_PER_SEGMENT, (k + 1) * TARGETS_PER_SEGMENT - 1
            mean = 2 ** values[first:last + 1].mean()
            f.write("%s\tchr1\t%d\t%d\t%d\t%.6f\t%s\n" % (sample, target(first)[0] + 1, target(last)[1],
                                                          TARGETS_PER_SEGMENT, mean, call))
    het_fixture.three_segments(paths["het"], seed)
    sites = het_fixture.THREE_SEGMENT_SITES
    paths.update(levels=LEVELS, fractions=het_fixture.THREE_SEGMENT_FRACTIONS,
                 bounds=[0, sites, 2 * sites], sites=[1000 + 100 * i for i in range(3 * sites)])
    return paths


def sparse_three_segment_inputs(d):
    paths = three_segment_inputs(d)
    with open(paths["bed"]) as f:
        targets = f.readlines()
    paths["bed"] = e2e_util.write_file(os.path.join(d, "some.bed"), "".join(targets[::3]))
    with open(paths["het"]) as f:
        het = f.readlines()
    paths["het"] = e2e_util.write_file(os.path.join(d, "some.het"), "".join(het[:1] + het[1::4]))
    return paths


# The read fixture: targets on chr1 of a two-contig reference (chr2 has no
# target), het SNPs inside and beside them, haplotypes by bcftools
# consensus, reads by art_illumina over windows around the targets, aligned
# by bwa mem. Tumor: targets 0-13 as the normal, 14-26 a 1:2 gain of the
# second haplotype, 27-39 loss of the second haplotype (LOH).
PILEUP_TARGETS = 40
GAIN, LOH = range(14, 27), range(27, 40)


def pileup_target(k):
    return 2000 + 4500 * k, 2200 + 4500 * k


def _run(args, **kw):
    subprocess.run([str(a) for a in args], check=True, stdout=kw.pop("stdout", subprocess.DEVNULL),
                   stderr=subprocess.PIPE, **kw)


def _haplotype(ref, vcf, which, out):
    with open(out, "w") as f:
        _run(["bcftools", "consensus", "-H", which, "-f", ref, vcf], stdout=f)
    return e2e_util.read_fasta(out)


def _simulate(d, name, windows, fold, seed):
    """art_illumina single-end 100-base reads over windows {name: seq}."""
    fa = os.path.join(d, name + ".fa")
    with open(fa, "w") as f:
        for w, seq in windows:
            f.write(">%s_%s\n%s\n" % (name, w, seq))
    _run(["art_illumina", "-ss", "HS25", "-l", "100", "-f", fold, "-i", fa, "-o", os.path.join(d, name),
          "-rs", seed, "-na", "-q"])
    return os.path.join(d, name + ".fq")


def _align(d, ref, sample, fastqs, out):
    fq = os.path.join(d, sample + ".fq")
    with open(fq, "w") as f:
        for p in fastqs:
            with open(p) as part:
                f.write(part.read())
    sam = os.path.join(d, sample + ".sam")
    with open(sam, "w") as f:
        _run(["bwa", "mem", "-t", "2", "-R", "@RG\\tID:%s\\tSM:%s" % (sample, sample), ref, fq], stdout=f)
    _run(["samtools", "sort", "-o", out, sam])
    _run(["samtools", "index", out])
    return out


def paired_bams(d, seed=3):
    rng = random.Random(seed)
    chr1 = [rng.choice("ACGT") for _ in range(200000)]
    chr2 = "".join(rng.choice("ACGT") for _ in range(20000))
    records = []  # (0-based pos, ref, alts, gt)
    for k in range(PILEUP_TARGETS):
        s, e = pileup_target(k)
        for i, p in enumerate(sorted(rng.sample(range(s + 10, e - 10), 3))):
            if i == 0 and k % 10 == 5:
                # A reference N where both haplotypes carry a base.
                chr1[p] = "N"
                a, b = rng.sample("ACGT", 2)
                records.append((p, "N", a + "," + b, "1|2"))
                continue
            alt = rng.choice([c for c in "ACGT" if c != chr1[p]])
            gt = "1|1" if i == 0 and k % 10 == 7 else rng.choice(["0|1", "1|0"])
            records.append((p, chr1[p], alt, gt))
        # A het SNP beside the target: reads cover it, the interval does not.
        p = e + 150
        records.append((p, chr1[p], rng.choice([c for c in "ACGT" if c != chr1[p]]), "0|1"))
    ref = e2e_util.write_fasta(os.path.join(d, "ref.fa"), [("chr1", "".join(chr1)), ("chr2", chr2)])
    vcf = os.path.join(d, "snps.vcf")
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000>\n##contig=<ID=chr2,length=20000>\n"
                "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n")
        for p, r, a, gt in records:
            f.write("chr1\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%s\n" % (p + 1, r, a, gt))
    with open(vcf) as f:
        vcf = e2e_util.indexed_vcf(vcf, f.read())
    h1 = dict(_haplotype(ref, vcf, "1", os.path.join(d, "h1.fa")))["chr1"]
    h2 = dict(_haplotype(ref, vcf, "2", os.path.join(d, "h2.fa")))["chr1"]
    bed = os.path.join(d, "targets.bed")
    with open(bed, "w") as f:
        for k in range(PILEUP_TARGETS):
            f.write("chr1\t%d\t%d\tt%d\n" % (pileup_target(k) + (k,)))

    def windows(seq, ks):
        return [("w%d" % k, seq[pileup_target(k)[0] - 300:pileup_target(k)[1] + 300]) for k in ks]

    every = range(PILEUP_TARGETS)
    plain = [k for k in every if k not in GAIN and k not in LOH]
    _run(["bwa", "index", ref])
    normal = _align(d, ref, "N", [_simulate(d, "n1", windows(h1, every), 20, seed + 1),
                                  _simulate(d, "n2", windows(h2, every), 20, seed + 2)],
                    os.path.join(d, "normal.bam"))
    tumor = _align(d, ref, "T", [_simulate(d, "t1", windows(h1, plain + list(GAIN)), 20, seed + 3),
                                 _simulate(d, "t1loh", windows(h1, LOH), 40, seed + 4),
                                 _simulate(d, "t2", windows(h2, plain), 20, seed + 5),
                                 _simulate(d, "t2gain", windows(h2, GAIN), 40, seed + 6)],
                   os.path.join(d, "tumor.bam"))
    # Tangent-normal values and copy-number segments of the tumor.
    tn = os.path.join(d, "T.tn.tsv")
    cnv = os.path.join(d, "T.seg")
    level = [0.585 if k in GAIN else 0.0 for k in every]
    nrng = np.random.default_rng(seed)
    values = np.array(level) + nrng.normal(0, 0.1, PILEUP_TARGETS)
    with open(tn, "w") as f:
        f.write("##tangent normal\n##\ncontig\tstart\tstop\tname\tT\n")
        for k in every:
            s, e = pileup_target(k)
            f.write("chr1\t%d\t%d\tt%d\t%.6f\n" % (s + 1, e, k, values[k]))
    with open(cnv, "w") as f:
        f.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
        for ks, call in ((range(0, 14), "0"), (GAIN, "+"), (LOH, "0")):
            f.write("T\tchr1\t%d\t%d\t%d\t%.6f\t%s\n" % (pileup_target(ks[0])[0] + 1, pileup_target(ks[-1])[1],
                                                         len(ks), 2 ** values[list(ks)].mean(), call))
    return {"ref": ref, "bed": bed, "normal": normal, "tumor": tumor, "tn": tn, "cnv": cnv,
            "vcf": vcf, "records": records}
