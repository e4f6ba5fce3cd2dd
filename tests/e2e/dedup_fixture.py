"""A small duplicate-marking fixture, made reproducibly with pysam: PCR
duplicate pairs with equal and unequal quality sums (binned qualities
2/12/23/37 make ties), optical neighbours with tile:x:y names, far pairs (10 kb
apart, and on the other contig), fragments on pair ends, secondary,
supplementary, unmapped and QC-failed reads, two libraries and a read group
without one. Usage: dedup_fixture.py OUT.bam (writes OUT.bam and its index)."""
import os
import random
import sys

import pysam

CONTIGS = [("chr1", 40000), ("chr2", 30000)]
READ_GROUPS = [{"ID": "rgA", "LB": "libA", "SM": "s1", "PL": "ILLUMINA"},
               {"ID": "rgB", "LB": "libB", "SM": "s1", "PL": "ILLUMINA"},
               {"ID": "rgC", "SM": "s1", "PL": "ILLUMINA"}]
BINS = [2, 12, 23, 37]
LEN = 100


def aligned_read(rnd, qname, tid, pos, reverse, cigar, flag, mtid, mpos, rg, q, tlen=0):
    """A mapping-quality 60 record with random bases (drawn from rnd) and
    qualities q."""
    a = pysam.AlignedSegment()
    a.query_name = qname
    a.query_sequence = "".join(rnd.choice("ACGT") for _ in range(len(q)))
    a.flag = flag | (0x10 if reverse else 0)
    a.reference_id = tid
    a.reference_start = pos
    a.mapping_quality = 60
    a.cigarstring = cigar
    a.next_reference_id = mtid
    a.next_reference_start = mpos
    a.template_length = tlen
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(v + 33) for v in q))
    a.set_tag("RG", rg)
    return a


def make(path, seed=34):
    rnd = random.Random(seed)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
              "RG": READ_GROUPS}
    records = []
    counter = [0]

    def name(tile=1101, x=None, y=None):
        counter[0] += 1
        if x is None:
            x, y = rnd.randint(1000, 20000), rnd.randint(1000, 20000)
        return "M1:7:FC1:1:%d:%d:%d" % (tile, x, y)

    def quals(seed_quals=None):
        return list(seed_quals) if seed_quals else [rnd.choice(BINS) for _ in range(LEN)]

    def read(qname, tid, pos, reverse, cigar, flag, mtid, mpos, rg, q, tlen=0):
        a = aligned_read(rnd, qname, tid, pos, reverse, cigar, flag, mtid, mpos, rg, q, tlen)
        records.append(a)
        return a

    def pair(qname, tid1, pos1, tid2, pos2, rg, q1=None, q2=None, cig1="100M", cig2="100M", extra1=0, extra2=0):
        # First read forward, mate reverse.
        r1f = 0x1 | 0x2 | 0x40 | 0x20 | extra1
        r2f = 0x1 | 0x2 | 0x80 | extra2
        tlen = pos2 + LEN - pos1 if tid1 == tid2 else 0
        read(qname, tid1, pos1, False, cig1, r1f, tid2, pos2, rg, quals(q1), tlen)
        read(qname, tid2, pos2, True, cig2, r2f, tid1, pos1, rg, quals(q2), -tlen)

    rgs = ["rgA", "rgB", "rgC"]
    # Background pairs over both contigs.
    for i in range(120):
        tid = i % 2
        p = rnd.randint(100, CONTIGS[tid][1] - 800)
        pair(name(), tid, p, tid, p + rnd.randint(150, 400), rgs[i % 3])
    # PCR duplicates: same ends, equal and unequal quality sums.
    for k in range(12):
        tid = k % 2
        p = 2000 + 2500 * k
        q1, q2 = quals(), quals()
        for c in range(3):
            same = c < 2 and k % 3 == 0  # ties on the quality sum
            pair(name(), tid, p, tid, p + 300, "rgA" if k % 4 else "rgB",
                 q1 if same else None, q2 if same else None, cig1="5S95M" if k % 5 == 0 else "100M")
    # Optical neighbours: one tile, near in x and y.
    for k in range(6):
        p = 3000 + 4000 * k
        x, y = 5000 + 10 * k, 7000
        for c in range(3):
            pair(name(1102, x + 40 * c, y + 30 * c), 0, p, 0, p + 250, "rgA")
    # Far pairs: 10 kb apart and across contigs, some duplicated so their
    # records survive the reduction.
    for k in range(10):
        p = 1500 + 2800 * k
        copies = 2 if k % 2 == 0 else 1
        for c in range(copies):
            pair(name(), 0, p, 0, p + 10000, "rgA" if k % 3 else "rgB")
    for k in range(8):
        p = 900 + 3300 * k
        copies = 2 if k % 2 else 1
        for c in range(copies):
            pair(name(), 0, p, 1, 500 + 3000 * k, "rgB", cig1="3S97M" if k == 3 else "100M")
    # QC-failed, secondary and supplementary far reads.
    for k, extra in enumerate([0x200, 0x100, 0x800, 0x200]):
        p = 5100 + 6000 * k
        pair(name(), 0, p, 1, 700 + 5000 * k, "rgA", extra1=extra)
    # Unmapped mates placed at their mapped partner, and a far mate flagged
    # unmapped but placed on the other contig.
    for k in range(4):
        p = 7300 + 5000 * k
        q = name()
        read(q, 0, p, False, "100M", 0x1 | 0x8 | 0x40, 0, p, "rgC", quals())
        read(q, 0, p, False, "*", 0x1 | 0x4 | 0x80, 0, p, "rgC", quals())
    q = name()
    read(q, 1, 20000, False, "100M", 0x1 | 0x40 | 0x8, 0, 12000, "rgA", quals())
    read(q, 0, 12000, False, "*", 0x1 | 0x4 | 0x80, 1, 20000, "rgA", quals())
    # Fragments on pair ends.
    for k in range(10):
        p = 2000 + 2500 * (k % 12)
        read(name(), k % 2, p, False, "100M", 0, -1, -1, "rgA", quals())
    # Long-read CIGARs: a far read whose record is longer than 64 KiB.
    long_cigar = "1M1I" * 10000 + "1M1D" * 10000 + "84M"
    qlen = 10000 * 2 + 10000 + 84
    q = name()
    read(q, 1, 2000, True, "100M", 0x1 | 0x80, 0, 5000, "rgA", quals())
    a = pysam.AlignedSegment()
    a.query_name = q
    a.query_sequence = "A" * qlen
    a.flag = 0x1 | 0x40 | 0x20
    a.reference_id = 0
    a.reference_start = 5000
    a.mapping_quality = 60
    a.cigarstring = long_cigar
    a.next_reference_id = 1
    a.next_reference_start = 2000
    a.query_qualities = pysam.qualitystring_to_array("I" * qlen)
    a.set_tag("RG", "rgA")
    records.append(a)

    records.sort(key=lambda r: (r.reference_id if r.reference_id >= 0 else 1 << 30, r.reference_start))
    unsorted = path + ".unsorted.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for r in records:
            out.write(r)
    pysam.sort("-o", path, unsorted)
    pysam.index(path)
    os.remove(unsorted)


if __name__ == "__main__":
    make(sys.argv[1])
