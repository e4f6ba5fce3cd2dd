#!/usr/bin/env python3
"""Runs one end-to-end test file and fails it when it ran no test case.

A file that never reaches unittest.main (or whose cases all vanish) would
otherwise exit 0 and pass under ctest having judged nothing.
"""
import ctypes
import re
import signal
import subprocess
import sys


def die_with_runner():
    """The test ends with this runner, as it did when ctest ran it itself and
    stopped it at its timeout."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: run_e2e.py TEST_FILE\n")
        return 2
    # Pass the test's standard error through as it comes, so a hung test
    # still shows how far it got when ctest stops it.
    proc = subprocess.Popen([sys.executable, sys.argv[1]], stderr=subprocess.PIPE, preexec_fn=die_with_runner)
    ran = []
    for raw in proc.stderr:
        sys.stderr.buffer.write(raw)
        sys.stderr.flush()
        m = re.match(rb"Ran (\d+) tests? in ", raw)
        if m:
            ran.append(m.group(1).decode())
    rc = proc.wait()
    if rc != 0:
        return rc
    if not ran:
        sys.stderr.write("run_e2e: %s ran no unittest cases (no 'Ran N tests' line)\n" % sys.argv[1])
        return 1
    if int(ran[-1]) == 0:
        sys.stderr.write("run_e2e: %s ran 0 test cases\n" % sys.argv[1])
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
