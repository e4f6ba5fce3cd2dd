"""Builds the Kestrane region-assembly fixture in a folder, from one seed and
with pysam only: a 6 kb random reference (no run of four equal bases) with a
planted 12-base homopolymer, a sample whose haplotypes carry SNPs, short
indels and a 60-base deletion, and 2x100 read pairs drawn from the
haplotypes with their true alignments. Some reads crossing the homopolymer
carry a burst of four high-quality errors in the part read after it (after
its end on the forward strand, before its start on the reverse strand).
build() returns the planted events and the burst reads
{(name, reverse): loci of the errors, nearest the run first}.
Run it as a script to build into a folder:
    kestrane_assembly_fixture.py OUTDIR
"""
import os
import random
import sys

import pysam

SEED = 20261216
CONTIG = "chr1"
LENGTH = 6000
RUN_START, RUN_LENGTH = 4000, 12  # the homopolymer of A's
READ_LENGTH = 100
PAIRS_PER_HAPLOTYPE = 450
QUAL = 30

# (kind, 0-based position, argument, on both haplotypes)
EVENTS = [
    ("snp", 700, None, False),
    ("snp", 1300, None, True),
    ("ins", 1900, "GTT", False),
    ("del", 2500, 4, True),
    ("del", 3100, 60, True),
]
# Distances of the burst errors from the run: after its end (forward reads)
# and before its start (reverse reads).
BURST_AFTER = (3, 6, 9, 12)
BURST_BEFORE = (4, 7, 10, 13)


def _reference(rng):
    seq = []
    while len(seq) < LENGTH:
        b = rng.choice("ACGT")
        if len(seq) >= 3 and seq[-1] == seq[-2] == seq[-3] == b:
            continue
        seq.append(b)
    seq[RUN_START - 1] = "C"
    seq[RUN_START:RUN_START + RUN_LENGTH] = ["A"] * RUN_LENGTH
    seq[RUN_START + RUN_LENGTH] = "C"
    return "".join(seq)


def _events(ref, rng, planted):
    out = []
    for kind, pos, arg, both in planted:
        if kind == "snp":
            arg = rng.choice([b for b in "ACGT" if b != ref[pos]])
        out.append((kind, pos, arg, both))
    return out


def _haplotype(ref, edits):
    """(bases, reference position of each base or -1 for inserted ones)."""
    bases, refpos = [], []
    by_pos = {pos: (kind, arg) for kind, pos, arg in edits}
    i = 0
    while i < len(ref):
        kind, arg = by_pos.get(i, (None, None))
        if kind == "del":
            i += arg
            continue
        if kind == "ins":
            bases.extend(arg)
            refpos.extend([-1] * len(arg))
        bases.append(arg if kind == "snp" else ref[i])
        refpos.append(i)
        i += 1
    return "".join(bases), refpos


def _alignment(refpos, a, b):
    """(reference start, CIGAR tuples) of haplotype bases [a, b), or None
    when they begin or end inside an insertion."""
    if refpos[a] < 0 or refpos[b - 1] < 0:
        return None
    ops, prev = [], None

    def push(op, n):
        if ops and ops[-1][0] == op:
            ops[-1] = (op, ops[-1][1] + n)
        else:
            ops.append((op, n))

    for i in range(a, b):
        r = refpos[i]
        if r < 0:
            push(1, 1)
            continue
        if prev is not None and r > prev + 1:
            push(2, r - prev - 1)
        push(0, 1)
        prev = r
    return refpos[a], ops


def _ref_end(pos, cigar):
    return pos + sum(n for op, n in cigar if op in (0, 2))


def _burst(ref, seq, pos, reverse):
    """Plants the burst into seq (a list) of a read at pos without indels;
    the error loci, nearest the run first."""
    run_end = RUN_START + RUN_LENGTH
    loci = [RUN_START - 1 - d for d in BURST_BEFORE] if reverse else [run_end - 1 + d for d in BURST_AFTER]
    for loc in loci:
        b = ref[loc]
        seq[loc - pos] = "ACGT"[("ACGT".index(b) + 1) % 4]
    return loci


def build(out, planted=EVENTS):
    """Writes ref.fa(.fai) and in.bam(.bai) into out; returns (events,
    bursts). planted: events in the form of EVENTS."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    ref = _reference(rng)
    events = _events(ref, rng, planted)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">%s\n%s\n" % (CONTIG, ref))
    pysam.faidx(os.path.join(out, "ref.fa"))
    haps = [_haplotype(ref, [(k, p, a) for k, p, a, both in events if both]),
            _haplotype(ref, [(k, p, a) for k, p, a, _ in events])]
    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": CONTIG, "LN": LENGTH}],
              "RG": [{"ID": "rg1", "SM": "sample1", "PL": "ILLUMINA", "LB": "lib1"}]}
    records, bursts = [], {}
    run_end = RUN_START + RUN_LENGTH
    for h, (bases, refpos) in enumerate(haps):
        made = 0
        while made < PAIRS_PER_HAPLOTYPE:
            frag = rng.randint(250, 350)
            f = rng.randint(0, len(bases) - frag)
            a1, a2 = _alignment(refpos, f, f + READ_LENGTH), _alignment(refpos, f + frag - READ_LENGTH, f + frag)
            if a1 is None or a2 is None:
                continue
            name = "p%d_%d" % (h, made)
            made += 1
            mates = []
            for first, (pos, cigar), lo in ((True, a1, f), (False, a2, f + frag - READ_LENGTH)):
                seq = list(bases[lo:lo + READ_LENGTH])
                end = _ref_end(pos, cigar)
                reverse = not first
                plain = len(cigar) == 1
                if plain and pos <= RUN_START and rng.random() < 0.5:
                    if not reverse and end >= run_end + 20:
                        bursts[(name, False)] = _burst(ref, seq, pos, False)
                    elif reverse and pos <= RUN_START - 20 and end >= run_end:
                        bursts[(name, True)] = _burst(ref, seq, pos, True)
                mates.append((first, pos, cigar, "".join(seq), end))
            for first, pos, cigar, seq, end in mates:
                mate = mates[1] if first else mates[0]
                r = pysam.AlignedSegment()
                r.query_name = name
                r.flag = 0x1 | 0x2 | (0x40 | 0x20 if first else 0x80 | 0x10)
                r.reference_id = 0
                r.reference_start = pos
                r.mapping_quality = 60
                r.cigartuples = cigar
                r.next_reference_id = 0
                r.next_reference_start = mate[1]
                span = max(end, mate[4]) - min(pos, mate[1])
                r.template_length = span if first else -span
                r.query_sequence = seq
                r.query_qualities = pysam.qualitystring_to_array(chr(QUAL + 33) * READ_LENGTH)
                r.set_tag("RG", "rg1")
                records.append(r)
    records.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
    unsorted = os.path.join(out, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
        for r in records:
            bam.write(r)
    bam_path = os.path.join(out, "in.bam")
    pysam.sort("-o", bam_path, unsorted)
    pysam.index(bam_path)
    os.remove(unsorted)
    return events, bursts


if __name__ == "__main__":
    ev, bu = build(sys.argv[1])
    for e in ev:
        print("%s\t%d\t%s" % (e[0], e[1] + 1, e[2]))
    print("%d burst reads" % len(bu))
