"""A program the run starts (Pardune's realignment command) ends with the
run: a stop signal ends the command and every process it started, and a
driver killed outright (SIGKILL) takes them all with it. The command here
records its shell's group, a background process it starts and one that
ignores SIGTERM, then waits; one driver start per case on the bundled
sample. A command that exits leaving a process running in its group
succeeds, and the process is gone when the run ends. The group's leader,
which ends what is below it, is the driver's binary started anew for it,
not a fork of the run. Processes that leave the command's group in every
usual way (timeout, set -m, setsid, a double fork) end too, on a stop, a
killed driver and the command's own end: no process with the run's marker
in its environment is left. A command that reads the terminal fails at
once rather than stopping the run; one that fails or is killed fails the
run with its last words."""
import os
import pty
import select
import shutil
import signal
import subprocess
import time
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
WRAPPER = os.path.join(u.REPO, "scripts", "sv-bwa-mem.sh")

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


# Started as "timeout 600 ./escape.sh": every process leaves the keeper's
# group or session, one is orphaned at once, and on a stop one ignores
# SIGTERM (it costs the keeper's two seconds of grace, so once only).
ESCAPES = """#!/bin/bash
sleep 300 &
timeout 600 sleep 300 &
bash -c 'set -m; sleep 300 & wait' &
setsid sleep 300 &
if [ "$QV_ESCAPES_END" = SIGTERM ]; then
    setsid bash -c "trap '' TERM; while :; do sleep 1; done" &
fi
( sleep 300 & ) &
echo ready > "%s.part"
mv "%s.part" "%s"
if [ "$QV_ESCAPES_END" = exit ]; then
    while [ ! -e "%s" ]; do sleep 0.05; done
    printf '@HD\\tVN:1.6\\n'
    exit 0
fi
wait
"""


def marked(token):
    """The live processes whose environment holds the run's marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if (b"QV_KEEPER_MARK=" + token.encode()) in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return [p for p in found if not gone(p)]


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

    def test_nothing_below_the_command_outlives_the_run(self):
        for end in ("SIGTERM", "SIGKILL", "exit"):
            with self.subTest(end=end):
                d = os.path.join(self.tmp, "escapes_" + end)
                os.makedirs(os.path.join(d, "job"))
                ready = os.path.join(d, "ready")
                go = os.path.join(d, "go")
                script = u.write_file(os.path.join(d, "escape.sh"), ESCAPES % (ready, ready, ready, go))
                os.chmod(script, 0o755)
                token = "%d_%s" % (os.getpid(), end)
                env = u.clean_env({"QV_KEEPER_MARK": token, "QV_ESCAPES_END": end})
                p = subprocess.Popen([u.DRIVER, "--temp_dir", os.path.join(d, "job"), "-r", REF, "-i", BAM,
                                      "--algo", "Pardune", "--tumor_sample", "SAMPLE", "--sv_map_cmd",
                                      "timeout 600 " + script, os.path.join(d, "out.vcf.gz")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)

                def cleanup():
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    for pid in marked(token):
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                self.addCleanup(cleanup)
                self.assertTrue(wait_until(lambda: os.path.exists(ready), 60), "the command never ran")
                # Each form left the group the keeper leads, or its session.
                below = marked(token)
                self.assertGreaterEqual(len(below), 9 if end == "SIGTERM" else 8, below)
                self.assertGreater(len({os.getpgid(q) for q in below if not gone(q)}), 3)
                if end == "exit":
                    u.write_file(go, "")
                else:
                    p.send_signal(getattr(signal, end))
                _, err = p.communicate(timeout=u.scaled(60))
                err = err.decode(errors="replace")
                if end == "SIGTERM":
                    self.assertEqual(p.returncode, 128 + signal.SIGTERM, err)
                elif end == "exit":
                    self.assertEqual(p.returncode, 0, err)
                # The keeper ends what ignores SIGTERM two seconds later.
                self.assertTrue(wait_until(lambda: not marked(token), 10), marked(token))

    def test_a_command_that_reads_the_terminal_fails_at_once(self):
        # The driver on a terminal of its own, in the terminal's foreground:
        # before, the command was stopped (SIGTTIN) and the run sat still.
        d = os.path.join(self.tmp, "tty")
        os.makedirs(os.path.join(d, "job"))
        script = u.write_file(os.path.join(d, "prompt.sh"),
                              "#!/bin/sh\nprintf 'password: ' > /dev/tty\nread answer < /dev/tty || exit 2\n"
                              "printf '@HD\\tVN:1.6\\n'\n")
        os.chmod(script, 0o755)
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.execve(u.DRIVER, [u.DRIVER, "--temp_dir", os.path.join(d, "job"), "-r", REF, "-i", BAM,
                                     "--algo", "Pardune", "--tumor_sample", "SAMPLE", "--sv_map_cmd", script,
                                     os.path.join(d, "out.vcf.gz")], u.clean_env())
            finally:
                os._exit(127)
        self.addCleanup(lambda: gone(pid) or os.kill(pid, signal.SIGKILL))
        out = b""
        end = time.monotonic() + u.scaled(120)
        status = None
        while time.monotonic() < end:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    out += os.read(fd, 4096)
                except OSError:
                    pass
            done, st = os.waitpid(pid, os.WNOHANG)
            if done:
                status = st
                break
        os.close(fd)
        text = out.decode(errors="replace")
        self.assertIsNotNone(status, "the run still waits: " + text)
        self.assertEqual(os.waitstatus_to_exitcode(status), 1, text)
        self.assertIn("Error: The realignment command %s failed: exit status 2" % script, text)
        self.assertIn("/dev/tty", text)
        self.assertNotIn("password: ", text)

    @u.need(shutil.which("bwa"), "bwa")
    def test_a_failed_command_fails_the_run_with_its_last_words(self):
        # A script that exits 1 after a few lines, and a command killed as
        # the out-of-memory killer would (its shell reports a script killed
        # so by status 137).
        d = os.path.join(self.tmp, "fails")
        os.makedirs(d)
        script = u.write_file(os.path.join(d, "map.sh"), "#!/bin/sh\necho 'aligner: starting' >&2\n"
                              "echo 'aligner: out of memory' >&2\nexit 1\n")
        os.chmod(script, 0o755)
        cases = [("exits", script, "exit status 1", "aligner: out of memory"),
                 ("killed", "echo 'aligner: out of memory' >&2; kill -KILL $$; :", "killed by signal 9",
                  "aligner: out of memory"),
                 # The bundled reference has no bwa index beside it.
                 ("no_index", WRAPPER, "exit status 1",
                  "sv-bwa-mem.sh: %s has no bwa index (%s.amb is missing; run: bwa index %s)" % (REF, REF, REF))]
        for name, command, how, last in cases:
            with self.subTest(name):
                d = os.path.join(self.tmp, "fails_" + name)
                os.makedirs(os.path.join(d, "job"))
                for debug in ([], ["--sv_debug"]):
                    p = subprocess.run([u.DRIVER, "--temp_dir", os.path.join(d, "job"), "-r", REF, "-i", BAM,
                                        "--algo", "Pardune", "--tumor_sample", "SAMPLE", "--sv_map_cmd", command]
                                       + debug + [os.path.join(d, "out.vcf.gz")], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, env=u.clean_env(), timeout=u.scaled(120))
                    err = p.stderr.decode(errors="replace")
                    self.assertEqual(p.returncode, 1, err)
                    self.assertIn("Error: The realignment command %s failed: %s; its error output ended with:"
                                  % (command, how), err)
                    self.assertIn("\n    %s\n" % last, err)
                    # Nothing of the run is left beside the output.
                    self.assertEqual(os.listdir(d), ["job"])
                    self.assertEqual(os.listdir(os.path.join(d, "job")), [])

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
