"""CoverageMetrics end to end: per-locus depth against samtools depth and
mosdepth, interval and summary rows recomputed from the per-locus table and
checked against mosdepth's region means and thresholds, hand-worked edge
fixtures (deletions, reference N, mate overlaps, short fragments, partitions),
the same bytes for any thread count and shard size, and the option errors."""
import gzip
import os
import random
import shutil
import unittest

import e2e_util
from e2e_util import (DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run, run_tool,
                      sort_and_index, write_fasta)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
MOSDEPTH = shutil.which("mosdepth")
SUFFIXES = ["summary", "statistics", "cumulative_coverage_counts", "cumulative_coverage_proportions",
            "interval_summary", "interval_statistics"]
TARGETS = "chr1\t1000\t1300\nchr1\t1250\t1600\nchr1\t5000\t5200\nchr2\t700\t900\nchr2\t14000\t15000\nchr3\t100\t400\n"


def depth_run(test, out, opts=(), driver=("-t", "3"), ref=REF, bam=BAM, expect_rc=0):
    rc, err = run(DRIVER, list(driver) + ["-r", ref, "-i", bam, "--algo", "CoverageMetrics"] + list(opts) + [out])
    test.assertEqual(rc, expect_rc, err)
    return out


def table(path):
    """(header cells, rows as cell lists) of a TAB-separated file."""
    with open(path) as fh:
        lines = fh.read().split("\n")
    assert lines[-1] == ""
    return lines[0].split("\t"), [l.split("\t") for l in lines[1:-1]]


def locus_depths(path, column=1):
    """{(contig, 1-based pos): int of column} of a per-locus table."""
    _, rows = table(path)
    out = {}
    for r in rows:
        c, p = r[0].rsplit(":", 1)
        out[(c, int(p))] = int(r[column])
    return out


def samtools_depth(*opts):
    out = run_tool(SAMTOOLS, "depth", "-a", *opts, BAM, check=True).stdout.decode()
    return {(c, int(p)): int(d) for c, p, d in (l.split("\t") for l in out.splitlines())}


def granular(depths, q):
    """The default-bin granular quantile of a list of depths: the bound after
    the bin holding the quantile."""
    n = len(depths)
    w = q * n
    hist = [0] * 501
    for d in depths:
        hist[min(d, 500)] += 1
    s = 0
    for j, c in enumerate(hist):
        s += c
        if s >= w:
            return str(j + 1) if j + 1 <= 500 else ">500"
    raise AssertionError


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class DepthOracleTest(ScratchTestCase):

    def test_total_depth_against_samtools(self):
        cases = [
            ("defaults", [], []),
            ("mapq_bq", ["--min_map_qual", "30", "--min_base_qual", "25"], ["-Q", "30", "-q", "25"]),
            ("deletions", ["--include_del"], ["-J"]),
            ("overlap_once", ["--count_type", "1"], ["-s"]),
        ]
        for name, ours, theirs in cases:
            with self.subTest(case=name):
                out = depth_run(self, self.path(name), ours + ["--omit_sample_stat", "--omit_interval_stat"])
                got = locus_depths(out)
                want = samtools_depth(*theirs)
                self.assertEqual(len(got), 48502)
                self.assertEqual(got, want)

    @need(MOSDEPTH, "mosdepth")
    def test_overlap_counted_once_against_mosdepth(self):
        got = locus_depths(depth_run(self, self.path("ct1"), ["--count_type", "1", "--min_map_qual", "20"]))
        prefix = self.path("md")
        p = run_tool(MOSDEPTH, "-Q", "20", prefix, BAM)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        want = {}
        with gzip.open(prefix + ".per-base.bed.gz", "rt") as fh:
            for line in fh:
                c, s, e, d = line.split()
                for pos in range(int(s), int(e)):
                    want[(c, pos + 1)] = int(d)
        self.assertEqual(got, want)

    @need(MOSDEPTH, "mosdepth")
    def test_interval_rows(self):
        """Interval rows recomputed from the per-locus table, and against
        mosdepth's region means and threshold counts."""
        bed = self.file("t.bed", TARGETS)
        out = depth_run(self, self.path("iv"), ["--count_type", "1", "--cov_thresh", "10", "--cov_thresh", "30"],
                        driver=["-t", "4", "--interval", bed])
        depths = locus_depths(out)
        head, rows = table(out + ".sample_interval_summary")
        self.assertEqual(head, ["Target", "total_coverage", "average_coverage", "SAMPLE_total_cvg",
                                "SAMPLE_mean_cvg", "SAMPLE_granular_Q1", "SAMPLE_granular_median",
                                "SAMPLE_granular_Q3", "SAMPLE_%_above_10", "SAMPLE_%_above_30"])
        # The driver merges overlapping intervals.
        merged = [("chr1", 1000, 1600), ("chr1", 5000, 5200), ("chr2", 700, 900), ("chr2", 14000, 15000),
                  ("chr3", 100, 400)]
        self.assertEqual([r[0] for r in rows], ["%s:%d-%d" % (c, s + 1, e) for c, s, e in merged])
        prefix = self.path("mdiv")
        mbed = self.file("m.bed", "".join("%s\t%d\t%d\n" % m for m in merged))
        p = run_tool(MOSDEPTH, "-n", "--by", mbed, "--thresholds", "10,30", prefix, BAM)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        with gzip.open(prefix + ".regions.bed.gz", "rt") as fh:
            means = [float(l.split()[3]) for l in fh]
        with gzip.open(prefix + ".thresholds.bed.gz", "rt") as fh:
            over = [l.split()[4:6] for l in fh if not l.startswith("#")]
        for row, (c, s, e), mean, (t10, t30) in zip(rows, merged, means, over):
            d = [depths[(c, p)] for p in range(s + 1, e + 1)]
            n = len(d)
            want = [str(sum(d)), "%.2f" % (sum(d) / n + 1e-12)] * 2 + [granular(d, 0.25), granular(d, 0.5),
                                                                 granular(d, 0.75)]
            want += ["%.1f" % (100 * sum(x >= t for x in d) / n + 1e-12) for t in (10, 30)]
            self.assertEqual(row[1:], want, row[0])
            self.assertAlmostEqual(float(row[2]), mean, delta=0.006)
            self.assertEqual(row[8:], ["%.1f" % (100 * int(t) / n + 1e-12) for t in (t10, t30)])

    def test_summary_and_histograms(self):
        out = depth_run(self, self.path("sum"), ["--cov_thresh", "25"])
        depths = sorted(locus_depths(out).values())
        n = len(depths)
        head, rows = table(out + ".sample_summary")
        self.assertEqual(head, ["sample_id", "total", "mean", "granular_Q1", "granular_median", "granular_Q3",
                                "%_bases_above_25"])
        total = sum(depths)
        self.assertEqual(rows[0], ["SAMPLE", str(total), "%.2f" % (total / n + 1e-12), granular(depths, 0.25),
                                   granular(depths, 0.5), granular(depths, 0.75),
                                   "%.1f" % (100 * sum(d >= 25 for d in depths) / n + 1e-12)])
        self.assertEqual(rows[1], ["Total", str(total), "%.2f" % (total / n + 1e-12), "N/A", "N/A", "N/A"])
        head, rows = table(out + ".sample_statistics")
        self.assertEqual(head[:3], ["Source_of_reads", "from_0_to_1)", "from_1_to_2)"])
        self.assertEqual(head[-1], "from_500_to_inf")
        self.assertEqual(len(head), 502)
        hist = [0] * 501
        for d in depths:
            hist[min(d, 500)] += 1
        self.assertEqual(rows, [["sample_SAMPLE"] + [str(c) for c in hist]])
        head, rows = table(out + ".sample_cumulative_coverage_counts")
        self.assertEqual(head[:3], ["", "gte_0", "gte_1"])
        self.assertEqual(rows[0][0], "NSamples_1")
        self.assertEqual(rows[0][1], str(n))
        self.assertEqual([int(x) for x in rows[0][1:]], [sum(hist[i:]) for i in range(501)])
        head, rows = table(out + ".sample_cumulative_coverage_proportions")
        self.assertEqual(rows[0][:2], ["SAMPLE", "1.00"])
        self.assertEqual(rows[0][1:], ["%.2f" % (sum(hist[i:]) / n) for i in range(501)])
        head, rows = table(out + ".sample_interval_statistics")
        self.assertEqual(head[:3], ["", "", "depth>=0"])
        # Three contigs, whole: their medians are all about 30.
        self.assertEqual(rows[0][0], "At_least_1_samples")
        self.assertEqual(rows[0][1], "3")

    def test_same_bytes_any_threads_and_shards(self):
        cut = self.file("cut.bed", "".join("chr1\t%d\t%d\n" % (s, s + 90) for s in range(0, 20000, 97)))
        bed = self.file("t2.bed", TARGETS)
        opts = ["--print_base_counts", "--include_del", "--count_type", "2", "--partition", "sample",
                "--partition", "library", "--histogram_scale", "linear", "--histogram_bin_count", "7",
                "--histogram_high", "40"]
        runs = [["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "997/101"],
                ["-t", "3", "--traverse_param", "150/50"]]
        runs_iv = [["-t", "1", "--interval", bed], ["-t", "8", "--traverse_param", "130/40", "--interval", bed]]
        bodies = []
        for i, driver in enumerate(runs + runs_iv):
            out = depth_run(self, self.path("same%d" % i), opts, driver=driver)
            files = [out] + [out + ".%s_%s" % (p, s) for p in ("sample", "library") for s in SUFFIXES]
            texts = []
            for f in files:
                with open(f) as fh:
                    texts.append(fh.read())
            bodies.append(texts)
            # The shards' temporary files are gone.
            self.assertEqual(sorted(os.path.join(self.tmp, f) for f in os.listdir(self.tmp)
                                    if f.startswith("same%d" % i)), sorted(files))
        for i in range(1, len(runs)):
            self.assertEqual(bodies[i], bodies[0], runs[i])
        self.assertEqual(bodies[len(runs) + 1], bodies[len(runs)])
        # Many small intervals: the same rows where they lie.
        out = depth_run(self, self.path("cut"), opts, driver=["-t", "8", "--interval", cut])
        with open(out) as fh:
            cut_rows = fh.read().splitlines(True)
        whole = bodies[0][0].splitlines(True)
        self.assertEqual(cut_rows, whole[:1] + [l for l in whole[1:] if l.startswith("chr1:") and
                                                (int(l.split("\t")[0][5:]) - 1) % 97 < 90])
        _, rows = table(out + ".sample_interval_summary")
        self.assertEqual(len(rows), 207)


def refseq_line(name, contig, exons, gene, cds="cmpl", coding=None):
    """A RefSeq-style row; exons as (start, end) pairs, trailing commas."""
    start, end = exons[0][0], exons[-1][1]
    cs, ce = coding if coding else (start + 5, end - 5)
    return "\t".join(["0", name, contig, "+", str(start), str(end), str(cs), str(ce), str(len(exons)),
                      "".join("%d," % e[0] for e in exons), "".join("%d," % e[1] for e in exons), "0", gene,
                      cds, "cmpl", "0," * len(exons)]) + "\n"


GENES = [
    ("t1", "chr1", [(1100, 1200), (1500, 1550)], "GA", "cmpl", None),
    ("t2", "chr1", [(1100, 1150), (5100, 5150)], "GA", "incmpl", None),
    ("t3", "chr1", [(1120, 1130), (1140, 1160)], "GA", "cmpl", None),
    ("t4", "chr2", [(750, 760), (14500, 14600)], "GB", "cmpl", None),
    # Non-coding: dropped.
    ("t5", "chr3", [(150, 250)], "NC", "none", None),
    ("t6", "chr3", [(150, 250)], "NC2", "cmpl", (200, 200)),
    # Reached by no interval.
    ("t7", "chr3", [(5000, 5100)], "GC", "cmpl", None),
    # Intron only: chr2 14000-15000 overlaps exon 14500-14600 of t4, but
    # chr1 5000-5200 overlaps t2's second exon.
    ("t8", "chr1", [(4000, 4100), (6000, 6100)], "GD", "cmpl", None),
]


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class GeneSummaryTest(ScratchTestCase):

    @need(shutil.which("bedtools"), "bedtools")
    def test_gene_rows_against_bedtools(self):
        gene_table = self.file("genes.txt", "#bin\tname\n" + "".join(refseq_line(*g) for g in GENES))
        exons = self.file("exons.bed", "".join("%s\t%d\t%d\t%s\t%s\n" % (c, s, e, gene, name)
                                               for name, c, ex, gene, cds, coding in GENES
                                               if cds != "none" and coding is None for s, e in ex))
        bed = self.file("g.bed", TARGETS)
        merged = [("chr1", 1000, 1600), ("chr1", 5000, 5200), ("chr2", 700, 900), ("chr2", 14000, 15000),
                  ("chr3", 100, 400)]
        mbed = self.file("gm.bed", "".join("%s\t%d\t%d\n" % m for m in merged))
        hits = run_tool(shutil.which("bedtools"), "intersect", "-wa", "-wb", "-a", mbed, "-b", exons,
                        check=True).stdout.decode().splitlines()
        for multiple in (False, True):
            with self.subTest(multiple=multiple):
                opts = ["--gene_list", gene_table, "--cov_thresh", "20", "--omit_locus_stat"]
                if multiple:
                    opts.append("--overlapping_transcript_count_multiple")
                out = depth_run(self, self.path("genes%d" % multiple), opts, driver=["-t", "4", "--interval", bed])
                depths = locus_depths(out)
                # Interval -> genes, in file order of the transcripts.
                # An interval counts once per transcript with multiple, else
                # once per gene.
                credit = {m: [] for m in merged}
                seen = set()
                for h in hits:
                    f = h.split("\t")
                    key = (f[0], int(f[1]), int(f[2]))
                    once = (key, f[7] if multiple else f[6])
                    if once not in seen:
                        seen.add(once)
                        credit[key].append(f[6])
                per_gene = {"UNKNOWN": [], "GA": [], "GB": [], "GC": [], "GD": []}
                for m, genes in credit.items():
                    d = [depths[(m[0], p)] for p in range(m[1] + 1, m[2] + 1)]
                    for g in genes or ["UNKNOWN"]:
                        per_gene[g] += d
                head, rows = table(out + ".sample_gene_summary")
                self.assertEqual(head, ["Gene", "total_coverage", "average_coverage", "SAMPLE_total_cvg",
                                        "SAMPLE_mean_cvg", "SAMPLE_granular_Q1", "SAMPLE_granular_median",
                                        "SAMPLE_granular_Q3", "SAMPLE_%_above_20"])
                self.assertEqual([r[0] for r in rows], ["UNKNOWN", "GA", "GB", "GC", "GD"])
                for r in rows:
                    d = per_gene[r[0]]
                    if not d:
                        self.assertEqual(r[1:], ["0", "0.00", "0", "0.00", "1", "1", "1", "0.0"], r[0])
                        continue
                    n = len(d)
                    self.assertEqual(r[1:], [str(sum(d)), "%.2f" % (sum(d) / n + 1e-12)] * 2 +
                                     [granular(d, 0.25), granular(d, 0.5), granular(d, 0.75),
                                      "%.1f" % (100 * sum(x >= 20 for x in d) / n + 1e-12)], r[0])
                if multiple:
                    # chr1:1001-1600 meets three transcripts of GA.
                    ga = [r for r in rows if r[0] == "GA"][0]
                    self.assertGreater(int(ga[1]), 3 * sum(depths[("chr1", p)] for p in range(1001, 1601)) - 1)


def sam_line(name, flag, pos, cigar, seq, mapq=60, mate=None, isize=0, qual=None, rg="g1", contig="c"):
    rnext, pnext = ("=", mate + 1) if mate is not None else ("*", 0)
    qual = qual or "I" * len(seq)
    return "\t".join([name, str(flag), contig, str(pos + 1), str(mapq), cigar, rnext, str(pnext), str(isize), seq,
                      qual, "RG:Z:" + rg])


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class DepthEdgeTest(ScratchTestCase):
    """A 2000-base contig with N at [400, 500); expected cells worked out by
    hand."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rnd = random.Random(11)
        seq = "".join(rnd.choice("ACGT") for _ in range(2000))
        cls.seq = seq[:400] + "N" * 100 + seq[500:]
        cls.ref = write_fasta(os.path.join(cls.tmp, "c.fa"), [("c", cls.seq)])

    def bam(self, name, lines, rgs="@RG\tID:g1\tSM:s1\tLB:l1\n"):
        sam = self.file(name + ".sam", "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c\tLN:2000\n" + rgs +
                        "".join(l + "\n" for l in lines))
        return sort_and_index(sam, os.path.join(self.tmp, name + ".bam"), quiet=True)

    def rows(self, name, lines, opts=(), rgs="@RG\tID:g1\tSM:s1\tLB:l1\n"):
        bam = self.bam(name, lines, rgs)
        outs = []
        for driver in (["-t", "1"], ["-t", "4", "--traverse_param", "130/60"]):
            outs.append(depth_run(self, self.path("%s%d" % (name, len(outs))), opts, driver=driver, ref=self.ref,
                                  bam=bam))
        with open(outs[0]) as a, open(outs[1]) as b:
            self.assertEqual(a.read(), b.read())
        head, rows = table(outs[0])
        return head, {int(r[0].split(":")[1]): r[1:] for r in rows}, outs[0]

    def ref_seq(self, pos, n):
        return self.seq[pos:pos + n]

    def test_deletions(self):
        read = sam_line("d", 0, 100, "10M5D10M", self.ref_seq(100, 10) + self.ref_seq(115, 10))
        cases = [
            ([], "0", "A:0 C:0 G:0 T:0 N:0 "),
            (["--include_del"], "1", "A:0 C:0 G:0 T:0 N:0 D:1"),
            (["--include_del", "--ignore_del_sites"], "0", "A:0 C:0 G:0 T:0 N:0 D:0"),
        ]
        for opts, depth, cell in cases:
            with self.subTest(opts=opts):
                head, rows, _ = self.rows("del", [read], ["--print_base_counts"] + opts)
                self.assertEqual(head, ["Locus", "Total_Depth", "sample_Average_Depth", "s1_Depth",
                                        "s1_base_counts"])
                # 1-based 111..115 lie in the deletion.
                self.assertEqual(rows[113], [depth, depth + ".00", depth, cell])
                self.assertEqual(rows[110][0], "1")
                self.assertEqual(rows[116][0], "1")

    def test_reference_n_and_odd_bases(self):
        read = sam_line("n", 0, 390, "20M", self.ref_seq(390, 5) + "R" + "A" * 14)
        _, rows, out = self.rows("n", [read], ["--print_base_counts"])
        self.assertNotIn(401, rows)
        self.assertEqual(len(rows), 1900)
        self.assertEqual(rows[396][3].split()[4], "N:1")
        _, rows, _ = self.rows("n_inc", [read], ["--include_ref_N"])
        self.assertEqual(len(rows), 2000)
        self.assertEqual(rows[401][0], "1")
        self.assertEqual(rows[411][0], "0")

    def test_mate_overlaps(self):
        a = self.ref_seq(100, 100)
        b = self.ref_seq(150, 100)
        b_mismatch = b[:10] + ("A" if b[10] != "A" else "C") + b[11:]
        mates = [sam_line("m", 99, 100, "100M", a, mate=150, isize=150),
                 sam_line("m", 147, 150, "100M", b_mismatch, mate=100, isize=-150)]
        a_mismatch = a[:10] + ("A" if a[10] != "A" else "C") + a[11:]
        same_start = [sam_line("s", 99, 100, "100M", a, mate=100, isize=150),
                      sam_line("s", 147, 100, "100M", a_mismatch, mate=100, isize=-150)]
        cases = [
            # count type, reads, {1-based locus: depth}
            ("0", mates, {150: "1", 151: "2", 160: "2", 161: "2", 200: "2", 201: "1"}),
            ("1", mates, {150: "1", 151: "1", 161: "1", 200: "1", 201: "1"}),
            ("2", mates, {151: "1", 161: "0", 162: "1", 200: "1", 201: "1"}),
            # Equal starts: the leading mate only, even where the mates differ.
            ("2", same_start, {101: "1", 111: "1", 200: "1", 201: "0"}),
        ]
        for ct, reads, want in cases:
            with self.subTest(count_type=ct, reads=reads[0][:1]):
                _, rows, _ = self.rows("mates%s%s" % (ct, reads[0][:1]), reads,
                                       ["--count_type", ct, "--min_base_qual", "30"])
                self.assertEqual({p: rows[p][0] for p in want}, want)

    def test_short_fragment_clip(self):
        reads = [sam_line("f", 99, 1000, "100M", self.ref_seq(1000, 100), mate=1030, isize=80),
                 sam_line("f", 147, 1030, "50M", self.ref_seq(1030, 50), mate=1000, isize=-80)]
        _, rows, _ = self.rows("short", reads)
        self.assertEqual([rows[p][0] for p in (1000, 1001, 1030, 1031, 1080, 1081)], ["0", "1", "1", "2", "2", "0"])

    def test_quality_limits(self):
        reads = [sam_line("q%d" % q, 0, 100, "10M", self.ref_seq(100, 10), mapq=q, qual=chr(33 + q) * 10)
                 for q in (10, 20, 30, 40)]
        cases = [([], "4"), (["--min_map_qual", "20"], "3"), (["--max_map_qual", "30"], "3"),
                 (["--min_base_qual", "25", "--max_base_qual", "35"], "1"),
                 (["--min_map_qual", "20", "--max_map_qual", "20"], "1")]
        for opts, depth in cases:
            with self.subTest(opts=opts):
                _, rows, _ = self.rows("qual", reads, opts)
                self.assertEqual(rows[105][0], depth)

    def test_partitions_and_keys(self):
        rgs = ("@RG\tID:g1\tSM:s1\tLB:shared\tPL:ILLUMINA\n@RG\tID:g2\tSM:s2\tLB:shared\tPL:ILLUMINA\n"
               "@RG\tID:g3\tSM:s1\tLB:other\n@RG\tID:g4\tSM:s3\tLB:lone\n")
        reads = [sam_line("r1", 0, 100, "10M", self.ref_seq(100, 10), rg="g1"),
                 sam_line("r2", 0, 100, "10M", self.ref_seq(100, 10), rg="g2"),
                 sam_line("r3", 0, 100, "10M", self.ref_seq(100, 10), rg="g3")]
        head, rows, out = self.rows("parts", reads, ["--partition", "library", "--partition", "sample",
                                                     "--partition", "readgroup", "--partition",
                                                     "sample,platform"], rgs=rgs)
        self.assertEqual(head, [
            "Locus", "Total_Depth", "sample_Average_Depth", "readgroup_Average_Depth", "library_Average_Depth",
            "sample_platform_Average_Depth",
            "s1_Depth", "s2_Depth", "s3_Depth",
            "s1_rg_g1_Depth", "s2_rg_g2_Depth", "s1_rg_g3_Depth", "s3_rg_g4_Depth",
            "s1_lb_shared_Depth", "s1_lb_other_Depth", "s3_lb_lone_Depth",
            "s1_pl_null_Depth", "s1_pl_ILLUMINA_Depth", "s2_pl_ILLUMINA_Depth", "s3_pl_null_Depth"])
        self.assertEqual(rows[101], ["3", "1.00", "0.75", "1.00", "0.75", "2", "1", "0", "1", "1", "1", "0",
                                     "2", "1", "0", "1", "1", "1", "0"])
        self.assertEqual(rows[111][:5], ["0", "0.00", "0.00", "0.00", "0.00"])
        for part in ("sample", "readgroup", "library", "sample_platform"):
            self.assertTrue(os.path.exists(out + "." + part + "_summary"), part)
        _, summary = table(out + ".library_summary")
        self.assertEqual([r[0] for r in summary], ["s1_lb_shared", "s1_lb_other", "s3_lb_lone", "Total"])
        _, counts = table(out + ".sample_cumulative_coverage_counts")
        self.assertEqual([r[0] for r in counts], ["NSamples_1", "NSamples_2", "NSamples_3"])
        # Ten loci have a depth of 1 or more in two keys, none in three.
        self.assertEqual([r[2] for r in counts], ["10", "10", "0"])
        self.assertEqual(counts[0][1], "1900")

    def test_reports_of_an_even_depth(self):
        reads = [sam_line("e%d" % i, 0, 0, "400M", self.ref_seq(0, 400)) for i in range(30)]
        bed = self.file("even.bed", "c\t0\t300\n")
        bam = self.bam("even", reads)
        out = depth_run(self, self.path("even"), ["--cov_thresh", "15"], driver=["--interval", bed], ref=self.ref,
                        bam=bam)
        _, rows = table(out + ".sample_summary")
        self.assertEqual(rows, [["s1", "9000", "30.00", "31", "31", "31", "100.0"],
                                ["Total", "9000", "30.00", "N/A", "N/A", "N/A"]])
        _, rows = table(out + ".sample_interval_summary")
        self.assertEqual(rows, [["c:1-300", "9000", "30.00", "9000", "30.00", "31", "31", "31", "100.0"]])
        _, rows = table(out + ".sample_interval_statistics")
        self.assertEqual(rows[0][1:32], ["1"] * 31)
        self.assertEqual(rows[0][32], "0")
        deep = [sam_line("e%d" % i, 0, 0, "50M", self.ref_seq(0, 50)) for i in range(600)]
        out = depth_run(self, self.path("deep"), ["--omit_locus_stat", "--omit_interval_stat"],
                        driver=["--interval", self.file("deep.bed", "c\t0\t50\n")], ref=self.ref,
                        bam=self.bam("deep", deep))
        _, rows = table(out + ".sample_summary")
        self.assertEqual(rows[0][3:6], [">500", ">500", ">500"])
        self.assertFalse(os.path.exists(out + ".sample_cumulative_coverage_counts"))
        self.assertFalse(os.path.exists(out + ".sample_interval_summary"))
        self.assertFalse(os.path.exists(out + ".sample_interval_statistics"))

    def test_nothing_counted(self):
        # An all-N interval counts no locus: no reports at all.
        bed = self.file("n.bed", "c\t400\t500\n")
        bam = self.bam("plain", [sam_line("p", 0, 100, "10M", self.ref_seq(100, 10))])
        out = depth_run(self, self.path("none"), ["--omit_base_output"], driver=["--interval", bed], ref=self.ref,
                        bam=bam)
        self.assertEqual(os.path.getsize(out), 0)
        self.assertEqual(sorted(f for f in os.listdir(self.tmp) if f.startswith("none")), ["none"])


@need(DRIVER, "the driver binary")
class DepthOptionsTest(ScratchTestCase):

    def test_refused(self):
        n = "CoverageMetrics"
        good = refseq_line("t1", "chr1", [(1100, 1200), (1500, 1550)], "GA")
        past = self.file("past_genes.txt", good + refseq_line("tp", "chr1", [(19900, 20100)], "GP"))
        empty = self.file("empty_genes.txt", good + refseq_line("te", "chr1", [(300, 300)], "GE", coding=(300, 300)))
        cols = good.rstrip("\n").split("\t")
        bad_start = self.file("bad_start_genes.txt", "\t".join(cols[:4] + ["1x"] + cols[5:]) + "\n")
        bad_exons = self.file("bad_exons_genes.txt", "\t".join(cols[:9] + ["1100,x,"] + cols[10:]) + "\n")
        short = self.file("short_genes.txt", "\t".join(cols[:12]) + "\n")
        cases = [
            (["--bogus", "o"], n + ": unknown option"),
            ([], n + ": missing output file"),
            (["o", "p"], n + ": extra argument after output"),
            (["--partition", "Sample", "o"], n + ": unknown partition Sample"),
            (["--partition", ",sample", "o"], n + ": --partition value ,sample is not a list of at most 5 values each one of readgroup, sample, "
             "platform, library, center"),
            (["--partition", "sample,readgroup", "o"],
             n + ": unsupported partition sample,readgroup, readgroup cannot combine with the others"),
            (["--histogram_scale", "LOG", "o"], n + ": unknown histogram_scale LOG"),
            (["--gene_list", "/nonexistent/genes.txt", "o"], n + ": failed to load /nonexistent/genes.txt"),
            # Read against the reference (chr1 has 20000 bases): named with its line.
            (["--gene_list", past, "o"], "Transcript tp ends at 20100, past the end of contig chr1 (length 20000), at "
             "line 2 of RefSeq file " + past),
            (["--gene_list", empty, "o"], "Transcript te at line 2 of RefSeq file %s spans no base (txStart 300, "
             "txEnd 300)" % empty),
            # A table value refused names its column, line and file.
            (["--gene_list", bad_start, "o"],
             'Invalid number "1x" in column 5 at line 1 of RefSeq file %s' % bad_start),
            (["--gene_list", bad_exons, "o"],
             'Invalid number list "1100,x," in column 10 at line 1 of RefSeq file %s' % bad_exons),
            (["--gene_list", short, "o"],
             "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns (line 1 has 12)" % short),
            (["--min_map_qual", "2x", "o"], n + ": Invalid min_map_qual value 2x."),
            (["--cov_thresh", "", "o"], n + ": Invalid cov_thresh value ."),
            (["--histogram_low", "-1", "o"], n + ": --histogram_low value -1 is not in [0, 1000000]"),
            (["--histogram_bin_count", "0", "o"], n + ": --histogram_bin_count value 0 is not in [1, 100000]"),
            (["--histogram_low", "50", "--histogram_high", "50", "o"],
             n + ": histogram_high value 50 is not an integer >= 51."),
            (["--histogram_low", "0", "--histogram_high", "1", "o"],
             n + ": histogram_high value 1 is not an integer >= 2."),
            (["--read_flag_mask", "bogus", "o"], ""),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                args = [self.path(a) if a in ("o", "p") else a for a in args]
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "CoverageMetrics"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(self.path("o")))

    @need(os.access("/dev/full", os.W_OK), "/dev/full")
    def test_failed_close_names_only_the_file(self):
        # A table small enough to stay in the stream buffer fails at its close.
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1000-1010", "--algo", "CoverageMetrics",
                               "--omit_sample_stat", "--omit_locus_stat", "--omit_interval_stat", "/dev/full"])
        self.assertNotEqual(rc, 0)
        self.assertIn("Error: Failed to close file /dev/full: No space left on device", err)
        self.assertNotIn("terminate", err)

    def test_inputs_help_and_modes(self):
        for args, message in ((["-r", REF], "CoverageMetrics: Missing bam input"),
                              (["-i", BAM], "CoverageMetrics: Missing reference"),
                              ([], "CoverageMetrics: Missing reference and bam input")):
            with self.subTest(args=args):
                rc, err = run(DRIVER, args + ["--algo", "CoverageMetrics", self.path("x")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = run(DRIVER, ["--help", "algo", "CoverageMetrics"])
        self.assertIn("Usage for CoverageMetrics:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo CoverageMetrics [algo_options] depth\n\nOptions for CoverageMetrics:\n", err)
        self.assertIn("Scale of the depth histogram's bins: log or linear (default: log)", err)
        # The rows once listed by name alone say what they do.
        self.assertIn("      --read_flag_mask  Steps drop=FLAGS or pass=FLAGS", err)
        self.assertIn("      --overlapping_transcript_count_multiple\n                        Credit an interval", err)
        rc, err = run(DRIVER, ["--help", "algo"])
        self.assertIn("CoverageMetrics", err)
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--shard", "chr1:1-1000", "--algo", "CoverageMetrics",
                               self.path("sharded")])
        self.assertNotEqual(rc, 0)
        self.assertIn("does not support", err)

    def test_omit_base_output_leaves_empty_table(self):
        out = self.path("omit")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr2:1-500", "--algo", "CoverageMetrics",
                               "--omit_base_output", "--omit_sample_stat", out])
        self.assertEqual(rc, 0, err)
        self.assertEqual(os.path.getsize(out), 0)
        self.assertFalse(os.path.exists(out + ".sample_summary"))
        self.assertTrue(os.path.exists(out + ".sample_interval_summary"))


if __name__ == "__main__":
    unittest.main()
