"""Builds the indel-realignment fixture in a folder, from fixed seeds only:
a random reference of two contigs with a homopolymer, a tandem repeat and a
dinucleotide repeat, a sample haplotype carrying an indel in each of them
(heterozygous, plus one on the second contig), paired reads simulated from
both haplotypes with art_illumina and aligned with bwa mem (which leaves
many of the indels as mismatches or soft clips near read ends), a few pairs
whose second mate is junk and stays unmapped, and a VCF of the known indels
in their left-normalised form. Run it as a script to build into a folder:
    realign_fixture.py OUTDIR [COVERAGE] [CONTIG_LENGTH] [EVERY] [BWA_THREADS]
"""
import os
import random
import subprocess
import sys

SEED = 20261214

# (contig, position of the first base of the repeat, repeat unit, copies,
# indel) with the indel as +bases (insertion after the repeat) or -n (n
# bases of the repeat deleted).
EDITS = [
    ("chr1", 5000, "A", 12, "-1"),
    ("chr1", 15000, "CAG", 8, "+CAGCAG"),
    ("chr1", 24960, "TA", 6, "-4"),
    ("chr2", 6000, "GT", 5, "+GTGT"),
]


def _random_seq(rng, n):
    return [rng.choice("ACGT") for _ in range(n)]


def _plant(seq, pos, unit, copies, rng):
    """Writes the repeat at pos with bases around it that do not extend it."""
    rep = unit * copies
    seq[pos:pos + len(rep)] = list(rep)
    for p in (pos - 1, pos + len(rep)):
        while seq[p] == unit[-1 if p < pos else 0]:
            seq[p] = rng.choice("ACGT")


def build(out, coverage=15, lengths=(30000, 12000), every=0, threads=1):
    """Writes ref.fa(.fai), in.bam(.bai), known.vcf.gz(.tbi) and
    foreign.vcf.gz(.tbi) (a contig the reference lacks) into out; returns
    the list of (contig, VCF position, REF, ALT) of the planted indels.
    every > 0 plants one more indel every that many bases of chr1 past the
    fixed ones (for benchmarks)."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    edits = list(EDITS)
    if every > 0:
        kinds = [("A", 10, "-1"), ("CA", 7, "+CA"), ("TTG", 5, "-3"), ("G", 9, "+G")]
        for k, pos in enumerate(range(30000, lengths[0] - 1000, every)):
            unit, copies, indel = kinds[k % len(kinds)]
            edits.append(("chr1", pos, unit, copies, indel))
    contigs = {"chr1": _random_seq(rng, lengths[0]), "chr2": _random_seq(rng, lengths[1])}
    for name, pos, unit, copies, _ in edits:
        if pos + len(unit) * copies + 2 < len(contigs[name]):
            _plant(contigs[name], pos, unit, copies, rng)
    ref = {k: "".join(v) for k, v in contigs.items()}
    hap = dict(ref)
    known = []
    for name, pos, unit, copies, indel in sorted(edits, key=lambda e: (e[0], -e[1])):
        if pos + len(unit) * copies + 2 >= len(ref[name]):
            continue
        s = hap[name]
        anchor = pos - 1  # the base before the repeat: left-normalised VCF position
        if indel.startswith("+"):
            ins = indel[1:]
            s = s[:pos] + ins + s[pos:]
            known.append((name, anchor + 1, ref[name][anchor], ref[name][anchor] + ins))
        else:
            n = int(indel[1:])
            s = s[:pos] + s[pos + n:]
            known.append((name, anchor + 1, ref[name][anchor:pos + n], ref[name][anchor]))
        hap[name] = s
    known.sort()

    fa = os.path.join(out, "ref.fa")
    with open(fa, "w") as f:
        for k in ("chr1", "chr2"):
            f.write(">%s\n" % k)
            for i in range(0, len(ref[k]), 60):
                f.write(ref[k][i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", fa], check=True)
    subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    fq1, fq2 = [], []
    for tag, seqs in (("h0", ref), ("h1", hap)):
        hfa = os.path.join(out, tag + ".fa")
        with open(hfa, "w") as f:
            for k in ("chr1", "chr2"):
                f.write(">%s%s\n%s\n" % (tag, k, seqs[k]))
        prefix = os.path.join(out, tag + "_")
        subprocess.run(["art_illumina", "-ss", "HS25", "-i", hfa, "-p", "-l", "100", "-f", str(coverage), "-m",
                        "300", "-s", "30", "-rs", str(SEED + len(fq1)), "-na", "-q", "-o", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        fq1.append(prefix + "1.fq")
        fq2.append(prefix + "2.fq")
    r1 = os.path.join(out, "r1.fq")
    r2 = os.path.join(out, "r2.fq")
    with open(r1, "w") as o1, open(r2, "w") as o2:
        for a, b in zip(fq1, fq2):
            with open(a) as i1, open(b) as i2:
                o1.write(i1.read())
                o2.write(i2.read())
        # Pairs whose second mate is junk: one mate stays unmapped.
        for i in range(6):
            p = 2000 + 4000 * i
            left = ref["chr1"][p:p + 100]
            junk = "".join(rng.choice("ACGT") for _ in range(100))
            o1.write("@lonely%d/1\n%s\n+\n%s\n" % (i, left, "I" * 100))
            o2.write("@lonely%d/2\n%s\n+\n%s\n" % (i, junk, "I" * 100))
    sam = os.path.join(out, "aln.sam")
    with open(sam, "w") as f:
        subprocess.run(["bwa", "mem", "-t", str(threads), "-L", "50,50", "-R", "@RG\\tID:rg1\\tSM:sample1\\tPL:ILLUMINA\\tLB:lib1", fa, r1,
                        r2], check=True, stdout=f, stderr=subprocess.DEVNULL)
    bam = os.path.join(out, "in.bam")
    subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "index", bam], check=True)
    for p in [sam, r1, r2] + fq1 + fq2 + [os.path.join(out, t + ".fa") for t in ("h0", "h1")]:
        os.remove(p)

    def vcf(path, contigs, records):
        plain = path[:-3]
        with open(plain, "w") as f:
            f.write("##fileformat=VCFv4.2\n")
            for name, length in contigs:
                f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            for i, (c, p, r, a) in enumerate(records):
                f.write("%s\t%d\tind%d\t%s\t%s\t.\tPASS\t.\n" % (c, p, i + 1, r, a))
        subprocess.run(["bgzip", "-f", plain], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path], check=True)

    vcf(os.path.join(out, "known.vcf.gz"), [(k, len(ref[k])) for k in ("chr1", "chr2")], known)
    vcf(os.path.join(out, "foreign.vcf.gz"), [("chr1", len(ref["chr1"]) + 5), ("chrZ", 1000)],
        [("chr1", 100, "AC", "A")])
    return known


if __name__ == "__main__":
    args = sys.argv[1:]
    cov = int(args[1]) if len(args) > 1 else 15
    lengths = (int(args[2]), 12000) if len(args) > 2 else (30000, 12000)
    every = int(args[3]) if len(args) > 3 else 0
    threads = int(args[4]) if len(args) > 4 else 1
    for rec in build(args[0], cov, lengths, every, threads):
        print("%s\t%d\t%s\t%s" % rec)
