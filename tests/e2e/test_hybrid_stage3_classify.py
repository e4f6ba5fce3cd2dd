"""HybridStage3 classifies short reads against haplotype reads: one table of
small planted cases (no haplotype read, 200 and 201 bases, a NO_COOR target
only, a read matching the long-read haplotype at its place beside
candidates, two targets projecting alike or apart, a pair moved together, a
mate without contig); every moved read is checked against a pysam
recomputation of its place through the target CIGAR (indels, a reverse
haplotype read) and against the reference bases; the output is the same
at -t 1 and -t 8 (all but the program record's command line) and holds the
same records for any shard size."""
import os
import random
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need, run, sam_records, write_fasta

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

LEN = 100
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def revcomp(s):
    return "".join(COMP[b] for b in reversed(s))


def edited(ref, start, edits, length):
    """Bases from ref[start:] with edits (offset, kind, n) and the CIGAR of
    those bases against the reference there; length bases in all."""
    seq, cigar, r = [], [], start
    rnd = random.Random(start)
    for off, kind, n in edits:
        take = start + off - r
        seq.append(ref[r:r + take])
        cigar.append((take, "M"))
        r += take
        if kind == "I":
            seq.append("".join(rnd.choice("ACGT") for _ in range(n)))
        else:
            r += n
        cigar.append((n, kind))
    have = sum(len(s) for s in seq)
    seq.append(ref[r:r + length - have])
    cigar.append((length - have, "M"))
    return "".join(seq), "".join("%d%s" % c for c in cigar)


def cigar_pairs(cigar):
    out, num = [], ""
    for ch in cigar:
        if ch.isdigit():
            num += ch
        else:
            out.append((int(num), ch))
            num = ""
    return out


def expected_place(target_start, target_cigar, a, z):
    """Reference start and CIGAR of query [a, z) of a segment aligned at
    target_start with target_cigar, recomputed from pysam's aligned pairs."""
    seg = pysam.AlignedSegment()
    seg.reference_start = target_start
    ops = {"M": 0, "I": 1, "D": 2}
    seg.cigartuples = [(ops[k], n) for n, k in cigar_pairs(target_cigar)]
    seg.query_sequence = "A" * sum(n for n, k in cigar_pairs(target_cigar) if k != "D")
    pairs = seg.get_aligned_pairs()
    # Deletions inside the stretch belong to it, those at its edges do not.
    inside = [(q, r) for q, r in pairs if (q is not None and a <= q < z)]
    first = min(i for i, (q, r) in enumerate(pairs) if q is not None and q >= a)
    last = max(i for i, (q, r) in enumerate(pairs) if q is not None and q < z)
    span = pairs[first:last + 1]
    assert len([p for p in span if p[0] is not None]) == len(inside)
    cig = []
    for q, r in span:
        k = "M" if q is not None and r is not None else ("I" if r is None else "D")
        if cig and cig[-1][1] == k:
            cig[-1][0] += 1
        else:
            cig.append([1, k])
    start = min(r for q, r in span if r is not None)
    return start, "".join("%d%s" % (n, k) for n, k in cig)


def make_input(tmp):
    rnd = random.Random(111)
    ref = {"chr1": "".join(rnd.choice("ACGT") for _ in range(30000)),
           "chr2": "".join(rnd.choice("ACGT") for _ in range(8000))}
    write_fasta(os.path.join(tmp, "ref.fa"), list(ref.items()))
    lines = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % (k, len(v)) for k, v in ref.items()]
    lines.append("@RG\tID:rg1\tSM:s1\tPL:ILLUMINA")
    cases = {}

    def rec(name, flag, contig, pos, seq, cigar=None, mate=("*", -1, 0), extra=(), mapq=60):
        mc, mp, tlen = mate
        mcol = "=" if mc == contig and contig != "*" else mc
        lines.append("\t".join([name, str(flag), contig, str(pos + 1), str(mapq), cigar or "%dM" % len(seq), mcol,
                                str(mp + 1), str(tlen), seq, "I" * len(seq), "RG:Z:rg1"] + list(extra)))

    def hap(name, pos, bases, zt, flag=0):
        rec(name, flag, "chr1", pos, bases, extra=["ZT:Z:" + zt])

    # Forward haplotype read at 5000 whose bases belong at chr2:1000 with
    # an insertion and a deletion.
    s1, c1 = edited(ref["chr2"], 1000, [(150, "I", 3), (260, "D", 5)], 600)
    hap("hapF", 5000, s1, "chr2,1000,%s" % c1)
    # Reverse haplotype read at 8000 whose reverse complement belongs at
    # chr1:20000 with a deletion and an insertion.
    s2, c2 = edited(ref["chr1"], 20000, [(120, "D", 4), (330, "I", 2)], 600)
    h2 = revcomp(s2)
    hap("hapR", 8000, h2, "chr1,20000,%s" % c2, flag=0x10)
    # Haplotype read that belongs nowhere.
    s3 = "".join(rnd.choice("ACGT") for _ in range(400))
    hap("hapN", 11000, s3, "NO_COOR")
    # Two haplotype reads at 14000 with the same bases and the same target;
    # two at 17000 with the same bases and different targets.
    s4 = ref["chr2"][4000:4400]
    hap("hapSame0", 14000, s4, "chr2,4000,400M")
    hap("hapSame1", 14000, s4, "chr2,4000,400M")
    s5 = ref["chr2"][6000:6400]
    hap("hapApart0", 17000, s5, "chr2,6000,400M")
    hap("hapApart1", 17000, s5, "chr2,6000,400M")
    lines[-1] = lines[-1].replace("ZT:Z:chr2,6000,400M", "ZT:Z:chr1,26000,400M")
    # Reference haplotype read at 23000 pointing elsewhere, with long reads
    # of the reference over it: its reads match at their own place.
    hap("hapOrg", 23000, ref["chr1"][23000:23400], "chr2,7000,400M")
    for i in range(6):
        p = 22600 + 40 * i
        rec("long%d" % i, 0, "chr1", p, ref["chr1"][p:p + 1200])

    # Haplotype read whose soft clip reaches past the contig's end: the
    # long-read span is cut to the reference.
    s6 = ref["chr2"][2000:2350]
    rec("hapEnd", 0, "chr1", 29700, s6, cigar="300M50S", extra=["ZT:Z:chr2,2000,350M"])

    def single(name, pos, seq, expect, **kw):
        rec(name, kw.get("flag", 0), "chr1", pos, seq)
        cases[name] = dict(expect, pos=pos)

    for k in (10, 140, 240, 400):  # across the insertion and the deletion
        single("fwd%d" % k, 5000 + k, s1[k:k + LEN], {"kind": "moved", "hap": ("chr2", 1000, c1, k, False)})
    for k in (30, 200, 300, 460):
        single("rev%d" % k, 8000 + k, h2[k:k + LEN], {"kind": "moved", "hap": ("chr1", 20000, c2, k, True)})
    single("nocoor", 11050, s3[50:50 + LEN], {"kind": "dropped"})
    single("same", 14100, s4[100:100 + LEN], {"kind": "moved", "mapq": 40,
                                               "hap": ("chr2", 4000, "400M", 100, False)})
    single("apart", 17100, s5[100:100 + LEN], {"kind": "moved", "mapq": 0, "anyref": True})
    single("atend", 29800, s6[100:100 + LEN], {"kind": "moved", "hap": ("chr2", 2000, "350M", 100, False)})
    single("org", 23100, ref["chr1"][23100:23100 + LEN], {"kind": "kept"})
    single("nohap", 2000, ref["chr1"][2000:2000 + LEN], {"kind": "kept"})
    single("len200", 5300, s1[300:500], {"kind": "moved", "hap": ("chr2", 1000, c1, 300, False)})
    # Long reads anywhere make haplotypes there; this one lies away from
    # every haplotype read.
    rec("len201", 0, "chr1", 2500, ref["chr1"][2500:2701])
    # A pair inside the forward haplotype read: both reads move, mates kept.
    rec("pairF", 0x1 | 0x40 | 0x20, "chr1", 5050, s1[50:150], mate=("chr1", 5400, 450))
    rec("pairF", 0x1 | 0x80 | 0x10, "chr1", 5400, s1[400:500], mate=("chr1", 5050, -450))
    # A read whose mate has no contig: set aside, then written as it was.
    rec("lonely", 0x1 | 0x40 | 0x8, "chr1", 5060, s1[60:160], mate=("*", -1, 0))
    cases["lonely"] = {"kind": "kept", "pos": 5060}
    sam = os.path.join(tmp, "in.sam")
    with open(sam, "w") as f:
        f.write("\n".join(lines) + "\n")
    bam = e2e_util.sort_and_index(sam, os.path.join(tmp, "classify_in.bam"), quiet=True)
    return bam, ref, cases


@need(SAMTOOLS, "samtools")
@need(pysam, "pysam")
class HybridStage3Classify(ScratchTestCase):
    scratch_prefix = "hybrid_stage3_classify_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam, cls.refseq, cls.cases = make_input(cls.tmp)
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        cls.out = os.path.join(cls.tmp, "t1.bam")
        cls.err = cls.stage3(cls.out, ("-t", "1"))

    @classmethod
    def stage3(cls, out, driver, opts=()):
        tmpdir = out + ".tmp"
        os.makedirs(tmpdir, exist_ok=True)
        rc, err = run(DRIVER, list(driver) + ["--temp_dir", tmpdir, "-r", cls.ref, "-i", cls.bam,
                                              "--algo", "HybridStage3"] + list(opts) + [out])
        assert rc == 0, err
        return err

    def records(self, path):
        with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
            return {(r.query_name, r.flag & 0xC0): r for r in f}

    def test_case_table(self):
        recs = self.records(self.out)
        for name, case in sorted(self.cases.items()):
            with self.subTest(read=name):
                r = recs.get((name, 0x40 if name == "lonely" else 0))
                if case["kind"] == "dropped":
                    self.assertIsNone(r)
                    continue
                self.assertIsNotNone(r)
                if case["kind"] == "kept":
                    self.assertEqual((r.reference_name, r.reference_start), ("chr1", case["pos"]))
                    self.assertFalse(r.has_tag("XR"))
                    continue
                self.assertTrue(r.has_tag("XR"), r.to_string())
                self.assertTrue(r.get_tag("XR").startswith("chr1,%d,+," % (case["pos"] + 1)), r.get_tag("XR"))
                self.assertFalse(r.has_tag("NM"))
                if "mapq" in case:
                    self.assertEqual(r.mapping_quality, case["mapq"])
                if "hap" in case:
                    contig, tstart, tcigar, k, rev = case["hap"]
                    n = r.query_length
                    hlen = {"400M": 400, "350M": 350}.get(tcigar, 600)
                    a, z = (hlen - k - n, hlen - k) if rev else (k, k + n)
                    start, cigar = expected_place(tstart, tcigar, a, z)
                    self.assertEqual((r.reference_name, r.reference_start, r.cigarstring, r.is_reverse),
                                     (contig, start, cigar, rev))
                if not case.get("anyref"):
                    self.assert_matches_reference(r)

    def assert_matches_reference(self, r):
        ref = self.refseq[r.reference_name]
        seq = r.query_sequence
        for q, p in r.get_aligned_pairs(matches_only=True):
            self.assertEqual(seq[q], ref[p], "%s at %d" % (r.query_name, p))

    def test_other_outcomes(self):
        recs = self.records(self.out)
        self.assertNotIn(("len201", 0), recs)
        self.assertNotIn(("hapF", 0), recs)
        self.assertNotIn(("long0", 0), recs)
        apart = recs[("apart", 0)]
        self.assertIn((apart.reference_name, apart.reference_start), (("chr2", 6100), ("chr1", 26100)))
        first, second = recs[("pairF", 0x40)], recs[("pairF", 0x80)]
        self.assertEqual((first.reference_name, first.reference_start), ("chr2", 1000 + 50))
        for a, b in ((first, second), (second, first)):
            self.assertEqual((a.next_reference_name, a.next_reference_start), (b.reference_name, b.reference_start))
            self.assertTrue(a.has_tag("XR"))
            self.assert_matches_reference(a)
        self.assertEqual(first.template_length, -second.template_length)
        final = [l for l in self.err.splitlines() if l.startswith("Final result ")][0]
        self.assertIn("unmap_cnt 1,", final)
        self.assertIn("org_perfect_pair_cnt 1,", final)
        self.assertIn("WARN: fromRange chr1:29701-30050 out of ref ", self.err)

    def text(self, path):
        out = subprocess.run([SAMTOOLS, "view", "-h", "--no-PG", path], stdout=subprocess.PIPE, check=True).stdout
        lines = out.decode().splitlines()
        self.assertEqual(len([l for l in lines if l.startswith("@PG\tID:quorvane-HybridStage3\t")]), 1)
        return [l for l in lines if not l.startswith("@PG\tID:quorvane-HybridStage3\t")]

    def test_threads_and_shards(self):
        t8 = self.path("t8.bam")
        self.stage3(t8, ("-t", "8"))
        # The same file but for the command line in the program record.
        self.assertEqual(self.text(self.out), self.text(t8))
        want = sorted(r.to_string() for r in self.records(self.out).values())
        for i, opts in enumerate((("-t", "3", "--traverse_param", "1000"), ("-t", "2", "--traverse_param", "300"))):
            with self.subTest(opts=opts):
                out = self.path("shard%d.bam" % i)
                self.stage3(out, opts)
                self.assertEqual(sorted(r.to_string() for r in self.records(out).values()), want)
                dup = subprocess.run("%s view %s | cut -f1,2 | sort | uniq -d" % (SAMTOOLS, out), shell=True,
                                     stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(dup, b"")


if __name__ == "__main__":
    unittest.main()
