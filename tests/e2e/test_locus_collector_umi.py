"""LocusCollector's consensus mode end to end on the UMI simulator's
fixtures: the header lines it writes by model mode (models decoded from
base64 by their class names), the repeat model against the simulator's
planted stutter, the run without enough data (no tagged read, no site deep enough), the set-up and output errors,
no scratch file left behind, and the same file for any thread count and
shard size."""
import base64
import gzip
import os
import struct
import subprocess
import sys
import unittest

from e2e_util import DRIVER, TESTDATA_OR_REPO, ScratchTestCase, need, run

try:
    import numpy  # noqa: F401  (the simulator's)
    import pysam
    HAVE_SIM = True
except ImportError:
    HAVE_SIM = False

SIM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "umi_sim.py")
STRAND_RATE = 0.01
STUTTER_DOWN, STUTTER_UP = 0.06, 0.02
# Depth that makes the sparse repeat fixture's loci training sites.
SPARSE = {"model_locus_min_depth": "40"}
# The deep target has 120 families a size (up to 700 reads deep): at this
# training depth it has about as many training sites as 500 families have at
# the default 1000, shard edges among them, at a fifth of the reads.
DEEP = {"model_locus_min_depth": "300"}
MODEL_CLASSES = {1: "UMIBaseErrorModelByBigData", 2: "UMIIndelErrorModelByBigData", 3: "UMIBaseErrorModel",
                 4: "UMIIndelErrorModel"}


def header(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n") for line in f if line.startswith("##")]


def without_run_line(path):
    with gzip.open(path, "rb") as f:
        return [line for line in f if not line.startswith(b"##QuorvaneCommandLine")]


def model_class(value):
    """The class name a model file starts with: its length, then the name."""
    data = base64.b64decode(value, validate=True)
    n = struct.unpack("<i", data[:4])[0]
    return data[4:4 + n].rstrip(b"\0").decode()


def files_below(folder):
    return sorted(os.path.join(d, f) for d, _, names in os.walk(folder) for f in names)


@need(HAVE_SIM, "python3-numpy and python3-pysam")
class LocusCollectorUmiTest(ScratchTestCase):
    scratch_prefix = "e2e_locus_collector_umi_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.deep = os.path.join(cls.tmp, "deep")
        cls.str = os.path.join(cls.tmp, "str")
        subprocess.run([sys.executable, SIM, "--out", cls.deep, "--seed", "12", "--deep-target", "120", "--duplex",
                        "--duplex-rate", str(STRAND_RATE)], check=True)
        subprocess.run([sys.executable, SIM, "--out", cls.str, "--seed", "126", "--str-families", "4000",
                        "--stutter-down", str(STUTTER_DOWN), "--stutter-up", str(STUTTER_UP)], check=True)

    def collect(self, name, algo_args, fixture=None, driver_args=(), env=None, ok=True):
        fixture = fixture or self.deep
        bam = os.path.join(fixture, "deep.bam" if fixture == self.deep else "families.bam")
        out = self.path(name)
        rc, err = run(DRIVER, list(driver_args) + ["-r", os.path.join(fixture, "ref.fa"), "-i", bam, "--algo",
                                                   "LocusCollector", "--fun", "score_info", "--consensus"] +
                      algo_args + [out], env=env, cwd=self.tmp)
        if ok:
            self.assertEqual(rc, 0, err)
        return out, rc, err

    def test_models_in_the_header_by_mode(self):
        cases = [("1", [1, 3]), ("3", [1, 2, 3, 4]), ("2", [])]
        for mode, models in cases:
            with self.subTest(mode=mode):
                out, _, err = self.collect("mode%s.txt.gz" % mode, ["--umi_tag", "RX", "--umi_err_model_mode", mode],
                                           env=DEEP)
                lines = [l for l in header(out) if not l.startswith("##QuorvaneCommandLine")]
                keys = [l[2:].split("=", 1)[0] for l in lines]
                self.assertEqual(keys, ["fileformat", "umi_options"] +
                                 ["consensus_mod_%d" % n for n in models] + ["score_info"])
                self.assertEqual(lines[1], "##umi_options=umi_tag=RX")
                for line in lines[2:2 + len(models)]:
                    key, value = line[2:].split("=", 1)
                    self.assertEqual(model_class(value), MODEL_CLASSES[int(key[-1])])
                self.assertEqual("Not enough data. consensus mode is off!\n" in err, not models)
                if models:
                    # The strand-error rate the duplex model is made of.
                    rate = [l for l in err.splitlines() if l.startswith("duplex base cnt:")]
                    self.assertEqual(len(rate), 1, err)
                    e = float(rate[0].split("err_rate ")[1].split()[0])
                    self.assertAlmostEqual(e, STRAND_RATE / 2, delta=0.2 * STRAND_RATE / 2)

    def test_no_tagged_family_is_refused(self):
        # No read of sample.bam carries RX: models fitted to no family would
        # be stored as if trained, whatever the model mode.
        for mode in ("1", "2", "0"):
            with self.subTest(mode=mode):
                out = self.path("tiny%s.txt.gz" % mode)
                rc, err = run(DRIVER, ["-i", os.path.join(TESTDATA_OR_REPO, "sample.bam"), "--algo",
                                       "LocusCollector", "--consensus", "--umi_tag", "RX", "--umi_ecc_dist", "2",
                                       "--umi_err_model_mode", mode, out], cwd=self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertIn("LocusCollector: no read carries the UMI tag RX (--umi_tag) in a family of two reads "
                              "or more: the consensus models have no data", err)
                # The warning names the tags the reads carry.
                self.assertIn("Warning: LocusCollector: no read carries the UMI tag RX (--umi_tag); the reads carry the tags "
                              "AS, MC, MD, NM, RG, XS\n", err)
                self.assertFalse(os.path.exists(out))

    def test_shallow_families_name_the_depth(self):
        # Tagged families of a few pairs, no site near the training depth:
        # the refusal names the depth asked and the deepest site seen (the
        # deepest depth of aligned bases, counted here).
        pairs = self.path("shallow")
        subprocess.run([sys.executable, SIM, "--out", pairs, "--seed", "5", "--pair-molecules", "60"], check=True,
                       stdout=subprocess.DEVNULL)
        bam = os.path.join(pairs, "pairs.bam")
        events = []
        with pysam.AlignmentFile(bam) as f:
            for r in f.fetch(until_eof=True):
                if r.flag & 0xF04:
                    continue
                for a, b in r.get_blocks():
                    events += [(a, 1), (b, -1)]
        depth = deepest = 0
        for _, step in sorted(events):
            depth += step
            deepest = max(deepest, depth)
        self.assertGreater(deepest, 10)
        for env, asked in ((None, 1000), ({"model_locus_min_depth": "500"}, 500)):
            for driver_args in (["-t", "1"], ["-t", "8", "--traverse_param", "700/100"]):
                with self.subTest(asked=asked, driver=driver_args):
                    out = self.path("shallow.txt.gz")
                    rc, err = run(DRIVER, driver_args + ["-r", os.path.join(pairs, "ref.fa"), "-i", bam, "--algo",
                                                         "LocusCollector", "--consensus", "--umi_tag", "RX", out],
                                  env=env, cwd=self.tmp)
                    self.assertEqual(rc, 1, err)
                    self.assertIn("LocusCollector: no site is deep enough to train: a training site needs a depth "
                                  "of %d reads (model_locus_min_depth) and the deepest site seen has %d: the "
                                  "consensus models have no data" % (asked, deepest), err)
                    self.assertNotIn("no read carries", err)
                    self.assertFalse(os.path.exists(out))

    def test_repeat_model_rates_are_the_planted_stutter(self):
        rep = self.path("rep.txt")
        self.collect("rep.txt.gz", ["--umi_tag", "MI", "--umi_repeat_model", rep], fixture=self.str, env=SPARSE)
        rows = {}
        with open(rep) as f:
            for line in f:
                unit, units, _, _, rates = line.rstrip("\n").split("\t")
                rows[(unit, int(units))] = {int(k): 10 ** (-float(v) / 10) for k, v in
                                            (x.split(":") for x in rates.split(","))}
        for unit, n in (("A", 12), ("T", 15), ("AC", 8), ("CA", 8)):
            with self.subTest(unit=unit, n=n):
                self.assertIn((unit, n), rows)
                self.assertAlmostEqual(rows[(unit, n)][n - 1], STUTTER_DOWN, delta=0.2 * STUTTER_DOWN)
                self.assertAlmostEqual(rows[(unit, n)][n + 1], STUTTER_UP, delta=0.2 * STUTTER_UP)

    def test_group_size_tag_setting_is_a_sam_tag(self):
        # No read could hold another: every read would weigh 1 unnoticed.
        for value in ("1X", "R_", "XZZ"):
            with self.subTest(gs_tag=value):
                out, rc, err = self.collect("gs.txt.gz", ["--umi_tag", "MI"], fixture=self.str,
                                            env=dict(SPARSE, gs_tag=value), ok=False)
                self.assertEqual(rc, 1, err)
                self.assertIn("Invalid value '%s' of environment variable gs_tag: expected a SAM tag: two characters, "
                              "a letter then a letter or digit" % value, err)
                self.assertFalse(os.path.exists(out))

    def test_setup_and_output_errors(self):
        out = self.path("bad.txt.gz")
        bam = os.path.join(self.str, "families.bam")
        ref = os.path.join(self.str, "ref.fa")
        base = ["--algo", "LocusCollector", "--consensus"]
        cases = [
            (["-r", ref, "-i", bam, "--shard", "chr1:1-50000"], ["--umi_tag", "MI"],
             "LocusCollector: consensus mode is not supported in sharded mode yet"),
            (["-r", ref, "-i", bam], ["--umi_tag", "MI", "--umi_err_model_mode", "4"],
             "LocusCollector: --umi_err_model_mode value 4 is not in [0, 3]"),
            (["-r", ref, "-i", bam], ["--umi_ecc_dist", "1"],
             "LocusCollector: any --umi_xxx option needs to be accompanied by --umi_tag"),
            (["-i", bam], ["--umi_tag", "MI", "--umi_repeat_model", self.path("r.txt")],
             "LocusCollector: Missing reference for repeat model"),
            (["-r", ref, "-i", bam], ["--umi_tag", "MI", "--umi_repeat_model", "/no/such/dir/r.txt"],
             'Failed to open "/no/such/dir/r.txt": No such file or directory'),
            (["-r", ref, "-i", bam], ["--umi_tag", "MI", "--umi_repeat_model", "/dev/full"],
             'Failed to write to "/dev/full": No space left on device'),
            (["-r", ref, "-i", bam], ["--umi_tag", "MI", "--umi_repeat_model", out],
             "Output %s is given more than once" % out),
            (["-r", ref, "-i", bam], ["--umi_tag", "MI", "--umi_repeat_model", bam],
             "Output %s is the input %s: refusing to overwrite it" % (bam, bam)),
        ]
        temp = self.path("errtmp")
        for driver_args, algo_args, message in cases:
            with self.subTest(message):
                os.makedirs(temp, exist_ok=True)
                rc, err = run(DRIVER, driver_args + ["--temp_dir", temp] + base + algo_args + [out], env=SPARSE,
                              cwd=self.tmp)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(files_below(temp), [])
        self.assertTrue(os.path.exists(bam))

    def test_no_scratch_files_left(self):
        temp = self.path("oktmp")
        os.makedirs(temp)
        outdir = self.path("okout")
        os.makedirs(outdir)
        rep = os.path.join(outdir, "rep.txt")
        for driver_args in (["--temp_dir", temp], []):
            with self.subTest(driver_args=driver_args):
                out = os.path.join(outdir, "s.txt.gz")
                self.collect(out, ["--umi_tag", "MI", "--umi_err_model_mode", "3", "--umi_repeat_model", rep],
                             fixture=self.str, driver_args=["-t", "4"] + driver_args, env=SPARSE)
                self.assertEqual(files_below(temp), [])
                self.assertEqual(sorted(os.listdir(outdir)), ["rep.txt", "s.txt.gz", "s.txt.gz.tbi"])
                self.assertGreater(os.path.getsize(rep), 0)

    def test_same_file_for_any_threads_and_shards(self):
        # The score-info file and the repeat model for any thread count and
        # shard size (with the training quality set).
        for fixture, args, env in ((self.deep, ["--umi_tag", "RX", "--umi_err_model_mode", "3"], DEEP),
                                   (self.str, ["--umi_tag", "MI", "--umi_err_model_mode", "3"], SPARSE)):
            want = want_rep = None
            for i, driver_args in enumerate((["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "700/100"],
                                             ["-t", "3", "--traverse_param", "333"],
                                             ["-t", "8", "--traverse_param", "1000/100"],
                                             ["-t", "2", "--traverse_param", "777/50"])):
                with self.subTest(fixture=fixture, driver_args=driver_args):
                    rep = self.path("same%d.rep" % i)
                    out, _, _ = self.collect("same%d.txt.gz" % i, args + ["--umi_model_min_base_qual", "20",
                                                                          "--umi_repeat_model", rep],
                                             fixture=fixture, driver_args=driver_args, env=env)
                    got = without_run_line(out)
                    self.assertTrue([l for l in got if l.startswith(b"##consensus_mod_1=")])
                    want = want or got
                    self.assertTrue(got == want)
                    with open(rep, "rb") as f:
                        got_rep = f.read()
                    if fixture == self.str:
                        self.assertTrue(got_rep)
                    want_rep = want_rep if want_rep is not None else got_rep
                    self.assertEqual(got_rep, want_rep)


if __name__ == "__main__":
    unittest.main()
