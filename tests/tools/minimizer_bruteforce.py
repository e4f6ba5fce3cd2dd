#!/usr/bin/python3
"""Minimizers by brute force, an oracle for the sketch.

Reads lines "w k hpc sequence" on standard input and writes, per line, the
distinct minimizers as "x y" words in hexadecimal, sorted, on one line.

A chain is a run of A/C/G/T (either case) between other bytes; with hpc a
run of one base is one compressed base placed at the run's last base. A
k-mer is k consecutive compressed bases of one chain; one equal to its
reverse complement has no strand and is dropped. Its key is the smaller
2-bit code of it and its reverse complement; its span (bases covered) must
stay below 256, else it holds a window place but is never chosen. Every
window of w consecutive k-mers of a chain gives all its k-mers of least
(key, span). A chain with fewer than w k-mers gives nothing, except the
last one of the sequence, which gives its latest k-mer of least (key, span).
"""
import sys

CODE = {c: i for i, c in enumerate("ACGT")}
CODE.update({c: i for i, c in enumerate("acgt")})
# The key of a window place past span 255: above every real key.
NONE = 1 << 70


def sketch(seq, w, k, hpc):
    steps = []  # per step: None for another byte, else (code, last pos, run)
    i = 0
    while i < len(seq):
        c = CODE.get(seq[i])
        if c is None:
            steps.append(None)
            i += 1
            continue
        r = 1
        if hpc:
            while i + r < len(seq) and CODE.get(seq[i + r]) == c:
                r += 1
        steps.append((c, i + r - 1, r))
        i += r
    out = set()
    chain = []  # k-mers of the current chain: (x, y), or None past span 255
    # Compressed bases of the current chain: base-4 digits, digits of the
    # complement, run lengths.
    digits, comp, runs = [], [], []

    def windows(ents):
        # Every window is searched whole.
        keys = [NONE if e is None else e[0] for e in ents]
        for s in range(0, len(ents) - w + 1):
            win = keys[s:s + w]
            mx = min(win)
            if mx == NONE:
                continue
            i = -1
            for _ in range(win.count(mx)):
                i = win.index(mx, i + 1)
                out.add(ents[s + i])

    for st in steps:
        if st is None:
            windows(chain)
            chain, digits, comp, runs = [], [], [], []
            continue
        c, pos, r = st
        digits.append("0123"[c])
        comp.append("3210"[c])
        runs.append(r)
        if len(runs) < k:
            continue
        # The k-mer's code and its reverse complement's, each read whole.
        f = int("".join(digits[-k:]), 4)
        rc = int("".join(comp[-k:][::-1]), 4)
        if f == rc:
            continue
        span = sum(runs[-k:])
        if span >= 256:
            e = None
        else:
            strand = 0 if f < rc else 1
            e = ((min(f, rc) << 8) | span, (pos << 1) | strand)
        chain.append(e)
    windows(chain)
    if len(chain) < w:
        last = [e for e in chain if e is not None]
        if last:
            mx = min(e[0] for e in last)
            out.add([e for e in last if e[0] == mx][-1])
    return sorted(out)


def main():
    for line in sys.stdin:
        parts = line.split()
        w, k, hpc = int(parts[0]), int(parts[1]), int(parts[2])
        seq = parts[3] if len(parts) > 3 else ""
        print(" ".join("%x:%x" % e for e in sketch(seq, w, k, hpc)))


if __name__ == "__main__":
    main()
