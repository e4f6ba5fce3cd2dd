"""Builds the Kestrane activity fixture in a folder, from fixed seeds only: the
first 8 kb of the bundled reference's chr1 as its own reference, a sample
whose two haplotypes carry planted SNPs, short indels, a 100-base deletion
and a 250-base foreign insertion (a breakend that bwa leaves as soft clips),
2x150 pairs simulated by art_illumina from the first 6.5 kb of each
haplotype only (so the contig's tail has no reads) and aligned with bwa mem.
Run it as a script to build into a folder:
    kestrane_fixture.py OUTDIR
"""
import os
import random
import subprocess
import sys

import e2e_util

SEED = 20261215
CONTIG = "chr1"
LENGTH = 8000
READ_END = 6500  # reads come only from the haplotypes' first READ_END bases
COVERAGE = 30

# (kind, 0-based position, argument, both haplotypes)
EDITS = [
    ("snp", 500, None, False),
    ("snp", 1200, None, True),
    ("snp", 1800, None, False),
    ("ins", 2400, "GTT", False),
    ("del", 2900, 4, True),
    ("del", 3600, 100, True),
    ("ins", 4600, None, True),  # the breakend: 250 foreign bases
    ("snp", 5400, None, False),
]


def _edits(ref, rng):
    """The edits with their arguments filled in from the reference."""
    out = []
    for kind, pos, arg, both in EDITS:
        if kind == "snp":
            arg = rng.choice([b for b in "ACGT" if b != ref[pos]])
        elif kind == "ins" and arg is None:
            arg = "".join(rng.choice("ACGT") for _ in range(250))
        out.append((kind, pos, arg, both))
    return out


def truth_spans(edits):
    """(start, end) reference spans of the planted edits, 0-based, end
    exclusive (an insertion spans the base before it and its own locus)."""
    spans = []
    for kind, pos, arg, _ in edits:
        if kind == "snp":
            spans.append((pos, pos + 1))
        elif kind == "ins":
            spans.append((pos - 1, pos + 1))
        else:
            spans.append((pos, pos + arg))
    return spans


def build(out, bundled_ref):
    """Writes ref.fa(.fai) and in.bam(.bai) into out; returns the edits."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    ref = e2e_util.read_fasta(bundled_ref)[CONTIG][:LENGTH].upper()
    edits = _edits(ref, rng)
    fa = e2e_util.write_fasta(os.path.join(out, "ref.fa"), [(CONTIG, ref)])
    subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    haps = [
        e2e_util.apply_edits(ref, 0, READ_END, [(k, p, a) for k, p, a, both in edits if both]),
        e2e_util.apply_edits(ref, 0, READ_END, [(k, p, a) for k, p, a, _ in edits]),
    ]
    fq1, fq2 = [], []
    for i, seq in enumerate(haps):
        hfa = os.path.join(out, "h%d.fa" % i)
        with open(hfa, "w") as f:
            f.write(">h%d\n%s\n" % (i, seq))
        prefix = os.path.join(out, "h%d_" % i)
        subprocess.run(["art_illumina", "-ss", "HS25", "-i", hfa, "-p", "-l", "150", "-f", str(COVERAGE // 2), "-m",
                        "400", "-s", "30", "-rs", str(SEED + i), "-na", "-q", "-o", prefix], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fq1.append(prefix + "1.fq")
        fq2.append(prefix + "2.fq")
    r1, r2 = os.path.join(out, "r1.fq"), os.path.join(out, "r2.fq")
    with open(r1, "w") as o1, open(r2, "w") as o2:
        for a, b in zip(fq1, fq2):
            with open(a) as i1, open(b) as i2:
                o1.write(i1.read())
                o2.write(i2.read())
    sam = os.path.join(out, "aln.sam")
    with open(sam, "w") as f:
        subprocess.run(["bwa", "mem", "-t", "1", "-R", "@RG\\tID:rg1\\tSM:sample1\\tPL:ILLUMINA\\tLB:lib1", fa, r1, r2],
                       check=True, stdout=f, stderr=subprocess.DEVNULL)
    e2e_util.sort_and_index(sam, os.path.join(out, "in.bam"), quiet=True)
    for p in [sam, r1, r2] + fq1 + fq2 + [os.path.join(out, "h%d.fa" % i) for i in range(2)]:
        os.remove(p)
    return edits


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    for e in build(sys.argv[1], os.path.join(here, "..", "..", "testdata", "ref.fa")):
        print("%s\t%d\t%s" % (e[0], e[1] + 1, e[2] if e[0] != "ins" or len(e[2]) < 10 else "%d bases" % len(e[2])))
