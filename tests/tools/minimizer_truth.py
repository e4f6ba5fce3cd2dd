#!/usr/bin/python3
"""Checks the minimizer candidate searches against known answers.

usage: minimizer_truth.py truth|brute|minimap2 <minimizer_candidates binary>

truth: a seeded index of 40 haplotypes of 20 kb (two of them 1 %-divergent
copies of others, one carrying a 3-kb tandem repeat) and read pairs simulated
from known (cid, strand, start) with 0.5 % substitutions and a few indels.
For reads from unique sequence every member's top candidate, and every pair
method's top candidate for each mate, must hold the truth (loc within
cluster_dist) for at least 0.97 of the reads, and some candidate for at least
0.99. Error-free reads: the perfect-match search finds every one, and each
place it returns holds the read letter for letter.

brute: small haplotypes and hand-picked reads and pairs; edlib (infix mode)
over every cid, strand and offset gives the best-edit places; every member's
(and every pair method's) top candidate must be one of them within
cluster_dist, and an exact-match run of a single read must lie on that
diagonal.

minimap2: the truth-mode pairs placed by `minimap2 -x sr -c`; for mates it
places with MAPQ >= 30, each pair method's top candidate must lie on its
target within cluster_dist of ts - qs (forward) or te + qs - 2 (reverse) for
at least 0.97 of them. Disagreements are written to
minimizer_minimap2_disagreements.txt in the working directory. Exits 77
(skipped) without minimap2 unless QV_REQUIRE_ORACLES is set.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

try:
    import edlib
except ImportError:  # only the brute-force mode needs it
    edlib = None

BASES = np.array(list("ACGT"))
COMP = str.maketrans("ACGT", "TGCA")
MEMBERS = ("plain", "flat", "highqual", "cid")
METHODS = ("m1", "m2", "m3", "m4")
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


def run_tool(tool, max_occ, haps, reads, pairs=()):
    lines = ["param %d %d %d %d" % (W, K, max_occ, CLUSTER)]
    lines += ["hap %d %s" % (cid, s) for cid, s in enumerate(haps)]
    lines.append("build")
    lines += ["read %s %s" % (name, s) for name, s in reads]
    lines += ["pair %s %s %s" % p for p in pairs]
    out = subprocess.run([tool], input="\n".join(lines) + "\n", capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        f = line.split()
        words = [tuple(int(v) for v in w.split(":")) for w in f[2:]]
        result.setdefault(f[0], {})[f[1]] = words
    return result


def near(word, cid, strand, loc):
    return word[0] == cid and word[2] == strand and abs(word[1] - loc) <= CLUSTER


def simulate():
    """Haplotypes, the mates as reads, the pairs and each mate's truth."""
    rng = np.random.default_rng(20260138)
    haps = [random_seq(rng, 20000) for _ in range(38)]
    haps.append(mutate(rng, haps[0], 0.01))
    haps.append(mutate(rng, haps[1], 0.01))
    unit = random_seq(rng, 100)
    repeat_at = 8000
    haps[2] = haps[2][:repeat_at] + (unit * 30) + haps[2][repeat_at + 3000:]
    reads, pairs, truth = [], [], {}
    for p in range(400):
        cid = int(rng.integers(0, len(haps)))
        start = int(rng.integers(0, 20000 - 500))
        frag = haps[cid][start:start + int(rng.integers(350, 450))]
        mates = []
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
            mates.append(read)
            truth[name] = (cid, strand, loc, unique)
        pairs.append(("p%d" % p, mates[0], mates[1]))
    return rng, haps, reads, pairs, truth


def rates(result, truth, member, names):
    top = anyc = 0
    for name in names:
        cid, strand, loc, _ = truth[name]
        cands = result[name][member]
        top += bool(cands) and near(cands[0], cid, strand, loc)
        anyc += any(near(c, cid, strand, loc) for c in cands)
    return top, anyc


def holds_read(hap, word, read):
    """The read letter for letter at a perfect-search place."""
    _, loc, strand = word
    if strand == 0:
        return hap[loc:loc + len(read)] == read
    start = loc - len(read) + 2
    return start >= 0 and hap[start:start + len(read)] == revcomp(read)


def truth_mode(tool):
    rng, haps, reads, pairs, truth = simulate()
    exact = []
    for e in range(200):
        cid = int(rng.integers(0, len(haps)))
        start = int(rng.integers(0, len(haps[cid]) - 150))
        read, strand = haps[cid][start:start + 150], int(rng.random() < 0.5)
        exact.append(("e%d" % e, revcomp(read) if strand else read, cid, strand,
                      start if strand == 0 else start + 148))
    result = run_tool(tool, 10, haps, reads + [(n, r) for n, r, _, _, _ in exact], pairs)
    ok = True
    unique_reads = [n for n, t in truth.items() if t[3]]
    unique_mates = [n for p, _, _ in pairs if truth[p + "/0"][3] and truth[p + "/1"][3] for n in (p + "/0", p + "/1")]
    for member, names in [(m, unique_reads) for m in MEMBERS] + [(m, unique_mates) for m in METHODS]:
        top, anyc = rates(result, truth, member, names)
        n = len(names)
        print("%s: top %d/%d any %d/%d" % (member, top, n, anyc, n))
        if top < 0.97 * n or anyc < 0.99 * n:
            ok = False
    found = 0
    for name, read, cid, strand, loc in exact:
        words = result[name]["perfect"]
        found += any(w[0] == cid and w[2] == strand and w[1] == loc for w in words)
        for w in words:
            if not holds_read(haps[w[0]], w, read):
                print("FAIL perfect %s: %s does not hold the read" % (name, w))
                ok = False
    print("perfect: found %d/%d error-free reads" % (found, len(exact)))
    return ok and found == len(exact)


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
    pair_cases = [
        ("mates on the first copy", haps[0][200:350], revcomp(haps[0][500:650])),
        ("mates on the divergent copy", haps[1][700:850], revcomp(haps[1][1000:1150])),
        ("one mate inside the tandem repeat", haps[2][400:550], revcomp(haps[2][620:770])),
        ("mates with a substitution each", sub(haps[3][100:250], 40), revcomp(sub(haps[3][450:600], 90))),
    ]
    result = run_tool(tool, 1000, haps, [("c%d" % i, s) for i, (_, s) in enumerate(cases)],
                      [("q%d" % i, a, b) for i, (_, a, b) in enumerate(pair_cases)])
    ok = True
    for i, (name, read0, read1) in enumerate(pair_cases):
        for mate, read in enumerate((read0, read1)):
            dist, places = best_places(read, haps)
            got = result["q%d/%d" % (i, mate)]
            for method in METHODS:
                cands = got[method]
                if not any(cands and near(cands[0], *p) for p in places):
                    print("FAIL %s mate %d / %s: top %s, best places (edit %d) %s" %
                          (name, mate, method, cands[:1], dist, places))
                    ok = False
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
    print("brute-force table: %d cases, %d pairs" % (len(cases), len(pair_cases)))
    return ok


def paf_places(lines, min_mapq):
    """Mate name -> (target cid, strand, loc) of minimap2's primary places
    (targets named h<cid>)."""
    places = {}
    for line in lines:
        f = line.split("\t")
        if len(f) < 12 or int(f[11]) < min_mapq or "tp:A:P" not in f[12:]:
            continue
        qs, ts, te = int(f[2]), int(f[7]), int(f[8])
        strand = 0 if f[4] == "+" else 1
        places[f[0]] = (int(f[5][1:]), strand, ts - qs if strand == 0 else te + qs - 2)
    return places


def write_inputs(folder, haps, pairs):
    fa = os.path.join(folder, "haps.fa")
    with open(fa, "w") as out:
        for cid, h in enumerate(haps):
            out.write(">h%d\n%s\n" % (cid, h))
    fq = [os.path.join(folder, "r%d.fq" % m) for m in (1, 2)]
    for m, path in enumerate(fq):
        with open(path, "w") as out:
            for name, *mates in pairs:
                out.write("@%s/%d\n%s\n+\n%s\n" % (name, m, mates[m], "I" * len(mates[m])))
    return fa, fq


def edit_at(hap, read, strand, loc, slack=15):
    """Edit distance (edlib, infix) of a read placed at a word's strand and
    loc on hap, with slack bases either side for indels."""
    query = read if strand == 0 else revcomp(read)
    start = loc if strand == 0 else loc - len(read) + 2
    ref = hap[max(0, start - slack):max(0, start + len(read) + slack)]
    return edlib.align(query, ref, mode="HW")["editDistance"] if ref else len(read)


def agreement(result, places, methods, haps, mates):
    """Per method: (agreeing mates, mates placed); and the disagreeing lines,
    each with the mate's edit distance at our top place and at minimap2's
    (equal when the mate alone cannot tell them apart)."""
    counts, lines = {}, []
    for method in methods:
        agree = 0
        for name, (cid, strand, loc) in sorted(places.items()):
            cands = result.get(name, {}).get(method, [])
            if cands and near(cands[0], cid, strand, loc):
                agree += 1
                continue
            edits = ""
            if cands and edlib is not None:
                ours, theirs = (edit_at(haps[c], mates[name], s, l) for c, l, s in (cands[0], (cid, loc, strand)))
                edits = " edit ours %d minimap2 %d" % (ours, theirs)
            lines.append("%s %s minimap2 %d:%d:%d ours %s%s" % (method, name, cid, loc, strand, cands[:3], edits))
        counts[method] = (agree, len(places))
    return counts, lines


def minimap2_mode(tool):
    if shutil.which("minimap2") is None:
        if os.environ.get("QV_REQUIRE_ORACLES", "") not in ("", "0"):
            print("minimap2 is missing (QV_REQUIRE_ORACLES is set)")
            return 1
        print("minimap2 is missing: skipped")
        return 77
    _, haps, _, pairs, _ = simulate()
    with tempfile.TemporaryDirectory() as folder:
        fa, fq = write_inputs(folder, haps, pairs)
        paf = subprocess.run(["minimap2", "-x", "sr", "-c", "-t", "1", fa] + fq, capture_output=True, text=True,
                             check=True).stdout
    places = paf_places(paf.splitlines(), 30)
    result = run_tool(tool, 10, haps, [], pairs)
    mates = {"%s/%d" % (name, m): pair[m] for name, *pair in pairs for m in (0, 1)}
    counts, lines = agreement(result, places, METHODS, haps, mates)
    with open("minimizer_minimap2_disagreements.txt", "w") as out:
        out.write("\n".join(lines) + ("\n" if lines else ""))
    ok = bool(places)
    for method, (agree, n) in counts.items():
        print("%s: agrees with minimap2 on %d/%d mates" % (method, agree, n))
        ok = ok and agree >= 0.97 * n
    return 0 if ok else 1


def main():
    mode, tool = sys.argv[1], sys.argv[2]
    if mode == "minimap2":
        sys.exit(minimap2_mode(tool))
    ok = truth_mode(tool) if mode == "truth" else brute_mode(tool)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
