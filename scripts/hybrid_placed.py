#!/usr/bin/env python3
"""How many short reads a BAM places at their true origin, by the per-read
truth of the hybrid chain's input (testdata/make_hybrid_testdata.py OUTDIR
chain):

    hybrid_placed.py truth.tsv paralogs.tsv BAM...

truth.tsv gives per short read (name, 64 or 128) its origin on the reference
(contig, 0-based leftmost position), or "absent" for a read of a copy the
reference lacks, or "mixed"; paralogs.tsv lists both copies of each
paralogous pair (contig, start, end, 0-based, end exclusive). For each BAM,
one line per kind of origin: the primary short reads (200 bases or fewer)
of paralog copies and of unique sequence, and how many of them are mapped
within 5 bases of their origin; then the reads of the absent copies, and
how many of them are mapped and unmapped. Needs pysam."""
import sys

NEAR = 5


def read_truth(path):
    truth = {}
    with open(path) as f:
        for line in f:
            c = line.rstrip("\n").split("\t")
            truth[(c[0], int(c[1]))] = (c[2], int(c[3])) if len(c) == 4 else c[2]
    return truth


def read_paralogs(path):
    copies = []
    with open(path) as f:
        for line in f:
            c = line.split()
            copies += [(c[0], int(c[1]), int(c[2])), (c[3], int(c[4]), int(c[5]))]
    return copies


def counts(bam, truth, copies):
    """{kind: [reads, placed or mapped, unmapped]} of bam's short reads."""
    import pysam
    out = {k: [0, 0, 0] for k in ("paralog", "unique", "absent")}
    with pysam.AlignmentFile(bam, check_sq=False) as f:
        for r in f.fetch(until_eof=True):
            if r.flag & 0x900 or r.query_length > 200:
                continue
            origin = truth.get((r.query_name, r.flag & 0xC0))
            if origin is None:
                raise SystemExit("%s: read %s (flag %d) is not in the truth table" % (bam, r.query_name, r.flag))
            if origin == "absent":
                c = out["absent"]
                c[0] += 1
                c[1 if not r.is_unmapped else 2] += 1
                continue
            if isinstance(origin, str):
                continue  # "mixed": no one origin
            contig, pos = origin
            kind = "paralog" if any(contig == pc and s <= pos < e for pc, s, e in copies) else "unique"
            c = out[kind]
            c[0] += 1
            c[1] += (not r.is_unmapped and r.reference_name == contig and abs(r.reference_start - pos) <= NEAR)
    return out


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    truth, copies = read_truth(argv[1]), read_paralogs(argv[2])
    for bam in argv[3:]:
        got = counts(bam, truth, copies)
        for kind in ("paralog", "unique"):
            n, placed, _ = got[kind]
            print("%s\t%s reads\t%d\tplaced within %d bp\t%d\t%.2f %%" % (bam, kind, n, NEAR, placed,
                                                                        100.0 * placed / n if n else 0))
        n, mapped, unmapped = got["absent"]
        print("%s\tabsent-copy reads\t%d\tmapped\t%d\tunmapped\t%d" % (bam, n, mapped, unmapped))


if __name__ == "__main__":
    main(sys.argv)
