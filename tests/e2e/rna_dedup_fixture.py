"""A spliced-read duplicate-marking fixture, made reproducibly with pysam:
RNA-like pairs with N gaps in their CIGARs (one read spans 60 kb, so the
measured maximum read span widens the large-span search), pairs whose ends
lie 25-110 kb apart (beyond the read window and any small shard), PCR copies
of such pairs and of near pairs with the same CIGARs, and distinct quality
sums so that no duplicate group ties. Usage: rna_dedup_fixture.py OUT.bam
(writes OUT.bam and its index). make_umi adds an RX barcode shared by each
template and its PCR copies, and a reference of random bases."""
import os
import random
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dedup_fixture import aligned_read  # noqa: E402

CONTIGS = [("chr1", 400000), ("chr2", 200000)]
READ_GROUPS = [{"ID": "rgA", "LB": "libA", "SM": "s1", "PL": "ILLUMINA"},
               {"ID": "rgB", "LB": "libB", "SM": "s1", "PL": "ILLUMINA"}]
LEN = 100


def ref_len(cigar):
    n, total = "", 0
    for ch in cigar:
        if ch.isdigit():
            n += ch
        else:
            if ch in "MDN=X":
                total += int(n)
            n = ""
    return total


def make(path, seed=121):
    rnd = random.Random(seed)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS], "RG": READ_GROUPS}
    records = []
    used_sums = set()
    counter = [0]

    def name():
        counter[0] += 1
        return "R1:9:FC2:1:1101:%d:%d" % (rnd.randint(1000, 30000), counter[0])

    def quals():
        # Qualities 15..40 all count toward the score; each pair's sum is new.
        while True:
            q1 = [rnd.randint(15, 40) for _ in range(LEN)]
            q2 = [rnd.randint(15, 40) for _ in range(LEN)]
            if sum(q1) + sum(q2) not in used_sums:
                used_sums.add(sum(q1) + sum(q2))
                return q1, q2

    def read(qname, tid, pos, reverse, cigar, flag, mpos, tlen, rg, q):
        records.append(aligned_read(rnd, qname, tid, pos, reverse, cigar, flag, tid, mpos, rg, q, tlen))

    def pair(tid, p1, cig1, p2, cig2, rg):
        q1, q2 = quals()
        qn = name()
        tlen = max(p1 + ref_len(cig1), p2 + ref_len(cig2)) - p1
        read(qn, tid, p1, False, cig1, 0x1 | 0x2 | 0x40 | 0x20, p2, tlen, rg, q1)
        read(qn, tid, p2, True, cig2, 0x1 | 0x2 | 0x80, p1, -tlen, rg, q2)

    spliced = ["100M", "40M1200N60M", "70M5000N30M", "30M15000N70M"]
    for tid, (_, length) in enumerate(CONTIGS):
        # Near pairs, some spliced, with PCR copies.
        for i in range(60):
            p = rnd.randint(100, length - 2000)
            c1, c2 = rnd.choice(spliced[:3]), rnd.choice(spliced[:2])
            q = p + rnd.randint(150, 400)
            rg = "rgA" if i % 3 else "rgB"
            for _ in range(1 + (i % 4 == 0) + (i % 8 == 0)):
                pair(tid, p, c1, q, c2, rg)
        # Large-span pairs: the mate 25-110 kb away, most with copies.
        for i in range(40):
            p = rnd.randint(100, length - 120000)
            q = p + rnd.randint(25000, 110000)
            c1, c2 = rnd.choice(spliced), rnd.choice(spliced)
            rg = "rgA" if i % 2 else "rgB"
            for _ in range(1 + (i % 3 != 0) + (i % 5 == 0)):
                pair(tid, p, c1, q, c2, rg)
            # A pair sharing one end only is no duplicate.
            if i % 7 == 0:
                pair(tid, p, c1, q + 37, c2, rg)
    # One read spanning 60 kb sets the maximum read span.
    pair(0, 1000, "50M60000N50M", 61500, "100M", "rgA")

    records.sort(key=lambda r: (r.reference_id, r.reference_start))
    unsorted = path + ".unsorted.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for r in records:
            out.write(r)
    pysam.sort("-o", path, unsorted)
    pysam.index(path)
    os.remove(unsorted)


def make_umi(path, ref, seed=121):
    """The fixture's reads with an RX barcode per template (a pair and its
    copies share one; both mates carry it) into path, and a random
    reference over the contigs into ref (+ .fai)."""
    plain = path + ".plain.bam"
    make(plain, seed)
    rnd = random.Random(seed + 1)
    with open(ref, "w") as f:
        for name, length in CONTIGS:
            f.write(">%s\n" % name)
            seq = "".join(rnd.choice("ACGT") for _ in range(length))
            for i in range(0, length, 80):
                f.write(seq[i:i + 80] + "\n")
    pysam.faidx(ref)
    with pysam.AlignmentFile(plain, "rb") as f:
        recs = list(f.fetch(until_eof=True))
        header = f.header.to_dict()
    ends = {}
    for r in recs:
        ends.setdefault(r.query_name, []).append((r.reference_id, r.reference_start, r.cigarstring))
    barcodes = {}
    for key in sorted({tuple(sorted(v)) for v in ends.values()}):
        barcodes[key] = "".join(rnd.choice("ACGT") for _ in range(8))
    with pysam.AlignmentFile(path, "wb", header=header) as out:
        for r in recs:
            r.set_tag("RX", barcodes[tuple(sorted(ends[r.query_name]))])
            out.write(r)
    pysam.index(path)
    os.remove(plain)
    os.remove(plain + ".bai")


if __name__ == "__main__":
    make(sys.argv[1])
