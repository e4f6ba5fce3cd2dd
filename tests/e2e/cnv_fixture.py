"""Small, seeded BAM fixtures of the copy-number tests (pysam).

The building blocks are meant to be reused and extended by every
copy-number test:

  reference(path, contigs, seed)        FASTA + .fai of random bases
  Aln(...)                              one alignment: contig, start, CIGAR,
                                        flag, read group, name
  write_bam(path, contigs, groups, alns) coordinate-sorted, indexed BAM;
                                        groups: [(ID, SM or None)]
  write_bed(path, targets)              BED lines contig, start, end[, name]
  simulate(rng, contigs, targets, ...)  reads of one sample: a depth per
                                        target scaled by a copy ratio,
                                        plus off-target reads, a few
                                        duplicates, QC failures and
                                        secondary alignments

Two ready sets:

  counting_cases(out_dir)  hand-placed reads for the counting rules
      (adjacent targets, a read ending at a target start, reads crossing
      a shard edge, duplicates, three read groups of one sample, a target
      padded past its contig end, a target on a contig the reference
      lacks).
  cohort(out_dir, samples, seed)  one BAM per sample over shared
      exome-like targets, for counts against samtools bedcov and, later,
      panels of normals and calls (copy ratios per sample and target).
  normals_coverage(path, ...)  a coverage file of many normals (numpy,
      seeded) for panels of normals: a shared per-target bias times
      Poisson noise, zero and low-median targets and one all-low sample.
  calling_cohort(out_dir, ...)  the same model, larger: 30 normals and three
      cases over 1,500 targets on four contigs, the cases with planted gains
      (copy ratio 1.5 and 2) and losses (0.5) of 20 to 60 targets, one at a
      contig end, and the truth BED the scorer (cnv_score.py) reads.
  art_cohort(out_dir, ...)  the same road from reads: normals and a case
      with a gain and a loss simulated with art_illumina over 300 kb and
      aligned with bwa mem.
  capture_panel(out_dir, ...)  one case over a capture panel of about
      1,000 targets on two contigs, each target captured at its own depth
      of 30 to 100 reads, with PANEL_EVENTS planted (copy ratios 1.5, 2
      and 0.5, 27 to 57 targets each), and the truth BED of calling_cohort.

Run as a script it writes both into a folder:

    cnv_fixture.py OUT_DIR [SAMPLES]
"""
import os
import random
import subprocess
import sys
from collections import namedtuple

import pysam

READ_LEN = 100

# One alignment. cigar as text ("100M", "40M20D60M"); rg: read-group ID;
# seq_len 0 writes a record without bases.
Aln = namedtuple("Aln", "name contig start cigar flag rg mapq seq_len tlen")
Aln.__new__.__defaults__ = (0, "rg1", 60, None, 0)


# A draw of choice("ACGT") is the top three bits of a generator word, drawn
# again at 4 or more: the base of each top byte, the redrawn ones dropped.
_BASE_OF_TOP = bytes(b"ACGT"[v >> 5] for v in range(128)) + bytes(128)
_REDRAWN = bytes(range(128, 256))


def _bases(rng, length):
    """length bases as `rng.choice("ACGT")` draws them one at a time (a word
    of the generator per draw), drawn a block of words at a time."""
    out = []
    while length:
        words = rng.getrandbits(32 * length).to_bytes(4 * length, "little")
        drawn = words[3::4].translate(_BASE_OF_TOP, _REDRAWN)
        out.append(drawn.decode())
        length -= len(drawn)
    return "".join(out)


def reference(path, contigs, seed=1):
    """Writes a FASTA (one line per contig) and its .fai; contigs: [(name,
    length)]. Returns {name: sequence}."""
    rng = random.Random(seed)
    seqs = {}
    with open(path, "w") as f, open(path + ".fai", "w") as fai:
        offset = 0
        for name, length in contigs:
            seq = _bases(rng, length)
            seqs[name] = seq
            header = ">%s\n" % name
            f.write(header + seq + "\n")
            offset += len(header)
            fai.write("%s\t%d\t%d\t%d\t%d\n" % (name, length, offset, length, length + 1))
            offset += length + 1
    return seqs


_QUERY_LEN = {}


def _query_len(cigar):
    if cigar not in _QUERY_LEN:
        cig = pysam.AlignedSegment()
        cig.cigarstring = cigar
        _QUERY_LEN[cigar] = cig.infer_query_length()
    return _QUERY_LEN[cigar]


def write_bam(path, contigs, groups, alns):
    """A sorted, indexed BAM at path. contigs: [(name, length)] for the
    header; groups: [(ID, SM or None)]; alns: Aln records (any order)."""
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": l} for n, l in contigs],
              "RG": [dict([("ID", i)] + ([("SM", s)] if s else [])) for i, s in groups]}
    # The records as SAM text, which samtools sort reads into the file at
    # path: the same records as a pysam record each, in a fraction of the time.
    lines = [str(pysam.AlignmentHeader.from_dict(header))]
    for a in alns:
        n = _query_len(a.cigar) if a.seq_len is None else a.seq_len
        lines.append("%s\t%d\t%s\t%d\t%d\t%s\t*\t0\t%d\t%s\t%s\tRG:Z:%s\n" % (
            a.name, a.flag, a.contig or "*", a.start + 1, a.mapq, a.cigar or "*", a.tlen,
            "A" * n if n else "*", "I" * n if n else "*", a.rg))
    unsorted = path + ".unsorted.sam"
    with open(unsorted, "w") as f:
        f.write("".join(lines))
    pysam.sort("-o", path, unsorted)
    os.remove(unsorted)
    pysam.index(path)
    return path


def write_bed(path, targets):
    """targets: (contig, start, end) or (contig, start, end, name)."""
    with open(path, "w") as f:
        for t in targets:
            f.write("\t".join(str(x) for x in t) + "\n")
    return path


def simulate(rng, sample, contigs, targets, depth=30, ratios=None, off_target=200, rg="rg1"):
    """Alignments of one sample: about depth reads per target (times the
    copy ratio of the target's name in ratios, default 1) placed to overlap
    it, off_target reads anywhere, and about 2 % duplicates, 1 % QC
    failures and 1 % secondary alignments among them; some reads carry a
    deletion. Names are unique within the sample."""
    ratios = ratios or {}
    lengths = dict(contigs)
    alns = []

    def add(contig, start):
        start = max(0, min(start, lengths[contig] - READ_LEN - 20))
        roll = rng.random()
        flag = 0x400 if roll < 0.02 else 0x200 if roll < 0.03 else 0x100 if roll < 0.04 else 0
        flag |= 0x10 if rng.random() < 0.5 else 0
        cigar = "%dM" % READ_LEN if rng.random() < 0.9 else "50M%dD50M" % rng.randint(1, 20)
        alns.append(Aln("%s_%d" % (sample, len(alns)), contig, start, cigar, flag, rg))

    for t in targets:
        contig, s, e = t[0], t[1], t[2]
        if contig not in lengths:
            continue
        n = int(round(depth * ratios.get(t[3] if len(t) > 3 else None, 1.0)))
        for _ in range(n):
            add(contig, rng.randint(s - READ_LEN + 1, e - 1))
    for _ in range(off_target):
        contig, length = rng.choice(contigs)
        add(contig, rng.randint(0, length - 1))
    return alns


# The hand-placed counting fixture: contig chr1 of 20 kb, chr2 of 5 kb.
CASE_CONTIGS = [("chr1", 20000), ("chr2", 5000)]
CASE_TARGETS = [
    ("chr1", 1000, 1100, "adjA"), ("chr1", 1100, 1200, "adjB"),  # adjacent
    ("chr1", 3000, 3100, "touch"),                                 # a read ends at its start
    ("chr1", 9950, 10100, "edge"),                                 # across a shard edge at 10000
    ("chr1", 10300, 10400, "beyond"),                              # wholly in the next shard
    ("chr1", 12000, 12100, "dup"),                                 # duplicates only
    ("chr1", 14000, 14100, "groups"),                              # three read groups, one sample
    ("chr2", 4900, 4990, "tail"),                                  # padded past the contig end
]


def counting_cases(out_dir):
    """Writes ref.fa, targets.bed and cases.bam (read groups s1a, s1b, s1c
    of sample S1, s2 of S2). The driver runs it with
    --target_padding 0 --target_min_split -1, except for "tail". Returns
    the expected counts {target: {sample: n}} at that setting with the
    default read flag mask."""
    os.makedirs(out_dir, exist_ok=True)
    reference(os.path.join(out_dir, "ref.fa"), CASE_CONTIGS)
    write_bed(os.path.join(out_dir, "targets.bed"), CASE_TARGETS)
    A = Aln
    alns = [
        A("both", "chr1", 1050, "100M", rg="s1a"),           # adjA and adjB
        A("onlyB", "chr1", 1150, "100M", rg="s2"),           # adjB
        A("ends_at", "chr1", 2900, "100M", rg="s1a"),        # [2900, 3000): touches "touch"
        A("ends_after", "chr1", 2901, "100M", rg="s1a"),     # reaches 3000
        A("cross", "chr1", 9990, "20M200D80M", rg="s1a"),    # [9990, 10290): edge only
        A("cross_far", "chr1", 9995, "5M300D95M", rg="s2"),  # [9995, 10395): edge and beyond
        A("dup1", "chr1", 12010, "100M", flag=0x400, rg="s1a"),
        A("dup2", "chr1", 12020, "100M", flag=0x400, rg="s2"),
        A("qcfail", "chr1", 12030, "100M", flag=0x200, rg="s2"),
        A("unmapped_placed", "chr1", 12040, "100M", flag=0x4, rg="s2"),
        A("g1", "chr1", 14000, "100M", rg="s1a"),
        A("g2", "chr1", 14010, "100M", rg="s1b"),
        A("g3", "chr1", 14020, "100M", rg="s1c"),
        A("tail_read", "chr2", 4850, "100M", rg="s2"),
    ]
    groups = [("s1a", "S1"), ("s1b", "S1"), ("s1c", "S1"), ("s2", "S2")]
    write_bam(os.path.join(out_dir, "cases.bam"), CASE_CONTIGS, groups, alns)
    expect = {t[3]: {"S1": 0, "S2": 0} for t in CASE_TARGETS if t[0] != "chrX"}
    expect["adjA"]["S1"] = 1
    expect["adjB"].update(S1=1, S2=1)
    expect["touch"]["S1"] = 1
    expect["edge"].update(S1=1, S2=1)
    expect["beyond"]["S2"] = 1
    expect["groups"]["S1"] = 3
    expect["tail"]["S2"] = 1
    return expect


def exome_targets(rng, contigs, count, length=(120, 300), gap=(300, 3000)):
    """count named targets spread over the contigs, sorted, not touching."""
    per = max(1, count // len(contigs))
    out = []
    for name, clen in contigs:
        pos = rng.randint(500, 1500)
        for _ in range(per):
            ln = rng.randint(*length)
            if pos + ln + 1000 > clen or len(out) == count:
                break
            out.append((name, pos, pos + ln, "T%d" % (len(out) + 1)))
            pos += ln + rng.randint(*gap)
    return out


def cohort(out_dir, samples=3, seed=7, contigs=(("chr1", 60000), ("chr2", 40000)), targets=40, depth=25):
    """ref.fa, targets.bed and one BAM per sample (S1.bam ...), each sample
    with its own read group; sample i > 0 has target T2 at copy ratio 1.5
    and T3 at 0.5. Returns (bam paths, targets)."""
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(seed)
    contigs = list(contigs)
    reference(os.path.join(out_dir, "ref.fa"), contigs, seed)
    tgts = exome_targets(rng, contigs, targets)
    write_bed(os.path.join(out_dir, "targets.bed"), tgts)
    bams = []
    for i in range(samples):
        name = "S%d" % (i + 1)
        ratios = {"T2": 1.5, "T3": 0.5} if i else {}
        alns = simulate(rng, name, contigs, tgts, depth=depth, ratios=ratios, rg="rg%d" % (i + 1))
        bams.append(write_bam(os.path.join(out_dir, name + ".bam"), contigs, [("rg%d" % (i + 1), name)], alns))
    return bams, tgts


def write_coverage(path, targets, samples, counts):
    """The read-count table: targets [(contig, start, end, name)], samples
    [name], counts[target][sample]."""
    with open(path, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("\t".join(["contig", "start", "stop", "name"] + list(samples)) + "\n")
        for t, row in zip(targets, counts):
            f.write("%s\t%d\t%d\t%s\t" % tuple(t) + "\t".join("%g" % v for v in row) + "\n")
    return path


def spread_targets(rng, contigs, per_contig):
    """per_contig named targets of 120 to 300 bases on each contig, 300 to
    3000 apart (rng: a numpy generator)."""
    targets = []
    for c in contigs:
        pos = 1000
        for _ in range(per_contig):
            length = int(rng.integers(120, 300))
            targets.append((c, pos, pos + length, "T%d" % (len(targets) + 1)))
            pos += length + int(rng.integers(300, 3000))
    return targets


def normals_coverage(path, samples=30, per_contig=200, contigs=("chr1", "chr2", "chr3"), seed=11):
    """Writes a coverage file of samples normals N01... over per_contig
    targets on each contig and returns (targets, sample names, counts as a
    numpy array). Every count is Poisson(depth x bias x sample factor x
    exp(c_s g_t)): a shared per-target bias, a depth per sample and a
    per-sample effect of a per-target covariate (so the panel has
    structure). Five targets have no coverage, about a tenth very little,
    and N30 (the last) is sequenced at 1 % depth, leaving it mostly
    zeros."""
    import numpy as np
    rng = np.random.default_rng(seed)
    targets = spread_targets(rng, contigs, per_contig)
    n_t = len(targets)
    names = ["N%02d" % (i + 1) for i in range(samples)]
    bias = rng.lognormal(0.0, 0.3, n_t)
    bias[rng.choice(n_t, n_t // 10, replace=False)] *= 0.05
    bias[[3, 250, 401, 402, 599 % n_t]] = 0.0
    covariate = rng.normal(0.0, 1.0, n_t)
    depth = rng.uniform(0.7, 1.3, samples) * 120
    depth[-1] *= 0.01
    effect = rng.normal(0.0, 0.15, samples)
    mean = depth[None, :] * bias[:, None] * np.exp(covariate[:, None] * effect[None, :])
    counts = rng.poisson(mean)
    write_coverage(path, targets, names, counts)
    return targets, names, counts


# Planted events of calling_cohort per case: (contig index, first target
# within the contig, number of targets, copy ratio); a first target of -1
# puts the event at the contig's end.
CALL_EVENTS = {
    "CASE1": [(0, 60, 30, 1.5), (1, 150, 20, 0.5), (3, -1, 60, 2.0)],
    "CASE2": [(0, 0, 25, 0.5), (2, 200, 40, 2.0), (3, 120, 20, 1.5)],
    "CASE3": [(1, 40, 60, 0.5), (2, 90, 35, 1.5), (3, 250, 20, 2.0)],
}


def calling_cohort(out_dir, normals=30, per_contig=375, contigs=("chr1", "chr2", "chr3", "chr4"), seed=23,
                   depth=400):
    """Coverage files of normals N01... (normals.tsv) and of the cases of
    CALL_EVENTS (CASE1.tsv ...), one sample each, over per_contig targets on
    each contig, and the truth BED (truth.bed): one line per target with
    contig, start, end, name and its state in every case
    ("CASE1:gain,CASE2:neutral,..."). Counts are Poisson(depth x sample
    factor x target bias x exp(c_s g_t) x copy ratio): the model of
    normals_coverage, with a twentieth of the targets at very low coverage.
    Returns (targets, {case: [(first, last, ratio)]} as target indices)."""
    import numpy as np
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(seed)
    targets = spread_targets(rng, contigs, per_contig)
    n_t = len(targets)
    bias = rng.lognormal(0.0, 0.3, n_t)
    bias[rng.choice(n_t, n_t // 20, replace=False)] *= 0.05
    covariate = rng.normal(0.0, 1.0, n_t)
    names = ["N%02d" % (i + 1) for i in range(normals)] + sorted(CALL_EVENTS)
    factor = rng.uniform(0.7, 1.3, len(names))
    effect = rng.normal(0.0, 0.15, len(names))
    ratios = np.ones((n_t, len(names)))
    events = {}
    for j, case in enumerate(names):
        for ci, first, count, ratio in CALL_EVENTS.get(case, []):
            base = ci * per_contig
            lo = base + (per_contig - count if first < 0 else first)
            ratios[lo:lo + count, j] = ratio
            events.setdefault(case, []).append((lo, lo + count - 1, ratio))
    mean = depth * factor[None, :] * bias[:, None] * np.exp(covariate[:, None] * effect[None, :]) * ratios
    counts = rng.poisson(mean)
    write_coverage(os.path.join(out_dir, "normals.tsv"), targets, names[:normals], counts[:, :normals])
    for j, case in enumerate(names[normals:], normals):
        write_coverage(os.path.join(out_dir, case + ".tsv"), targets, [case], counts[:, j:j + 1])
    with open(os.path.join(out_dir, "truth.bed"), "w") as f:
        for i, t in enumerate(targets):
            states = []
            for j, case in enumerate(names[normals:], normals):
                r = ratios[i, j]
                states.append("%s:%s" % (case, "gain" if r > 1 else "loss" if r < 1 else "neutral"))
            f.write("%s\t%d\t%d\t%s\t%s\n" % (t + (",".join(states),)))
    return targets, events


# Planted events of art_cohort's case: (first target, number, copy ratio).
ART_EVENTS = [(10, 14, 2.0), (52, 12, 0.5)]
# The share of simulated reads kept, on average.
KEEP = 0.6


def _art_reads(out_dir, prefix, seqs, regions, fold, seed):
    """Single-end 100-base reads (art_illumina, HiSeq 2500 profile) over
    regions [(contig, start, end)] at fold coverage; the FASTQ path."""
    fa = os.path.join(out_dir, prefix + ".regions.fa")
    with open(fa, "w") as f:
        for i, (c, s, e) in enumerate(regions):
            f.write(">%s_%d\n%s\n" % (c, i, seqs[c][s:e]))
    subprocess.run(["art_illumina", "-ss", "HS25", "-i", fa, "-l", str(READ_LEN), "-f", "%g" % fold,
                    "-o", os.path.join(out_dir, prefix), "-rs", str(seed), "-na", "-q"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(fa)
    return os.path.join(out_dir, prefix + ".fq")


def art_cohort(out_dir, normals=8, contigs=(("chr1", 160000), ("chr2", 140000)), targets=80, fold=60, seed=31):
    """Reads of exome-like captures simulated with art_illumina and aligned
    with bwa mem: ref.fa (indexed for bwa), targets.bed, one sorted and
    indexed BAM per sample (N1.bam ... and CASE.bam, read group = sample),
    and truth.bed in the layout of calling_cohort for the case. Every target
    is captured with 300 bases on each side at fold coverage times a
    per-sample factor; the case carries ART_EVENTS. Returns (normal BAMs,
    case BAM)."""
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(seed)
    contigs = list(contigs)
    ref = os.path.join(out_dir, "ref.fa")
    seqs = reference(ref, contigs, seed)
    tgts = exome_targets(rng, contigs, targets, gap=(2000, 3000))
    write_bed(os.path.join(out_dir, "targets.bed"), tgts)
    subprocess.run(["bwa", "index", ref], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ratio = [1.0] * len(tgts)
    for first, count, r in ART_EVENTS:
        for i in range(first, first + count):
            ratio[i] = r
    with open(os.path.join(out_dir, "truth.bed"), "w") as f:
        for t, r in zip(tgts, ratio):
            state = "gain" if r > 1 else "loss" if r < 1 else "neutral"
            f.write("%s\t%d\t%d\t%s\tCASE:%s\n" % (t + (state,)))
    bams = []
    names = ["N%d" % (i + 1) for i in range(normals)] + ["CASE"]
    for k, name in enumerate(names):
        depth = fold * rng.uniform(0.8, 1.2)
        fqs = []
        for level in sorted(set(ratio if name == "CASE" else [1.0])):
            regions = [(t[0], max(0, t[1] - 300), t[2] + 300) for t, r in zip(tgts, ratio)
                       if name != "CASE" or r == level]
            fqs.append(_art_reads(out_dir, "%s_%g" % (name, level), seqs, regions, depth * level, seed * 100 + k))
        sam = os.path.join(out_dir, name + ".sam")
        with open(sam, "w") as out:
            reads = os.path.join(out_dir, name + ".fq")
            # art places exactly fold x length / read length reads on each
            # region: thinning each read with a per-target capture
            # efficiency of the sample gives the counts their noise.
            efficiency = {}
            with open(reads, "w") as joined:
                for fq in fqs:
                    with open(fq) as part:
                        lines = part.read().splitlines(True)
                    for r in range(0, len(lines), 4):
                        region = lines[r][1:].split("-")[0]
                        if region not in efficiency:
                            efficiency[region] = min(1.0, KEEP * rng.lognormvariate(0.0, 0.1))
                        if rng.random() < efficiency[region]:
                            joined.writelines(lines[r:r + 4])
                    os.remove(fq)
            subprocess.run(["bwa", "mem", "-t", "2", "-R", "@RG\\tID:%s\\tSM:%s" % (name, name), ref, reads],
                           check=True, stdout=out, stderr=subprocess.DEVNULL)
            os.remove(reads)
        bam = os.path.join(out_dir, name + ".bam")
        pysam.sort("-l", "1", "-o", bam, sam)
        os.remove(sam)
        pysam.index(bam)
        bams.append(bam)
    return bams[:-1], bams[-1]


# Planted events of capture_panel's case: (contig index, first target
# within the contig, number of targets, copy ratio).
PANEL_CONTIGS = (("chr3", 1000000), ("chr4", 1000000))
PANEL_EVENTS = [(0, 40, 30, 1.5), (0, 120, 45, 0.5), (0, 220, 27, 2.0), (0, 300, 57, 0.5), (0, 420, 35, 1.5),
                (1, 60, 50, 2.0), (1, 200, 40, 0.5), (1, 330, 33, 1.5)]
# A second case of the same design: as many gains of each ratio and losses,
# none of them overlapping an event of the first case.
PANEL_EVENTS2 = [(0, 80, 35, 0.5), (0, 170, 30, 1.5), (0, 255, 35, 2.0), (0, 380, 28, 1.5), (1, 10, 40, 0.5),
                 (1, 130, 50, 1.5), (1, 260, 33, 0.5), (1, 400, 45, 2.0)]


def capture_panel(out_dir, per_contig=500, depth=(30, 100), seed=182, normals=0, second_case=False):
    """ref.fa, targets.bed, case.bam (read group and sample CASE) and
    truth.bed (the layout of calling_cohort, one case "CASE") of a capture
    panel: per_contig exome-like targets on each of PANEL_CONTIGS, every
    target captured at its own depth drawn uniformly from depth (the capture
    efficiency of a real panel varies that much from target to target) times
    the copy ratio of PANEL_EVENTS, plus a few off-target reads. With
    normals, also n1.bam ... (samples N1 ...) of the same design: each
    target at its own depth with Poisson-like noise, no event. With
    second_case, also case2.bam (sample CASE2) and truth2.bed: a case like
    the first with PANEL_EVENTS2, which share no target with PANEL_EVENTS.
    Returns (BAM path, targets, events as (first, last, ratio) target
    indices) of the first case."""
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(seed)
    contigs = list(PANEL_CONTIGS)
    reference(os.path.join(out_dir, "ref.fa"), contigs, seed)
    tgts = []
    for name, length in contigs:
        mine = exome_targets(rng, [(name, length)], per_contig)
        tgts += [(c, s, e, "T%d" % (len(tgts) + i + 1)) for i, (c, s, e, _) in enumerate(mine)]
    write_bed(os.path.join(out_dir, "targets.bed"), tgts)
    first_of = {}
    for i, t in enumerate(tgts):
        first_of.setdefault(t[0], i)

    def planted(plan, truth, case):
        """Each target's copy ratio under plan, written to truth, and the
        events as target indices."""
        ratio = [1.0] * len(tgts)
        events = []
        for ci, first, count, r in plan:
            lo = first_of[contigs[ci][0]] + first
            for i in range(lo, lo + count):
                ratio[i] = r
            events.append((lo, lo + count - 1, r))
        with open(os.path.join(out_dir, truth), "w") as f:
            for t, r in zip(tgts, ratio):
                state = "gain" if r > 1 else "loss" if r < 1 else "neutral"
                f.write("%s\t%d\t%d\t%s\t%s:%s\n" % (t + (case, state)))
        return ratio, events

    ratio, events = planted(PANEL_EVENTS, "truth.bed", "CASE")
    # simulate places depth x ratio reads on a target: one read per unit of
    # the target's own depth times its copy ratio.
    capture = [rng.uniform(*depth) for _ in tgts]
    reads = {t[3]: c * r for t, c, r in zip(tgts, capture, ratio)}
    alns = simulate(rng, "CASE", contigs, tgts, depth=1, ratios=reads, rg="CASE")
    bam = write_bam(os.path.join(out_dir, "case.bam"), contigs, [("CASE", "CASE")], alns)
    for k in range(1, normals + 1):
        # The normals' own generators leave the case's reads as they were.
        nrng = random.Random(seed * 100 + k)
        own = {t[3]: max(0.0, nrng.gauss(c, c ** 0.5)) for t, c in zip(tgts, capture)}
        sample = "N%d" % k
        alns = simulate(nrng, sample, contigs, tgts, depth=1, ratios=own, rg=sample)
        write_bam(os.path.join(out_dir, "n%d.bam" % k), contigs, [(sample, sample)], alns)
    if second_case:
        ratio2, _ = planted(PANEL_EVENTS2, "truth2.bed", "CASE2")
        crng = random.Random(seed * 100 + 99)
        reads = {t[3]: c * r for t, c, r in zip(tgts, capture, ratio2)}
        alns = simulate(crng, "CASE2", contigs, tgts, depth=1, ratios=reads, rg="CASE2")
        write_bam(os.path.join(out_dir, "case2.bam"), contigs, [("CASE2", "CASE2")], alns)
    return bam, tgts, events


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    counting_cases(os.path.join(out, "cases"))
    cohort(os.path.join(out, "cohort"), samples=int(sys.argv[2]) if len(sys.argv) > 2 else 3)
    calling_cohort(os.path.join(out, "calling"))
    art_cohort(os.path.join(out, "art"))
    capture_panel(os.path.join(out, "panel"))
