#!/usr/bin/env python3
"""CPU seconds (user + system, every child process included) and wall
seconds of each ctest test whose name matches REGEX, each run alone through
ctest, JOBS at a time (default 1), less the CPU of a ctest run that starts no
test. Prints a table, most CPU first, and the sums. On a shared machine the
wall times stretch; the CPU times much less.

  bench/test_cpu.py [--build BUILD_DIR] [--jobs JOBS] [REGEX]

The environment is passed on (set QV_REQUIRE_ORACLES=1 as CI does)."""
import argparse
import os
import re
import subprocess
import sys
import time


def names(build, regex):
    out = subprocess.run(["ctest", "-N", "-R", regex], cwd=build, stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    return re.findall(r"^\s*Test\s+#\d+: (\S+)$", out, re.M)


def run_ctest(build, regex):
    """(the Popen of `ctest -R regex` in build, its start time)."""
    return subprocess.Popen(["ctest", "-R", regex], cwd=build, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT), time.monotonic()


def finish(p, usage):
    """(CPU seconds of the finished run, its output)."""
    text = p.stdout.read().decode(errors="replace")
    p.stdout.close()
    return usage.ru_utime + usage.ru_stime, text


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    ap.add_argument("--jobs", type=int, default=1)
    ap.add_argument("regex", nargs="?", default=".")
    a = ap.parse_args()
    todo = names(a.build, a.regex)
    if not todo:
        sys.exit("no test matches %r in %s" % (a.regex, a.build))
    # ctest reads every test's definition before it starts one.
    p, _ = run_ctest(a.build, "^$")
    idle, _ = finish(p, os.wait4(p.pid, 0)[2])
    running, rows = {}, []
    while todo or running:
        while todo and len(running) < a.jobs:
            name = todo.pop(0)
            p, start = run_ctest(a.build, "^%s$" % re.escape(name))
            running[p.pid] = (name, p, start)
        pid, status, usage = os.wait4(-1, 0)
        if pid not in running:
            continue
        name, p, start = running.pop(pid)
        cpu, text = finish(p, usage)
        passed = status == 0 and "100% tests passed" in text
        rows.append((max(cpu - idle, 0.0), time.monotonic() - start, name, "ok" if passed else "FAILED"))
    rows.sort(reverse=True)
    print("%9s %9s  %-6s %s" % ("cpu s", "wall s", "result", "test"))
    for cpu, wall, name, result in rows:
        print("%9.1f %9.1f  %-6s %s" % (cpu, wall, result, name))
    print("%9.1f %9.1f  %-6s %d tests (ctest's own %.2f s a run left out)" %
          (sum(r[0] for r in rows), sum(r[1] for r in rows), "", len(rows), idle))
    sys.exit(0 if all(r[3] == "ok" for r in rows) else 1)


if __name__ == "__main__":
    main()
