#!/usr/bin/env python3
"""Seeded simulator of UMI read families, the common source of the UMI tests.

Every family is drawn from a truth fragment of a random reference: its reads
carry the family's UMI (RX) and id (MI), qualities drawn at random with
sequencing errors drawn from them, a PCR error shared by part of the family,
and the family's own indel (placed in a homopolymer when the fragment has
one). Each family has one read clipped at the indel instead of aligned
through it, and reads reaching past the others at both ends, so that the
family's ends are covered by fewer reads than its middle. CIGARs are exact.

Written to OUT:
  ref.fa (+ .fai)          the reference, contig chr1
  families.bam (+ .bai)    the reads, coordinate sorted
  truth_reads.tsv          name, mate (0 unpaired, 1 first, 2 second), family,
                           unclipped 5' position, leading and trailing soft
                           clip (computed by pysam)
  truth_families.tsv       family, window start and end after the ends of
                           low depth and deletions are cut, consensus CIGAR
  truth_pairs.tsv          name, whether the mates' aligned spans overlap,
                           the same on opposite strands only

Pair families (--pairs) hold read pairs of one fragment: the first mate
forward at its start, the second reverse at its end, overlapping when the
fragment is short and separate when it is long, some ends soft-clipped
(adapter bases).

The consensus alignment of a family is worked out from pysam's aligned pairs
of its reads: per reference position the reads with an aligned, deleted or
soft-clipped base; positions covered by fewer than half the reads are cut
from the ends, then deletions at the ends; each position takes the operation
most reads show there (aligned before deleted before clipped), clips count as
such only at the ends, and an insertion is kept when more than half of the
reads at its position carry it (or exactly half and at least two).

Barcode clusters (--barcodes N, barcode length --barcode-len L): one
duplicate cluster of N molecules instead, written as barcodes.tsv, one line
per read group "barcode count": each molecule's true barcode with its family
size, plus erroneous copies of small size (1 or 2 substituted bases, an N
base) and, with --suffix, every barcode ending in a strand suffix -1 or -2.
--unique-nearest keeps only errors whose one nearest larger barcode is the
source at distance 1.

Indel pair families (--indel-pairs K): K families of read pairs, each the
copies of one fragment carrying one planted indel of 1 to 12 bases (a third
in a planted homopolymer, a third in a planted dinucleotide repeat, changing
the repeat by whole units), written unaligned for an aligner: ref.fa,
reads_1.fq and reads_2.fq (the comment holds the tags MI and RX), even
families with mates overlapping across the indel, odd ones with mates apart
and only the first mates reaching it. Mates are trimmed to different lengths
so that the aligner clips some at the indel; bases carry rare substitutions.
  truth_indels.tsv   family, overlapping, site, type (ins, del), length,
                     inserted bases ("-" for a deletion), fragment start, end
  truth_mates.tsv    read name, mate, family, molecule offset of the read's
                     first base along the fragment, read length

Repeat families (--str-families K): a 100-kb reference with short tandem
repeats planted every 400 bases (A x 12, T x 15, AC x 8, CA x 10, AGC x 6 in
turn, flanked by bases that neither continue them nor start a repeat that
reaches into them) and K families of 1 to 12
reads, each family over one repeat. Each read shows one unit fewer with
probability --stutter-down, one more with --stutter-up (a unit deleted or
inserted at the repeat start); rare substitutions
fall only outside the repeat and its flanks. Reads are unpaired, CIGARs
exact, the family id is MI. Written: ref.fa (+ .fai), families.bam (+ .bai),
  truth_str_sites.tsv   start, unit, units on the reference
  truth_str_reads.tsv   read name, repeat start, unit, units the read shows
                        (counted by pysam from its aligned pairs)

Barcoded molecules (--molecules K): duplicate clusters of unpaired reads,
each cluster at one position and strand holding 4 molecules of distinct
8-mer barcodes (at least 3 substitutions apart), family sizes 1 to 30.
Reads (80 bases, exact 80M) carry sequencing errors drawn from their
qualities (10 to 40) and no planted variant, so the reference is the truth; in families of three
or more about one read in eight has a 1-base error planted in its barcode
(RX). With --duplex every read is flagged paired and first of pair, its mate
far away, and its RX ends in the strand suffix -0 or -1 (a molecule's reads
split between both strands, two in three on strand 1, a lone read on strand
0) and the reads of strand 1 share one PCR error. No MI tag. With --mates
every read is instead a proper pair of one fragment (mates 80M, forward on
the left, reverse on the right) of 120 bases in even clusters (mates
overlapping by 40) and 200 in odd ones (mates apart); with --duplex the
pairs of strand 1 have the second mate on the left.
  ref.fa (+ .fai), molecules.bam (+ .bai)
  truth_molecules.tsv   read name, molecule, true barcode, barcode read

Read-pair molecules (--pair-molecules K): duplicate clusters of read pairs,
each cluster one fragment holding 2 molecules of distinct 8-mer barcodes (at
least 3 substitutions apart), family sizes 1 to 8, clusters 250 bases apart.
Fragments of 150 to 690 bases (mates 100M overlapping or apart, less than
600 apart), and in one
cluster of four of 1500 to 3000 bases, so that the mates are far apart and
cross shard borders. Sequencing errors are drawn from the qualities (10 to
40); in families of three or more about one pair in eight has a 1-base error
in its barcode (RX). With --duplex a molecule's pairs are split between the
strands: strand 0 has the first mate forward at the fragment start, strand 1
the second mate there and the first reverse at the end; RX ends in -0 or -1.
With --clipped one cluster in four holds pairs whose mates are 550 bases
apart and whose soft clips of 350 bases make the family span 1000 bases.
With --spliced every other cluster of near pairs (the first and third of
four) has its right mate spliced across an intron of 2 to 6 kb drawn per
cluster: 40 bases aligned, the intron as N, 60 bases aligned.
With --far-clipped the first pair of each far family has its right mate's
first 6 bases soft-clipped, as an aligner might (its 5' end stays). No MI
tag.
  ref.fa (+ .fai), pairs.bam (+ .bai)
  truth_pair_molecules.tsv   read name, molecule, true barcode, barcode read

Deep target (--deep-target K): read-pair families over a 2-kb target of a
2.6-kb reference, K molecules of each family size 2 to 8 (read pairs of one
fragment of 200 to 400 bases: the first mate 100M forward at its start, the
second 100M reverse at its end), each with its own 10-base UMI (RX), so that
every position of the target is read by well over 1000 reads. Amplification
errors follow the PCR branch tree: at each base of a mate, k of the family's
l reads share one substitution with probability (l + 1 - k) mu_k, mu_k =
--mu1 x 0.5^(k - 1); sequencing errors are drawn from qualities 32 to 36.
With --duplex every molecule is read from both strands: its first
ceil(l / 2) read pairs carry RX UMI-0, the rest UMI-1 with the mates' first
and second flags swapped, and each base of a mate's strand-1 reads shares one
substitution with probability --duplex-rate (a strand error).
  ref.fa (+ .fai), deep.bam (+ .bai)

Flat families (--flat-families K): K families of 2 to 6 unpaired reads, one
family every 100 bases of the reference, all its reads 60M from the same
start and strand. Every read base carries an amplification error with
probability --amp-error (its own, shared by no other read) and a sequencing
error of its quality 30. With --hp-stutter P each fragment holds a planted
8-base homopolymer (bases 26 to 33) and each read shows, with probability P,
an insertion or a deletion (even odds) of L bases at its start, L = 1, 2, 3
with weights 1, D, D^2 (D = --hp-decay); CIGARs are exact. With --duplex the
UMI (RX) ends in the strand suffix -1 (even families) or -2 (odd ones).
  ref.fa (+ .fai), families.bam (+ .bai)
  truth_flat.tsv   family, size, UMI, then per read the planted indel
                   (0, +L or -L), comma separated

Panel (--panel K): K molecules over a 100-base-per-molecule reference, the
input of the whole UMI chain. Sites every 50 bases hold 1 to --per-site
molecules of one fragment each (the same coordinates, UMIs at least 4
substitutions apart): overlapping pairs (fragments of 110 to 190 bases),
separate pairs (220 to 450), far pairs (mates 2500 to 9000 bases apart) and
unpaired fragments. Family sizes 1 to 30 (weight k^-1.3); reads of 100
bases. Every read's UMI (tag --tag, 8 bases) takes a substitution per base
with probability 0.01. A third of the pair molecules of two or more reads
(--duplex-frac) are duplex: their reads split between the strands, the
strand-1 templates with first and second mate swapped and one PCR error
shared by all of them; then every UMI ends in the strand suffix -0 or -1.
Families of two or more carry with probability one half an inherited PCR
error shared by fewer than half of the reads; sequencing errors follow the
qualities (mostly 20 to 40); one read in thirty has a 1-base insertion or
deletion in a homopolymer of 3 or more. CIGARs are exact. --hot N puts the
first N sites one base apart instead, a target read by well over 1000 reads
where error models can be trained.
  ref.fa (+ .fai), panel.bam (+ .bai)
  reads_1.fq, reads_2.fq, fragments.fq   the same reads unaligned (comment:
                                         the UMI tag), for an aligner
  truth_molecules.tsv   template name, molecule, true UMI, UMI read, family
                        size, duplex (0/1)

usage: umi_sim.py --out DIR --seed N [--families K] [--pairs P]
       umi_sim.py --out DIR --seed N --panel K [--per-site M] [--duplex-frac F] [--tag XR] [--hot N]
       umi_sim.py --out DIR --seed N --molecules K [--duplex] [--mates]
       umi_sim.py --out DIR --seed N --pair-molecules K [--duplex] [--clipped] [--far-clipped] [--spliced]
       umi_sim.py --out DIR --seed N --deep-target K [--mu1 RATE] [--duplex [--duplex-rate R]]
       umi_sim.py --out DIR --seed N --str-families K [--stutter-down P] [--stutter-up P]
       umi_sim.py --out DIR --seed N --indel-pairs K
       umi_sim.py --out DIR --seed N --flat-families K [--amp-error R] [--hp-stutter P] [--hp-decay D] [--duplex]
       umi_sim.py --out DIR --seed N --barcodes N [--barcode-len L] [--suffix] [--unique-nearest]
"""
import argparse
import os

import numpy as np
import pysam

BASES = "ACGT"
BASE_BYTES = np.frombuffer(BASES.encode(), dtype=np.uint8)  # base codes to letters, a row at a time
# FASTQ quality characters of Phred scores, byte for byte.
PHRED33 = bytes((q + 33) % 256 for q in range(256))


def rand_seq(rng, n):
    return BASE_BYTES[rng.integers(0, 4, n)].tobytes().decode()


def homopolymer_site(frag, lo, hi):
    for i in range(lo, hi - 2):
        if frag[i] == frag[i + 1] == frag[i + 2]:
            return i
    return None


def cigar_text(ops):
    merged = []
    for op, n in ops:
        if n == 0:
            continue
        if merged and merged[-1][0] == op:
            merged[-1][1] += n
        else:
            merged.append([op, n])
    return "".join(f"{n}{op}" for op, n in merged)


class Family:
    """A truth fragment [start, end) of the reference with one indel."""

    def __init__(self, rng, ref, fid, start):
        self.fid = fid
        self.umi = rand_seq(rng, 8)
        self.start = start
        length = int(rng.integers(70, 100))
        self.end = start + length
        frag = ref[start:self.end]
        site = homopolymer_site(frag, 25, length - 25)
        self.site = start + (site if site is not None else int(rng.integers(25, length - 25)))
        self.kind = ["del", "ins", "none"][int(rng.integers(0, 3))]
        self.indel_len = int(rng.integers(1, 4))
        self.inserted = rand_seq(rng, self.indel_len)
        self.n_reads = int(rng.integers(3, 7))
        # A PCR error at one aligned base, shared by the first reads.
        self.pcr_pos = start + int(rng.integers(5, 20))
        self.pcr_base = BASES[(BASES.index(ref[self.pcr_pos]) + 1) % 4]
        self.pcr_reads = int(rng.integers(1, max(2, self.n_reads // 2)))

    def molecule(self, ref, a, b):
        """Bases and operations of the molecule over reference [a, b)."""
        seq, ops = [], []
        for p in range(a, b):
            if self.kind == "ins" and p == self.site:
                seq.append(self.inserted)
                ops.append(("I", self.indel_len))
            if self.kind == "del" and self.site <= p < self.site + self.indel_len:
                ops.append(("D", 1))
                continue
            seq.append(ref[p])
            ops.append(("M", 1))
        return seq, ops


def make_read(rng, ref, fam, i, a, b, clip):
    """Read i of fam over [a, b); clip: None, 'lead' or 'trail' at the indel."""
    seq, ops = fam.molecule(ref, a, b)
    bases = "".join(seq)
    if i < fam.pcr_reads and a <= fam.pcr_pos < b:
        off = 0
        for p in range(a, fam.pcr_pos):
            if not (fam.kind == "del" and fam.site <= p < fam.site + fam.indel_len):
                off += 1
            if fam.kind == "ins" and p == fam.site:
                off += fam.indel_len
        if fam.kind == "ins" and fam.pcr_pos == fam.site:
            off += fam.indel_len
        bases = bases[:off] + fam.pcr_base + bases[off + 1:]
    # The operations as (op, length) with the clipped part turned into S.
    start = a
    if clip and fam.kind != "none":
        qpos, rpos = 0, a
        cut_q = None
        for op, n in ops:
            if rpos >= fam.site and cut_q is None:
                cut_q = qpos
            if op in "MI":
                qpos += n
            if op in "MD":
                rpos += n
        end_r = fam.site + (fam.indel_len if fam.kind == "del" else 0)
        if clip == "trail":
            new_ops, q = [], 0
            for op, n in ops:
                if q >= cut_q:
                    break
                new_ops.append((op, n))
                if op in "MI":
                    q += n
            ops = new_ops + [("S", len(bases) - cut_q)]
        else:
            # Everything before the first aligned base after the indel.
            q, r = 0, a
            for op, n in ops:
                if r >= end_r and op == "M":
                    break
                if op in "MI":
                    q += n
                if op in "MD":
                    r += n
            rest, rr = [], a
            qq = 0
            for op, n in ops:
                if qq >= q and rr >= end_r:
                    rest.append((op, n))
                if op in "MI":
                    qq += n
                if op in "MD":
                    rr += n
            ops = [("S", q)] + rest
            start = r
    quals = rng.integers(20, 41, len(bases))
    out = list(bases)
    for k, q in enumerate(quals):
        if rng.random() < 10 ** (-q / 10):
            out[k] = BASES[(BASES.index(out[k]) + int(rng.integers(1, 4))) % 4]
    return "".join(out), cigar_text(ops), start, [int(q) for q in quals]


def consensus(reads):
    """Window and CIGAR of a family from pysam's view of its reads."""
    n = len(reads)
    match, dele, clip, ins = {}, {}, {}, {}
    for r in reads:
        ct = r.cigartuples
        lead = ct[0][1] if ct[0][0] == 4 else 0
        trail = ct[-1][1] if ct[-1][0] == 4 and len(ct) > 1 else 0
        for q in range(r.reference_start - lead, r.reference_start):
            clip[q] = clip.get(q, 0) + 1
        for q in range(r.reference_end, r.reference_end + trail):
            clip[q] = clip.get(q, 0) + 1
        prev_q, prev_r = None, None
        pending = 0
        for qp, rp in r.get_aligned_pairs():
            if rp is None:
                if qp is not None and lead <= qp < r.query_length - trail:
                    pending += 1
                continue
            if pending:
                ins[(rp, pending)] = ins.get((rp, pending), 0) + 1
                pending = 0
            if qp is None:
                dele[rp] = dele.get(rp, 0) + 1
            else:
                match[rp] = match.get(rp, 0) + 1
    lo = min(list(match) + list(dele) + list(clip))
    hi = max(list(match) + list(dele) + list(clip)) + 1
    depth = {p: match.get(p, 0) + dele.get(p, 0) + clip.get(p, 0) for p in range(lo, hi)}
    s, e = lo, hi
    while s < e and depth[s] < n / 2:
        s += 1
    while e > s and depth[e - 1] < n / 2:
        e -= 1

    def op_at(p):
        m, d, c = match.get(p, 0), dele.get(p, 0), clip.get(p, 0)
        if m >= d and m >= c:
            return "M"
        return "D" if d >= c else "S"

    while s < e and op_at(s) == "D":
        s += 1
    while e > s and op_at(e - 1) == "D":
        e -= 1
    ops = [op_at(p) for p in range(s, e)]
    i = 0
    while i < len(ops) and ops[i] == "S":
        i += 1
    j = len(ops)
    while j > i and ops[j - 1] == "S":
        j -= 1
    for k in range(i, j):
        if ops[k] == "S":
            p = s + k
            ops[k] = "D" if dele.get(p, 0) > match.get(p, 0) else "M"
    out = []
    for k, p in enumerate(range(s, e)):
        for (ip, ln), t in sorted(ins.items()):
            u = depth[ip]
            if ip == p and lo < ip < hi - 1 and ops[k] == "M" and (2 * t > u or (t == u // 2 and t >= 2)):
                out.append(("I", ln))
                break
        out.append((ops[k], 1))
    return s, e, cigar_text(out)


def make_pair_family(rng, ref, pid, start):
    """Read pairs of one fragment; mates overlap when it is short."""
    umi = rand_seq(rng, 8)
    length = int(rng.integers(120, 181)) if pid % 2 == 0 else int(rng.integers(250, 400))
    end = start + length
    out = []
    for i in range(int(rng.integers(2, 5))):
        name = f"p{pid}_r{i}"
        rlen = int(rng.integers(75, 101))
        a = start + int(rng.integers(0, 3))
        b = end - int(rng.integers(0, 3))
        for mate, (lo, hi, reverse) in enumerate([(a, a + rlen, False), (b - rlen, b, True)], 1):
            seq = list(ref[lo:hi])
            lead = int(rng.integers(0, 6)) if rng.random() < 0.5 else 0
            trail = int(rng.integers(0, 6)) if rng.random() < 0.5 else 0
            for k in list(range(lead)) + list(range(len(seq) - trail, len(seq))):
                seq[k] = BASES[(BASES.index(seq[k]) + 1) % 4]
            flag = 0x1 | 0x2 | (0x40 if mate == 1 else 0x80) | (0x10 if reverse else 0x20)
            cigar = cigar_text([("S", lead), ("M", len(seq) - lead - trail), ("S", trail)])
            quals = [int(q) for q in rng.integers(20, 41, len(seq))]
            out.append(sim_record(name, flag, lo + lead, cigar, "".join(seq), quals, [("RX", umi), ("MI", f"p{pid}")],
                                  ((b - rlen) if mate == 1 else a, length if mate == 1 else -length)))
    return out


def hamming(a, b):
    return sum(x != y for x, y in zip(a, b))


def barcode_cluster(rng, n, length, suffix, unique_nearest):
    """(barcode, count) groups of one cluster; see the module text."""
    truth = {}
    while len(truth) < n:
        truth[rand_seq(rng, length)] = int(rng.integers(3, 30))
    groups = dict(truth)
    for src, size in truth.items():
        for _ in range(int(rng.integers(0, 3))):
            err = list(src)
            kind = int(rng.integers(0, 4))
            for pos in rng.choice(length, 2 if kind == 2 else 1, replace=False):
                err[pos] = "N" if kind == 3 else "ACGT".replace(src[pos], "")[int(rng.integers(0, 3))]
            err = "".join(err)
            if err in groups:
                continue
            if unique_nearest:
                if kind == 2:
                    continue
                # The source must be the one barcode at distance 1, and no
                # larger barcode may be nearer or as near.
                near = [b for b in groups if b != err and hamming(b, err) <= 1]
                if near != [src]:
                    continue
            groups[err] = int(rng.integers(1, 2 if unique_nearest else 3))
    out = []
    for bc, cnt in groups.items():
        if suffix:
            for k in range(cnt):
                out.append((bc + "-" + "12"[int(rng.integers(0, 2))], 1))
        else:
            out.append((bc, cnt))
    return out


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


def plant_indel(rng, ref, fid):
    """Plants a repeat (or not) in ref around a site; returns the indel."""
    overlapping = fid % 2 == 0
    fs = 500 + 1000 * fid
    flen = int(rng.integers(150, 181)) if overlapping else int(rng.integers(260, 321))
    site = fs + (flen // 2 if overlapping else int(rng.integers(62, 80)))
    kind = fid % 3
    length = int(rng.integers(1, 13))
    is_del = rng.random() < 0.5
    if kind == 0:
        base = BASES[int(rng.integers(0, 4))]
        run = max(length + 4, 8)
        ref[site - 2:site - 2 + run] = list(base * run)
        ins = base * length
    elif kind == 1:
        unit = ["AC", "AG", "CT", "GT"][int(rng.integers(0, 4))]
        length = 2 * int(rng.integers(1, 7))
        run = length // 2 + 4
        ref[site - 2:site - 2 + 2 * run] = list(unit * run)
        ins = unit * (length // 2)
    else:
        ins = rand_seq(rng, length)
    return dict(fid=fid, overlapping=overlapping, fs=fs, fe=fs + flen, site=site,
                type="del" if is_del else "ins", length=length, ins="-" if is_del else ins)


def indel_pair_families(rng, out, k):
    ref = list(rand_seq(rng, 1000 * k + 1000))
    truth = [plant_indel(rng, ref, fid) for fid in range(k)]
    ref = "".join(ref)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        f.write(">chr1\n")
        for i in range(0, len(ref), 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))
    r1 = open(os.path.join(out, "reads_1.fq"), "w")
    r2 = open(os.path.join(out, "reads_2.fq"), "w")
    tm = open(os.path.join(out, "truth_mates.tsv"), "w")
    with open(os.path.join(out, "truth_indels.tsv"), "w") as ti:
        for t in truth:
            site, n = t["site"], t["length"]
            if t["type"] == "del":
                mol = ref[t["fs"]:site] + ref[site + n:t["fe"]]
            else:
                mol = ref[t["fs"]:site] + t["ins"] + ref[site:t["fe"]]
            ti.write("%d\t%d\t%d\t%s\t%d\t%s\t%d\t%d\n" % (t["fid"], t["overlapping"], site, t["type"], n,
                                                         t["ins"], t["fs"], t["fe"]))
            umi = rand_seq(rng, 8)
            for i in range(int(rng.integers(2, 6))):
                name = "f%d_p%d" % (t["fid"], i)
                for mate, fq in ((1, r1), (2, r2)):
                    rl = int(rng.integers(85, 101))
                    off = 0 if mate == 1 else len(mol) - rl
                    seq = list(mol[off:off + rl])
                    for j in range(rl):
                        if rng.random() < 0.004:
                            seq[j] = BASES[(BASES.index(seq[j]) + int(rng.integers(1, 4))) % 4]
                    seq = "".join(seq)
                    if mate == 2:
                        seq = revcomp(seq)
                    qual = "".join(chr(33 + int(q)) for q in rng.integers(30, 41, rl))
                    fq.write("@%s MI:Z:%d\tRX:Z:%s\n%s\n+\n%s\n" % (name, t["fid"], umi, seq, qual))
                    tm.write("%s\t%d\t%d\t%d\t%d\n" % (name, mate, t["fid"], off, rl))
    r1.close()
    r2.close()
    tm.close()


STR_KINDS = [("A", 12), ("T", 15), ("AC", 8), ("CA", 10), ("AGC", 6)]


def repeat_starts(seq, max_unit=3, min_count=4):
    """Where the greedy scan for tandem repeats finds one: at each position
    the shortest unit of 1 to max_unit bases with at least min_count copies
    is taken and the scan resumes inside its last copy."""
    found = []
    i = 0
    while i < len(seq):
        for L in range(1, max_unit + 1):
            if i + min_count * L > len(seq):
                break
            c = 1
            while seq[i + c * L:i + (c + 1) * L] == seq[i:i + L]:
                c += 1
            if c >= min_count:
                found.append((i, seq[i:i + L], c))
                i += (c - 1) * L
                break
        i += 1
    return found


def str_reference(rng, length, spacing):
    """Random bases with the repeats of STR_KINDS planted in turn. Three bases
    on each side are drawn again until the scan for repeats finds the planted
    one and nothing that reaches into it."""
    ref = list(rand_seq(rng, length))
    sites = []
    for k, start in enumerate(range(spacing // 2, length - spacing // 2, spacing)):
        unit, n = STR_KINDS[k % len(STR_KINDS)]
        body = unit * n
        end = start + len(body)
        ref[start:end] = body
        while True:
            ref[start - 3:start] = rand_seq(rng, 3)
            ref[end:end + 3] = rand_seq(rng, 3)
            lo = start - 16
            near = [(p + lo, u, c) for p, u, c in repeat_starts("".join(ref[lo:end + 16]))
                    if p + lo + len(u) * c > start and p + lo < end]
            if near == [(start, unit, n)]:
                break
        sites.append((start, unit, n))
    return "".join(ref), sites


def units_shown(read, start, unit, n):
    """Units a read shows over the repeat at start from pysam's aligned pairs:
    the read bases aligned inside it plus those inserted before a position
    inside it (the repeat start included, the end excluded)."""
    span = n * len(unit)
    shown = 0
    last_ref = None
    for q, r in read.get_aligned_pairs():
        if r is not None:
            last_ref = r
            if start <= r < start + span and q is not None:
                shown += 1
        elif q is not None:
            nxt = last_ref + 1 if last_ref is not None else read.reference_start
            if start <= nxt < start + span:
                shown += 1
    return shown // len(unit)


def str_families(rng, out, k, down, up):
    ref_len = 100000
    ref, sites = str_reference(rng, ref_len, 400)
    fa = os.path.join(out, "ref.fa")
    with open(fa, "w") as f:
        f.write(">chr1\n")
        for i in range(0, ref_len, 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(fa)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chr1", "LN": ref_len}],
              "RG": [{"ID": "g", "SM": "s", "LB": "l"}]}
    records = []
    for fid in range(k):
        start, unit, n = sites[fid % len(sites)]
        span = n * len(unit)
        umi = rand_seq(rng, 8)
        for i in range(int(rng.integers(1, 13))):
            a = start - int(rng.integers(20, 45))
            b = start + span + int(rng.integers(20, 45))
            u = rng.random()
            shift = -1 if u < down else 1 if u < down + up else 0
            seq = list(ref[a:start])
            if shift > 0:
                seq += list(unit)
                cig = f"{start - a}M{len(unit)}I{b - start}M"
            elif shift < 0:
                cig = f"{start - a}M{len(unit)}D{b - start - len(unit)}M"
            else:
                cig = f"{b - a}M"
            seq += list(ref[start + (len(unit) if shift < 0 else 0):b])
            # Substitutions away from the repeat and its flanks.
            guard = (start - a - 5, start - a + span + 5 + len(unit) * shift)
            for p in range(len(seq)):
                if (p < guard[0] or p >= guard[1]) and rng.random() < 0.003:
                    seq[p] = BASES[(BASES.index(seq[p]) + int(rng.integers(1, 4))) % 4]
            flag = 16 if rng.random() < 0.5 else 0
            r = sim_record(f"s{fid}_r{i}", flag, a, cig, "".join(seq), [30] * len(seq), [("RX", umi), ("MI", str(fid))])
            records.append((r, start, unit, n))
    records.sort(key=lambda t: (t[0].reference_start, t[0].query_name))
    bam = os.path.join(out, "families.bam")
    with pysam.AlignmentFile(bam, "wb", header=header) as f:
        for r, _, _, _ in records:
            f.write(r)
    pysam.index(bam)
    with open(os.path.join(out, "truth_str_sites.tsv"), "w") as t:
        for start, unit, n in sites:
            t.write(f"{start}\t{unit}\t{n}\n")
    # The units are counted again from the records as read back.
    where = {r.query_name: (s, u, n) for r, s, u, n in records}
    with pysam.AlignmentFile(bam) as f, open(os.path.join(out, "truth_str_reads.tsv"), "w") as t:
        for r in f:
            s, u, n = where[r.query_name]
            t.write(f"{r.query_name}\t{s}\t{u}\t{units_shown(r, s, u, n)}\n")


def write_reference(out, ref):
    """ref.fa (+ .fai) of contig chr1; returns the BAM header over it."""
    fa = os.path.join(out, "ref.fa")
    with open(fa, "w") as f:
        f.write(">chr1\n")
        for i in range(0, len(ref), 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(fa)
    return {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chr1", "LN": len(ref)}],
            "RG": [{"ID": "g", "SM": "s", "LB": "l"}]}


def noisy_read(rng, bases):
    """Qualities 10 to 40 and sequencing errors drawn from them."""
    seq = list(bases)
    quals = [int(q) for q in rng.integers(10, 41, len(seq))]
    for j, q in enumerate(quals):
        if rng.random() < 10 ** (-q / 10):
            seq[j] = BASES[(BASES.index(seq[j]) + int(rng.integers(1, 4))) % 4]
    return "".join(seq), quals


def sim_record(name, flag, pos, cigar, seq, quals, tags, mate=None):
    """A MAPQ-60 record on the first contig; tags (pairs) in order, then RG;
    mate: (mate position, template length) on the same contig."""
    r = pysam.AlignedSegment()
    r.query_name = name
    r.flag = flag
    r.reference_id = 0
    r.reference_start = pos
    r.mapping_quality = 60
    r.cigarstring = cigar
    r.query_sequence = seq
    r.query_qualities = quals
    if mate is not None:
        r.next_reference_id = 0
        r.next_reference_start, r.template_length = mate
    for key, value in tags:
        r.set_tag(key, value)
    r.set_tag("RG", "g")
    return r


def distinct_barcodes(rng, n, dist=3):
    """n random 8-mers at least dist substitutions apart."""
    barcodes = []
    while len(barcodes) < n:
        b = rand_seq(rng, 8)
        if all(hamming(b, o) >= dist for o in barcodes):
            barcodes.append(b)
    return barcodes


def read_barcode(rng, bc, n, i):
    """The barcode read i of a family of n carries: in families of three or
    more, later reads have a 1-base error with probability 1/8."""
    if n >= 3 and i > 0 and rng.random() < 0.125:
        j = int(rng.integers(0, 8))
        return bc[:j] + "ACGT".replace(bc[j], "")[int(rng.integers(0, 3))] + bc[j + 1:]
    return bc


def write_molecules(out, header, records, bam_name, truth, truth_name):
    """The records sorted and indexed as bam_name, and the truth lines (name,
    molecule, true barcode, barcode read) as truth_name."""
    records.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
    bam = os.path.join(out, bam_name)
    with pysam.AlignmentFile(bam, "wb", header=header) as o:
        for r in records:
            o.write(r)
    pysam.index(bam)
    with open(os.path.join(out, truth_name), "w") as t:
        for name, m, bc, umi in truth:
            t.write(f"{name}\t{m}\t{bc}\t{umi}\n")


def barcoded_molecules(rng, out, k, duplex, mates=False):
    clusters = (k + 3) // 4
    ref_len = 300 * clusters + 400
    ref = rand_seq(rng, ref_len)
    header = write_reference(out, ref)
    records, truth = [], []
    mid = 0
    for c in range(clusters):
        pos = 200 + 300 * c
        frag_len = (120 if c % 2 == 0 else 200) if mates else 80
        barcodes = distinct_barcodes(rng, min(4, k - mid))
        for bc in barcodes:
            n = int(rng.integers(1, 31))
            # Duplex: a PCR error on strand 1 only, carried by all its reads.
            pcr = int(rng.integers(10, 70))
            for i in range(n):
                strand1 = duplex and n > 1 and i % 3 != 0
                frag = list(ref[pos:pos + frag_len])
                if strand1:
                    frag[pcr] = BASES[(BASES.index(frag[pcr]) + 1) % 4]
                if mates:
                    left = noisy_read(rng, frag[:80])
                    right = noisy_read(rng, frag[frag_len - 80:])
                else:
                    seq, quals = noisy_read(rng, frag)
                umi = read_barcode(rng, bc, n, i)
                if duplex:
                    umi += "-" + ("1" if strand1 else "0")
                name = f"m{mid}_r{i}"
                if mates:
                    rpos = pos + frag_len - 80
                    left_mate = 0x80 if strand1 else 0x40
                    for (seq, quals), at, other, flag in ((left, pos, rpos, 0x1 | 0x2 | 0x20 | left_mate),
                                                          (right, rpos, pos, 0x1 | 0x2 | 0x10 | (0xC0 ^ left_mate))):
                        records.append(sim_record(name, flag, at, "80M", seq, quals, [("RX", umi), ("MC", "80M")],
                                                  (other, frag_len if at == pos else -frag_len)))
                else:
                    flag = 0x1 | 0x40 if duplex else 0
                    records.append(sim_record(name, flag, pos, "80M", seq, quals, [("RX", umi)],
                                              (ref_len - 100, 0) if duplex else None))
                truth.append((name, mid, bc, umi))
            mid += 1
    write_molecules(out, header, records, "molecules.bam", truth, "truth_molecules.tsv")


FAR_CLIP = 6  # bases an aligner might clip off a far pair's mate (--far-clipped)


SPLICE_AT = 40  # aligned bases of a spliced mate before its intron (--spliced)


def pair_molecules(rng, out, k, duplex, clipped=False, far_clipped=False, spliced=False):
    """Read-pair molecules in clusters of two at one fragment (see --pair-molecules)."""
    clusters = (k + 1) // 2
    ref_len = 250 * clusters + 4000 + (6000 if spliced else 0)
    ref = rand_seq(rng, ref_len)
    header = write_reference(out, ref)
    records, truth = [], []
    mid = 0
    rlen = 100
    for c in range(clusters):
        start = 300 + 250 * c
        # One cluster in four is a far pair (mates at least 600 apart).
        if c % 4 == 3:
            length = int(rng.integers(1500, 3000))
        else:
            length = int(rng.integers(150, 690))
        # --clipped: one cluster in four spans 1000 bases with its clips,
        # mates 550 apart (near): a pair aligned at both fragment ends with
        # the second mate's 350 trailing bases clipped, or one with the first
        # mate's 350 leading bases clipped, aligned 350 in.
        long_clips = clipped and c % 4 == 1
        if long_clips:
            length = 1000
        intron = int(rng.integers(2000, 6001)) if spliced and c % 2 == 0 else 0
        barcodes = distinct_barcodes(rng, min(2, k - mid))
        for bc in barcodes:
            n = int(rng.integers(1, 9))
            for i in range(n):
                strand = 0 if not duplex or n == 1 or i % 3 == 0 else 1
                umi = read_barcode(rng, bc, n, i)
                if duplex:
                    umi += "-" + str(strand)
                name = f"p{mid}_r{i}"
                # Strand 0: the first mate forward at the fragment start;
                # strand 1: the second mate there, the first reverse at the end.
                # (aligned start, leading clip, trailing clip) of the left
                # and the right mate
                spans = ((start, 0, 0), (start + length - rlen, 0, 0))
                if long_clips:
                    spans = ((start, 0, 0), (start + 550, 0, 350)) if i % 2 == 0 else \
                        ((start + 350, 350, 0), (start + 900, 0, 0))
                # --far-clipped: the first pair of a far family has its
                # right mate's first FAR_CLIP bases soft-clipped (5' end kept).
                shift = FAR_CLIP if far_clipped and c % 4 == 3 and i == 0 else 0
                for mate in (1, 2):
                    left = (mate == 1) == (strand == 0)
                    pos, lead, trail = spans[0] if left else spans[1]
                    other = spans[1] if left else spans[0]
                    bases = ref[pos - lead:pos + rlen + trail]
                    if intron and not left:
                        bases = ref[pos:pos + SPLICE_AT] + ref[pos + SPLICE_AT + intron:pos + rlen + intron]
                    seq, quals = noisy_read(rng, bases)
                    flag = 0x1 | 0x2 | (0x40 if mate == 1 else 0x80) | (0x20 if left else 0x10)
                    cigar = (f"{lead}S" if lead else "") + f"{rlen}M" + (f"{trail}S" if trail else "")
                    if intron and not left:
                        cigar = f"{SPLICE_AT}M{intron}N{rlen - SPLICE_AT}M"
                    aligned = pos
                    if shift and not left:
                        aligned = pos + shift
                        cigar = f"{shift}S{rlen - shift}M"
                    tlen = spans[1][0] + rlen + intron - spans[0][0]
                    records.append(sim_record(name, flag, aligned, cigar, seq, quals, [("RX", umi)],
                                              (other[0] + (shift if left else 0), tlen if left else -tlen)))
                truth.append((name, mid, bc, umi))
            mid += 1
    write_molecules(out, header, records, "pairs.bam", truth, "truth_pair_molecules.tsv")


def deep_target(rng, out, k, mu1, duplex=False, duplex_rate=0.0):
    ref_len, lo, hi, rlen = 2600, 300, 2300, 100
    ref = rand_seq(rng, ref_len)
    header = write_reference(out, ref)
    refcodes = np.array([BASES.index(c) for c in ref])
    records = []
    umis = set()
    mid = 0
    for size in range(2, 9):
        # P(k shared errors) for k = 1..size, then none.
        p = np.array([(size + 1 - j) * mu1 * 0.5 ** (j - 1) for j in range(1, size + 1)])
        cum = np.cumsum(p)
        for _ in range(k):
            umi = rand_seq(rng, 10)
            while umi in umis:
                umi = rand_seq(rng, 10)
            umis.add(umi)
            flen = int(rng.integers(200, 401))
            start = int(rng.integers(lo, hi - flen + 1))
            for mate in (1, 2):
                pos = start if mate == 1 else start + flen - rlen
                seqs = np.tile(refcodes[pos:pos + rlen], (size, 1))
                u = rng.random(rlen)
                shared = np.searchsorted(cum, u, side="right") + 1  # > size: none
                for col in np.nonzero(shared <= size)[0]:
                    rows = rng.choice(size, int(shared[col]), replace=False)
                    seqs[rows, col] = (seqs[rows, col] + int(rng.integers(1, 4))) % 4
                strand = [0 if i < (size + 1) // 2 else 1 for i in range(size)]
                if duplex:
                    rows = [i for i in range(size) if strand[i]]
                    for col in np.nonzero(rng.random(rlen) < duplex_rate)[0]:
                        seqs[rows, col] = (seqs[rows, col] + int(rng.integers(1, 4))) % 4
                quals = rng.integers(32, 37, (size, rlen))
                errs = rng.random((size, rlen)) < 10.0 ** (-quals / 10.0)
                seqs = np.where(errs, (seqs + rng.integers(1, 4, (size, rlen))) % 4, seqs)
                # Each row's letters and quality characters at once: a join
                # per base, a record object per read cost most of the run.
                letters = BASE_BYTES[seqs]
                chars = (quals + 33).astype(np.uint8)
                mate_pos, tlen = (start + flen - rlen, flen) if mate == 1 else (start, -flen)
                for i in range(size):
                    first = (mate == 1) != (duplex and strand[i] == 1)
                    flag = 0x1 | 0x2 | (0x40 if first else 0x80) | (0x20 if mate == 1 else 0x10)
                    name = f"d{mid}_p{i}"
                    records.append((pos, name, flag, "%s\t%d\tchr1\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\tRX:Z:%s\tRG:Z:g\n" % (
                        name, flag, pos + 1, rlen, mate_pos + 1, tlen, letters[i].tobytes().decode(),
                        chars[i].tobytes().decode(), f"{umi}-{strand[i]}" if duplex else umi)))
            mid += 1
    records.sort(key=lambda r: r[:3])
    write_sam_as_bam(os.path.join(out, "deep.bam"), header, (r[3] for r in records))


def write_sam_as_bam(bam, header, lines):
    """bam (and its index) from SAM record lines in their order, through
    pysam's own samtools: the bytes its writer gives for the same records, at
    a fraction of a record object's cost."""
    sam = bam[:-4] + ".sam"
    with open(sam, "w") as f:
        f.write(str(pysam.AlignmentHeader.from_dict(header)))
        f.writelines(lines)
    pysam.view("--no-PG", "-b", "-o", bam, sam, catch_stdout=False)
    os.remove(sam)
    pysam.index(bam)


def flat_families(rng, out, k, amp, stutter, decay, duplex):
    ref = list(rand_seq(rng, 100 * k + 200))
    if stutter > 0:
        for fid in range(k):
            hp = 100 + 100 * fid + 26
            base = BASES[int(rng.integers(0, 4))]
            others = [b for b in BASES if b != base]
            ref[hp:hp + 8] = base * 8
            # Flanks that do not continue the run.
            ref[hp - 1] = others[int(rng.integers(0, 3))]
            ref[hp + 8] = others[int(rng.integers(0, 3))]
    ref = "".join(ref)
    header = write_reference(out, ref)
    lengths = np.array([1.0, decay, decay * decay])
    lengths /= lengths.sum()
    records, truth = [], []
    for fid in range(k):
        start = 100 + 100 * fid
        size = int(rng.integers(2, 7))
        umi = rand_seq(rng, 10) + (("-1" if fid % 2 == 0 else "-2") if duplex else "")
        reverse = rng.random() < 0.5
        planted = []
        for i in range(size):
            seq = list(ref[start:start + 60])
            cig = "60M"
            shift = 0
            if stutter > 0 and rng.random() < stutter:
                n = int(rng.choice(3, p=lengths)) + 1
                hp = 26
                if rng.random() < 0.5:
                    seq = seq[:hp] + [seq[hp]] * n + seq[hp:]
                    seq = seq[:60 + n]
                    cig = f"{hp}M{n}I{60 - hp}M"
                    shift = n
                else:
                    seq = seq[:hp] + seq[hp + n:] + list(ref[start + 60:start + 60 + n])
                    cig = f"{hp}M{n}D{60 - hp}M"
                    shift = -n
            for j in range(len(seq)):
                if rng.random() < amp:
                    seq[j] = BASES[(BASES.index(seq[j]) + int(rng.integers(1, 4))) % 4]
                if rng.random() < 1e-3:
                    seq[j] = BASES[(BASES.index(seq[j]) + int(rng.integers(1, 4))) % 4]
            records.append(sim_record(f"t{fid}_r{i}", 16 if reverse else 0, start, cig, "".join(seq), [30] * len(seq),
                                      [("RX", umi), ("MI", str(fid))]))
            planted.append("%+d" % shift if shift else "0")
        truth.append(f"{fid}\t{size}\t{umi}\t{','.join(planted)}\n")
    records.sort(key=lambda r: (r.reference_start, r.query_name))
    bam = os.path.join(out, "families.bam")
    with pysam.AlignmentFile(bam, "wb", header=header) as o:
        for r in records:
            o.write(r)
    pysam.index(bam)
    with open(os.path.join(out, "truth_flat.tsv"), "w") as t:
        t.write("".join(truth))


def panel_read(rng, mol, fs, a, b, pcr):
    """Bases, qualities and CIGAR of a read over reference [a, b) of a
    molecule whose bases mol start at fs; pcr: (offset, base) substitutions."""
    seq = list(mol[a - fs:b - fs])
    for off, base in pcr:
        if a - fs <= off < b - fs:
            seq[off - (a - fs)] = base
    n = len(seq)
    quals = rng.integers(20, 41, n)
    low = rng.random(n) < 0.05
    quals[low] = rng.integers(2, 16, int(low.sum()))
    errs = rng.random(n) < 10.0 ** (-quals / 10.0)
    for j in np.nonzero(errs)[0]:
        seq[j] = BASES[(BASES.index(seq[j]) + int(rng.integers(1, 4))) % 4]
    quals = quals.tolist()
    cigar = f"{n}M"
    if rng.random() < 1 / 30:
        runs = [i for i in range(5, n - 8) if seq[i] != seq[i - 1] and seq[i] == seq[i + 1] == seq[i + 2]]
        if runs:
            r0 = runs[int(rng.integers(0, len(runs)))]
            if rng.random() < 0.5:  # deletion, left-aligned in the run
                del seq[r0]
                del quals[r0]
                cigar = f"{r0}M1D{n - r0 - 1}M"
            else:
                seq.insert(r0, seq[r0])
                quals.insert(r0, quals[r0])
                cigar = f"{r0}M1I{n - r0}M"
    return "".join(seq), quals, cigar


def panel(rng, out, k, per_site, duplex_frac, tag, hot):
    rl = 100
    sizes = np.arange(1, 31)
    weights = sizes ** -1.3
    weights /= weights.sum()
    sites = []
    left = k
    while left > 0:
        n = min(left, int(rng.integers(1, per_site + 1)))
        sites.append(n)
        left -= n
    ref_len = 50 * len(sites) + 10000
    # The first hot sites one base apart: a target deep enough to train on.
    hot = min(hot, len(sites))
    ref = rand_seq(rng, ref_len)
    header = write_reference(out, ref)
    suffix = duplex_frac > 0
    records, truth = [], []
    fq1 = open(os.path.join(out, "reads_1.fq"), "w")
    fq2 = open(os.path.join(out, "reads_2.fq"), "w")
    fqf = open(os.path.join(out, "fragments.fq"), "w")

    def fastq(f, name, seq, quals, reverse, umi):
        if reverse:
            seq, quals = revcomp(seq), quals[::-1]
        f.write("@%s %s:Z:%s\n%s\n+\n%s\n" % (name, tag, umi, seq, bytes(quals).translate(PHRED33).decode()))

    def record(name, flag, pos, seq, quals, cigar, mpos, tlen, umi):
        records.append(sim_record(name, flag, pos, cigar, seq, quals, [(tag, umi)], (mpos, tlen) if flag & 1 else None))

    mid = 0
    for si, n in enumerate(sites):
        s = 500 + si if si < hot else 500 + 50 * si + int(rng.integers(0, 20))
        kind = ["overlap", "separate", "far", "fragment"][int(rng.choice(4, p=[0.35, 0.3, 0.15, 0.2]))]
        if kind == "overlap":
            flen = int(rng.integers(110, 191))
        elif kind == "separate":
            flen = int(rng.integers(220, 451))
        elif kind == "far":
            flen = int(rng.integers(2500, 9001))
        else:
            flen = rl
        for bc in distinct_barcodes(rng, n, 4):
            size = int(rng.choice(sizes, p=weights))
            duplex = kind != "fragment" and size >= 2 and rng.random() < duplex_frac
            mol = ref[s:s + flen]
            strands = [0] * size
            if duplex:
                strands = [int(x) for x in rng.integers(0, 2, size)]
                strands[0], strands[1] = 0, 1
            pcr = []
            if size >= 2 and rng.random() < 0.5:
                off = int(rng.integers(0, flen))
                pcr.append((off, int(rng.integers(1, max(2, (size + 1) // 2)))))
            strand_pcr = (int(rng.integers(0, flen)), BASES[int(rng.integers(0, 4))])
            reverse = rng.random() < 0.5  # the strand a fragment's reads show
            for i in range(size):
                subs = [(o, BASES[(BASES.index(mol[o]) + 1) % 4]) for o, m in pcr if i < m]
                if strands[i] == 1 and strand_pcr[1] != mol[strand_pcr[0]]:
                    subs.append(strand_pcr)
                umi = "".join(BASES[(BASES.index(c) + int(rng.integers(1, 4))) % 4] if rng.random() < 0.01 else c
                              for c in bc)
                if suffix:
                    umi += "-%d" % strands[i]
                name = f"m{mid}_r{i}"
                if kind == "fragment":
                    seq, quals, cig = panel_read(rng, mol, s, s, s + rl, subs)
                    record(name, 0x10 if reverse else 0, s, seq, quals, cig, 0, 0, umi)
                    fastq(fqf, name, seq, quals, reverse, umi)
                else:
                    lo = (s, s + min(rl, flen))
                    hi = (s + flen - min(rl, flen), s + flen)
                    sa, qa, ca = panel_read(rng, mol, s, lo[0], lo[1], subs)
                    sb, qb, cb = panel_read(rng, mol, s, hi[0], hi[1], subs)
                    proper = 0x2 if kind != "far" else 0
                    # Strand 1: the left read is the second mate.
                    left_first = strands[i] == 0
                    fl = 0x1 | proper | 0x20 | (0x40 if left_first else 0x80)
                    fr = 0x1 | proper | 0x10 | (0x80 if left_first else 0x40)
                    record(name, fl, lo[0], sa, qa, ca, hi[0], flen, umi)
                    record(name, fr, hi[0], sb, qb, cb, lo[0], -flen, umi)
                    first, second = ((sa, qa, False), (sb, qb, True)) if left_first else \
                        ((sb, qb, True), (sa, qa, False))
                    fastq(fq1, name, *first, umi)
                    fastq(fq2, name, *second, umi)
                truth.append((name, mid, bc, umi, size, int(duplex)))
            mid += 1
    for f in (fq1, fq2, fqf):
        f.close()
    records.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
    bam = os.path.join(out, "panel.bam")
    with pysam.AlignmentFile(bam, "wb", header=header) as o:
        for r in records:
            o.write(r)
    pysam.index(bam)
    with open(os.path.join(out, "truth_molecules.tsv"), "w") as t:
        for row in truth:
            t.write("\t".join(map(str, row)) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--families", type=int, default=30)
    ap.add_argument("--pairs", type=int, default=0)
    ap.add_argument("--barcodes", type=int, default=0)
    ap.add_argument("--barcode-len", type=int, default=12)
    ap.add_argument("--suffix", action="store_true")
    ap.add_argument("--unique-nearest", action="store_true")
    ap.add_argument("--indel-pairs", type=int, default=0)
    ap.add_argument("--str-families", type=int, default=0)
    ap.add_argument("--molecules", type=int, default=0)
    ap.add_argument("--duplex", action="store_true")
    ap.add_argument("--mates", action="store_true")
    ap.add_argument("--pair-molecules", type=int, default=0)
    ap.add_argument("--clipped", action="store_true")
    ap.add_argument("--far-clipped", action="store_true")
    ap.add_argument("--spliced", action="store_true")
    ap.add_argument("--deep-target", type=int, default=0)
    ap.add_argument("--mu1", type=float, default=1e-3)
    ap.add_argument("--duplex-rate", type=float, default=0.01)
    ap.add_argument("--stutter-down", type=float, default=0.06)
    ap.add_argument("--stutter-up", type=float, default=0.02)
    ap.add_argument("--flat-families", type=int, default=0)
    ap.add_argument("--amp-error", type=float, default=2e-3)
    ap.add_argument("--hp-stutter", type=float, default=0.0)
    ap.add_argument("--hp-decay", type=float, default=0.2)
    ap.add_argument("--panel", type=int, default=0)
    ap.add_argument("--per-site", type=int, default=3)
    ap.add_argument("--duplex-frac", type=float, default=1 / 3)
    ap.add_argument("--tag", default="RX")
    ap.add_argument("--hot", type=int, default=0)
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out, exist_ok=True)
    if args.flat_families:
        flat_families(rng, args.out, args.flat_families, args.amp_error, args.hp_stutter, args.hp_decay,
                      args.duplex)
        return
    if args.str_families:
        str_families(rng, args.out, args.str_families, args.stutter_down, args.stutter_up)
        return
    if args.indel_pairs:
        indel_pair_families(rng, args.out, args.indel_pairs)
        return
    if args.molecules:
        barcoded_molecules(rng, args.out, args.molecules, args.duplex, args.mates)
        return
    if args.panel:
        panel(rng, args.out, args.panel, args.per_site, args.duplex_frac, args.tag, args.hot)
        return
    if args.pair_molecules:
        pair_molecules(rng, args.out, args.pair_molecules, args.duplex, args.clipped, args.far_clipped,
                       args.spliced)
        return
    if args.deep_target:
        deep_target(rng, args.out, args.deep_target, args.mu1, args.duplex, args.duplex_rate)
        return
    if args.barcodes:
        with open(os.path.join(args.out, "barcodes.tsv"), "w") as f:
            for bc, cnt in barcode_cluster(rng, args.barcodes, args.barcode_len, args.suffix,
                                           args.unique_nearest):
                f.write("%s %d\n" % (bc, cnt))
        return
    ref_len = 200 * args.families + 600 * args.pairs + 400
    ref = rand_seq(rng, ref_len)
    header = write_reference(args.out, ref)
    records = []
    families = []
    for fid in range(args.families):
        fam = Family(rng, ref, fid, 200 + 200 * fid)
        families.append(fam)
        clipped = int(rng.integers(0, fam.n_reads))
        clip_side = ["lead", "trail"][int(rng.integers(0, 2))]
        for i in range(fam.n_reads):
            a = fam.start + int(rng.integers(3, 8))
            b = fam.end - int(rng.integers(3, 8))
            if i == 0:
                a = fam.start  # reaches past the others on the left
            if i == fam.n_reads - 1:
                b = fam.end  # and on the right
            seq, cig, pos, quals = make_read(rng, ref, fam, i, a, b, clip_side if i == clipped else None)
            flag = 16 if rng.random() < 0.5 else 0
            records.append(sim_record(f"f{fid}_r{i}", flag, pos, cig, seq, quals, [("RX", fam.umi), ("MI", str(fid))]))
    pair_base = 200 + 200 * args.families
    for pid in range(args.pairs):
        records.extend(make_pair_family(rng, ref, pid, pair_base + 600 * pid))
    records.sort(key=lambda r: (r.reference_start, r.query_name, r.flag))
    bam = os.path.join(args.out, "families.bam")
    with pysam.AlignmentFile(bam, "wb", header=header) as out:
        for r in records:
            out.write(r)
    pysam.index(bam)

    by_family = {}
    mates = {}
    with open(os.path.join(args.out, "truth_reads.tsv"), "w") as t:
        for r in records:
            ct = r.cigartuples
            lead = ct[0][1] if ct[0][0] == 4 else 0
            trail = ct[-1][1] if ct[-1][0] == 4 else 0
            five = r.reference_end - 1 + trail if r.is_reverse else r.reference_start - lead
            mate = 1 if r.is_read1 else 2 if r.is_read2 else 0
            t.write(f"{r.query_name}\t{mate}\t{r.get_tag('MI')}\t{five}\t{lead}\t{trail}\n")
            if mate:
                mates.setdefault(r.query_name, {})[mate] = r
            else:
                by_family.setdefault(r.get_tag("MI"), []).append(r)
    with open(os.path.join(args.out, "truth_pairs.tsv"), "w") as t:
        for name, m in sorted(mates.items()):
            a, b = m[1], m[2]
            overlap = a.reference_id == b.reference_id and a.reference_end > b.reference_start and \
                a.reference_start < b.reference_end
            opposite = overlap and a.is_reverse != b.is_reverse
            t.write(f"{name}\t{int(overlap)}\t{int(opposite)}\n")
    with open(os.path.join(args.out, "truth_families.tsv"), "w") as t:
        for fam in families:
            s, e, cig = consensus(by_family[str(fam.fid)])
            t.write(f"{fam.fid}\t{s}\t{e}\t{cig}\t{fam.kind}\n")


if __name__ == "__main__":
    main()
