"""The long-read consensus core on windows of the HiFi structural-variant
fixture (testdata/make_longread_sv.py), through the lrsv_consensus test tool:
around the planted 300-bp deletion, 500-bp insertion and 12-kb deletion the read windows,
clustered and refined, rebuild the planted haplotypes (edlib identity at least
0.99), and every window's bases are the read record's bases by pysam. Called
against the reference window, the two largest clusters give the planted event
and a haplotype BAM that samtools quickcheck and Picard ValidateSamFile
accept, whose records start inside the region their ZH tag names and hold
bases of their reads (reverse-complemented windows on the other strand)."""
import os
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard

try:
    import edlib
    import pysam
except ImportError:  # judged by need() below
    edlib = pysam = None

MAKER = os.path.join(TESTDATA, "make_longread_sv.py")
TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim", "bgzip", "tabix"))
TOOL = e2e_util.built("lrsv_consensus")
PICARD = shutil.which("PicardCommandLine")
FLANK = 400


def identity(a, b):
    return 1 - edlib.align(a, b)["editDistance"] / max(len(a), len(b))


@need(TOOLS and pysam is not None and edlib is not None, "minimap2, samtools, pbsim, bgzip, tabix, pysam and edlib")
class LongReadSVConsensusTest(ScratchTestCase):
    scratch_prefix = "longread_sv_consensus_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = e2e_util.shared_fixture("longread_sv", MAKER)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.bam = os.path.join(cls.fx, "hifi.bam")
        cls.events = []
        with open(os.path.join(cls.fx, "truth.vcf")) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                c = line.split("\t")
                if c[4].startswith("<"):
                    continue
                cls.events.append((c[0], int(c[1]), c[3], c[4], c[9].strip()))

    def windows(self, contig, start, end, hap_bam=None):
        p = subprocess.run([TOOL, self.ref, self.bam, contig, str(start), str(end)] + ([hap_bam] if hap_bam else []),
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        clips, clusters, calls = [], [], []
        for line in p.stdout.splitlines():
            f = line.split("\t")
            if f[0] == "clip":
                clips.append((f[1], int(f[2]), f[3], int(f[4]), int(f[5]), int(f[6]), f[7] == "1", f[8]))
            elif f[0] == "call":
                calls.append((int(f[1]), int(f[2]), [int(x) for x in f[3].split(",")],
                              [int(x) for x in f[4].split(",")]))
            else:
                clusters.append((int(f[1]), f[2]))
        return (clips, clusters, calls) if hap_bam else (clips, clusters)

    def planted(self, size):
        for contig, pos, ref_allele, alt_allele, gt in self.events:
            if len(ref_allele) - 1 == size or len(alt_allele) - 1 == size:
                return contig, pos, ref_allele, alt_allele, gt
        self.fail("no planted event of %d" % size)

    def forward_sequences(self):
        """The longest forward-strand sequence of every read name."""
        seqs = {}
        with pysam.AlignmentFile(self.bam) as bam:
            for r in bam.fetch():
                s = r.get_forward_sequence() or ""
                if len(s) > len(seqs.get(r.query_name, "")):
                    seqs[r.query_name] = s
        return seqs

    @need(PICARD, "Picard (PicardCommandLine)")
    def test_haplotype_bam_of_the_called_windows(self):
        seqs = self.forward_sequences()
        for size in (300, 500, 12000):
            with self.subTest(size=size):
                contig, pos, ref_allele, alt_allele, gt = self.planted(size)
                start, end = pos - FLANK, pos + len(ref_allele) - 1 + FLANK
                out = os.path.join(self.tmp, "hap_%d.bam" % size)
                clips, clusters, calls = self.windows(contig, start, end, out)
                # The planted event is called near its position with the
                # planted length change.
                near = [c for c in calls if abs(c[0] - pos) <= 50]
                self.assertTrue(near, calls)
                change = max(abs(c[1] - a) for c in near for a in c[2])
                self.assertLessEqual(abs(change - size), size // 100 + 2, calls)
                self.assertEqual(subprocess.run(["samtools", "quickcheck", out]).returncode, 0)
                # The fixture's read group names no platform.
                p = picard("ValidateSamFile", "I=" + out, "MODE=SUMMARY", "IGNORE_WARNINGS=true",
                           "IGNORE=MISSING_PLATFORM_VALUE", "R=" + self.ref, text=True)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                with pysam.FastaFile(self.ref) as fa:
                    ref_hap = fa.fetch(contig, start, end)
                chosen = sorted(clusters, key=lambda c: -c[0])[:2]
                # A reversed window is written on the other strand of its record.
                strand = {c[0]: bool(c[1] & 16) != c[6] for c in clips}
                haps = realigned = 0
                with pysam.AlignmentFile(out) as bam:
                    for r in bam:
                        zh = r.get_tag("ZH")
                        region, hap = zh[1:].split("_H")
                        self.assertEqual(tuple(int(x) for x in region.split("_")), (start, end))
                        self.assertTrue(start <= r.reference_start < end, (zh, r.reference_start))
                        if r.query_name == "HAPLOTYPE":
                            haps += 1
                            self.assertIn(r.query_sequence, [c for _, c in chosen] + [ref_hap])
                            continue
                        realigned += 1
                        self.assertGreaterEqual(int(hap), 0)
                        self.assertIn(r.get_forward_sequence(), seqs[r.query_name])
                        self.assertEqual(r.is_reverse, strand[r.query_name], r.query_name)
                self.assertEqual(haps, 1 + sum(c != ref_hap for _, c in chosen))
                self.assertEqual(realigned, sum(n for n, _ in chosen))

    def check_planted(self, size, kind):
        with pysam.FastaFile(self.ref) as fa:
            for contig, pos, ref_allele, alt_allele, gt in self.events:
                if len(ref_allele) - 1 != size and len(alt_allele) - 1 != size:
                    continue
                # 0-based: the event replaces ref[pos, pos + len(REF) - 1).
                deleted = len(ref_allele) - 1
                start, end = pos - FLANK, pos + deleted + FLANK
                ref_hap = fa.fetch(contig, start, end)
                alt_hap = fa.fetch(contig, start, pos) + alt_allele[1:] + fa.fetch(contig, pos + deleted, end)
                clips, clusters = self.windows(contig, start, end)
                self.assertGreaterEqual(len(clips), 4)
                best = max(identity(alt_hap, c) for _, c in clusters)
                self.assertGreaterEqual(best, 0.99, (kind, size, [len(c) for _, c in clusters]))
                if gt == "0/1":
                    self.assertGreaterEqual(max(identity(ref_hap, c) for _, c in clusters), 0.99)
                return clips
        self.fail("no planted %s of %d" % (kind, size))

    def test_consensus_rebuilds_the_planted_haplotypes(self):
        for size, kind in ((300, "DEL"), (500, "INS"), (12000, "DEL")):
            with self.subTest(kind=kind, size=size):
                self.check_planted(size, kind)

    def test_window_bases_are_the_record_bases(self):
        clips = self.check_planted(300, "DEL") + self.check_planted(500, "INS")
        with pysam.AlignmentFile(self.bam) as bam:
            for name, flag, contig, pos, soff, eoff, reversed_, bases in clips:
                with self.subTest(read=name):
                    recs = [r for r in bam.fetch(contig, pos, pos + 1)
                            if r.query_name == name and r.flag == flag and r.reference_start == pos]
                    self.assertEqual(len(recs), 1)
                    stored = recs[0].query_sequence[soff:eoff]
                    if reversed_:
                        stored = stored[::-1].translate(str.maketrans("ACGTN", "TGCAN"))
                    self.assertEqual(bases, stored)


if __name__ == "__main__":
    unittest.main()
