#!/usr/bin/env bash
# Runs every reader fuzz target (or those named) for SECONDS each.
#
#   bench/fuzz.sh SECONDS [TARGET...]
#
# The target "booster" (not among the defaults) is the long form of the
# damaged-booster sweep instead: the trained boosters of every loader with
# every field damage and SECONDS x 20 byte damages each through the loaders'
# entry (unit_driver BoosterFuzz.*), then SECONDS field damages per algo
# through the driver (tests/e2e/test_booster_fuzz.py), on the build in
# BOOSTER_BUILD (default build/, e.g. build-asan/ for the sanitizers).
#
# Builds the "fuzz" preset (clang, libFuzzer, address and undefined-behaviour
# sanitizers) into build-fuzz/, then runs the targets FUZZ_JOBS at a time
# (default 2, at most 4: the machine is shared). Each target starts from its
# seeds (made from testdata/), its regression corpus (tests/fuzz/corpus/) and
# what earlier runs found (build-fuzz/fuzz-work/<target>/corpus). A target
# goes on after a crash, a hang (an input taking over FUZZ_TIMEOUT seconds,
# default 10), a leak, or an allocation over 1 GB or 2 GB in use (what a
# corrupt length makes a careless reader ask for): each finding is kept in
# build-fuzz/fuzz-work/<target>/artifacts/, the logs (log.1, log.2...) beside
# it. Scratch files go to TMPDIR (default /dev/shm). The summary gives per
# target the time run, the inputs tried, the best coverage and the findings;
# the exit status is 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

usage() { echo "usage: bench/fuzz.sh SECONDS [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
SECONDS_EACH=$1
shift
[[ "$SECONDS_EACH" =~ ^[1-9][0-9]*$ ]] || usage
ALL=(bgzf bam bai tabix idx vcf fasta umimodel minidx pon lrsvstage)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do
  [[ " ${ALL[*]} booster " == *" $t "* ]] || { echo "fuzz.sh: unknown target $t (known: ${ALL[*]} booster)" >&2; exit 2; }
done

if [[ " ${TARGETS[*]} " == *" booster "* ]]; then
  B=$ROOT/${BOOSTER_BUILD:-build}
  [ -x "$B/tests/unit_driver" ] && [ -x "$B/variant/src/driver/driver" ] ||
    { echo "fuzz.sh: build $B first (unit_driver and driver)" >&2; exit 2; }
  rc=0
  QV_BOOSTER_FUZZ=all QV_BOOSTER_FUZZ_BYTES=$((SECONDS_EACH * 20)) \
    "$B/tests/unit_driver" --gtest_filter='BoosterFuzz.*' || rc=1
  QV_DRIVER=$B/variant/src/driver/driver QV_TESTDATA=$ROOT/testdata QV_TEST_TMP=${TMPDIR:-/tmp} \
    QV_BOOSTER_FUZZ_RUNS=$SECONDS_EACH /usr/bin/python3 "$ROOT/tests/e2e/test_booster_fuzz.py" || rc=1
  rest=()
  for t in "${TARGETS[@]}"; do [ "$t" = booster ] || rest+=("$t"); done
  [ ${#rest[@]} -gt 0 ] || exit $rc
  booster_rc=$rc
  TARGETS=("${rest[@]}")
fi
JOBS=${FUZZ_JOBS:-2}
[[ "$JOBS" =~ ^[1-4]$ ]] || { echo "fuzz.sh: FUZZ_JOBS must be 1 to 4" >&2; exit 2; }
TIMEOUT=${FUZZ_TIMEOUT:-10}

# Most targets write their input to a scratch file: keep those in memory.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

# Undefined behaviour is reported with the stack that led to it.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

BUILD=$ROOT/build-fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j"$JOBS"
WORK=$BUILD/fuzz-work

run_target() {
  local t=$1 dir=$WORK/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local start now run=0 rc t0
  start=$(date +%s)
  now=$start
  # One libFuzzer process at a time; one that stops on a finding (kept in
  # artifacts/) is started again for the time left, from the corpus grown so
  # far. The readers' own standard error is closed (their messages about bad
  # input are expected); the sanitizers' reports still reach the log.
  while [ $((now - start)) -lt "$SECONDS_EACH" ]; do
    run=$((run + 1))
    t0=$now
    rc=0
    (cd "$dir" && "$BUILD/tests/fuzz/fuzz_$t" \
        -max_total_time=$((SECONDS_EACH - (now - start))) -timeout="$TIMEOUT" \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 -close_fd_mask=2 \
        -artifact_prefix="$dir/artifacts/" \
        "$dir/corpus" "$BUILD/fuzz-seeds/$t" "$ROOT/tests/fuzz/corpus/$t") >"$dir/log.$run" 2>&1 || rc=$?
    now=$(date +%s)
    [ "$rc" -eq 0 ] && break
    # A finding while the corpus loads would only come back at once.
    [ $((now - t0)) -lt 3 ] && break
  done
  echo $((now - start)) >"$dir/seconds"
}

echo "fuzz.sh: ${TARGETS[*]} for ${SECONDS_EACH}s each, $JOBS at a time; logs in $WORK/<target>/log.N"
running=0
for t in "${TARGETS[@]}"; do
  rm -rf "$WORK/$t/artifacts" "$WORK/$t"/log.* "$WORK/$t/seconds"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

found=0
printf '%-7s %8s %12s %8s %s\n' target seconds inputs coverage findings
for t in "${TARGETS[@]}"; do
  dir=$WORK/$t
  execs=0
  for l in "$dir"/log.*; do
    n=$(grep -ao '^#[0-9][0-9]*' "$l" | tail -1 | tr -d '#' || true)
    execs=$((execs + ${n:-0}))
  done
  cov=$(cat "$dir"/log.* | grep -ao 'cov: [0-9]*' | sort -k2 -n | tail -1 | cut -d' ' -f2 || true)
  n=0
  kinds=""
  for k in crash timeout leak oom; do
    c=$(find "$dir/artifacts" -name "$k-*" 2>/dev/null | wc -l)
    if [ "$c" -gt 0 ]; then
      kinds="$kinds $k:$c"
      n=$((n + c))
    fi
  done
  [ "$n" -eq 0 ] || found=1
  printf '%-7s %8s %12s %8s %s\n' "$t" "$(cat "$dir/seconds")" "${execs:-?}" "${cov:-?}" "${kinds:- none}"
done
[ "${booster_rc:-0}" -eq 0 ] || found=1
exit $found
