#!/usr/bin/python3
"""Independent counts for the UMI training-statistics tests.

runs BAM MIN_DEPTH MIN_RUN
    Base depth at every position from samtools mpileup (-B -Q0 -q0 -d0
    --ff 0, so no read is filtered); prints the 0-based half-open runs of at
    least MIN_RUN positions of depth MIN_DEPTH or more, one "start end" a line.
families BAM START END
    Read pairs grouped by their signature (forward mate's start, reverse
    mate's end) and their exact UMI (RX), each mate of a group one family;
    prints "pos size count" for every position in [START, END) read by
    families of 2 or more reads: how many families of each size read it.
"""
import collections
import subprocess
import sys

import pysam


def runs(bam, min_depth, min_run):
    out = subprocess.run(["samtools", "mpileup", "-B", "-Q0", "-q0", "-d0", "--ff", "0", bam],
                         check=True, capture_output=True, text=True).stdout
    covered = sorted(int(f[1]) - 1 for f in (l.split("\t") for l in out.splitlines()) if int(f[3]) >= min_depth)
    start = prev = None
    for p in covered + [None]:
        if p is not None and prev is not None and p == prev + 1:
            prev = p
            continue
        if start is not None and prev - start + 1 >= min_run:
            print(start, prev + 1)
        start = prev = p


def families(bam, lo, hi):
    mates = collections.defaultdict(dict)
    with pysam.AlignmentFile(bam) as f:
        for r in f:
            mates[r.query_name][1 if r.is_read1 else 2] = r
    groups = collections.defaultdict(lambda: collections.defaultdict(list))
    for pair in mates.values():
        fwd, rev = pair[1], pair[2]
        if fwd.is_reverse:
            fwd, rev = rev, fwd
        key = (fwd.reference_start, rev.reference_end, fwd.get_tag("RX"))
        groups[key][1].append(fwd)
        groups[key][2].append(rev)
    count = collections.Counter()
    for g in groups.values():
        for reads in g.values():
            if len(reads) < 2:
                continue
            covered = set()
            for r in reads:
                covered.update(p for p in r.get_reference_positions() if lo <= p < hi)
            for p in covered:
                count[(p, len(reads))] += 1
    for (p, size), n in sorted(count.items()):
        print(p, size, n)


def main():
    if sys.argv[1] == "runs":
        runs(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "families":
        families(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit("unknown mode " + sys.argv[1])


if __name__ == "__main__":
    main()
