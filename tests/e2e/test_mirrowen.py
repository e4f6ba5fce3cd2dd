"""The Mirrowen algo's construction: listed in the help with its usage and
no option rows, every option check with its message, the construction
errors in their order (options, output, model, reference and reads,
targets, samples), and a run with targets or bins. The
model bundle is written by KestraneHP's bundle writer with a test key."""
import json
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

try:
    import cnv_fixture as fixture
except ImportError:  # judged by need() below
    fixture = None

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
OPENSSL = shutil.which("openssl")
USAGE = ("Usage for Mirrowen:\n  driver -r reference.fasta -i input.bam [driver_options] \\\n"
         "         --algo Mirrowen --model CNV_model_file [algo_options] output.vcf[.gz]\n\n"
         "CNV_model_file holds nothing trained: it is a parameter file with \"algo_name\": \"Mirrowen\"\n"
         "and a \"model_ID\" (optionally \"algo_param\", options that come with it), packed by\n"
         "KestraneHP's bundle writer (its --model_param option); the ID goes into the output header.\n\n")


def run(args, env=None):
    return e2e_util.run(DRIVER, [str(a) for a in args], env=env, with_stdout=True)


def model_bundle(tmp):
    """A Mirrowen model bundle with model ID "M1", written by KestraneHP's
    bundle writer with a fresh test key: (environment naming the key, path)."""
    key = os.path.join(tmp, "key.pem")
    subprocess.run([OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                   check=True, stderr=subprocess.DEVNULL)
    env = {"QUORVANE_MODEL_KEY": key}
    param = os.path.join(tmp, "param.json")
    with open(param, "w") as f:
        json.dump({"algo_name": "Mirrowen", "model_ID": "M1"}, f)
    empty = os.path.join(tmp, "empty.txt")
    open(empty, "w").close()
    model = os.path.join(tmp, "m.model")
    rc, _, err = run(["--algo", "KestraneHP", "--model_param", param, "--repeat_model", empty, model], env)
    assert rc == 0, err
    return env, model


class MirrowenOptions(ScratchTestCase):
    scratch_prefix = "mirrowen_"

    def test_help(self):
        rc, _, err = run(["--help", "algo"])
        self.assertEqual(rc, 0, err)
        self.assertIn("\n  Mirrowen\n", err)
        rc, _, err = run(["--help", "algo", "Mirrowen"])
        self.assertEqual(rc, 0, err)
        self.assertIn(USAGE + "Options for Mirrowen:\n", err)
        # Every option by name (none has a help text), --model last.
        listed = re.findall(r"^\s+(?:-\w, )?(--[a-z][a-z0-9_]*)", err.split("Options for Mirrowen:\n")[1], re.M)
        self.assertEqual(listed[0], "--target")
        self.assertEqual(listed[-1], "--model")
        self.assertEqual(len(listed), 24)
        self.assertIn("-v, --vcf", err)

    def test_option_checks(self):
        out = self.path("never.vcf.gz")
        cases = [
            (["--target_padding", "-5"], "Mirrowen: --target_padding value -5 is not in [0, 1000000]\n"),
            (["--target_padding", "2147483647"], "Mirrowen: --target_padding value 2147483647 is not in [0, 1000000]\n"),
            (["--target_min_split", "-2"], "Mirrowen: --target_min_split value -2 is not -1 or 0 or in [100, 2147483647]\n"),
            (["--outlier_max_sigma", "-1"], "Mirrowen: --outlier_max_sigma value -1 is not >= 0\n"),
            (["--max_pv2", "x"], "Mirrowen: Invalid max_pv2 value x.\n"),
            (["--norm_gc", "2"], "Mirrowen: --norm_gc value 2 is not 0 or 1\n"),
            (["--norm_gc", "-1"], "Mirrowen: --norm_gc value -1 is not 0 or 1\n"),
            (["--norm_gc", "abc"], "Mirrowen: Invalid norm_gc value abc.\n"),
            (["--target_padding", "12abc"], "Mirrowen: Invalid target_padding value 12abc.\n"),
            (["--gc_bins", "0"], "Mirrowen: --gc_bins value 0 is not in [1, 10000]\n"),
            (["--pv_range", "1"], "Mirrowen: --pv_range value 1 is not in [2, 100000]\n"),
            (["--merge_break_range", "1"], "Mirrowen: --merge_break_range value 1 is not in [2, 100000]\n"),
            (["--edge_mean_range", "99999999999"], "Mirrowen: --edge_mean_range value 99999999999 is not in [0, 100000]\n"),
            (["--read_flag_mask", "drop=NOSUCH"], "read_flag_mask"),
            (["--bogus", "1"], "Mirrowen: invalid option 63"),
            # decimal only: once read as 1
            (["--norm_gc", "0x1"], "Mirrowen: Invalid norm_gc value 0x1.\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, _, err = run(["-r", REF, "-i", BAM, "--algo", "Mirrowen"] + args + [out])
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("no model file", err)
        # Accepted values get as far as the missing model.
        accepted = [["--norm_gc", "1"], ["--norm_gc", "0"], ["-v", "x.vcf"], ["--vcf", "x.vcf"],
                    ["--segment_annotation", "ISIZE,foo,GC"], ["--segment_annotation", ""],
                    ["--target", "x.bed", "--target_min_split", "-1"], ["--target_min_split", "100"],
                    ["--gc_bins", "1"], ["--pv_range", "2"],
                    ["--read_flag_mask", "pass=DUP"], ["--max_pv1", "0"]]
        for args in accepted:
            with self.subTest(args=args):
                rc, _, err = run(["-r", REF, "-i", BAM, "--algo", "Mirrowen"] + args + [out])
                self.assertEqual(rc, 1, err)
                self.assertIn("Mirrowen: no model file is provided", err)
        for args, message in (([], "Mirrowen: missing output file"),
                              ([out, out + "2"], "Mirrowen: extra argument after output")):
            with self.subTest(args=args):
                rc, _, err = run(["-r", REF, "-i", BAM, "--algo", "Mirrowen"] + args)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
        self.assertFalse(os.path.exists(out))


@need(OPENSSL, "openssl")
@need(fixture is not None, "pysam")
class MirrowenConstruction(ScratchTestCase):
    scratch_prefix = "mirrowen_model_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env, cls.model = model_bundle(cls.tmp)
        contigs = [("chr1", 20000)]
        cls.ref = os.path.join(cls.tmp, "r.fa")
        fixture.reference(cls.ref, contigs)
        alns = [fixture.Aln("a", "chr1", 100, "100M", rg="rg1"), fixture.Aln("b", "chr1", 200, "100M", rg="rg2")]
        cls.two = fixture.write_bam(os.path.join(cls.tmp, "two.bam"), contigs, [("rg1", "S1"), ("rg2", "S2")], alns)
        # No read group at all: no sample.
        cls.none = fixture.write_bam(os.path.join(cls.tmp, "none.bam"), contigs, [],
                                     [fixture.Aln("c", "chr1", 100, "100M", rg=None)])
        cls.one = fixture.write_bam(os.path.join(cls.tmp, "one.bam"), contigs, [("rg1", "S1")], alns[:1])
        cls.bed = fixture.write_bed(os.path.join(cls.tmp, "t.bed"), [("chr1", 1000, 2000, "a")])

    def test_construction_errors_in_order(self):
        out = self.path("never.vcf.gz")
        m = ["--model", self.model]
        reversed_bed = fixture.write_bed(self.path("reversed.bed"), [("chr1", 100, 200, "a"), ("chr1", 900, 800, "b")])
        far_bed = fixture.write_bed(self.path("far.bed"), [("chr1", 100, 200, "a"), ("chr1", 19000, 20001, "b")])
        lost_bed = fixture.write_bed(self.path("lost.bed"), [("chr1", 100, 200, "a"), ("chrX", 100, 200, "x")])
        empty_bed = fixture.write_bed(self.path("empty.bed"), [("chr1", 100, 200, "a"), ("chr1", 500, 500, "e")])
        cases = [
            ("no model", ["-r", self.ref, "-i", self.one], [], "Mirrowen: no model file is provided"),
            ("options before the model check", [], m + ["--gc_bins", "0"], "Mirrowen: --gc_bins value 0 is not in [1, 10000]"),
            ("neither input", [], m, "Mirrowen: Missing reference and bam input"),
            ("no reference", ["-i", self.one], m, "Mirrowen: Missing reference\n"),
            ("no reads", ["-r", self.ref], m, "Mirrowen: Missing bam input"),
            ("target unreadable", ["-r", self.ref, "-i", self.two], m + ["--target", self.path("absent.bed")],
             "Mirrowen: Failed to load target file " + self.path("absent.bed")),
            ("target line reversed", ["-r", self.ref, "-i", self.two], m + ["--target", reversed_bed],
             ["chromStart > chromEnd at line 2", "Mirrowen: Failed to load target file " + reversed_bed]),
            ("target line past its contig", ["-r", self.ref, "-i", self.two], m + ["--target", far_bed],
             ["chromEnd 20001 is past the end of contig chr1 (length 20000) at line 2",
              "Mirrowen: Failed to load target file " + far_bed]),
            ("target line on a contig the reference lacks", ["-r", self.ref, "-i", self.two], m + ["--target", lost_bed],
             ["Contig chrX at line 2 of %s is not in the reference" % lost_bed,
              "Mirrowen: Failed to load target file " + lost_bed]),
            ("target line of no base", ["-r", self.ref, "-i", self.two], m + ["--target", empty_bed],
             ["Empty interval at line 2 of %s (contig chr1: start 500 equals end 500)" % empty_bed,
              "Mirrowen: Failed to load target file " + empty_bed]),
            ("two samples", ["-r", self.ref, "-i", self.two], m + ["--target", self.bed],
             "Only single sample input is supported."),
            # Refused by the driver before the algo sees it.
            ("no sample", ["-r", self.ref, "-i", self.none], m, "There is no readgroup (@RG) in BAM file"),
        ]
        for what, driver, algo, message in cases:
            with self.subTest(what):
                rc, _, err = run(driver + ["--algo", "Mirrowen"] + algo + [out], self.env)
                self.assertEqual(rc, 1, err)
                for piece in message if isinstance(message, list) else [message]:
                    self.assertIn(piece, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out))

    def test_runs_with_targets_or_bins(self):
        for what, algo in (("targets", ["--target", self.bed, "-v", "x"]), ("bins", [])):
            with self.subTest(what):
                out, depth = self.path(what + ".vcf.gz"), self.path(what + ".depth.vcf")
                rc, _, err = run(["-r", self.ref, "-i", self.one, "--algo", "Mirrowen", "--model", self.model,
                                  "--output_rd_vcf", depth] + algo + [out], self.env)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(out))
                with open(depth) as f:
                    body = [l for l in f if not l.startswith("#")]
                # The padded target cut in three, or the 40 bins of 500 bases.
                self.assertEqual(len(body), 3 if what == "targets" else 40)


    def test_segment_annotation_picks_segment_keys(self):
        out = self.path("gc.vcf")
        rc, _, err = run(["-r", self.ref, "-i", self.one, "--algo", "Mirrowen", "--model", self.model,
                          "--segment_annotation", "GC", out], self.env)
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            formats = sorted(l.split("ID=")[1].split(",")[0] for l in f if l.startswith("##FORMAT="))
        self.assertEqual(formats, ["DP0S", "DPS", "GCS"])

    def test_outputs_never_overwrite_the_model_or_targets(self):
        # The side tables are named after their options: X.DP and X.DP0 for
        # --output_segmented X, X.clean beside --output_normalized X.
        seg_model, clean_bed = self.path("seg.DP"), self.path("norm.clean")
        shutil.copy(self.model, seg_model)
        shutil.copy(self.bed, clean_bed)
        m = ["--model", self.model]
        out = self.path("o.vcf")
        rows = [
            ("output is the targets", m + ["--target", self.bed, self.bed], self.bed),
            ("depth VCF is the model", m + ["--output_rd_vcf", self.model, out], self.model),
            ("segmented table is the model", ["--model", seg_model, "--output_segmented", self.path("seg"), out],
             seg_model),
            ("clean table is the targets", m + ["--target", clean_bed, "--output_normalized", self.path("norm"), out],
             clean_bed),
            ("segmented tables of two options collide",
             m + ["--output_segmented", self.path("x"), "--output_normalized", self.path("x.DP0"), out],
             "Output %s is given more than once" % self.path("x.DP0")),
        ]
        kept = [self.model, self.bed, seg_model, clean_bed]

        def contents():
            out = []
            for p in kept:
                with open(p, "rb") as f:
                    out.append(f.read())
            return out
        for what, args, named in rows:
            with self.subTest(what):
                before = contents()
                listing = sorted(os.listdir(self.tmp))
                rc, _, err = run(["-r", self.ref, "-i", self.one, "--algo", "Mirrowen"] + args, self.env)
                self.assertEqual(rc, 1, err)
                if named.startswith("Output "):
                    self.assertIn(named, err)
                else:
                    self.assertIn(" is the input %s: refusing to overwrite it" % named, err)
                self.assertEqual(contents(), before)
                self.assertEqual(sorted(os.listdir(self.tmp)), listing)
        # The tables are written where the checks saw them.
        rc, _, err = run(["-r", self.ref, "-i", self.one, "--algo", "Mirrowen"] + m +
                         ["--output_segmented", self.path("s"), "--output_normalized", self.path("n"), out], self.env)
        self.assertEqual(rc, 0, err)
        for name in ("s.DP", "s.DP0", "n", "n.clean"):
            self.assertTrue(os.path.exists(self.path(name)), name)
        self.assertFalse(os.path.exists(self.path("s")))

    def test_target_wholly_in_a_gap_gives_no_record(self):
        seqs = fixture.reference(self.path("n.fa"), [("chr1", 20000)])
        seq = seqs["chr1"][:14000] + "N" * 1000 + seqs["chr1"][15000:]
        with open(self.path("n.fa"), "w") as f:  # same layout: the index stays right
            f.write(">chr1\n%s\n" % seq)
        A = fixture.Aln
        bam = fixture.write_bam(self.path("n.bam"), [("chr1", 20000)], [("rg1", "S1")],
                                [A("a", "chr1", 14100, "100M"), A("b", "chr1", 15100, "100M")])
        # A target wholly in the gap gives no record; one that starts in it
        # and reaches bases is measured, whatever the step holding its start.
        bed = fixture.write_bed(self.path("n.bed"), [("chr1", 14100, 14400, "inN"), ("chr1", 14800, 15040, "out"),
                                                     ("chr1", 15050, 15400, "after")])
        for driver in ((), ("--traverse_param", "20000/500"), ("--traverse_param", "20000/20000")):
            with self.subTest(driver=driver):
                depth = self.path("n.depth.vcf")
                rc, _, err = run(list(driver) + ["-r", self.path("n.fa"), "-i", bam, "--algo", "Mirrowen",
                                                 "--model", self.model, "--target", bed, "--target_padding", "0",
                                                 "--output_rd_vcf", depth, self.path("n.vcf.gz")], self.env)
                self.assertEqual(rc, 0, err)
                with open(depth) as f:
                    got = [l.split("\t")[:2] for l in f if not l.startswith("#")]
                self.assertEqual(got, [["chr1", "14801"], ["chr1", "15051"]])

    def edges_fixture(self):
        A = fixture.Aln
        alns = [A("q255a", "chr1", 3100, "100M", mapq=255), A("q255b", "chr1", 3200, "100M", mapq=255),
                A("p", "chr1", 5100, "100M", flag=0x61, tlen=1500), A("p", "chr1", 5300, "100M", flag=0x91, tlen=-1500),
                A("zero", "chr1", 7100, "10S90M", mapq=0, tlen=1500),
                A("single", "chr1", 9100, "10S90M"),
                A("far", "chr1", 11100, "100M", flag=0x41, tlen=1500),
                A("inside", "chr1", 12900, "100M"), A("beyond", "chr1", 13100, "100M")]
        bam = fixture.write_bam(self.path("edges.bam"), [("chr1", 20000)], [("rg1", "S1")], alns)
        # Targets: no reads, MAPQ 255, a +-1500 pair, MAPQ 0, an unpaired read,
        # one +1500 read, and one running past the walker step end at 13,000,
        # measured over its whole extent (reads on both sides of the step end).
        spans = [(1000, 1500), (3000, 3500), (5000, 5500), (7000, 7500), (9000, 9500), (11000, 11500),
                 (12800, 13300)]
        bed = fixture.write_bed(self.path("edges.bed"), [("chr1", s, e, "t%d" % s) for s, e in spans])
        return bam, bed

    def edges_depth(self, bam, bed, driver=(), tag="edges"):
        depth = self.path(tag + ".depth.vcf")
        rc, _, err = run(list(driver) + ["-r", self.ref, "-i", bam, "--algo", "Mirrowen", "--model", self.model,
                                         "--target", bed, "--target_padding", "0", "--output_rd_vcf", depth,
                                         self.path(tag + ".vcf.gz")], self.env)
        self.assertEqual(rc, 0, err)
        with open(depth) as f:
            return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]

    def test_annotator_edges(self):
        got = self.edges_depth(*self.edges_fixture())
        want = [  # POS, END, DP, MQ, MQ0, OB, OB0, ISIZE, SC
            (1001, 1500, 0, "0.00", 0, "0,0,0,0", "0,0,0,0", 0, 0),
            (3001, 3500, 2, "0.00", 0, "0,0,2,0", "0,0,2,0", 0, 0),
            (5001, 5500, 2, "60.00", 0, "1,0,0,1", "1,0,0,1", 0, 0),
            (7001, 7500, 1, "0.00", 1, "0,0,1,0", "0,0,0,0", 0, 0),
            (9001, 9500, 1, "60.00", 0, "0,0,1,0", "0,0,1,0", 0, 1),
            (11001, 11500, 1, "60.00", 0, "1,0,0,0", "1,0,0,0", 1, 0),
            (12801, 13300, 2, "60.00", 0, "0,0,2,0", "0,0,2,0", 0, 0),
        ]
        self.assertEqual(len(got), len(want))
        for g, (pos, end, dp, mq, mq0, ob, ob0, isize, sc) in zip(got, want):
            with self.subTest(pos=pos):
                info = dict(kv.split("=") for kv in g[7].split(";"))
                fmt = dict(zip(g[8].split(":"), g[9].split(":")))
                self.assertEqual((int(g[1]), g[4], g[5], g[6]), (pos, ".", ".", "."))
                self.assertEqual((int(info["END"]), int(info["DP"]), info["MQ"], int(info["MQ0"])),
                                 (end, dp, mq, mq0))
                self.assertEqual(fmt, {"OB": ob, "OB0": ob0, "ISIZE": str(isize), "SC": str(sc)})

    @need(SAMTOOLS, "samtools")
    def test_targets_measured_whole_for_any_step_and_shard(self):
        # Step and shard ends inside the targets (13,000 inside 12,800-13,300
        # at every grid below, 5,250 and 9,300 at some) change no record, and
        # samtools counts each target's reads over its whole extent.
        bam, bed = self.edges_fixture()
        want = self.edges_depth(bam, bed)
        for driver in (("-t", "1", "--traverse_param", "20000/20000"), ("-t", "8", "--traverse_param", "500/500"),
                       ("-t", "3", "--traverse_param", "20000/250"), ("-t", "8", "--traverse_param", "700/300"),
                       ("-t", "2", "--traverse_param", "13000/1000")):
            with self.subTest(driver=driver):
                tag = "edges_" + "_".join(driver).replace("/", "s")
                self.assertEqual(self.edges_depth(bam, bed, driver, tag), want)
        for g in want:
            info = dict(kv.split("=") for kv in g[7].split(";"))
            region = "%s:%s-%s" % (g[0], g[1], info["END"])
            count = subprocess.run([SAMTOOLS, "view", "-c", "-F", "0xF04", bam, region], check=True,
                                   capture_output=True, text=True).stdout.strip()
            self.assertEqual(int(info["DP"]), int(count), region)


if __name__ == "__main__":
    unittest.main()
