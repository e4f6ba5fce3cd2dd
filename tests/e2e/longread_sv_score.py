"""Scores LongReadSV candidates against the truth of the long-read SV fixture
(testdata/make_longread_sv.py): our own reading of both files.

  longread_sv_score.py truth.vcf candidates.txt

A planted deletion or insertion of 50 bp and more is found when a candidate
with filter 0 lies within 100 bp of it with a size within 20 % (deletion:
span minus inserted length; insertion: inserted length minus span). A planted
inversion is found when breakend candidates with equal strands ("++" and
"--") lie at both its ends; a duplication when a breakend of any candidate,
or an end of a breakend's range of positions seen, lies within 100 bp of one
of its ends (the junction of a tandem copy is normalised like a deletion,
which moves its breakends inwards by half the read's overlap).
"""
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


def main(argv):
    r = score(argv[1], argv[2])
    for key in ("indel", "INV", "DUP"):
        print("%s\t%d/%d" % (key, r[key][0], r[key][1]))
    for e in r["missed"]:
        print("missed\t%s\t%s\t%d\t%d\t%d" % e)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
