#!/usr/bin/python3
"""Writes the seeded long-read fixture of the hybrid calling stages.

The chained input of the hybrid tests: the first stage (HybridStage1) reads
hybrid_ref.fa and hybrid_long.bam; its pieces, aligned with `bwa mem` to
hybrid_ref.fa, with its haplotype BAM and table, feed the second stage, whose
output feeds the third. Every file is made again, byte for byte, from the
seeds below; it is too big to keep in testdata/, so the tests make it when
they run (e2e_util.shared_fixture builds it once per run).

usage: make_hybrid_testdata.py OUTDIR [chain|bench]

With chain (about 150 kb) or bench (about 2 Mb), the short- and long-read
input of the whole hybrid chain is written instead, named chain_*:
- chain_ref.fa (+ .fai, bwa index): contig chrP of seeded random bases
  holding paralogous pairs (5-20 kb, 0.5-2% diverged; chain_paralogs.tsv
  lists both copies of each pair, 0-based, end exclusive).
- chain_hap1.fa, chain_hap2.fa: the sample: het SNPs, paralog-specific
  SNPs (both haplotypes, one copy only) and two copies absent from the
  reference (a 1% diverged copy of a paralog inserted into one haplotype
  each); chain_absent.tsv gives their places on the haplotypes.
- chain_short.bam (+ .bai): `art_illumina -p -l 150 -f 15 -m 400 -s 50
  -sam` on each haplotype (30x in all), aligned with `bwa mem`, read group
  rg1; reads named h<haplotype>_<art name>.
- chain_truth.tsv: per short read (name, 64 or 128) its true origin on the
  reference (contig and 0-based leftmost position) lifted from art's SAM
  through the haplotypes' coordinate map, or "absent" for reads of an
  absent copy (any base of it), or "mixed" when the read spans a SNP-free
  edge of an insertion.
- chain_long.bam (+ .bai): pbsim reads of the seeded HiFi-like profile, 8x
  per haplotype, `minimap2 -ax map-hifi`, read group rg1.

Files written into OUTDIR:
- hybrid_ref.fa (+ .fai, and the bwa index for aligning the pieces): chr1 (150 kb) and chr2 (90 kb) of seeded random
  bases with short tandem repeats (units of 1-4 bases, 20-60 bases long) and,
  on chr1 at [100000, 103000), a segmental duplicate of chr1 [20000, 23000)
  with 1% of its bases changed.
- hybrid_truth.vcf.gz (+ .tbi): the phased truth, one sample S1: SNVs and
  indels of 1-8 bases (het 0|1, 1|0 and hom 1|1), at least 300 bases apart;
  two 300-base insertions (chr1 after 30000 and 90000, 0|1); and on chr2
  after 40000 a 5-kb insertion (0|1) that is a 3% diverged copy of chr2
  [5000, 10000), absent from the reference as a whole. The indels are not
  left-aligned: compare after `bcftools norm -f hybrid_ref.fa`.
- hybrid_hap1.fa, hybrid_hap2.fa: the sample's two haplotypes,
  `bcftools consensus -H 1` and `-H 2` of the truth.
- hybrid_long.bam (+ .bai): HiFi-like reads of each haplotype (depth 25 per
  haplotype, 1.5-5 kb, about 99.9% accurate), simulated by pbsim from a
  seeded quality profile (pbsim's own CCS mode is about 98% accurate), named
  h<haplotype>_<contig number>_<pbsim name>, aligned with
  `minimap2 -ax map-hifi` with read group rg1 (sample S1), sorted and
  indexed; with the unmapped reads unmapped_0 ... unmapped_4 of 70, 71, 149,
  155 and 600 random bases (one FASTA line and two; no 150-base piece, two
  pieces, many).
- hybrid_unmapped.txt: the unmapped reads' names and lengths, one per line.

Needs bcftools, bwa, pbsim, minimap2 and samtools.
"""
import os
import random
import subprocess
import sys
import tempfile

CONTIGS = [("chr1", 150000), ("chr2", 90000)]
DEPTH = 25  # per haplotype
READ_LENGTH = (3000, 500, 1500, 5000)  # mean, sd, min, max
# Lengths of the unmapped reads: one FASTA line and two, no piece and two.
UNMAPPED = [70, 71, 149, 155, 600]
SEGDUP = (20000, 23000, 100000)  # source [start, end), copy start on chr1
LONG_INSERTIONS = {"chr1": [(30000, 300), (90000, 300)], "chr2": [(40000, 5000)]}
NOVEL_SOURCE = ("chr2", 5000, 10000)


def random_bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def other_base(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A"}[b]


def mutate(rng, seq, rate):
    return "".join(other_base(b) if rng.random() < rate else b for b in seq)


def reference(rng):
    """Random contigs with short tandem repeats and a segmental duplicate."""
    out = {}
    for name, length in CONTIGS:
        seq = list(random_bases(rng, length))
        for _ in range(length // 15000):
            unit = random_bases(rng, rng.choice([1, 2, 3, 4]))
            at = rng.randrange(1000, length - 1000)
            rep = (unit * 60)[:rng.randrange(20, 60)]
            seq[at:at + len(rep)] = rep
        out[name] = "".join(seq)
    s, e, at = SEGDUP
    c1 = out["chr1"]
    out["chr1"] = c1[:at] + mutate(rng, c1[s:e], 0.01) + c1[at + e - s:]
    return out


def truth(rng, ref):
    """Phased records (contig, 1-based pos, ref, alt, gt) in order."""
    recs = []
    c, s, e = NOVEL_SOURCE
    novel = mutate(rng, ref[c][s:e], 0.03)
    for name, length in CONTIGS:
        seq = ref[name]
        planted = list(LONG_INSERTIONS[name])
        pos = 1500
        while pos < length - 1500:
            near = [p for p in planted if abs(p[0] - pos) < 400]
            if near:
                at, size = near[0]
                planted.remove(near[0])
                ins = novel if size == 5000 else random_bases(rng, size)
                recs.append((name, at + 1, seq[at], seq[at] + ins, "0|1"))
                pos = at + 600
                continue
            gt = rng.choice(["0|1", "1|0", "1|1"])
            kind = rng.random()
            if kind < 0.7:
                recs.append((name, pos + 1, seq[pos], other_base(seq[pos]), gt))
            elif kind < 0.85:
                n = rng.randrange(1, 9)
                recs.append((name, pos + 1, seq[pos:pos + n + 1], seq[pos], gt))
            else:
                recs.append((name, pos + 1, seq[pos], seq[pos] + random_bases(rng, rng.randrange(1, 9)), gt))
            pos += rng.randrange(300, 1500)
    return recs


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def write_reference(path, ref):
    with open(path, "w") as f:
        for name, _ in CONTIGS:
            f.write(">%s\n" % name)
            for i in range(0, len(ref[name]), 60):
                f.write(ref[name][i:i + 60] + "\n")
    run(["samtools", "faidx", path])
    run(["bwa", "index", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_truth(path, recs):
    plain = path[:-len(".gz")]
    with open(plain, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        for c, p, r, a, gt in recs:
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\n" % (c, p, r, a, gt))
    run(["bcftools", "view", "--no-version", "-Oz", "-o", path, plain])
    run(["bcftools", "index", "-t", path])
    os.unlink(plain)


def quality_profile(rng, path, n=400):
    """The sample pbsim draws read lengths and qualities from: mostly Q40
    with some Q20-Q30 bases, about one error per 1,000 bases."""
    mean, sd, lo, hi = READ_LENGTH
    with open(path, "w") as f:
        for i in range(n):
            length = max(lo, min(hi, int(rng.gauss(mean, sd))))
            qual = "".join(chr(33 + (40 if rng.random() < 0.85 else rng.choice((20, 25, 30))))
                           for _ in range(length))
            f.write("@p%d\n%s\n+\n%s\n" % (i, "A" * length, qual))


def simulate_reads(rng, haps, profile, tmp):
    """(name, bases, qualities) of each haplotype's reads, in a fixed order."""
    reads = []
    for h, hap in enumerate(haps, 1):
        prefix = os.path.join(tmp, "h%d" % h)
        run(["pbsim", "--data-type", "CLR", "--depth", str(DEPTH), "--sample-fastq", profile, "--seed", str(h),
             "--prefix", prefix, hap], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp)
        for i in range(1, len(CONTIGS) + 1):
            with open("%s_%04d.fastq" % (prefix, i)) as fq:
                lines = fq.read().split("\n")
            for k in range(0, len(lines) - 3, 4):
                reads.append(("h%d_%d_%s" % (h, i, lines[k][1:]), lines[k + 1], lines[k + 3]))
    return reads


def make(outdir):
    rng = random.Random(26)
    ref = reference(rng)
    fa = os.path.join(outdir, "hybrid_ref.fa")
    write_reference(fa, ref)
    vcf = os.path.join(outdir, "hybrid_truth.vcf.gz")
    write_truth(vcf, truth(rng, ref))
    haps = []
    for h in (1, 2):
        hap = os.path.join(outdir, "hybrid_hap%d.fa" % h)
        with open(hap, "w") as out:
            run(["bcftools", "consensus", "-H", str(h), "-f", fa, vcf], stdout=out, stderr=subprocess.DEVNULL)
        haps.append(hap)
    with tempfile.TemporaryDirectory() as tmp:
        profile = os.path.join(tmp, "profile.fq")
        quality_profile(rng, profile)
        reads = simulate_reads(rng, haps, profile, tmp)
        with open(os.path.join(outdir, "hybrid_unmapped.txt"), "w") as f:
            for k, n in enumerate(UNMAPPED):
                name = "unmapped_%d" % k
                reads.append((name, random_bases(rng, n), "?" * n))
                f.write("%s\t%d\n" % (name, n))
        fq = os.path.join(tmp, "reads.fq")
        with open(fq, "w") as f:
            for name, seq, qual in reads:
                f.write("@%s\n%s\n+\n%s\n" % (name, seq, qual))
        sam = os.path.join(tmp, "reads.sam")
        # Run where the files are, so that the @PG line names no folder.
        os.symlink(fa, os.path.join(tmp, "hybrid_ref.fa"))
        with open(sam, "w") as out:
            run(["minimap2", "-t", "1", "-ax", "map-hifi", "-R", "@RG\\tID:rg1\\tSM:S1", "hybrid_ref.fa",
                 "reads.fq"], stdout=out, stderr=subprocess.DEVNULL, cwd=tmp)
        bam = os.path.join(outdir, "hybrid_long.bam")
        run(["samtools", "sort", "--no-PG", "-o", bam, sam], stderr=subprocess.DEVNULL)
        run(["samtools", "index", bam])


# ---------------------------------------------------------------- the chain

CHAIN_BLOCK = 150000
# (source start, copy start, length, divergence) inside each block.
CHAIN_PAIRS = [(5000, 80000, 6000, 0.02), (20000, 100000, 12000, 0.01), (40000, 125000, 8000, 0.005)]
# (haplotype, block offset, pair index): the absent copies.
CHAIN_ABSENT = [(1, 60000, 0), (2, 145000, 2)]


def chain_reference(rng, blocks):
    seq = list(random_bases(rng, CHAIN_BLOCK * blocks))
    pairs = []
    for b in range(blocks):
        base = b * CHAIN_BLOCK
        for src, dst, n, div in CHAIN_PAIRS:
            s0, d0 = base + src, base + dst
            seq[d0:d0 + n] = mutate(rng, "".join(seq[s0:s0 + n]), div)
            pairs.append((s0, d0, n))
    return "".join(seq), pairs


def chain_haplotypes(rng, ref, pairs, blocks):
    """Each haplotype's bases and its map: (hap start, length, ref start or
    -1 for inserted bases)."""
    snps = {1: {}, 2: {}}
    pos = 500
    while pos < len(ref) - 500:
        h = rng.choice((1, 2))
        snps[h][pos] = other_base(ref[pos])
        pos += rng.randrange(800, 2000)
    for s0, d0, n in pairs:
        for _ in range(3):  # specific to the copy: both haplotypes
            p = d0 + rng.randrange(100, n - 100)
            for h in (1, 2):
                snps[h][p] = other_base(ref[p])
    inserts = {1: {}, 2: {}}
    for b in range(blocks):
        for h, at, k in CHAIN_ABSENT:
            s0, _, n = pairs[b * len(CHAIN_PAIRS) + k]
            inserts[h][b * CHAIN_BLOCK + at] = mutate(rng, ref[s0:s0 + n], 0.01)
    haps, maps = {}, {}
    for h in (1, 2):
        seq = list(ref)
        for p, b in snps[h].items():
            seq[p] = b
        out, segs, last, hpos = [], [], 0, 0
        for at in sorted(inserts[h]):
            out.append("".join(seq[last:at]))
            segs.append((hpos, at - last, last))
            hpos += at - last
            ins = inserts[h][at]
            out.append(ins)
            segs.append((hpos, len(ins), -1))
            hpos += len(ins)
            last = at
        out.append("".join(seq[last:]))
        segs.append((hpos, len(ref) - last, last))
        haps[h], maps[h] = "".join(out), segs
    return haps, maps


def lift(segs, start, end):
    """Reference start of hap bases [start, end), "absent" when any base is
    inserted, "mixed" when the stretch crosses two mapped pieces."""
    for hs, n, rs in segs:
        if hs <= start < hs + n:
            if rs < 0:
                return "absent"
            if end <= hs + n:
                return rs + start - hs
            return "absent" if any(h2 < end and h2 + n2 > hs + n and r2 < 0 for h2, n2, r2 in segs) else "mixed"
    return "mixed"


def aligned_bam(cmd, tmp, bam):
    """The aligner's SAM (run in tmp) sorted into bam and indexed."""
    sam = os.path.join(tmp, "aligned.sam")
    with open(sam, "w") as out:
        run(cmd, stdout=out, stderr=subprocess.DEVNULL, cwd=tmp)
    run(["samtools", "sort", "--no-PG", "-o", bam, sam], stderr=subprocess.DEVNULL)
    run(["samtools", "index", bam])


def make_chain(outdir, blocks):
    rng = random.Random(111)
    ref, pairs = chain_reference(rng, blocks)
    fa = os.path.join(outdir, "chain_ref.fa")
    with open(fa, "w") as f:
        f.write(">chrP\n")
        for i in range(0, len(ref), 60):
            f.write(ref[i:i + 60] + "\n")
    run(["samtools", "faidx", fa])
    run(["bwa", "index", fa], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(outdir, "chain_paralogs.tsv"), "w") as f:
        for s0, d0, n in pairs:
            f.write("chrP\t%d\t%d\tchrP\t%d\t%d\n" % (s0, s0 + n, d0, d0 + n))
    haps, maps = chain_haplotypes(rng, ref, pairs, blocks)
    with open(os.path.join(outdir, "chain_absent.tsv"), "w") as f:
        for h in (1, 2):
            for hs, n, rs in maps[h]:
                if rs < 0:
                    f.write("%d\t%d\t%d\n" % (h, hs, hs + n))
    hap_fa = {}
    for h in (1, 2):
        hap_fa[h] = os.path.join(outdir, "chain_hap%d.fa" % h)
        with open(hap_fa[h], "w") as f:
            f.write(">chrP\n%s\n" % haps[h])
    with tempfile.TemporaryDirectory() as tmp:
        fq = {1: open(os.path.join(tmp, "r1.fq"), "w"), 2: open(os.path.join(tmp, "r2.fq"), "w")}
        truth = open(os.path.join(outdir, "chain_truth.tsv"), "w")
        for h in (1, 2):
            prefix = os.path.join(tmp, "art%d_" % h)
            run(["art_illumina", "-ss", "HS25", "-p", "-l", "150", "-f", "15", "-m", "400", "-s", "50", "-sam",
                 "-rs", str(10 + h), "-na", "-q", "-i", hap_fa[h], "-o", prefix], stdout=subprocess.DEVNULL)
            for mate in (1, 2):
                with open("%s%d.fq" % (prefix, mate)) as f:
                    for k, line in enumerate(f):
                        fq[mate].write("@h%d_%s" % (h, line[1:]) if k % 4 == 0 else line)
            with open(prefix + ".sam") as f:
                for line in f:
                    if line.startswith("@"):
                        continue
                    c = line.split("\t")
                    start = int(c[3]) - 1
                    where = lift(maps[h], start, start + len(c[9]))
                    truth.write("h%d_%s\t%d\t%s\n" % (h, c[0], int(c[1]) & 0xC0,
                                                       where if isinstance(where, str) else "chrP\t%d" % where))
        truth.close()
        for f in fq.values():
            f.close()
        os.symlink(fa, os.path.join(tmp, "chain_ref.fa"))
        for ext in (".amb", ".ann", ".bwt", ".pac", ".sa", ".fai"):
            os.symlink(fa + ext, os.path.join(tmp, "chain_ref.fa" + ext))
        aligned_bam(["bwa", "mem", "-t", "2", "-R", "@RG\\tID:rg1\\tSM:S1", "chain_ref.fa", "r1.fq", "r2.fq"], tmp,
                    os.path.join(outdir, "chain_short.bam"))
        profile = os.path.join(tmp, "profile.fq")
        quality_profile(rng, profile)
        reads = []
        for h in (1, 2):
            prefix = os.path.join(tmp, "h%d" % h)
            run(["pbsim", "--data-type", "CLR", "--depth", "8", "--sample-fastq", profile, "--seed", str(h),
                 "--prefix", prefix, hap_fa[h]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp)
            with open("%s_0001.fastq" % prefix) as f:
                lines = f.read().split("\n")
            for k in range(0, len(lines) - 3, 4):
                reads.append("@h%d_%s\n%s\n+\n%s\n" % (h, lines[k][1:], lines[k + 1], lines[k + 3]))
        with open(os.path.join(tmp, "long.fq"), "w") as f:
            f.writelines(reads)
        aligned_bam(["minimap2", "-t", "1", "-ax", "map-hifi", "-R", "@RG\\tID:rg1\\tSM:S1", "chain_ref.fa",
                     "long.fq"], tmp, os.path.join(outdir, "chain_long.bam"))


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in ("chain", "bench")):
        sys.exit("usage: make_hybrid_testdata.py OUTDIR [chain|bench]")
    outdir = os.path.abspath(sys.argv[1])
    os.makedirs(outdir, exist_ok=True)
    if len(sys.argv) == 3:
        make_chain(outdir, 1 if sys.argv[2] == "chain" else 13)
    else:
        make(outdir)


if __name__ == "__main__":
    main()
