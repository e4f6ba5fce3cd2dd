"""The driver's command line: usage, version, help topics and every driver
error with its exact text and exit status, run on the real binaries."""
import os
import shutil
import unittest

import e2e_util
from e2e_util import DRIVER, TESTALGOS, need, ScratchTestCase, write_fasta


def run(binary, args, env=None):
    return e2e_util.run(binary, args, env, drop=("QUORVANE_JOB_TAG",), timeout=120, with_stdout=True)


class DriverCommandLine(ScratchTestCase):
    scratch_prefix = "driver_cli_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Two contigs of 2500 and 700 bases.
        cls.ref = write_fasta(os.path.join(cls.tmp, "ref.fa"), [("c1", "ACGT" * 625), ("c2", "TTGCA" * 140)])
        cls.out = os.path.join(cls.tmp, "out.txt")

    def check_table(self, binary, table):
        for args, status, fragments in table:
            with self.subTest(args=args):
                rc, out, err = run(binary, args)
                self.assertEqual(rc, status, "stderr: " + err)
                for frag in fragments:
                    self.assertIn(frag, err)

    def test_no_arguments_prints_usage(self):
        rc, out, err = run(DRIVER, [])
        self.assertEqual(rc, 0)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("Usage: %s [options] --algo <algo_name> [algo_options]\n\nOptions:\n" % DRIVER))
        self.assertIn("  -r, --reference       Reference file (FASTA)\n", err)
        self.assertIn("      --interval_padding\n                        Amount to pad all intervals\n", err)
        # Rows without help text come after the documented ones, by name
        # only; --shard with its syntax.
        documented_end = err.index("  -h, --help            Display help information\n")
        for hidden in ("passthru", "scheduler_capacity", "traverse_param", "query_error_format",
                       "replace_rg", "progress"):
            self.assertIn("\n      --%s\n" % hidden, err)
            self.assertGreater(err.index("\n      --%s\n" % hidden), documented_end)
        self.assertIn("\n      --shard           Sharded run: process only these loci and write partial outputs\n"
                      "                        that the algo's --merge joins later. CONTIG[:START-END] pieces\n"
                      "                        (1-based, inclusive), several joined by commas\n", err)
        self.assertTrue(err.endswith(
            "\nFor algo or other help information, type\n"
            "  driver --help algo\n  driver --help cram_read_options\n  driver --help cram_write_options\n"
            "  driver --help read_filter\n  driver --help read_flag_bits\n"))

    def test_version(self):
        for args in (["--version"], ["--version", "--no_such_option"], ["-r", self.ref, "--version", "--algo", "X"]):
            with self.subTest(args=args):
                rc, out, err = run(DRIVER, args)
                self.assertEqual((rc, out), (0, "quorvane-genomics-202503\n"), args)

    def test_option_errors(self):
        algo = ["--algo", "X", "o"]
        table = [
            (["--no_such_option", "--version"], 1, ["Unknown option\n", "Usage: "]),
            (["-r"], 1, ["Unknown option\n"]),
            (["-t", "0"] + algo, 1, ["Invalid thread count 0\n"]),
            (["-t", "-3"] + algo, 1, ["Invalid thread count -3\n"]),
            (["--thread_count", "abc"] + algo, 1, ["Invalid thread count abc\n"]),
            (["-t", "99999999999999999999"] + algo, 1, ["Invalid thread count 99999999999999999999\n"]),
            (["--scheduler_memory_capacity", "3X"] + algo, 1, ["Invalid scheduler_memory_capacity 3X\n"]),
            (["--scheduler_memory_capacity", "-1"] + algo, 1, ["Invalid scheduler_memory_capacity -1\n"]),
            (["--traverse_param", "0/100"] + algo, 1, ["Invalid traverse_param 0/100\n"]),
            (["--traverse_param", "1000/0"] + algo, 1, ["Invalid traverse_param 1000/0\n"]),
            (["--traverse_param", "1,000,000"] + algo, 1, ["Invalid traverse_param 1,000,000\n",
                                                           "traverse_param: expected SHARD_LENGTH or"]),
            (["--traverse_param", "/100"] + algo, 1, ["Invalid traverse_param /100\n"]),
            (["--traverse_param", ""] + algo, 1, ["driver: empty traverse_param value, expected"]),
            (["-t", "+2"] + algo, 1, ["Invalid thread count +2\n"]),
            (["--progress", "2x"] + algo, 1, ["Invalid progress 2x: expected a decimal integer"]),
            (["--intra_traverse_group_steal_policy", "middle"] + algo, 1,
             ["Invalid --intra_traverse_group_steal_policy middle, first/last/random expected\n"]),
            (["--inter_traverse_group_steal_policy", "first"] + algo, 1,
             ["Invalid --inter_traverse_group_steal_policy first, least/most/random expected\n"]),
            (["-i", "-"] + algo, 1, ['driver: Don\'t support "-" as input file name\n']),
            (["--shard", "c1"] + algo, 1, ["Non-sharded mode with --shard options\n"]),
            (["-r", self.ref, "--passthru", "--shard", "c1"] + algo, 1, ["Non-sharded mode with --shard options\n"]),
            (["--shard", "c1:x-y", "-r", self.ref] + algo, 1, ["Failed to parse interval string"]),
            (["extra"] + algo, 1, ['driver: extra argument "extra"\n']),
            (["--read_filter", "NoSuchFilter,a=1"] + algo, 1,
             ["Unknown ReadFilter NoSuchFilter\n", 'Error: Invalid read filter string "NoSuchFilter,a=1"\n']),
            (["-q", "no_such_table"] + algo, 1, ['Error: Invalid QualCal table "no_such_table"\n']),
            (["-r", self.ref], 1, ["Please specify at least one algo.\n", "Usage: "]),
            (["-r", self.ref, "--algo"], 1, ["Missing algo name\n"]),
            (["-r", self.ref, "--algo", "NoSuchAlgo", "o"], 1, ["Unknown algo NoSuchAlgo\n"]),
            (["-r", self.ref, "--algo", "X", "o", "--algo"], 1, ["Unknown algo X\n"]),
            (["-r", os.path.join(self.tmp, "missing.fa")] + algo, 1, ["missing.fa"]),
            (["-r", self.ref, "-i", os.path.join(self.tmp, "missing.bam")] + algo, 1, ["missing.bam"]),
            (["-r", self.ref, "--interval", "zz:1-10"] + algo, 1,
             ["The contigs in the interval list don't match the reference"]),
            (["-r", self.ref, "--shard", "zz"] + algo, 1,
             ["The contigs of --shard don't match the reference: not in the reference: zz\n"]),
            (["-r", self.ref, "--shard", ""] + algo, 1, ["driver: empty shard value"]),
        ]
        self.check_table(DRIVER, table)

    def test_interval_on_a_contig_the_reads_lack_is_refused_without_a_reference(self):
        # As with a reference: never an empty output with exit 0.
        bam = os.path.join(e2e_util.TESTDATA_OR_REPO, "sample.bam")
        out = os.path.join(self.tmp, "lacking.bam")
        for interval, missing in (("chrX", "chrX (interval string chrX)"),
                                  ("chr1:1-100,chrY:1-5", "chrY (interval string chrY:1-5)")):
            with self.subTest(interval=interval):
                rc, _, err = run(DRIVER, ["-i", bam, "--interval", interval, "--algo", "ReadWriter", out])
                self.assertEqual(rc, 1, err)
                self.assertIn("The contigs in the interval list don't match the bam headers: not in the bam "
                              "headers: %s\n" % missing, err)
                self.assertNotIn("ignored", err)
                self.assertFalse(os.path.exists(out))
        rc, _, err = run(DRIVER, ["-i", bam, "--interval", "chr1:1-100", "--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(out))

    def test_unknown_option_prints_usage_once(self):
        rc, out, err = run(DRIVER, ["--bogus"])
        self.assertEqual(rc, 1)
        self.assertEqual(err.count("Unknown option\n"), 1)
        self.assertEqual(err.count("Usage: "), 1)

    def test_help(self):
        table = [
            (["--help"], 0, ["Usage: ", "\nOptions:\n", "  driver --help algo\n"]),
            (["-h"], 0, ["Usage: "]),
            (["--help", "nothing"], 1,
             ["Unknown --help nothing\n\nFor algo or other help information, type\n  driver --help algo\n"]),
            (["--help", "algo"], 0, ["\nAvailable algos:\n", "\nFor specific algo help information, type\n",
                                     "  driver --help algo algo_name\n"]),
            (["--help", "algo", "NoSuchAlgo"], 0, ["Unknown algo NoSuchAlgo\n"]),
            (["--help", "--algo", "NoSuchAlgo", "--algo"], 0, ["Unknown algo NoSuchAlgo\n\nMissing algo name\n"]),
            (["--help", "cram_read_options"], 0,
             ['supported cram read options as key/value pairs, separated by ",":\n  decode_md:   1/0 (default: 1)\n']),
            (["--help", "cram_write_options"], 0, ["supported cram write options", "  version:"]),
            (["--help", "read_flag_bits"], 0, ["        abbr\tflag\tdescr\n", "SUPPLEMENTARY\t0x800\t"]),
            (["--help", "read_filter"], 0, ["\nAvailable read filters:\n"]),
        ]
        self.check_table(DRIVER, table)

    def test_query_error_format(self):
        rc, out, err = run(DRIVER, ["--query_error_format", "--no_such_option"])
        self.assertEqual(rc, 0)
        # The driver's own registered formats are listed, unnumbered.
        self.assertIn('-1\tInvalid read filter string "%s"\n', err)
        self.assertIn("-1\tWarning: No input BAM is after option --replace_rg %s\n", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    def test_hidden_algo(self):
        rc, out, err = run(TESTALGOS, ["--help", "algo"])
        self.assertEqual(rc, 0)
        self.assertNotIn("StageTrace", err)
        for args in (["--help", "algo", "StageTrace"], ["--help", "--algo", "StageTrace"],
                     ["-h", "--algo", "StageTrace", "--algo", "StageTrace"]):
            with self.subTest(args=args):
                rc, out, err = run(TESTALGOS, args)
                self.assertEqual(rc, 0, args)
                self.assertIn("Usage for StageTrace:\n", err)
                self.assertIn("Options for StageTrace:\n", err)
        rc, out, err = run(TESTALGOS, ["-h", "--algo", "StageTrace", "--algo", "StageTrace"])
        self.assertEqual(err.count("Usage for StageTrace:"), 2)
        self.assertIn("\n\nUsage for StageTrace:", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    def test_algo_errors_are_messages_not_crashes(self):
        table = [
            (["-r", self.ref, "--algo", "StageTrace"], 1, ["StageTrace: missing output file"]),
            (["-r", self.ref, "--algo", "StageTrace", "a", "b"], 1, ["StageTrace: extra argument after output"]),
            (["-r", self.ref, "--algo", "StageTrace", "--bogus", "a"], 1, ["StageTrace: unknown option"]),
            (["-r", self.ref, "--algo", "StageTrace", "--delay_us", "x", "a"], 1,
             ["Error: StageTrace: Invalid delay_us value x\n"]),
            (["-r", self.ref, "--shard", "c1", "--algo", "StageTrace", "--traversal_only", self.out], 1,
             ["Algo StageTrace does not support sharded traversal mode"]),
            (["--algo", "StageTrace", "--traversal_only", self.out], 1,
             ["Algo StageTrace does not support non-traversal mode"]),
            (["--algo", "StageTrace", os.path.join(self.tmp, "no", "dir", "out.txt")], 1,
             ["StageTrace: Failed to open"]),
        ]
        for args, status, fragments in table:
            with self.subTest(args=args):
                rc, out, err = run(TESTALGOS, args)
                self.assertEqual(rc, status, err)
                for frag in fragments:
                    self.assertIn(frag, err)
                self.assertNotIn("Signal ", err)
                self.assertNotIn("Backtrace", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    def test_replace_rg_after_last_input_warns(self):
        rc, out, err = run(TESTALGOS, ["--replace_rg", "old=ID:new", "--algo", "StageTrace", self.out])
        self.assertEqual(rc, 0, err)
        self.assertIn("Error: Warning: No input BAM is after option --replace_rg old=ID:new\n", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    def test_banner_statistics_and_timers(self):
        args = ["-r", self.ref, "-t", "3", "--traverse_param", "1000/250", "--algo", "StageTrace", self.out]
        rc, out, err = run(TESTALGOS, args, env={"QUORVANE_JOB_TAG": "tag42"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("cmdline: %s %s\nsw version: quorvane-genomics-202503\n"
                                       % (TESTALGOS, " ".join(args))), err)
        self.assertIn("os version: ", err)
        self.assertRegex(err, r"\nthreads: 3 max \d+\njob tag: tag42\nalgo: StageTrace\n")
        # At the end: statistics in key order, then the execute line, then timers.
        tail = err[err.index("\nreads: "):]
        self.assertRegex(tail, r"^\nreads: 0\nstage trace merges: 4\ncontig: 2 intervals 3200 bases\n")
        for timer in ("advance", "execute", "init", "done", "idle"):
            self.assertRegex(tail, r"\n%s: \d+ calls [0-9.]+ user [0-9.]+ sys [0-9.]+ real\n" % timer)
        self.assertRegex(tail, r"\noverall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real\n$")
        self.assertNotIn("input file size", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    def test_default_thread_count_is_the_cpu_set(self):
        # A container's, a batch scheduler's or taskset's CPU set bounds the
        # default, as nproc counts it, and "max" names it too.
        allowed = sorted(os.sched_getaffinity(0))
        for cpus in ({allowed[0]}, set(allowed[:2])):
            with self.subTest(cpus=sorted(cpus)):
                rc, out, err = e2e_util.run(TESTALGOS, ["-r", self.ref, "--algo", "StageTrace", self.out],
                                            drop=("QUORVANE_JOB_TAG",), timeout=120, with_stdout=True,
                                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
                self.assertEqual(rc, 0, err)
                self.assertIn("\nthreads: %d max %d\n" % (len(cpus), len(cpus)), err)
                self.assertNotIn("Warning", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    @need(shutil.which("taskset"), "taskset")
    @need(len(os.sched_getaffinity(0)) >= 2, "two usable CPUs")
    def test_threads_above_the_cpu_set_warn(self):
        # More threads than the CPUs taskset leaves run, named in a warning;
        # as many or fewer run without one.
        allowed = sorted(os.sched_getaffinity(0))
        warning = "Warning: -t %d is more threads than the %s this process may use\n"
        cases = [
            ([allowed[0]], "3", warning % (3, "1 CPU")),
            ([allowed[0]], "1", None),
            (allowed[:2], "8", warning % (8, "2 CPUs")),
            (allowed[:2], "2", None),
        ]
        for cpus, threads, message in cases:
            with self.subTest(cpus=cpus, threads=threads):
                rc, out, err = run("taskset", ["-c", ",".join(map(str, cpus)), TESTALGOS, "-r", self.ref, "-t",
                                               threads, "--algo", "StageTrace", self.out])
                self.assertEqual(rc, 0, err)
                self.assertIn("\nthreads: %s max %d\n" % (threads, len(cpus)), err)
                if message:
                    self.assertEqual(err.count(message), 1, err)
                else:
                    self.assertNotIn("Warning", err)

    def test_help_names_the_thread_default(self):
        rc, out, err = run(DRIVER, ["--help"])
        self.assertEqual(rc, 0, err)
        self.assertIn("  -t, --thread_count    Number of threads (default: the CPUs the process\n"
                      "                        may use, as nproc counts them)\n", err)

    @need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
    def test_non_traversal_mode_runs_init_and_done_only(self):
        rc, out, err = run(TESTALGOS, ["--algo", "StageTrace", self.out])
        self.assertEqual(rc, 0, err)
        with open(self.out) as f:
            self.assertEqual(f.read(), "init mode=2\ndone merges=0\n")
        self.assertIn("threads: 1 max", err)
        self.assertNotIn("contig: ", err)
        self.assertNotIn("execute: ", err)
        rc, out, err = run(TESTALGOS, ["-r", self.ref, "--passthru", "--algo", "StageTrace", self.out])
        self.assertEqual(rc, 0, err)
        with open(self.out) as f:
            self.assertEqual(f.read(), "init mode=2\ndone merges=0\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
