#!/usr/bin/python3
"""Writes the fixtures of the haplotype-utility tests with pysam.

haputil_window.bam: reads of two haplotypes planted in chr1 [300, 500) of a
seeded random reference. Haplotype A carries a SNP at 350 and a 3-base
deletion of 420-422; haplotype B a SNP at 330 and 20 bases inserted after
460. Every read is 100 bases, all qualities 30, MAPQ 60, read group rg1.

haputil_window.txt: the window's reference bases and, per planted haplotype,
its bases over the window and its CIGAR against it, worked out here from the
planted events alone ("ref <bases>", "hap <bases> <cigar>").

haputil_records.bam: a few reads with input tags (NM, XA, an existing XR,
BI/BD) on chr1 and chr2 for the editable-read tests, and one read without a
read group.

With --check the fixtures are made again in a scratch folder and compared,
record by record through pysam, with those in the testdata folder.

usage: make_haputil_testdata.py [--check] [OUTDIR]
"""
import os
import random
import sys
import tempfile

import pysam

CONTIGS = [("chr1", 1000), ("chr2", 600)]
WINDOW = (300, 500)
READ_LEN = 100
READS_PER_HAP = 30


def random_bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def other_base(b):
    return {"A": "C", "C": "G", "G": "T", "T": "A"}[b]


def build_hap(ref, snps, deletions, insertions):
    """The haplotype's bases with, per base, its reference position (None for
    an inserted base)."""
    seq, where = [], []
    deleted = set()
    for start, length in deletions:
        deleted.update(range(start, start + length))
    for pos, base in enumerate(ref):
        if pos in deleted:
            continue
        seq.append(snps.get(pos, base))
        where.append(pos)
        for at, ins in insertions:
            if at == pos:
                seq.extend(ins)
                where.extend([None] * len(ins))
    return "".join(seq), where


def cigar_of(where):
    ops = []

    def add(op, n):
        if ops and ops[-1][0] == op:
            ops[-1][1] += n
        else:
            ops.append([op, n])

    prev = None
    for r in where:
        if r is None:
            add("I", 1)
            continue
        if prev is not None and r > prev + 1:
            add("D", r - prev - 1)
        add("M", 1)
        prev = r
    return "".join("%d%s" % (n, op) for op, n in ops)


def window_hap(seq, where, start, end):
    """Bases and CIGAR of the haplotype over the reference window."""
    idx = [i for i, r in enumerate(where) if r is not None and start <= r < end]
    lo, hi = idx[0], idx[-1]
    # inserted bases after the window's last base belong to it
    while hi + 1 < len(where) and where[hi + 1] is None:
        hi += 1
    sub = where[lo:hi + 1]
    cig = cigar_of(sub)
    # leading deletions of the window (none planted) would need a D first
    return seq[lo:hi + 1], cig


def header():
    return {
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
        "RG": [{"ID": "rg1", "SM": "s1"}],
    }


def write_window(outdir, rng, ref):
    start, end = WINDOW
    planted = [
        build_hap(ref, {350: other_base(ref[350])}, [(420, 3)], []),
        build_hap(ref, {330: other_base(ref[330])}, [], [(460, random_bases(rng, 20))]),
    ]
    records = []
    for h, (seq, where) in enumerate(planted):
        mapped = [i for i, r in enumerate(where) if r is not None]
        first = where.index(start - 80)
        last = where.index(end + 60) - READ_LEN
        for k in range(READS_PER_HAP):
            s = first + (last - first) * k // (READS_PER_HAP - 1)
            while where[s] is None or where[s + READ_LEN - 1] is None:
                s += 1
            part = where[s:s + READ_LEN]
            records.append((part[0], "h%d_%02d" % (h, k), seq[s:s + READ_LEN], cigar_of(part)))
        assert mapped
    records.sort()
    path = os.path.join(outdir, "haputil_window.bam")
    with pysam.AlignmentFile(path, "wb", header=header()) as out:
        for pos, name, seq, cig in records:
            a = pysam.AlignedSegment(out.header)
            a.query_name = name
            a.reference_id = 0
            a.reference_start = pos
            a.cigarstring = cig
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array("?" * len(seq))
            a.mapping_quality = 60
            a.set_tag("RG", "rg1")
            out.write(a)
    pysam.index(path)
    with open(os.path.join(outdir, "haputil_window.txt"), "w") as f:
        f.write("ref %s\n" % ref[start:end])
        for seq, where in planted:
            bases, cig = window_hap(seq, where, start, end)
            f.write("hap %s %s\n" % (bases, cig))


def write_records(outdir, rng, ref):
    path = os.path.join(outdir, "haputil_records.bam")
    rows = [
        # name, tid, pos, cigar, flag, tags
        ("plain", 0, 100, "50M", 0, [("NM", 0), ("XA", "chr2,+200,50M,1;")]),
        ("rev", 0, 150, "10S40M", 16 | 1 | 32, [("NM", 1)]),
        ("hasxr", 0, 200, "20M2I28M", 0, [("XR", "chr2,11,+,50M,60,0;"), ("NM", 2)]),
        ("bibd", 1, 50, "50M", 0, [("BI", "".join(chr(33 + i) for i in range(50))),
                                   ("BD", "".join(chr(83 - i) for i in range(50)))]),
        ("norg", 1, 80, "50M", 0, []),
    ]
    with pysam.AlignmentFile(path, "wb", header=header()) as out:
        for name, tid, pos, cig, flag, tags in sorted(rows, key=lambda r: (r[1], r[2])):
            a = pysam.AlignedSegment(out.header)
            a.query_name = name
            a.reference_id = tid
            a.reference_start = pos
            a.cigarstring = cig
            a.flag = flag
            if flag & 1:
                a.next_reference_id = 1
                a.next_reference_start = 300
            a.query_sequence = random_bases(rng, 50)
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + 10 + i % 30) for i in range(50)))
            a.mapping_quality = 37
            for tag, value in tags:
                a.set_tag(tag, value)
            if name != "norg":
                a.set_tag("RG", "rg1")
            out.write(a)
    pysam.index(path)


def records(path):
    with pysam.AlignmentFile(path, "rb") as f:
        return str(f.header), [r.to_string() for r in f]


def check(outdir):
    with tempfile.TemporaryDirectory() as tmp:
        make(tmp)
        for name in ("haputil_window.bam", "haputil_records.bam"):
            if records(os.path.join(tmp, name)) != records(os.path.join(outdir, name)):
                print("%s differs from what the script makes" % name)
                return 1
        with open(os.path.join(tmp, "haputil_window.txt")) as a, open(os.path.join(outdir, "haputil_window.txt")) as b:
            if a.read() != b.read():
                print("haputil_window.txt differs from what the script makes")
                return 1
    return 0


def make(outdir):
    rng = random.Random(7)
    ref = random_bases(rng, CONTIGS[0][1])
    write_window(outdir, rng, ref)
    write_records(outdir, rng, ref)


def main():
    args = [a for a in sys.argv[1:] if a != "--check"]
    outdir = args[0] if args else os.path.dirname(os.path.abspath(__file__))
    if "--check" in sys.argv[1:]:
        sys.exit(check(outdir))
    make(outdir)


if __name__ == "__main__":
    main()
