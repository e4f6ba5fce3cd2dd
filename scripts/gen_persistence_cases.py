#!/usr/bin/python3
"""Random series and their persistence pairs from a brute-force finder.

Writes testdata/persistence1d/cases.txt: per case three lines, "values ...",
"pairs min,max,persistence ..." (sorted by persistence, then minimum index)
and "global INDEX". The finder here keeps the reached indices as explicit
runs and rescans them for every index, an O(n^2) walk apart from the
program's edge bookkeeping. Values are multiples of 0.25 in a small range, so
ties are common and every difference is exact in single precision.

Usage: /usr/bin/python3 scripts/gen_persistence_cases.py          (writes)
       /usr/bin/python3 scripts/gen_persistence_cases.py --check  (ctest)
"""
import os
import random
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
CASES = os.path.join(ROOT, "testdata", "persistence1d", "cases.txt")


def brute_force(values):
    n = len(values)
    order = sorted(range(n), key=lambda i: (values[i], i))
    runs = []  # [left, right, min index, number, alive]
    pairs = []
    for i in order:
        v = values[i]
        live = [r for r in runs if r[4]]
        left = next((r for r in live if r[1] == i - 1), None)
        right = next((r for r in live if r[0] == i + 1), None)
        if left is None and right is None:
            runs.append([i, i, i, len(runs), True])
        elif right is None:
            left[1] = i
        elif left is None:
            right[0] = i
        else:
            lv, rv = values[left[2]], values[right[2]]
            higher = left if lv > rv else right
            m = higher[2]
            if v < values[m] or (v == values[m] and m >= i):
                pairs.append((i, m, values[m] - v))
            else:
                pairs.append((m, i, v - values[m]))
            if lv < rv or (lv == rv and left[3] < right[3]):
                keep, gone = left, right
            else:
                keep, gone = right, left
            gone[4] = False
            keep[0], keep[1] = min(keep[0], gone[0]), max(keep[1], gone[1])
    pairs.sort(key=lambda p: (p[2], p[0]))
    return pairs, runs[0][2]


def build():
    rng = random.Random(1216)
    out = []
    series = [[3, 1, 2, 0, 4], [0, 1, 2, 3, 4, 5], [2, 2, 2, 2], [7], [1, 0]]
    for _ in range(200):
        n = rng.randint(2, 120)
        series.append([rng.randint(-40, 40) / 4.0 for _ in range(n)])
    for values in series:
        pairs, glob = brute_force(values)
        out.append("values " + " ".join("%g" % v for v in values))
        out.append("pairs" + "".join(" %d,%d,%g" % p for p in pairs))
        out.append("global %d" % glob)
    return "\n".join(out) + "\n"


def main():
    text = build()
    if "--check" in sys.argv[1:]:
        with open(CASES) as f:
            if f.read() != text:
                print("%s differs from what %s computes" % (CASES, os.path.basename(__file__)))
                return 1
        print("persistence cases agree with the brute-force finder")
        return 0
    os.makedirs(os.path.dirname(CASES), exist_ok=True)
    with open(CASES, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
