"""WgsMetricsAlgo end to end: the metrics row and the depth histogram against
Picard's CollectWgsMetrics for several option sets, with and without an
interval list, mosdepth's mean depth as a second judge, hand-checked edge
fixtures (mate overlaps, exclusions, caps, N bases, distant supplementary
pieces), the same bytes for any thread count and shard size, and the option
errors."""
import os
import random
import shutil
import unittest

import e2e_util
from e2e_util import (DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard,
                      reference_with_dict, run, run_tool, sort_and_index, write_fasta)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
PICARD = shutil.which("PicardCommandLine")
MOSDEPTH = shutil.which("mosdepth")
TARGETS = "chr1\t1000\t1300\nchr1\t1250\t1600\nchr1\t5000\t5200\nchr2\t700\t900\nchr2\t14000\t15000\nchr3\t100\t400\n"
EXACT = ["GENOME_TERRITORY", "MEDIAN_COVERAGE", "MAD_COVERAGE", "HET_SNP_Q"]
FIVE_DIGITS = ["MEAN_COVERAGE", "SD_COVERAGE", "PCT_EXC_MAPQ", "PCT_EXC_DUPE", "PCT_EXC_UNPAIRED", "PCT_EXC_BASEQ",
               "PCT_EXC_OVERLAP", "PCT_EXC_CAPPED", "PCT_EXC_TOTAL"] + \
    ["PCT_%dX" % d for d in (1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100)]


def tables(path):
    """(metrics row as a dict, histogram header, histogram rows as lists)."""
    with open(path) as fh:
        blocks = [b for b in fh.read().split("\n\n") if b.strip()]
    out = []
    for block in blocks:
        lines = [l for l in block.split("\n") if l and not l.startswith("#")]
        if lines:
            out.append(lines)
    names = out[0][0].rstrip("\t").split("\t")
    row = dict(zip(names, out[0][1].split("\t")))
    return row, out[1][0], [l.rstrip("\t").split("\t") for l in out[1][1:]]


def wgs_run(test, out, opts=(), driver=("-t", "3"), ref=REF, bam=BAM, samples="200"):
    """Few sensitivity samples unless asked: the sampling dominates the run."""
    opts = list(opts) + (["--sample_size", samples] if samples else [])
    rc, err = run(DRIVER, list(driver) + ["-r", ref, "-i", bam, "--algo", "WgsMetricsAlgo"] + opts + [out])
    test.assertEqual(rc, 0, err)
    return out


@need(DRIVER, "the driver binary")
@need(PICARD, "Picard (PicardCommandLine)")
@need(SAMTOOLS, "samtools")
class PicardWgsTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = reference_with_dict(cls.tmp, REF)
        bed = cls.file("t.bed", TARGETS)
        cls.il = os.path.join(cls.tmp, "t.interval_list")
        p = picard("BedToIntervalList", "I=" + bed, "O=" + cls.il,
                   "SD=" + os.path.join(cls.tmp, "ref.dict"))
        assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
        cls.bed = bed

    def compare(self, name, ours, theirs, cap, bq):
        o, ohead, ohist = tables(ours)
        t, thead, thist = tables(theirs)
        for col in EXACT:
            self.assertEqual(o[col], t[col], "%s %s" % (name, col))
        for col in FIVE_DIGITS:
            want = float("%.5g" % float(t[col]))
            self.assertAlmostEqual(float(o[col]), want, delta=abs(want) * 1e-4 + 1e-6, msg="%s %s" % (name, col))
        self.assertAlmostEqual(float(o["HET_SNP_SENSITIVITY"]), float(t["HET_SNP_SENSITIVITY"]), delta=1e-3)
        self.assertGreater(float(o["HET_SNP_SENSITIVITY"]), 0.5)
        self.assertEqual(ohead.rstrip("\t"), thead.rstrip("\t"))
        self.assertEqual(len(ohist), cap + 1)
        self.assertEqual(ohist, thist[:cap + 1], name)

    def test_against_picard(self):
        cases = [
            ("defaults", [], [], 250, False),
            ("strict", ["--min_map_qual", "60", "--min_base_qual", "30", "--coverage_cap", "25",
                        "--base_qual_histogram", "true", "--sample_size", "200"],
             ["MINIMUM_MAPPING_QUALITY=60", "MINIMUM_BASE_QUALITY=30", "COVERAGE_CAP=25",
              "INCLUDE_BQ_HISTOGRAM=true", "SAMPLE_SIZE=200"], 25, True),
            ("unpaired", ["--include_unpaired", "true", "--sample_size", "200", "--min_base_qual", "0"],
             ["COUNT_UNPAIRED=true", "SAMPLE_SIZE=200", "MINIMUM_BASE_QUALITY=0"], 250, False),
            ("intervals", ["--base_qual_histogram", "true", "--sample_size", "200"],
             ["INCLUDE_BQ_HISTOGRAM=true", "INTERVALS=" + self.il, "SAMPLE_SIZE=200"], 250, True),
        ]
        for name, ours_opts, picard_opts, cap, bq in cases:
            with self.subTest(case=name):
                driver = ["-t", "3"] + (["--interval", self.bed] if name == "intervals" else [])
                ours = wgs_run(self, self.path(name + ".txt"), ours_opts, driver=driver, samples=None)
                theirs = self.path(name + ".picard.txt")
                p = picard("CollectWgsMetrics", "I=" + BAM, "O=" + theirs, "R=" + self.ref, *picard_opts)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
                self.compare(name, ours, theirs, cap, bq)

    @need(MOSDEPTH, "mosdepth")
    def test_mean_depth_against_mosdepth(self):
        # Every read counted and no base-quality filter beyond the Q2 rule:
        # the mean equals mosdepth's (mate overlaps counted once by both).
        o, _, _ = tables(wgs_run(self, self.path("md.txt"),
                                 ["--include_unpaired", "true", "--min_base_qual", "0", "--min_map_qual", "20"]))
        prefix = self.path("md")
        p = run_tool(MOSDEPTH, "-n", "-Q", "20", prefix, BAM)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        with open(prefix + ".mosdepth.summary.txt") as fh:
            total = [l.split("\t") for l in fh if l.startswith("total\t")][0]
        self.assertAlmostEqual(float(o["MEAN_COVERAGE"]), float(total[3]), delta=float(total[3]) * 0.002)

    def test_same_bytes_any_threads_and_shards(self):
        cut = self.file("cut.bed", "".join("chr1\t%d\t%d\n" % (s, min(s + 97, 20000)) for s in range(0, 20000, 97)) +
                        "chr2\t0\t800\nchr2\t800\t15000\nchr3\t0\t13502\n")
        whole = self.file("whole.bed", "chr1\t0\t20000\nchr2\t0\t15000\nchr3\t0\t13502\n")
        bodies = []
        for i, driver in enumerate([["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "997/101"],
                                    ["-t", "1", "--interval", whole],
                                    ["-t", "3", "--traverse_param", "150/50", "--interval", cut],
                                    ["-t", "1", "--interval", self.bed],
                                    ["-t", "8", "--traverse_param", "130/40", "--interval", self.bed]]):
            out = wgs_run(self, self.path("same%d.txt" % i), ["--base_qual_histogram", "true"], driver=driver)
            with open(out) as fh:
                bodies.append(fh.read().split("\n", 1)[1])
        for i in (1, 2, 3, 4):
            self.assertEqual(bodies[i], bodies[0], i)
        self.assertEqual(bodies[6], bodies[5])
        self.assertNotEqual(bodies[5], bodies[0])


def sam_line(name, flag, pos, cigar, seq_len, mapq=60, mate=None, qual="I", contig="c"):
    rnext, pnext = ("=", mate) if mate is not None else ("*", 0)
    return "\t".join([name, str(flag), contig, str(pos + 1), str(mapq), cigar, rnext, str(pnext + 1 if mate is not None
                      else 0), "0", "A" * seq_len, qual * seq_len])


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class WgsEdgeTest(ScratchTestCase):
    """Small fixtures on a 1000-base contig with N at [400, 500); expected
    values worked out by hand."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rnd = random.Random(7)
        seq = "".join(rnd.choice("ACGT") for _ in range(1000))
        seq = seq[:400] + "N" * 100 + seq[500:]
        cls.ref = write_fasta(os.path.join(cls.tmp, "c.fa"), [("c", seq)])

    def bam(self, name, lines):
        sam = self.file(name + ".sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:1000\n@RG\tID:g\tSM:s\n" +
                        "".join(l + "\tRG:Z:g\n" for l in lines))
        return sort_and_index(sam, os.path.join(self.tmp, name + ".bam"), quiet=True)

    def test_edges(self):
        pile = [sam_line("p%d" % i, 0, 600, "100M", 100) for i in range(300)]
        cases = [
            # name, records, options, {column: value}, {histogram row: count}
            ("overlapping_mates",
             [sam_line("m", 99, 100, "100M", 100, mate=150), sam_line("m", 147, 150, "100M", 100, mate=100)],
             [], {"GENOME_TERRITORY": "900", "PCT_EXC_OVERLAP": "%.5g" % (50 / 200)}, {1: 150, 0: 750}),
            ("mapq_and_dup_is_mapq",
             [sam_line("d", 1024 + 99, 100, "100M", 100, mapq=5, mate=100),
              sam_line("d", 1024 + 147, 100, "100M", 100, mapq=5, mate=100)],
             [], {"PCT_EXC_MAPQ": "1", "PCT_EXC_DUPE": "0", "PCT_EXC_TOTAL": "1"}, {0: 900}),
            ("mate_unmapped_excluded", [sam_line("u", 1 + 8 + 64, 100, "100M", 100)],
             [], {"PCT_EXC_UNPAIRED": "1", "MEAN_COVERAGE": "0"}, {0: 900}),
            ("mate_unmapped_included", [sam_line("u", 1 + 8 + 64, 100, "100M", 100)],
             ["--include_unpaired", "true"], {"PCT_EXC_UNPAIRED": "0", "PCT_1X": "%.5g" % (100 / 900)},
             {1: 100}),
            ("capped", pile, ["--include_unpaired", "true"],
             {"PCT_EXC_CAPPED": "%.5g" % (5000 / 30000), "PCT_100X": "%.5g" % (100 / 900)}, {250: 100, 0: 800}),
            ("capped_below_100", pile, ["--include_unpaired", "true", "--coverage_cap", "50"],
             {"PCT_100X": "0", "PCT_50X": "%.5g" % (100 / 900)}, {50: 100}),
            # Bases over N are neither counted nor excluded.
            ("over_n", [sam_line("n", 0, 350, "100M", 100)], ["--include_unpaired", "true"],
             {"PCT_1X": "%.5g" % (50 / 900), "PCT_EXC_BASEQ": "0"}, {1: 50}),
            # A supplementary piece far from its primary: one group, no overlap.
            ("distant_supplementary",
             [sam_line("s", 0, 10, "50M50S", 100), sam_line("s", 2048, 900, "50S50M", 100)],
             ["--include_unpaired", "true"], {"PCT_EXC_OVERLAP": "0", "PCT_1X": "%.5g" % (100 / 900)}, {1: 100}),
            # Qualities of 2: no base-quality histogram, no sensitivity.
            ("low_quality", [sam_line("q", 0, 100, "100M", 100, qual="#")], ["--include_unpaired", "true"],
             {"PCT_EXC_BASEQ": "1", "HET_SNP_SENSITIVITY": "0", "HET_SNP_Q": "0"}, {0: 900}),
            ("all_n_window", [sam_line("z", 0, 410, "80M", 80, mapq=0)], [],
             {"PCT_EXC_MAPQ": "1", "PCT_1X": "0"}, {0: 900}),
        ]
        for name, lines, opts, want, hist in cases:
            with self.subTest(case=name):
                bam = self.bam(name, lines)
                outs = []
                for driver in (["-t", "1"], ["-t", "4", "--traverse_param", "130/60"]):
                    outs.append(wgs_run(self, self.path("%s%d.txt" % (name, len(outs))), opts, driver=driver,
                                        ref=self.ref, bam=bam))
                row, _, rows = tables(outs[0])
                for col, value in want.items():
                    self.assertEqual(row[col], value, col)
                for depth, count in hist.items():
                    self.assertEqual(rows[depth], [str(depth), str(count)])
                with open(outs[0]) as a, open(outs[1]) as b:
                    self.assertEqual(a.read().split("\n", 1)[1], b.read().split("\n", 1)[1])

    def test_empty_territory_prints_raw_sums(self):
        sam = self.file("nn.sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:n\tLN:100\n@RG\tID:g\tSM:s\n" +
                        sam_line("z", 0, 10, "50M", 50, mapq=0, contig="n") + "\tRG:Z:g\n")
        ref = write_fasta(os.path.join(self.tmp, "n.fa"), [("n", "N" * 100)])
        bam = sort_and_index(sam, os.path.join(self.tmp, "nn.bam"), quiet=True)
        row, head, rows = tables(wgs_run(self, self.path("nn.txt"), ref=ref, bam=bam))
        self.assertEqual(row["GENOME_TERRITORY"], "0")
        self.assertEqual(row["PCT_EXC_MAPQ"], "50")
        self.assertEqual(row["MEAN_COVERAGE"], "0")
        self.assertEqual(head, "coverage\thigh_quality_coverage_count\t")
        self.assertEqual(len(rows), 251)


@need(DRIVER, "the driver binary")
class WgsOptionsTest(ScratchTestCase):

    def test_refused(self):
        cases = [
            (["--bogus", "o"], "WgsMetricsAlgo: invalid option ?"),
            ([], "WgsMetricsAlgo: missing output file"),
            (["o", "p"], "WgsMetricsAlgo: extra argument after output"),
            (["--coverage_cap", "0", "o"], "WgsMetricsAlgo: --coverage_cap value 0 is not in [1, 32767]"),
            (["--coverage_cap", "1x", "o"], "WgsMetricsAlgo: Invalid coverage_cap value 1x."),
            (["--min_map_qual", "abc", "o"], "WgsMetricsAlgo: Invalid min_map_qual value abc."),
            (["--min_base_qual", "", "o"], "WgsMetricsAlgo: Invalid min_base_qual value ."),
            (["--sample_size", "-1", "o"], "WgsMetricsAlgo: --sample_size value -1 is not in [0, 100000]"),
            # More samples than any machine holds.
            (["--sample_size", "2147483647", "o"], "WgsMetricsAlgo: --sample_size value 2147483647 is not in [0, 100000]"),
            (["--base_qual_histogram", "True", "o"],
             "WgsMetricsAlgo: set true or false for argument base_qual_histogram"),
            (["--include_unpaired", "1", "o"], "WgsMetricsAlgo: --include_unpaired value 1 is not one of true, false"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                args = [self.path(a + ".txt") if a in ("o", "p") else a for a in args]
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "WgsMetricsAlgo"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(self.path("o.txt")))

    def test_inputs_and_help(self):
        for args, message in ((["-r", REF], "WgsMetricsAlgo: Missing bam input"),
                              (["-i", BAM], "WgsMetricsAlgo: Missing reference"),
                              ([], "WgsMetricsAlgo: Missing reference and bam input")):
            with self.subTest(args=args):
                rc, err = run(DRIVER, args + ["--algo", "WgsMetricsAlgo", self.path("x.txt")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = run(DRIVER, ["--help", "algo", "WgsMetricsAlgo"])
        self.assertIn("Usage for WgsMetricsAlgo:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo WgsMetricsAlgo \\\n         wgs_metrics.txt\n\nOptions for WgsMetricsAlgo:\n",
                      err)
        self.assertIn("Draws of the theoretical heterozygous sensitivity's sampling (default: 10000)", err)
        rc, err = run(DRIVER, ["--help", "algo"])
        self.assertIn("WgsMetricsAlgo", err)


if __name__ == "__main__":
    unittest.main()
