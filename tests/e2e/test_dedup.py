"""The Dedup algo end to end on the duplicate-marking fixture: its 0x400 set
against Picard MarkDuplicates, samtools markdup and sambamba markdup, its
metrics against Picard's, mate fix-up against samtools fixmate, invariants
over threads and shard sizes, partial metrics and their merge, duplicate name
lists, and the construction errors."""
import os
import shutil
import subprocess
import unittest

from e2e_util import DRIVER, ScratchTestCase, need, picard, run
from test_dedup_metrics import metrics_rows

try:
    import pysam
    import dedup_fixture
except ImportError:  # judged by need() below
    pysam = None
    dedup_fixture = None

PICARD = shutil.which("PicardCommandLine")
SAMTOOLS = shutil.which("samtools")
SAMBAMBA = shutil.which("sambamba")
MDB_DUMP = shutil.which("mdb_dump")


def dup_keys(path):
    """(name, first/last bits, contig, position) of every record flagged 0x400."""
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        return sorted((r.query_name, r.flag & 0xC0, r.reference_id, r.reference_start, r.flag & 0x900)
                      for r in f.fetch(until_eof=True) if r.flag & 0x400)


def record_lines(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        return [r.to_string() for r in f.fetch(until_eof=True)]


@need(pysam is not None, "python3-pysam")
class DedupTest(ScratchTestCase):
    scratch_prefix = "e2e_dedup_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam = os.path.join(cls.tmp, "fixture.bam")
        dedup_fixture.make(cls.bam)
        cls.score = os.path.join(cls.tmp, "score.txt.gz")
        rc, err = run(DRIVER, ["-t", "4", "-i", cls.bam, "--algo", "LocusCollector", "--fun", "score_info",
                               cls.score])
        assert rc == 0, err

    def dedup(self, out, args=(), driver_args=("-t", "4"), expect_rc=0, bam=None, score=True):
        path = os.path.join(self.tmp, out)
        sargs = ["--score_info", self.score] if score else []
        rc, err = run(DRIVER, list(driver_args) + ["-i", bam or self.bam, "--algo", "Dedup"] + sargs + list(args)
                      + [path])
        self.assertEqual(rc, expect_rc, err)
        return path, err

    @need(PICARD, "picard-tools (PicardCommandLine)")
    def test_marks_and_metrics_equal_picards(self):
        out, err = self.dedup("marked.bam", ["--metrics", os.path.join(self.tmp, "m.txt")])
        pic = os.path.join(self.tmp, "picard.bam")
        pm = os.path.join(self.tmp, "picard.txt")
        picard("MarkDuplicates", "I=" + self.bam, "O=" + pic, "M=" + pm,
               "OPTICAL_DUPLICATE_PIXEL_DISTANCE=100", "VALIDATION_STRINGENCY=SILENT", check=True)
        ours = dup_keys(out)
        self.assertGreater(len(ours), 50)
        self.assertEqual(ours, dup_keys(pic))
        mine, theirs = metrics_rows(os.path.join(self.tmp, "m.txt")), metrics_rows(pm)
        self.assertEqual(set(mine), set(theirs))
        for lib in sorted(mine):
            a, b = mine[lib], theirs[lib]
            with self.subTest(library=lib):
                # QC-failed reads are examined pairs for Picard, a column of their own here.
                qc = int(a.get("QCFAIL_READS", 0))
                self.assertEqual(2 * int(a["READ_PAIRS_EXAMINED"]) + qc, 2 * int(b["READ_PAIRS_EXAMINED"]))
                for col in ("UNPAIRED_READS_EXAMINED", "SECONDARY_OR_SUPPLEMENTARY_RDS",
                            "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES", "READ_PAIR_OPTICAL_DUPLICATES"):
                    self.assertEqual(a[col], b[col], col)
                if not qc:
                    self.assertAlmostEqual(float(a["PERCENT_DUPLICATION"]), float(b["PERCENT_DUPLICATION"] or 0),
                                           places=5)
                    if b["ESTIMATED_LIBRARY_SIZE"]:
                        self.assertLessEqual(abs(int(a["ESTIMATED_LIBRARY_SIZE"]) - int(b["ESTIMATED_LIBRARY_SIZE"])),
                                             1)
        self.assertIn("optical dup clusters", err)

    @need(PICARD, "picard-tools (PicardCommandLine)")
    @need(SAMTOOLS, "samtools")
    @need(SAMBAMBA, "sambamba")
    def test_marks_agree_where_the_peers_agree(self):
        out, _ = self.dedup("marked2.bam")
        names = os.path.join(self.tmp, "byname.bam")
        fixed = os.path.join(self.tmp, "fixmate.bam")
        sorted_ = os.path.join(self.tmp, "fixsorted.bam")
        sm = os.path.join(self.tmp, "samtools_md.bam")
        for cmd in (["sort", "-n", "-o", names, self.bam], ["fixmate", "-m", names, fixed],
                    ["sort", "-o", sorted_, fixed], ["markdup", sorted_, sm]):
            subprocess.run([SAMTOOLS] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        sb = os.path.join(self.tmp, "sambamba_md.bam")
        subprocess.run([SAMBAMBA, "markdup", "-t", "2", self.bam, sb], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        pic = os.path.join(self.tmp, "picard2.bam")
        picard("MarkDuplicates", "I=" + self.bam, "O=" + pic, "M=" + pic + ".txt",
               "VALIDATION_STRINGENCY=SILENT", check=True)
        with pysam.AlignmentFile(self.bam, "rb") as f:
            universe = {(r.query_name, r.flag & 0xC0, r.reference_id, r.reference_start, r.flag & 0x900)
                        for r in f.fetch(until_eof=True) if not r.flag & 0x904}
        peers = [set(dup_keys(p)) & universe for p in (pic, sm, sb)]
        agreed_dup = peers[0] & peers[1] & peers[2]
        agreed_keep = universe - (peers[0] | peers[1] | peers[2])
        self.assertGreater(len(agreed_dup), 40)
        ours = set(dup_keys(out))
        self.assertEqual(sorted(agreed_dup - ours), [])
        self.assertEqual(sorted(agreed_keep & ours), [])

    def test_invariants_over_threads_and_shards(self):
        base = None
        for driver_args in (["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "3000/1000"],
                            ["-t", "3", "--traverse_param", "7777/500"]):
            with self.subTest(driver=driver_args):
                out, _ = self.dedup("inv.bam", driver_args=driver_args)
                lines = record_lines(out)
                if base is None:
                    base = lines
                self.assertEqual(lines, base)
        # Both primary records of a template share their duplicate state.
        state = {}
        with pysam.AlignmentFile(out, "rb") as f:
            for r in f.fetch(until_eof=True):
                if r.flag & 0x900 or not r.flag & 1 or r.flag & 0xC:
                    continue
                state.setdefault(r.query_name, set()).add(bool(r.flag & 0x400))
        self.assertGreater(len(state), 100)
        self.assertEqual([n for n, s in state.items() if len(s) != 1], [])
        # rmdup writes the input less the marked records.
        removed, _ = self.dedup("rmdup.bam", ["--rmdup"])
        self.assertEqual(record_lines(removed), [l for l in base if not int(l.split("\t")[1]) & 0x400])

    def test_partial_metrics_merge_to_the_whole(self):
        whole = os.path.join(self.tmp, "whole.txt")
        self.dedup("w.bam", ["--metrics", whole])
        parts = []
        for i, shards in enumerate((["--shard", "chr1"], ["--shard", "chr2", "--shard", "NO_COOR"])):
            p = os.path.join(self.tmp, "part%d.txt" % i)
            self.dedup("part%d.bam" % i, ["--metrics", p], driver_args=["-t", "2"] + shards)
            with open(p) as f:
                self.assertTrue(f.readline().startswith("#QuorvaneCommandLine: "))
            parts.append(p)
        merged = os.path.join(self.tmp, "merged.txt")
        rc, err = run(DRIVER, ["--algo", "Dedup", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        with open(merged) as a, open(whole) as b:
            self.assertEqual(a.read().split("\n")[1:], b.read().split("\n")[1:])

    def test_partial_file_cases(self):
        good = "#QuorvaneCommandLine: x\n#RUN 00000000\n#LIBRARY L1\n#LIBRARY L2\n0 reads 5\n0 paired 4\n0 unpaired 1\n"
        cases = [
            ("library 3", good + "3 paired 2\n#END\n", 0, ["L1", "L2", "Unknown Library", "Unknown Library"]),
            ("empty line", good + "\n#END\n", 1, "Dedup: cannot read file "),
            ("negative library", good + "-1 paired 2\n#END\n", 1, "Dedup: cannot read file "),
            ("unknown counter", good + "0 bogus 2\n#END\n", 1, "Dedup: cannot merge file "),
            ("one counter of two libraries", good + "1 paired 3\n#END\n", 0, ["L1", "L2"]),
        ]
        for what, text, rc_want, want in cases:
            with self.subTest(what):
                p = os.path.join(self.tmp, what.replace(" ", "_") + ".part")
                with open(p, "w") as f:
                    f.write(text)
                out = os.path.join(self.tmp, what.replace(" ", "_") + ".txt")
                rc, err = run(DRIVER, ["--algo", "Dedup", "--merge", out, p])
                self.assertEqual(rc, rc_want, err)
                if rc_want:
                    self.assertIn(want + p, err)
                else:
                    with open(out) as f:
                        rows = [l.split("\t")[0] for l in f.read().split("\n\n")[0].splitlines()[2:]]
                    self.assertEqual(rows, want)
        rc, err = run(DRIVER, ["--algo", "Dedup", "--merge", os.path.join(self.tmp, "x.txt")])
        self.assertNotEqual(rc, 0)
        self.assertIn("Dedup: no partial files for merge", err)

    @need(SAMTOOLS, "samtools")
    def test_fixmate_equals_samtools_fixmate(self):
        # Stale mate flags and insert sizes on some templates.
        stale = os.path.join(self.tmp, "stale.bam")
        with pysam.AlignmentFile(self.bam, "rb") as f, pysam.AlignmentFile(stale, "wb", template=f) as o:
            for i, r in enumerate(f.fetch(until_eof=True)):
                if i % 5 == 0 and r.flag & 1 and not r.flag & 0x904:
                    r.flag ^= 0x20
                    r.template_length = 0
                o.write(r)
        pysam.index(stale)
        score = os.path.join(self.tmp, "fm_score.txt.gz")
        rc, err = run(DRIVER, ["-t", "4", "-i", stale, "--algo", "LocusCollector", "--fun", "fixmate", score])
        self.assertEqual(rc, 0, err)
        out = os.path.join(self.tmp, "fixed.bam")
        rc, err = run(DRIVER, ["-t", "4", "-i", stale, "--algo", "Dedup", "--score_info", score, "--fun", "fixmate",
                               "--fixisize", "--metrics", os.path.join(self.tmp, "fm.txt"), out])
        self.assertEqual(rc, 0, err)
        names = os.path.join(self.tmp, "stale_n.bam")
        theirs = os.path.join(self.tmp, "stale_fm.bam")
        subprocess.run([SAMTOOLS, "sort", "-n", "-o", names, stale], check=True, stderr=subprocess.DEVNULL)
        subprocess.run([SAMTOOLS, "fixmate", names, theirs], check=True, stderr=subprocess.DEVNULL)

        def fr_pairs(path):
            got = {}
            with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
                for r in f.fetch(until_eof=True):
                    if r.flag & 0x90C or not r.flag & 1:
                        continue
                    got[(r.query_name, r.flag & 0xC0)] = (r.flag & 0x28, r.template_length, r.flag & 0x10)
            # Both mapped on one contig, forward read left of the reverse one.
            return {k: v[:2] for k, v in got.items() if v[0] in (0x20, 0) and
                    (k[0], 0xC0 ^ k[1]) in got}

        mine, ref = fr_pairs(out), fr_pairs(theirs)
        self.assertGreater(len(mine), 300)
        changed = 0
        for k, v in mine.items():
            if k in ref and ref[k][1] >= 0 and v[1] >= 0:
                self.assertEqual(v, ref[k], k)
                changed += 1
        self.assertGreater(changed, 150)
        self.assertIn("r_errors", err)
        self.assertIn("isize_errors", err)

    def test_duplicate_name_lists(self):
        marked, _ = self.dedup("names_marked.bam")
        text, _ = self.dedup("names.txt", ["--output_dup_read_name"])
        with open(text) as f:
            want = sorted(set(line.rstrip("\n") for line in f))
        # Names break score ties in this mode: other reads, as many.
        self.assertEqual(len(want), len({k[0] for k in dup_keys(marked)}))
        # Read-name mode marks every read of a listed name, and with rmdup
        # writes the others only.
        byname, _ = self.dedup("byname.bam", ["--dup_read_name", text], score=False)
        with pysam.AlignmentFile(byname, "rb") as f:
            recs = list(f.fetch(until_eof=True))
        self.assertEqual(sorted({r.query_name for r in recs if r.flag & 0x400}), want)
        self.assertFalse([r for r in recs if (r.query_name in set(want)) != bool(r.flag & 0x400)])
        rm, _ = self.dedup("byname_rm.bam", ["--dup_read_name", text, "--rmdup"], score=False)
        with pysam.AlignmentFile(rm, "rb") as f:
            self.assertFalse([r for r in f.fetch(until_eof=True) if r.query_name in set(want)])

    @need(MDB_DUMP, "lmdb-utils (mdb_dump)")
    def test_duplicate_names_database(self):
        db, _ = self.dedup("names.db", ["--output_dup_read_name"])
        text, _ = self.dedup("names2.txt", ["--output_dup_read_name"])
        p = subprocess.run([MDB_DUMP, "-n", "-p", db], stdout=subprocess.PIPE, check=True, text=True)
        lines = p.stdout.split("HEADER=END\n")[1].splitlines()
        keys = [l.strip() for l in lines[0::2] if l.strip() != "DATA=END"]
        with open(text) as f:
            self.assertEqual(sorted(set(k for k in keys if k)), sorted(set(l.strip() for l in f)))

    def test_duplicate_names_database_is_staged(self):
        # Built under a staged name like any output: a run whose commit fails
        # leaves no database where there was none, and an earlier file whole.
        for name, earlier in (("new.db", None), ("kept.db", b"earlier names\n")):
            with self.subTest(name):
                path = os.path.join(self.tmp, name)
                if earlier is not None:
                    with open(path, "wb") as f:
                        f.write(earlier)
                rc, err = run(DRIVER, ["-t", "4", "-i", self.bam, "--algo", "Dedup", "--score_info", self.score,
                                       "--output_dup_read_name", path], env={"QUORVANE_TEST_FAIL_LAST_RENAME": "1"})
                self.assertNotEqual(rc, 0, err)
                left = [n for n in os.listdir(self.tmp) if n.startswith(name)]
                if earlier is None:
                    self.assertEqual(left, [], err)
                else:
                    self.assertEqual(left, [name], err)
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), earlier)

    def test_score_info_function_is_the_first_pass(self):
        import gzip
        path, _ = self.dedup("fun_score.txt.gz", ["--fun", "score_info"], score=False)

        def body(p):
            with gzip.open(p, "rt") as f:
                return [l for l in f if not l.startswith("#")]
        self.assertGreater(len(body(path)), 10)
        self.assertEqual(body(path), body(self.score))

    def cut_tag_score(self):
        """The score-info file as a hand other than LocusCollector's may
        write it: a UMI tag of one character."""
        import gzip
        with gzip.open(self.score, "rt") as f:
            lines = f.readlines()
        plain = os.path.join(self.tmp, "cut_tag_score.txt")
        with open(plain, "w") as f:
            f.write("".join(lines[:1] + ["##umi_options=umi_tag=R\n"] + lines[1:]))
        return pysam.tabix_index(plain, preset="vcf", force=True)

    def test_construction_errors(self):
        m = os.path.join(self.tmp, "err_m.txt")
        cut = self.cut_tag_score()
        cases = [
            ("score info with no SAM tag", ["--score_info", cut],
             "Dedup: score-info file %s names the UMI tag R, which is no SAM tag" % cut),
            ("pass1 options", ["--score_info", self.score, "--step_size", "5", "--rna"],
             "Dedup: invalid pass1 only options: --rna --step_size"),
            ("umi on pass two", ["--score_info", self.score, "--umi_tag", "RX"],
             "Dedup: --umi_tag is an option of the score-info pass (LocusCollector, or Dedup --fun score_info): "
             "marking takes the UMI settings from the header of the score-info file"),
            ("no score info", ["--metrics", m], "Dedup: missing score_info file"),
            ("unknown function", ["--fun", "bogus"], "Dedup: --fun value bogus is not one of dedup, fixmate, score_info"),
            ("merge with inputs", ["--merge", "--score_info", self.score, "extra.txt"],
             "Dedup: --merge must not have input reference or bam files"),
            ("names both ways", ["--output_dup_read_name", "--dup_read_name", m],
             "Dedup: --output_dup_read_name and --dup_read_name cannot be used together"),
        ]
        for what, args, msg in cases:
            with self.subTest(what):
                _, err = self.dedup("err.bam", args, expect_rc=1, score=False)
                self.assertIn(msg, err)

    def test_rna_options_with_large_spans_run(self):
        score = os.path.join(self.tmp, "rna_score.txt.gz")
        rc, err = run(DRIVER, ["-t", "2", "-i", self.bam, "--algo", "LocusCollector", "--rna", score])
        self.assertEqual(rc, 0, err)
        out, _ = self.dedup("rna.bam", ["--score_info", score], score=False)
        self.assertTrue(record_lines(out))

if __name__ == "__main__":
    unittest.main()
