"""Read filters through the real driver: --read_filter specifications keep
the same reads samtools selects with -f/-F/-q/-e on a varied copy of the
sample (counted by the hidden StageTrace algo's read view), down-sampling
ratios partition the reads by template, bad specifications end the run with
their messages, and the help topics print the filters' texts."""
import os
import subprocess
import unittest
import zlib

from e2e_util import DRIVER, SAMTOOLS, TESTALGOS_OR_BUILT as TESTALGOS, TESTDATA, ScratchTestCase, \
    assert_filter_refused, need, run, samtools_count, sort_and_index


@need(DRIVER, "the driver (QV_DRIVER)")
@need(TESTDATA, "the test data (QV_TESTDATA)")
@need(os.path.exists(TESTALGOS), "the driver with test algos")
@need(SAMTOOLS, "samtools")
class ReadFilters(ScratchTestCase):
    scratch_prefix = "read_filters_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam = os.path.join(cls.tmp, "varied.bam")
        # The sample with varied MAPQ, duplicate and QC-fail flags, lengths
        # and a second read group, so that every filter keeps only a part.
        sam = subprocess.run(["samtools", "view", "-h", os.path.join(TESTDATA, "sample.bam")],
                             stdout=subprocess.PIPE, check=True).stdout.decode()
        lines = []
        for i, line in enumerate(sam.splitlines()):
            if line.startswith("@"):
                lines.append(line)
                if line.startswith("@RG"):
                    lines.append(line.replace("ID:rg1", "ID:rg2"))
                continue
            f = line.split("\t")
            h = zlib.crc32(f[0].encode())
            flag = int(f[1])
            if not flag & 4:
                f[4] = str(h % 61)
            if i % 7 == 0:
                flag |= 0x400
            if i % 11 == 0:
                flag |= 0x200
            f[1] = str(flag)
            if i % 5 == 0 and f[5] != "*" and "H" not in f[5] and "S" not in f[5]:
                # Soft-clip the first 12 bases of some reads.
                n = int(f[5][:-1]) if f[5][:-1].isdigit() and f[5].endswith("M") else None
                if n and n > 12:
                    f[5] = "12S%dM" % (n - 12)
                    f[3] = str(int(f[3]) + 12)
            elif i % 13 == 0 and f[5] == "100M":
                # Hard-clip the last 30 bases of others.
                f[5] = "70M30H"
                f[9] = f[9][:70]
                f[10] = f[10][:70]
            f = [t for t in f if not t.startswith("RG:Z:")]
            f.append("RG:Z:" + ("rg2" if h % 3 == 0 else "rg1"))
            lines.append("\t".join(f))
        sam_path = os.path.join(cls.tmp, "varied.sam")
        with open(sam_path, "w") as out:
            out.write("\n".join(lines) + "\n")
        sort_and_index(sam_path, cls.bam)
        cls.total = samtools_count(cls.bam, [])

    def kept(self, specs, threads=2):
        out = os.path.join(self.tmp, "trace.txt")
        args = ["-i", self.bam, "-t", str(threads)]
        for s in specs:
            args += ["--read_filter", s]
        rc, err = run(TESTALGOS, args + ["--algo", "StageTrace", "--count_reads", "--no_coor", out])
        self.assertEqual(rc, 0, err)
        total = 0
        with open(out) as f:
            for line in f:
                if line.startswith("merge "):
                    total += int(line.rsplit("reads=", 1)[1])
        return total

    def test_filters_keep_what_samtools_keeps(self):
        cases = [
            (["ReadFlagFilter,0x2:0x2"], ["-f", "2"]),
            (["ReadFlagFilter,12:0"], ["-F", "12"]),
            (["ReadFlagFilter,proper_pair+read1:0x42"], ["-f", "0x42"]),
            (["AlgoFlagFilterModifier,drop=DUP+QCFAIL"], ["-F", "0x600"]),
            (["AlgoFlagFilterModifier,drop=all,pass=dup"], ["-f", "0x400"]),
            (["MapQualFilter,min_map_qual=30"], ["-q", "30"]),
            (["MapQualFilter,min_map_qual=10,max_map_qual=40"], ["-e", "mapq>=10 && mapq<=40"]),
            (["MapQualFilter", "ReadFlagFilter,0x400:0"], ["-F", "0x400"]),
            (["ReadTagFilter,RG:Z:rg2"], ["-e", '[RG]=="rg2"']),
            (["ReadTagFilter,-RG:Z:rg2"], ["-e", '!([RG]=="rg2")']),
            (["OverclippingFilter,min_align_len=140,count_both_ends=false"],
             ["-e", "!(sclen>0 && qlen-sclen<140)"]),
            (["ReadLengthFilter,min_read_len=80"], ["-e", "length(seq)>=80"]),
            (["ReadLengthFilter,max_read_len=70"], ["-e", "length(seq)<=70"]),
        ]
        for specs, sam_args in cases:
            with self.subTest(specs=specs):
                want = samtools_count(self.bam, sam_args)
                self.assertGreater(want, 0, specs)
                self.assertLess(want, self.total, specs)
                self.assertEqual(self.kept(specs), want, specs)

    def test_down_sampling_partitions_templates(self):
        parts = [self.kept(["DownSampleFilter,ratio=%d-%d/3,seed=5" % (k, k)]) for k in (1, 2, 3)]
        self.assertEqual(sum(parts), self.total)
        for p in parts:
            self.assertGreater(p, self.total // 5)
            self.assertEqual(p % 2, 0)  # every pair kept or dropped whole
        self.assertEqual(self.kept(["DownSampleFilter,ratio=1-1/3,seed=5"], threads=1), parts[0])
        self.assertEqual(self.kept(["DownSampleFilter,ratio=1/1"]), self.total)
        self.assertEqual(self.kept(["SimplifyCigarTransform"]), self.total)  # a transform drops nothing
        # Sampling restricted to rg2 keeps every rg1 read.
        rg1 = samtools_count(self.bam, ["-e", '[RG]=="rg1"'])
        half = self.kept(["DownSampleFilter,ratio=1/2,rgid=rg2"])
        self.assertGreater(half, rg1)
        self.assertLess(half, self.total)

    def test_bad_specifications_end_the_run(self):
        cases = [
            ("mapqualfilter", ["Unknown ReadFilter mapqualfilter\n"]),
            # A refusal of the filter's own: the parameter and why, as an error.
            ("MapQualFilter,min_map_qual=abc", ["Error: MapQualFilter: Invalid min_map_qual value abc\n"]),
            # Outside the filter's table: the filter, parameter, value and range.
            ("MapQualFilter,min_map_qual=256",
             ["Error: read filter MapQualFilter parameter min_map_qual value 256 is not in [0, 255]\n"]),
            ("MapQualFilter,min_map_qual=-5",
             ["Error: read filter MapQualFilter parameter min_map_qual value -5 is not in [0, 255]\n"]),
            ("MapQualFilter,min_mapq=5",
             ["Error: read filter MapQualFilter parameter min_mapq is unknown, expected one of min_map_qual, "
              "max_map_qual\n"]),
            ("MapQualFilter,min_map_qual=60,max_map_qual=6",
             ["Error: MapQualFilter: min_map_qual 60 is larger than max_map_qual 6\n"]),
            ("ReadFlagFilter,0x2", ['ReadFlagFilter: Invalid value 0x2. Should be "mask:v1[,v2,v3]"\n']),
            ("OverclippingFilter,min_align_len=3x", ["Error: OverclippingFilter: Invalid min_align_len value 3x\n"]),
            ("DownSampleFilter,ratio=1/2,seed=", ["Error: DownSampleFilter: Invalid seed value \n"]),
            ("GoodCigarReadFilter,x=1", []),
            ("SimplifyCigarTransform,x=1", ["Error: read filter SimplifyCigarTransform takes no parameters, given x=1\n"]),
        ]
        for spec, messages in cases:
            with self.subTest(spec=spec):
                rc, err = run(DRIVER, ["-i", self.bam, "--read_filter", spec, "--algo", "ReadWriter",
                                       os.path.join(self.tmp, "never.bam")])
                assert_filter_refused(self, rc, err, spec, messages)

    def test_help_topics(self):
        rc, err = run(DRIVER, ["--help", "read_filter"])
        self.assertEqual(rc, 0, err)
        listed = err.split("\nAvailable read filters:\n", 1)[1].split("\n\n", 1)[0].split("\n")
        self.assertIn("  OverclippingFilter", listed)
        self.assertIn("  SimplifyCigarTransform", listed)
        others = err.split("\nOther read filters:\n", 1)[1].split("\n\n", 1)[0].split("\n")
        for hidden in ("MapQualFilter", "ReadFlagFilter", "DownSampleFilter", "AlgoFlagFilterModifier"):
            self.assertNotIn("  " + hidden, listed)
            self.assertIn("  " + hidden, others)
        self.assertIn("  driver --help read_filter read_filter_name\n", err)

        rc, err = run(DRIVER, ["--help", "read_filter", "MapQualFilter"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "MapQualFilter option:\n\n  --read_filter MapQualFilter,min_map_qual=INT,max_map_qual=INT\n\n")
        rc, err = run(DRIVER, ["--help", "read_filter", "MapQualFilter", "NoSuchFilter"])
        self.assertEqual(rc, 1, err)
        self.assertTrue(err.endswith("\nUnknown read filter NoSuchFilter\n"), err)

        rc, err = run(DRIVER, ["--help", "read_filter", "GoodCigarReadFilter"])
        self.assertEqual(rc, 0, err)
        self.assertTrue(err.startswith("GoodCigarReadFilter option:\n\n  --read_filter GoodCigarReadFilter,mask:v1"))
        self.assertIn("\t--read_filter GoodCigarReadFilter,12:0\n\n  BAM flag description:\n", err)

        rc, bits = run(DRIVER, ["--help", "read_flag_bits"])
        self.assertEqual(rc, 0, bits)
        rows = bits.splitlines()
        self.assertEqual(rows[0], "          abbr\tflag\tdescr")
        self.assertEqual(rows[1], "  " + "-" * 68)
        self.assertEqual(rows[3], "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner")
        self.assertEqual(rows[13], "  SUPPLEMENTARY\t0x800\tsupplementary alignment")
        self.assertTrue(err.endswith(bits))  # the flag filters' help ends with the same table


if __name__ == "__main__":
    unittest.main()
