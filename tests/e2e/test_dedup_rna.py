"""Dedup in RNA mode on a spliced-read fixture whose pairs reach 25-110 kb,
beyond the read window and small shards: the duplicate set against Picard
MarkDuplicates, the output alike for any thread count and shard size, both
ends of a template sharing their state, and large-span mates found in the
second read cache when the score-info file has no record of them. With RX
barcodes, UMI consensus in RNA mode: each consensus record keeps its reads'
aligned positions and sections, and mates inside the other mate's intron
stay a pair that samtools fixmate agrees with."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

from e2e_util import DRIVER, ScratchTestCase, need, picard, run

try:
    import pysam
    import rna_dedup_fixture
    from test_dedup import record_lines
except ImportError:  # judged by need() below
    pysam = None
    rna_dedup_fixture = None

PICARD = shutil.which("PicardCommandLine")
SAMTOOLS = shutil.which("samtools")


def aligned_blocks(r):
    out, pos = [], r.reference_start
    for op, n in r.cigartuples or []:
        if op in (0, 7, 8):
            out.append((pos, pos + n))
        if op in (0, 2, 3, 7, 8):
            pos += n
    return out


def aligned_positions(r):
    return {p for a, b in aligned_blocks(r) for p in range(a, b)}


def n_sections(r):
    out, pos = set(), r.reference_start
    for op, n in r.cigartuples or []:
        if op == 3:
            out.add((pos, pos + n))
        if op in (0, 2, 3, 7, 8):
            pos += n
    return out


def mate_fields(path):
    quiet = pysam.set_verbosity(0)  # a name-sorted file has no index
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        pysam.set_verbosity(quiet)
        return {(r.query_name, r.flag & 0xC1): (r.flag & 0x28, r.next_reference_id, r.next_reference_start,
                                                r.template_length) for r in f.fetch(until_eof=True)}


def dup_keys(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        return {(r.query_name, r.flag & 0xC0) for r in f.fetch(until_eof=True) if r.flag & 0x400}


@need(pysam is not None, "python3-pysam")
class DedupRnaTest(ScratchTestCase):
    scratch_prefix = "e2e_dedup_rna_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam = os.path.join(cls.tmp, "rna_fixture.bam")
        rna_dedup_fixture.make(cls.bam)
        cls.score = os.path.join(cls.tmp, "rna_score.txt.gz")
        rc, err = run(DRIVER, ["-t", "4", "-i", cls.bam, "--algo", "LocusCollector", "--rna", cls.score])
        assert rc == 0, err
        assert "max_read_span = 60100\n" in err, err

    def dedup(self, out, score, driver_args=("-t", "4"), args=()):
        path = os.path.join(self.tmp, out)
        rc, err = run(DRIVER, list(driver_args) + ["-i", self.bam, "--algo", "Dedup", "--score_info", score]
                      + list(args) + [path])
        self.assertEqual(rc, 0, err)
        return path

    def picard_dups(self, name):
        pic = os.path.join(self.tmp, name)
        picard("MarkDuplicates", "I=" + self.bam, "O=" + pic, "M=" + pic + ".txt",
               "VALIDATION_STRINGENCY=SILENT", check=True)
        return dup_keys(pic)

    def header_only(self, name, span):
        """The score-info file without its records, its span set to span; its
        header says it holds none, so that Dedup takes it as whole."""
        with gzip.open(self.score, "rt") as f:
            lines = [l for l in f if l.startswith("#")]
        lines = [re.sub(r",records=\d+$", ",records=0", l.replace("max_read_span=60100", "max_read_span=%d" % span))
                 for l in lines]
        plain = os.path.join(self.tmp, name)
        with open(plain, "w") as f:
            f.writelines(lines)
        pysam.tabix_compress(plain, plain + ".gz", force=True)
        pysam.tabix_index(plain + ".gz", preset="vcf", force=True)
        return plain + ".gz"

    @need(PICARD, "picard-tools (PicardCommandLine)")
    def test_duplicates_equal_picards_for_any_threads_and_shards(self):
        expected = self.picard_dups("picard.bam")
        self.assertGreater(len(expected), 150)
        base = None
        for driver_args in (["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "30000/1000"],
                            ["-t", "3", "--traverse_param", "7777/500"]):
            with self.subTest(driver=driver_args):
                out = self.dedup("rna.bam", self.score, driver_args)
                self.assertEqual(sorted(dup_keys(out) ^ expected), [])
                lines = record_lines(out)
                if base is None:
                    base = lines
                self.assertEqual(lines, base)
        state = {}
        for line in base:
            f = line.split("\t")
            if int(f[1]) & 0x900 == 0:
                state.setdefault(f[0], set()).add(bool(int(f[1]) & 0x400))
        self.assertEqual([n for n, s in state.items() if len(s) != 1], [])
        # rmdup writes the input less the marked records.
        removed = record_lines(self.dedup("rna_rm.bam", self.score, ("-t", "8"), ["--rmdup"]))
        self.assertEqual(removed, [l for l in base if not int(l.split("\t")[1]) & 0x400])

    @need(PICARD, "picard-tools (PicardCommandLine)")
    def test_large_span_mates_come_from_the_second_cache(self):
        # Without records, a far pair is whole only when its mate is fetched
        # from the large-span cache; with max_read_span 0 there is none.
        expected = self.picard_dups("picard_b.bam")
        shards = ("-t", "4", "--traverse_param", "20000/1000")
        found = {}
        for span in (60100, 0):
            with self.subTest(max_read_span=span):
                out = self.dedup("span%d.bam" % span, self.header_only("hdr%d.txt" % span, span), shards)
                found[span] = dup_keys(out)
                self.assertEqual(sorted(found[span] - expected), [])
        self.assertGreater(len(found[60100]), len(found[0]) + 60)

    @need(SAMTOOLS, "samtools")
    def test_umi_consensus_keeps_spliced_mates_whole(self):
        # Mates that start inside the other mate's N section: one joined
        # record would drop or invent bases, so they stay a pair. The
        # fixture's seed and another one.
        for seed in (121, 7):
            bam, ref = self.path("umi_rna%d.bam" % seed), self.path("umi_rna%d.fa" % seed)
            rna_dedup_fixture.make_umi(bam, ref, seed)
            score = self.path("umi_rna%d_score.txt.gz" % seed)
            rc, err = run(DRIVER, ["-t", "4", "-r", ref, "-i", bam, "--algo", "LocusCollector", "--fun", "score_info",
                                   "--consensus", "--rna", "--umi_tag", "RX", score],
                          env={"model_locus_min_depth": "2"})
            self.assertEqual(rc, 0, err)
            base = None
            for driver_args in (["-t", "1"], ["-t", "8", "--traverse_param", "30000/1000"],
                                ["-t", "3", "--traverse_param", "7777/500"]):
                with self.subTest(seed=seed, driver=driver_args):
                    out = self.path("umi_rna%d_out.bam" % seed)
                    rc, err = run(DRIVER, driver_args + ["-r", ref, "-i", bam, "--algo", "Dedup", "--score_info",
                                                         score, out])
                    self.assertEqual(rc, 0, err)
                    lines = record_lines(out)
                    if base is None:
                        base = lines
                        self.check_umi_consensus(out)
                    self.assertEqual(lines, base)

    def check_umi_consensus(self, out):
        with pysam.AlignmentFile(out, "rb") as f:
            recs = list(f.fetch(until_eof=True))
        made = [r for r in recs if r.query_name.startswith("UMI-")]
        reads = {}
        for r in recs:
            if not r.query_name.startswith("UMI-"):
                reads.setdefault(r.get_tag("MI"), []).append(r)
        self.assertGreater(len(made), 300)
        wrong, covered = [], {}
        for c in made:
            # A pair's record comes from its mate's reads, a fragment from all.
            own = [r for r in reads[c.get_tag("MI")] if not c.flag & 1 or (r.flag & 0xC0) == (c.flag & 0xC0)]
            placed = aligned_positions(c)
            if not placed <= set().union(*map(aligned_positions, own)) or \
                    not n_sections(c) <= set().union(*map(n_sections, own)):
                wrong.append((c.query_name, c.reference_start, c.cigarstring,
                              [(r.reference_start, r.cigarstring) for r in own]))
            covered.setdefault(c.get_tag("MI"), set()).update(placed)
        self.assertEqual(wrong[:5], [])
        # No aligned base of a group's reads is lost.
        lost = [mi for mi, group in reads.items() if not set().union(*map(aligned_positions, group)) <= covered[mi]]
        self.assertEqual(lost[:5], [])
        # The mates inside the other's intron: two records, a proper pair.
        inside = [mi for mi, group in reads.items()
                  if any(r.flag & 0x40 and "N" in r.cigarstring and r.reference_start < r.next_reference_start <
                         r.reference_end and not any(a <= r.next_reference_start < b for a, b in aligned_blocks(r))
                         for r in group)]
        self.assertGreater(len(inside), 40)
        for mi in inside:
            pair = [c for c in made if c.get_tag("MI") == mi]
            self.assertEqual(sorted(c.flag & 0xC1 for c in pair), [0x41, 0x81], mi)
        # samtools fixmate, on the output gathered by name, changes no mate
        # field of a consensus record.
        names, fixed = self.path("umi_rna_n.bam"), self.path("umi_rna_fm.bam")
        subprocess.run([SAMTOOLS, "sort", "-n", "-o", names, out], check=True, stderr=subprocess.DEVNULL)
        subprocess.run([SAMTOOLS, "fixmate", "-m", names, fixed], check=True, stderr=subprocess.DEVNULL)
        ours, theirs = mate_fields(out), mate_fields(fixed)
        keys = [k for k in ours if k[0].startswith("UMI-")]
        self.assertEqual(len(keys), len(made))
        self.assertEqual([(k, ours[k], theirs.get(k)) for k in keys if ours[k] != theirs.get(k)][:5], [])

    def test_single_ended_rna_runs_alike_over_shards(self):
        # The fixture's reads as single-end data.
        se_bam = os.path.join(self.tmp, "se_in.bam")
        with pysam.AlignmentFile(self.bam, "rb") as f, pysam.AlignmentFile(se_bam, "wb", template=f) as out:
            for r in f.fetch(until_eof=True):
                r.flag &= ~0xEB
                r.next_reference_id, r.next_reference_start, r.template_length = -1, -1, 0
                out.write(r)
        pysam.index(se_bam)
        score = os.path.join(self.tmp, "se_score.txt.gz")
        rc, err = run(DRIVER, ["-t", "2", "-i", se_bam, "--algo", "LocusCollector", "--rna", "--single_ended",
                               score])
        self.assertEqual(rc, 0, err)
        base = None
        for driver_args in (["-t", "1"], ["-t", "8", "--traverse_param", "9000/700"]):
            with self.subTest(driver=driver_args):
                path = os.path.join(self.tmp, "se.bam")
                rc, err = run(DRIVER, driver_args + ["-i", se_bam, "--algo", "Dedup", "--score_info", score, path])
                self.assertEqual(rc, 0, err)
                lines = record_lines(path)
                if base is None:
                    base = lines
                self.assertEqual(lines, base)
        self.assertGreater(sum(1 for l in base if int(l.split("\t")[1]) & 0x400), 100)

    def test_single_ended_on_paired_reads_runs_alike_over_shards(self):
        # The pairs reach far beyond the single-ended window (200/100): no
        # read is paired, far mates neither, so no shard layout matters; a
        # read whose mate is mapped is never a single-end duplicate.
        score = os.path.join(self.tmp, "se_paired_score.txt.gz")
        rc, err = run(DRIVER, ["-t", "2", "-i", self.bam, "--algo", "LocusCollector", "--rna", "--single_ended",
                               score])
        self.assertEqual(rc, 0, err)
        base = None
        for driver_args in (["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "30000/1000"],
                            ["-t", "3", "--traverse_param", "7777/500"]):
            with self.subTest(driver=driver_args):
                lines = record_lines(self.dedup("se_paired.bam", score, driver_args))
                if base is None:
                    base = lines
                self.assertEqual(lines, base)
        flags = [int(l.split("\t")[1]) for l in base]
        self.assertTrue(any(f & 0x1 and not f & 0x8 for f in flags))
        self.assertEqual([f for f in flags if f & 0x1 and not f & 0xC and f & 0x400], [])


if __name__ == "__main__":
    unittest.main()
