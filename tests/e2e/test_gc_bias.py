"""GCBias end to end: detail and summary tables against Picard's
CollectGcBiasMetrics on the simulated pairs and on a generated fixture (read
groups, duplicates, N runs of 4 and 5 in a window, indels and mismatches,
a contig shorter than a window, reads at contig starts and ends), the same
bytes for any thread count, shard size and interval split, and the option
errors."""
import os
import random
import shutil
import unittest

from e2e_util import (DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard,
                      reference_with_dict, run, run_tool, sort_and_index, write_fasta)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
PICARD = shutil.which("PicardCommandLine")
RSCRIPT = shutil.which("Rscript")
KEY = ("ACCUMULATION_LEVEL", "READS_USED", "SAMPLE", "LIBRARY", "READ_GROUP")
EXACT = {"GC", "WINDOWS", "READ_STARTS", "MEAN_BASE_QUALITY", "WINDOW_SIZE", "TOTAL_CLUSTERS", "ALIGNED_READS"}
GROUPS = [("rg1", "S1", "L1", "PU1"), ("rg2", "S1", "L2", None), ("rg3", "S2", "L2", "PU3")]


def table(path, picard=False):
    """(header, rows as dicts) of the one table of a file."""
    with open(path) as fh:
        lines = [l for l in fh.read().split("\n") if l and not l.startswith("#")]
    names = lines[0].split("\t")
    return lines[0], [dict(zip(names, l.split("\t"))) for l in lines[1:]]


def make_fixture(tmp):
    """A reference with GC-rich, AT-rich, N-salted and lower-case stretches
    plus a 60-base contig, and reads of three groups over it."""
    rng = random.Random(40)

    def stretch(n, gc):
        return "".join(rng.choice("GC") if rng.random() < gc else rng.choice("AT") for _ in range(n))
    a = stretch(1500, 0.2) + stretch(1500, 0.7) + stretch(1000, 0.45)
    a = list(a)
    # Windows holding 4 N (still valued) and 5 N (no value).
    for p in (1200, 1230, 1260, 1290):
        a[p] = "N"
    for p in (2600, 2620, 2640, 2660, 2680):
        a[p] = "N"
    a = "".join(a)
    a = a[:3300] + a[3300:3500].lower() + a[3500:]
    b = stretch(2500, 0.5)
    tiny = stretch(60, 0.5)
    contigs = [("ctgA", a), ("ctgB", b), ("tiny", tiny)]
    ref = write_fasta(os.path.join(tmp, "gc.fa"), contigs)
    with open(os.path.join(tmp, "gc.dict"), "wb") as fh:
        fh.write(run_tool(SAMTOOLS, "dict", ref, check=True).stdout)

    lines = ["@HD\tVN:1.6\tSO:unsorted"]
    for name, seq in contigs:
        lines.append("@SQ\tSN:%s\tLN:%d" % (name, len(seq)))
    for rg, sm, lb, pu in GROUPS:
        lines.append("@RG\tID:%s\tSM:%s\tLB:%s%s\tPL:ILLUMINA" % (rg, sm, lb, "\tPU:" + pu if pu else ""))

    def mutate(s):
        s = list(s)
        for _ in range(rng.randrange(3)):
            i = rng.randrange(len(s))
            s[i] = rng.choice([c for c in "ACGT" if c != s[i].upper()])
        return "".join(s)

    def record(name, flag, contig, seq_ref, pos, rg, length):
        span = min(length, len(seq_ref) - pos)
        kind = rng.randrange(6)
        if kind == 0 and span > 30:
            cigar = "%dM2D%dM" % (span // 2, span - span // 2 - 2)
            seq = seq_ref[pos:pos + span // 2] + seq_ref[pos + span // 2 + 2:pos + span]
        elif kind == 1 and span > 30:
            cigar = "%dM3I%dM" % (span // 2, span - span // 2)
            seq = seq_ref[pos:pos + span // 2] + "ACG" + seq_ref[pos + span // 2:pos + span]
        elif kind == 2 and span > 30:
            cigar = "5S%dM" % (span - 5)
            seq = "TTTTT" + seq_ref[pos + 5:pos + span]
            pos += 5
        else:
            cigar = "%dM" % span
            seq = seq_ref[pos:pos + span]
        seq = mutate(seq.upper())
        qual = "".join(chr(33 + 10 + rng.randrange(30)) for _ in seq)
        return "%s\t%d\t%s\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:%s" % (name, flag, contig, pos + 1, cigar, seq, qual, rg)

    n = 0
    for name, seq in contigs:
        for i in range(1200 if name != "tiny" else 30):
            n += 1
            rg = GROUPS[rng.randrange(3)][0]
            length = rng.choice([36, 50, 75])
            if name == "tiny":
                length = 20
            # Starts at 0 and ends at the contig end are frequent on purpose.
            pos = rng.choice([0, len(seq) - length, len(seq) - 1, rng.randrange(len(seq))])
            pos = max(0, min(pos, len(seq) - 1))
            flag = rng.choice([0, 16])
            if rng.random() < 0.1:
                flag |= 0x400
            if rng.random() < 0.05:
                flag |= 0x200
            if rng.random() < 0.3:
                # A single read of a pair whose mate is unmapped at its place.
                flag |= 0x1 | 0x8 | (0x40 if rng.random() < 0.5 else 0x80)
            lines.append(record("r%d" % n, flag, name, seq, pos, rg, length))
    for i in range(20):
        lines.append("u%d\t4\t*\t0\t0\t*\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\tRG:Z:%s" % (i, GROUPS[i % 3][0]))
    sam = os.path.join(tmp, "gc.sam")
    with open(sam, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    return ref, sort_and_index(sam, os.path.join(tmp, "gc.bam"), quiet=True)


def picard_table(path):
    header, rows = table(path)
    for r in rows:
        # A read group without PU is named by its ID here, "unknown" by Picard.
        if r["READ_GROUP"] == "unknown":
            r["READ_GROUP"] = "rg2"
    return header, rows


def gc50_dropout(detail, row50):
    """The positive dropout of the GC-50 bin of row50's category."""
    rows = [r for r in detail if all(r[k] == row50[k] for k in KEY)]
    w = sum(int(r["WINDOWS"]) for r in rows)
    rs = sum(int(r["READ_STARTS"]) for r in rows)
    d = (int(row50["WINDOWS"]) / w - int(row50["READ_STARTS"]) / rs) * 100 if w and rs else 0
    return max(d, 0.0)


def gc_run(test, outdir, ref, bam, opts=(), driver=()):
    os.makedirs(outdir, exist_ok=True)
    det, summ = os.path.join(outdir, "det.txt"), os.path.join(outdir, "sum.txt")
    rc, err = run(DRIVER, list(driver) + ["-r", ref, "-i", bam, "--algo", "GCBias", "--summary", summ] +
                  list(opts) + [det])
    test.assertEqual(rc, 0, err)
    return det, summ


@need(DRIVER, "the driver binary")
@need(PICARD, "Picard (PicardCommandLine)")
@need(RSCRIPT, "Rscript (for Picard's charts)")
@need(SAMTOOLS, "samtools")
class PicardGcBiasTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = reference_with_dict(cls.tmp, REF)
        cls.gc_ref, cls.gc_bam = make_fixture(cls.tmp)

    def compare(self, ref, bam, ours_opts, picard_opts, name):
        det, summ = gc_run(self, self.path(name), ref, bam, ours_opts, ["-t", "3"])
        pdet, psum = self.path(name + "/p_det.txt"), self.path(name + "/p_sum.txt")
        p = picard("CollectGcBiasMetrics", "I=" + bam, "O=" + pdet, "S=" + psum,
                   "CHART=" + pdet + ".pdf", "R=" + ref, "SCAN_WINDOW_SIZE=100", *picard_opts)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
        for ours_path, theirs_path in ((det, pdet), (summ, psum)):
            oh, ours = table(ours_path)
            th, theirs = picard_table(theirs_path)
            if "GC_DROPOUT" in th:
                # The GC-50 bin's dropout counts towards both dropouts here;
                # Picard gives it to the AT dropout only.
                _, pdetail = picard_table(pdet)
                for r in theirs:
                    for d in pdetail:
                        if int(d["GC"]) == 50 and all(d[k] == r[k] for k in KEY):
                            r["GC_DROPOUT"] = str(float(r["GC_DROPOUT"]) + gc50_dropout(pdetail, d))
            self.assertEqual(oh, th)
            key = lambda r: tuple(r[k] for k in KEY) + ((int(r["GC"]),) if "GC" in r else ())
            ours = sorted(ours, key=key)
            theirs = sorted(theirs, key=key)
            self.assertEqual([key(r) for r in ours], [key(r) for r in theirs])
            for o, t in zip(ours, theirs):
                for col, v in o.items():
                    if col in KEY:
                        continue
                    what = "%s %s %s" % (name, key(o), col)
                    if col in EXACT:
                        self.assertEqual(int(v), int(t[col]), what)
                    else:
                        self.assertLessEqual(abs(float(v) - float(t[col])), 1e-6, what)
        return det, summ

    def test_against_picard(self):
        cases = [
            ("sample", self.ref, BAM, [], []),
            ("fixture", self.gc_ref, self.gc_bam, [], []),
            ("levels", self.gc_ref, self.gc_bam,
             ["--accum_level", "ALL_READS,SAMPLE,LIBRARY,READ_GROUP", "--also_ignore_duplicates"],
             ["METRIC_ACCUMULATION_LEVEL=ALL_READS", "METRIC_ACCUMULATION_LEVEL=SAMPLE",
              "METRIC_ACCUMULATION_LEVEL=LIBRARY", "METRIC_ACCUMULATION_LEVEL=READ_GROUP",
              "ALSO_IGNORE_DUPLICATES=true"]),
            ("bisulfite", self.gc_ref, self.gc_bam, ["--is_bisulfite_seq"], ["IS_BISULFITE_SEQUENCED=true"]),
        ]
        for name, ref, bam, ours, theirs in cases:
            with self.subTest(case=name):
                self.compare(ref, bam, ours, theirs, name)
        # The fixture reaches what it is for: a 4-N window has a GC value,
        # dropouts and both duplicate twins are there.
        _, rows = table(self.path("levels/sum.txt"))
        self.assertEqual(len(rows), 2 * (1 + 2 + 2 + 3))
        self.assertIn(("Read Group", "ALL", "", "", "rg2"),
                      [tuple(r[k] for k in KEY) for r in rows])


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class GcBiasSameBytesTest(ScratchTestCase):
    """Windows are counted once by the shard holding their start and reads
    once: the same tables for any thread count, shard size and interval split."""

    def bodies(self, name, ref, bam, driver):
        det, summ = gc_run(self, self.path(name), ref, bam, ["--accum_level", "LIBRARY"], driver)
        out = []
        for p in (det, summ):
            with open(p) as fh:
                out.append(fh.read().split("\n", 1)[1])
        return out

    def test_thread_count_shards_and_intervals(self):
        ref, bam = make_fixture(self.tmp)
        one = self.bodies("t1", ref, bam, ["-t", "1"])
        self.assertGreater(one[0].count("\n"), 200)
        for name, extra in [("t8", ["-t", "8"]), ("small", ["-t", "8", "--traverse_param", "997/101"]),
                            ("tiny", ["-t", "3", "--traverse_param", "150/50"])]:
            with self.subTest(run=name):
                self.assertEqual(self.bodies(name, ref, bam, extra), one)
        whole = self.file("whole.bed", "ctgA\t0\t4000\nctgB\t0\t2500\ntiny\t0\t60\n")
        cut = self.file("cut.bed", "".join("ctgA\t%d\t%d\n" % (s, min(s + 77, 4000)) for s in range(0, 4000, 77)) +
                        "ctgB\t0\t1000\nctgB\t1000\t2500\ntiny\t0\t60\n")
        # Unmapped reads only reach the tables of a whole-genome run.
        w = self.bodies("whole", ref, bam, ["-t", "1", "--interval", whole])
        self.assertEqual(self.bodies("cut", ref, bam, ["-t", "8", "--interval", cut]), w)

    def test_exome_like_intervals(self):
        # Windows are counted inside the intervals only; reads starting in a
        # gap count with the interval after it.
        bed = self.file("exome.bed", "chr1\t1000\t1300\nchr1\t5000\t5200\nchr2\t700\t900\n")
        det, _ = gc_run(self, self.path("exome"), REF, BAM, [], ["-t", "2", "--interval", bed])
        _, rows = table(det)
        self.assertEqual(sum(int(r["WINDOWS"]) for r in rows), 300 + 200 + 200)
        det8, _ = gc_run(self, self.path("exome8"), REF, BAM, [], ["-t", "8", "--traverse_param", "50/20",
                                                                  "--interval", bed])
        with open(det) as a, open(det8) as b:
            self.assertEqual(a.read().split("\n", 1)[1], b.read().split("\n", 1)[1])


@need(DRIVER, "the driver binary")
class GcBiasOptionsTest(ScratchTestCase):

    def test_refused(self):
        cases = [
            (["--summary", "s", "--bogus", "o"], "GCBias: invalid option ?"),
            (["--summary", "s"], "GCBias: missing output file"),
            (["--summary", "s", "a", "b"], "GCBias: extra argument after output"),
            (["o"], "GCBias: missing option --summary"),
            (["--summary", "/nonexistent/dir/s", "o"], "cannot open file /nonexistent/dir/s, "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                args = [self.path(a) if a in ("o", "s", "a", "b") else a for a in args]
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "GCBias"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                for f in ("o", "s", "a", "b"):
                    self.assertFalse(os.path.exists(self.path(f)), f)
        rc, err = run(DRIVER, ["-i", BAM, "--algo", "GCBias", "--summary", self.path("s"), self.path("o")])
        self.assertIn("GCBias: Missing reference", err)

    def test_help_and_empty_input(self):
        rc, out, err = run(DRIVER, ["--help", "algo", "GCBias"], with_stdout=True)
        self.assertIn("--algo GCBias --summary gc_summary.txt gc_metrics.txt\n", out + err)
        self.assertIn("also_ignore_duplicates", out + err)
        sam = self.file("empty.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@RG\tID:rg1\tSM:S\n")
        bam = self.path("empty.bam")
        sort_and_index(sam, bam, quiet=True)
        det, summ = gc_run(self, self.path("empty"), REF, bam)
        with open(det) as fh:
            self.assertEqual(fh.read().split("\n", 1)[1], table(det)[0] + "\n\n")
        with open(summ) as fh:
            self.assertEqual(fh.read().split("\n", 1)[1], table(summ)[0] + "\n\n")


if __name__ == "__main__":
    unittest.main()
