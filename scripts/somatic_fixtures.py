"""Seeded fixtures shared by the onco case generators and their C++ tests
(tests/unit/onco/SplitMix64.h and OncoFixtures.h draw the same values)."""
import math

MASK = (1 << 64) - 1


class SplitMix64:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        return z ^ (z >> 31)


# Kinds of likelihood matrix: plain; the last allele carried by no haplotype
# (-inf column); a quarter of the rows 400 below (linear values underflow to
# 0); a fifth of the rows -inf throughout; reads that hardly tell the
# alleles apart (every value within 0.5, slow fits).
PLAIN, DEAD_ALLELE, DEEP_ROWS, DEAD_ROWS, AMBIGUOUS = 0, 1, 2, 3, 4


def likelihood_matrix(seed, n_read, n_allele, kind):
    """Row-major log10 likelihoods: each read favours one allele; every
    value is a multiple of 1/64, exact in binary."""
    rng = SplitMix64(seed)
    out = []
    for _ in range(n_read):
        home = rng.next() % n_allele
        row = []
        for a in range(n_allele):
            if a == home or kind == AMBIGUOUS:
                row.append(-(rng.next() % 32) / 64.0)
            else:
                row.append(-(rng.next() % 512) / 32.0)
        if kind == DEEP_ROWS and rng.next() % 4 == 0:
            row = [v - 400 for v in row]
        if kind == DEAD_ROWS and rng.next() % 5 == 0:
            row = [-math.inf] * n_allele
        if kind == DEAD_ALLELE:
            row[n_allele - 1] = -math.inf
        out.extend(row)
    return out


def int_values(seed, n, max_value):
    """n values drawn uniformly from [0, max_value]."""
    rng = SplitMix64(seed)
    return [rng.next() % (max_value + 1) for _ in range(n)]
