"""Sequential stopping boundaries of the segmentation permutation test,
recomputed from first principles with scipy: the hypergeometric distribution
function of scipy.stats, log binomials from scipy.special.gammaln, the
bisection per entry and the eta calibration per row. The distribution
function falls as mid grows, so the bisection's answer is the first passing
mid above the entry's lower bound; that is searched for with far fewer
evaluations (--check redoes every row by plain bisection and compares).
Each comparison with the bisection's target is first made on the sum of
hypergeometric probabilities from gammaln (relative error near 1e-11); where
that sum lies within 1e-6 of the target, scipy.stats' distribution function
decides, so every answer is the one scipy's function alone gives.

    cbs_boundary_oracle.py NPERM ALPHA ETA           (one row per line)
    cbs_boundary_oracle.py --check NPERM ALPHA ETA   (also checks every row
                                                      against plain bisection)
"""
import math
import sys
import numpy as np
from scipy.stats import hypergeom
from scipy.special import gammaln

NEG = -1.7976931348623157e308


def build(nperm, alpha, eta, check=False):
    N = nperm
    # scipy's distribution function costs a quarter of a millisecond per
    # entry at N = 10000, so it only settles near ties; evaluations are few
    # (each search starts from earlier rows' answers and steps along the
    # slope) and a row's searches share one vectorised sum per step.
    cache = {}  # (z, mid, r): the gammaln sum
    exact = {}  # (z, mid, r): scipy.stats' distribution function

    def clamp(z, m, r, v):
        return 0.0 if r < z + m - N else min(1.0, max(0.0, float(v)))

    def cdf_many(z, keys):
        """Fills cache[(z, mid, r)] for the (mid, r) keys not in it yet: per
        mid, the probabilities of 0 .. z - 1 successes summed in order."""
        todo = sorted({k for k in keys if (z,) + k not in cache})
        if not todo:
            return
        mids = np.array([m for m, _ in todo], dtype=np.float64)[:, None]
        k = np.arange(z, dtype=np.float64)[None, :]
        ok = (k <= mids) & (mids - k <= N - z)
        with np.errstate(invalid="ignore"):
            lp = (gammaln(z + 1) - gammaln(k + 1) - gammaln(z - k + 1)
                  + gammaln(N - z + 1) - gammaln(mids - k + 1) - gammaln(N - z - mids + k + 1)
                  - (gammaln(N + 1) - gammaln(mids + 1) - gammaln(N - mids + 1)))
        sums = np.cumsum(np.where(ok, np.exp(np.where(ok, lp, 0.0)), 0.0), axis=1)
        for i, (m, r) in enumerate(todo):
            cache[(z, m, r)] = clamp(z, m, r, sums[i, r])

    def passes(z, m, r, h):
        """h >= the distribution function at (z, mid, r)."""
        v = cache[(z, m, r)]
        if abs(v - h) > 1e-6 * max(h, v):
            return h >= v
        if (z, m, r) not in exact:
            exact[(z, m, r)] = clamp(z, m, r, hypergeom.cdf(r, N, z, m))
        return h >= exact[(z, m, r)]

    def lnC(a, c):
        if a < c:
            return NEG
        return float(gammaln(a + 1) - gammaln(c + 1) - gammaln(a - c + 1))

    def lnC2(x):
        return (math.log(x) if x > 0 else -math.inf) + (math.log(x - 1) if x > 1 else -math.inf) - math.log(2)

    def ln(x):
        return math.log(x) if x > 0 else -math.inf

    # thresholds[z] = [(h, T)]: T[r] is the first mid in 1..N with
    # h >= cdf(z, mid, r), N standing in when none below N passes. The
    # distribution function falls as mid grows, so an entry with lower bound
    # lo is max(lo + 1, T[r]), what the bisection over lo..N arrives at.
    thresholds = {}

    def search(z, r, h, L, U, g):
        """Yields lists of mids to evaluate (the caller fills the cache);
        returns the first passing mid, knowing mid L fails (or is 0) and mid
        U passes (or is N). Probes a pair of neighbours at a time: first at
        the guess g, then where ln cdf, extrapolated along mid with the slope
        of the latest pair, crosses ln h; bisects after two steps in a row
        that did not halve the bracket."""
        lh = math.log(h)
        slope = None  # (mid, ln cdf at mid - 1, ln cdf at mid)
        width = U - L
        stalls = 0
        guess = g is not None
        while U - L >= 2:
            if guess:
                x = min(max(g, 1), N) - 0.5
            elif stalls >= 2 or not slope or not slope[1] > slope[2]:
                x = (L + U) / 2.0
            else:
                m, a, b = slope
                x = m + (b - lh) / (a - b) - 0.5
            m0 = min(max(int(math.floor(x)), L + 1), U - 2)
            pair = [m for m in (m0, m0 + 1) if L < m < U]
            yield pair
            for m in pair:
                if passes(z, m, r, h):
                    U = min(U, m)
                else:
                    L = max(L, m)
            if len(pair) == 2:
                c0, c1 = cache[(z, pair[0], r)], cache[(z, pair[1], r)]
                if c0 > 0 and c1 > 0:
                    slope = (pair[1], math.log(c0), math.log(c1))
            stalls = stalls + 1 if not guess and U - L > width / 2 else 0
            guess = False
            width = U - L
        return U

    def row_thresholds(z, h):
        known = thresholds.setdefault(z, [])
        for hh, T in known:
            if hh == h:
                return T
        above = min((k for k in known if k[0] > h), default=None)
        below = max((k for k in known if k[0] < h), default=None)
        dist = lambda k: abs(math.log(k[0] / h))
        near = min(known, key=dist, default=None)
        # Guesses only: from this row at the nearest h or, with none within a
        # factor 2, extrapolated from the two rows before it.
        a = min(thresholds.get(z - 1, []), key=dist, default=None)
        b = min(thresholds.get(z - 2, []), key=dist, default=None)
        if a and (not near or dist(near) > math.log(2)):
            near = None
        searches = []
        for r in range(z):
            L = above[1][r] - 1 if above else 0
            U = below[1][r] if below else N
            g = None
            if near:
                g = near[1][r]
            elif a and r < z - 1:
                g = 2 * a[1][r] - b[1][r] if b and r < z - 2 else a[1][r]
            elif a:
                g = N
            searches.append(search(z, r, h, L, U, g))
        out = [None] * z
        asks = {}
        for r, s in enumerate(searches):
            try:
                asks[r] = next(s)
            except StopIteration as e:
                out[r] = e.value
        while asks:
            cdf_many(z, [(m, r) for r, ms in asks.items() for m in ms])
            nxt = {}
            for r in asks:
                try:
                    nxt[r] = next(searches[r])
                except StopIteration as e:
                    out[r] = e.value
            asks = nxt
        known.append((h, out))
        return out

    def bisected(z, h):
        b = []
        lo = 1
        for r in range(z):
            a, c = lo, N
            while c - a >= 2:
                mid = (a + c) // 2
                cdf_many(z, [(mid, r)])
                if passes(z, mid, r, h):
                    c = mid
                else:
                    a = mid
            b.append(c)
            lo = c + 1
        return b

    def row(z, h):
        T = row_thresholds(z, h)
        b = []
        lo = 1
        for r in range(z):
            c = N if lo >= N - 1 else max(lo + 1, T[r])
            b.append(c)
            lo = c + 1
        if check and b != bisected(z, h):
            raise AssertionError("row %d at h=%r differs from plain bisection" % (z, h))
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
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    for r in build(int(args[0]), float(args[1]), float(args[2]), check):
        print(" ".join(map(str, r)))
