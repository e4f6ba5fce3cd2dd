"""Seeded gene-edit fixture: a 30-kb reference, twelve named targets and
overlapping 2x150 read pairs of a treated and a mock sample (read groups with
SM treated and mock in one BAM), with edits at known fractions and 0.2 %
sequencing errors. Run as a script it writes the fixture into a folder:

    gene_edit_fixture.py OUT_DIR [PAIRS_PER_TARGET]
"""
import array
import json
import math
import os
import random
import sys

import pysam

CONTIG = "chr1"
REF_LEN = 30000
READ_LEN = 150
ERROR_RATE = 0.002
LOW_QUAL_RATE = 0.01   # bases of quality 2, below the default minimum
LOW_MAPQ_RATE = 0.02   # pairs of mapping quality 5, below the default minimum

# name, start, length, treated edit, treated fraction, mock fraction. Edits
# sit at target offset 110: ("ins", bases), ("del", n), ("snp", base).
TARGETS = [
    ("T1", 800, 220, ("ins", "T"), 0.40, 0.0),
    ("T2", 3400, 220, ("del", 7), 0.25, 0.0),
    ("T3", 6000, 220, ("del", 150), 0.10, 0.0),
    ("T4", 8600, 220, ("snp", None), 0.05, 0.0),
    ("T5", 11200, 220, ("del", 3), 0.30, 0.0),
    ("T6", 13800, 220, None, 0.0, 0.0),
    ("T7", 16400, 220, ("snp", None), 0.50, 0.50),   # germline het in both
    ("T8", 19000, 220, ("snp", None), 0.0, 0.05),    # artefact of the mock
    ("T9", 21600, 220, ("snp", None), 0.20, 0.0),
    ("T10", 24200, 220, None, 0.0, 0.0),
    ("T11", 26800, 220, None, 0.0, 0.0),
    ("T12", 9500, 1000, ("snp", None), 0.20, 0.0),   # long, across 10000
]
EDIT_OFFSET = {"T3": 35, "T12": 900}   # default 110


def site(name, start):
    return start + EDIT_OFFSET.get(name, 110)


def sparse(rng, rate, n):
    """Positions below n, each chosen with probability rate (geometric skips)."""
    out = []
    i = -1
    lg = math.log(1 - rate)
    while True:
        i += 1 + int(math.log(1 - rng.random()) / lg)
        if i >= n:
            return out
        out.append(i)


def other_base(rng, b):
    return rng.choice([x for x in "ACGT" if x != b])


def haplotype(ref, lo, hi, edit, pos):
    """(bases, ref positions with None for inserted bases) of ref[lo:hi] with
    the edit at pos."""
    if not edit or not lo <= pos < hi:
        # most reads: the plain reference, without a base-by-base walk
        return list(ref[lo:hi]), list(range(lo, hi))
    bases, at = [], []
    p = lo
    while p < hi:
        if edit and p == pos:
            kind, arg = edit
            if kind == "ins":
                bases += list(arg)
                at += [None] * len(arg)
            elif kind == "del":
                p += arg
                continue
            else:
                bases.append(arg)
                at.append(p)
                p += 1
                continue
        bases.append(ref[p])
        at.append(p)
        p += 1
    return bases, at


def cigar_of(at):
    """(first aligned ref position, CIGAR) of read bases at ref positions
    (None: inserted). Leading and trailing insertions become soft clips, and
    fewer than 10 bases beyond a deletion longer than 100 are soft-clipped,
    as an aligner would."""
    if at and None not in at and at[-1] - at[0] == len(at) - 1:
        return at[0], "%dM" % len(at)
    ops = []
    prev = None
    for p in at:
        if p is None:
            op = "I"
        else:
            if prev is not None and p > prev + 1:
                ops.append(["D", p - prev - 1])
            op = "M"
            prev = p
        if ops and ops[-1][0] == op:
            ops[-1][1] += 1
        else:
            ops.append([op, 1])
    if len(ops) >= 3 and ops[0][0] == "M" and ops[0][1] < 10 and ops[1][0] == "D" and ops[1][1] > 100:
        ops[0:2] = [["S", ops[0][1]]]
    if len(ops) >= 3 and ops[-1][0] == "M" and ops[-1][1] < 10 and ops[-2][0] == "D" and ops[-2][1] > 100:
        ops[-2:] = [["S", ops[-1][1]]]
    if ops[0][0] == "I":
        ops[0][0] = "S"
    if ops[-1][0] == "I":
        ops[-1][0] = "S"
    lead = ops[0][1] if ops[0][0] == "S" else 0
    return at[lead], "".join("%d%s" % (n, op) for op, n in ops)


def make(out_dir, pairs=2000, seed=53):
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    ref = "".join(rng.choice("ACGT") for _ in range(REF_LEN))
    ref_path = os.path.join(out_dir, "ref.fa")
    with open(ref_path, "w") as f:
        f.write(">%s\n" % CONTIG)
        for i in range(0, REF_LEN, 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(ref_path)
    with open(os.path.join(out_dir, "targets.bed"), "w") as f:
        for name, start, length, *_ in sorted(TARGETS, key=lambda t: t[1]):
            f.write("%s\t%d\t%d\t%s\n" % (CONTIG, start, start + length, name))

    truth = {}
    edits = {}
    for name, start, length, edit, ft, fm in TARGETS:
        pos = site(name, start)
        if edit and edit[0] == "snp":
            edit = ("snp", other_base(rng, ref[pos]))
        edits[name] = (edit, pos)
        truth[name] = {"start": start, "end": start + length, "site": pos, "edit": edit, "treated": ft,
                       "mock": fm}

    qual_pool = [rng.randint(30, 40) for _ in range(4096)]
    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": CONTIG, "LN": REF_LEN}],
              "RG": [{"ID": "rt", "SM": "treated"}, {"ID": "rm", "SM": "mock"}]}
    unsorted = os.path.join(out_dir, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb0", header=header) as bam:
        serial = 0
        for name, start, length, edit, ft, fm in TARGETS:
            edit, pos = edits[name]
            for sample, rg, frac in (("treated", "rt", ft), ("mock", "rm", fm)):
                for _ in range(pairs):
                    serial += 1
                    edited = edit is not None and rng.random() < frac
                    flen = rng.randint(220, 290)
                    if length > 300:
                        fstart = rng.randint(start - 100, start + length - 200)
                    else:
                        fstart = rng.randint(pos - flen + 40, pos - 40)
                    ext = edit[1] if edited and edit[0] == "del" else 0
                    bases, at = haplotype(ref, fstart, fstart + flen + ext + 5, edit if edited else None, pos)
                    bases, at = bases[:flen], at[:flen]
                    mapq = 5 if rng.random() < LOW_MAPQ_RATE else 60
                    qname = "%s_%s_%d" % (name, sample[0], serial)
                    segs = [(0, READ_LEN, False), (flen - READ_LEN, flen, True)]
                    placed = []
                    for lo, hi, rev in segs:
                        seq = bases[lo:hi]
                        for i in sparse(rng, ERROR_RATE, len(seq)):
                            seq[i] = other_base(rng, seq[i])
                        q0 = rng.randrange(len(qual_pool) - READ_LEN)
                        qual = qual_pool[q0:q0 + READ_LEN]
                        for i in sparse(rng, LOW_QUAL_RATE, len(seq)):
                            qual[i] = 2
                        rstart, cigar = cigar_of(at[lo:hi])
                        placed.append((rstart, cigar, "".join(seq), qual, rev))
                    ends = []
                    for rstart, cigar, *_ in placed:
                        a = pysam.AlignedSegment()
                        a.reference_start = rstart
                        a.cigarstring = cigar
                        ends.append(a.reference_end)
                    tlen = max(ends) - placed[0][0]
                    for i, (rstart, cigar, seq, qual, rev) in enumerate(placed):
                        mate = placed[1 - i]
                        a = pysam.AlignedSegment()
                        a.query_name = qname
                        a.flag = 0x1 | 0x2 | (0x40 if i == 0 else 0x80) | (0x10 if rev else 0x20)
                        a.reference_id = 0
                        a.reference_start = rstart
                        a.mapping_quality = mapq
                        a.cigarstring = cigar
                        a.next_reference_id = 0
                        a.next_reference_start = mate[0]
                        a.template_length = tlen if i == 0 else -tlen
                        a.query_sequence = seq
                        a.query_qualities = array.array("B", qual)
                        a.set_tag("RG", rg)
                        bam.write(a)
    bam_path = os.path.join(out_dir, "reads.bam")
    pysam.sort("-l", "1", "-o", bam_path, unsorted)
    os.remove(unsorted)
    pysam.index(bam_path)
    with open(os.path.join(out_dir, "truth.json"), "w") as f:
        json.dump(truth, f, indent=1, sort_keys=True)
    return truth


if __name__ == "__main__":
    make(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000)
