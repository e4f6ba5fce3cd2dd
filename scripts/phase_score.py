#!/usr/bin/env python3
"""Scores a phased VCF against a phased truth VCF: how many of the truth's
heterozygous variants (PASS) are phased, in how many phase blocks (PS), with
how many switch errors (a flip, two switches around one variant, counts as
one). Prints the sentence, then the table of every measure.

    phase_score.py TRUTH.vcf[.gz] PHASED.vcf[.gz] [GAP_START GAP_END [LONGEST]]

GAP_START and GAP_END name a stretch without heterozygotes: a block joined
across it by no read longer than LONGEST (15000) is a false join."""
import gzip
import sys


def _records(path):
    op = gzip.open if path.endswith(".gz") else open
    with op(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            f_ = line.rstrip("\n").split("\t")
            kv = dict(zip(f_[8].split(":"), f_[9].split(":")))
            yield f_, kv


def score(truth, phased, gap=(35000, 65000), longest=15000):
    """Switch and flip errors between consecutive phased heterozygotes of a
    block, share of phased heterozygotes (PASS in the truth), block N50
    (span of first to last phased variant) and false joins (a block across
    a gap without heterozygotes longer than the longest read)."""
    want = {}
    for f, kv in _records(truth):
        gt = kv["GT"]
        if "|" in gt and gt.split("|")[0] != gt.split("|")[1] and f[6] == "PASS":
            want[int(f[1])] = gt
    blocks = {}
    for f, kv in _records(phased):
        pos = int(f[1])
        if pos not in want or "PS" not in kv or "|" not in kv["GT"]:
            continue
        a = kv["GT"].split("|")
        t = want[pos].split("|")
        if a[0] == a[1]:
            continue
        same = a == t
        if not same and a != t[::-1]:
            continue
        blocks.setdefault(kv["PS"], []).append((pos, same))
    switches = flips = phased_n = false_joins = 0
    spans = []
    for ps, vs in blocks.items():
        vs.sort()
        phased_n += len(vs)
        spans.append(vs[-1][0] - vs[0][0] + 1)
        o = [s for _, s in vs]
        k = 1
        while k < len(o):
            if o[k] != o[k - 1]:
                if k + 1 < len(o) and o[k + 1] == o[k - 1]:
                    flips += 1
                    k += 2
                    continue
                switches += 1
            k += 1
        for k in range(1, len(vs)):
            a, b = vs[k - 1][0], vs[k][0]
            if b - a > longest and a < gap[1] and b > gap[0]:
                false_joins += 1
    spans.sort(reverse=True)
    n50, acc = 0, 0
    for s in spans:
        acc += s
        if acc * 2 >= sum(spans):
            n50 = s
            break
    return {"hets": len(want), "phased": phased_n, "phased_share": phased_n / max(1, len(want)),
            "blocks": len(blocks), "switches": switches, "flips": flips,
            "switch_rate": switches / max(1, phased_n - len(blocks)), "n50": n50, "false_joins": false_joins}


def sentence(s):
    """The score in the words the phasing guide uses."""
    return ("%d of the %d heterozygous variants of the truth in %d phase block%s, with %d switch errors"
            % (s["phased"], s["hets"], s["blocks"], "" if s["blocks"] == 1 else "s", s["switches"] + s["flips"]))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 5, 6):
        sys.exit(__doc__)
    t, p = sys.argv[1], sys.argv[2]
    gap = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (0, 0)
    longest = int(sys.argv[5]) if len(sys.argv) > 5 else 15000
    got = score(t, p, gap, longest)
    print(sentence(got))
    for k, v in got.items():
        print("%s\t%s" % (k, v))
