"""Builds the structural-variant fixture in a folder, from fixed seeds only:
a random two-contig reference holding one duplicated 1 kb segment, a
rearranged copy of it with planted deletions, a novel-sequence insertion, an
inversion, a tandem duplication and a reciprocal translocation between the
contigs (two deletions break inside the duplicated segment, so their clips
map with low quality), paired 2x150 reads simulated with art_illumina and
aligned with bwa mem. tumor.bam mixes reads of the rearranged genome 1:1 with
reads of the original (read group SM TUMOR), normal.bam holds reads of the
original (SM NORMAL). truth.tsv lists every junction. Run it as a script:
    sv_fixture.py OUTDIR [COVERAGE]
"""
import array
import os
import random
import subprocess
import sys

SEED = 20261215
LENGTHS = {"chr1": 150000, "chr2": 100000}
# The duplicated segment: chr1[DUP_FROM, +1000) copied over chr2[DUP_TO, +1000).
DUP_FROM, DUP_TO = 125000, 20000
NOVEL_LENGTH = 60


def _random_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def _layout(novel_length=NOVEL_LENGTH):
    """The rearranged contigs as lists of segments: (contig, start, end,
    forward) of the reference, or ("novel", 0, n, True)."""
    c1 = [("chr1", 0, 20000, True),            # deletion of [20000, 21500)
          ("chr1", 21500, 40000, True),
          ("novel", 0, novel_length, True),    # insertion at 40000
          ("chr1", 40000, 60000, True),
          ("chr1", 60000, 62000, False),       # inversion of [60000, 62000)
          ("chr1", 62000, 81500, True),
          ("chr1", 80000, 110000, True),       # tandem duplication of [80000, 81500)
          ("chr2", 50000, 100000, True)]       # translocation chr1:110000 / chr2:50000
    c2 = [("chr2", 0, DUP_TO + 500, True),     # deletion breaking inside the duplicated segment
          ("chr2", DUP_TO + 2000, 50000, True),
          ("chr1", 110000, DUP_FROM + 500, True),  # likewise on chr1
          ("chr1", DUP_FROM + 2000, 150000, True)]
    return {"chr1": c1, "chr2": c2}


def _junctions(layout):
    """(id, rearranged contig, rearranged position of the junction,
    breakend positions on the reference as (contig, position of the first
    base right of the junction, 'R' or 'L' the clip side))."""
    out = []
    for name, segs in layout.items():
        at = 0
        for i, (c, s, e, fwd) in enumerate(segs):
            at += e - s
            if i + 1 == len(segs):
                break
            nc, ns, ne, nfwd = segs[i + 1]
            ends = []
            if c != "novel":
                ends.append((c, e, "R") if fwd else (c, s, "L"))
            if nc != "novel":
                ends.append((nc, ns, "L") if nfwd else (nc, ne, "R"))
            out.append(("%s_%d" % (name, i), name, at, ends))
    return out


def build(out, coverage=10, threads=1, novel_length=NOVEL_LENGTH):
    """Writes ref.fa, alt.fa, tumor.bam, normal.bam (indexed) and truth.tsv
    into out; returns the junctions. An insertion longer than the insert
    size leaves reads whose mates do not map."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    ref = {k: _random_seq(rng, n) for k, n in LENGTHS.items()}
    seg = ref["chr1"][DUP_FROM:DUP_FROM + 1000]
    ref["chr2"] = ref["chr2"][:DUP_TO] + seg + ref["chr2"][DUP_TO + 1000:]
    novel = _random_seq(rng, novel_length)
    layout = _layout(novel_length)
    alt = {}
    for name, segs in layout.items():
        parts = []
        for c, s, e, fwd in segs:
            piece = novel[s:e] if c == "novel" else ref[c][s:e]
            parts.append(piece if fwd else revcomp(piece))
        alt[name] = "".join(parts)
    junctions = _junctions(layout)

    def fasta(path, seqs, prefix=""):
        with open(path, "w") as f:
            for k in ("chr1", "chr2"):
                f.write(">%s%s\n" % (prefix, k))
                for i in range(0, len(seqs[k]), 60):
                    f.write(seqs[k][i:i + 60] + "\n")

    fa = os.path.join(out, "ref.fa")
    fasta(fa, ref)
    fasta(os.path.join(out, "alt.fa"), alt)
    subprocess.run(["samtools", "faidx", fa], check=True)
    subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def simulate(tag, seqs, seed):
        hfa = os.path.join(out, tag + ".fa")
        fasta(hfa, seqs, tag)
        prefix = os.path.join(out, tag + "_")
        subprocess.run(["art_illumina", "-ss", "HS25", "-i", hfa, "-p", "-l", "150", "-f", str(coverage), "-m",
                        "400", "-s", "40", "-rs", str(seed), "-na", "-q", "-o", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        os.remove(hfa)
        return prefix + "1.fq", prefix + "2.fq"

    def align(sample, fastqs, bam):
        r1, r2 = os.path.join(out, "r1.fq"), os.path.join(out, "r2.fq")
        with open(r1, "w") as o1, open(r2, "w") as o2:
            for a, b in fastqs:
                with open(a) as i1, open(b) as i2:
                    o1.write(i1.read())
                    o2.write(i2.read())
        sam = os.path.join(out, "aln.sam")
        with open(sam, "w") as f:
            subprocess.run(["bwa", "mem", "-t", str(threads), "-R",
                            "@RG\\tID:%s\\tSM:%s\\tPL:ILLUMINA\\tLB:%s" % (sample.lower(), sample, sample.lower()),
                            fa, r1, r2], check=True, stdout=f, stderr=subprocess.DEVNULL)
        subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["samtools", "index", bam], check=True)
        for p in (sam, r1, r2):
            os.remove(p)

    alt_reads = simulate("a", alt, SEED + 1)
    ref_reads = simulate("t", ref, SEED + 2)
    normal_reads = simulate("n", ref, SEED + 3)
    align("TUMOR", [alt_reads, ref_reads], os.path.join(out, "tumor.bam"))
    align("NORMAL", [normal_reads], os.path.join(out, "normal.bam"))
    for a, b in (alt_reads, ref_reads, normal_reads):
        os.remove(a)
        os.remove(b)
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        f.write("#id\talt_contig\talt_pos\tbreakends\n")
        for jid, name, at, ends in junctions:
            f.write("%s\t%s\t%d\t%s\n" % (jid, name, at, ",".join("%s:%d:%s" % e for e in ends)))
    return junctions


def coverage_files(bam, prefix, lengths):
    """Writes prefix_CONTIG.bpu for every contig of lengths: the depth at
    each position from samtools depth -aa of bam, one unsigned 32-bit value
    a position in the machine's byte order. Returns the values by contig."""
    per = {c: array.array("I", bytes(4 * n)) for c, n in lengths.items()}
    out = subprocess.run(["samtools", "depth", "-aa", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
    for line in out.splitlines():
        c, p, d = line.split("\t")
        per[c][int(p) - 1] = int(d)
    for c, values in per.items():
        with open("%s_%s.bpu" % (prefix, c), "wb") as f:
            values.tofile(f)
    return per


if __name__ == "__main__":
    build(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10)
