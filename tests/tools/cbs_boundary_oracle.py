"""Sequential stopping boundaries of the segmentation permutation test,
recomputed from first principles with scipy: the hypergeometric distribution
function of scipy.stats, log binomials from scipy.special.gammaln, the
bisection per entry and the eta calibration per row.

    cbs_boundary_oracle.py NPERM ALPHA ETA   (one row per line)
"""
import functools
import math
import sys
from scipy.stats import hypergeom
from scipy.special import gammaln

NEG = -1.7976931348623157e308

def build(nperm, alpha, eta):
    N = nperm
    @functools.lru_cache(maxsize=None)
    def cdf(z, mid, r):
        if r < z + mid - N:
            return 0.0
        return min(1.0, max(0.0, float(hypergeom.cdf(r, N, z, mid))))

    def lnC(a, c):
        if a < c:
            return NEG
        return float(gammaln(a + 1) - gammaln(c + 1) - gammaln(a - c + 1))

    def lnC2(x):
        return (math.log(x) if x > 0 else -math.inf) + (math.log(x - 1) if x > 1 else -math.inf) - math.log(2)

    def ln(x):
        return math.log(x) if x > 0 else -math.inf

    def row(z, h):
        b = []
        lo = 1
        for r in range(z):
            a, c = lo, N
            while c - a >= 2:
                mid = (a + c) // 2
                if h >= cdf(z, mid, r):
                    c = mid
                else:
                    a = mid
            b.append(c)
            lo = c + 1
        B = lambda t: b[t - 1]
        tot = lnC(N, z)
        s = math.exp(lnC(N - B(1), z) - tot)
        if z >= 2:
            s += math.exp(ln(B(1)) + lnC(N - B(2), z - 1) - tot)
        if z >= 3:
            tail = lnC(N - B(3), z - 2) - tot
            s += math.exp(lnC2(B(1)) + tail)
            s += math.exp(ln(B(1)) + ln(B(2) - B(1)) + tail)
        for t in range(4, z + 1):
            q = t - 3
            bq, bq1, bq2 = B(q), B(q + 1), B(q + 2)
            tail = lnC(N - B(t), z - t + 1) - tot
            s += math.exp(lnC(bq, q + 2) + tail)
            s += math.exp(lnC(bq, q + 1) + ln(bq2 - bq) + tail)
            s += math.exp(lnC(bq, q) + ln(bq1 - bq) + ln(bq2 - bq1) + tail)
            s += math.exp(lnC(bq, q) + lnC2(bq1 - bq) + tail)
        return b, s

    max_ones = math.floor(nperm * alpha) + 1
    rows = [[nperm - int(nperm * eta)]]
    eta0 = eta
    for z in range(2, max_ones + 1):
        etahi = 1.1 * eta0
        _, phi = row(z, etahi)
        etalo = 0.25 * eta0
        last, plo = row(z, etalo)
        while (etahi - etalo) / etalo > 0.01:
            eta0 = etalo + (etahi - etalo) * (eta - plo) / (phi - plo)
            last, p = row(z, eta0)
            if p > eta:
                etahi, phi = eta0, p
            else:
                etalo, plo = eta0, p
        rows.append(last)
    return rows


if __name__ == "__main__":
    for r in build(int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])):
        print(" ".join(map(str, r)))
