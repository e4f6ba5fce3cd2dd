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


def _reference(rng, motifs=()):
    """The random reference with the homopolymer and the (position, text)
    motifs planted."""
    seq = []
    while len(seq) < LENGTH:
        b = rng.choice("ACGT")
        if len(seq) >= 3 and seq[-1] == seq[-2] == seq[-3] == b:
            continue
        seq.append(b)
    seq[RUN_START - 1] = "C"
    seq[RUN_START:RUN_START + RUN_LENGTH] = ["A"] * RUN_LENGTH
    seq[RUN_START + RUN_LENGTH] = "C"
    for pos, text in motifs:
        seq[pos:pos + len(text)] = list(text)
    return "".join(seq)


def _events(ref, rng, planted):
    out = []
    for kind, pos, arg, both in planted:
        if kind == "snp":
            # A second SNP at a position takes another base.
            taken = {a for k, p, a, _ in out if k == "snp" and p == pos}
            arg = rng.choice([b for b in "ACGT" if b != ref[pos] and b not in taken])
        elif kind == "ins" and isinstance(arg, int):
            arg = "".join(rng.choice("ACGT") for _ in range(arg))
        out.append((kind, pos, arg, both))
    return out


def _on(hap, both):
    """Whether an event marked both (True: both haplotypes, False: the
    second only, 0: the first only) lies on haplotype hap."""
    if both is True:
        return True
    if both is False:
        return hap == 1
    return hap == 0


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


def _clip_long_insertion(refpos, a, b, longest):
    """An aligner's view of bases [a, b) that cross an insertion longer than
    longest: the side with more reference bases stays aligned and the rest
    becomes a soft clip. (reference start, CIGAR) or None when no side is
    aligned; False when the bases cross no such insertion."""
    run, runs = 0, []
    for i in range(a, b):
        run = run + 1 if refpos[i] < 0 else 0
        if run == longest + 1:
            runs.append(i)
    if not runs and not (refpos[a] < 0 or refpos[b - 1] < 0):
        return False
    # the stretches of reference bases, split at inserted runs
    parts, start = [], None
    for i in range(a, b):
        if refpos[i] >= 0 and start is None:
            start = i
        if refpos[i] < 0 and start is not None:
            parts.append((start, i))
            start = None
    if start is not None:
        parts.append((start, b))
    if not parts:
        return None
    lo, hi = max(parts, key=lambda p: p[1] - p[0])
    inner = _alignment(refpos, lo, hi)
    if inner is None:
        return None
    pos, ops = inner
    if lo > a:
        ops = [(4, lo - a)] + ops
    if hi < b:
        ops = ops + [(4, b - hi)]
    return pos, ops


def _alignment(refpos, a, b, longest=None):
    """(reference start, CIGAR tuples) of haplotype bases [a, b), or None
    when they begin or end inside an insertion. With longest, insertions
    longer than it become soft clips (see _clip_long_insertion)."""
    if longest is not None:
        clipped = _clip_long_insertion(refpos, a, b, longest)
        if clipped is not False:
            return clipped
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


def _burst(ref, seq, pos, reverse, after=BURST_AFTER, before=BURST_BEFORE):
    """Plants the burst into seq (a list) of a read at pos without indels;
    the error loci, nearest the run first."""
    run_end = RUN_START + RUN_LENGTH
    loci = [RUN_START - 1 - d for d in before] if reverse else [run_end - 1 + d for d in after]
    for loc in loci:
        b = ref[loc]
        seq[loc - pos] = "ACGT"[("ACGT".index(b) + 1) % 4]
    return loci


def build(out, planted=EVENTS, read_length=READ_LENGTH, pairs=PAIRS_PER_HAPLOTYPE, sample="sample1",
          bam_name="in.bam", burst=(BURST_AFTER, BURST_BEFORE, 0.5), clip_insertions=None, seed=SEED,
          motifs=()):
    """Writes ref.fa(.fai) and the BAM (in.bam) with its index into out;
    returns (events, bursts). planted: events in the form of EVENTS (an
    insertion given as a length gets that many random bases); burst: the
    error distances after and before the run and the share of the crossing
    reads that get one; clip_insertions: insertions longer than it appear
    as soft clips, as an aligner shows a breakend; motifs: (position, text)
    planted into the reference. The reference depends only on SEED and
    motifs; the reads on seed."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    ref = _reference(rng, motifs)
    events = _events(ref, rng, planted)
    rng = random.Random(seed) if seed != SEED else rng
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">%s\n%s\n" % (CONTIG, ref))
    pysam.faidx(os.path.join(out, "ref.fa"))
    haps = [_haplotype(ref, [(k, p, a) for k, p, a, both in events if _on(h, both)]) for h in (0, 1)]
    header = {"HD": {"VN": "1.6", "SO": "unsorted"}, "SQ": [{"SN": CONTIG, "LN": LENGTH}],
              "RG": [{"ID": "rg1", "SM": sample, "PL": "ILLUMINA", "LB": "lib1"}]}
    records, bursts = [], {}
    run_end = RUN_START + RUN_LENGTH
    rlen = read_length
    for h, (bases, refpos) in enumerate(haps):
        made = 0
        while made < pairs:
            frag = rng.randint(250, 350) + 2 * (rlen - READ_LENGTH)
            f = rng.randint(0, len(bases) - frag)
            a1 = _alignment(refpos, f, f + rlen, clip_insertions)
            a2 = _alignment(refpos, f + frag - rlen, f + frag, clip_insertions)
            if a1 is None or a2 is None:
                continue
            name = "p%d_%d" % (h, made)
            made += 1
            mates = []
            for first, (pos, cigar), lo in ((True, a1, f), (False, a2, f + frag - rlen)):
                seq = list(bases[lo:lo + rlen])
                end = _ref_end(pos, cigar)
                reverse = not first
                plain = len(cigar) == 1
                if plain and pos <= RUN_START and rng.random() < burst[2]:
                    if not reverse and end >= run_end + 20:
                        bursts[(name, False)] = _burst(ref, seq, pos, False, burst[0], burst[1])
                    elif reverse and pos <= RUN_START - 20 and end >= run_end:
                        bursts[(name, True)] = _burst(ref, seq, pos, True, burst[0], burst[1])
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
                r.query_qualities = pysam.qualitystring_to_array(chr(QUAL + 33) * rlen)
                r.set_tag("RG", "rg1")
                records.append(r)
    records.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
    unsorted = os.path.join(out, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as bam:
        for r in records:
            bam.write(r)
    bam_path = os.path.join(out, bam_name)
    pysam.sort("-o", bam_path, unsorted)
    pysam.index(bam_path)
    os.remove(unsorted)
    return events, bursts


if __name__ == "__main__":
    ev, bu = build(sys.argv[1])
    for e in ev:
        print("%s\t%d\t%s" % (e[0], e[1] + 1, e[2]))
    print("%d burst reads" % len(bu))
