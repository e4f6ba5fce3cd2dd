"""Two runs committing the same output names into one folder at once: the
second commit waits for the first, so the data file and its index always come
from one run. The commit's test hook (QUORVANE_TEST_HOLD_IN_COMMIT) holds the
first run right after it renamed its data file, before its index, and the
second run is let through its whole commit before the first goes on: without
the folder's lock that pairs the second run's data with the first run's index.
tabix and samtools judge what is left, reading the index against the data.
The lock is a hidden file of the folder that only runs take: a user's own
lock on the folder (flock(1) over a job) never holds a commit up, and a
commit that waits for a stopped run's lock says so, naming the folder and
the run, and goes on once that run has; no lock file is left."""
import gzip
import os
import queue
import shutil
import signal
import subprocess
import threading
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
HOLD = {"QUORVANE_TEST_HOLD_IN_COMMIT": "1"}
STARTS = "Test hook: the commit starts"
HOLDS = "Test hook: the commit holds after its first rename"


class HeldRun:
    """A driver run with the commit hook: its standard error read line by
    line as it comes, its standard input the byte that lets a held commit go
    on."""

    def __init__(self, args, cwd):
        self.p = subprocess.Popen([u.DRIVER] + list(args), cwd=cwd, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=u.clean_env(HOLD))
        self.err = []
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stderr:
            line = raw.decode(errors="replace")
            self.err.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, text, timeout):
        """Whether the run says text before it ends and within timeout."""
        try:
            while True:
                line = self.lines.get(timeout=timeout)
                if line is None:
                    return False
                if text in line:
                    return True
        except queue.Empty:
            return False

    def release(self):
        try:
            self.p.stdin.write(b"g")
            self.p.stdin.flush()
        except BrokenPipeError:
            pass  # it ended: its status tells how

    def ended_within(self, seconds):
        try:
            self.p.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def finish(self):
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        rc = self.p.wait(timeout=u.scaled(300))
        self.reader.join()
        return rc, "".join(self.err)

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        self.reader.join()
        for f in (self.p.stdin, self.p.stderr):
            try:
                f.close()
            except BrokenPipeError:
                pass


def vcf_verdict(path):
    """(contigs the data holds, and whether tabix with the index beside it
    finds, for each contig the index or the data names, exactly the data's
    records of it)."""
    data = {}
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                data.setdefault(line.split("\t", 1)[0], []).append(line.rstrip("\n"))
    listed = subprocess.run([u.TABIX, "-l", path], capture_output=True, text=True)
    if listed.returncode != 0:
        return sorted(data), False
    indexed = listed.stdout.split()
    for contig in set(indexed) | set(data):
        q = subprocess.run([u.TABIX, path, contig], capture_output=True, text=True)
        if q.returncode != 0 or q.stdout.splitlines() != data.get(contig, []):
            return sorted(data), False
    return sorted(data), sorted(indexed) == sorted(data)


def bam_verdict(path):
    """(contigs the data holds, and whether the index beside it counts, and
    finds, for each contig exactly the reads a scan of the data holds)."""
    scan = subprocess.run([u.SAMTOOLS, "view", path], capture_output=True, text=True, check=True).stdout
    data = {}
    for line in scan.splitlines():
        contig = line.split("\t", 3)[2]
        data[contig] = data.get(contig, 0) + 1
    stats = subprocess.run([u.SAMTOOLS, "idxstats", path], capture_output=True, text=True)
    if stats.returncode != 0:
        return sorted(data), False
    for row in stats.stdout.splitlines():
        contig, _, mapped, unmapped = row.split("\t")
        if contig == "*":
            continue
        if int(mapped) + int(unmapped) != data.get(contig, 0):
            return sorted(data), False
        q = subprocess.run([u.SAMTOOLS, "view", "-c", path, contig], capture_output=True, text=True)
        if q.returncode != 0 or int(q.stdout or -1) != data.get(contig, 0):
            return sorted(data), False
    return sorted(data), True


@u.need(u.TABIX and u.SAMTOOLS, "tabix and samtools")
class TwoCommitsTest(u.ScratchTestCase):
    scratch_prefix = "e2e_two_commits_"

    def commit_together(self, d, first, second):
        """Runs first until its commit holds after renaming its data file,
        then second through the start of its commit; lets second go on and
        waits a little for it to end, then lets first go on. Returns whether
        second ended while first held."""
        a = HeldRun(first, d)
        b = None
        try:
            self.assertTrue(a.wait_for(HOLDS, u.scaled(120)), "".join(a.err))
            b = HeldRun(second, d)
            self.assertTrue(b.wait_for(STARTS, u.scaled(120)), "".join(b.err))
            b.release()
            second_went_through = b.ended_within(2)
            a.release()
            for run in (a, b):
                rc, err = run.finish()
                self.assertEqual(rc, 0, err)
                self.assertNotIn("Error", err)
            return second_went_through
        finally:
            for run in (a, b):
                if run:
                    run.kill()

    def test_data_and_index_come_from_one_run(self):
        forms = [
            # (name, algo words, output, its index, verdict)
            ("VCF", ["--algo", "Genotyper"], "v.vcf.gz", "v.vcf.gz.tbi", vcf_verdict),
            ("BAM", ["--algo", "ReadWriter"], "x.bam", "x.bam.bai", bam_verdict),
        ]
        for name, algo, output, index, verdict in forms:
            with self.subTest(name):
                d = os.path.join(self.tmp, name)
                os.makedirs(d)
                # A fresh name, then the same names replaced, with the runs'
                # contigs swapped so each round leaves other data.
                for first, second in (("chr1", "chr2"), ("chr2", "chr1")):
                    args = lambda contig: ["-r", REF, "-i", BAM, "--interval", contig] + algo + [output]
                    went_through = self.commit_together(d, args(first), args(second))
                    contigs, matches = verdict(os.path.join(d, output))
                    self.assertTrue(matches, "%s's index does not describe its data (of %s)" % (output, contigs))
                    self.assertEqual(contigs, [second], "the later commit's data is left")
                    self.assertFalse(went_through, "the second commit went on while the first held the folder")
                    self.assertEqual(sorted(os.listdir(d)), sorted([output, index]))


class FolderLockTest(u.ScratchTestCase):
    scratch_prefix = "e2e_folder_lock_"
    ARGS = ["-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo", "AlignmentStat"]

    @u.need(shutil.which("flock"), "flock")
    def test_a_users_lock_on_the_folder_holds_no_commit_up(self):
        d = os.path.join(self.tmp, "flocked")
        os.makedirs(d)
        p = subprocess.run(["flock", d, u.DRIVER] + self.ARGS + [os.path.join(d, "a.txt")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=u.clean_env(),
                           timeout=u.scaled(120))
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("Waiting", err)
        self.assertEqual(os.listdir(d), ["a.txt"])

    def test_a_commit_says_what_it_waits_for(self):
        # The first run stopped (as Ctrl-Z or a scheduler stops a job) while
        # its commit holds the folder.
        d = os.path.join(self.tmp, "stopped")
        os.makedirs(d)
        a = HeldRun(self.ARGS + ["a.txt"], d)
        b = None
        try:
            self.assertTrue(a.wait_for(HOLDS, u.scaled(120)), "".join(a.err))
            os.kill(a.p.pid, signal.SIGSTOP)
            b = HeldRun(self.ARGS + ["b.txt"], d)
            self.assertTrue(b.wait_for(STARTS, u.scaled(120)), "".join(b.err))
            b.release()
            said = ("Waiting to write the outputs into %s: its commit lock %s/.quorvane_commit.lock is held by "
                    "process %d, which is writing its own outputs there (it is stopped: kill -CONT %d lets it go on)"
                    % (d, d, a.p.pid, a.p.pid))
            self.assertTrue(b.wait_for(said, u.scaled(30)), "".join(b.err))
            os.kill(a.p.pid, signal.SIGCONT)
            a.release()
            for run in (a, b):
                rc, err = run.finish()
                self.assertEqual(rc, 0, err)
            self.assertIn("The lock of %s is taken: writing the outputs" % d, "".join(b.err))
            self.assertEqual(sorted(os.listdir(d)), ["a.txt", "b.txt"])
        finally:
            for run in (a, b):
                if run:
                    if run.p.poll() is None:
                        os.kill(run.p.pid, signal.SIGCONT)
                    run.kill()


if __name__ == "__main__":
    unittest.main()
