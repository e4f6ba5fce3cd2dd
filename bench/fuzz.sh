#!/usr/bin/env bash
# Runs every reader fuzz target (or those named) for SECONDS each.
#
#   bench/fuzz.sh SECONDS [TARGET...]
#
# Builds the "fuzz" preset (clang, libFuzzer, address and undefined-behaviour
# sanitizers) into build-fuzz/, then runs the targets FUZZ_JOBS at a time
# (default 2, at most 4: the machine is shared). Each target starts from its
# seeds (made from testdata/), its regression corpus (tests/fuzz/corpus/) and
# what earlier runs found (build-fuzz/fuzz-work/<target>/corpus). A run goes
# on after a crash, a hang (an input taking over FUZZ_TIMEOUT seconds,
# default 10), a leak, or an allocation over 1 GB or 2 GB in use (what a
# corrupt length makes a careless reader ask for): each finding is kept in
# build-fuzz/fuzz-work/<target>/artifacts/, the log beside it. Scratch files
# go to TMPDIR (default /dev/shm). The summary gives per target the time run,
# the inputs tried, the coverage reached and the findings; the exit status is
# 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

usage() { echo "usage: bench/fuzz.sh SECONDS [TARGET...]" >&2; exit 2; }
[ $# -ge 1 ] || usage
SECONDS_EACH=$1
shift
[[ "$SECONDS_EACH" =~ ^[1-9][0-9]*$ ]] || usage
ALL=(bgzf bam bai tabix idx vcf fasta)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do
  [[ " ${ALL[*]} " == *" $t "* ]] || { echo "fuzz.sh: unknown target $t (known: ${ALL[*]})" >&2; exit 2; }
done
JOBS=${FUZZ_JOBS:-2}
[[ "$JOBS" =~ ^[1-4]$ ]] || { echo "fuzz.sh: FUZZ_JOBS must be 1 to 4" >&2; exit 2; }
TIMEOUT=${FUZZ_TIMEOUT:-10}

# Most targets write their input to a scratch file: keep those in memory.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

BUILD=$ROOT/build-fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -- -j"$JOBS"
WORK=$BUILD/fuzz-work

run_target() {
  local t=$1 dir=$WORK/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  local start end
  start=$(date +%s)
  # Fork mode with one worker: the run survives its findings and keeps going.
  # Standard error of the readers themselves is closed (their messages about
  # bad input are expected); the sanitizers' reports still reach the log.
  (cd "$dir" && "$BUILD/tests/fuzz/fuzz_$t" \
      -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
      -close_fd_mask=2 -artifact_prefix="$dir/artifacts/" \
      "$dir/corpus" "$BUILD/fuzz-seeds/$t" "$ROOT/tests/fuzz/corpus/$t") >"$dir/log" 2>&1 || true
  end=$(date +%s)
  echo $((end - start)) >"$dir/seconds"
}

echo "fuzz.sh: ${TARGETS[*]} for ${SECONDS_EACH}s each, $JOBS at a time; logs in $WORK/<target>/log"
running=0
for t in "${TARGETS[@]}"; do
  rm -rf "$WORK/$t/artifacts" "$WORK/$t/log" "$WORK/$t/seconds"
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
  execs=$(grep -o '^#[0-9]*' "$dir/log" | tail -1 | tr -d '#' || true)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | cut -d' ' -f2 || true)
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
exit $found
