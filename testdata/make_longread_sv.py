#!/usr/bin/env python3
"""HiFi fixture for the long-read structural-variant tools, made in a given folder.

  make_longread_sv.py OUT [DEPTH] [--hard-only] [--near-events]

A 3 Mb reference of random sequence (contigs chr1 2 Mb and chr2 1 Mb) and two
haplotypes carrying planted structural variants: deletions (among them one
of 300 bp and one of 12 kb), insertions (among them one of 500 bp),
inversions and tandem duplications, 50 bp to 15 kb, heterozygous (haplotype
1 only) and homozygous. Reads of each haplotype come from pbsim --data-type
CCS with its CCS quality model (mean length about 12 kb, DEPTH per haplotype,
6 by default); read names get the haplotype as a prefix ("h1_", "h2_") since
pbsim repeats them across runs. All reads are aligned with
minimap2 -ax map-hifi and a read group, twice:

  hifi.bam(.bai)     the default: supplementary records hard-clipped
  hifi_Y.bam(.bai)   with -Y: supplementary records soft-clipped (not with
                     --hard-only, for tests that read only hifi.bam)

With --near-events the reads come only from the stretches within NEAR of an
event (each haplotype's sequence of the stretch, the event applied where
the haplotype carries it), for tests that judge the events alone: a deep
fixture at a fraction of the reads.

Also ref.fa(.fai), truth.vcf (sorted; DEL and INS sequence-resolved, INV and
DUP symbolic with END), truth.vcf.gz(.tbi) and truth.bed (the whole genome,
the region the truth speaks for). Every random step is seeded: a rerun gives
the same files. Needs pbsim, minimap2, samtools, bgzip and tabix.
"""
import os
import random
import re
import subprocess
import sys

SEED = 20261214
CONTIGS = [("chr1", 2_000_000), ("chr2", 1_000_000)]
# (kind, size, homozygous)
EVENTS = [
    ("DEL", 300, False), ("DEL", 12000, True), ("DEL", 50, True), ("DEL", 2000, False), ("DEL", 15000, False),
    ("INS", 500, True), ("INS", 50, False), ("INS", 1500, False), ("INS", 5000, True),
    ("INV", 1000, True), ("INV", 5000, False),
    ("DUP", 800, True), ("DUP", 3000, False),
]
SPACING = 140_000  # between event starts; far more than a read
FIRST = 100_000
NEAR = 20_000  # the longest read: the event's bases get the full depth


# rng.choice("ACGT") takes the top 3 bits of one 32-bit word and draws again
# on 4 to 7; random_seq reads the same words in bulk (the top byte of each,
# little-endian) for the same sequence and generator state, a base per
# accepted word.
_BASE_OF_TOP_BYTE = bytes(b"ACGT"[v >> 5] if v < 128 else 0 for v in range(256))
_REJECTED = bytes(range(128, 256))


def random_seq(rng, n):
    out, left = [], n
    while left:
        # Each word gives at most one base: `left` words never overshoot.
        words = rng.getrandbits(32 * left).to_bytes(4 * left, "little")
        chunk = words[3::4].translate(_BASE_OF_TOP_BYTE, _REJECTED)
        out.append(chunk)
        left -= len(chunk)
    return b"".join(out).decode()


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


def run(args, **kw):
    subprocess.run(args, check=True, **kw)


def place_events(rng):
    """[(contig, 0-based start, kind, size, hom, inserted)] in genome order."""
    slots = []
    for name, length in CONTIGS:
        pos = FIRST
        while pos + 20000 < length - FIRST:
            slots.append((name, pos))
            pos += SPACING
    assert len(slots) >= len(EVENTS)
    slots = sorted(rng.sample(slots, len(EVENTS)))
    order = list(range(len(EVENTS)))
    rng.shuffle(order)
    placed = []
    for slot, k in zip(slots, order):
        kind, size, hom = EVENTS[k]
        jitter = rng.randint(0, 5000)
        ins = random_seq(rng, size) if kind == "INS" else ""
        placed.append((slot[0], slot[1] + jitter, kind, size, hom, ins))
    return placed


def haplotype(seq, events):
    """The contig's sequence with the events applied (events of this contig
    in increasing position)."""
    out, at = [], 0
    for _, start, kind, size, _, ins in events:
        out.append(seq[at:start])
        if kind == "DEL":
            at = start + size
        elif kind == "INS":
            out.append(ins)
            at = start
        elif kind == "INV":
            out.append(revcomp(seq[start:start + size]))
            at = start + size
        elif kind == "DUP":
            out.append(seq[start:start + size] * 2)
            at = start + size
    out.append(seq[at:])
    return "".join(out)


def write_fasta(path, records):
    with open(path, "w") as f:
        for name, seq in records:
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")


def write_truth(out, ref, events):
    lines = []
    for contig, start, kind, size, hom, ins in events:
        seq = ref[contig]
        gt = "1/1" if hom else "0/1"
        if kind == "DEL":
            lines.append((contig, start, seq[start - 1:start + size], seq[start - 1],
                          "SVTYPE=DEL;SVLEN=-%d;END=%d" % (size, start + size), gt))
        elif kind == "INS":
            lines.append((contig, start, seq[start - 1], seq[start - 1] + ins,
                          "SVTYPE=INS;SVLEN=%d;END=%d" % (size, start), gt))
        else:
            lines.append((contig, start + 1, seq[start], "<%s>" % kind,
                          "SVTYPE=%s;SVLEN=%d;END=%d" % (kind, size, start + size), gt))
    path = os.path.join(out, "truth.vcf")
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write('##ALT=<ID=INV,Description="Inversion">\n##ALT=<ID=DUP,Description="Tandem duplication">\n')
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n')
        f.write('##INFO=<ID=SVLEN,Number=1,Type=Integer,Description="Length of structural variant">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End position of the variant">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tHG002\n")
        rank = {name: i for i, (name, _) in enumerate(CONTIGS)}
        for i, (c, pos, r, a, info, gt) in enumerate(sorted(lines, key=lambda x: (rank[x[0]], x[1]))):
            f.write("%s\t%d\tsv%d\t%s\t%s\t60\tPASS\t%s\tGT\t%s\n" % (c, pos, i + 1, r, a, info, gt))
    run(["bgzip", "-f", "-k", path])
    run(["tabix", "-f", "-p", "vcf", path + ".gz"])
    with open(os.path.join(out, "truth.bed"), "w") as f:
        for name, length in CONTIGS:
            f.write("%s\t0\t%d\n" % (name, length))


def simulate(out, hp, records, depth):
    """pbsim CCS reads of one haplotype, names prefixed by the haplotype; the
    FASTQ paths (pbsim writes one per contig)."""
    hap = os.path.join(out, "hap%d.fa" % hp)
    write_fasta(hap, records)
    prefix = os.path.join(out, "hap%d" % hp)
    run(["pbsim", "--data-type", "CCS", "--model_qc", "/usr/share/pbsim/models/model_qc_ccs",
         "--depth", str(depth), "--length-mean", "12000", "--length-sd", "2000", "--length-min", "6000",
         "--length-max", "20000", "--seed", str(SEED + hp), "--prefix", prefix, hap],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    merged = os.path.join(out, "hap%d.fastq" % hp)
    # As bytes: decoding the reads cost more than the rest of the copy.
    with open(merged, "wb") as w:
        for k in range(1, len(records) + 1):
            fq = "%s_%04d.fastq" % (prefix, k)
            with open(fq, "rb") as f:
                lines = f.read().splitlines()
            for i in range(0, len(lines), 4):
                w.write(b"@h%d_%s\n%s\n+\n%s\n" % (hp, lines[i][1:], lines[i + 1], lines[i + 3]))
            for ext in (".fastq", ".maf", ".ref"):
                p = "%s_%04d%s" % (prefix, k, ext)
                if os.path.exists(p):
                    os.remove(p)
    os.remove(hap)
    return merged


def hard_clipped(line):
    """A SAM line (bytes) of minimap2 -Y as minimap2 writes it without -Y:
    the supplementary records' soft clips hard, their bases and qualities cut
    to the aligned part, and -Y out of the command line."""
    if line.startswith(b"@"):
        return line.replace(b" -Y ", b" ", 1) if line.startswith(b"@PG\tID:minimap2\t") else line
    f = line.split(b"\t", 11)
    if not int(f[1]) & 0x800:
        return line
    lead = re.match(rb"(\d+)S", f[5])
    trail = re.search(rb"(\d+)S$", f[5])
    start = int(lead.group(1)) if lead else 0
    end = len(f[9]) - (int(trail.group(1)) if trail else 0)
    f[5] = re.sub(rb"(\d+)S$", rb"\1H", re.sub(rb"^(\d+)S", rb"\1H", f[5]))
    f[9] = f[9][start:end]
    if f[10] != b"*":
        f[10] = f[10][start:end]
    return b"\t".join(f)


def sort_sam(out, bam):
    """aln.sam sorted into bam with its index; aln.sam removed."""
    sam = os.path.join(out, "aln.sam")
    run(["samtools", "sort", "-@", "2", "-o", os.path.join(out, bam), sam], stderr=subprocess.DEVNULL)
    run(["samtools", "index", os.path.join(out, bam)])
    os.remove(sam)


def align(out, fastqs, soft=True):
    """hifi_Y.bam (if soft) from one minimap2 -Y run, and hifi.bam from the
    same records hard-clipped (the bytes minimap2 writes without -Y)."""
    sam = os.path.join(out, "aln.sam")
    soft_sam = os.path.join(out, "aln_Y.sam")
    with open(soft_sam, "w") as f:
        run(["minimap2", "-t", "3", "-ax", "map-hifi", "-R", "@RG\\tID:hifi\\tSM:HG002", "-Y"] +
            [os.path.join(out, "ref.fa")] + fastqs, stdout=f, stderr=subprocess.DEVNULL)
    with open(soft_sam, "rb") as src, open(sam, "wb") as dst:
        for line in src:
            dst.write(hard_clipped(line))
    sort_sam(out, "hifi.bam")
    if soft:
        os.rename(soft_sam, sam)
        sort_sam(out, "hifi_Y.bam")
    else:
        os.remove(soft_sam)


def near_events(ref, events, hp):
    """The records of haplotype hp around each event: NEAR either side of its
    reference span."""
    records = []
    for i, (contig, start, kind, size, hom, ins) in enumerate(events):
        span = 0 if kind == "INS" else size
        lo = max(0, start - NEAR)
        local = ref[contig][lo:start + span + NEAR]
        mine = [(contig, start - lo, kind, size, hom, ins)] if hp == 1 or hom else []
        records.append(("%s_near%d" % (contig, i), haplotype(local, mine)))
    return records


def simulate_genome(out, depth, near=False):
    """ref.fa(.fai) and the truth files of CONTIGS with EVENTS placed, and
    DEPTH of reads per haplotype (near: around the events only, see
    near_events); the FASTQ paths and the number of events."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    ref = {name: random_seq(rng, length) for name, length in CONTIGS}
    write_fasta(os.path.join(out, "ref.fa"), [(n, ref[n]) for n, _ in CONTIGS])
    run(["samtools", "faidx", os.path.join(out, "ref.fa")])
    events = place_events(rng)
    write_truth(out, ref, events)
    fastqs = []
    for hp in (1, 2):
        if near:
            fastqs.append(simulate(out, hp, near_events(ref, events, hp), depth))
            continue
        records = []
        for name, _ in CONTIGS:
            mine = [e for e in events if e[0] == name and (hp == 1 or e[4])]
            records.append((name, haplotype(ref[name], sorted(mine, key=lambda e: e[1]))))
        fastqs.append(simulate(out, hp, records, depth))
    return fastqs, len(events)


def build_genome(out, megabases, depth, threads, n_contigs):
    """A genome of MEGABASES over N_CONTIGS equal contigs with the event list
    repeated to fill it (one event per SPACING), DEPTH per haplotype, aligned
    by minimap2 without -Y into hifi.bam (benchmarks); the number of events."""
    global CONTIGS, EVENTS
    length = int(megabases * 1000000) // n_contigs
    CONTIGS = [("chr%d" % (i + 1), length) for i in range(n_contigs)]
    slots = n_contigs * len(range(FIRST, length - FIRST - 20000, SPACING))
    EVENTS = (EVENTS * (slots // len(EVENTS) + 1))[:slots]
    fastqs, events = simulate_genome(out, depth)
    sam = os.path.join(out, "aln.sam")
    with open(sam, "w") as f:
        run(["minimap2", "-t", str(threads), "-ax", "map-hifi", "-R", "@RG\\tID:hifi\\tSM:HG002",
             os.path.join(out, "ref.fa")] + fastqs, stdout=f, stderr=subprocess.DEVNULL)
    run(["samtools", "sort", "-@", str(threads), "-o", os.path.join(out, "hifi.bam"), sam],
        stderr=subprocess.DEVNULL)
    run(["samtools", "index", os.path.join(out, "hifi.bam")])
    for p in fastqs + [sam]:
        os.remove(p)
    return events


def main():
    flags = {"--hard-only", "--near-events"}
    args = [a for a in sys.argv[1:] if a not in flags]
    out = args[0]
    depth = int(args[1]) if len(args) > 1 else 6
    fastqs, _ = simulate_genome(out, depth, near="--near-events" in sys.argv[1:])
    align(out, fastqs, soft="--hard-only" not in sys.argv[1:])
    for fq in fastqs:
        os.remove(fq)


if __name__ == "__main__":
    main()
