"""Whole-genome BAM writing end to end through the hidden CopyReads algo of the
test build: every shard's reads go to a fragment writer, the merger joins the
fragments with the parallel writer. samtools is the oracle for the file, its
records and its index."""
import glob
import os
import shutil
import subprocess
import unittest

from e2e_util import SAMTOOLS, TESTALGOS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, clean_env, need, samtools

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")

# Regions over both ends of each contig, a contig boundary and the unmapped reads.
REGIONS = ["chr1", "chr1:1-1", "chr1:16380-16390", "chr1:19990-20000", "chr2:100-5000",
           "chr2:14990-15000", "chr3", "chr3:13000-13502", "chr3:8000-8001"]


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
@need(SAMTOOLS, "samtools")
class CopyReads(ScratchTestCase):
    scratch_prefix = "copy_reads_"

    def run_copy(self, out, threads, *algo_args, temp_dir=None):
        args = [TESTALGOS, "-r", REF, "-i", BAM, "-t", str(threads)]
        if temp_dir:
            args += ["--temp_dir", temp_dir]
        args += ["--algo", "CopyReads"] + list(algo_args) + [out]
        return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), timeout=300)

    def copy_ok(self, out, threads, *algo_args, temp_dir=None):
        p = self.run_copy(out, threads, *algo_args, temp_dir=temp_dir)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p

    def test_whole_genome_copy_matches_input_and_index(self):
        outs = {}
        for threads in (1, 8):
            with self.subTest(threads=threads):
                tmp = os.path.join(self.tmp, "tmp%d" % threads)
                os.makedirs(tmp)
                out = os.path.join(self.tmp, "copy%d.bam" % threads)
                self.copy_ok(out, threads, temp_dir=tmp)
                outs[threads] = out
                # The header staging file and every fragment are gone.
                self.assertEqual(glob.glob(os.path.join(tmp, "**", "*"), recursive=True), [])
                self.assertFalse(os.path.exists(out + "_-1"))
        out = outs[1]
        with open(outs[1], "rb") as a, open(outs[8], "rb") as b:
            self.assertTrue(a.read() == b.read(), "output differs between 1 and 8 threads")
        with open(outs[1] + ".bai", "rb") as a, open(outs[8] + ".bai", "rb") as b:
            self.assertTrue(a.read() == b.read(), "index differs between 1 and 8 threads")

        subprocess.run([SAMTOOLS, "quickcheck", "-v", out], check=True)
        self.assertEqual(samtools("view", out), samtools("view", BAM))
        # One end-of-file block, at the very end.
        with open(out, "rb") as f:
            data = f.read()
        eof = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")
        self.assertTrue(data.endswith(eof))
        self.assertEqual(data.count(eof), 1)

        # Our index answers region queries like one built by samtools.
        ref_copy = os.path.join(self.tmp, "oracle.bam")
        shutil.copyfile(out, ref_copy)
        samtools("index", ref_copy)
        for region in REGIONS:
            with self.subTest(region=region):
                self.assertEqual(samtools("view", out, region), samtools("view", ref_copy, region))
        self.assertEqual(samtools("idxstats", out), samtools("idxstats", ref_copy))

    def test_index_path_and_compression_options(self):
        out = os.path.join(self.tmp, "opts.bam")
        index = os.path.join(self.tmp, "elsewhere.bai")
        self.copy_ok(out, 4, "--output_index_file", index, "--bam_compression", "0")
        self.assertTrue(os.path.exists(index))
        self.assertFalse(os.path.exists(out + ".bai"))
        self.assertEqual(samtools("view", out), samtools("view", BAM))
        self.assertGreater(os.path.getsize(out), 2 * os.path.getsize(BAM))  # stored, not deflated
        ref_copy = os.path.join(self.tmp, "opts_oracle.bam")
        shutil.copyfile(out, ref_copy)
        samtools("index", ref_copy)
        self.assertEqual(samtools("view", "-X", out, index, "chr2:100-5000"),
                         samtools("view", ref_copy, "chr2:100-5000"))

    def test_standard_output(self):
        index = os.path.join(self.tmp, "stdout.bai")
        p = self.copy_ok("-", 4, "--output_index_file", index)
        piped = os.path.join(self.tmp, "stdout.bam")
        with open(piped, "wb") as f:
            f.write(p.stdout)
        subprocess.run([SAMTOOLS, "quickcheck", "-v", piped], check=True)
        self.assertEqual(samtools("view", piped), samtools("view", BAM))
        self.assertEqual(samtools("view", "-X", piped, index, "chr1:16380-16390"),
                         samtools("view", BAM, "chr1:16380-16390"))

    def test_cram_is_written_and_other_formats_are_refused(self):
        out = os.path.join(self.tmp, "copy.cram")
        self.copy_ok(out, 2, "--format", "cram")
        env = dict(os.environ, REF_PATH=os.path.join(self.tmp, "no_ref_path"),
                   REF_CACHE=os.path.join(self.tmp, "no_ref_cache"))
        count = subprocess.run([SAMTOOLS, "view", "-c", "-T", REF, out], stdout=subprocess.PIPE, env=env, check=True)
        whole = subprocess.run([SAMTOOLS, "view", "-c", BAM], stdout=subprocess.PIPE, check=True)
        self.assertEqual(int(count.stdout), int(whole.stdout))
        p = self.run_copy(os.path.join(self.tmp, "refused.sam"), 2, "--format", "sam")
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("Unsupported output format sam", p.stderr.decode(errors="replace"))

    @need(os.path.exists("/dev/full"), "/dev/full")
    def test_unwritable_output_is_reported(self):
        # A full device: the failure must surface as an error, not a truncated file
        # reported as success.
        p = self.run_copy("/dev/full", 2, "--output_index_file", os.path.join(self.tmp, "full.bai"))
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("/dev/full", p.stderr.decode(errors="replace"))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "full.bai")))


if __name__ == "__main__":
    unittest.main()
