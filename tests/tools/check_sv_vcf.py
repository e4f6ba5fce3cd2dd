#!/usr/bin/env python3
"""Checks a structural-variant VCF from first principles, apart from the
writers that made it.

Every bnd_ record names in MATEID a record that names it back; its ALT is one
of the four breakend forms of the VCF specification (t[p[, t]p], ]p]t, [p[t),
the mate it points at is that record's CHROM:POS, and t holds the REF base on
the side facing the junction. Imprecise records have END = POS + SVLEN. IDs
other than "." are unique. Prints each fault and exits 1; exits 0 when clean.
usage: check_sv_vcf.py VCF[.gz]
"""
import gzip
import re
import sys

FORMS = [
    # (pattern, REF base first in t)
    (re.compile(r"^([ACGTN]+)\[([^\[\]:]+):(\d+)\[$"), True),   # t[p[
    (re.compile(r"^([ACGTN]+)\]([^\[\]:]+):(\d+)\]$"), True),   # t]p]
    (re.compile(r"^\]([^\[\]:]+):(\d+)\]([ACGTN]+)$"), False),  # ]p]t
    (re.compile(r"^\[([^\[\]:]+):(\d+)\[([ACGTN]+)$"), False),  # [p[t
]


def parse_alt(alt):
    for pattern, ref_first in FORMS:
        m = pattern.match(alt)
        if not m:
            continue
        if ref_first:
            t, contig, pos = m.group(1), m.group(2), int(m.group(3))
        else:
            contig, pos, t = m.group(1), int(m.group(2)), m.group(3)
        return t, contig, pos, ref_first
    return None


def info_dict(text):
    out = {}
    for item in text.split(";"):
        key, _, value = item.partition("=")
        out[key] = value if _ else True
    return out


def check(path):
    opener = gzip.open if path.endswith(".gz") else open
    records = []
    with opener(path, "rt") as fh:
        for line in fh:
            if line.startswith("#"):
                continue
            f = line.rstrip("\n").split("\t")
            if len(f) < 8:
                yield f"too few fields: {line!r}"
                continue
            records.append(f)
    by_id = {}
    for f in records:
        if f[2] == ".":
            continue
        if f[2] in by_id:
            yield f"ID {f[2]} is not unique"
        by_id[f[2]] = f
    for f in records:
        chrom, pos, rid, ref, alt = f[0], int(f[1]), f[2], f[3], f[4]
        info = info_dict(f[7])
        if rid.startswith("bnd_"):
            mate_id = info.get("MATEID")
            mate = by_id.get(mate_id)
            if mate is None:
                yield f"{rid}: MATEID {mate_id} names no record"
                continue
            if info_dict(mate[7]).get("MATEID") != rid:
                yield f"{rid}: mate {mate_id} does not name it back"
            parsed = parse_alt(alt)
            if parsed is None:
                yield f"{rid}: ALT {alt} is not a breakend form"
                continue
            t, contig, mpos, ref_first = parsed
            if (contig, mpos) != (mate[0], int(mate[1])):
                yield f"{rid}: ALT points at {contig}:{mpos}, mate is at {mate[0]}:{mate[1]}"
            if (t[0] if ref_first else t[-1]) != ref:
                yield f"{rid}: ALT {alt} does not carry REF {ref} beside the junction"
            if info.get("SVTYPE") != "BND":
                yield f"{rid}: SVTYPE is {info.get('SVTYPE')}"
        if "IMPRECISE" in info:
            try:
                end, svlen = int(info["END"]), int(info["SVLEN"])
            except (KeyError, ValueError):
                yield f"{chrom}:{pos}: imprecise record without END or SVLEN"
                continue
            if end != pos + svlen:
                yield f"{chrom}:{pos}: END {end} != POS + SVLEN {pos + svlen}"


def main():
    faults = list(check(sys.argv[1]))
    for m in faults:
        print(m)
    if faults:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
