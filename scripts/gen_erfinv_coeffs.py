#!/usr/bin/python3
"""Chebyshev coefficients of the four inverse-error-function series.

Each series approximates r/w (or r/x for the central one) as a function of a
transformed argument t in [-1, 1]:

  S0: erfinv(a)/a,  t = 3.125 a^2 - 1,                       0 <= a <= 0.8
  S1: erfinv(a)/w,  t = -1.5488130423732616 w + 2.565490123147816
  S2: erfinv(a)/w,  t = -0.5594576313298323 w + 2.2879157162633574
  S3: erfcinv(y)/w, t = -9.199992358830151/sqrt(w) + 2.7949908201245997

with w = sqrt(-ln((1 - a)(1 + a))) = sqrt(-ln(y (2 - y))), y = 1 - a.
Coefficients come from interpolation at Chebyshev nodes in high precision;
the first coefficient is printed at full weight (S(t) = sum a_j T_j(t)).

Usage: /usr/bin/python3 scripts/gen_erfinv_coeffs.py > coeffs.txt
"""
import mpmath as mp

mp.mp.dps = 60
NODES = 160


def erfc_root(y):
    """x with erfc(x) = y, for 0 < y < 1, by Newton's method on erfc."""
    x = mp.sqrt(-mp.log(y)) if y < mp.mpf('0.5') else mp.mpf(0)
    for _ in range(200):
        f = mp.erfc(x) - y
        step = f / (2 / mp.sqrt(mp.pi) * mp.exp(-x * x))
        x += step
        if abs(step) < mp.mpf(10) ** (-(mp.mp.dps - 5)) * (1 + abs(x)):
            break
    return x


def tail_from_w(w):
    """erfcinv(y)/w where y (2 - y) = exp(-w^2), y < 1."""
    e = mp.exp(-w * w)
    y = e / (1 + mp.sqrt(1 - e))  # 1 - sqrt(1 - e) without cancellation
    return erfc_root(y) / w


def s0(t):
    a = mp.sqrt((t + 1) / mp.mpf('3.125'))
    if a == 0:
        return mp.sqrt(mp.pi) / 2
    return mp.erfinv(a) / a


def linear(alpha, beta):
    # t = alpha w + beta  ->  w = (t - beta)/alpha
    return lambda t: tail_from_w((t - beta) / alpha)


def s3(t):
    alpha = mp.mpf('-9.199992358830151')
    beta = mp.mpf('2.7949908201245997')
    sw = alpha / (t - beta)
    return tail_from_w(sw * sw)


SERIES = [
    ("S0", s0, 39),
    ("S1", linear(mp.mpf('-1.5488130423732616'), mp.mpf('2.565490123147816')), 27),
    ("S2", linear(mp.mpf('-0.5594576313298323'), mp.mpf('2.2879157162633574')), 38),
    ("S3", s3, 26),
]


def chebyshev(f, count):
    n = NODES
    theta = [mp.pi * (k + mp.mpf('0.5')) / n for k in range(n)]
    vals = [f(mp.cos(th)) for th in theta]
    coeffs = []
    for j in range(count):
        c = 2 * mp.fsum(v * mp.cos(j * th) for v, th in zip(vals, theta)) / n
        coeffs.append(c / 2 if j == 0 else c)
    return coeffs


def main():
    cut = mp.mpf(2) ** -54
    for name, f, count in SERIES:
        coeffs = chebyshev(f, count)
        used = next((i + 1 for i, c in enumerate(coeffs) if abs(c) < cut), count)
        print(f"// {name}: {count} coefficients, {used} used")
        for c in coeffs:
            print(f"    {float(c)!r},")


if __name__ == "__main__":
    main()
