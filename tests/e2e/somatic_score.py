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

    somatic_score.py TRUTH.tsv CALLS.vcf[.gz] --alleles REF.fa [--mnps] [--floors]

scores SNVs and indels alike: calls and truth are split and left-normalised
by `bcftools norm -m -any -f REF.fa`; PASS records not flagged PON count,
per kind (SNV, indel) and allele-fraction bin. Floors: from fraction 0.1,
SNV recall >= 0.95 and indel recall >= 0.85; precision >= 0.9; no record at
a germline site. With --mnps, MNPs are their own kind (floor as indels),
found by the MNP call or by calls of all its substitutions.
"""
import gzip
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import somatic_fixture  # noqa: E402

RECALL_FLOOR = 0.9
RECALL_FLOOR_FROM = 0.1
PRECISION_FLOOR = 0.95
ALLELE_FLOORS = {"snv": 0.95, "indel": 0.85, "mnp": 0.85}
ALLELE_PRECISION_FLOOR = 0.9
BCFTOOLS = shutil.which("bcftools")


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


def _norm_lines(vcf_path, ref):
    """Data lines of vcf_path split and left-normalised by bcftools norm."""
    p = subprocess.run([BCFTOOLS, "norm", "-m", "-any", "-f", ref, vcf_path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    if p.returncode != 0:
        raise RuntimeError("bcftools norm failed: " + p.stderr)
    return [l.split("\t") for l in p.stdout.splitlines() if l and not l.startswith("#")]


def _passes(t):
    return t[6] in ("PASS", ".") and "PON" not in t[7].split(";")


def norm_calls(vcf_path, ref, keep=_passes):
    """(contig, pos, ref, alt) of the alleles of the records keep(fields)
    selects (PASS and not PON by default), normalised."""
    return {(t[0], int(t[1]), t[3].upper(), t[4].upper()) for t in _norm_lines(vcf_path, ref)
            if keep(t) and t[4] not in ("*", ".")}


def norm_truth(truth, ref):
    """{normalised (contig, pos, ref, alt): truth record}."""
    with open(ref + ".fai") as f:
        contigs = [l.split("\t")[:2] for l in f]
    d = tempfile.mkdtemp(prefix="truth_norm_")
    try:
        path = os.path.join(d, "truth.vcf")
        with open(path, "w") as f:
            f.write("##fileformat=VCFv4.2\n")
            for name, length in contigs:
                f.write("##contig=<ID=%s,length=%s>\n" % (name, length))
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            order = {name: i for i, (name, _) in enumerate(contigs)}
            for i, v in sorted(enumerate(truth), key=lambda x: (order[x[1]["contig"]], x[1]["pos"])):
                f.write("%s\t%d\t%d\t%s\t%s\t.\t.\t.\n" % (v["contig"], v["pos"], i, v["ref"], v["alt"]))
        return {(t[0], int(t[1]), t[3].upper(), t[4].upper()): truth[int(t[2])] for t in _norm_lines(path, ref)}
    finally:
        shutil.rmtree(d)


def kind_of(ref, alt, mnps=False):
    if len(ref) == 1 == len(alt):
        return "snv"
    return "mnp" if mnps and len(ref) == len(alt) else "indel"


def atoms(key):
    """The one-base substitutions of a normalised MNP key (the key itself
    for any other allele)."""
    c, p, ref, alt = key
    if len(ref) != len(alt) or len(ref) < 2:
        return [key]
    return [(c, p + i, r, a) for i, (r, a) in enumerate(zip(ref, alt)) if r != a]


def tandem_indel(seq, key, copies=3):
    """Whether the indel key (contig, 1-based pos, ref, alt) adds or removes
    a unit that the reference repeats at least `copies` times from pos + 1."""
    _, p, ref, alt = key
    if len(ref) == len(alt) or min(len(ref), len(alt)) != 1:
        return False
    unit = (ref[1:] if len(ref) > len(alt) else alt[1:]).upper()
    at, n = p, 0  # 0-based start of the bases after the anchor
    while seq[at:at + len(unit)].upper() == unit:
        n += 1
        at += len(unit)
    return n >= copies


def score_alleles(truth_norm, calls, mnps=False, skip=None):
    """truth_norm: norm_truth's map; calls: norm_calls' set. Returns
    {"bins": {(kind, af): (n, tp)}, "tp", "fp", "germline", "precision"}.
    mnps: MNPs are their own kind and match the call of the MNP or calls of
    all its substitutions (calls are split into substitutions too); skip(key)
    leaves a truth allele out of the bins."""
    if mnps:
        calls = {a for c in calls for a in atoms(c)}
    bins = {}
    somatic_atoms = set()
    for key, v in truth_norm.items():
        if v["kind"] != "somatic":
            continue
        parts = atoms(key) if mnps else [key]
        somatic_atoms.update(parts)
        if skip and skip(key):
            continue
        k = (kind_of(key[2], key[3], mnps), v["af"])
        n, tp = bins.get(k, (0, 0))
        bins[k] = (n + 1, tp + all(a in calls for a in parts))
    tp = sum(1 for c in calls if c in somatic_atoms)
    germline_sites = {(v["contig"], v["pos"]) for v in truth_norm.values() if v["kind"] == "germline"}
    germline = sum(1 for c in calls if c[:2] in germline_sites)
    precision = tp / float(len(calls)) if calls else 1.0
    return dict(bins=bins, tp=tp, fp=len(calls) - tp, germline=germline, precision=precision)


def allele_floor_failures(result, with_normal=True):
    out = []
    for (kind, af), (n, tp) in sorted(result["bins"].items()):
        if af >= RECALL_FLOOR_FROM and n and tp / float(n) < ALLELE_FLOORS[kind]:
            out.append("%s recall %.3f < %.2f at fraction %g" % (kind, tp / float(n), ALLELE_FLOORS[kind], af))
    if result["precision"] < ALLELE_PRECISION_FLOOR:
        out.append("precision %.3f < %.2f" % (result["precision"], ALLELE_PRECISION_FLOOR))
    if with_normal and result["germline"]:
        out.append("%d records at germline sites" % result["germline"])
    return out


def format_allele_table(result, label=""):
    lines = []
    for (kind, af), (n, tp) in sorted(result["bins"].items()):
        lines.append("%s %-5s fraction %-5g truth %3d tp %3d recall %.3f" % (
            label, kind, af, n, tp, tp / float(n) if n else 0))
    lines.append("%s precision %.3f (tp %d fp %d; germline %d)" % (
        label, result["precision"], result["tp"], result["fp"], result["germline"]))
    return "\n".join(lines)


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    truth = somatic_fixture.read_truth(argv[1])
    if "--alleles" in argv:
        ref = argv[argv.index("--alleles") + 1]
        result = score_alleles(norm_truth(truth, ref), norm_calls(argv[2], ref), mnps="--mnps" in argv)
        print(format_allele_table(result))
        bad = allele_floor_failures(result) if "--floors" in argv else []
        for b in bad:
            print("FLOOR: " + b)
        return 1 if bad else 0
    result = score(truth, pass_snvs(argv[2]))
    print(format_table(result))
    if "--floors" in argv:
        bad = floor_failures(result)
        for b in bad:
            print("FLOOR: " + b)
        return 1 if bad else 0
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
