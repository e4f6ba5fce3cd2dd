"""CRAM inputs through the driver: ReadWriter and the metrics algos read a
CRAM (made by samtools from the sample BAM) as they read the BAM, whole or
by interval, for any thread count; region reads equal samtools view -c on
the CRAM; the CRAM read options and the input errors (a header LN that is no number too)."""
import os
import subprocess
import unittest

from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
LAYOUTS = {
    "v30": "version=3.0,seqs_per_slice=300,slices_per_container=3",
    "v31": "version=3.1",
    "v21": "version=2.1,seqs_per_slice=500",
    "multi": "version=3.0,multi_seq_per_slice=1,seqs_per_slice=1000",
}
REGIONS = ["chr1", "chr1:1-1", "chr1:14-14", "chr1:1158-1240", "chr1:5000-9000", "chr1:19900-20000",
           "chr2:3000-6000", "chr2:7777-7777", "chr3:12000-13502", "chr3"]


def records(bam):
    """Records as text with their tags as a set (decoding a CRAM puts the
    MD and NM tags it regenerates last)."""
    out = subprocess.run([SAMTOOLS, "view", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
    recs = []
    for line in out.splitlines():
        f = line.split("\t")
        recs.append("\t".join(f[:11] + sorted(f[11:])))
    return recs


def without_command_lines(path):
    with open(path) as f:
        return [l for l in f if not l.startswith("#")]


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
class CramInput(ScratchTestCase):
    scratch_prefix = "cram_input_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        env = dict(os.environ, REF_PATH=os.path.join(cls.tmp, "no_ref_path"),
                   REF_CACHE=os.path.join(cls.tmp, "no_ref_cache"))
        cls.crams = {}
        for name, opts in LAYOUTS.items():
            path = os.path.join(cls.tmp, name + ".cram")
            subprocess.run([SAMTOOLS, "view", "-T", REF, "-O", "cram," + opts, "-o", path, BAM], env=env,
                           check=True, stderr=subprocess.DEVNULL)
            subprocess.run([SAMTOOLS, "index", path], env=env, check=True)
            cls.crams[name] = path

    def drive(self, inputs, algo, *rest, driver_args=(), expect_rc=0):
        args = ["-r", REF] + list(driver_args)
        for i in inputs:
            args += ["-i", i]
        rc, err = run(DRIVER, args + ["--algo", algo] + list(rest))
        self.assertEqual(rc, expect_rc, err[-2000:])
        return err

    def test_readwriter_equals_the_bam_run(self):
        base = self.path("from_bam.bam")
        self.drive([BAM], "ReadWriter", base)
        expected = records(base)
        self.assertEqual(len(expected), 14604)
        for name, cram in self.crams.items():
            for threads in ("1", "8"):
                with self.subTest(layout=name, threads=threads):
                    out = self.path("%s_t%s.bam" % (name, threads))
                    self.drive([cram], "ReadWriter", out, driver_args=["-t", threads])
                    self.assertEqual(records(out), expected)

    def test_intervals_equal_samtools_counts(self):
        for name, cram in self.crams.items():
            for region in REGIONS:
                with self.subTest(layout=name, region=region):
                    out = self.path("region.bam")
                    self.drive([cram], "ReadWriter", out, driver_args=["--interval", region])
                    ours = subprocess.run([SAMTOOLS, "view", "-c", out], stdout=subprocess.PIPE, check=True)
                    theirs = subprocess.run([SAMTOOLS, "view", "-c", "-T", REF, cram, region],
                                            stdout=subprocess.PIPE, check=True)
                    self.assertEqual(int(ours.stdout), int(theirs.stdout))

    def test_metrics_equal_the_bam_run(self):
        algos = [("MeanQualityByCycle", "mq.txt"), ("QualityYield", "qy.txt"), ("InsertSizeMetricAlgo", "is.txt"),
                 ("AlignmentStat", "aln.txt")]
        outputs = {}
        for label, inp in (("bam", BAM), ("cram", self.crams["v30"])):
            args = []
            for algo, out in algos:
                args += ["--algo", algo, self.path(label + "_" + out)]
            rc, err = run(DRIVER, ["-r", REF, "-t", "4", "-i", inp] + args)
            self.assertEqual(rc, 0, err[-2000:])
            outputs[label] = [without_command_lines(self.path(label + "_" + out)) for _, out in algos]
        for (algo, _), b, c in zip(algos, outputs["bam"], outputs["cram"]):
            with self.subTest(algo=algo):
                self.assertTrue(b)
                self.assertEqual(c, b)

    def test_read_options(self):
        cram = self.crams["v30"]
        out = self.path("opts.bam")
        self.drive([cram], "ReadWriter", out,
                   driver_args=["--cram_read_options", "verbose=0,decode_md=0,ignore_md5=1,ignore_crc32=1"])
        # Without MD regeneration the records carry no MD tag.
        recs = records(out)
        self.assertEqual(len(recs), 14604)
        self.assertFalse(any("\tMD:Z:" in r for r in recs))
        err = self.drive([cram], "ReadWriter", out, driver_args=["--cram_read_options", "decode_md=0,bogus=1"],
                         expect_rc=1)
        self.assertIn("supported cram read options", err)
        self.assertIn("cram_read_options: Unknown option keys: bogus", err)

    def test_input_errors(self):
        cram = self.crams["v31"]
        rc, err = run(DRIVER, ["-i", cram, "--algo", "ReadWriter", self.path("noref.bam")])
        self.assertNotEqual(rc, 0)
        self.assertIn("cram input needs reference", err)
        bare = self.path("bare.cram")
        with open(cram, "rb") as src, open(bare, "wb") as dst:
            dst.write(src.read())
        rc, err = run(DRIVER, ["-r", REF, "-i", bare, "--algo", "ReadWriter", self.path("noidx.bam")])
        self.assertNotEqual(rc, 0)
        self.assertIn("Failed to load index file %s.crai" % bare, err)
        self.assertFalse(os.path.exists(self.path("noidx.bam")))
        # A reference length that is not a number (samtools writes it as given).
        sam = subprocess.run([SAMTOOLS, "view", "-h", BAM], stdout=subprocess.PIPE, check=True, text=True).stdout
        badln = self.path("badln.cram")
        subprocess.run([SAMTOOLS, "view", "-T", REF, "-O", "cram", "-o", badln, "-"], check=True,
                       input=sam.replace("SN:chr1\tLN:20000", "SN:chr1\tLN:20000x", 1), text=True)
        head = subprocess.run([SAMTOOLS, "view", "-H", badln], stdout=subprocess.PIPE, check=True, text=True).stdout
        self.assertIn("SN:chr1\tLN:20000x", head)
        subprocess.run([SAMTOOLS, "index", badln], check=True)
        rc, err = run(DRIVER, ["-r", REF, "-i", badln, "--algo", "ReadWriter", self.path("badln.bam")])
        self.assertEqual(rc, 1, err)
        self.assertIn("LN is not a whole number from 0 to 4294967295 at line 2", err)
        self.assertIn("Failed to open cram file %s" % badln, err)
        self.assertFalse(os.path.exists(self.path("badln.bam")))


if __name__ == "__main__":
    unittest.main()
