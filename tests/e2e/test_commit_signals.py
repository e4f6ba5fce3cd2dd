"""Every signal whose default action ends a process stops a commit cleanly:
the set is what the system does with each signal (a child raises it at its
default action and its end is watched), never a list, and each one is sent
during a commit of five files over earlier ones (the commit's hook sends
them before its last rename). A signal the run does not take ends the
process at once, half way through the renames; one it takes puts every
earlier file back and ends with 128 + the signal and the stop's message.
Signals go in groups, all sent before the stop can end the run: the run
ends by the first it takes, and any other it does not take would have
ended it first."""
import ctypes
import os
import shutil
import signal
import subprocess
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
# The faults the kernel raises in the thread that caused them, left to the
# crash handler, and the two no program can take.
LEFT_OUT = {signal.SIGKILL, signal.SIGSTOP, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL}
GROUPS = 6


def ends_a_process(sig):
    """Whether a process that raises sig at its default action is ended by it."""
    pid = os.fork()
    if pid == 0:
        try:
            ctypes.CDLL(None).prctl(4, 0)  # PR_SET_DUMPABLE: no core file
            signal.signal(sig, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [sig])
            os.kill(os.getpid(), sig)
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return False
    return os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig


def terminating_signals():
    # valid_signals() leaves out the C library's own real-time numbers.
    return sorted(int(s) for s in signal.valid_signals()
                  if 0 < s <= signal.SIGRTMAX and s not in LEFT_OUT and ends_a_process(s))


class CommitSignalTest(u.ScratchTestCase):
    scratch_prefix = "e2e_commit_signals_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.earlier = os.path.join(cls.tmp, "earlier")
        os.makedirs(cls.earlier)
        p = subprocess.run([u.DRIVER, "-r", REF, "-i", BAM, "--interval", "chr1:1-3000", "--algo", "ReadWriter",
                            "out.bam", "--algo", "Genotyper", "out.vcf.gz"], cwd=cls.earlier,
                           stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, env=u.clean_env(), timeout=300)
        assert p.returncode == 0, p.stderr
        u.write_file(os.path.join(cls.earlier, "a.txt"), "earlier a.txt")

    def test_every_terminating_signal_stops_a_commit_cleanly(self):
        sigs = terminating_signals()
        # The system's set holds what a typed list once left out.
        for s in (signal.SIGPWR, signal.SIGIO, signal.SIGPROF, signal.SIGSYS, signal.SIGTRAP, signal.SIGRTMIN,
                  signal.SIGRTMAX):
            self.assertIn(int(s), sigs)
        groups = [sigs[k::GROUPS] for k in range(GROUPS)]
        self.assertEqual(sorted(s for g in groups for s in g), sigs)

        def defaults():
            for s in sigs:
                signal.signal(s, signal.SIG_DFL)
            signal.pthread_sigmask(signal.SIG_UNBLOCK, sigs)

        for group in groups:
            with self.subTest(signals=group):
                d = os.path.join(self.tmp, "g%d" % group[0])
                shutil.copytree(self.earlier, d)
                before = u.snapshot(d)
                env = {"QUORVANE_TEST_SIGNAL_IN_COMMIT": ",".join(str(s) for s in group)}
                p = subprocess.run([u.DRIVER, "-r", REF, "-i", BAM, "--interval", "chr1:1-3000",
                                    "--algo", "AlignmentStat", "a.txt", "--algo", "ReadWriter", "out.bam",
                                    "--algo", "Genotyper", "out.vcf.gz"], cwd=d, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=u.clean_env(env), preexec_fn=defaults,
                                   timeout=u.scaled(300))
                err = p.stderr.decode(errors="replace")
                self.assertGreater(p.returncode, 128, "ended by a signal the run does not take: %d\n%s"
                                   % (p.returncode, err))
                taken = p.returncode - 128
                self.assertIn(taken, group, err)
                self.assertIn("Stopped by signal %d (%s) during the writing of the outputs: every earlier file is "
                              "put back" % (taken, signal.strsignal(taken)), err)
                self.assertEqual(u.snapshot(d), before)


if __name__ == "__main__":
    unittest.main()
