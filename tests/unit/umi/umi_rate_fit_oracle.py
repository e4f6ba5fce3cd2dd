#!/usr/bin/env python3
"""Recomputes the base-model log-likelihood of column patterns and fits its
rate with scipy's bounded minimiser.

Arguments: the read quality, then PATTERN:COUNT words (the bases one column's
reads show, and how many columns show them). Prints the minimising rate and
the log-likelihood there, then log-likelihoods at the rates of --at.
"""
import sys

import numpy as np
from scipy.optimize import minimize_scalar


def column_model(rate, qual):
    t = np.full((4, 4), rate / 3.0)
    np.fill_diagonal(t, 1.0 - rate)
    p = 10.0 ** (-qual / 10.0)
    e = np.full((4, 4), p / 3.0)
    np.fill_diagonal(e, 1.0 - p)
    return t @ e  # [true k][observed b]


def loglik(rate, qual, patterns):
    cell = column_model(rate, qual)
    total = 0.0
    for pat, n in patterns:
        lik = np.ones(4)
        for b in pat:
            lik *= cell[:, "ACGT".index(b)]
        total += n * np.log10(lik.sum())
    return total


def main():
    qual = float(sys.argv[1])
    patterns, at = [], []
    for w in sys.argv[2:]:
        if w.startswith("--at="):
            at.append(float(w[5:]))
        else:
            pat, n = w.split(":")
            patterns.append((pat, int(n)))
    res = minimize_scalar(lambda r: -loglik(r, qual, patterns), bounds=(1e-7, 0.1), method="bounded",
                          options={"xatol": 1e-12})
    print("%.12g %.12g" % (res.x, -res.fun))
    for r in at:
        print("%.12g" % loglik(r, qual, patterns))


if __name__ == "__main__":
    main()
