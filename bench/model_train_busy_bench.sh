#!/usr/bin/env bash
# TNModelTrain on the seeded call sets of the model tests
# (tests/e2e/tn_model_fixture.py: about 20,000 SNV and indel calls) at
# THREADS threads (default 2; the hyper file asks -1, the pool's count) on a
# quiet machine, then while 2 x nproc shell loops spin on every core: wall
# and CPU seconds of both and their ratios. Waiting booster threads sleep, so
# the busy run should take at most about 1.5x the quiet CPU time and 3x its
# wall time. An OMP_WAIT_POLICY of the caller's is passed through unchanged.
#
#   bench/model_train_busy_bench.sh [BUILD_DIR] [THREADS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
THREADS=${2:-2}
ROUNDS=${3:-400}
need_driver
need_commands "" bgzip tabix
make_work model_train_busy_bench

/usr/bin/python3 - "$WORK" "$ROUNDS" <<'PY'
import os
import sys
sys.path.insert(0, "tests/e2e")
import tn_model_fixture as fx
work, rounds = sys.argv[1], sys.argv[2]
fx.make(work, "testdata/ref.fa")
fx.write_json(os.path.join(work, "stencil.json"), fx.stencil_doc())
hyper = fx.hyper_doc(trees=rounds, stop=rounds)
for sub in hyper.values():
    sub["num_threads"] = "-1"
fx.write_json(os.path.join(work, "hyper.json"), hyper)
PY
"$DRIVER" --algo TNModelTrain --param "$WORK/stencil.json" "$WORK/stencil.model" 2> "$WORK/err.txt" ||
    { cat "$WORK/err.txt" >&2; exit 1; }

train() {
    measure "$DRIVER" -t "$THREADS" -r testdata/ref.fa --algo TNModelTrain -v "$WORK/labels.vcf.gz" \
        -m "$WORK/stencil.model" -h "$WORK/hyper.json" --holdout chr2 "$WORK/tn.model" 2> "$WORK/err.txt" ||
        { cat "$WORK/err.txt" >&2; exit 1; }
}

train
QUIET_WALL=$SECS QUIET_CPU=$CPU
LOOPS=$((2 * $(nproc)))
busy_loops "$LOOPS"
train
stop_busy_loops

printf "%-52s %8s %8s\n" "TNModelTrain, $ROUNDS rounds at most, -t $THREADS" "wall s" "CPU s"
printf "%-52s %8.2f %8.2f\n" "quiet machine" "$QUIET_WALL" "$QUIET_CPU"
printf "%-52s %8.2f %8.2f\n" "$LOOPS busy loops on $(nproc) cores" "$SECS" "$CPU"
echo "busy / quiet: wall $(ratio "$SECS" "$QUIET_WALL") (bound 3), CPU $(ratio "$CPU" "$QUIET_CPU") (bound 1.5)"
