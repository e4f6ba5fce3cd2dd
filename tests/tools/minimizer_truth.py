#!/usr/bin/python3
"""Checks the minimizer candidate searches against known answers.

usage: minimizer_truth.py truth|brute <minimizer_candidates binary>

truth: a seeded index of 40 haplotypes of 20 kb (two of them 1 %-divergent
copies of others, one carrying a 3-kb tandem repeat) and read pairs simulated
from known (cid, strand, start) with 0.5 % substitutions and a few indels.
For reads from unique sequence every member's top candidate must hold the
truth (loc within cluster_dist) for at least 0.97 of the reads, and some
candidate for at least 0.99.

brute: small haplotypes and hand-picked reads; edlib (infix mode) over every
cid, strand and offset gives the best-edit places; every member's top
candidate must be one of them within cluster_dist, and an exact-match run
of the read must lie on that diagonal.
"""
import subprocess
import sys

import numpy as np

try:
    import edlib
except ImportError:  # only the brute-force mode needs it
    edlib = None

BASES = np.array(list("ACGT"))
COMP = str.maketrans("ACGT", "TGCA")
MEMBERS = ("plain", "flat", "highqual", "cid")
W, K, CLUSTER = 11, 23, 10


def revcomp(s):
    return s.translate(COMP)[::-1]


def random_seq(rng, n):
    return "".join(BASES[rng.integers(0, 4, n)])


def mutate(rng, s, rate, indels=0):
    """Substitutions at rate, then up to `indels` 1-3 bp indels."""
    a = list(s)
    for i in np.nonzero(rng.random(len(a)) < rate)[0]:
        a[i] = "ACGT"[(("ACGT".index(a[i])) + int(rng.integers(1, 4))) % 4]
    for _ in range(indels):
        at = int(rng.integers(20, len(a) - 20))
        n = int(rng.integers(1, 4))
        if rng.random() < 0.5:
            del a[at:at + n]
        else:
            a[at:at] = list(random_seq(rng, n))
    return "".join(a)


def run_tool(tool, max_occ, haps, reads):
    lines = ["param %d %d %d %d" % (W, K, max_occ, CLUSTER)]
    lines += ["hap %d %s" % (cid, s) for cid, s in enumerate(haps)]
    lines.append("build")
    lines += ["read %s %s" % (name, s) for name, s in reads]
    out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        f = line.split()
        words = [tuple(int(v) for v in w.split(":")) for w in f[2:]]
        result.setdefault(f[0], {})[f[1]] = words
    return result


def near(word, cid, strand, loc):
    return word[0] == cid and word[2] == strand and abs(word[1] - loc) <= CLUSTER


def truth_mode(tool):
    rng = np.random.default_rng(20260138)
    haps = [random_seq(rng, 20000) for _ in range(38)]
    haps.append(mutate(rng, haps[0], 0.01))
    haps.append(mutate(rng, haps[1], 0.01))
    unit = random_seq(rng, 100)
    repeat_at = 8000
    haps[2] = haps[2][:repeat_at] + (unit * 30) + haps[2][repeat_at + 3000:]
    reads, truth = [], {}
    for p in range(400):
        cid = int(rng.integers(0, len(haps)))
        start = int(rng.integers(0, 20000 - 500))
        frag = haps[cid][start:start + int(rng.integers(350, 450))]
        for mate, (off, strand) in enumerate(((0, 0), (len(frag) - 150, 1))):
            span = frag[off:off + 150]
            read = mutate(rng, span, 0.005, indels=int(rng.random() < 0.15))
            if strand:
                read = revcomp(read)
            ref_start = start + off
            loc = ref_start if strand == 0 else ref_start + 150 - 2
            unique = cid not in (0, 1, 38, 39) and not (
                cid == 2 and ref_start < repeat_at + 3000 and ref_start + 150 > repeat_at)
            name = "p%d/%d" % (p, mate)
            reads.append((name, read))
            truth[name] = (cid, strand, loc, unique)
    result = run_tool(tool, 10, haps, reads)
    ok = True
    for member in MEMBERS:
        top = anyc = n = 0
        for name, (cid, strand, loc, unique) in truth.items():
            if not unique:
                continue
            n += 1
            cands = result[name][member]
            top += bool(cands) and near(cands[0], cid, strand, loc)
            anyc += any(near(c, cid, strand, loc) for c in cands)
        print("%s: top %d/%d any %d/%d" % (member, top, n, anyc, n))
        if top < 0.97 * n or anyc < 0.99 * n:
            ok = False
    return ok


def best_places(read, haps):
    """(distance, [(cid, strand, loc)]) of the best infix alignments."""
    best, places = None, []
    for cid, h in enumerate(haps):
        for strand, q in ((0, read), (1, revcomp(read))):
            r = edlib.align(q, h, mode="HW", task="locations")
            d = r["editDistance"]
            if best is not None and d > best:
                continue
            if best is None or d < best:
                best, places = d, []
            for s, e in r["locations"]:
                # A forward word is the start; a reverse one pos(r) + pos(q) - k,
                # i.e. the end less one.
                places.append((cid, strand, s if strand == 0 else e - 1))
    return best, places


def brute_mode(tool):
    if edlib is None:
        print("python3-edlib is missing")
        return False
    rng = np.random.default_rng(138)
    h0 = random_seq(rng, 1500)
    unit = random_seq(rng, 30)
    haps = [h0, mutate(rng, h0, 0.01), random_seq(rng, 600) + unit * 10 + random_seq(rng, 900),
            random_seq(rng, 1200)]

    def sub(s, at):
        return s[:at] + "ACGT"[("ACGT".index(s[at]) + 1) % 4] + s[at + 1:]

    r0 = haps[3][400:550]
    cases = [
        ("exact", r0),
        ("one substitution", sub(r0, 70)),
        ("three substitutions", sub(sub(sub(r0, 30), 75), 120)),
        ("2-bp deletion", r0[:80] + r0[82:]),
        ("2-bp insertion", r0[:80] + "GA" + r0[80:]),
        ("reverse strand", revcomp(haps[0][900:1050])),
        ("reverse with a substitution", revcomp(sub(haps[3][100:250], 60))),
        ("crosses the tandem repeat", haps[2][500:650]),
        ("leaves the tandem repeat", haps[2][850:1000]),
        ("divergent duplicate", haps[1][300:450]),
        ("divergent duplicate reverse", revcomp(haps[1][1000:1150])),
    ]
    result = run_tool(tool, 1000, haps, [("c%d" % i, s) for i, (_, s) in enumerate(cases)])
    ok = True
    for i, (name, read) in enumerate(cases):
        dist, places = best_places(read, haps)
        got = result["c%d" % i]
        for member in MEMBERS:
            cands = got[member]
            hit = [p for p in places if cands and near(cands[0], *p)]
            if not hit:
                print("FAIL %s / %s: top %s, best places (edit %d) %s" % (name, member, cands[:1], dist, places))
                ok = False
                continue
            cid, loc, strand = cands[0]
            if not any(w[0] == cid and w[2] == strand and abs(w[1] - loc) <= 3 for w in got["exact"]):
                print("FAIL %s / %s: no exact run on %s" % (name, member, cands[0]))
                ok = False
    print("brute-force table: %d cases" % len(cases))
    return ok


def main():
    mode, tool = sys.argv[1], sys.argv[2]
    ok = truth_mode(tool) if mode == "truth" else brute_mode(tool)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
