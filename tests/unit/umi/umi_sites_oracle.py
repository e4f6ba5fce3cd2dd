#!/usr/bin/python3
"""Independent recomputations for the UMI training-site and per-cycle fit tests.

depth BAM
    Per position "pos A C G T" base letters of the reads from samtools
    mpileup -B -Q0 -q0 -d0 --ff 0 (no reference, so every base is a letter).
indels BAM
    Per position "pos class count" of the indel classes pysam finds in the
    CIGARs (an insertion at the reference position after it, a deletion at
    its first deleted position; class length + 2 clamped to 0..4) and of
    class 2 at every aligned A, C, G or T.

families SEED MU1 SITES PER_SIZE
    Per site and family size l = 2..8, PER_SIZE families of l reads whose count
    of non-major members k is drawn by numpy from the branch-tree law
    P(k) = (l + 1 - k) * mu_k, mu_k = MU1 * 0.5^(k - 1), P(0) the rest.
    Prints "site l nFam c0 c1 ... cl"; the caller gives
    every read its quality.
polyfit LO HI Q1 .. Q7
    numpy.polyfit of ln q[n] on n over LO..HI: "slope intercept".
erand48 N KEEP
    The indexes i < N whose draw of the 48-bit congruential generator
    (a = 0x5DEECE66D, c = 0xB, start words low to high 0x330E 0x9473
    0x0001) is below KEEP.
"""
import collections
import re
import subprocess
import sys

import numpy as np


def families(seed, mu1, sites, per_size):
    rng = np.random.default_rng(seed)
    for s in range(sites):
        for l in range(2, 9):
            p = [(l + 1 - k) * mu1 * 0.5 ** (k - 1) for k in range(1, l + 1)]
            p = [1.0 - sum(p)] + p
            cells = rng.multinomial(per_size, p)
            print(s, l, per_size, *cells)


def polyfit(lo, hi, q):
    n = np.arange(lo, hi + 1)
    y = np.log(np.array([q[i - 1] for i in n]))
    b, a = np.polyfit(n, y, 1)
    print(repr(float(b)), repr(float(a)))


def erand48(n, keep):
    x = (0x0001 << 32) | (0x9473 << 16) | 0x330E
    out = []
    for i in range(n):
        x = (0x5DEECE66D * x + 0xB) & ((1 << 48) - 1)
        if x / float(1 << 48) < keep:
            out.append(i)
    print(*out)


def depth(bam):
    out = subprocess.run(["samtools", "mpileup", "-B", "-Q0", "-q0", "-d0", "--ff", "0", bam],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split("\t")
        # Drop read starts with their mapping quality, ends, and indel texts.
        bases = re.sub(r"\^.", "", f[4]).replace("$", "")
        clean, i = [], 0
        while i < len(bases):
            m = re.match(r"[+-](\d+)", bases[i:])
            if m:
                i += len(m.group(0)) + int(m.group(1))
                continue
            clean.append(bases[i].upper())
            i += 1
        print(int(f[1]) - 1, *(clean.count(b) for b in "ACGT"))


def indels(bam):
    import pysam
    count = collections.Counter()
    with pysam.AlignmentFile(bam) as f:
        for r in f:
            if r.is_unmapped or not r.cigartuples:
                continue
            seq = r.query_sequence
            ref, q = r.reference_start, 0
            for op, n in r.cigartuples:
                if op == 1:
                    count[(ref, min(n + 2, 4))] += 1
                elif op == 2:
                    count[(ref, max(2 - n, 0))] += 1
                if op in (0, 7, 8):
                    for i in range(n):
                        if seq[q + i] in "ACGT":
                            count[(ref + i, 2)] += 1
                if op in (0, 2, 3, 7, 8):
                    ref += n
                if op in (0, 1, 4, 7, 8):
                    q += n
    for (p, c), n in sorted(count.items()):
        print(p, c, n)


def main():
    mode = sys.argv[1]
    if mode == "depth":
        depth(sys.argv[2])
        return
    if mode == "indels":
        indels(sys.argv[2])
        return
    if mode == "families":
        families(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif mode == "polyfit":
        polyfit(int(sys.argv[2]), int(sys.argv[3]), [float(v) for v in sys.argv[4:11]])
    elif mode == "erand48":
        erand48(int(sys.argv[2]), float(sys.argv[3]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
