"""The activity scan and region loop of the somatic haplotype caller
Trevasin, judged on a small seeded tumour/normal fixture: the per-locus
"At locus" trace lines (dbgloc level 0x40) against a pysam re-implementation
of the scan's three pileup passes, for a table of cases (a lower-case
reference base, a deletion at min_base_qual 29 and 30, 3 alt of 100 at
fraction 0.03, bases next to insertions, deletions and soft clips,
low-quality and low-mapping-quality evidence, a vetoing normal, a tumour-only
run, loci of a later interval than the shard's); the region lines, the
named timers and the run's notice that site calling is missing; bcftools reads
the output."""
import math
import os
import random
import re
import shutil
import struct
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, need

try:
    import pysam
except ImportError:  # the oracle is required, see need() below
    pysam = None

BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")

SEED = 87
REF_LEN = 5000
LOWER = 2500          # soft-masked reference base, every tumour read shows another base
INTERVALS = "chr1:2001-3000,chr1:3101-4000"
E = 1e-3
# The thresholds the runs set, as the caller holds them (floats where it does).
MIN_AF = struct.unpack("f", struct.pack("f", 0.03))[0]
MIN_INIT_LOD = 4.0
MIN_MAPQ = 20
MIN_NORMAL_LOD = 1.0
MAX_NORMAL_ALT = 4


def log10(x):
    return math.log10(x)


def build_fixture(tmp):
    rng = random.Random(SEED)
    seq = [rng.choice("ACGT") for _ in range(REF_LEN)]
    seq[LOWER] = seq[LOWER].lower()
    seq = "".join(seq)
    ref = e2e_util.write_fasta(os.path.join(tmp, "ref.fa"), [("chr1", seq)])
    up = seq.upper()
    reads = []
    n = [0]

    def other(b):
        return "C" if b != "C" else "G"

    def add(rg, pos, cigar, bases=None, quals=None, mapq=60, alt_at=(), reverse=False):
        """A read at pos (0-based) with cigar [(op, len)], its bases taken from
        the reference with alt_at loci changed (or given)."""
        if bases is None:
            out, p = [], pos
            for op, ln in cigar:
                if op == "M":
                    for k in range(ln):
                        out.append(other(up[p + k]) if p + k in alt_at else up[p + k])
                    p += ln
                elif op == "D":
                    p += ln
                elif op in "IS":
                    out.append("T" * ln)
            bases = "".join(out)
        quals = quals or [35] * len(bases)
        n[0] += 1
        name = "%s%04d" % (rg, n[0])
        flag = 16 if reverse else 0
        cig = "".join("%d%s" % (ln, op) for op, ln in cigar)
        reads.append("%s\t%d\tchr1\t%d\t%d\t%s\t*\t0\t0\t%s\t%s\tRG:Z:%s\n" % (
            name, flag, pos + 1, mapq, cig, bases, "".join(chr(q + 33) for q in quals), rg))

    M100 = [("M", 100)]
    # 3 alt of 100 at 2200 (passes 0.03), 2 of 100 at 2210 (does not).
    for k in range(100):
        add("t", 2150 + k % 7, M100, alt_at={2200} if k < 3 else ({2210} if 3 <= k < 5 else set()), reverse=k % 2 == 1)
    for k in range(20):
        add("n", 2150 + k % 5, M100)
    # Lower-case reference base.
    for k in range(30):
        add("t", 2450 + k % 9, M100, alt_at={LOWER})
    # Deletion of two bases at 2800-2801 in 20 of 30 tumour reads.
    for k in range(30):
        if k < 20:
            add("t", 2750 + k % 3, [("M", 50 - k % 3), ("D", 2), ("M", 50 + k % 3)])
        else:
            add("t", 2750 + k % 3, M100)
    # Insertion after 3349 and soft clip before 3450 (bases next to them).
    for k in range(20):
        add("t", 3300, [("M", 50), ("I", 2), ("M", 48)])
    for k in range(10):
        add("t", 3450, [("S", 10), ("M", 90)])
    for k in range(10):
        add("t", 3300 + k, M100)
    # A tumour SNV the normal carries too: vetoed.
    for k in range(40):
        add("t", 3550 + k % 11, M100, alt_at={3600} if k < 20 else set())
    for k in range(20):
        add("n", 3550 + k % 13, M100, alt_at={3600} if k < 10 else set())
    # Only low-quality bases at 3800; alt reads of low mapping quality at 3820.
    for k in range(20):
        q = [35] * 100
        q[3800 - (3750 + k % 3)] = 2
        add("t", 3750 + k % 3, M100, quals=q, alt_at={3800})
    for k in range(15):
        add("t", 3760, M100, mapq=10, alt_at={3820})
    # A later interval's site seen from the first shard's window tail.
    for k in range(20):
        add("t", 3120 + k % 3, M100, alt_at={3170} if k < 12 else set())
    header = ("@HD\tVN:1.5\tSO:unsorted\n@SQ\tSN:chr1\tLN:%d\n@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n" % REF_LEN)
    sam = e2e_util.write_file(os.path.join(tmp, "tn.sam"), header + "".join(reads))
    bam = e2e_util.sort_and_index(sam, os.path.join(tmp, "tn.bam"), quiet=True)
    sam = e2e_util.write_file(os.path.join(tmp, "t.sam"), header.replace("@RG\tID:n\tSM:N\n", "") +
                              "".join(r for r in reads if r.endswith("RG:Z:t\n")))
    tumor_bam = e2e_util.sort_and_index(sam, os.path.join(tmp, "t.bam"), quiet=True)
    # The bases as the caller reads them: a soft-masked base is the same base.
    return ref, bam, tumor_bam, up


def intervals():
    out = []
    for part in INTERVALS.split(","):
        m = re.match(r"(\w+):(\d+)-(\d+)", part)
        out.append((int(m.group(2)) - 1, int(m.group(3))))
    return out


def oracle(bam, seq, min_bq, with_normal):
    """The scan's per-locus statistics of the loci inside the intervals:
    {1-based locus: dict} of the loci whose tumour line is printed."""
    boundary = {1, 2, 4}  # I, D, S
    stats = {}

    def st(l):
        return stats.setdefault(l, dict(tref=0, talt=0, tvar=0.0, tref_ll=0.0, nref=0, nalt=0, nref_ll=0.0,
                                        nhet_ll=0.0, seen=False, obs=[]))

    def walk(read):
        """(locus, alt, usable) of every aligned and deleted locus."""
        pos, off = read.reference_start, 0
        ops = read.cigartuples
        quals = read.query_qualities
        bases = read.query_sequence
        for k, (op, ln) in enumerate(ops):
            prev = ops[k - 1][0] if k > 0 else None
            nxt = ops[k + 1][0] if k + 1 < len(ops) else None
            if op in (0, 7, 8):
                for j in range(ln):
                    b = bases[off + j]
                    alt = b != seq[pos + j] or (j == 0 and prev in boundary) or (j == ln - 1 and nxt in boundary)
                    yield pos + j, alt, quals[off + j] > min_bq
                pos += ln
                off += ln
            elif op == 2:
                for j in range(ln):
                    yield pos + j, True, min_bq < 30
                pos += ln
            elif op == 3:
                pos += ln
            elif op in (1, 4):
                off += ln

    with pysam.AlignmentFile(bam) as f:
        reads = list(f.fetch("chr1"))
    tumor = [r for r in reads if r.get_tag("RG") == "t" and r.mapping_quality >= MIN_MAPQ]
    normal = [r for r in reads if r.get_tag("RG") != "t"]
    for r in tumor:
        for l, alt, ok in walk(r):
            if ok:
                s = st(l)
                s["obs"].append(alt)
                s["talt" if alt else "tref"] += 1
    out = {}
    ivs = intervals()
    for l, s in sorted(stats.items()):
        if not any(b <= l < e for b, e in ivs) or seq[l] not in "ACGT":
            continue
        n = s["tref"] + s["talt"]
        if n == 0:
            continue
        f = s["talt"] / n
        if f < MIN_AF:
            continue
        for alt in s["obs"]:
            if alt:
                s["tvar"] += log10(f * (1 - E) + (1 - f) * (1 - E) / 3)
                s["tref_ll"] += log10(E / 3)
            else:
                s["tvar"] += log10(f * E / 3 + (1 - f) * (1 - E))
                s["tref_ll"] += log10(1 - E)
        s["tf"] = f
        s["lod"] = s["tvar"] - s["tref_ll"]
        s["status"] = 0 if s["lod"] > MIN_INIT_LOD else 4
        out[l + 1] = s
    for r in normal:
        for l, alt, ok in walk(r):
            s = out.get(l + 1)
            if s is None or s["status"]:
                continue
            s["seen"] = True
            if not ok:
                continue
            if alt:
                s["nalt"] += 1
                s["nref_ll"] += log10(E / 3)
                s["nhet_ll"] += log10(2 * (1 - E) / 3)
            else:
                s["nref"] += 1
                s["nref_ll"] += log10(1 - E)
                s["nhet_ll"] += log10((1 - E) / 2 + E / 6)
    for s in out.values():
        if s["status"]:
            continue
        s["nlod"] = s["nref_ll"] - s["nhet_ll"]
        if with_normal and s["seen"] and (s["nlod"] <= MIN_NORMAL_LOD or s["nalt"] >= MAX_NORMAL_ALT):
            s["status"] = 0x10
    return out


TUMOR_LINE = re.compile(r"^At locus chr1:(\d+) tumorRefCnt=(-?\d+) tumorAltCnt=(-?\d+) tumorf=(\S+) "
                        r"tumorLOD=(\S+) - (\S+)=(\S+)$")
NORMAL_LINE = re.compile(r"^At locus chr1:(\d+) normalRefCnt=(\d+) normalAltCnt=(\d+) normalLOD=(\S+) - (\S+)=(\S+)$")
ACTIVE_LINE = re.compile(r"^Locus chr1:(\d+) is active (after check normal|without normal)\.$")


@need(pysam and SAMTOOLS and BCFTOOLS, "pysam, samtools and bcftools")
class SomaticActivityTest(ScratchTestCase):
    scratch_prefix = "somatic_activity_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref, cls.bam, cls.tumor_bam, cls.seq = build_fixture(cls.tmp)

    def run_trevasin(self, name, min_bq, with_normal, dbgloc="chr1#66"):
        out = self.path(name)
        samples = ["--tumor_sample", "T"] + (["--normal_sample", "N"] if with_normal else [])
        rc, _, err = e2e_util.run(DRIVER, [
            "-r", self.ref, "-i", self.bam if with_normal else self.tumor_bam, "--interval", INTERVALS, "--traverse_param", "10000/10000",
            "--algo", "Trevasin"] + samples + [
            "--min_base_qual", str(min_bq), "--min_tumor_allele_frac", "0.03", "--min_init_tumor_lod", "4",
            "--min_map_qual", str(MIN_MAPQ), "--min_normalLOD_active", "1", "--max_normalAlt_active", "4", out],
            env={"dbgloc": dbgloc}, with_stdout=True)
        self.assertEqual(rc, 0, err)
        return out, err

    def check_against_oracle(self, err, expected, with_normal):
        lines = err.splitlines()
        tumor = {}
        normal = {}
        active = {}
        for line in lines:
            m = TUMOR_LINE.match(line)
            if m:
                self.assertNotIn(int(m.group(1)), tumor, "locus traced twice: " + line)
                tumor[int(m.group(1))] = m
            m = NORMAL_LINE.match(line)
            if m:
                normal[int(m.group(1))] = m
            m = ACTIVE_LINE.match(line)
            if m:
                active[int(m.group(1))] = m.group(2)
        self.assertEqual(sorted(tumor), sorted(expected))
        for locus, s in expected.items():
            with self.subTest(locus=locus):
                m = tumor[locus]
                self.assertEqual((int(m.group(2)), int(m.group(3))), (s["tref"], s["talt"]))
                self.assertAlmostEqual(float(m.group(4)), s["tf"], places=5)
                self.assertAlmostEqual(float(m.group(5)), s["tvar"], places=4)
                self.assertAlmostEqual(float(m.group(6)), s["tref_ll"], places=4)
                self.assertAlmostEqual(float(m.group(7)), s["lod"], places=4)
                if s["status"] == 4:
                    self.assertNotIn(locus, normal)
                    continue
                m = normal[locus]
                self.assertEqual((int(m.group(2)), int(m.group(3))), (s["nref"], s["nalt"]))
                # The heterozygous term is an approximate log-sum.
                tol = 1e-3 * (s["nref"] + s["nalt"] + 1)
                self.assertAlmostEqual(float(m.group(4)), s["nref_ll"], delta=tol)
                self.assertAlmostEqual(float(m.group(5)), s["nhet_ll"], delta=tol)
                self.assertAlmostEqual(float(m.group(6)), s["nlod"], delta=tol)
                if s["status"] == 0x10:
                    self.assertNotIn(locus, active)
                else:
                    self.assertEqual(active.get(locus),
                                     "after check normal" if s["seen"] else "without normal")
        self.assertEqual(sorted(active), sorted(l for l, s in expected.items() if s["status"] == 0))

    def test_traces_match_the_oracle(self):
        for min_bq, with_normal in ((29, True), (30, True), (29, False)):
            with self.subTest(min_base_qual=min_bq, normal=with_normal):
                out, err = self.run_trevasin("tn_%d_%d.vcf.gz" % (min_bq, with_normal), min_bq, with_normal)
                expected = oracle(self.bam if with_normal else self.tumor_bam, self.seq, min_bq, with_normal)
                self.check_against_oracle(err, expected, with_normal)
                # bcftools reads the output without a warning.
                p = e2e_util.run_tool(BCFTOOLS, "view", "-H", out)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn(b"W::", p.stderr)

    def test_per_read_lines(self):
        # Only the locus carries the level: every line of the three passes is
        # its (loci that only the first interval's scans reach, once each).
        for locus in (2201, 2801):
            with self.subTest(locus=locus):
                s = oracle(self.bam, self.seq, 29, True)[locus]
                _, err = self.run_trevasin("reads_%d.vcf.gz" % locus, 29, True,
                                           dbgloc="chr1:%d-%d#%d" % (locus, locus, 0xc0))
                lines = [l.split(" ") for l in err.splitlines() if l.startswith("lociCalcSingleRead")]
                count = lambda p, kind: sum(1 for l in lines if l[0] == p and l[-1] == kind)
                self.assertEqual(count("lociCalcSingleRead1", "R"), s["tref"])
                self.assertEqual(count("lociCalcSingleRead1", "N"), s["talt"])
                self.assertEqual(count("lociCalcSingleRead2", "N"), s["talt"])
                self.assertEqual(count("lociCalcSingleRead3", "N"), s["nalt"])
                self.assertEqual(len(lines), s["tref"] + 2 * s["talt"] + s["nalt"])
                for l in lines:
                    self.assertEqual(len(l), 6)
                    self.assertEqual(l[2], "60")
                deletions = [l for l in lines if l[3] == "D"]
                self.assertEqual(len(deletions), 40 if locus == 2801 else 0)
                self.assertTrue(all(l[4] == "30" and l[5] == "N" for l in deletions))

    def test_case_table(self):
        paired = oracle(self.bam, self.seq, 29, True)
        strict = oracle(self.bam, self.seq, 30, True)
        alone = oracle(self.tumor_bam, self.seq, 29, False)
        cases = [
            ("3 alt of 100 at 0.03 is active", 2201, paired, 0),
            ("2 alt of 100 is not", 2211, paired, None),
            ("lower-case reference base is scanned as upper case", LOWER + 1, paired, 0),
            ("deleted base at min_base_qual 29", 2801, paired, 0),
            ("deleted base at min_base_qual 30", 2801, strict, None),
            ("last base before an insertion", 3350, paired, 0),
            ("first base after an insertion", 3351, paired, 0),
            ("first base after a soft clip", 3451, paired, 0),
            ("normal carries the allele", 3601, paired, 0x10),
            ("tumour-only run keeps it", 3601, alone, 0),
            ("only low-quality bases", 3801, paired, None),
            ("alt only in low-mapping-quality reads", 3821, paired, None),
            ("site of the later interval", 3171, paired, 0),
        ]
        for what, locus, table, status in cases:
            with self.subTest(what):
                if status is None:
                    self.assertNotIn(locus, table)
                else:
                    self.assertEqual(table[locus]["status"], status)

    def test_region_lines_timers_and_notice(self):
        _, err = self.run_trevasin("regions.vcf.gz", 29, True)
        pieces = [tuple(map(int, m.groups())) for m in
                  re.finditer(r"^@chr1:(\d+)-(\d+) chr1:(\d+)-(\d+)$", err, re.M)]
        self.assertTrue(pieces)
        ivs = intervals()
        for b, e, wb, we in pieces:
            # At most 300 loci inside one interval, padded by 100 within the contig.
            self.assertLessEqual(e - b + 1, 300)
            self.assertTrue(any(s < b and e <= t for s, t in ivs), (b, e))
            self.assertEqual((wb, we), (max(1, b - 100), min(REF_LEN, e + 100)))
        self.assertEqual(len(set(pieces)), len(pieces))
        active = [int(m.group(1)) for m in re.finditer(r"^Locus chr1:(\d+) is active", err, re.M)]
        for locus in active:
            self.assertTrue(any(b <= locus <= e for b, e, _, _ in pieces), locus)
        self.assertIn("org reads\n", err)
        for timer in ("fetch_ref", "fetch", "calc", "tracker", "region", "fetch_region", "clip_region",
                      "assemble_region", "trim_region"):
            self.assertRegex(err, r"(?m)^%s: \d+ calls" % timer)
        # Every piece with trimmed haplotypes reaches the region calculation
        # and site calling.
        calculated = re.findall(r"^#chr1:\d+-\d+$", err, re.M)
        self.assertTrue(calculated)
        self.assertRegex(err, r"(?m)^call_region: %d calls" % len(calculated))


if __name__ == "__main__":
    unittest.main()
