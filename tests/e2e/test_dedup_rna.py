"""Dedup in RNA mode on a spliced-read fixture whose pairs reach 25-110 kb,
beyond the read window and small shards: the duplicate set against Picard
MarkDuplicates, the output alike for any thread count and shard size, both
ends of a template sharing their state, and large-span mates found in the
second read cache when the score-info file has no record of them."""
import gzip
import os
import re
import shutil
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
