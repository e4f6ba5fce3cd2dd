"""HsMetricAlgo end to end: the metrics row and the coverage histogram
against Picard's CollectHsMetrics (lists converted with BedToIntervalList)
for several option sets, the same bytes for any thread count and shard size,
and the list, contig and option errors."""
import os
import shutil
import unittest

from e2e_util import (DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard,
                      reference_with_dict, run)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
PICARD = shutil.which("PicardCommandLine")
# Overlapping targets (merged), a target past the reads and one on the last
# contig; baits wider than the targets.
TARGETS = "chr1\t1000\t1300\nchr1\t1250\t1600\nchr1\t5000\t5200\nchr2\t700\t900\nchr2\t14000\t15000\nchr3\t100\t400\n"
BAITS = "chr1\t900\t1700\nchr1\t4900\t5300\nchr2\t600\t1000\nchr3\t0\t500\n"
COMPARED = ["GENOME_SIZE", "BAIT_TERRITORY", "TARGET_TERRITORY", "BAIT_DESIGN_EFFICIENCY", "TOTAL_READS",
            "PF_READS", "PF_UNIQUE_READS", "PCT_PF_READS", "PCT_PF_UQ_READS", "PF_UQ_READS_ALIGNED",
            "PCT_PF_UQ_READS_ALIGNED", "PF_BASES_ALIGNED", "PF_UQ_BASES_ALIGNED", "ON_BAIT_BASES",
            "NEAR_BAIT_BASES", "OFF_BAIT_BASES", "ON_TARGET_BASES", "PCT_SELECTED_BASES", "PCT_OFF_BAIT",
            "ON_BAIT_VS_SELECTED", "MEAN_BAIT_COVERAGE", "MEAN_TARGET_COVERAGE", "PCT_USABLE_BASES_ON_BAIT",
            "PCT_USABLE_BASES_ON_TARGET", "FOLD_ENRICHMENT", "ZERO_CVG_TARGETS_PCT", "PCT_EXC_DUPE", "PCT_EXC_MAPQ",
            "PCT_EXC_BASEQ", "PCT_EXC_OVERLAP", "PCT_EXC_OFF_TARGET", "FOLD_80_BASE_PENALTY",
            "PCT_TARGET_BASES_1X", "PCT_TARGET_BASES_2X", "PCT_TARGET_BASES_10X", "PCT_TARGET_BASES_20X",
            "PCT_TARGET_BASES_30X", "PCT_TARGET_BASES_40X", "PCT_TARGET_BASES_50X", "PCT_TARGET_BASES_100X",
            "AT_DROPOUT", "GC_DROPOUT"]


def tables(path):
    """(metrics row as a dict, histogram rows as lists) of a metrics file."""
    with open(path) as fh:
        blocks = [b for b in fh.read().split("\n\n") if b.strip()]
    out = []
    for block in blocks:
        lines = [l for l in block.split("\n") if l and not l.startswith("#")]
        if lines:
            out.append(lines)
    names = out[0][0].split("\t")
    row = dict(zip(names, out[0][1].split("\t")))
    return row, [l.split("\t") for l in out[1][1:]]


def hs_run(test, out, lists, opts=(), driver=("-t", "3")):
    rc, err = run(DRIVER, list(driver) + ["-r", REF, "-i", BAM, "--algo", "HsMetricAlgo"] + list(lists) +
                  list(opts) + [out])
    test.assertEqual(rc, 0, err)
    return out


@need(DRIVER, "the driver binary")
@need(PICARD, "Picard (PicardCommandLine)")
@need(SAMTOOLS, "samtools")
class PicardHsTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = reference_with_dict(cls.tmp, REF)
        cls.dict = os.path.join(cls.tmp, "ref.dict")
        cls.lists = {}
        for name, text in (("targets", TARGETS), ("baits", BAITS)):
            bed = cls.file(name + ".bed", text)
            il = os.path.join(cls.tmp, name + ".interval_list")
            p = picard("BedToIntervalList", "I=" + bed, "O=" + il, "SD=" + cls.dict)
            assert p.returncode == 0, p.stderr.decode(errors="replace")[-2000:]
            cls.lists[name] = (bed, il)

    def test_against_picard(self):
        cases = [
            ("defaults", [], []),
            ("no_clip", ["--clip_overlapping_reads", "FALSE"], ["CLIP_OVERLAPPING_READS=false"]),
            ("strict", ["--min_map_qual", "60", "--min_base_qual", "30", "--coverage_cap", "25"],
             ["MINIMUM_MAPPING_QUALITY=60", "MINIMUM_BASE_QUALITY=30", "COVERAGE_CAP=25"]),
        ]
        tbed, til = self.lists["targets"]
        bbed, bil = self.lists["baits"]
        for name, ours_opts, picard_opts in cases:
            with self.subTest(case=name):
                # Our targets as BED, baits as a Picard list: both readers.
                ours = hs_run(self, self.path(name + ".txt"),
                              ["--targets_list", tbed, "--baits_list", bil], ours_opts)
                theirs = self.path(name + ".picard.txt")
                args = {"MINIMUM_MAPPING_QUALITY": "20", "MINIMUM_BASE_QUALITY": "20", "COVERAGE_CAP": "200"}
                args.update(a.split("=", 1) for a in picard_opts)
                # SAMPLE_SIZE steers only the sampling of HET_SNP_SENSITIVITY,
                # which is not compared; its default costs seconds a run.
                p = picard("CollectHsMetrics", "I=" + BAM, "O=" + theirs, "R=" + self.ref,
                           "TARGET_INTERVALS=" + til, "BAIT_INTERVALS=" + bil, "NEAR_DISTANCE=250", "SAMPLE_SIZE=100",
                           *["%s=%s" % kv for kv in args.items()])
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
                o, ohist = tables(ours)
                t, thist = tables(theirs)
                self.assertEqual(o["BAIT_SET"], "baits")
                for col in COMPARED:
                    # Ours has six significant digits; Picard's six decimals.
                    if "." not in t[col] and "E" not in t[col]:
                        self.assertEqual(o[col], t[col] or "0", "%s %s" % (name, col))
                        continue
                    want = float("%.6g" % float(t[col] or 0))
                    self.assertAlmostEqual(float(o[col]), want, delta=abs(want) * 2e-6 + 1e-6,
                                           msg="%s %s" % (name, col))
                cap = 25 if name == "strict" else 200
                self.assertEqual(len(ohist), cap + 1)
                # Picard stops counting qualities where the depth reaches the
                # cap; this column counts every on-target base, so the two
                # agree while no depth reaches it.
                width = 3 if cap == 200 else 2
                self.assertEqual([r[:width] for r in ohist], [r[:width] for r in thist[:cap + 1]])
                # Single-end style library: no duplicates, so no library size.
                self.assertEqual(o["HS_LIBRARY_SIZE"], "0")
                self.assertEqual([o["HS_PENALTY_%dX" % g] for g in (10, 20, 30, 40, 50, 100)], ["0"] * 6)

    def test_same_bytes_any_threads_and_shards(self):
        tbed, _ = self.lists["targets"]
        bbed, _ = self.lists["baits"]
        whole = self.file("whole.bed", "chr1\t0\t20000\nchr2\t0\t15000\nchr3\t0\t13502\n")
        cut = self.file("cut.bed", "".join("chr1\t%d\t%d\n" % (s, min(s + 97, 20000)) for s in range(0, 20000, 97)) +
                        "chr2\t0\t800\nchr2\t800\t15000\nchr3\t0\t13502\n")
        bodies = []
        for i, driver in enumerate([["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "997/101"],
                                    ["-t", "1", "--interval", whole],
                                    ["-t", "3", "--traverse_param", "150/50", "--interval", cut]]):
            out = hs_run(self, self.path("same%d.txt" % i), ["--targets_list", tbed, "--baits_list", bbed],
                         driver=driver)
            with open(out) as fh:
                bodies.append(fh.read().split("\n", 1)[1])
        self.assertEqual(bodies[1], bodies[0])
        self.assertEqual(bodies[2], bodies[0])
        self.assertEqual(bodies[4], bodies[3])
        self.assertEqual(tables(self.path("same3.txt"))[0]["ON_TARGET_BASES"],
                         tables(self.path("same0.txt"))[0]["ON_TARGET_BASES"])

    def test_one_list_serves_as_both(self):
        tbed, _ = self.lists["targets"]
        o, _ = tables(hs_run(self, self.path("one.txt"), ["--targets_list", tbed]))
        self.assertEqual(o["BAIT_SET"], "targets")
        self.assertEqual(o["BAIT_DESIGN_EFFICIENCY"], "1")


@need(DRIVER, "the driver binary")
class HsOptionsTest(ScratchTestCase):

    def test_refused(self):
        t = self.file("t.bed", TARGETS)
        vcf = self.file("t.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                 "chr1\t100\t.\tA\tC\t.\t.\t.\n")
        other = self.file("other.bed", "chrX\t10\t20\n")
        # chr1 has 20000 bases: 150 of this target are in the genome
        past = self.file("past.bed", "chr1\t1000\t1300\nchr1\t19950\t25000\n")
        past_il = self.file("past.interval_list", "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:15000\n"
                                                  "chr1\t1001\t1300\t+\tt1\nchr1\t19951\t25000\t+\tt2\n")
        cases = [
            (["--targets_list", t, "--bogus", "o"], "HsMetricAlgo: invalid option ? (--bogus)"),
            (["o"], "HsMetricAlgo: missing options --targets_list and --baits_list"),
            (["--targets_list", t], "HsMetricAlgo: missing output file"),
            (["--targets_list", t, "--clip_overlapping_reads", "no", "o"],
             "HsMetricAlgo: --clip_overlapping_reads value no is not one of true, false"),
            (["--targets_list", t, "--min_map_qual", "2x", "o"], "HsMetricAlgo: Invalid min_map_qual value 2x."),
            (["--targets_list", t, "--min_base_qual", "", "o"], "HsMetricAlgo: Invalid min_base_qual value ."),
            (["--targets_list", t, "--coverage_cap", "40000", "o"],
             "HsMetricAlgo: --coverage_cap value 40000 is not in [1, 32767]"),
            (["--targets_list", t, "--coverage_cap", "0", "o"],
             "HsMetricAlgo: --coverage_cap value 0 is not in [1, 32767]"),
            (["--targets_list", self.path("none.bed"), "o"], "HsMetricAlgo: cannot open interval list file "),
            (["--targets_list", vcf, "o"], "HsMetricAlgo: invalid interval list file " + vcf),
            # A line on a contig the reference lacks is named with its line.
            (["--targets_list", other, "o"],
             "HsMetricAlgo: invalid interval list file %s: Contig chrX at line 1 of %s is not in the reference"
             % (other, other)),
            (["--targets_list", t, "--baits_list", other, "o"],
             "HsMetricAlgo: invalid interval list file %s: Contig chrX at line 1 of %s is not in the reference"
             % (other, other)),
            (["--targets_list", past, "o"],
             "HsMetricAlgo: invalid interval list file %s: chromEnd 25000 is past the end of contig chr1 (length "
             "20000) at line 2 of %s" % (past, past)),
            (["--targets_list", t, "--baits_list", past, "o"], "HsMetricAlgo: invalid interval list file " + past),
            # Picard list past its own header's length: at load, naming the file, before any work
            (["--targets_list", past_il, "o"],
             "HsMetricAlgo: invalid interval list file %s: End 25000 is past the end of contig chr1 (length 20000) "
             "at line 5 of %s" % (past_il, past_il)),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                args = [self.path("o.txt") if a == "o" else a for a in args]
                rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "HsMetricAlgo"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertNotIn("Warning: target out of bound", err)
                self.assertFalse(os.path.exists(self.path("o.txt")))

    def test_cap_and_quality_table(self):
        # A cap below the qualities present: qualities keep their own rows
        # up to the cap, nothing is written past the table.
        t = self.file("t2.bed", TARGETS)
        o, hist = tables(hs_run(self, self.path("cap.txt"), ["--targets_list", t, "--coverage_cap", "10"]))
        self.assertEqual([r[0] for r in hist], [str(i) for i in range(11)])
        self.assertGreater(sum(int(r[1]) for r in hist), 0)


if __name__ == "__main__":
    unittest.main()
