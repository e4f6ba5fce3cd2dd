"""Partial results and first-pass files that do not belong to the run are
refused: Dedup --merge and QualCal --merge with a part given twice, a part
cut short or a part of another run (another input), and Dedup --score_info
with a file holding only a header, half the records, records of an input
with other contig lengths, or another file type. Each case ends with status
1, a message naming the file and what is wrong, and no output left. The
fixtures are made here from testdata/sample.bam and testdata/gt_sample.bam
(the other input); samtools writes the input with other contig lengths and
bgzip/tabix the edited score-info files."""
import gzip
import os
import shutil
import subprocess
import unittest

from e2e_util import (BGZIP, DRIVER, SAMTOOLS, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, cut_file as cut,
                      need, run, write_file)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
GT_REF = os.path.join(TESTDATA, "gt_ref.fa")
GT_BAM = os.path.join(TESTDATA, "gt_sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")


def drive(args):
    rc, err = run(DRIVER, args)
    assert rc == 0, err
    return err


# Pairs 100 bases apart count as far, so that the small fixture's first pass
# records many reads.
FAR = ["--pair_start_dist_thr", "100"]


def score_info(tmp, bam, name):
    """The first pass over bam, every far read recorded: its score-info file
    in tmp."""
    path = os.path.join(tmp, name)
    drive(["-i", bam, "--algo", "LocusCollector", "--fun", "score_info", "--score_info_reduce", "0"] + FAR + [path])
    return path


class RefusedCases:
    def assert_refused(self, args, message, out):
        rc, err = run(DRIVER, args)
        self.assertEqual(rc, 1, err)
        self.assertIn(message, err)
        self.assertNotIn("Assertion", err)
        for p in (out, out + ".bai", out + ".tbi"):
            self.assertFalse(os.path.exists(p), p)


@need(DRIVER, "the driver binary")
class MergePartsRefusedTest(ScratchTestCase, RefusedCases):
    scratch_prefix = "merge_parts_refused_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = lambda name: os.path.join(cls.tmp, name)
        cls.score = score_info(cls.tmp, BAM, "score.txt.gz")
        cls.gt_score = score_info(cls.tmp, GT_BAM, "gt_score.txt.gz")
        cls.dparts = []
        for i, shards in enumerate((["--shard", "chr1"], ["--shard", "chr2", "--shard", "chr3", "--shard", "NO_COOR"])):
            part = p("d%d.txt" % i)
            drive(["-i", BAM] + shards + ["--algo", "Dedup"] + FAR + ["--score_info", cls.score, "--metrics", part,
                                          p("d%d.bam" % i)])
            cls.dparts.append(part)
        cls.dother = p("dother.txt")
        drive(["-i", GT_BAM, "--shard", "gt1", "--algo", "Dedup"] + FAR + ["--score_info", cls.gt_score, "--metrics",
               cls.dother, p("dother.bam")])
        cls.dwhole = p("dwhole.txt")
        drive(["-i", BAM, "--algo", "Dedup"] + FAR + ["--score_info", cls.score, "--metrics", cls.dwhole,
                                                 p("dwhole.bam")])
        cls.qparts = []
        for i, shards in enumerate((["--shard", "chr1"], ["--shard", "chr2", "--shard", "chr3"])):
            part = p("q%d.part" % i)
            drive(["-r", REF, "-i", BAM] + shards + ["--algo", "QualCal", part])
            cls.qparts.append(part)
        cls.qother = p("qother.part")
        drive(["-r", GT_REF, "-i", GT_BAM, "--shard", "gt1", "--algo", "QualCal", cls.qother])

    def test_whole_parts_merge(self):
        for algo, parts in (("Dedup", self.dparts), ("QualCal", self.qparts)):
            with self.subTest(algo):
                out = self.path("ok_%s.txt" % algo)
                rc, err = run(DRIVER, ["--algo", algo, "--merge", out] + parts)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.getsize(out))

    def test_output_named_as_a_part_refused(self):
        # A VCF merge whose output is one of its parts, by its name or another
        # (a hard link): refused before anything is written, the part kept.
        parts = []
        for i, shards in enumerate((["--shard", "chr1"], ["--shard", "chr2", "--shard", "chr3"])):
            part = self.path("v%d.vcf.gz" % i)
            drive(["-r", REF, "-i", BAM] + shards + ["--algo", "Vuzizavazi", part])
            parts.append(part)
        alias = self.path("v_alias.vcf.gz")
        if not os.path.exists(alias):
            os.link(parts[0], alias)
        kept = {}
        for f in parts + [p + ".tbi" for p in parts]:
            with open(f, "rb") as h:
                kept[f] = h.read()
        for algo in ("Vuzizavazi", "Genotyper", "Kestrane", "TNsnv", "Trevasin", "Trevasin2", "Pardune2"):
            for out, named in ((parts[1], parts[1]), (alias, parts[0])):
                with self.subTest(algo=algo, out=os.path.basename(out)):
                    rc, err = run(DRIVER, ["--algo", algo, "--merge", out] + parts)
                    self.assertEqual(rc, 1, err)
                    self.assertIn("Output %s is the input %s: refusing to overwrite it" % (out, named), err)
                    for f, data in kept.items():
                        with open(f, "rb") as h:
                            self.assertEqual(h.read(), data, f)
                    self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith(".tmp")], [])

    def test_dedup_parts_refused(self):
        d0, d1 = self.dparts
        with open(d1) as f:
            text = f.read()
        lines = text.splitlines(True)
        mid_line = cut(d1, self.path("d_midline.txt"), len("".join(lines[:-2])) + 3)
        no_end = write_file(self.path("d_noend.txt"), "".join(lines[:-1]))
        # A library line cut inside its name: the old merge renamed the library.
        lib_at = text.index("#LIBRARY ") + len("#LIBRARY ") + 2
        lib_cut = cut(d1, self.path("d_libcut.txt"), lib_at)
        alias = self.path("d_alias.txt")
        if not os.path.exists(alias):
            os.link(d0, alias)
        cases = [
            ("given twice", [d0, d1, d0], "Dedup: partial file %s is given twice (also as %s)" % (d0, d0)),
            ("twice by another name", [d0, alias], "Dedup: partial file %s is given twice (also as %s)" % (alias, d0)),
            ("cut inside a line", [d0, mid_line], "Dedup: cannot merge file %s: cut short inside line" % mid_line),
            ("cut at a line end", [d0, no_end], "Dedup: cannot merge file %s: cut short (no #END line)" % no_end),
            ("cut in a library name", [lib_cut, d0], "Dedup: cannot merge file %s: cut short" % lib_cut),
            ("part of another input", [d0, self.dother],
             "Dedup: cannot merge file %s: a part of another run than %s" % (self.dother, d0)),
            ("a whole metrics table", [d0, self.dwhole],
             "Dedup: cannot read file %s: line 2 is not a library index, counter name and count" % self.dwhole),
        ]
        for what, parts, message in cases:
            with self.subTest(what):
                self.assert_refused(["--algo", "Dedup", "--merge", self.path("dm.txt")] + parts, message,
                                    self.path("dm.txt"))

    def test_qualcal_parts_refused(self):
        q0, q1 = self.qparts
        size = os.path.getsize(q1)
        short = cut(q1, self.path("q_short.part"), size - 3)
        half = cut(q1, self.path("q_half.part"), size // 2)
        longer = self.path("q_long.part")
        with open(q1, "rb") as f, open(longer, "wb") as o:
            o.write(f.read() + b"\0\0\0\0")
        cases = [
            ("given twice", [q0, q1, q0], "QualCal: partial file %s is given twice (also as %s)" % (q0, q0)),
            ("cut in its end mark", [q0, short], "File %s terminated unexpectedly" % short),
            ("cut in half", [q0, half], "File %s terminated unexpectedly" % half),
            ("data after its end", [q0, longer],
             "partial table %s is not a partial table: it does not end where its content does" % longer),
            ("part of another input", [q0, self.qother],
             "partial table %s is of another run than %s (other contigs or read groups)" % (self.qother, q0)),
            ("the text table", [q0, self.path("qm_text.table")], "QualCal: failed to read partial table"),
        ]
        drive(["-r", REF, "-i", BAM, "--algo", "QualCal", self.path("qm_text.table")])
        for what, parts, message in cases:
            with self.subTest(what):
                self.assert_refused(["--algo", "QualCal", "--merge", self.path("qm.table")] + parts, message,
                                    self.path("qm.table"))


@need(DRIVER, "the driver binary")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
@need(SAMTOOLS, "samtools")
class ScoreInfoRefusedTest(ScratchTestCase, RefusedCases):
    scratch_prefix = "score_info_refused_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p = lambda name: os.path.join(cls.tmp, name)
        cls.score = score_info(cls.tmp, BAM, "score.txt.gz")
        with gzip.open(cls.score, "rt") as f:
            lines = f.read().splitlines(True)
        head = [l for l in lines if l.startswith("#")]
        body = [l for l in lines if not l.startswith("#")]
        assert len(body) > 10, len(body)
        cls.records = len(body)

        def indexed(name, text):
            path = p(name)
            write_file(path, text)
            subprocess.run([BGZIP, "-f", path], check=True)
            subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
            return path + ".gz"
        cls.header_only = indexed("head.txt", "".join(head))
        cls.half = indexed("half.txt", "".join(head + body[::2]))
        # The same reads under a header with another length of chr3.
        header = subprocess.run([SAMTOOLS, "view", "-H", BAM], check=True, capture_output=True, text=True).stdout
        assert "SN:chr3\tLN:13502" in header
        longer = p("longer.bam")
        with open(p("longer.sam"), "w") as f:
            f.write(header.replace("SN:chr3\tLN:13502", "SN:chr3\tLN:13600"))
        subprocess.run([SAMTOOLS, "reheader", p("longer.sam"), BAM], check=True, stdout=open(longer, "wb"))
        subprocess.run([SAMTOOLS, "index", longer], check=True)
        cls.other_lengths = score_info(cls.tmp, longer, "longer_score.txt.gz")
        cls.other_input = score_info(cls.tmp, GT_BAM, "gt_score.txt.gz")
        with open(TRUTH) as f:
            cls.calls = indexed("calls.vcf", f.read())
        shutil.copy(BAM, p("reads.bam"))
        cls.reads = p("reads.bam")

    def test_own_score_info_is_taken(self):
        out = self.path("ok.bam")
        rc, err = run(DRIVER, ["-i", BAM, "--algo", "Dedup"] + FAR + ["--score_info", self.score, out])
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(out))

    def test_foreign_score_info_refused(self):
        d = "Dedup: score info file "
        cases = [
            ("header only", self.header_only,
             d + "%s holds 0 records where its header says %d: it was cut or edited" % (self.header_only,
                                                                                       self.records)),
            ("half the records", self.half,
             d + "%s holds %d records where its header says %d: it was cut or edited"
             % (self.half, (self.records + 1) // 2, self.records)),
            ("other contig lengths", self.other_lengths,
             d + "%s was made from another input: its contigs or read groups are not the reads'" % self.other_lengths),
            ("another input", self.other_input,
             d + "%s was made from another input" % self.other_input),
            ("a calls VCF", self.calls,
             d + "%s is not a score info file of LocusCollector (no ##score_info line)" % self.calls),
            ("a BAM", self.reads, self.reads),
        ]
        for what, score, message in cases:
            with self.subTest(what):
                out = self.path("refused.bam")
                self.assert_refused(["-i", BAM, "--algo", "Dedup"] + FAR + ["--score_info", score, "--metrics",
                                     self.path("refused.txt"), out], message, out)
                self.assertFalse(os.path.exists(self.path("refused.txt")))


if __name__ == "__main__":
    unittest.main()
