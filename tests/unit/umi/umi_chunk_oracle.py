"""Chunk files for the UMI training reader, and what independent tools say
about them.

From the simulator's families.bam: reads renamed to fixed-width names (so
samtools' name order is byte order), the UMI copied from RX into XR, a few
reads left without XR. The reads are cut into K runs, each sorted with
`samtools sort -n -t XR` and concatenated into one BAM with pysam, whose
tell() gives the chunk offsets. Written to OUT:
  chunks.bam        the chunk file
  offsets.txt       the K + 1 virtual offsets, one a line
  order.txt         name and flag of every read of `samtools sort -n -t XR`
                    of the whole file, in that order
  groups.txt        pysam's grouping of that order by XR value: value and
                    size per group (reads without XR left out)
"""
import os
import random
import subprocess
import sys

import pysam

pysam.set_verbosity(0)


def main():
    src, out, k, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    renamed = os.path.join(out, "renamed.bam")
    names = {}
    with pysam.AlignmentFile(src, "rb") as f, pysam.AlignmentFile(renamed, "wb", template=f) as w:
        for r in f.fetch(until_eof=True):
            names.setdefault(r.query_name, "r%06d" % len(names))
            r.query_name = names[r.query_name]
            if r.has_tag("RX") and rng.random() > 0.03:
                r.set_tag("XR", r.get_tag("RX"), "Z")
            w.write(r)
    with pysam.AlignmentFile(renamed, "rb") as f:
        header = f.header
        reads = list(f.fetch(until_eof=True))
    rng.shuffle(reads)
    runs = [reads[i::k] for i in range(k)]
    chunk = os.path.join(out, "chunks.bam")
    offsets = []
    with pysam.AlignmentFile(chunk, "wb", header=header) as w:
        for i, run in enumerate(runs):
            part = os.path.join(out, "run%d.bam" % i)
            with pysam.AlignmentFile(part, "wb", header=header) as p:
                for r in run:
                    p.write(r)
            subprocess.check_call(["samtools", "sort", "-n", "-t", "XR", "-o", part + ".s", part])
            offsets.append(w.tell())
            with pysam.AlignmentFile(part + ".s", "rb") as p:
                for r in p.fetch(until_eof=True):
                    w.write(r)
        offsets.append(w.tell())
    with open(os.path.join(out, "offsets.txt"), "w") as o:
        o.write("".join("%d\n" % x for x in offsets))
    whole = os.path.join(out, "whole.bam")
    subprocess.check_call(["samtools", "sort", "-n", "-t", "XR", "-o", whole, renamed])
    groups = []
    with pysam.AlignmentFile(whole, "rb") as f, open(os.path.join(out, "order.txt"), "w") as o:
        for r in f.fetch(until_eof=True):
            o.write("%s %d\n" % (r.query_name, r.flag))
            if not r.has_tag("XR"):
                continue
            v = r.get_tag("XR")
            if groups and groups[-1][0] == v:
                groups[-1][1] += 1
            else:
                groups.append([v, 1])
    with open(os.path.join(out, "groups.txt"), "w") as o:
        o.write("".join("%s %d\n" % (v, n) for v, n in groups))


if __name__ == "__main__":
    main()
