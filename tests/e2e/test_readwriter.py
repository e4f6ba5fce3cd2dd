"""The ReadWriter algo end to end: the written BAM and its index against
samtools on the same input (whole genome, intervals, flag and mapping-quality
filters), identical bytes whatever the thread count and shard size, the
program record with the recorded command line, and the option errors."""
import os
import subprocess
import unittest
import zlib

from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, clean_env, need, samtools

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")

# Region queries through the output's index: contig ends, a single base, and
# stretches that cut through reads.
REGIONS = ["chr1", "chr1:1-1", "chr1:16380-16390", "chr1:19990-20000", "chr2:100-5000",
           "chr2:14990-15000", "chr3", "chr3:13000-13502", "chr3:8000-8001"]

# Intervals with gaps shorter than a read (reads that start in a gap belong to
# the next interval), touching intervals, a one-base gap, contig ends.
BED = ("chr1\t0\t150\n"
       "chr1\t100\t2000\n"
       "chr1\t2100\t2300\n"
       "chr1\t2300\t2400\n"
       "chr1\t3000\t3500\n"
       "chr1\t3501\t4000\n"
       "chr1\t19900\t20000\n"
       "chr2\t5000\t9000\n"
       "chr2\t9020\t9021\n"
       "chr3\t0\t13502\n")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def bgzf_body(path):
    """The raw BGZF bytes after the blocks holding the BAM header, and the
    header's decompressed length. The header differs between runs (its
    program record holds the command line); the blocks after it must not."""
    data = read_bytes(path)
    pos = 0
    plain = b""
    header_len = None
    while pos < len(data):
        assert data[pos:pos + 4] == b"\x1f\x8b\x08\x04", "not a BGZF block at %d" % pos
        xlen = int.from_bytes(data[pos + 10:pos + 12], "little")
        bsize = int.from_bytes(data[pos + 16:pos + 18], "little") + 1
        assert data[pos + 12:pos + 14] == b"BC" and xlen == 6
        plain += zlib.decompress(data[pos + 18:pos + bsize - 8], -15)
        pos += bsize
        if header_len is None and len(plain) >= 12:
            l_text = int.from_bytes(plain[4:8], "little")
            if len(plain) >= 12 + l_text:
                n_ref = int.from_bytes(plain[8 + l_text:12 + l_text], "little")
                off = 12 + l_text
                for _ in range(n_ref):
                    if len(plain) < off + 4:
                        break
                    off += 4 + int.from_bytes(plain[off:off + 4], "little") + 4
                else:
                    header_len = off
        if header_len is not None and len(plain) >= header_len:
            # The header is flushed on its own: records start a new block.
            assert len(plain) == header_len, "records share the header's block in " + path
            return data[pos:], header_len
    raise AssertionError("no complete header in " + path)


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
class ReadWriter(ScratchTestCase):
    scratch_prefix = "readwriter_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bed = os.path.join(cls.tmp, "regions.bed")
        with open(cls.bed, "w") as f:
            f.write(BED)
        # The sample with mapping qualities spread over 0..255, for the
        # mapping-quality filters (the sample itself has only 0 and 60).
        sam = samtools("view", "-h", "--no-PG", BAM).decode().split("\n")
        out = []
        for i, line in enumerate(sam):
            if line and not line.startswith("@"):
                cols = line.split("\t")
                cols[4] = str(zlib.crc32(cols[0].encode() + cols[1].encode()) % 256)
                line = "\t".join(cols)
            out.append(line)
        cls.mq_sam = os.path.join(cls.tmp, "mq.sam")
        with open(cls.mq_sam, "w") as f:
            f.write("\n".join(out))
        cls.mq_bam = os.path.join(cls.tmp, "mq.bam")
        samtools("view", "-b", "--no-PG", "-o", cls.mq_bam, cls.mq_sam)
        samtools("index", cls.mq_bam)

    def run_driver(self, out, driver_args, algo_args=(), inp=BAM, threads=4):
        args = [DRIVER, "-r", REF, "-t", str(threads)]
        if inp:
            args += ["-i", inp]
        args += list(driver_args) + ["--algo", "ReadWriter"] + list(algo_args)
        if out is not None:
            args.append(out)
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(),
                              cwd=self.tmp, timeout=300)

    def write_ok(self, name, driver_args=(), algo_args=(), inp=BAM, threads=4):
        out = os.path.join(self.tmp, name)
        p = self.run_driver(out, driver_args, algo_args, inp, threads)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", "-v", out]).returncode, 0)
        self.assertTrue(os.path.exists(out + ".bai"))
        return out, p

    def assert_same_body(self, a, b):
        self.assertTrue(bgzf_body(a)[0] == bgzf_body(b)[0], a + " differs from " + b)

    def test_whole_genome_equals_input_for_any_threads_and_shards(self):
        # Per shard size: 1 and 8 threads give the same compressed records
        # (blocks end with each shard's fragment, so a shard size has its own
        # block layout; the header holds the command line).
        outs = []
        for shards in [[], ["--traverse_param", "1000/100"], ["--traverse_param", "777/50"],
                       ["--traverse_param", "50000/5000"]]:
            with self.subTest(traverse=shards):
                same = []
                for threads in (1, 8, 3):
                    out, p = self.write_ok("wg_%d_%d.bam" % (len(outs), threads), shards, threads=threads)
                    self.assertIn("output file size: %d\n" % os.path.getsize(out), p.stderr.decode())
                    same.append(out)
                for out in same[1:]:
                    self.assert_same_body(same[0], out)
                outs.append(same[0])
        for out in outs[1:]:
            self.assertEqual(samtools("view", out), samtools("view", outs[0]), out)
        # Every record once, in input order, the unplaced reads at the end.
        self.assertEqual(samtools("view", outs[0]), samtools("view", BAM))
        self.assertEqual(samtools("view", "-c", outs[0], "*"), b"80\n")
        for region in REGIONS:
            with self.subTest(region=region):
                self.assertEqual(samtools("view", outs[0], region), samtools("view", BAM, region), region)
        self.assertEqual(samtools("idxstats", outs[0]), samtools("idxstats", BAM))

    def test_intervals_match_samtools_region_selection(self):
        expected = samtools("view", "-M", "-L", self.bed, BAM)
        self.assertGreater(len(expected), 0)
        for k, shards in enumerate([[], ["--traverse_param", "300/70"], ["--traverse_param", "5000/1000"]]):
            with self.subTest(traverse=shards):
                same = []
                for threads in (1, 8):
                    out, _ = self.write_ok("iv_%d_%d.bam" % (k, threads), ["--interval", self.bed] + shards,
                                           threads=threads)
                    self.assertEqual(samtools("view", out), expected, out)
                    same.append(out)
                self.assert_same_body(same[0], same[1])
        # Unplaced reads are written when NO_COOR is one of the intervals.
        out, _ = self.write_ok("iv_nocoor.bam", ["--interval", "chr2:2001-2600,NO_COOR"], threads=8)
        self.assertEqual(samtools("view", out), samtools("view", "-M", BAM, "chr2:2001-2600") + samtools("view", BAM, "*"))
        written = set(samtools("view", out).split(b"\n"))
        for region in ["chr2:2001-2600", "chr2:2300-2301", "chr2:1900-2000", "chr2:2590-2700"]:
            with self.subTest(region=region):
                want = [l for l in samtools("view", BAM, region).split(b"\n") if l and l in written]
                self.assertEqual(samtools("view", out, region), b"".join(l + b"\n" for l in want), region)

    def test_flag_filters_match_samtools(self):
        cases = [
            (["0x10:0"], ["-F", "0x10"]),
            (["0x40:0x40"], ["-f", "0x40"]),
            (["12:0"], ["-F", "12"]),
            (["0x2:0x2", "0x10:0x10"], ["-f", "0x12"]),
            (["READ2+REVERSE:READ2"], ["-f", "0x80", "-F", "0x10"]),
            (["0x4:0x4"], ["-f", "0x4"]),
        ]
        for i, (filters, sam_args) in enumerate(cases):
            with self.subTest(filters=filters):
                algo_args = []
                for f in filters:
                    algo_args += ["--output_flag_filter", f]
                out, _ = self.write_ok("flag_%d.bam" % i, algo_args=algo_args, threads=8)
                expected = samtools("view", *sam_args, BAM)
                self.assertEqual(samtools("view", out), expected, filters)
                if expected:
                    first = expected.split(b"\t")[2].decode()
                    self.assertEqual(samtools("view", out, first), samtools("view", *sam_args, BAM, first), filters)

    def test_mapq_filters_match_samtools(self):
        cases = [
            (["--output_mapq_filter", "min_map_qual=30"], ["-q", "30"]),
            (["--output_mapq_filter", "max_map_qual=40"], ["-e", "mapq<=40"]),
            (["--output_mapq_filter", "min_map_qual=0x0a,max_map_qual=200"], ["-q", "10", "-e", "mapq<=200"]),
            (["--output_mapq_filter", "min_map_qual=255"], ["-q", "255"]),
            (["--output_mapq_filter", "min_map_qual=100", "--output_flag_filter", "0x10:0"], ["-q", "100", "-F", "0x10"]),
        ]
        for i, (algo_args, sam_args) in enumerate(cases):
            with self.subTest(algo_args=algo_args):
                out, _ = self.write_ok("mq_%d.bam" % i, algo_args=algo_args, inp=self.mq_bam, threads=8)
                self.assertEqual(samtools("view", out), samtools("view", *sam_args, self.mq_bam), algo_args)

    def test_two_inputs_merge_in_coordinate_order(self):
        # The sample split by read name into two inputs.
        sam = samtools("view", "-h", "--no-PG", BAM).decode().split("\n")
        parts = {0: [], 1: []}
        for line in sam:
            if not line:
                continue
            if line.startswith("@"):
                parts[0].append(line)
                parts[1].append(line)
            else:
                parts[zlib.crc32(line.split("\t")[0].encode()) % 2].append(line)
        inputs = []
        for k, lines in parts.items():
            path = os.path.join(self.tmp, "half%d" % k)
            with open(path + ".sam", "w") as f:
                f.write("\n".join(lines) + "\n")
            samtools("view", "-b", "--no-PG", "-o", path + ".bam", path + ".sam")
            samtools("index", path + ".bam")
            inputs.append(path + ".bam")
        out = os.path.join(self.tmp, "two_inputs.bam")
        p = subprocess.run([DRIVER, "-r", REF, "-t", "8", "-i", inputs[0], "-i", inputs[1], "--traverse_param",
                            "3000/500", "--algo", "ReadWriter", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=clean_env(), timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        got = samtools("view", out).decode().split("\n")[:-1]
        self.assertEqual(sorted(got), sorted(samtools("view", BAM).decode().split("\n")[:-1]))
        order = {"chr1": 0, "chr2": 1, "chr3": 2, "*": 3}
        keys = [(order[l.split("\t")[2]], int(l.split("\t")[3])) for l in got]
        self.assertEqual(keys, sorted(keys))
        for region in REGIONS:
            with self.subTest(region=region):
                self.assertEqual(sorted(samtools("view", out, region).split(b"\n")),
                                 sorted(samtools("view", BAM, region).split(b"\n")), region)

    def pg_lines(self, path):
        return [l for l in samtools("view", "-H", "--no-PG", path).decode().split("\n") if l.startswith("@PG")]

    def test_program_record_and_compression(self):
        out, p = self.write_ok("pg.bam", algo_args=["--bam_compression", "1"], threads=2)
        cmdline = " ".join([DRIVER, "-r", REF, "-t", "2", "-i", BAM])
        ours = [l for l in self.pg_lines(out) if "\tID:quorvane-ReadWriter" in l]
        self.assertEqual(len(ours), 1)
        fields = dict(f.split(":", 1) for f in ours[0].split("\t")[1:])
        self.assertEqual(fields["PN"], "quorvane-ReadWriter")
        self.assertEqual(fields["PP"], "bwa")
        self.assertEqual(fields["CL"], cmdline + " --algo ReadWriter --bam_compression 1 " + out)
        self.assertIn("cmdline: " + cmdline + " --algo ReadWriter --bam_compression 1 " + out, p.stderr.decode())
        # The input's own program records stay, the chain ends in ours.
        self.assertTrue(any("\tID:bwa\t" in l for l in self.pg_lines(out)))

        fast, _ = self.write_ok("level0.bam", algo_args=["--bam_compression", "0"], threads=2)
        best, _ = self.write_ok("level9.bam", algo_args=["--bam_compression", "9"], threads=2)
        self.assertGreater(os.path.getsize(fast), 2 * os.path.getsize(best))
        self.assertEqual(samtools("view", fast), samtools("view", best))
        self.assertEqual(samtools("view", best), samtools("view", BAM))

    def test_sharded_run_records_shared_command_line(self):
        out, _ = self.write_ok("sharded.bam", ["--shard", "chr2:1-15000", "--shard", "chr3"], threads=4)
        cmdline = " ".join([DRIVER, "-r", REF, "-t", "4", "-i", BAM])
        ours = [l for l in self.pg_lines(out) if "\tID:quorvane-ReadWriter" in l]
        fields = dict(f.split(":", 1) for f in ours[0].split("\t")[1:])
        # The last --shard and its range leave the blank before them behind.
        self.assertEqual(fields["CL"], cmdline + "  --algo ReadWriter QUORVANE_SHARDED_BAM_OUTPUT")
        self.assertEqual(samtools("view", out), samtools("view", BAM, "chr2") + samtools("view", BAM, "chr3"))
        # Partial runs that cut a contig write each read once, and record the
        # same command line.
        parts = []
        for rng in ["chr1:1-5000", "chr1:5001-20000"]:
            part, _ = self.write_ok("part_%s.bam" % rng.split(":")[1], ["--shard", rng, "--traverse_param", "700/90"])
            parts.append(part)
        self.assertEqual(samtools("view", parts[0]) + samtools("view", parts[1]), samtools("view", BAM, "chr1"))
        self.assertEqual([l for l in self.pg_lines(parts[0]) if "quorvane" in l],
                         [l for l in self.pg_lines(parts[1]) if "quorvane" in l])

    def test_output_names(self):
        # Only a name ending exactly in ".cram" asks for CRAM.
        for name in ["upper.CRAM", "x.cram.bam"]:
            with self.subTest(name=name):
                out, _ = self.write_ok(name, ["--interval", "chr1:1-500"])
                with open(out, "rb") as f:
                    self.assertEqual(zlib.decompress(f.read(), 31)[:4], b"BAM\x01")
                self.assertEqual(samtools("view", out), samtools("view", "-M", BAM, "chr1:1-500"))

    def test_option_errors(self):
        bad_flag = 'output_flag_filter: Invalid value 0x2. Should be "mask:v1[,v2,v3]"\n'
        cases = [
            (["--bogus", "1", "o.bam"], ["ReadWriter: unknown option\n"]),
            (["o.bam", "--bam_compression"], ["ReadWriter: unknown option\n"]),
            ([], ["ReadWriter: missing output file\n"]),
            (["a.bam", "b.bam"], ["ReadWriter: extra argument after output\n"]),
            (["--output_flag_filter", "0x2", "o.bam"], [bad_flag + "Error: ReadWriter: invalid output_flag_filter 0x2\n"]),
            (["--output_flag_filter", "4:5", "o.bam"],
             ["output_flag_filter: Invalid value 5, having bits not included mask\n"
              "Error: ReadWriter: invalid output_flag_filter 4:5\n"]),
            (["--output_mapq_filter", "min_map_qual=256", "o.bam"],
             ["ReadWriter: --output_mapq_filter key min_map_qual value 256 is not in [0, 255]\n"]),
            (["--output_mapq_filter", "min_mapqual=20", "o.bam"],
             ["ReadWriter: --output_mapq_filter key min_mapqual is unknown, expected one of min_map_qual, "
              "max_map_qual\n"]),
            (["--output_mapq_filter", "min_map_qual=30,max_map_qual=20", "o.bam"],
             ["output_mapq_filter: min_map_qual 30 is larger than max_map_qual 20\n"
              "Error: ReadWriter: invalid output_mapq_filter min_map_qual=30,max_map_qual=20\n"]),
            (["--output_format", "sam", "o.bam"], ["ReadWriter: --output_format value sam is not one of bam, cram\n"]),
            (["--cram_write_options", "bogus=1", "o.cram"], ["cram_write_options: Unknown option keys: bogus\n"]),
            (["--cram_write_options", "compressor=rans+zstd", "o.cram"],
             ["cram_write_options: Invalid compressor value zstd\n"]),
            (["-"], ['ReadWriter: Don\'t support using "-" as output file name\n']),
            (["/nonexistent-dir/o.bam"], ["Failed to open file /nonexistent-dir/o.bam, No such file or directory\n"]),
        ]
        for algo_args, texts in cases:
            with self.subTest(algo_args=algo_args):
                p = self.run_driver(None, [], algo_args)
                err = p.stderr.decode(errors="replace")
                self.assertNotEqual(p.returncode, 0, algo_args)
                for t in texts:
                    self.assertIn(t, err, algo_args)
                self.assertNotIn("Backtrace", err)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "o.bam")))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "o.cram")))
        p = self.run_driver("o.bam", [], [], inp=None)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("Error: ReadWriter: Missing bam input\n", p.stderr.decode())


if __name__ == "__main__":
    unittest.main()
