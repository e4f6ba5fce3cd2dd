#!/usr/bin/env python3
"""Brute-force barcode grouping, the oracle of the barcode-correction tests.

usage: umi_barcode_oracle.py MODE:ECC_DIST[,MODE:ECC_DIST...] FILE
FILE holds "barcode count" lines (one duplicate cluster); a barcode ending in
a strand suffix -0/-1/-2 is keyed without it. Every pairwise Hamming distance
is computed; groups are ordered by (count, barcode); the best candidate of a
query is the first at the smallest distance in a scan from the top, with the
early stop at distance <= 1 once the query has two candidates at its minimum;
merges are collected in a correction map and applied in query order. Mode %
10 == 1 links best matches into trees (networkx) merged into their roots.
Prints "barcode member,member,..." per resulting group, sorted, and "--"
after the groups of each setting.
"""
import sys

import networkx


def hamming(a, b):
    if len(a) != len(b):
        return 1 << 31
    return sum(x != y for x, y in zip(a, b))


def best_candidate(q, cands, ecc, mined, skip_empty, counts):
    best, chosen = 1 << 31, None
    for c in cands:
        d = hamming(q, c)
        if d <= ecc:
            if d < mined[q][0]:
                mined[q] = [d, 1]
            elif d == mined[q][0]:
                mined[q][1] += 1
        if d < best and not (skip_empty and counts[c] == 0):
            chosen, best = c, d
            if d <= 1 and mined[q][1] > 1:
                break
    return (chosen, best) if chosen is not None and best <= ecc else (None, None)


def main():
    for setting in sys.argv[1].split(","):
        mode, ecc = (int(x) for x in setting.split(":"))
        group(mode, ecc, sys.argv[2])
        print("--")


def group(mode, ecc, path):
    counts, members = {}, {}
    for line in open(path):
        bc, cnt = line.split()
        if len(bc) > 2 and bc[-2] == "-" and bc[-1] in "012":
            bc = bc[:-2]
        counts[bc] = counts.get(bc, 0) + int(cnt)
        members[bc] = {bc}
    order = sorted(counts, key=lambda b: (counts[b], b))
    n = len(order)
    mined = {b: [1 << 31, 0] for b in order}
    cmap = {}
    if n >= 2 and abs(mode) % 10 == 1:
        g = networkx.DiGraph()
        for j, q in enumerate(order):
            cands = []
            for k in range(n - 1, j, -1):
                if counts[order[k]] < 2 * counts[q] - 1:
                    break
                cands.append(order[k])
            c, d = best_candidate(q, cands, ecc, mined, False, counts)
            if c is not None:
                g.add_edge(c, q)
        for comp in networkx.weakly_connected_components(g):
            root = [v for v in comp if g.in_degree(v) == 0][0]
            for v in comp:
                if v != root:
                    cmap[v] = (root, hamming(v, root))
    elif n >= 2 and counts[order[0]] == 1:
        j = max(i for i in range(n) if all(counts[order[x]] == 1 for x in range(i + 1)))
        for i in range(j, -1, -1):
            q = order[i]
            m = j if mode < 0 else i
            cands = [order[k] for k in range(n - 1, m, -1)]
            c, d = best_candidate(q, cands, ecc, mined, True, counts)
            if c is not None:
                cmap[q] = (c, d)
    rank = {b: i for i, b in enumerate(order)}
    for q in sorted(cmap, key=lambda b: rank[b]):
        t = cmap[q][0]
        if counts[q] == 0 or counts[t] == 0:
            continue
        counts[t] += counts[q]
        members[t] |= members[q]
        counts[q] = 0
    for b in sorted(counts):
        if counts[b]:
            print(b, ",".join(sorted(members[b])))


if __name__ == "__main__":
    main()
