"""RepeatModel end to end: on error-free long reads whose repeats a seeded
stutter injector lengthened or shortened with known probabilities
(testdata/make_hifi_repeats.py, aligned with minimap2), the model rows recover
those probabilities; the model and detail texts are the same for any thread
count and shard size; phased mode uses only reads with an HP tag; every option
error has its message."""
import os
import shutil
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

MAKER = os.path.join(TESTDATA, "make_hifi_repeats.py")
TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim"))


def run(args):
    return e2e_util.run(DRIVER, args)


def read(path):
    with open(path) as f:
        return f.read()


def model_rows(text):
    """context -> (count, {observed: probability})"""
    rows = {}
    for line in text.splitlines():
        ctx, count, ten1, ten2, pairs = line.split("\t")
        assert (ten1, ten2) == ("10", "10"), line
        probs = {}
        for p in pairs.split(","):
            k, v = p.split(":")
            probs[int(k)] = 10 ** (-float(v) / 10)
        rows[(ctx, int(count))] = probs
    return rows


@need(TOOLS, "minimap2, samtools and pbsim")
class RepeatModelTest(ScratchTestCase):
    scratch_prefix = "repeat_model_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = e2e_util.shared_fixture("hifi_stutter", MAKER, ["stutter"])
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.bam = os.path.join(cls.fx, "stutter.bam")
        cls.stutter = {}
        for line in read(os.path.join(cls.fx, "stutter.tsv")).splitlines():
            L, down, up = line.split("\t")
            cls.stutter[int(L)] = (float(down), float(up))

    def model(self, name, extra=(), driver=()):
        out, detail = self.path(name + ".txt"), self.path(name + ".detail")
        rc, err = run(["-r", self.ref, "-i", self.bam] + list(driver) +
                      ["--algo", "RepeatModel", "--max_repeat_unit_size", "3", "--detail", detail] +
                      list(extra) + [out])
        self.assertEqual(rc, 0, err)
        return read(out), read(detail)

    def test_rows_recover_the_injected_stutter(self):
        text, detail = self.model("m")
        rows = model_rows(text)
        contexts = {("A", 10), ("CA", 8), ("AAG", 6)}
        self.assertEqual(set(rows), contexts)
        for (unit, c), probs in rows.items():
            with self.subTest(unit=unit):
                down, up = self.stutter[len(unit)]
                self.assertEqual(sorted(probs), [c - 1, c, c + 1])
                self.assertAlmostEqual(probs[c - 1], down, delta=0.02)
                self.assertAlmostEqual(probs[c + 1], up, delta=0.015)
                self.assertAlmostEqual(sum(probs.values()), 1.0, delta=1e-5)
        # the detail histograms hold the counts the rows came from
        for line in detail.splitlines():
            ctx, count, pairs = line.split("\t")
            if (ctx, int(count)) in rows:
                hist = {int(k): int(v) for k, v in (p.split(":") for p in pairs.split(","))}
                total = sum(hist[k] for k in rows[(ctx, int(count))])
                for k, p in rows[(ctx, int(count))].items():
                    self.assertAlmostEqual(p, hist[k] / total, delta=1e-5)

    def test_flank_contexts_back_off_to_shorter_ones(self):
        text, _ = self.model("f", ["--repeat_extension", "2"])
        lines = text.splitlines()
        # the one-site flank-2 contexts have too few reads; their sums over
        # the sites that share a shorter flank do not
        flanks = {sum(ch.islower() for ch in l.split("\t")[0]) // 2 for l in lines}
        self.assertEqual(flanks, {0, 1})
        self.assertTrue(lines[0].startswith("A\t10\t"), lines[0])

    def test_same_text_for_any_thread_count_and_shard_size(self):
        base = self.model("t1", driver=["-t", "1"])
        for driver in (["-t", "8"], ["-t", "8", "--traverse_param", "997"], ["-t", "3", "--traverse_param", "4001"]):
            with self.subTest(driver=driver):
                self.assertEqual(self.model("tx", driver=driver), base)

    def test_phased_mode_needs_hp_tags(self):
        # the stutter reads carry no HP tag: nothing is measured, and an
        # empty model is refused rather than written
        out, detail = self.path("p.txt"), self.path("p.detail")
        rc, err = run(["-r", self.ref, "-i", self.bam, "--algo", "RepeatModel", "--max_repeat_unit_size", "3",
                       "--detail", detail, "--phased", out])
        self.assertEqual(rc, 1, err)
        self.assertIn("RepeatModel: no repeat context had enough reads for a model; nothing written to " + out, err)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(os.path.exists(detail))
        text, _ = self.model("p0", ["--phased=0"])
        self.assertNotEqual(text, "")

    def test_option_errors(self):
        out = self.path("e.txt")
        cases = [
            (["--min_repeat_count", "2"], "RepeatModel: --min_repeat_count value 2 is not in [3, 1023]"),
            (["--max_repeat_unit_size", "0"], "RepeatModel: --max_repeat_unit_size value 0 is not in [1, 4]"),
            (["--max_repeat_unit_size", "5"], "RepeatModel: --max_repeat_unit_size value 5 is not in [1, 4]"),
            (["--max_repeat_count", "7x"], "RepeatModel: invalid max_repeat_count 7x"),
            (["--min_map_qual", "256"], "RepeatModel: --min_map_qual value 256 is not in [0, 255]"),
            (["--min_decay", "0.5"], "RepeatModel: --min_decay value 0.5 is not in [1, 1e+300]"),
            (["--min_decay", "abc"], "RepeatModel: invalid min_decay abc"),
            (["--min_decay", "0x10"], "RepeatModel: invalid min_decay 0x10"),
            (["--min_decay", " 2"], "RepeatModel: invalid min_decay  2"),
            (["--min_repeat_count", " 9"], "RepeatModel: invalid min_repeat_count  9"),
            (["--min_group_count", "-1"], "RepeatModel: --min_group_count value -1 is not in [0, 4294967295]"),
            (["--repeat_extension", "11"], "RepeatModel: --repeat_extension value 11 is not in [0, 10]"),
            (["--no_such_option"], "RepeatModel: invalid option"),
            (["--min_repeat_count", "9", "--max_repeat_count", "8"],
             "RepeatModel: --min_repeat_count value 9 is above --max_repeat_count value 8: no value lies between them"),
            (["--read_flag_mask", "drop=nonsense"], 'Invalid value "drop=nonsense"'),
        ]
        for extra, message in cases:
            with self.subTest(extra=extra):
                rc, err = run(["-r", self.ref, "-i", self.bam, "--algo", "RepeatModel"] + extra + [out])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        for args, message in [
            (["-r", self.ref, "-i", self.bam, "--algo", "RepeatModel"], "RepeatModel: missing output file"),
            (["-r", self.ref, "-i", self.bam, "--algo", "RepeatModel", out, out + "2"],
             "RepeatModel: extra argument after output"),
            (["-i", self.bam, "--algo", "RepeatModel", out], "RepeatModel: Missing reference"),
            (["-r", self.ref, "--algo", "RepeatModel", out], "RepeatModel: Missing bam input"),
            (["-r", self.ref, "-i", self.bam, "--algo", "RepeatModel", self.path("no/dir/m.txt")],
             "RepeatModel: Failed open output file"),
        ]:
            with self.subTest(args=args[-2:]):
                rc, err = run(args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        self.assertFalse(os.path.exists(out))

    def test_help_lists_the_options(self):
        rc, err = run(["--help", "algo", "RepeatModel"])
        self.assertIn("Usage for RepeatModel:", err)
        self.assertIn("--max_repeat_unit_size", err)


if __name__ == "__main__":
    unittest.main()
