"""The Kestrane engine's activity scan and region queue end to end on a
simulated fixture (kestrane_fixture.py: planted SNPs, indels, a 100-base
deletion and a soft-clipped breakend; art_illumina reads aligned by bwa
mem). The regions come from the "dbgloc" location lines of the real caller;
the per-locus depth, activity and spans and the completed tasks from the
test build's KestraneTrace, the same algo with a trace on standard error.
Oracles: samtools depth for the depth, pysam for the non-reference evidence
and the soft-clip spans."""
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
import gvcf_check
from e2e_util import DRIVER, TESTALGOS_OR_BUILT as TESTALGOS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

import kestrane_fixture as fixture

TOOLS = all(shutil.which(t) for t in ("art_illumina", "bwa", "samtools", "bgzip", "tabix"))
LOCATION = re.compile(r"^@(\S+):(\d+)-(\d+) (\S+):(\d+)-(\d+) mem=\d+$")
CONTIG = fixture.CONTIG
LENGTH = fixture.LENGTH


def parse_locations(err):
    """(start, end, window start, window end) of every region, 0-based,
    sorted."""
    out = []
    for line in err.splitlines():
        m = LOCATION.match(line)
        if m:
            out.append((int(m.group(2)) - 1, int(m.group(3)), int(m.group(5)) - 1, int(m.group(6))))
    return sorted(out)


def parse_trace(err):
    """({locus: (depth, activity, span)}, [task tuples in completion order])."""
    loci, tasks = {}, []
    for line in err.splitlines():
        t = line.split()
        if len(t) == 5 and t[0] == "L":
            loci[int(t[1])] = (int(t[2]), float(t[3]), int(t[4]))
        elif len(t) == 6 and t[0] == "T":
            tasks.append(tuple(int(x) for x in t[1:]))
    return loci, tasks


@need(TOOLS and pysam is not None, "art_illumina, bwa, samtools, bgzip, tabix and pysam")
class KestraneRegionsTest(ScratchTestCase):
    scratch_prefix = "kestrane_regions_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = os.path.join(cls.tmp, "fx")
        cls.edits = fixture.build(fx, os.path.join(TESTDATA, "ref.fa"))
        cls.ref = os.path.join(fx, "ref.fa")
        cls.bam = os.path.join(fx, "in.bam")
        cls.refseq = e2e_util.read_fasta(cls.ref)[CONTIG]
        # given alleles: two that force activity (one without reads), one
        # whose filter keeps it out
        recs = [(6201, "PASS"), (6401, "LowQual"), (7201, ".")]
        text = "##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (CONTIG, LENGTH)
        text += '##FILTER=<ID=LowQual,Description="low">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n'
        for pos, flt in recs:
            ref = cls.refseq[pos - 1]
            alt = "A" if ref != "A" else "C"
            text += "%s\t%d\t.\t%s\t%s\t.\t%s\t.\n" % (CONTIG, pos, ref, alt, flt)
        cls.given = e2e_util.indexed_vcf(os.path.join(cls.tmp, "given.vcf"), text)

    def regions(self, algo_args=(), driver_args=("-t", "4"), bam=None):
        out = os.path.join(self.tmp, "out.vcf.gz")
        rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", bam or self.bam] + list(driver_args) +
                               ["--algo", "Kestrane"] + list(algo_args) + [out], env={"dbgloc": "*"})
        self.assertEqual(rc, 0, err)
        return parse_locations(err)

    def trace(self, algo_args=(), driver_args=("-t", "1"), bam=None, expect_rc=0):
        out = os.path.join(self.tmp, "trace.vcf.gz")
        rc, err = e2e_util.run(TESTALGOS, ["-r", self.ref, "-i", bam or self.bam] + list(driver_args) +
                               ["--algo", "KestraneTrace"] + list(algo_args) + [out])
        if expect_rc is not None:
            self.assertEqual(rc, expect_rc, err[-3000:])
        return (rc, err) if expect_rc is None else parse_trace(err)

    def evidence(self, min_base_qual=10):
        """pysam's per-locus depth and count of reads showing something
        other than the reference: a mismatching base above min_base_qual, a
        deletion, or an aligned base next to an insertion, deletion or soft
        clip (mapping quality >= 20, the driver's default flag filter)."""
        counts = {}
        with pysam.AlignmentFile(self.bam) as f:
            for col in f.pileup(CONTIG, 0, LENGTH, truncate=True, min_base_quality=0, ignore_orphans=False,
                                ignore_overlaps=False, max_depth=100000, flag_filter=0x704,
                                min_mapping_quality=20):
                pos = col.reference_pos
                n = alt = 0
                for pr in col.pileups:
                    n += 1
                    a = pr.alignment
                    if pr.is_del:
                        alt += 1
                        continue
                    if pr.is_refskip:
                        continue
                    q = a.query_qualities[pr.query_position]
                    if q <= min_base_qual:
                        continue
                    blocks = a.get_blocks()
                    first = any(b[0] == pos for b in blocks)
                    last = any(b[1] - 1 == pos for b in blocks)
                    edge = (first and (pos != a.reference_start or a.cigartuples[0][0] == 4)) or \
                           (last and (pos != a.reference_end - 1 or a.cigartuples[-1][0] == 4))
                    if a.query_sequence[pr.query_position] != self.refseq[pos] or edge:
                        alt += 1
                counts[pos] = (n, alt)
        return counts

    def test_planted_variants_lie_in_regions(self):
        regions = self.regions()
        self.assertGreaterEqual(len(regions), len(self.edits))
        for s, e in fixture.truth_spans(self.edits):
            self.assertTrue(any(rs <= s and e <= re_ for rs, re_, _, _ in regions), (s, e, regions))
        for rs, re_, ws, we in regions:
            self.assertLessEqual(re_ - rs, 300)
            self.assertEqual((ws, we), (max(0, rs - 100), min(LENGTH, re_ + 100)))
        # pysam: every region holds a locus where reads disagree with the
        # reference, and every locus where many do lies in a region
        ev = self.evidence()
        for rs, re_, _, _ in regions:
            self.assertTrue(any(ev.get(p, (0, 0))[1] >= 0.1 * max(1, ev.get(p, (0, 0))[0]) and ev.get(p, (0, 0))[1] > 2
                                for p in range(rs, re_)), (rs, re_))
        for p, (n, alt) in ev.items():
            if n >= 8 and alt >= 0.3 * n:
                self.assertTrue(any(rs <= p < re_ for rs, re_, _, _ in regions), (p, n, alt))
        # no reads past the simulated stretch: no region there
        self.assertTrue(all(re_ <= fixture.READ_END + 100 for _, re_, _, _ in regions), regions)

    def test_max_region_size_cuts_regions(self):
        regions = self.regions(["--max_region_size", "60"])
        self.assertTrue(all(e - s <= 60 for s, e, _, _ in regions), regions)
        for s, e in fixture.truth_spans(self.edits):
            self.assertTrue(any(rs < e and s < re_ for rs, re_, _, _ in regions), (s, e))

    def test_same_regions_at_any_thread_count_and_shard_size(self):
        base = self.regions(driver_args=["-t", "1"])
        self.assertGreater(len(base), 5)
        self.assertEqual(self.regions(driver_args=["-t", "8"]), base)
        for qlen in ("0", "1", "50"):
            with self.subTest(assemble_qlen=qlen):
                self.assertEqual(self.regions(["--assemble_qlen", qlen], ["-t", "8"]), base)
        # Each shard prepares the regions that reach into it, so a region
        # across a shard start comes twice (or cut at the later shard's
        # scan start); the layout, not the thread count, decides which.
        for layout in ("250/50", "997/13", "2000/100", "100/10"):
            with self.subTest(traverse_param=layout):
                one = self.regions(driver_args=["-t", "1", "--traverse_param", layout])
                self.assertEqual(self.regions(driver_args=["-t", "8", "--traverse_param", layout]), one)
                self.assertEqual(set(base) - set(one), set())
                for s, e, _, _ in set(one) - set(base):
                    self.assertTrue(any(bs <= s and e <= be for bs, be, _, _ in base), (s, e))

    def test_region_windows_follow_the_extension(self):
        base = self.regions()
        for ext in ("0", "-10"):
            with self.subTest(region_extension=ext):
                d = -int(ext)
                for s, e, ws, we in self.regions(["--region_extension", ext]):
                    self.assertEqual((ws, we), (s + d, max(e - d, s + d)))

    def test_inactive_windows_follow_the_extension(self):
        # gVCF gap pieces read over [a, b) widened like active regions;
        # every position is written. A negative extension, which would shrink
        # the active regions' windows past the positions they write, is
        # refused in gVCF mode.
        inactive = re.compile(r"^@(\S+):(\d+)-(\d+) (\S+):(\d+)-(\d+)$")
        out = os.path.join(self.tmp, "gaps.g.vcf.gz")
        for ext in (100, 0, -10):
            with self.subTest(region_extension=ext):
                if os.path.exists(out):
                    os.remove(out)
                rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "-t", "4", "--algo", "Kestrane",
                                                "--emit_mode", "gvcf", "--region_extension", str(ext), out],
                                       env={"dbgloc": "*"})
                if ext < 0:
                    self.assertEqual(rc, 1, err)
                    self.assertIn("region_extension %d is negative: with --emit_mode gvcf" % ext, err)
                    self.assertFalse(os.path.exists(out))
                    continue
                self.assertEqual(rc, 0, err)
                pieces = [tuple(int(m.group(i)) for i in (2, 3, 5, 6))
                          for m in map(inactive.match, err.splitlines()) if m]
                self.assertTrue(pieces)
                for a1, b, w1, we in pieces:
                    a, ws = a1 - 1, w1 - 1
                    if ext > 0:
                        want = (max(0, a - ext), min(b + ext, LENGTH))
                    elif ext == 0:
                        want = (a, b)
                    else:
                        s = min(a - ext, LENGTH)
                        want = (s, max(b + ext if b >= -ext else 0, s))
                    self.assertEqual((ws, we), want, (a, b))
                # every position of every gap piece is written
                seen = gvcf_check.covered(out)[CONTIG]
                for a1, b, _, _ in pieces:
                    self.assertFalse(set(range(a1 - 1, b)) - seen, (a1, b))

    def test_assembly_on_the_pool_or_in_the_walker(self):
        # with a pool every region is assembled there before it is called;
        # with assemble_qlen 0 or one thread, inside the calling
        for algo_args, driver_args, state in (([], ["-t", "8"], 1), (["--assemble_qlen", "0"], ["-t", "8"], 0),
                                              ([], ["-t", "1"], 0)):
            with self.subTest(algo_args=algo_args, driver_args=driver_args):
                _, tasks = self.trace(algo_args, driver_args)
                self.assertGreater(len(tasks), 5)
                self.assertEqual({t[4] for t in tasks}, {state})
                starts = [t[2] for t in tasks]
                self.assertEqual(starts, sorted(starts))

    def test_no_region_in_interval_gaps(self):
        interval = "%s:1-1100,%s:1301-%d" % (CONTIG, CONTIG, LENGTH)
        targets = [(0, 1100), (1300, LENGTH)]
        for size in ("300", "60"):
            with self.subTest(max_region_size=size):
                regions = self.regions(["--max_region_size", size], ["-t", "4", "--interval", interval])
                self.assertTrue(regions)
                for rs, re_, _, _ in regions:
                    self.assertTrue(any(ts <= rs and re_ <= te for ts, te in targets), (rs, re_))
                # the SNP inside the gap makes no region; the ones around it do
                self.assertFalse([r for r in regions if r[0] < 1300 and r[1] > 1100])
                self.assertTrue(any(rs <= 500 < re_ for rs, re_, _, _ in regions))
        loci, _ = self.trace(driver_args=["-t", "1", "--interval", interval])
        self.assertTrue(all(not (1100 <= p < 1300) for p, (d, a, _) in loci.items() if d > 0 or a > 0))

    def test_given_alleles_force_activity(self):
        base = self.regions()
        regions = self.regions(["--given", self.given])
        def holds(rs, p):
            return any(s <= p < e for s, e, _, _ in rs)
        for p in (6200, 7200):
            self.assertFalse(holds(base, p))
            self.assertTrue(holds(regions, p), (p, regions))
        self.assertFalse(holds(regions, 6400))
        for metric, forced in (("0", 1.0), ("1", 1000.0), ("2", 10.0)):
            with self.subTest(active_metric=metric):
                loci, _ = self.trace(["--given", self.given, "--active_metric", metric])
                self.assertEqual(loci[6200][1:], (forced, 0))
                self.assertEqual(loci[7200][1:], (forced, 0))
                self.assertLessEqual(loci[6400][1], 0)

    def test_depth_against_samtools(self):
        loci, _ = self.trace()
        out = subprocess.run(["samtools", "depth", "-a", "-J", "-Q", "20", "-r", CONTIG, self.bam],
                             stdout=subprocess.PIPE, check=True, text=True).stdout
        oracle = {int(t[1]) - 1: int(t[2]) for t in (line.split("\t") for line in out.splitlines())}
        self.assertGreater(sum(oracle.values()), 100000)
        # a short fragment's read is counted only up to its mate
        short = set()
        with pysam.AlignmentFile(self.bam) as f:
            for a in f.fetch(CONTIG):
                if a.is_paired and a.template_length != 0 and a.template_length <= 100:
                    short.update(range(a.reference_start, a.reference_end))
        for p in range(LENGTH):
            if p in short:
                continue
            self.assertEqual(loci.get(p, (0, 0, 0))[0], oracle.get(p, 0), p)

    def test_soft_clip_spans_against_pysam(self):
        loci, _ = self.trace()
        # the running mean, in read order, of the number of soft-clipped
        # bases of quality >= 29 over the reads whose aligned base next to a
        # soft clip lies at the locus
        means = {}
        with pysam.AlignmentFile(self.bam) as f:
            for a in f.fetch(CONTIG):
                if a.flag & 0x704 or a.mapping_quality < 20:
                    continue
                cig, q = a.cigartuples, a.query_qualities
                lead = cig[0][1] if cig[0][0] == 4 else 0
                trail = cig[-1][1] if cig[-1][0] == 4 else 0
                score = sum(1 for x in q[:lead] if x >= 29) + sum(1 for x in q[len(q) - trail:] if x >= 29)
                for p, off, clipped in ((a.reference_start, lead, lead), (a.reference_end - 1, len(q) - trail - 1,
                                                                          trail)):
                    if clipped and q[off] > 10:
                        n, mean = means.get(p, (0, 0.0))
                        means[p] = (n + 1, mean + (score - mean) / (n + 1))
        checked = 0
        for p, (n, mean) in means.items():
            depth, activity, span = loci.get(p, (0, 0, 0))
            if activity <= 0:
                self.assertEqual(span, 0)
                continue
            self.assertEqual(span, int(mean) if mean > 6 else 0, (p, n, mean))
            checked += span > 6
        self.assertGreater(checked, 0)

    def write_bam(self, name, records):
        """A sorted, indexed BAM of SAM records (name, flag, 1-based pos,
        CIGAR, mate pos, insert size, bases) on the fixture's contig."""
        sam = os.path.join(self.tmp, name + ".sam")
        with open(sam, "w") as f:
            f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:%s\tLN:%d\n@RG\tID:rg1\tSM:sample1\n" % (CONTIG, LENGTH))
            for qname, flag, pos, cigar, mpos, isize, seq in records:
                f.write("%s\t%d\t%s\t%d\t60\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:rg1\n" % (
                    qname, flag, CONTIG, pos, cigar, "=" if mpos else "*", mpos, isize, seq, "I" * len(seq)))
        return e2e_util.sort_and_index(sam, os.path.join(self.tmp, name + ".bam"), quiet=True)

    def long_deletion_bam(self):
        """Twelve reads over the read-free tail that all carry the same
        100-base deletion, [6760, 6860)."""
        recs = []
        for i in range(12):
            start = 6700 + i
            seq = self.refseq[start:6760] + self.refseq[6860:6920]
            recs.append(("d%d" % i, 0, start + 1, "%dM100D60M" % (6760 - start), 0, 0, seq))
        return self.write_bam("longdel", recs)

    def test_edge_cases(self):
        ref_loci, _ = self.trace()
        bam = self.long_deletion_bam()
        inside = range(6760, 6860)
        # (case, algo args, input, check of the traced loci)
        cases = [
            ("no reads", [], None, lambda l: self.assertFalse([p for p, v in l.items() if p >= 6700 and v[0] > 0])),
            ("deletion", [], bam, lambda l: self.assertTrue(all(l[p][1] > 0 and l[p][0] == 12 for p in inside))),
            ("min_base_qual 30", ["--min_base_qual", "30"], bam,
             lambda l: self.assertTrue(all(l[p][1] <= 0 for p in inside))),
            ("trim_large_indel 10", ["--trim_large_indel", "10"], bam,
             lambda l: self.assertEqual([p for p in inside if l[p][1] > 0],
                                        list(range(6760, 6765)) + list(range(6855, 6860)))),
            ("trim_large_indel 100", ["--trim_large_indel", "100"], bam,
             lambda l: self.assertTrue(all(l[p][1] > 0 for p in inside))),
            ("haploid", ["--ploidy", "1"], None, lambda l: self.assertEqual(l, ref_loci)),
        ]
        for name, args, inp, check in cases:
            with self.subTest(case=name):
                check(self.trace(args, bam=inp)[0])

    def test_active_metrics(self):
        m0, _ = self.trace()
        m1, _ = self.trace(["--active_metric", "1"])
        m2, _ = self.trace(["--active_metric", "2"])
        active = [p for p, v in m1.items() if v[1] > 0]
        self.assertGreater(len(active), 10)
        for p in active:
            depth, qual, span = m1[p]
            self.assertAlmostEqual(m0[p][1], 1 - 10 ** (-qual / 10), delta=1e-5)
            self.assertEqual((m0[p][2], m2[p][2]), (span, span))
            if depth > 0:
                self.assertAlmostEqual(m2[p][1], qual / depth, delta=1e-4 * max(1.0, qual / depth))

    def overlapping_mates_bam(self):
        """Ten pairs whose reverse read starts 10 bases before its mate: its
        first 10 bases, all mismatches, lie beyond the fragment and count no
        depth."""
        recs = []
        for i in range(10):
            rseq = "".join("A" if b != "A" else "C" for b in self.refseq[7000:7010]) + self.refseq[7010:7070]
            recs.append(("p%d" % i, 83, 7001, "70M", 7011, -60, rseq))
            recs.append(("p%d" % i, 163, 7011, "60M", 7001, 60, self.refseq[7010:7070]))
        return self.write_bam("mates", recs)

    def test_no_depth_activity_per_depth_is_zero(self):
        bam = self.overlapping_mates_bam()
        m0, _ = self.trace(bam=bam)
        m2, _ = self.trace(["--active_metric", "2"], bam=bam)
        for p in range(7000, 7010):
            self.assertEqual(m0[p][0], 0)
            self.assertGreater(m0[p][1], 0.9)
            self.assertEqual(m2.get(p, (0, 0.0, 0))[1], 0.0)
        for p in range(7010, 7070):
            self.assertEqual(m0[p][0], 20)

    def test_gap_tasks_cover_the_shard_in_gvcf_mode(self):
        for driver_args in (["-t", "1"], ["-t", "8", "--traverse_param", "997/13"]):
            with self.subTest(driver_args=driver_args):
                _, tasks = self.trace(["--emit_mode", "gvcf"], driver_args)
                spans = sorted([(g0, g1) for g0, g1, _, _, _ in tasks if g1 > g0] +
                               [(r0, r1) for _, _, r0, r1, _ in tasks if r1 > r0])
                # regions reach into the next shard; the walk covers the contig
                self.assertEqual(spans[0][0], 0)
                self.assertEqual(max(e for _, e in spans), LENGTH)
                at = 0
                for s, e in spans:
                    self.assertLessEqual(s, at, spans)
                    at = max(at, e)
                gaps_only = [t for t in tasks if t[2] == t[3]]
                self.assertTrue(gaps_only)
                self.assertTrue(any(g0 >= fixture.READ_END for g0, _, _, _, _ in gaps_only))
        _, tasks = self.trace([], ["-t", "1"])
        self.assertFalse([t for t in tasks if t[2] == t[3]])

    def test_failed_pool_assembly_ends_the_run(self):
        for driver_args in (["-t", "8"], ["-t", "1"]):
            with self.subTest(driver_args=driver_args):
                rc, err = self.trace(["--fail_assembly", "500"], driver_args, expect_rc=None)
                self.assertNotEqual(rc, 0)
                self.assertIn("KestraneTrace: assembly failed", err)
                self.assertFalse([line for line in err.splitlines() if line.startswith("T ") and line.endswith(" -2")])
                self.assertNotIn("Segmentation", err)


if __name__ == "__main__":
    unittest.main()
