"""A setting meant for tests never acts on a run unseen: every QUORVANE_TEST_*
name the driver's binary holds, set to a value that acts, says so on
standard error once, naming itself, and still acts (the tests that use the
hooks rely on them). The names are read from the binary itself, so a hook
added without a row here fails the test."""
import os
import re
import signal
import subprocess
import unittest

import e2e_util as u

TESTDATA = u.TESTDATA_OR_REPO
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")

# Per hook: a value that acts and the exit status the act gives a run that
# writes one table.
ACTING = {
    "QUORVANE_TEST_FAIL_LAST_RENAME": ("1", 1),
    "QUORVANE_TEST_SIGNAL_IN_COMMIT": (str(int(signal.SIGTERM)), 128 + int(signal.SIGTERM)),
    "QUORVANE_TEST_HOLD_IN_COMMIT": ("1", 0),
    "QUORVANE_TEST_STALL_IN_COMMIT": ("1", 0),
    "QUORVANE_TEST_SECRET_NETS": ("values", 0),
    "QUORVANE_TEST_ALGO_THREADS": ("1", 0),
}


def hook_names():
    with open(u.DRIVER, "rb") as f:
        data = f.read()
    return sorted({m.decode() for m in re.findall(rb"QUORVANE_TEST_[A-Z0-9_]*[A-Z0-9]", data)})


@u.need(u.DRIVER, "the driver (QV_DRIVER)")
class TestHooksSaid(u.ScratchTestCase):
    scratch_prefix = "e2e_test_hooks_said_"

    def test_every_hook_that_acts_says_so_once(self):
        names = hook_names()
        self.assertTrue(names, "no QUORVANE_TEST_ name in the driver")
        self.assertEqual([n for n in names if n not in ACTING], [], "a hook without a row here")
        for name in names:
            value, status = ACTING[name]
            with self.subTest(hook=name):
                out = self.path(name.lower() + ".txt")
                # Standard input ends at once: the holding hook goes on.
                p = subprocess.run([u.DRIVER, "-r", REF, "-i", BAM, "--algo", "AlignmentStat", out],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=u.clean_env({name: value}), timeout=u.scaled(120))
                err = p.stderr.decode(errors="replace")
                self.assertEqual(p.returncode, status, err)
                said = [l for l in err.splitlines() if l.startswith("Warning: test hook %s=%s acts on this run ("
                                                                       % (name, value))]
                self.assertEqual(len(said), 1, err)
        # Unset or "0", a hook says nothing.
        p = subprocess.run([u.DRIVER, "-r", REF, "-i", BAM, "--algo", "AlignmentStat", self.path("quiet.txt")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=u.scaled(120),
                           env=u.clean_env({"QUORVANE_TEST_FAIL_LAST_RENAME": "0"}))
        self.assertEqual(p.returncode, 0)
        self.assertNotIn(b"test hook", p.stderr)


if __name__ == "__main__":
    unittest.main()
