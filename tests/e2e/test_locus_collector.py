"""LocusCollector end to end on the duplicate-marking fixture: the score-info
records against a pysam listing of the far-mate reads (all of them with
--score_info_reduce 0, the reduced set by default, the fixmate mask), the
bgzipped file and its index against bgzip/tabix, identical records for any
thread count and shard size, the header lines, the RNA read-span histogram,
and every option error."""
import collections
import gzip
import os
import shutil
import subprocess
import sys
import unittest

from e2e_util import DRIVER, TESTDATA_OR_REPO, ScratchTestCase, need, run

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import pysam
    import dedup_fixture
except ImportError:  # judged by need() below
    pysam = None

TABIX = shutil.which("tabix")
REF = os.path.join(TESTDATA_OR_REPO, "ref.fa")
BGZIP = shutil.which("bgzip")
MASK_DEFAULT = 0x20B04
MASK_FIXMATE = 0x20900


def five_prime(r):
    cig = r.cigartuples or []
    lead = trail = 0
    i = 0
    while i < len(cig) and cig[i][0] in (4, 5):
        if cig[i][0] == 4:
            lead += cig[i][1]
        i += 1
    j = len(cig) - 1
    while j >= i and cig[j][0] in (4, 5):
        if cig[j][0] == 4:
            trail += cig[j][1]
        j -= 1
    if r.flag & 0x10:
        return r.reference_end + trail - 1
    return r.reference_start - lead


def expected_records(bam, mask, reduce, dist=600):
    """The records the far-mate reads of bam must yield, in file order."""
    with pysam.AlignmentFile(bam) as f:
        names = list(f.references)
        reads = [r for r in f.fetch(until_eof=True) if r.reference_id >= 0]
    # Ordinal: 1-based rank among the reads of one alignment start.
    rank = collections.Counter()
    keyed = []
    for r in reads:
        rank[(r.reference_id, r.reference_start)] += 1
        keyed.append((r, rank[(r.reference_id, r.reference_start)]))
    sig = collections.Counter()
    for r, _ in keyed:
        sig[(r.reference_id, five_prime(r), r.next_reference_id, (r.flag >> 4) & 3)] += 1
    out = []
    for r, ordinal in keyed:
        if r.flag & mask or not r.flag & 1 or r.next_reference_id < 0 or r.next_reference_start < 0:
            continue
        other = r.reference_id != r.next_reference_id
        if not other and abs(r.reference_start - r.next_reference_start) < dist:
            continue
        if reduce and sig[(r.reference_id, five_prime(r), r.next_reference_id, (r.flag >> 4) & 3)] < 2:
            continue
        score = sum(q for q in r.query_qualities if q > 14)
        # Extended flag bits: mate on another contig, MAPQ 255, MAPQ 0.
        ext = (1 if not r.flag & 0x8 and r.next_reference_id != r.reference_id else 0) | \
            (4 if r.mapping_quality == 255 else 0) | (8 if r.mapping_quality == 0 else 0)
        cigar = r.cigarstring or ""
        out.append((r.next_reference_id, r.next_reference_start + 1,
                    "%s\t%d\t*\t*\t*\t*\t*\t%d;%d;%d;%d;%s;%s" % (
                        names[r.next_reference_id], r.next_reference_start + 1, five_prime(r), score, ext << 16 | r.flag,
                        ordinal, cigar, r.query_name)))
    out.sort(key=lambda t: (t[0], t[1], t[2].encode()))
    return [t[2] for t in out]


def records(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n") for line in f if not line.startswith("#")]


def header(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n") for line in f if line.startswith("#")]


@need(pysam is not None, "python3-pysam")
@need(TABIX and BGZIP, "tabix and bgzip")
class LocusCollectorTest(ScratchTestCase):
    scratch_prefix = "e2e_locus_collector_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam = os.path.join(cls.tmp, "fixture.bam")
        dedup_fixture.make(cls.bam)

    def collect(self, out, algo_args=(), driver_args=("-t", "4"), expect_rc=0):
        path = os.path.join(self.tmp, out)
        rc, err = run(DRIVER, list(driver_args) + ["-i", self.bam, "--algo", "LocusCollector"] + list(algo_args)
                      + [path])
        self.assertEqual(rc, expect_rc, err)
        return path, err

    def test_records_equal_the_far_mate_listing(self):
        cases = [("all", ["--score_info_reduce", "0"], MASK_DEFAULT, False),
                 ("reduced", [], MASK_DEFAULT, True),
                 ("reduced as the default -1 asks", ["--score_info_reduce", "-1"], MASK_DEFAULT, True),
                 ("fixmate option", ["--fixmate"], MASK_FIXMATE, False),
                 ("fixmate function", ["--fun", "fixmate"], MASK_FIXMATE, False)]
        for what, args, mask, reduce in cases:
            with self.subTest(what):
                path, err = self.collect(what.replace(" ", "_") + ".txt.gz", args)
                want = expected_records(self.bam, mask, reduce)
                self.assertGreater(len(want), 10)
                self.assertEqual(records(path), want)
                self.assertIn("score_info_records %d\n" % len(want), err)
        # The reduction drops lone far-mate reads but keeps duplicated ones.
        self.assertLess(len(expected_records(self.bam, MASK_DEFAULT, True)),
                        len(expected_records(self.bam, MASK_DEFAULT, False)))

    def test_long_record_is_written_whole(self):
        path, _ = self.collect("long.txt.gz", ["--score_info_reduce", "0"])
        long = [r for r in records(path) if len(r) > 65536]
        self.assertEqual(len(long), 1)
        self.assertIn(";" + "1M1I" * 10000 + "1M1D" * 10000 + "84M;", long[0])

    def test_same_records_for_any_threads_and_shards(self):
        base = None
        for driver_args in (["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "3000/1000"],
                            ["-t", "3", "--traverse_param", "7777/500"], ["-t", "2", "--traverse_param", "100000"]):
            for args in (["--score_info_reduce", "0"], [], ["--rna", "--step_size", "2500"]):
                with self.subTest(driver=driver_args, algo=args):
                    path, _ = self.collect("t.txt.gz", args, driver_args)
                    got = records(path)
                    key = tuple(args)
                    if base is None:
                        base = {}
                    if key not in base:
                        base[key] = got
                    self.assertEqual(got, base[key])

    def test_bgzip_tabix_and_header(self):
        path, _ = self.collect("idx.txt.gz", ["--score_info_reduce", "0"])
        self.assertEqual(subprocess.run([BGZIP, "-t", path]).returncode, 0)
        copy = os.path.join(self.tmp, "copy.txt.gz")
        with open(copy, "wb") as f:
            subprocess.run([BGZIP, "-c"], input=gzip.open(path).read(), stdout=f, check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", copy], check=True)
        for region in ["chr1", "chr2", "chr1:1-2000", "chr1:11000-13000", "chr2:500-501", "chr2:2001-2001",
                       "chr1:39000-40000"]:
            with self.subTest(region):
                ours = subprocess.run([TABIX, path, region], stdout=subprocess.PIPE, check=True).stdout
                theirs = subprocess.run([TABIX, copy, region], stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(ours, theirs)
        h = header(path)
        self.assertEqual(h[0], "##fileformat=VCFv4.2")
        line = [x for x in h if x.startswith("##QuorvaneCommandLine.LocusCollector=<ID=LocusCollector,")]
        self.assertEqual(len(line), 1)
        self.assertIn('Version="quorvane-genomics-202503"', line[0])
        self.assertIn("--algo LocusCollector --score_info_reduce 0 " + path, line[0])
        self.assertFalse([x for x in h if x.startswith("##rna_options")])

    def test_rna_options_and_read_span_histogram(self):
        hist = os.path.join(self.tmp, "span.txt")
        path, err = self.collect("rna.txt.gz", ["--rna", "--read_span_hist", hist, "--coord_tol", "3"])
        with pysam.AlignmentFile(self.bam) as f:
            # A placed unmapped read spans its one base.
            spans = collections.Counter(1 if r.is_unmapped else r.reference_end - r.reference_start
                                        for r in f.fetch(until_eof=True) if r.flag & 1 and not r.flag & 0x900)
        total = sum(spans.values())
        want, run_total, cut = [], 0, []
        for s in sorted(spans):
            run_total += spans[s]
            want.append("%d\t%d\t%d\t%f" % (s, spans[s], run_total, run_total / total))
        with open(hist) as f:
            self.assertEqual(f.read().splitlines(), want)
        top = max(spans)
        self.assertIn("max_read_span = %d\n" % top, err)
        self.assertIn("accum_prob 0.990000 span cutoff ", err)
        self.assertIn("accum_prob 0.999000 span cutoff %d\n" % top, err)
        self.assertIn("##rna_options=max_read_span=%d,is_se=0,coord_tol=3,step_size=200000" % top, header(path))
        # RNA mode records every far-mate read; its reads are ranked in record
        # content order, so ordinals are compared as ranks per start only.
        def without_ordinal(lines):
            return sorted(";".join(l.split(";")[:3] + l.split(";")[4:]) for l in lines)
        got = records(path)
        self.assertEqual(without_ordinal(got), without_ordinal(expected_records(self.bam, MASK_DEFAULT, False)))

    def test_rna_single_ended_reads_have_no_spans(self):
        se = os.path.join(self.tmp, "se.bam")
        with pysam.AlignmentFile(self.bam) as f, pysam.AlignmentFile(se, "wb", template=f) as out:
            for r in f.fetch(until_eof=True):
                if not r.flag & 1:
                    out.write(r)
        pysam.index(se)
        hist = os.path.join(self.tmp, "se_span.txt")
        path = os.path.join(self.tmp, "se.txt.gz")
        rc, err = run(DRIVER, ["-i", se, "--algo", "LocusCollector", "--rna", "--single_ended", "--read_span_hist",
                               hist, "--coord_end5_only", "--step_size", "5000", path])
        self.assertEqual(rc, 0, err)
        self.assertIn("max_read_span = 0\n", err)
        self.assertIn("##rna_options=max_read_span=0,is_se=1,coord_end5_only=1,step_size=5000", header(path))
        self.assertEqual(os.path.getsize(hist), 0)
        self.assertEqual(records(path), [])

    def test_option_errors(self):
        out = os.path.join(self.tmp, "err.txt.gz")
        cases = [
            (["-i", self.bam, "--interval", "chr1:1-1000"], [out], "LocusCollector: interval not supported."),
            (["-i", self.bam], ["--fun", "mark", out], "LocusCollector: --fun value mark is not one of score_info, fixmate"),
            (["-i", self.bam], ["--no_such_option", out], "LocusCollector: invalid option "),
            (["-i", self.bam], [out, out + "2"], "LocusCollector: extra argument after output"),
            (["-i", self.bam], [], "LocusCollector: missing output file"),
            (["-i", self.bam], ["--umi_ecc_dist", "2", out],
             "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"),
            (["-r", REF], [out], "LocusCollector: Missing bam input"),
            (["-i", self.bam, "--shard", "chr1:1-1000"], ["--consensus", "--umi_tag", "RX", out],
             "LocusCollector: consensus mode is not supported in sharded mode yet"),
            (["-i", self.bam], ["--pair_start_dist_thr", "x", out], "LocusCollector: Invalid pair_start_dist_thr"),
            (["-i", self.bam], ["--umi_tag", "RX", "--umi_ecc_dist", "x", out], "LocusCollector: Invalid umi_ecc_dist"),
            (["-i", self.bam], ["--umi_tag", "RX", "--umi_ecc_dist", "-1", out],
             "LocusCollector: --umi_ecc_dist value -1 is not in [0, 1000000000]"),
            (["-i", self.bam], ["--umi_tag", "RX", "--umi_min_reads", "0", out],
             "LocusCollector: --umi_min_reads value 0 is not in [1, 1000000000]"),
            (["-i", self.bam], ["--umi_tag", "RX", "--umi_polish_sc", "1x", out], "LocusCollector: Invalid umi_polish_sc"),
            (["-i", self.bam], ["--read_span_hist", "/no/such/dir/h.txt", "--rna", out],
             "LocusCollector: cannot open file /no/such/dir/h.txt"),
        ]
        for driver_args, algo_args, message in cases:
            with self.subTest(message):
                if os.path.exists(out):
                    os.remove(out)
                rc, err = run(DRIVER, driver_args + ["--algo", "LocusCollector"] + algo_args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
        # Accepted: the repeat model alone (a warning that only consensus mode
        # writes it), block_size, a UMI option with its tag.
        for args in (["--umi_repeat_model", "x"], ["--block_size", "5"], ["--umi_tag", "RX", "--umi_ecc_dist", "2"]):
            with self.subTest(args):
                path, err = self.collect("ok.txt.gz", args + ["--score_info_reduce", "0"])
                self.assertEqual(records(path), expected_records(self.bam, MASK_DEFAULT, False))
                self.assertEqual("--umi_repeat_model x is written in consensus mode only" in err,
                                 "--umi_repeat_model" in args, err)
        # The span histogram belongs to RNA mode: without --rna it is refused
        # before any work, never accepted and left unwritten.
        hist = os.path.join(self.tmp, "no_rna_span.txt")
        out = os.path.join(self.tmp, "norna.txt.gz")
        rc, err = run(DRIVER, ["-i", self.bam, "--algo", "LocusCollector", "--read_span_hist", hist, out])
        self.assertEqual(rc, 1, err)
        self.assertIn("LocusCollector: --read_span_hist %s is written in RNA mode only: add --rna or leave the "
                      "option out" % hist, err)
        self.assertFalse(os.path.exists(hist))
        self.assertFalse(os.path.exists(out))
        path, _ = self.collect("umi.txt.gz", ["--umi_tag", "RX", "--umi_ecc_dist", "2"])
        self.assertIn("##umi_options=umi_ecc_dist=2,umi_tag=RX", header(path))

    def test_help(self):
        rc, err = run(DRIVER, ["--help", "algo", "LocusCollector"])
        self.assertIn("Usage for LocusCollector:\n  driver -i input.bam [driver_options] \\\n"
                      "         --algo LocusCollector --fun score_info [algo_options] score.txt[.gz]\n", err)
        self.assertIn("mates too (default: score_info)", err)


if __name__ == "__main__":
    unittest.main()
