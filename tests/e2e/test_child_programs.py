"""A program the run starts (Pardune's realignment command) ends with the
run: a stop signal ends the command and every process it started (they
share a process group of their own, which the stop ends), and a driver
killed outright (SIGKILL) takes them all with it. The command here records
its shell's group, a background process it starts and one that ignores
SIGTERM, then waits; one driver start per case on the bundled sample. A
command that exits leaving a process running in its group succeeds, and
the process is gone when the run ends. The group's leader, which ends the
group, is the driver's binary started anew for it, not a fork of the run."""
import os
import signal
import subprocess
import time
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")

COMMAND = """#!/bin/sh
sleep 300 &
background=$!
(trap '' TERM; exec sleep 300) &
echo "$(ps -o pgid= -p $$) $$ $background $!" > "%s.part"
mv "%s.part" "%s"
wait
"""

LEAVES_RUNNING = """#!/bin/sh
printf '@HD\\tVN:1.6\\n'
sleep 300 &
echo "$(ps -o pgid= -p $$) $!" > "%s"
exit 0
"""


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def gone(pid):
    """Whether pid has ended (a zombie nobody reaped counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def wait_until(check, seconds):
    end = time.monotonic() + u.scaled(seconds)
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


class ChildProgramTest(u.ScratchTestCase):
    scratch_prefix = "e2e_child_programs_"

    def start(self, name):
        d = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(d, "job"))
        pids = os.path.join(d, "pids")
        script = u.write_file(os.path.join(d, "map.sh"), COMMAND % (pids, pids, pids))
        os.chmod(script, 0o755)
        p = subprocess.Popen([u.DRIVER, "--temp_dir", os.path.join(d, "job"), "-r", REF, "-i", BAM, "--algo",
                              "Pardune", "--tumor_sample", "SAMPLE", "--sv_map_cmd", script,
                              os.path.join(d, "out.vcf.gz")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=u.clean_env())
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertTrue(wait_until(lambda: os.path.exists(pids), 60), "the command never ran")
        with open(pids) as f:
            group, shell, background, stubborn = (int(x) for x in f.read().split())
        for pid in (shell, background, stubborn):
            self.addCleanup(lambda pid=pid: gone(pid) or os.kill(pid, signal.SIGKILL))
        # Its own group, not the driver's, led by the driver's binary started
        # again with the shell's argv at the end: no copy of the run's memory.
        self.assertNotEqual(group, os.getpgid(p.pid))
        self.assertEqual(os.path.realpath("/proc/%d/exe" % group), os.path.realpath(u.DRIVER))
        self.assertNotEqual(cmdline(group), cmdline(p.pid))
        self.assertEqual(cmdline(group)[-5:-3], [b"sh", b"-c"])
        self.assertEqual(os.getpgid(background), group)
        self.assertEqual(os.getpgid(stubborn), group)
        return d, p, group, (shell, background, stubborn)

    def test_a_stop_ends_the_command_and_what_it_started(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                d, p, group, pids = self.start("stop_" + sig.name)
                p.send_signal(sig)
                _, err = p.communicate(timeout=u.scaled(60))
                err = err.decode(errors="replace")
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertIn("Stopped by signal %d" % sig, err)
                for pid in (group,) + pids:
                    self.assertTrue(wait_until(lambda: gone(pid), 5), pid)
                # Nothing of the run is left beside the output.
                self.assertEqual(sorted(os.listdir(d)), ["job", "map.sh", "pids"])
                self.assertEqual(os.listdir(os.path.join(d, "job")), [])

    def test_a_killed_driver_takes_the_command_with_it(self):
        _, p, group, pids = self.start("killed")
        p.kill()
        p.communicate(timeout=u.scaled(60))
        # The group's leader, the shell and both processes the shell started
        # in the background die with it.
        for pid in (group,) + pids:
            self.assertTrue(wait_until(lambda: gone(pid), 5), pid)

    def test_what_the_command_left_running_ends_with_it(self):
        d = os.path.join(self.tmp, "left")
        os.makedirs(os.path.join(d, "job"))
        pids = os.path.join(d, "pids")
        script = u.write_file(os.path.join(d, "map.sh"), LEAVES_RUNNING % pids)
        os.chmod(script, 0o755)
        p = subprocess.run([u.DRIVER, "--temp_dir", os.path.join(d, "job"), "-r", REF, "-i", BAM, "--algo", "Pardune",
                            "--tumor_sample", "SAMPLE", "--sv_map_cmd", script, os.path.join(d, "out.vcf.gz")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=u.clean_env(),
                           timeout=u.scaled(120))
        with open(pids) as f:
            group, sleeper = (int(x) for x in f.read().split())
        self.addCleanup(lambda: gone(sleeper) or os.kill(sleeper, signal.SIGKILL))
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err)
        self.assertNotIn("Error", err)
        self.assertTrue(os.path.exists(os.path.join(d, "out.vcf.gz")))
        # Ended before the run went on, not some time after it.
        self.assertTrue(gone(sleeper), sleeper)
        self.assertTrue(gone(group), group)


if __name__ == "__main__":
    unittest.main()
