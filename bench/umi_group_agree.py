#!/usr/bin/env python3
"""Grouping agreement of a UMI duplicate marking with samtools markdup -t,
for bench/umi_dedup_bench.sh.

usage: umi_group_agree.py TRUTH_TSV SAMTOOLS_BAM OURS_ECC0_BAM OURS_ECC1_BAM

Templates are named by their first-of-pair (or unpaired) primary record.
samtools's groups: a template and every duplicate whose "do" tag names it;
ours: the templates of one MI (and, for unpaired reads, one 5' position). Prints pair-counting precision, recall and F1
of our exact-barcode (distance 0) groups against samtools's, and, from the
simulator's truth (name, molecule, true UMI, UMI read), the share of
templates with one UMI error that join their molecule's exact-UMI templates
at distance 0 and at distance 1.
"""
import collections
import os
import sys

import pysam

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from umi_mi_score import group_of  # noqa: E402


def templates(path):
    """name -> (group or None, "do" or None) of first-of-pair and unpaired
    primary records; the group is the MI, with the signature's position for
    unpaired reads (their MI does not name it)."""
    out = {}
    quiet = pysam.set_verbosity(0)
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        pysam.set_verbosity(quiet)
        for r in f:
            if r.flag & 0x980 or r.is_unmapped:
                continue
            mi = group_of(r, r.get_tag("MI")) if r.has_tag("MI") else None
            do = r.get_tag("do") if r.has_tag("do") else None
            out[r.query_name] = (mi, do)
    return out


def pairs(sizes):
    return sum(n * (n - 1) // 2 for n in sizes)


def f1(ours, theirs):
    """Pair-counting precision, recall and F1 of two labelings of one set."""
    names = sorted(set(ours) & set(theirs))
    both = collections.Counter((ours[n], theirs[n]) for n in names)
    tp = pairs(both.values())
    po = pairs(collections.Counter(ours[n] for n in names).values())
    pt = pairs(collections.Counter(theirs[n] for n in names).values())
    p = tp / po if po else 1.0
    r = tp / pt if pt else 1.0
    return p, r, 2 * p * r / (p + r) if p + r else 0.0, len(names)


def rejoined(truth, groups):
    exact = collections.defaultdict(set)
    for name, (mol, true, read) in truth.items():
        if true == read and name in groups:
            exact[mol].add(groups[name])
    hit = total = 0
    for name, (mol, true, read) in truth.items():
        if name in groups and sum(a != b for a, b in zip(true, read)) == 1 and len(exact[mol]) == 1:
            total += 1
            hit += groups[name] in exact[mol]
    return hit, total


def main():
    truth_path, st_bam, ecc0_bam, ecc1_bam = sys.argv[1:5]
    truth = {}
    with open(truth_path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            truth[c[0]] = (c[1], c[2], c[3].split("-")[0])
    st = {n: do or n for n, (_, do) in templates(st_bam).items()}
    e0 = {n: mi for n, (mi, _) in templates(ecc0_bam).items()}
    e1 = {n: mi for n, (mi, _) in templates(ecc1_bam).items()}
    p, r, f, n = f1(e0, st)
    print("  grouping of %d templates, distance 0 against samtools: precision %.4f recall %.4f F1 %.4f"
          % (n, p, r, f))
    for label, groups in (("distance 0", e0), ("distance 1", e1)):
        hit, total = rejoined(truth, groups)
        print("  one-error templates with their molecule at %s: %d of %d (%.1f%%)"
              % (label, hit, total, 100.0 * hit / max(total, 1)))
    true_groups = {n: t[0] for n, t in truth.items()}
    for label, groups in (("samtools", st), ("distance 0", e0), ("distance 1", e1)):
        p, r, f, _ = f1(groups, true_groups)
        print("  %-10s against the planted molecules: precision %.4f recall %.4f F1 %.4f" % (label, p, r, f))


if __name__ == "__main__":
    main()
