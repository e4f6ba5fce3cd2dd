#!/usr/bin/env python3
"""Scores a short-read structural-variant VCF against the truth of the
planting script (sv_fixture.py truth.tsv), apart from the code that made it.

A planted junction has one or two breakends (contig, position, side). Its
type: one breakend, INS; two on different contigs, TRA; on one contig, INV
when both sides are equal, else DEL when the 'R' breakend lies before the
'L' one, else DUP. A junction is found by
- a BND pair whose two ends lie within SLACK of its two ends (either order),
- an INS record within SLACK of a breakend of an INS junction,
- an imprecise record of the junction's type whose POS and END lie within
  its CIPOS and CIEND widths plus SLACK of the junction's lower and upper
  breakend, |SVLEN| agreeing with END - POS (written positive for DEL).
Recall: found junctions over planted ones of the scored types; precision:
PASS records (a BND pair counts once) that find a planted junction, over all
PASS records. usage: sv_score.py VCF TRUTH {syn|tn}
"""
import gzip
import sys

SLACK = 20
SYN_TYPES = ("DEL", "INV", "DUP")


def read_truth(path):
    out = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            jid, _, _, ends = line.rstrip("\n").split("\t")
            bes = []
            for e in ends.split(","):
                c, p, s = e.split(":")
                bes.append((c, int(p), s))
            out.append((jid, junction_type(bes), bes))
    return out


def junction_type(ends):
    if len(ends) == 1:
        return "INS"
    (c1, p1, s1), (c2, p2, s2) = ends
    if c1 != c2:
        return "TRA"
    if s1 == s2:
        return "INV"
    r = p1 if s1 == "R" else p2
    l = p2 if s1 == "R" else p1
    return "DEL" if r < l else "DUP"


def read_calls(path):
    opener = gzip.open if path.endswith(".gz") else open
    calls = []
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            col = line.rstrip("\n").split("\t")
            info = {}
            for kv in col[7].split(";"):
                k, _, v = kv.partition("=")
                info[k] = v
            calls.append({"chrom": col[0], "pos": int(col[1]), "id": col[2], "alt": col[4], "filter": col[6],
                          "info": info})
    return calls


def mate_position(alt):
    for b in "[]":
        if b in alt:
            inner = alt.split(b)[1]
            c, _, p = inner.rpartition(":")
            return c, int(p)
    raise ValueError("not a breakend ALT: " + alt)


def events(calls):
    """Each call as one event: ("BND", (c, p), (c, p)), ("INS", (c, p)) or
    (type, contig, pos, end, cipos width, ciend width), with its FILTER."""
    out = []
    by_id = {c["id"]: c for c in calls}
    seen = set()
    for c in calls:
        t = c["info"].get("SVTYPE")
        if t is None:
            continue  # a small variant beside the SVs
        if t == "BND":
            mate = c["info"].get("MATEID")
            key = tuple(sorted((c["id"], mate)))
            if key in seen:
                continue
            seen.add(key)
            m = by_id.get(mate)
            other = (m["chrom"], m["pos"]) if m else mate_position(c["alt"])
            out.append((("BND", (c["chrom"], c["pos"]), other), c["filter"]))
        elif t == "INS":
            out.append((("INS", (c["chrom"], c["pos"])), c["filter"]))
        else:
            end = int(c["info"]["END"])
            svlen = abs(int(c["info"]["SVLEN"]))
            if svlen != end - c["pos"]:
                raise ValueError("SVLEN %d disagrees with END - POS at %s:%d" % (svlen, c["chrom"], c["pos"]))
            ci = [abs(int(x)) for x in c["info"]["CIPOS"].split(",")]
            ce = [abs(int(x)) for x in c["info"]["CIEND"].split(",")]
            out.append(((t, c["chrom"], c["pos"], end, max(ci), max(ce)), c["filter"]))
    return out


def near(a, b, slack=SLACK):
    return a[0] == b[0] and abs(a[1] - b[1]) <= slack


def finds(event, junction):
    _, jtype, ends = junction
    kind = event[0]
    if kind == "BND":
        if len(ends) != 2:
            return False
        x, y = event[1], event[2]
        e1, e2 = ends[0][:2], ends[1][:2]
        return (near(x, e1) and near(y, e2)) or (near(x, e2) and near(y, e1))
    if kind == "INS":
        return jtype == "INS" and any(near(event[1], e[:2]) for e in ends)
    t, contig, pos, end, wpos, wend = event
    if t != jtype or len(ends) != 2 or any(e[0] != contig for e in ends):
        return False
    lo, hi = sorted(e[1] for e in ends)
    return abs(pos - lo) <= wpos + SLACK and abs(end - hi) <= wend + SLACK


def score(vcf, truth_path, mode):
    truth = read_truth(truth_path)
    if mode == "syn":
        truth = [j for j in truth if j[1] in SYN_TYPES]
    evs = events(read_calls(vcf))
    result = {"types": {}}
    found = [j for j in truth if any(finds(e, j) for e, _ in evs)]
    for t in sorted({j[1] for j in truth}):
        planted = [j for j in truth if j[1] == t]
        hit = [j for j in found if j[1] == t]
        result["types"][t] = {"planted": len(planted), "found": len(hit), "recall": len(hit) / len(planted)}
    passing = [e for e, f in evs if f == "PASS"]
    true = [e for e in passing if any(finds(e, j) for j in read_truth(truth_path))]
    result["recall"] = len(found) / len(truth) if truth else 1.0
    result["precision"] = len(true) / len(passing) if passing else 0.0
    result["planted"] = len(truth)
    result["found"] = len(found)
    result["pass"] = len(passing)
    result["missed"] = [j[0] for j in truth if j not in found]
    return result


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[3] not in ("syn", "tn"):
        sys.exit(__doc__)
    print(score(sys.argv[1], sys.argv[2], sys.argv[3]))
