"""The run stages end to end, traced by the hidden StageTrace algo of the test
build: shards cut and merged in order, the unmapped-read shard last, the same
merged output with 1 and with 8 threads, a tight merger budget, progress
lines, the temporary directory, and failures inside walkers and the merger."""
import os
import re
import tempfile
import unittest

import e2e_util
from e2e_util import TESTALGOS, merges, need, ScratchTestCase, stage_trace, write_fasta

# A job tag of the caller's must not reach the banner either.
DROP = ("QUORVANE_JOB_TAG",)


def run(args, env=None, preexec_fn=None):
    return e2e_util.run(TESTALGOS, args, env, drop=DROP, with_stdout=True, preexec_fn=preexec_fn)


def write_reference(path, contigs):
    """FASTA with a samtools-style index; contigs: list of (name, length)."""
    seqs = []
    for i, (name, length) in enumerate(contigs):
        seq = ("ACGTTGCA"[i % 8:] + "ACGTTGCA") * (length // 8 + 2)
        seqs.append((name, seq[:length]))
    return write_fasta(path, seqs)


@need(TESTALGOS, "the driver with test algos (QV_DRIVER_TESTALGOS)")
class DriverStages(ScratchTestCase):
    scratch_prefix = "driver_stages_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = write_reference(os.path.join(cls.tmp, "ref.fa"), [("c1", 2500), ("c2", 700)])
        cls.big = write_reference(os.path.join(cls.tmp, "big.fa"),
                                  [("chrA", 20000), ("chrB", 7000), ("chrE", 0), ("chrC", 12345)])

    def trace(self, args, algo_args=(), expect_rc=0, env=None):
        return stage_trace(self, args, algo_args, expect_rc, env, drop=DROP)

    def test_worked_example_order_and_steps(self):
        # A whole-genome schedule worked out by hand, scaled down 1000 times: contigs of 2500 and
        # 700 bases, shards of 1000, steps of 300.
        text, err = self.trace(["-r", self.ref, "-t", "2", "--traverse_param", "1000/300"], ["--no_coor"])
        self.assertEqual(text.splitlines()[0], "init mode=0")
        got = [(s, g, c, b, e) for s, g, c, b, e, _ in merges(text)]
        self.assertEqual(got, [(1, 0, "c1", 0, 1000), (2, 0, "c1", 1000, 2000), (3, 0, "c1", 2000, 2500),
                               (4, 1, "c2", 0, 700), (0, 2, "NO_COOR", 0, 0)])
        detail = [rest for *_, rest in merges(text)]
        self.assertEqual(detail[0], "inits=1 execs=4 no_coor_calls=0 contig_ok=1 steps=0-300,300-600,600-900,900-1000")
        self.assertEqual(detail[2], "inits=1 execs=2 no_coor_calls=0 contig_ok=1 steps=2000-2300,2300-2500")
        self.assertEqual(detail[4], "inits=1 execs=0 no_coor_calls=0 contig_ok=1 steps=-")
        self.assertTrue(text.endswith("done merges=5\n"))
        self.assertIn("contig: 2 intervals 3200 bases\n", err)  # the unmapped pseudo-contig is no interval

    def test_no_coor_without_takers_is_not_merged(self):
        text, err = self.trace(["-r", self.ref, "--traverse_param", "1000/300"])
        self.assertEqual([m[0] for m in merges(text)], [1, 2, 3, 4])
        text, err = self.trace(["-r", self.ref, "--skip_no_coor"], ["--no_coor"])
        self.assertEqual([(m[0], m[2]) for m in merges(text)], [(1, "c1"), (2, "c2")])

    def test_null_results_are_still_merged(self):
        text, err = self.trace(["-r", self.ref, "-t", "4", "--traverse_param", "500"], ["--null_result"])
        got = merges(text)
        self.assertEqual([m[0] for m in got], [1, 2, 3, 4, 5, 6, 7])
        self.assertTrue(all(m[5] == "result=null" for m in got))

    def test_same_merged_output_with_1_and_8_threads(self):
        base = ["-r", self.big, "--traverse_param", "700/90", "--progress", "0"]
        algo = ["--no_coor", "--delay_us", "4000"]
        reference, _ = self.trace(base + ["-t", "1"], algo)
        got = merges(reference)
        # 29 + 10 + 1 (empty contig) + 18 shards + NO_COOR, in (group, seq) order.
        self.assertEqual(len(got), 59)
        self.assertEqual([m[0] for m in got], list(range(1, 59)) + [0])
        self.assertEqual([m[1] for m in got], sorted(m[1] for m in got))
        self.assertEqual(got[39][2:5], ("chrE", 0, 0))
        variants = [
            ["-t", "8"],
            ["-t", "8", "--inter_traverse_group_steal_policy", "least", "--intra_traverse_group_steal_policy", "first"],
            ["-t", "8", "--inter_traverse_group_steal_policy", "MOST", "--intra_traverse_group_steal_policy", "Random"],
            ["-t", "8", "--traverse_group_ref_len", "5000", "--traverse_group_ref_gap", "3000"],
            ["-t", "3", "--scheduler_capacity", "0"],
        ]
        for extra in variants:
            with self.subTest(extra=extra):
                text, _ = self.trace(base + extra, algo)
                self.assertEqual(text, reference)

    def test_tight_memory_budget_completes_in_order(self):
        base = ["-r", self.big, "--traverse_param", "500/200", "--progress", "0"]
        algo = ["--no_coor", "--delay_us", "3000", "--result_size", "100000"]
        reference, _ = self.trace(base + ["-t", "1"], algo)
        for capacity in ("1", "150K", "1M"):
            with self.subTest(capacity=capacity):
                text, _ = self.trace(base + ["-t", "8", "--scheduler_memory_capacity", capacity], algo)
                self.assertEqual(text, reference)
        seqs = [m[0] for m in merges(reference)]
        self.assertEqual(seqs[-1], 0)
        self.assertEqual(seqs[:-1], list(range(1, len(seqs))))

    def test_intervals(self):
        text, err = self.trace(["-r", self.ref, "--interval", "c2:101-200,c1:6-10", "--interval", "NO_COOR",
                                "--interval", "c2:651-900", "--interval_padding", "1"], ["--no_coor"])
        got = [(s, g, c, b, e) for s, g, c, b, e, _ in merges(text)]
        # Padded, merged, clipped to the contigs, in contig order; NO_COOR last.
        self.assertEqual(got, [(1, 0, "c1", 4, 11), (2, 1, "c2", 99, 201), (3, 2, "c2", 649, 700),
                               (0, 3, "NO_COOR", 0, 0)])
        self.assertIn("contig: 3 intervals 160 bases\n", err)

    def test_interval_beyond_contig_is_refused(self):
        # It would select nothing: no shard is walked, no output written.
        text, err = self.trace(["-r", self.ref, "--interval", "c2:801-900"], expect_rc=1)
        self.assertEqual(text, "")
        self.assertIn("Interval c2:801-900 is past the end of contig c2 (length 700): it selects nothing\n", err)
        self.assertNotIn("contig: ", err)

    def test_sharded_mode(self):
        text, err = self.trace(["-r", self.ref, "--shard", "c1:1501-2500", "--shard", "c2:1-300",
                                "--traverse_param", "400/400"], ["--no_coor"])
        self.assertEqual(text.splitlines()[0], "init mode=1")
        got = [(s, g, c, b, e) for s, g, c, b, e, _ in merges(text)]
        self.assertEqual(got, [(0, 0, "c1", 1500, 1900), (1, 0, "c1", 1900, 2300), (2, 0, "c1", 2300, 2500),
                               (3, 1, "c2", 0, 300)])
        for shards, message in (
                (["c1:1-100", "c2:1-10"], "Discontinuity between shard c1:1-100 and c2:1-10\n"),
                (["c1", "c2:5-10"], "Discontinuity between shard c1:1-2500 and c2:5-10\n"),
                (["c1:1-100,c1:201-300"], "Discontinuity between shard c1:1-100 and c1:201-300\n")):
            with self.subTest(shards=shards):
                args = ["-r", self.ref]
                for s in shards:
                    args += ["--shard", s]
                text, err = self.trace(args, expect_rc=1)
                self.assertIn(message, err)

    def test_progress_levels(self):
        args = ["-r", self.big, "--traverse_param", "300/300", "-t", "4"]
        _, err = self.trace(args + ["--progress", "0"])
        self.assertNotRegex(err, r"(?m)^progress \d")
        self.assertNotIn("rcv'd", err)
        _, err = self.trace(args)
        lines = re.findall(r"^progress (\d+)% @(\S+):(\d+), elapsed [0-9.]+s, est remaining [0-9.]+s, "
                           r"peak mem \d+MB, user [0-9.]+s, sys [0-9.]+s, output queue size \d+$", err, re.M)
        self.assertGreater(len(lines), 0)
        self.assertLessEqual(len(lines), 20)
        self.assertGreaterEqual(int(lines[0][0]), 5)
        self.assertEqual(int(lines[-1][0]), 100)
        pct = [int(l[0]) // 5 for l in lines]
        self.assertEqual(len(set(pct)), len(pct))
        _, err = self.trace(args + ["--progress", "2"])
        shard_lines = re.findall(r"^(\d+): (\S+):(\d+)-(\d+) rcv'd at [0-9.]+ s, finished in [0-9.]+ s, 0 reads, "
                                 r"mem = \d+M, timestamp \d{4}-\d\d-\d\d \d\d:\d\d:\d\d", err, re.M)
        self.assertEqual(sorted(int(l[0]) for l in shard_lines), list(range(len(shard_lines))))
        self.assertEqual(len(shard_lines), 67 + 24 + 1 + 42 + 1)

    def test_progress_share_is_the_share_before_its_position(self):
        # Shards finishing out of order (a delay varied by shard): each line
        # shows the merge front and the share of the bases before it, never
        # the share of shards done ahead of it.
        args = ["-r", self.big, "--traverse_param", "300/300", "-t", "4"]
        _, err = self.trace(args, ["--delay_us", "20000"])
        lines = re.findall(r"^progress (\d+)% @(\S+):(\d+),", err, re.M)
        self.assertGreater(len(lines), 10)
        lengths = [("chrA", 20000), ("chrB", 7000), ("chrE", 0), ("chrC", 12345)]
        total = sum(n for _, n in lengths)
        before, offset = {}, 0
        for name, n in lengths:
            before[name] = offset
            offset += n
        for pct, contig, pos in lines:
            with self.subTest(line="%s%% @%s:%s" % (pct, contig, pos)):
                self.assertEqual(int(pct), (before[contig] + int(pos) - 1) * 100 // total)

    def test_temporary_directory(self):
        base = os.path.join(self.tmp, "scratch")
        os.makedirs(base, exist_ok=True)
        text, err = self.trace(["-r", self.ref, "--temp_dir", base])
        m = re.search(r"^tempdir (\S+) dir=1 mode=(\d+)$", text, re.M)
        self.assertIsNotNone(m, text)
        self.assertRegex(m.group(1), "^" + re.escape(base) + r"/job\d+$")
        self.assertEqual(int(m.group(2), 8) & 0o022, 0)
        self.assertFalse(os.path.exists(m.group(1)))  # removed at the end (it was empty)
        text, err = self.trace(["-r", self.ref], env={"QUORVANE_TMPDIR": base})
        self.assertRegex(text, r"tempdir " + re.escape(base) + r"/job\d+ dir=1")
        text, err = self.trace(["-r", self.ref])
        self.assertNotIn("tempdir", text)
        _, err = self.trace(["-r", self.ref, "--temp_dir", os.path.join(base, "missing")], expect_rc=1)
        self.assertRegex(err, r"Error: Failed to create temporary directory .*/missing/job\d+: "
                              r"No such file or directory \(in .*/missing, the folder --temp_dir names\)\n")

    def run_with_planted_job_dir(self, plant):
        """Runs the driver in a child whose pid is known before exec, after
        plant(path) prepared <base>/job<pid>."""
        base = tempfile.mkdtemp(prefix="planted_", dir=self.tmp)
        out = os.path.join(self.tmp, "planted.txt")

        def prepare():
            plant(os.path.join(base, "job%d" % os.getpid()))

        rc, _, err = run(["-r", self.ref, "--temp_dir", base, "--algo", "StageTrace", out], preexec_fn=prepare)
        return rc, err

    def test_planted_temporary_directory_is_refused(self):
        target = tempfile.mkdtemp(prefix="elsewhere_", dir=self.tmp)

        def symlink(path):
            os.symlink(target, path)

        def open_dir(path):
            os.mkdir(path)
            os.chmod(path, 0o777)

        def own_dir(path):
            os.mkdir(path, 0o700)

        rc, err = self.run_with_planted_job_dir(symlink)
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"Failed to create temporary directory \S+/job\d+: exists and is not a directory"
                              r" \(in \S+, the folder --temp_dir names\)\n")
        rc, err = self.run_with_planted_job_dir(open_dir)
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"Failed to create temporary directory \S+/job\d+: exists and is writable by other users"
                              r" \(in \S+, the folder --temp_dir names\)\n")
        if os.geteuid() == 0:
            def foreign_dir(path):
                os.mkdir(path, 0o755)
                os.chown(path, 65534, 65534)

            rc, err = self.run_with_planted_job_dir(foreign_dir)
            self.assertEqual(rc, 1, err)
            self.assertRegex(err, r"Failed to create temporary directory \S+/job\d+: exists and belongs to another user"
                                  r" \(in \S+, the folder --temp_dir names\)\n")
        rc, err = self.run_with_planted_job_dir(own_dir)  # a leftover of our own is fine
        self.assertEqual(rc, 0, err)

    def test_exceptions_in_walkers_and_merger_end_the_run(self):
        args = ["-r", self.big, "-t", "8", "--traverse_param", "300/100", "--progress", "0"]
        for algo_args, message in ((["--fail_exec", "17"], "StageTrace: failing in exec as asked\n"),
                                   (["--fail_merge", "9"], "StageTrace: failing in merge as asked\n")):
            with self.subTest(algo_args=algo_args):
                _, err = self.trace(args, algo_args, expect_rc=1)
                self.assertIn(message, err)
                self.assertNotIn("overall: ", err)  # no exit report
        # A library's exception is an error naming what the run was doing,
        # never the crash handler's.
        out = os.path.join(self.tmp, "std.txt")
        rc, _, err = run(args + ["--algo", "StageTrace", "--throw_std", "5", out])
        self.assertEqual(rc, 1, err)
        self.assertIn("Error: the run failed while processing its data: standard failure as asked\n", err)
        self.assertNotIn("Uncaught exception", err)

    # The address sanitizer's throwing operator new aborts the process where
    # it cannot allocate (allocator_may_return_null is for malloc); it never
    # throws std::bad_alloc.
    @unittest.skipIf("address" in e2e_util.SANITIZERS, "a failed operator new aborts under the address sanitizer")
    def test_failed_allocation_ends_the_run_with_an_error(self):
        # In a walker, or on the main thread: a clear error, never the
        # terminate handler's abort.
        args = ["-r", self.big, "-t", "4", "--traverse_param", "300/100", "--progress", "0"]
        out = os.path.join(self.tmp, "alloc.txt")
        for algo_args, status in ((["--fail_alloc", "5"], 1), (["--fail_alloc_init"], 1)):
            with self.subTest(algo_args=algo_args):
                rc, _, err = run(args + ["--algo", "StageTrace"] + algo_args + [out])
                self.assertEqual(rc, status, err)
                self.assertIn("Error: out of memory: the run needed more memory than the machine or its limit "
                              "allows", err)
                self.assertNotIn("Uncaught exception", err)
                self.assertNotIn("overall: ", err)

    def test_two_algos_each_get_their_own_engines(self):
        out1 = os.path.join(self.tmp, "a1.txt")
        out2 = os.path.join(self.tmp, "a2.txt")
        rc, _, err = run(["-r", self.ref, "-t", "3", "--traverse_param", "1000/500",
                          "--algo", "StageTrace", "--no_coor", out1, "--algo", "StageTrace", "--null_result", out2])
        self.assertEqual(rc, 0, err)
        self.assertIn("algo: StageTrace StageTrace\n", err)
        with open(out1) as f:
            m1 = merges(f.read())
        with open(out2) as f:
            m2 = merges(f.read())
        self.assertEqual([m[0] for m in m1], [1, 2, 3, 4, 0])
        self.assertEqual([m[0] for m in m2], [1, 2, 3, 4])
        self.assertTrue(all(m[5] == "result=null" for m in m2))


if __name__ == "__main__":
    unittest.main(verbosity=2)
