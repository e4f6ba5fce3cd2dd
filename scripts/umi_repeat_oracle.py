#!/usr/bin/env python3
"""Tandem-repeat marks of random sequences with planted repeats, for the UMI
repeat marking to be judged against.

Units of 1 to maxUnit bases are scanned shortest first; a run starts where a
unit is followed by a copy of itself and at least one more base, counts its
complete copies, is kept when copies x unit length reaches minSpan, and is
extended over the part of the unit that follows its last copy. Homopolymers
count only as units of one base; a base keeps the first category it gets.

usage: umi_repeat_oracle.py --seed S --count N
prints one line per sequence: sequence, minSpan, maxUnit, number of marked
bases, marks joined by ','.
"""
import argparse
import random

CODE = {"A": 0, "C": 1, "G": 2, "T": 3}


def category(unit):
    if any(b not in CODE for b in unit):
        return 0
    c = [CODE[b] for b in unit]
    if len(c) == 1:
        return c[0] + 1
    if len(c) == 2:
        return 5 + 4 * min(c) + max(c)
    rotations = [c[i:] + c[:i] for i in range(3)]
    return 21 + min(16 * r[0] + 4 * r[1] + r[2] for r in rotations)


def mark_unit(seq, marks, min_span, k):
    n = len(seq)
    newly = 0
    p = 0
    while p <= n - k:
        if not (p + 2 * k < n and seq[p:p + k] == seq[p + k:p + 2 * k]):
            p += 1
            continue
        unit = seq[p:p + k]
        start = p
        copies = 0
        while p <= n - k and seq[p:p + k] == unit:
            copies += 1
            p += k
        if copies * k < min_span:
            continue
        stop = start + copies * k
        extra = 0
        while extra < k and stop + extra < n and seq[stop + extra] == unit[extra]:
            extra += 1
        if not (k > 1 and len(set(unit)) == 1):
            cat = category(unit)
            for q in range(start, stop + extra):
                if marks[q] == 0:
                    marks[q] = cat
                    newly += 1
        p = stop
    return newly


def planted(rng):
    parts = []
    for _ in range(rng.randint(1, 4)):
        parts.append("".join(rng.choice("ACGT") for _ in range(rng.randint(0, 12))))
        unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 3)))
        parts.append(unit * rng.randint(2, 8) + unit[:rng.randint(0, len(unit))])
    seq = list("".join(parts) or "A")
    if rng.random() < 0.2:
        seq[rng.randrange(len(seq))] = "N"
    return "".join(seq)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    for _ in range(args.count):
        seq = planted(rng)
        min_span = rng.randint(2, 9)
        max_unit = rng.randint(1, 3)
        marks = [0] * len(seq)
        total = sum(mark_unit(seq, marks, min_span, k) for k in range(1, max_unit + 1))
        print(seq, min_span, max_unit, total, ",".join(map(str, marks)))


if __name__ == "__main__":
    main()
