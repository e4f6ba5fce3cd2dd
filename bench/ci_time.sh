#!/usr/bin/env bash
# Times the CI run as a newcomer meets it: .ci/run on a fresh clone of this
# repository's commit REF (default HEAD; uncommitted changes are not in it),
# pinned to N cores (default 2) with an empty compiler cache of its own (the
# user's cache is neither read nor touched). Prints the phase table of .ci/run.
# usage: bench/ci_time.sh [N] [REF]
# CI_TIME_KEEP=1 keeps the clone (its build/.ninja_log has the compile time
# of every translation unit); the log of the run is kept either way.
set -euo pipefail
N=${1:-2}
REF=${2:-HEAD}
REPO=$(cd "$(dirname "$0")/.." && pwd)
source "$REPO/bench/lib.sh"
need_commands "" git taskset nproc

CPUS=$(taskset -pc $$ | sed 's/.*: //')
if [ "$N" -gt "$(nproc)" ]; then
  echo "only $(nproc) cores available ($CPUS), asked for $N" >&2
  exit 1
fi
# The first N processors this process may run on.
PIN=$(python3 -c 'import os, sys; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:int(sys.argv[1])])))' "$N")

if [ -n "${CI_TIME_KEEP:-}" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/ci_time.XXXXXX")
else
  make_work ci_time
fi
# mktemp makes the folder 0700: a test that runs the driver as an
# unprivileged user (a process limit binds only such a user) could not reach
# it, where any checkout of the repository is readable.
chmod 755 "$WORK"
LOG=$(mktemp "${TMPDIR:-/tmp}/ci_time.log.XXXXXX")
COMMIT=$(git -C "$REPO" rev-parse --verify "$REF^{commit}")
git clone -q --no-hardlinks "$REPO" "$WORK/src"
git -C "$WORK/src" checkout -q --detach "$COMMIT"

echo "ci_time: commit $COMMIT on $N cores ($PIN), log $LOG"
status=0
(cd "$WORK/src" && taskset -c "$PIN" bash .ci/run) > "$LOG" 2>&1 || status=$?
grep -E '(tests passed|tests failed)' "$LOG" | tail -1 || true
sed -n '/^ci phase /,$p' "$LOG"
if [ "$status" -ne 0 ]; then
  echo "ci_time: .ci/run failed with status $status (see $LOG)" >&2
fi
[ -z "${CI_TIME_KEEP:-}" ] || echo "ci_time: clone kept in $WORK/src"
exit "$status"
