"""CRAM output of ReadWriter, judged by samtools: every record of the input
comes back over a table of writer settings, the .crai equals samtools
index's, region counts agree through the .crai and through the .bai, and the
bytes do not depend on the thread count; the option and index-name errors."""
import gzip
import os
import shutil
import subprocess
import unittest

from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, clean_env, need

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
REGIONS = ["chr1", "chr1:1-1", "chr1:14-14", "chr1:1158-1240", "chr1:5000-9000", "chr2:3000-6000",
           "chr2:7777-7777", "chr3:12000-13502", "chr3"]

SETTINGS = [
    "",
    "version=3.1",
    "compressor=gzip,compression_level=0",
    "compression_level=1",
    "compressor=bzip2,compression_level=5",
    "compressor=lzma,compression_level=9",
    "version=3.1,compressor=gzip+bzip2+lzma+rans+tok+fqz+arith,compression_level=9",
    "version=3.1,compressor=tok+fqz+arith,compression_level=1",
    "reads_per_slice=37,slices_per_container=3",
    "reads_per_slice=500,bases_per_container=20000",
    "multi_ref_per_slice=1,reads_per_slice=3000",
    "multi_ref_per_slice=1,reads_per_slice=310,slices_per_container=4",
    "embed_ref=1",
    "no_ref=1",
    "store_md=1,store_nm=1",
]


_RECORDS = {}


def records(path, env):
    """Records as samtools prints them, tags as a set."""
    out = subprocess.run([SAMTOOLS, "view", "--no-PG", "-T", REF, path], stdout=subprocess.PIPE, env=env,
                         check=True).stdout
    # Most files print the very same text: each distinct text is turned into
    # records once (the records are a function of the text alone).
    if out not in _RECORDS:
        _RECORDS[out] = ["\t".join(f[:11] + sorted(f[11:])) for f in (line.split("\t")
                                                                   for line in out.decode().splitlines())]
    return _RECORDS[out]


def crai_lines(path):
    with gzip.open(path, "rt") as f:
        return f.read().splitlines()


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
class CramOutput(ScratchTestCase):
    scratch_prefix = "cram_output_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # samtools never fetches a reference over the network here.
        cls.env = dict(os.environ, REF_PATH=os.path.join(cls.tmp, "no_ref_path"),
                       REF_CACHE=os.path.join(cls.tmp, "no_ref_cache"))
        cls.expected = records(BAM, cls.env)

    def write(self, name, options="", threads=8, extra=(), env_extra=None, expect_ok=True):
        out = self.path(name)
        args = [DRIVER, "-r", REF, "-t", str(threads), "-i", BAM] + list(extra) + ["--algo", "ReadWriter"]
        if options:
            args += ["--cram_write_options", options]
        args.append(out)
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(env_extra),
                           cwd=self.tmp, timeout=300)
        err = p.stderr.decode(errors="replace")
        if expect_ok:
            self.assertEqual(p.returncode, 0, err[-2000:])
        return out, p.returncode, err

    def samtools_crai(self, cram):
        copy = self.path("copy.cram")
        shutil.copyfile(cram, copy)
        subprocess.run([SAMTOOLS, "index", copy], env=self.env, check=True)
        return crai_lines(copy + ".crai")

    def test_records_and_index_over_writer_settings(self):
        for options in SETTINGS:
            with self.subTest(options=options):
                out, _, _ = self.write("s.cram", options)
                self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", "-v", out], env=self.env).returncode, 0)
                self.assertEqual(records(out, self.env), self.expected)
                self.assertEqual(crai_lines(out + ".crai"), self.samtools_crai(out))
                self.assertTrue(os.path.exists(out + ".bai"))
                # Our own reader gives the same records back.
                back = self.path("back.bam")
                p = subprocess.run([DRIVER, "-r", REF, "-i", out, "--algo", "ReadWriter", back],
                                   stderr=subprocess.PIPE, env=clean_env(), timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
                self.assertEqual(records(back, self.env), self.expected)

    def test_md_and_nm_left_out_only_when_rebuilt(self):
        # The same records whether MD and NM are stored or left for the
        # reader to rebuild, and leaving them out makes the file smaller.
        full, _, _ = self.write("full.cram", "store_md=1,store_nm=1")
        lean, _, _ = self.write("lean.cram")
        self.assertEqual(records(full, self.env), records(lean, self.env))
        self.assertLess(os.path.getsize(lean), os.path.getsize(full))

    def test_same_bytes_for_any_threads(self):
        # Containers end with each shard, so each shard size has its own
        # bytes; the thread count never changes them. The header differs by
        # the recorded command line only.
        for shards in [[], ["--traverse_param", "1000/100"], ["--traverse_param", "777/50"]]:
            first = None
            for threads in (1, 3, 8):
                with self.subTest(threads=threads, shards=shards):
                    out, _, _ = self.write("t.cram", "reads_per_slice=200", threads=threads, extra=shards)
                    self.assertEqual(records(out, self.env), self.expected)
                    crai = crai_lines(out + ".crai")
                    self.assertEqual(crai, self.samtools_crai(out))
                    with open(out, "rb") as f:
                        data = f.read()[int(crai[0].split("\t")[3]):]
                    if first is None:
                        first = data
                    else:
                        self.assertEqual(data, first)

    def test_region_counts_through_crai_and_bai(self):
        out, _, _ = self.write("r.cram", "reads_per_slice=100,slices_per_container=2")
        for region in REGIONS:
            with self.subTest(region=region):
                want = subprocess.run([SAMTOOLS, "view", "-c", BAM, region], stdout=subprocess.PIPE,
                                      check=True).stdout
                got = subprocess.run([SAMTOOLS, "view", "-c", "-T", REF, out, region], stdout=subprocess.PIPE,
                                     env=self.env, check=True).stdout
                self.assertEqual(int(got), int(want))
        # Our reader through the .bai alone.
        os.remove(out + ".crai")
        for region in REGIONS:
            with self.subTest(region=region, index="bai"):
                back = self.path("region.bam")
                p = subprocess.run([DRIVER, "-r", REF, "-i", out, "--interval", region, "--algo", "ReadWriter", back],
                                   stderr=subprocess.PIPE, env=clean_env(), timeout=300)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
                want = subprocess.run([SAMTOOLS, "view", "-c", BAM, region], stdout=subprocess.PIPE,
                                      check=True).stdout
                got = subprocess.run([SAMTOOLS, "view", "-c", back], stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(int(got), int(want))

    def test_index_output_format_and_name(self):
        cases = [({"CRAM_INDEX_OUTPUT_FORMAT": "crai"}, "", [".crai"]),
                 ({"CRAM_INDEX_OUTPUT_FORMAT": "BAI"}, "", [".bai"]),
                 ({"CRAM_INDEX_OUTPUT_FORMAT": "None"}, "", []),
                 ({}, "", [".crai", ".bai"]),
                 ({}, "output_index_file=named.crai", ["named.crai"]),
                 ({}, "output_index_file=named.bai", ["named.bai"]),
                 ({}, "output_index_file=", [".crai", ".bai"])]
        for env, options, made in cases:
            with self.subTest(env=env, options=options):
                for f in os.listdir(self.tmp):
                    if "crai" in f or f.endswith(".bai"):
                        os.remove(self.path(f))
                out, _, _ = self.write("i.cram", options, env_extra=env)
                present = sorted(f for f in os.listdir(self.tmp) if "crai" in f or f.endswith(".bai"))
                want = sorted(("i.cram" + m) if m.startswith(".") else m for m in made)
                self.assertEqual(present, want)
                crai = [f for f in present if f.endswith(".crai")]
                if crai:
                    self.assertEqual(crai_lines(self.path(crai[0])), self.samtools_crai(out))

    def test_errors(self):
        cases = [
            ("bogus=1", {}, "cram_write_options: Unknown option keys: bogus"),
            ("compressor=rans+zstd", {}, "cram_write_options: Invalid compressor value zstd"),
            ("version=2.9", {}, "cram_write_options: Invalid version value 2.9"),
            ("reads_per_slice=x", {}, "cram_write_options: Invalid reads_per_slice value x"),
            # whole decimal numbers only: each was once read as its prefix or with a blank
            ("multi_ref_per_slice=1x", {}, "cram_write_options: Invalid multi_ref_per_slice value 1x"),
            ("multi_ref_per_slice=abc", {}, "cram_write_options: Invalid multi_ref_per_slice value abc"),
            ("bases_per_container= 500", {}, "cram_write_options: Invalid bases_per_container value  500"),
            ("reads_per_slice= 300", {}, "cram_write_options: Invalid reads_per_slice value  300"),
            # Named as given, not as the file staged for the run.
            ("output_index_file=x.idx", {}, "Error: Invalid cram index file name x.idx\n"),
            ("", {"CRAM_INDEX_OUTPUT_FORMAT": "csi"}, "Unknown env CRAM_INDEX_OUTPUT_FORMAT val csi"),
        ]
        for options, env, text in cases:
            with self.subTest(options=options, env=env):
                _, rc, err = self.write("e.cram", options, env_extra=env, expect_ok=False)
                self.assertNotEqual(rc, 0)
                self.assertIn(text, err)
                self.assertNotIn("Backtrace", err)
                self.assertFalse(os.path.exists(self.path("e.cram")))


if __name__ == "__main__":
    unittest.main()
