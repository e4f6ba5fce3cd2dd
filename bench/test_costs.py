#!/usr/bin/env python3
"""Writes tests/test_costs.txt from the test times of a CI run: every test
that took at least MIN seconds (default 2), slowest first, as "SECONDS NAME".
ctest starts the tests in that order (tests/test_costs.cmake), so that a
two-core CI does not end waiting on one long test. Take the times of a cold
run as CI meets it:

  CI_TIME_KEEP=1 bench/ci_time.sh 2
  bench/test_costs.py CLONE/build/Testing/Temporary/CTestCostData.txt > tests/test_costs.txt"""
import sys


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    least = float(sys.argv[2]) if len(sys.argv) == 3 else 2.0
    rows = []
    with open(sys.argv[1]) as f:
        for line in f:
            if line.strip() == "---":
                break  # the failed tests follow
            name, _, seconds = line.rsplit(None, 2)
            if float(seconds) >= least:
                rows.append((round(float(seconds)), name))
    if not rows:
        sys.exit("%s: no test took %g seconds or more" % (sys.argv[1], least))
    print("# Seconds of each test of a cold 2-core CI run (bench/test_costs.py), slowest first.")
    for seconds, name in sorted(rows, key=lambda r: (-r[0], r[1])):
        print("%d %s" % (seconds, name))


if __name__ == "__main__":
    main()
