#!/usr/bin/python3
"""Genotype choice oracle for the haplotype utilities.

Reads cases of "ploidy nHap nClips" followed by the clip-by-haplotype log10
likelihood matrix (row-major, "nan" allowed) and, per case, recomputes with numpy the log10
likelihood of every genotype (multiset of ploidy haplotypes) as the sum over
clips whose first entry is not NaN of log10(sum_k c_k 10^L_k / ploidy), and
prints the haplotype indices of the best genotype: for ploidy 2 the larger
index first, then the other when it differs; otherwise every index with a
positive count, ascending; one line per case.
usage: haputil_gl_oracle.py MATRIX_FILE
"""
import itertools
import sys

import numpy as np


def best_genotype(ploidy, n_hap, m):
    m = m[~np.isnan(m[:, 0])]
    best, best_gl = None, None
    for combo in itertools.combinations_with_replacement(range(n_hap), ploidy):
        counts = np.bincount(combo, minlength=n_hap).astype(float)
        with np.errstate(divide="ignore"):
            terms = (np.log10(counts)[None, :] + m) * np.log(10)
        gl = float(np.sum(np.logaddexp.reduce(terms, axis=1) / np.log(10) - np.log10(ploidy)))
        if best_gl is None or gl > best_gl:
            best, best_gl = combo, gl
    if ploidy == 2:
        j, k = max(best), min(best)
        return [j] if j == k else [j, k]
    return sorted(set(best))


def main():
    with open(sys.argv[1]) as f:
        words = f.read().split()
    at = 0
    while at < len(words):
        ploidy, n_hap, n_clips = (int(w) for w in words[at:at + 3])
        at += 3
        m = np.array([float(w) for w in words[at:at + n_clips * n_hap]]).reshape(n_clips, n_hap)
        at += n_clips * n_hap
        print(" ".join(str(i) for i in best_genotype(ploidy, n_hap, m)) + " ")


if __name__ == "__main__":
    main()
