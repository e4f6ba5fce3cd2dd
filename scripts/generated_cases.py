"""The --check of the scripts that generate C++ case tables from an oracle:
a generated header must hold the lines the generator gives now, every
number within 1e-12 relative (another libm may round the last digit
apart)."""
import re
import sys

NUMBER = re.compile(r"-?\d+(?:\.\d*)?(?:e[-+]?\d+)?")


def close(a, b):
    """a and b within 1e-12 of the larger, however small they are: a
    probability of 1e-13 is not taken for zero."""
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b))


def check(path, want):
    """0 when path holds the lines want, numbers within 1e-12 relative."""
    with open(path) as f:
        have = f.read().splitlines()
    if len(have) != len(want):
        print("%s: %d lines, expected %d" % (path, len(have), len(want)))
        return 1
    bad = 0
    for n, (h, w) in enumerate(zip(have, want), 1):
        hn, wn = NUMBER.findall(h), NUMBER.findall(w)
        if NUMBER.sub("#", h) != NUMBER.sub("#", w) or len(hn) != len(wn) or any(
                not close(float(a), float(b)) for a, b in zip(hn, wn)):
            print("%s:%d: %r, the oracle gives %r" % (path, n, h, w))
            bad += 1
    return 1 if bad else 0


def main(lines):
    """--check FILE checks FILE against lines(); no argument prints them."""
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], list(lines())))
    for line in lines():
        print(line)
