#!/usr/bin/python3
"""Strand-bias and rank-sum values of the somatic annotators, from scipy.

Reads one request per line from the file named by the first argument and
prints one value per line ("nan" when there is none):
  fs TARGET A B C D   phred-scaled two-sided scipy.stats.fisher_exact p of the
                      table after the target-size scaling (cells times
                      TARGET / total, truncated, when total > 2 * TARGET)
  sor A B C D         symmetric odds ratio: every cell plus one, then
                      ln((R + 1/R) * min(a,b)/max(a,b) / (min(c,d)/max(c,d)))
                      with R = a*d / (b*c)
  ranksum ALT | REF   z of the alt values against the reference values
                      (alternative "less"): below 10 values each the mid-p of
                      scipy.stats.mannwhitneyu(method="exact") (tie-free
                      input only), otherwise the asymptotic test with tie
                      correction and continuity, as norm.ppf of its p-value
"""
import math
import sys

from scipy import stats


def fs(target, cells):
    a, b, c, d = cells
    n = a + b + c + d
    if n > 2 * target:
        s = target / n
        a, b, c, d = (int(x * s) for x in (a, b, c, d))
    p = stats.fisher_exact([[a, b], [c, d]], alternative="two-sided")[1]
    v = -10 * math.log10(p) if p > 0 else float("inf")
    return v if v > 0 else 0.0


def sor(cells):
    a, b, c, d = (x + 1.0 for x in cells)
    r = a * d / (b * c)
    return math.log((r + 1 / r) * (min(a, b) / max(a, b)) / (min(c, d) / max(c, d)))


def ranksum(alt, ref):
    if not alt or not ref:
        return float("nan")
    if len(set(alt + ref)) == 1:
        return 0.0
    if len(alt) < 10 and len(ref) < 10:
        if len(set(alt + ref)) != len(alt + ref):
            raise SystemExit("exact oracle needs tie-free values")
        less = stats.mannwhitneyu(alt, ref, alternative="less", method="exact").pvalue
        greater = stats.mannwhitneyu(alt, ref, alternative="greater", method="exact").pvalue
        return stats.norm.ppf((less + 1 - greater) / 2)
    p = stats.mannwhitneyu(alt, ref, alternative="less", method="asymptotic", use_continuity=True).pvalue
    return stats.norm.ppf(p)


def main():
    with open(sys.argv[1]) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "fs":
                v = fs(int(words[1]), [int(x) for x in words[2:6]])
            elif words[0] == "sor":
                v = sor([int(x) for x in words[1:5]])
            elif words[0] == "ranksum":
                bar = words.index("|")
                v = ranksum([int(x) for x in words[1:bar]], [int(x) for x in words[bar + 1:]])
            else:
                raise SystemExit("unknown request " + words[0])
            print("%.6f" % v if not math.isnan(v) else "nan")


if __name__ == "__main__":
    main()
