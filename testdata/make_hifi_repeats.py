#!/usr/bin/env python3
"""HiFi-like fixtures for the repeat-length tools, made in a given folder.

  make_hifi_repeats.py OUT planted [LENGTH]   a reference (24 kb by default) rich in short tandem repeats
      (units of 1 to 4 bases, 5 to 60 copies) and two haplotypes carrying
      planted length changes (het and hom, +-1 to +-20 copies); reads of each
      haplotype from pbsim with its CCS quality model (model_qc_ccs), the CCS
      error mix and HiFi accuracy (0.998), aligned with
      minimap2 -ax map-hifi, tagged HP:i:1 or HP:i:2 by haplotype.
      Also clean.bam(.bai): error-free reads of the two haplotypes with the
      stutter below injected. Writes ref.fa(.fai), hifi.bam(.bai), truth.tsv
      (contig, 0-based repeat start, unit, reference copies, copies on
      haplotype 1 and 2).
  make_hifi_repeats.py OUT stutter   the same reference; error-free reads of it
      in which a stutter injector changes each spanned repeat's copies by -1
      or +1 with a known probability per unit length, aligned the same way.
      Its reference repeats a few contexts many times (STUTTER_CONTEXTS), so
      that each gathers enough reads. Writes ref.fa(.fai), stutter.bam(.bai),
      stutter.tsv (unit length, probability of -1, of +1).

Every random step is seeded, so a rerun gives the same reads. Needs pbsim,
minimap2 and samtools.
"""
import os
import random
import subprocess
import sys

SEED = 20261215
# The stutter of the injector: unit length -> (P(-1 copy), P(+1 copy)).
STUTTER = {1: (0.08, 0.04), 2: (0.05, 0.02), 3: (0.03, 0.015), 4: (0.03, 0.015)}
STUTTER_CONTEXTS = [("A", 10), ("CA", 8), ("AAG", 6)]


def random_seq(rng, n):
    # No long accidental runs: neighbours differ often enough.
    out = []
    while len(out) < n:
        b = rng.choice("ACGT")
        if len(out) >= 2 and out[-1] == b and out[-2] == b:
            continue
        out.append(b)
    return "".join(out)


def make_unit(rng, length):
    while True:
        u = "".join(rng.choice("ACGT") for _ in range(length))
        # not itself a repeat of a shorter unit
        if not any(length % k == 0 and u == u[:k] * (length // k) for k in range(1, length)):
            return u


def build_reference(rng, length=24000, contexts=None):
    """Contig c1 of random sequence with a repeat every few hundred bases;
    with contexts, the repeats cycle through those (unit, count) pairs."""
    seq, repeats = [], []
    pos = 0
    seq.append(random_seq(rng, 300))
    pos += 300
    while pos < length - 600:
        if contexts:
            unit, count = contexts[len(repeats) % len(contexts)]
            L = len(unit)
        else:
            L = rng.choice((1, 1, 2, 2, 3, 4))
            unit = make_unit(rng, L)
            top = {1: 15, 2: 30, 3: 40, 4: 60}[L]
            count = rng.randint(5, top)
        # flanks that do not continue the unit
        left = random_seq(rng, rng.randint(200, 320))
        while left[-1] == unit[-1]:
            left = left[:-1] + rng.choice("ACGT")
        seq.append(left)
        pos += len(left)
        repeats.append([pos, unit, count])
        seq.append(unit * count)
        pos += L * count
        nxt = rng.choice("ACGT")
        while nxt == unit[0]:
            nxt = rng.choice("ACGT")
        seq.append(nxt)
        pos += 1
    seq.append(random_seq(rng, 300))
    return "".join(seq), repeats


def write_fasta(path, name, seq):
    with open(path, "w") as f:
        f.write(">%s\n" % name)
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")


def haplotype(ref, repeats, copies):
    """The reference with repeat i holding copies[i] copies, and the repeats
    of that haplotype."""
    out, at, size, moved = [], 0, 0, []
    for (start, unit, count), n in zip(repeats, copies):
        out.append(ref[at:start])
        size += start - at
        moved.append([size, unit, n])
        out.append(unit * n)
        size += len(unit) * n
        at = start + len(unit) * count
    out.append(ref[at:])
    return "".join(out), moved


def run(args, **kw):
    subprocess.run(args, check=True, **kw)


def align(out, fastqs, bam):
    """minimap2 -ax map-hifi of the reads, HP tags from the read names, then
    sorted and indexed."""
    sam = os.path.join(out, "aln.sam")
    with open(sam, "w") as f:
        for hp, fq in fastqs:
            p = subprocess.run(["minimap2", "-t", "1", "-ax", "map-hifi", "-R", "@RG\\tID:hifi\\tSM:S1",
                                os.path.join(out, "ref.fa"), fq],
                               check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            for line in p.stdout.splitlines():
                if line.startswith("@"):
                    if hp <= 1 or not line.startswith(("@HD", "@SQ", "@RG")):
                        if not (hp > 1 and line.startswith("@PG")):
                            f.write(line + "\n")
                    continue
                f.write(line + ("\tHP:i:%d\n" % hp if hp else "\n"))
    run(["samtools", "sort", "-o", os.path.join(out, bam), sam], stderr=subprocess.DEVNULL)
    run(["samtools", "index", os.path.join(out, bam)])
    os.remove(sam)


def planted(out, rng, ref, repeats):
    copies1, copies2, truth = [], [], []
    for i, (start, unit, count) in enumerate(repeats):
        a = b = count
        kind = i % 3
        if kind:  # 1: het, 2: hom
            delta = 0
            while delta == 0 or count + delta < 2:
                delta = rng.choice((-1, 1)) * rng.randint(1, min(20, 40 // len(unit)))
            b = count + delta
            if kind == 2:
                a = b
        copies1.append(a)
        copies2.append(b)
        truth.append("c1\t%d\t%s\t%d\t%d\t%d\n" % (start, unit, count, a, b))
    with open(os.path.join(out, "truth.tsv"), "w") as f:
        f.writelines(truth)
    fastqs, haps = [], []
    for hp, copies in ((1, copies1), (2, copies2)):
        hap = os.path.join(out, "hap%d.fa" % hp)
        seq, moved = haplotype(ref, repeats, copies)
        haps.append((hp, seq, moved))
        write_fasta(hap, "c1", seq)
        prefix = os.path.join(out, "hap%d" % hp)
        # pbsim fixes CCS accuracy at 0.98; HiFi reads are near 0.999. The
        # CLR path takes the CCS quality model, error mix and an accuracy.
        run(["pbsim", "--data-type", "CLR", "--model_qc", "/usr/share/pbsim/models/model_qc_ccs",
             "--accuracy-mean", "0.998", "--accuracy-sd", "0.001", "--accuracy-min", "0.995",
             "--difference-ratio", "6:21:73",
             "--depth", "12", "--length-mean", "3000", "--length-sd", "300", "--length-min", "2000",
             "--length-max", "4000", "--seed", str(SEED + hp), "--prefix", prefix, hap],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fq = prefix + "_0001.fastq"
        # read names carry the haplotype so that both sets stay apart
        with open(fq) as f:
            lines = f.read().splitlines()
        for k in range(0, len(lines), 4):
            lines[k] = "@h%d_%s" % (hp, lines[k][1:])
            lines[k + 2] = "+"
        with open(fq, "w") as f:
            f.write("\n".join(lines) + "\n")
        fastqs.append((hp, fq))
    align(out, fastqs, "hifi.bam")
    # The same haplotypes as error-free reads with the injected stutter.
    fastqs = []
    for hp, seq, moved in haps:
        fq = os.path.join(out, "clean%d.fastq" % hp)
        tile(fq, rng, seq, moved, 15, 3000, "c%d_" % hp)
        fastqs.append((hp, fq))
    align(out, fastqs, "clean.bam")


def stutter(out, rng, ref, repeats, depth=60, read_len=3000):
    with open(os.path.join(out, "stutter.tsv"), "w") as f:
        for L in sorted(STUTTER):
            f.write("%d\t%g\t%g\n" % (L, STUTTER[L][0], STUTTER[L][1]))
    fq = os.path.join(out, "stutter.fastq")
    tile(fq, rng, ref, repeats, depth, read_len, "s")
    align(out, [(0, fq)], "stutter.bam")


def tile(fq, rng, ref, repeats, depth, read_len, prefix):
    """Error-free reads of ref, each spanned repeat stuttered by STUTTER."""
    n_reads = depth * len(ref) // read_len
    with open(fq, "w") as f:
        for k in range(n_reads):
            start = rng.randint(0, len(ref) - read_len)
            end = start + read_len
            parts, at = [], start
            for (s, unit, count) in repeats:
                e = s + len(unit) * count
                if s <= start + 50 or e >= end - 50:
                    continue
                down, up = STUTTER[len(unit)]
                x = rng.random()
                n = count - 1 if x < down else count + 1 if x < down + up else count
                parts.append(ref[at:s])
                parts.append(unit * n)
                at = e
            parts.append(ref[at:end])
            seq = "".join(parts)
            if rng.random() < 0.5:
                seq = seq[::-1].translate(str.maketrans("ACGT", "TGCA"))
            f.write("@%s%d\n%s\n+\n%s\n" % (prefix, k, seq, "I" * len(seq)))


def main():
    out, mode = sys.argv[1], sys.argv[2]
    length = int(sys.argv[3]) if len(sys.argv) > 3 else 24000
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    ref, repeats = build_reference(rng, length, contexts=STUTTER_CONTEXTS if mode == "stutter" else None)
    write_fasta(os.path.join(out, "ref.fa"), "c1", ref)
    run(["samtools", "faidx", os.path.join(out, "ref.fa")])
    if mode == "planted":
        planted(out, rng, ref, repeats)
    elif mode == "stutter":
        stutter(out, rng, ref, repeats)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
