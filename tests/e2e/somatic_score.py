"""Scores the PASS SNV records of a somatic call set against the planted
truth of somatic_fixture.py, per allele-fraction bin.

A PASS record (FILTER "PASS" or ".") with one-base REF and ALT is a true
positive when the truth has a somatic SNV with that contig, position and
alternate base; a PASS record at a germline or panel site is counted apart
(and as a false positive). Indels and non-PASS records are not scored.

    somatic_score.py TRUTH.tsv CALLS.vcf[.gz] [--floors]

prints one line per bin (truth count, true positives, recall) and the overall
precision; with --floors it exits 1 when the floors fail: recall >= 0.9 in
every bin of fraction >= 0.1, precision >= 0.95, no PASS at a germline or
panel site.
"""
import gzip
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import somatic_fixture  # noqa: E402

RECALL_FLOOR = 0.9
RECALL_FLOOR_FROM = 0.1
PRECISION_FLOOR = 0.95


def pass_snvs(vcf_path, filter_fn=None):
    """(contig, pos, alt) of the PASS SNV records; filter_fn(fields) may
    replace the PASS test."""
    opener = gzip.open if vcf_path.endswith(".gz") else open
    out = set()
    with opener(vcf_path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            t = line.rstrip("\n").split("\t")
            if len(t) < 8:
                continue
            ok = filter_fn(t) if filter_fn else t[6] in ("PASS", ".")
            if not ok:
                continue
            if len(t[3]) != 1:
                continue
            for alt in t[4].split(","):
                if len(alt) == 1 and alt != "*":
                    out.add((t[0], int(t[1]), alt.upper()))
    return out


def score(truth, calls):
    """truth: somatic_fixture records; calls: set of (contig, pos, alt).
    Returns {"bins": {af: (n, tp)}, "tp", "fp", "germline_pass",
    "panel_pass", "precision"}."""
    somatic = {}
    other = {}
    for v in truth:
        if len(v["ref"]) != 1 or len(v["alt"]) != 1:
            continue
        key = (v["contig"], v["pos"], v["alt"])
        if v["kind"] == "somatic":
            somatic[key] = v
        else:
            other[(v["contig"], v["pos"])] = v["kind"]
    bins = {}
    for key, v in somatic.items():
        n, tp = bins.get(v["af"], (0, 0))
        bins[v["af"]] = (n + 1, tp + (key in calls))
    tp = sum(1 for c in calls if c in somatic)
    fp = len(calls) - tp
    germline = sum(1 for c in calls if other.get(c[:2]) == "germline")
    panel = sum(1 for c in calls if other.get(c[:2]) == "panel")
    precision = tp / float(len(calls)) if calls else 1.0
    return dict(bins=bins, tp=tp, fp=fp, germline_pass=germline, panel_pass=panel, precision=precision)


def floor_failures(result):
    """Texts of the failed floors (empty when all hold)."""
    out = []
    for af, (n, tp) in sorted(result["bins"].items()):
        if af >= RECALL_FLOOR_FROM and n and tp / float(n) < RECALL_FLOOR:
            out.append("recall %.3f < %.2f at fraction %g" % (tp / float(n), RECALL_FLOOR, af))
    if result["precision"] < PRECISION_FLOOR:
        out.append("precision %.3f < %.2f" % (result["precision"], PRECISION_FLOOR))
    if result["germline_pass"]:
        out.append("%d PASS at germline sites" % result["germline_pass"])
    if result["panel_pass"]:
        out.append("%d PASS at panel sites" % result["panel_pass"])
    return out


def format_table(result, label=""):
    lines = []
    for af, (n, tp) in sorted(result["bins"].items()):
        lines.append("%s fraction %-5g truth %3d tp %3d recall %.3f" % (label, af, n, tp, tp / float(n) if n else 0))
    lines.append("%s precision %.3f (tp %d fp %d; germline %d panel %d)" % (
        label, result["precision"], result["tp"], result["fp"], result["germline_pass"], result["panel_pass"]))
    return "\n".join(lines)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    result = score(somatic_fixture.read_truth(argv[1]), pass_snvs(argv[2]))
    print(format_table(result))
    if "--floors" in argv:
        bad = floor_failures(result)
        for b in bad:
            print("FLOOR: " + b)
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
