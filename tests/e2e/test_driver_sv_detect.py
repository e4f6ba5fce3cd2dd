"""The structural-variant detection run end to end through the hidden
SVDetect algo, which embeds DIze and hands its evidence to the detection
stages: on the seeded SV fixture (sv_fixture.py) with coverage files from
samtools depth and the bwa wrapper as realignment command, an independent
scorer (sv_score.py) over the planting script's truth finds the planted
junctions in synthetic mode (imprecise DEL, INV, DUP) and in tumour/normal
mode (BND pairs and INS); bcftools reads the output, tabix answers through
its index as through its own, the mate check holds, the bytes are the same
for any thread count and without the pool, no scratch file stays, and the
stage lines, timers and refusals are there."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_util as u  # noqa: E402
import sv_fixture  # noqa: E402
import sv_score  # noqa: E402

TESTALGOS = u.TESTALGOS_OR_BUILT
BWA = shutil.which("bwa")
ART = shutil.which("art_illumina")
WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sv-bwa-mem.sh")
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "check_sv_vcf.py")
# Recall and precision floors of the scorer on the fixture.
RECALL, PRECISION = 0.8, 0.9


@u.need(TESTALGOS and os.path.exists(TESTALGOS), "the driver_testalgos binary")
@u.need(BWA and ART and u.SAMTOOLS, "bwa, art_illumina and samtools")
class SvDetectTest(u.ScratchTestCase):
    scratch_prefix = "e2e_sv_detect_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Depth 30: enough clip support for every junction outside the
        # duplicated segment.
        cls.fx = sv_fixture.shared(30)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.truth = os.path.join(cls.fx, "truth.tsv")
        # Coverage files of both samples from samtools depth, one unsigned
        # 32-bit value a position.
        cls.pileups = []
        with open(cls.ref + ".fai") as f:
            lengths = {line.split("\t")[0]: int(line.split("\t")[1]) for line in f}
        for sample in ("tumor", "normal"):
            prefix = os.path.join(cls.tmp, "cov_" + sample)
            sv_fixture.coverage_files(os.path.join(cls.fx, sample + ".bam"), prefix, lengths)
            cls.pileups.append(prefix)
        cls.outputs = {}
        for mode in ("syn", "tn"):
            cls.outputs[mode] = cls.detect(mode, "t8", ["-t", "8"])

    @classmethod
    def detect(cls, mode, tag, driver, extra=(), expect_rc=0):
        """Runs the harness; (output path, stderr)."""
        out_dir = os.path.join(cls.tmp, "%s_%s" % (mode, tag))
        os.makedirs(out_dir, exist_ok=True)
        job = os.path.join(cls.tmp, "job_%s_%s" % (mode, tag))
        os.makedirs(job, exist_ok=True)
        out = os.path.join(out_dir, "sv.vcf.gz")
        algo = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", "--realign_cmd", WRAPPER,
                "--pileups", ",".join(cls.pileups)] + (["--syn_mode"] if mode == "syn" else []) + list(extra)
        rc, err = u.run(TESTALGOS, list(driver) + ["--temp_dir", job, "-r", cls.ref, "-i",
                                                   os.path.join(cls.fx, "tumor.bam"), "-i",
                                                   os.path.join(cls.fx, "normal.bam"), "--algo", "SVDetect"] +
                        algo + [out])
        assert rc == expect_rc, (rc, err)
        return out, err

    def test_scorer_floors(self):
        for mode in ("syn", "tn"):
            with self.subTest(mode=mode):
                s = sv_score.score(self.outputs[mode][0], self.truth, mode)
                self.assertGreaterEqual(s["recall"], RECALL, s)
                self.assertGreaterEqual(s["precision"], PRECISION, s)
                if mode == "syn":
                    self.assertEqual(sorted(s["types"]), ["DEL", "DUP", "INV"])
                else:
                    # Every kind of junction is called as BND or INS.
                    for t in ("INS", "INV", "DUP", "TRA"):
                        self.assertEqual(s["types"][t]["recall"], 1.0, (t, s))

    def test_record_kinds_per_mode(self):
        for mode, kinds in (("syn", {"DEL", "INV", "DUP"}), ("tn", {"BND", "INS"})):
            with self.subTest(mode=mode):
                calls = sv_score.read_calls(self.outputs[mode][0])
                self.assertEqual({c["info"]["SVTYPE"] for c in calls}, kinds)

    def test_same_bytes_for_any_thread_count_and_without_pool(self):
        for mode in ("syn", "tn"):
            with open(self.outputs[mode][0], "rb") as f:
                want = f.read()
            for tag, driver, extra in (("t1", ["-t", "1"], []), ("t3", ["-t", "3"], []),
                                       ("nopool", ["-t", "2"], ["--no_pool"])):
                with self.subTest(mode=mode, run=tag):
                    out, _ = self.detect(mode, tag, driver, extra)
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), want)

    @u.need(u.BCFTOOLS and u.TABIX, "bcftools and tabix")
    def test_readers_index_and_mates(self):
        for mode in ("syn", "tn"):
            out = self.outputs[mode][0]
            with self.subTest(mode=mode):
                p = subprocess.run([u.BCFTOOLS, "view", "-H", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(p.stdout.decode().splitlines()), len(sv_score.read_calls(out)))
                # The fixed header leaves FORMAT AD undefined: that notice alone.
                for line in p.stderr.decode().splitlines():
                    self.assertIn("'AD'", line)
                own = os.path.join(self.tmp, "own_%s.vcf.gz" % mode)
                shutil.copy(out, own)
                subprocess.run([u.TABIX, "-f", "-p", "vcf", own], check=True)
                for region in ("chr1", "chr1:1-60000", "chr1:60001-150000", "chr2", "chr2:20000-60000"):
                    ours = subprocess.run([u.TABIX, out, region], stdout=subprocess.PIPE, check=True).stdout
                    theirs = subprocess.run([u.TABIX, own, region], stdout=subprocess.PIPE, check=True).stdout
                    self.assertEqual(ours, theirs, region)
                p = subprocess.run(["/usr/bin/python3", CHECK, out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(p.returncode, 0, p.stdout)

    def test_scratch_files_are_gone(self):
        for mode in ("syn", "tn"):
            with self.subTest(mode=mode):
                out = self.outputs[mode][0]
                self.assertEqual(sorted(os.listdir(os.path.dirname(out))), ["sv.vcf.gz", "sv.vcf.gz.tbi"])
                self.assertEqual(os.listdir(os.path.join(self.tmp, "job_%s_t8" % mode)), [])

    def test_stage_lines_and_timers(self):
        syn_err = self.outputs["syn"][1]
        tn_err = self.outputs["tn"][1]
        self.assertIn("SV detections with DEL INV DUP \n", syn_err)
        self.assertIn("SV detections with FUS \n", tn_err)
        for timer in ("BRNTrav", "BRNResol1", "INSTrav"):
            self.assertIn("\n%s: 1 calls " % timer, tn_err)
            self.assertNotIn("\n%s: " % timer, syn_err)
        self.assertNotIn("DCResolve", tn_err)
        self.assertIn("DIze 2nd stage: progress 100%", tn_err)

    def test_debug_lines(self):
        # Debug mode loads the evidence file's own contig list: the same
        # records here.
        out, err = self.detect("tn", "debug", ["-t", "2"], ["--sv_debug"])
        with open(out, "rb") as a, open(self.outputs["tn"][0], "rb") as b:
            self.assertEqual(a.read(), b.read())
        for text in ("Input params: \n", "\tsyn_mode=0\n", "\tMaxSVSize=2147483647\n", "\tmin_read_support=-1000\n",
                     "Final params: \n", "\tmin_mapQ=6\n", "\tmin_read_support=3\n", "\rmin_read_support = 3 ", "Read ",
                     "With MapQ threshold 6, there are ", "KmerSize = 20; After setassem: Current mem: ",
                     "After BND pairng: Current mem: ", "After INS pairng: Current mem: ", "\rRealigning...   \r",
                     "\rIdentified "):
            self.assertIn(text, err)

    def test_refusals(self):
        for extra, message in ((["--MinSVSize", "x"], "SVDetect: Invalid MinSVSize value x"),
                               (["--pairend_mode", "y"], "SVDetect: Invalid pairend_mode value y")):
            with self.subTest(extra=extra):
                out, err = self.detect("tn", "refused", ["-t", "2"], extra, expect_rc=1)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_a_failing_aligner_fails_the_run(self):
        # Its realigned records would be missing from a run that looks
        # complete: the run fails, naming the command and how it ended, and
        # writes no output.
        out, err = self.detect("syn", "badcmd", ["-t", "2"],
                               ["--realign_cmd", "echo 'aligner: no memory' >&2; exit 3;"], expect_rc=1)
        self.assertIn("Error: The realignment command echo 'aligner: no memory' >&2; exit 3; failed: exit status 3; "
                      "its error output ended with:\n    aligner: no memory\n", err)
        self.assertFalse(os.path.exists(out))
        self.assertEqual(os.listdir(os.path.dirname(out)), [])

if __name__ == "__main__":
    unittest.main()
