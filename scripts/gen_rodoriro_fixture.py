#!/usr/bin/python3
"""The somatic-filter fixture and the probabilities every hard filter must give.

Writes testdata/rodoriro/calls.vcf (records each on one filter's boundary:
MBQ 30,20 and 30,19; a 5-base insertion with MMQ 60,25; MPOS -1 and 0; MFRL
with two ALTs; TLOD at the multiallelic limit; ECNT 2 and 3; the PON flag;
AS_SB_TABLE ending in "|" and in ","; NCount and AS_UNIQ_ALT_READ_COUNT;
tumor PGT/PID phasing: the base_qual record's haplotype, a clean record on it
4 bases on, one on the other haplotype, one on it 289 bases away),
its caller statistics file calls.vcf.stats, and
testdata/rodoriro/expected_predict.tsv: one row per record x filter x
parameter set with the probabilities computed here from the fields, apart
from the program.

Usage: /usr/bin/python3 scripts/gen_rodoriro_fixture.py          (writes all)
       /usr/bin/python3 scripts/gen_rodoriro_fixture.py --check  (ctest)
The check also has `bcftools view` read the fixture with an empty stderr; it
exits 1 on any difference, 77 (skipped) without bcftools unless
QV_REQUIRE_ORACLES is set.
"""
import os
import shutil
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DIR = os.path.join(ROOT, "testdata", "rodoriro")
FIXTURE = os.path.join(DIR, "calls.vcf")
STATS = os.path.join(DIR, "calls.vcf.stats")
EXPECTED = os.path.join(DIR, "expected_predict.tsv")

HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=20000>
##contig=<ID=chr2,length=15000>
##ALT=<ID=DEL,Description="Deletion">
##INFO=<ID=MBQ,Number=R,Type=Integer,Description="median base quality">
##INFO=<ID=MMQ,Number=R,Type=Integer,Description="median mapping quality">
##INFO=<ID=MPOS,Number=A,Type=Integer,Description="median distance from end of read">
##INFO=<ID=MFRL,Number=R,Type=Integer,Description="median fragment length">
##INFO=<ID=TLOD,Number=A,Type=Float,Description="Log 10 likelihood ratio score of variant existing versus not existing">
##INFO=<ID=ECNT,Number=1,Type=Integer,Description="Number of events in this haplotype">
##INFO=<ID=PON,Number=0,Type=Flag,Description="site found in panel of normals">
##INFO=<ID=AS_SB_TABLE,Number=1,Type=String,Description="Allele-specific forward/reverse read counts">
##INFO=<ID=NCount,Number=1,Type=Integer,Description="Count of N bases in the pileup">
##INFO=<ID=AS_UNIQ_ALT_READ_COUNT,Number=A,Type=Integer,Description="Number of reads with unique start and mate end positions">
##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">
##FORMAT=<ID=PGT,Number=1,Type=String,Description="Physical phasing haplotype information">
##FORMAT=<ID=PID,Number=1,Type=String,Description="Physical phasing ID information">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN
"""

# (pos, ref, alt, info, tumor AD, tumor AF, normal AD[, tumor PGT and PID])
PHASE = ("0|1", "111_A_C")
RECORDS = [
    (101, "A", "C", "MBQ=30,20", "30,10", "0.25", "40,0"),
    (111, "A", "C", "MBQ=30,19", "30,10", "0.25", "40,0", PHASE),
    (115, "A", "C", "MBQ=30,30", "30,10", "0.25", "40,0", PHASE),
    (117, "A", "C", "MBQ=30,30", "30,10", "0.25", "40,0", ("1|0", "111_A_C")),
    (121, "A", "C", "MBQ=30,.", "30,10", "0.25", "40,0"),
    (131, "A", "C", "MMQ=60,25", "30,10", "0.25", "40,0"),
    (141, "A", "ACCCCC", "MMQ=60,25", "30,10", "0.25", "40,0"),
    (151, "A", "ACCCC", "MMQ=60,25", "30,10", "0.25", "40,0"),
    (161, "ACCCCC", "A", "MMQ=60,25", "30,10", "0.25", "40,0"),
    (171, "A", "<DEL>,C", "MMQ=60,20,40", "30,10,5", "0.2,0.1", "40,0,0"),
    (181, "A", "C", "MPOS=-1", "30,10", "0.25", "40,0"),
    (191, "A", "C", "MPOS=0", "30,10", "0.25", "40,0"),
    (201, "A", "C,G", "MFRL=300,450,320", "30,10,5", "0.2,0.1", "40,0,0"),
    (211, "A", "C", "MFRL=300,.", "30,10", "0.25", "40,0"),
    (221, "A", "C,G", "TLOD=10.5,3.1", "30,10,5", "0.2,0.1", "40,0,0"),
    (231, "A", "C,G", "TLOD=10.5,2.171472409516259", "30,10,5", "0.2,0.1", "40,0,0"),
    (241, "A", "C", "ECNT=2", "30,10", "0.25", "40,0"),
    (251, "A", "C", "ECNT=3", "30,10", "0.25", "40,0"),
    (261, "A", "C,G", "PON", "30,10,5", "0.2,0.1", "40,0,0"),
    (271, "A", "C", "AS_SB_TABLE=20,15|3,0|", "30,10", "0.04", "40,0"),
    (281, "A", "C", "AS_SB_TABLE=20,15|3,0,", "30,10", "0.05", "40,0"),
    (291, "A", "C", "AS_SB_TABLE=[20,15]|[3,2]", "30,10", "0.25", "40,0"),
    (301, "A", "C", "NCount=6", "30,10", "0.25", "40,0"),
    (311, "A", "C", "NCount=4", "30,10", "0.25", "40,0"),
    (321, "A", "C", "NCount=6", "30,10", "0.25", "12,0"),
    (331, "A", "C", "NCount=0", "30,10", "0.25", "40,0"),
    (341, "A", "C,G", "AS_UNIQ_ALT_READ_COUNT=1,3", "30,10,5", "0.2,0.1", "40,0,0"),
    (351, "A", "C", "NCount=6", "30,10", ".", "."),
    (400, "A", "C", "MBQ=30,30", "30,10", "0.25", "40,0", PHASE),
]

# Parameter sets per filter: (key, parameter text as "name=value" or "").
CASES = [
    ("base_qual", ""), ("base_qual", "min_median_base_qual=19.5"),
    ("map_qual", ""), ("map_qual", "long_indel_length=6"),
    ("position", ""), ("position", "min_median_pos=0"),
    ("fragment", ""), ("fragment", "max_mfrl_diff=100"),
    ("duplicate", ""), ("duplicate", "unique_alt_reads=2"),
    ("strict_strand", ""), ("strict_strand", "min_alt_reads_per_strand=1"),
    ("strict_strand", "min_alt_reads_per_strand=5"),
    ("n_ratio", ""), ("n_ratio", "max_n_ratio=0.5"),
    ("low_allele_frac", ""), ("low_allele_frac", "min_tumor_af=0.05"),
    ("multiallelic", ""), ("multiallelic", "max_alt_count=2"),
    ("clustered_events", ""), ("clustered_events", "max_event_count=3"),
    ("panel_of_normals", ""),
]


def info_map(text):
    out = {}
    for item in text.split(";"):
        k, _, v = item.partition("=")
        out[k] = v.split(",") if v else []
    return out


def symbolic(a):
    return a.startswith("<") and a.endswith(">")


def strand_groups(text):
    text = text.replace("[", "").replace("]", "")
    groups, group, start = [], [], 0
    for i, c in enumerate(text):
        if c not in ",|":
            continue
        if i > start:
            group.append(int(text[start:i]))
        start = i + 1
        if c == "|":
            if group:
                groups.append(group)
            group = []
    if start < len(text):
        group.append(int(text[start:]))
        groups.append(group)
    return groups


def expected(key, params, rec, normal=True):
    pos, ref, alt, info, tad, taf, nad = rec[:7]
    alts = alt.split(",")
    f = info_map(info)
    p = dict(kv.split("=") for kv in params.split(",") if kv)
    # A "." among a field's values is the field missing, as the program reads it.
    nums = lambda k: [] if "." in f.get(k, []) else [float(x) for x in f.get(k, [])]
    if key == "base_qual":
        v = nums("MBQ")
        m = float(p.get("min_median_base_qual", 20))
        return [] if len(v) < 2 else [1.0 if x < m else 0.0 for x in v[1:]]
    if key == "map_qual":
        v = nums("MMQ")
        m, li = float(p.get("min_median_map_qual", 30)), int(p.get("long_indel_length", 5))
        if len(v) < 2:
            return []
        out = []
        for i in range(1, min(len(v) - 1, len(alts)) + 1):
            a = alts[i - 1]
            if symbolic(a):
                out.append(0.0)
                continue
            q = v[0] if len(a) - len(ref) >= li else v[i]
            out.append(1.0 if q < m else 0.0)
        return out
    if key == "position":
        m = int(p.get("min_median_pos", 1))
        return [1.0 if (x < m and x > -1) else 0.0 for x in nums("MPOS")]
    if key == "fragment":
        v = nums("MFRL")
        if len(v) < 2:
            return []
        return [1.0 if abs(v[1] - v[0]) > int(p.get("max_mfrl_diff", 10000)) else 0.0] * len(alts)
    if key == "duplicate":
        m = int(p.get("unique_alt_reads", 0))
        return [1.0 if int(x) < m else 0.0 for x in f.get("AS_UNIQ_ALT_READ_COUNT", [])]
    if key == "strict_strand":
        if int(p.get("min_alt_reads_per_strand", 0)) == 0 or "AS_SB_TABLE" not in f:
            return []
        g = strand_groups(",".join(f["AS_SB_TABLE"]))
        if len(g) != len(alts) + 1:
            return []
        return [0.0 if symbolic(a) else (1.0 if min(g[i + 1]) <= 0 else 0.0) for i, a in enumerate(alts)]
    if key == "n_ratio":
        m = float(p.get("max_n_ratio", 2))
        if m >= 1 or "NCount" not in f or int(f["NCount"][0]) == 0 or tad == ".":
            return []
        ad = [int(x) for x in tad.split(",")]
        depth = sum(ad) - ad[0]
        if normal:
            if nad == ".":
                return []
            depth -= int(nad.split(",")[0])
        if depth == 0:
            return []
        return [1.0 if int(f["NCount"][0]) / depth >= m else 0.0] * len(alts)
    if key == "low_allele_frac":
        m = float(p.get("min_tumor_af", 0))
        return [] if taf == "." else [1.0 if float(x) < m else 0.0 for x in taf.split(",")]
    if key == "multiallelic":
        v = nums("TLOD")
        n = sum(1 for x in v if x > 2.171472409516259)
        return [1.0 if n > int(p.get("max_alt_count", 1)) else 0.0] * len(v)
    if key == "clustered_events":
        if "ECNT" not in f:
            return []
        return [1.0 if int(f["ECNT"][0]) > int(p.get("max_event_count", 2)) else 0.0] * len(alts)
    if key == "panel_of_normals":
        return [1.0] * len(alts) if "PON" in f else []
    raise ValueError(key)


def build():
    lines = [HEADER]
    for rec in RECORDS:
        pos, ref, alt, info, tad, taf, nad = rec[:7]
        gt_t = "0/1" if tad != "." else "./."
        tumor = "%s:%s:%s" % (gt_t, tad, taf)
        normal = "0/0:%s:%s" % (nad, ",".join("0" for _ in alt.split(","))) if nad != "." else "./.:.:."
        keys = "GT:AD:AF"
        if len(rec) > 7:
            keys += ":PGT:PID"
            tumor += ":%s:%s" % rec[7]
            normal += ":.:."
        lines.append("chr1\t%d\t.\t%s\t%s\t.\t.\t%s\t%s\t%s\t%s\n" % (pos, ref, alt, info, keys, tumor, normal))
    fixture = "".join(lines)
    stats = "statistic\tvalue\ncallable\t2.5E7\n"
    rows = ["#pos\tfilter\tparameters\tnormal\tprobabilities\n"]
    for key, params in CASES:
        for normal in ((True, False) if key == "n_ratio" else (True,)):
            for rec in RECORDS:
                probs = expected(key, params, rec, normal)
                rows.append("%d\t%s\t%s\t%s\t%s\n" % (rec[0], key, params or "-", "N" if normal else "-",
                                                      ",".join("%g" % x for x in probs) or "-"))
    return {FIXTURE: fixture, STATS: stats, EXPECTED: "".join(rows)}


def main():
    check = "--check" in sys.argv[1:]
    files = build()
    if not check:
        os.makedirs(DIR, exist_ok=True)
        for path, text in files.items():
            with open(path, "w") as fh:
                fh.write(text)
        return 0
    if not shutil.which("bcftools"):
        if os.environ.get("QV_REQUIRE_ORACLES", "") not in ("", "0"):
            print("bcftools is missing (QV_REQUIRE_ORACLES is set)")
            return 1
        print("skipped: bcftools is missing")
        return 77
    bad = 0
    for path, text in files.items():
        with open(path) as fh:
            if fh.read() != text:
                print("%s differs from what %s computes" % (path, os.path.basename(__file__)))
                bad = 1
    run = subprocess.run(["bcftools", "view", "-H", FIXTURE], capture_output=True, text=True)
    if run.returncode != 0 or run.stderr:
        print("bcftools view complains about %s:\n%s" % (FIXTURE, run.stderr))
        bad = 1
    elif len(run.stdout.splitlines()) != len(RECORDS):
        print("bcftools view reads %d records, the fixture has %d" % (len(run.stdout.splitlines()), len(RECORDS)))
        bad = 1
    if not bad:
        print("fixture, statistics and expected probabilities agree; bcftools reads the fixture cleanly")
    return bad


if __name__ == "__main__":
    sys.exit(main())
