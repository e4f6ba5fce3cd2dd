"""Seeded heterozygous-site fixtures of the allelic copy-number tests (numpy).

  simulate_sites(rng, count, minor, depth, bias_mean, bias_var, outlier)
      (ref, alt) counts of sites with one minor allele fraction: depth
      Poisson(depth), a per-site reference bias drawn from a gamma
      distribution of that mean and variance (bias_var 0: no bias), a random
      phase, and a fraction `outlier` of sites with a uniform alt fraction.
  write_pileup(path, contig, counts, first=1000, step=100)
      A tumor het pileup file (header, then "contig pos ref alt", 1-based).
  three_segments(path, seed)
      3 x 400 sites on one contig with minor fractions 0.5, 1/3 and 0.1 at
      depth Poisson(60): the SNP segmentation must find three segments with
      boundaries at sites 400 and 800 (within one site).

Run as a script it writes the three-segment file:

    het_fixture.py OUT_PATH [SEED]
"""
import sys

import numpy as np

THREE_SEGMENT_FRACTIONS = (0.5, 1.0 / 3.0, 0.1)
THREE_SEGMENT_SITES = 400


def simulate_sites(rng, count, minor, depth=60, bias_mean=1.0, bias_var=0.0, outlier=0.0):
    n = rng.poisson(depth, count)
    n = np.maximum(n, 1)
    if bias_var > 0:
        shape = bias_mean * bias_mean / bias_var
        bias = rng.gamma(shape, bias_mean / shape, count)
    else:
        bias = np.full(count, bias_mean)
    alt_minor = rng.random(count) < 0.5
    f = np.where(alt_minor, minor, 1 - minor)
    # An alt read among reads of bias-weighted reference reads.
    p = f / (f + (1 - f) * bias)
    is_outlier = rng.random(count) < outlier
    p = np.where(is_outlier, rng.random(count), p)
    alt = rng.binomial(n, p)
    return list(zip((n - alt).tolist(), alt.tolist()))


def write_pileup(path, contig, counts, first=1000, step=100):
    with open(path, "w") as f:
        f.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
        for i, (ref, alt) in enumerate(counts):
            f.write("%s\t%d\t%d\t%d\n" % (contig, first + i * step, ref, alt))


def three_segments(path, seed=1):
    rng = np.random.default_rng(seed)
    counts = []
    for minor in THREE_SEGMENT_FRACTIONS:
        counts += simulate_sites(rng, THREE_SEGMENT_SITES, minor, depth=60)
    write_pileup(path, "chr1", counts)
    return counts


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: het_fixture.py OUT_PATH [SEED]")
    three_segments(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 1)
