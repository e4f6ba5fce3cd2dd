"""HybridStage2's auxiliary modes on small planted inputs: mode 4's ranges
equal a pysam depth count under the rule (long read present, five or more
low-MAPQ short reads and at least a tenth of the short depth), for any shard
size and for an interval list on the second contig only; mode 5 puts every
ALT_HAP record at its ZT place (checked with pysam), skips and counts NO_COOR
records, writes SO:unsorted without an index and names the record that
breaks its rules; mode 6 prints its classes, one "Check Readpair" line per
pair and the unpaired reads at the end."""
import os
import random
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need, run, write_fasta
from hybrid_chain import depth_ranges

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def revcomp(s):
    return "".join(COMP[b] for b in reversed(s))


HEADER_RG = "@RG\tID:rg1\tSM:s1"


def write_bam(tmp, name, ref, records):
    lines = ["@HD\tVN:1.6\tSO:coordinate"] + ["@SQ\tSN:%s\tLN:%d" % (k, len(v)) for k, v in ref.items()]
    lines.append(HEADER_RG)
    lines += ["\t".join(str(x) for x in r) for r in records]
    sam = os.path.join(tmp, name + ".sam")
    with open(sam, "w") as f:
        f.write("\n".join(lines) + "\n")
    return e2e_util.sort_and_index(sam, os.path.join(tmp, name + ".bam"), quiet=True)


def read(name, flag, contig, pos, seq, mapq=60, cigar=None, tags=(), mate=("*", 0, 0)):
    return [name, flag, contig, pos + 1, mapq, cigar or "%dM" % len(seq), mate[0], mate[1], mate[2], seq,
            "I" * len(seq), "RG:Z:rg1"] + list(tags)


@need(SAMTOOLS, "samtools")
@need(pysam, "pysam")
class HybridStage2Modes(ScratchTestCase):
    scratch_prefix = "hybrid_stage2_modes_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rnd = random.Random(104)
        cls.refseq = {"chr1": "".join(rnd.choice("ACGT") for _ in range(6000)),
                      "chr2": "".join(rnd.choice("ACGT") for _ in range(4000))}
        # chr2 [600, 700) is the reverse complement of chr1 [1400, 1500).
        c2 = cls.refseq["chr2"]
        cls.refseq["chr2"] = c2[:600] + revcomp(cls.refseq["chr1"][1400:1500]) + c2[700:]
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        write_fasta(cls.ref, list(cls.refseq.items()))

    def drive(self, bam, algo_args, driver_args=("-t", "2"), ok=True):
        d = self.path("run%d" % len(os.listdir(self.tmp)))
        os.makedirs(d)
        rc, err = run(DRIVER, list(driver_args) + ["-r", self.ref, "-i", bam, "--algo", "HybridStage2"] + algo_args,
                      cwd=d)
        if ok:
            self.assertEqual(rc, 0, err)
        return rc, err, d

    # ---------------------------------------------------------------- mode 4

    def depth_input(self):
        rnd = random.Random(4)
        ref = self.refseq
        recs = []

        def short(name, contig, pos, n, mapq):
            recs.append(read(name, 0, contig, pos, ref[contig][pos:pos + n], mapq=mapq))

        recs.append(read("long1", 0, "chr1", 0, ref["chr1"][0:1300]))
        recs.append(read("long2", 0, "chr2", 100, ref["chr2"][100:1100]))
        recs.append(read("long0", 0, "chr1", 3000, ref["chr1"][3000:3400], mapq=0))  # MAPQ 0 long read
        for i in range(5):  # loci 10, 11, 12: five MAPQ-0 reads of three bases
            short("q%d" % i, "chr1", 10, 3, 0)
        for i in range(10):  # 5 of 10 low: qualifies
            short("a%d" % i, "chr1", 300, 50, 0 if i < 5 else 60)
        for i in range(60):  # 5 of 60 low: does not
            short("b%d" % i, "chr1", 600, 50, 0 if i < 5 else 60)
        for i in range(8):  # a MAPQ-0 long read only: does not
            short("c%d" % i, "chr1", 3100, 50, 0)
        for i in range(40):  # scattered on chr2 with a long read
            short("d%d" % i, "chr2", rnd.randrange(150, 1000), rnd.randrange(30, 150), rnd.choice((0, 3, 9, 10, 60)))
        return write_bam(self.tmp, "depth", ref, recs)

    def test_mode4_depth_ranges(self):
        bam = self.depth_input()
        want = depth_ranges(bam, {k: len(v) for k, v in self.refseq.items()})
        self.assertEqual(want[:2], ["chr1\t11\t13", "chr1\t301\t350"])
        for driver in (("-t", "1"), ("-t", "4", "--traverse_param", "500"), ("-t", "2", "--traverse_param", "37")):
            with self.subTest(driver=driver):
                _, _, d = self.drive(bam, ["--mode", "4", "--all_bed", "r.bed"], driver)
                with open(os.path.join(d, "r.bed")) as f:
                    self.assertEqual(f.read().splitlines(), want)
        # Ranges of an interval list on chr2 only are named after chr2.
        _, _, d = self.drive(bam, ["--mode", "4", "--all_bed", "r.bed"], ("-t", "2", "--interval", "chr2:1-3000"))
        with open(os.path.join(d, "r.bed")) as f:
            self.assertEqual(f.read().splitlines(), [l for l in want if l.startswith("chr2\t")])

    # ---------------------------------------------------------------- mode 5

    def reorg_input(self, extra=()):
        ref = self.refseq
        s1 = ref["chr2"][100:180]
        s2 = ref["chr2"][1000:1040] + "TTT" + ref["chr2"][1040:1080]
        s3 = ref["chr1"][2000:2060]
        recs = [
            read("alt_fwd", 0, "chr1", 500, s1, tags=["ZH:Z:A500_580_H0", "XT:Z:ALT_HAP", "ZT:Z:chr2,100,80M"]),
            # Stored reverse: its forward form belongs at chr2:1000 with an insertion.
            read("alt_rev", 16, "chr1", 900, revcomp(s2), tags=["XT:Z:ALT_HAP", "ZT:Z:chr2,1000,40M3I40M"]),
            read("alt_none", 0, "chr1", 1200, s3, tags=["XT:Z:ALT_HAP", "ZT:Z:NO_COOR"]),
            read("alt_same", 0, "chr1", 2000, s3, tags=["XT:Z:ALT_HAP", "ZT:Z:chr1,2000,60M"]),
        ] + list(extra)
        return write_bam(self.tmp, "reorg%d" % len(extra), ref, recs)

    def test_mode5_reorganises(self):
        bam = self.reorg_input()
        for driver in (("-t", "1"), ("-t", "3", "--traverse_param", "300")):
            with self.subTest(driver=driver):
                _, err, d = self.drive(bam, ["--mode", "5", "--reorg_bam", "reorg.bam"], driver)
                out = os.path.join(d, "reorg.bam")
                self.assertEqual(sorted(os.listdir(d)), ["reorg.bam"], "no index beside an unsorted file")
                self.assertIn("1 NO_COOR records skipped", err)
                subprocess.run([SAMTOOLS, "quickcheck", out], check=True)
                with pysam.AlignmentFile(out) as f:
                    self.assertEqual(f.header["HD"]["SO"], "unsorted")
                    recs = {r.query_name: r for r in f}
                self.assertEqual(sorted(recs), ["alt_fwd", "alt_rev", "alt_same"])
                with pysam.AlignmentFile(bam) as f:
                    src = {r.query_name: r for r in f}
                for name, r in recs.items():
                    contig, start, cigar = src[name].get_tag("ZT").split(",")
                    self.assertEqual((r.reference_name, r.reference_start, r.cigarstring), (contig, int(start), cigar))
                    self.assertEqual(r.get_tag("XT"), "REORG_ALT_HAP")
                    self.assertFalse(r.is_reverse)
                    s = src[name]
                    self.assertTrue(r.get_tag("XR").startswith("chr1,%d,%s," % (s.reference_start + 1,
                                                                                "-" if s.is_reverse else "+")))
                    want = revcomp(s.query_sequence) if s.is_reverse else s.query_sequence
                    self.assertEqual(r.query_sequence, want)
                    for q, p in r.get_aligned_pairs(matches_only=True):
                        self.assertEqual(r.query_sequence[q], self.refseq[contig][p], name)

    def test_mode5_errors_name_the_record(self):
        for extra, words in (
                ([read("plain", 0, "chr1", 3000, "ACGT" * 10)], ["plain", "ALT_HAP"]),
                ([read("bad_zt", 0, "chr1", 3000, "ACGT" * 10, tags=["XT:Z:ALT_HAP", "ZT:Z:chr2,100"])],
                 ["bad_zt", "ZT"]),
                ([read("bad_contig", 0, "chr1", 3000, "ACGT" * 10, tags=["XT:Z:ALT_HAP", "ZT:Z:chr9,100,40M"])],
                 ["bad_contig", "chr9"]),
                ([read("bad_len", 0, "chr1", 3000, "ACGT" * 10, tags=["XT:Z:ALT_HAP", "ZT:Z:chr2,100,30M"])],
                 ["bad_len", "ZT"])):
            with self.subTest(record=extra[0][0]):
                bam = self.reorg_input(extra)
                rc, err, d = self.drive(bam, ["--mode", "5", "--reorg_bam", "reorg.bam"], ok=False)
                self.assertNotEqual(rc, 0)
                for w in words:
                    self.assertIn(w, err)
                self.assertEqual(os.listdir(d), [])

    # ---------------------------------------------------------------- mode 6

    def check_input(self, extra=()):
        c1 = self.refseq["chr1"]
        hap = c1[1000:1500] + ("A" if c1[1500] != "A" else "C") + c1[1501:2000]
        mism = hap[200:250] + ("G" if hap[250] != "G" else "T") + hap[251:300]
        clipped_bad = "AAAAA" + hap[305:390] + "CCCCC"
        recs = [
            read("HAP_chr1:1000-2000_0", 0, "chr1", 1000, hap, tags=["XT:Z:TO_HAP"]),
            read("ALT1", 0, "chr1", 1050, hap[50:350], tags=["XT:Z:REORG_ALT_HAP", "XR:Z:chr2,251,+,300M,0,0;"]),
            read("pairA", 0x41, "chr1", 1100, hap[100:200], tags=["XR:Z:chr2,301,+,100M,60,0;"],
                 mate=("=", 1401, 400)),
            read("pairA", 0x81, "chr1", 1400, hap[400:500], tags=["XR:Z:chr2,601,-,100M,60,0;"],
                 mate=("=", 1101, -400)),
            read("mism", 0, "chr1", 1200, mism, tags=["XR:Z:chr2,2001,+,100M,60,0;"]),
            read("clipok", 0, "chr1", 1300, hap[295:395], cigar="5S90M5S", tags=["XR:Z:chr2,3001,+,100M,60,0;"]),
            read("clipbad", 0, "chr1", 1305, clipped_bad, cigar="5S85M5S",
                 tags=["XR:Z:chr2,3201,+,95M,60,0;"]),
            read("outside", 0, "chr1", 2500, c1[2500:2600], tags=["XR:Z:chr2,3501,+,100M,60,0;"]),
            read("lowmq", 0, "chr1", 1150, hap[150:250], mapq=20, tags=["XR:Z:chr2,101,+,100M,60,0;"]),
            read("notmoved", 0, "chr1", 1160, hap[160:260]),
        ] + list(extra)
        return write_bam(self.tmp, "check%d" % len(extra), self.refseq, recs)

    def test_mode6_classes(self):
        bam = self.check_input()
        for driver in (("-t", "1"), ("-t", "3", "--traverse_param", "200")):
            with self.subTest(driver=driver):
                _, err, _ = self.drive(bam, ["--mode", "6", "--min_mapq_eval", "30"], driver)
                lines = [l for l in err.splitlines() if l.startswith("Check ")]
                pairs = [l for l in lines if l.startswith("Check Readpair ")]
                self.assertEqual(pairs, ["Check Readpair pairA /1 MQ 60 chr2:302-401=>chr1:1100-1200 MATCHED ALT1:0 "
                                         "/2 MQ 60 chr2:602-701=>chr1:1400-1500 NOT_MATCH_FROM chr2 600 100M NM 0"])
                unpaired = lines[len(pairs):]
                self.assertEqual(lines[:len(pairs)], pairs, "unpaired reads come last")
                self.assertEqual([l.split()[3] for l in unpaired], ["clipbad", "clipok", "mism", "outside"])
                text = {l.split()[3]: l for l in unpaired}
                self.assertTrue(text["mism"].endswith(
                    "=>chr1:1200-1300 NOT_MATCH_HAP HAP_chr1:1000-2000_0 OFF 200 100M NM 1"), text["mism"])
                self.assertIn(" NOT_MATCH_FROM ", text["clipok"])
                self.assertIn(" NOT_MATCH_HAP HAP_chr1:1000-2000_0 OFF ", text["clipbad"])
                self.assertTrue(text["outside"].endswith("=>chr1:2500-2600 NOT_IN_REGION "), text["outside"])

    def test_mode6_unknown_type(self):
        bam = self.check_input([read("odd", 0, "chr1", 1700, "ACGT" * 10, tags=["XT:Z:SOMETHING"])])
        rc, err, _ = self.drive(bam, ["--mode", "6"], ok=False)
        self.assertNotEqual(rc, 0)
        self.assertIn("ERROR: unknown type SOMETHING for read odd at chr1:1700-1740", err)


if __name__ == "__main__":
    unittest.main()
