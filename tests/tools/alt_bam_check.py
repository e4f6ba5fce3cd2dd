#!/usr/bin/env python3
"""Checks the ALT_HAP records of an alternate-alignment BAM with pysam.

usage: alt_bam_check.py ALT_BAM HAPS_TSV
HAPS_TSV: one haplotype record per line: contig, 0-based start, CIGAR, bases.
For every record: XT is ALT_HAP; the tags come in the order (RG,) ZH, XT, ZT;
the bases (reverse-complemented back when flag 16 is set) are a stretch
[hs, he) of one haplotype, every quality is 40, ZH names a range that holds
the record's start; and ZT is that haplotype record's alignment cut to the
query stretch: "contig,start,CIGAR". Prints "ok <records>" or the first
fault.
"""
import sys

import pysam

OPS = "MIDNSHP=X"
CONSUMES_QUERY = set("MIS=X")
CONSUMES_REF = set("MDN=X")


def parse_cigar(text):
    out, num = [], ""
    for c in text:
        if c.isdigit():
            num += c
        else:
            out.append((c, int(num)))
            num = ""
    return out


def trim(cigar, start, end):
    """The alignment elements over query [start, end) and the reference
    offsets the kept part covers."""
    kept, q0, r0 = [], 0, 0
    ref_start, ref_end = sum(n for op, n in cigar if op in CONSUMES_REF), 0
    for op, n in cigar:
        if q0 >= end:
            break
        q1 = q0 + (n if op in CONSUMES_QUERY else 0)
        r1 = r0 + (n if op in CONSUMES_REF else 0)
        if q1 > start:
            cut_l = start - q0 if q0 < start else 0
            cut_r = q1 - end if q1 > end else 0
            keep = n - cut_l - cut_r
            if keep:
                kept.append((op, keep))
            if op in CONSUMES_REF:
                ref_start, ref_end = min(ref_start, r0 + cut_l), max(ref_end, r1 - cut_r)
            else:
                ref_start, ref_end = min(ref_start, r0), max(ref_end, r1)
        q0, r0 = q1, r1
    return "".join("%d%s" % (n, op) for op, n in kept), ref_start, ref_end


def revcomp(s):
    return s[::-1].translate(str.maketrans("ACGTN", "TGCAN"))


def main():
    haps = []
    with open(sys.argv[2]) as f:
        for line in f:
            contig, start, cigar, bases = line.split()
            haps.append((contig, int(start), parse_cigar(cigar), bases))
    n = 0
    with pysam.AlignmentFile(sys.argv[1], "rb") as bam:
        for rec in bam:
            n += 1
            tags = [t for t, _ in rec.get_tags()]
            want = ["ZH", "XT", "ZT"]
            if "RG" in tags:
                want = ["RG"] + want
            if tags != want:
                raise SystemExit("%s: tags %s" % (rec.query_name, tags))
            if rec.get_tag("XT") != "ALT_HAP":
                raise SystemExit("%s: XT %s" % (rec.query_name, rec.get_tag("XT")))
            if any(q != 40 for q in rec.query_qualities):
                raise SystemExit("%s: qualities" % rec.query_name)
            zh = rec.get_tag("ZH")
            rs, re_h = zh[1:].split("_")[:2]
            if not int(rs) <= rec.reference_start < int(re_h):
                raise SystemExit("%s: ZH %s, start %d" % (rec.query_name, zh, rec.reference_start))
            stretch = rec.query_sequence
            if rec.is_reverse:
                stretch = revcomp(stretch)
            found = [(h, h[3].find(stretch)) for h in haps if stretch in h[3]]
            if len(found) != 1 or found[0][0][3].count(stretch) != 1:
                raise SystemExit("%s: bases found %d times" % (rec.query_name, len(found)))
            (contig, start, cigar, _), hs = found[0]
            text, s, _ = trim(cigar, hs, hs + len(stretch))
            expect = "%s,%d,%s" % (contig, start + s, text)
            if rec.get_tag("ZT") != expect:
                raise SystemExit("%s: ZT %s, expected %s" % (rec.query_name, rec.get_tag("ZT"), expect))
    print("ok", n)


if __name__ == "__main__":
    main()
