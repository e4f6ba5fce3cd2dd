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


def _junctions(layout, novel=("novel",)):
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
            if c not in novel:
                ends.append((c, e, "R") if fwd else (c, s, "L"))
            if nc not in novel:
                ends.append((nc, ns, "L") if nfwd else (nc, ne, "R"))
            out.append(("%s_%d" % (name, i), name, at, ends))
    return out


def build(out, coverage=10, threads=1, novel_length=NOVEL_LENGTH):
    """Writes ref.fa, alt.fa, tumor.bam, normal.bam (indexed) and truth.tsv
    into out; returns the junctions. An insertion longer than the insert
    size leaves reads whose mates do not map."""
    rng = random.Random(SEED)
    ref = {k: _random_seq(rng, n) for k, n in LENGTHS.items()}
    seg = ref["chr1"][DUP_FROM:DUP_FROM + 1000]
    ref["chr2"] = ref["chr2"][:DUP_TO] + seg + ref["chr2"][DUP_TO + 1000:]
    novel = _random_seq(rng, novel_length)
    layout = _layout(novel_length)
    return _write(out, ref, {"novel": novel}, layout, (coverage, coverage, coverage), threads, SEED)


def junctions(novel_length=NOVEL_LENGTH):
    """The junctions build() plants and returns, without building."""
    return _junctions(_layout(novel_length))


def shared(coverage):
    """The folder of build(coverage), built once and shared by every test of
    the run that asks for the same coverage; the tests only read it."""
    import e2e_util
    return e2e_util.shared_fixture("sv", os.path.abspath(__file__), [coverage])


def _random_layout(rng, lengths, count):
    """A rearranged genome with about count planted events of every type
    over the contigs of lengths: deletions, novel insertions (short and
    longer than the insert size), inversions and tandem duplications, spaced
    apart, and one reciprocal translocation between each pair of neighbouring
    contigs. Returns (layout, novel sequences by name)."""
    names = list(lengths)
    kinds = ("DEL", "INS", "INV", "DUP")
    per = max(1, count // len(names))
    novel = {}
    layout = {}
    cuts = {}
    for ci, name in enumerate(names):
        n = lengths[name]
        step = n // (per + 1)
        segs = []
        at = 0
        for i in range(per):
            pos = step * (i + 1) + rng.randrange(-step // 4, step // 4)
            kind = kinds[(ci + i) % len(kinds)]
            size = rng.choice((300, 600, 1500, 4000)) if kind != "INS" else rng.choice((60, 150, 600, 900))
            size = min(size, step // 3)
            if kind == "DEL":
                segs.append((name, at, pos, True))
                at = pos + size
            elif kind == "INS":
                key = "novel%d" % len(novel)
                novel[key] = _random_seq(rng, size)
                segs += [(name, at, pos, True), (key, 0, size, True)]
                at = pos
            elif kind == "INV":
                segs += [(name, at, pos, True), (name, pos, pos + size, False)]
                at = pos + size
            else:
                segs += [(name, at, pos + size, True)]
                at = pos
        segs.append((name, at, n, True))
        layout[name] = segs
        # The translocation point: half way between the last event and the end.
        cuts[name] = (segs[-1][1] + n) // 2
    for a, b in zip(names[0::2], names[1::2]):
        ha, ta = layout[a][:-1], layout[a][-1]
        hb, tb = layout[b][:-1], layout[b][-1]
        ca, cb = cuts[a], cuts[b]
        layout[a] = ha + [(a, ta[1], ca, True), (b, cb, tb[2], True)]
        layout[b] = hb + [(b, tb[1], cb, True), (a, ca, ta[2], True)]
    return layout, novel


def build_large(out, lengths, count, tumor_coverage=40, normal_coverage=30, threads=8, seed=SEED):
    """A larger fixture of the same kind: random contigs of lengths with
    about count planted events (_random_layout); the tumour mixes the
    rearranged and the original genome 1:1."""
    rng = random.Random(seed)
    ref = {k: _random_seq(rng, n) for k, n in lengths.items()}
    layout, novel = _random_layout(rng, lengths, count)
    half = tumor_coverage / 2
    return _write(out, ref, novel, layout, (half, half, normal_coverage), threads, seed)


def _write(out, ref, novel, layout, coverages, threads, seed):
    """Writes the fixture files of a reference, its rearranged layout
    (segments of ref or of the novel sequences by name) and the coverages
    of the rearranged genome, the original in the tumour, and the normal."""
    os.makedirs(out, exist_ok=True)
    names = list(ref)
    alt = {}
    for name, segs in layout.items():
        parts = []
        for c, s, e, fwd in segs:
            piece = novel[c][s:e] if c in novel else ref[c][s:e]
            parts.append(piece if fwd else revcomp(piece))
        alt[name] = "".join(parts)
    junctions = _junctions(layout, set(novel))

    def fasta(path, seqs, prefix=""):
        with open(path, "w") as f:
            for k in names:
                f.write(">%s%s\n" % (prefix, k))
                for i in range(0, len(seqs[k]), 60):
                    f.write(seqs[k][i:i + 60] + "\n")

    fa = os.path.join(out, "ref.fa")
    fasta(fa, ref)
    fasta(os.path.join(out, "alt.fa"), alt)
    subprocess.run(["samtools", "faidx", fa], check=True)
    subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def simulate(tag, seqs, coverage, rs):
        hfa = os.path.join(out, tag + ".fa")
        fasta(hfa, seqs, tag)
        prefix = os.path.join(out, tag + "_")
        subprocess.run(["art_illumina", "-ss", "HS25", "-i", hfa, "-p", "-l", "150", "-f", str(coverage), "-m",
                        "400", "-s", "40", "-rs", str(rs), "-na", "-q", "-o", prefix], check=True,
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
        subprocess.run(["samtools", "sort", "-l", "1", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["samtools", "index", bam], check=True)
        for p in (sam, r1, r2):
            os.remove(p)

    alt_cov, ref_cov, normal_cov = coverages
    alt_reads = simulate("a", alt, alt_cov, seed + 1)
    ref_reads = simulate("t", ref, ref_cov, seed + 2)
    normal_reads = simulate("n", ref, normal_cov, seed + 3)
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
