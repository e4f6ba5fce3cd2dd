"""Scores LongReadSV candidates or called SV VCFs against the truth of the
long-read SV fixture (testdata/make_longread_sv.py): our own reading of the
files.

  longread_sv_score.py truth.vcf candidates.txt
  longread_sv_score.py --vcf truth.vcf calls.vcf[.gz]

VCF calls: every ALT of 50 bp and more (its SVLEN) of a passing record
(FILTER PASS or ".") of SVTYPE DEL, INS or DUP (an insertion) is a call. A call matches a planted deletion or
insertion of its type within 200 bp with a size within 20 %; a planted
duplication counts as an insertion at either of its ends. Recall and
precision per type and size bucket; genotype concordance over matched
calls; and the calls whose span covers a planted inversion. Calls inside a
planted inversion (within 200 bp of it) are listed apart and counted in a
second precision ("outside inversions"): a consensus of inverted reads aligned
to the reference comes out as indels at its edges.

A planted deletion or insertion of 50 bp and more is found when a candidate
with filter 0 lies within 100 bp of it with a size within 20 % (deletion:
span minus inserted length; insertion: inserted length minus span). A planted
inversion is found when breakend candidates with equal strands ("++" and
"--") lie at both its ends; a duplication when a breakend of any candidate,
or an end of a breakend's range of positions seen, lies within 100 bp of one
of its ends (the junction of a tandem copy is normalised like a deletion,
which moves its breakends inwards by half the read's overlap).
"""
import gzip
import sys

NEAR, SIZE_TOLERANCE, MIN_SIZE = 100, 0.2, 50


def truth_events(path):
    """[(contig, kind, start, end, size)]; start and end are the 0-based
    reference positions the event joins."""
    events = []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            kind, pos = info["SVTYPE"], int(c[1])
            if kind == "DEL":
                size = len(c[3]) - 1
                events.append((c[0], kind, pos, pos + size, size))
            elif kind == "INS":
                size = len(c[4]) - 1
                events.append((c[0], kind, pos, pos, size))
            else:
                events.append((c[0], kind, pos - 1, int(info["END"]), int(info["SVLEN"])))
    return events


def candidates(path):
    """Dicts of the candidate file's columns."""
    out = []
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            out.append({"tid0": c[0], "pos0": int(c[1]), "s0": c[2], "tid1": c[3], "pos1": int(c[4]), "s1": c[5],
                        "len": int(c[6]), "split": c[7] == "S", "support": int(c[8]), "filter": int(c[15]),
                        "range0": tuple(map(int, c[9].split(","))), "range1": tuple(map(int, c[10].split(",")))})
    return out


def _size(c):
    """(kind, size) of a one-contig, opposite-strand breakend candidate."""
    span = c["pos1"] - c["pos0"]
    if c["len"] > span:
        return "INS", c["len"] - span
    return "DEL", span - c["len"]


def found(event, cands):
    contig, kind, start, end, size = event
    near = [c for c in cands if c["tid0"] == contig and c["tid1"] == contig]
    if kind in ("DEL", "INS"):
        for c in near:
            if not c["split"] or c["filter"] != 0 or c["s0"] == c["s1"]:
                continue
            k, s = _size(c)
            if k == kind and abs(c["pos0"] - start) <= NEAR and abs(s - size) <= SIZE_TOLERANCE * size:
                return True
        return False
    if kind == "INV":
        def at_both(strand):
            return any(c["split"] and c["s0"] == c["s1"] == strand and abs(c["pos0"] - start) <= NEAR and
                       abs(c["pos1"] - end) <= NEAR for c in near)
        return at_both("+") and at_both("-")
    return any(min(abs(p - start), abs(p - end)) <= NEAR for c in near
               for p in (c["pos0"], c["pos1"]) + c["range0"] + c["range1"])


def score(truth_path, cand_path):
    """{"indel": (found, total), "INV": ..., "DUP": ..., "missed": [events]}."""
    cands = candidates(cand_path)
    result = {"indel": [0, 0], "INV": [0, 0], "DUP": [0, 0], "missed": []}
    for e in truth_events(truth_path):
        key = "indel" if e[1] in ("DEL", "INS") else e[1]
        if key == "indel" and e[4] < MIN_SIZE:
            continue
        result[key][1] += 1
        if found(e, cands):
            result[key][0] += 1
        else:
            result["missed"].append(e)
    return result


VCF_NEAR = 200
BUCKETS = ((50, 100), (100, 1000), (1000, 10000), (10000, 10 ** 9))


def bucket(size):
    for lo, hi in BUCKETS:
        if lo <= size < hi:
            return "%d-%d" % (lo, hi) if hi < 10 ** 9 else ">=%d" % lo
    return None


def vcf_calls(path):
    """[{contig, kind, pos (0-based), end, size, gt, alt, ref}] of a VCF, one
    per ALT of 50 bp and more."""
    opener = gzip.open if path.endswith(".gz") else open
    calls = []
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            c = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in c[7].split(";") if "=" in kv)
            kind = {"INS": "INS", "DUP": "INS", "DEL": "DEL"}.get(info.get("SVTYPE"))
            if "SVLEN" not in info or not kind or c[6] not in ("PASS", "."):
                continue
            gt = c[9].split(":")[0] if len(c) > 9 else "."
            alts = c[4].split(",")
            for i, svlen in enumerate(info["SVLEN"].split(",")):
                n = int(svlen)
                if abs(n) < MIN_SIZE:
                    continue
                pos = int(c[1]) - 1
                calls.append({"contig": c[0], "kind": kind, "pos": pos,
                              "end": int(info.get("END", pos + 1)), "size": abs(n), "gt": gt, "alt": alts[i],
                              "ref": c[3], "allele": i + 1})
    return calls


def _targets(event):
    """(kind, position) pairs a call of the event may sit at."""
    contig, kind, start, end, size = event
    if kind == "DUP":
        return [("INS", start), ("INS", end)]
    if kind in ("DEL", "INS"):
        return [(kind, start)]
    return []


def call_matches(call, event):
    if call["contig"] != event[0]:
        return False
    size = event[4]
    return any(call["kind"] == k and abs(call["pos"] - p) <= VCF_NEAR and abs(call["size"] - size) <= SIZE_TOLERANCE
               * size for k, p in _targets(event))


def genotype_class(gt):
    alleles = gt.replace("|", "/").split("/")
    alt = sum(1 for a in alleles if a not in ("0", "."))
    return "hom" if alt == len(alleles) else "het" if alt else "ref"


def score_vcf(truth_path, vcf_path, lo=50, hi=10000):
    """Recall and precision per type and size bucket, over events and calls of
    lo to hi bp: {"recall": {(kind, bucket): [found, total]}, "precision":
    {(kind, bucket): [true, total]}, "overall": (recall, precision),
    "gt": [concordant, matched], "spanning": [calls covering an inversion],
    "matched": [(event, call)], "missed": [events], "false": [calls],
    "at_inversions": [false calls inside an inversion], "outside_inversions":
    precision without those}."""
    events = [e for e in truth_events(truth_path) if e[1] in ("DEL", "INS", "DUP") and e[4] >= MIN_SIZE]
    genotypes = {}
    with open(truth_path) as f:
        for line in f:
            if not line.startswith("#"):
                c = line.rstrip("\n").split("\t")
                genotypes[(c[0], int(c[1]))] = c[9]
    inversions = [e for e in truth_events(truth_path) if e[1] == "INV"]
    calls = vcf_calls(vcf_path)
    out = {"recall": {}, "precision": {}, "gt": [0, 0], "spanning": [], "matched": [], "missed": [], "false": []}
    found_total = [0, 0]
    for e in events:
        if not lo <= e[4] <= hi:
            continue
        key = ("INS" if e[1] == "DUP" else e[1], bucket(e[4]))
        r = out["recall"].setdefault(key, [0, 0])
        r[1] += 1
        found_total[1] += 1
        hits = [c for c in calls if call_matches(c, e)]
        if hits:
            r[0] += 1
            found_total[0] += 1
            out["matched"].append((e, hits[0]))
            truth_gt = genotypes.get((e[0], e[2] if e[1] != "DUP" else e[2] + 1), "0/1")
            out["gt"][1] += 1
            out["gt"][0] += genotype_class(hits[0]["gt"]) == genotype_class(truth_gt)
        else:
            out["missed"].append(e)
    true_total = [0, 0]
    for c in calls:
        if not lo <= c["size"] <= hi:
            continue
        key = (c["kind"], bucket(c["size"]))
        p = out["precision"].setdefault(key, [0, 0])
        p[1] += 1
        true_total[1] += 1
        if any(call_matches(c, e) for e in events):
            p[0] += 1
            true_total[0] += 1
        else:
            out["false"].append(c)
    for c in calls:
        for inv in inversions:
            if c["contig"] == inv[0] and c["kind"] == "DEL" and c["pos"] <= inv[2] and c["end"] >= inv[3]:
                out["spanning"].append(c)
    out["overall"] = (found_total[0] / found_total[1] if found_total[1] else 1.0,
                      true_total[0] / true_total[1] if true_total[1] else 1.0)
    out["at_inversions"] = [c for c in out["false"] if any(
        c["contig"] == inv[0] and inv[2] - VCF_NEAR <= c["pos"] <= inv[3] + VCF_NEAR for inv in inversions)]
    outside = true_total[1] - len(out["at_inversions"])
    out["outside_inversions"] = true_total[0] / outside if outside else 1.0
    return out


def main(argv):
    if len(argv) > 1 and argv[1] == "--vcf":
        r = score_vcf(argv[2], argv[3])
        rec, prec = r["overall"]
        f1 = 2 * rec * prec / (rec + prec) if rec + prec else 0
        print("recall\t%.3f\tprecision\t%.3f\tF1\t%.3f\tgenotype\t%d/%d\toutside_inversions\t%.3f" %
              (rec, prec, f1, r["gt"][0], r["gt"][1], r["outside_inversions"]))
        for (kind, b), (n, t) in sorted(r["recall"].items()):
            print("recall\t%s\t%s\t%d/%d" % (kind, b, n, t))
        for (kind, b), (n, t) in sorted(r["precision"].items()):
            print("precision\t%s\t%s\t%d/%d" % (kind, b, n, t))
        for e in r["missed"]:
            print("missed\t%s\t%s\t%d\t%d\t%d" % e)
        for c in r["false"]:
            print("false\t%s\t%s\t%d\t%d" % (c["contig"], c["kind"], c["pos"], c["size"]))
        return 0
    r = score(argv[1], argv[2])
    for key in ("indel", "INV", "DUP"):
        print("%s\t%d/%d" % (key, r[key][0], r[key][1]))
    for e in r["missed"]:
        print("missed\t%s\t%s\t%d\t%d\t%d" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
