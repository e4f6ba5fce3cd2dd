#!/usr/bin/env bash
# Times TNModelTrain on ROWS labelled calls of 20 features (default 10^6) at
# THREADS threads beside xgboost.train in Python with the parameters the
# driver's layer passes and the same number of rounds (wall time, peak
# memory, ratio), then TNModelApply on APPLY_ROWS calls (default 4 million):
# records per second.
#
#   bench/tn_model_bench.sh [BUILD_DIR] [ROWS] [APPLY_ROWS] [THREADS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
ROWS=${2:-1000000}
APPLY_ROWS=${3:-4000000}
THREADS=${4:-8}
ROUNDS=${5:-200}
need_driver
need_commands "" samtools bgzip tabix
/usr/bin/python3 -c 'import xgboost' || { echo "python3-xgboost is missing" >&2; exit 1; }
make_work tn_model_bench
PY="/usr/bin/python3 bench/tn_model_bench.py"

echo "making $ROWS training and $APPLY_ROWS scoring calls in $WORK"
$PY make "$WORK" "$ROWS" "$APPLY_ROWS"
$PY hyper "$WORK" "$ROUNDS" "$THREADS"
"$DRIVER" --algo TNModelTrain --param "$WORK/stencil.json" "$WORK/stencil.model" 2> "$WORK/err.txt" ||
    { cat "$WORK/err.txt" >&2; exit 1; }

measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo TNModelTrain -v "$WORK/calls.vcf.gz" \
    -m "$WORK/stencil.model" -h "$WORK/hyper.json" --holdout test "$WORK/tn.model" 2> "$WORK/err.txt" ||
    { cat "$WORK/err.txt" >&2; exit 1; }
OURS=$SECS OURS_KB=$KB
measure $PY xgb "$WORK" "$THREADS" "$ROUNDS" > "$WORK/xgb.txt"
PEER=$SECS PEER_KB=$KB
printf "%-44s %10s %12s\n" "training, $ROUNDS rounds, $THREADS threads" "wall s" "peak KB"
printf "%-44s %10.2f %12d\n" "driver --algo TNModelTrain (reads the VCF)" "$OURS" "$OURS_KB"
printf "%-44s %10.2f %12d\n" "xgboost.train (loads a numpy matrix)" "$PEER" "$PEER_KB"
echo "ratio driver / xgboost: $(ratio "$OURS" "$PEER") (xgboost.train alone: $(cat "$WORK/xgb.txt") s)"

measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo TNModelApply -m "$WORK/tn.model" \
    -v "$WORK/apply.vcf.gz" "$WORK/scored.vcf.gz" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
printf "%-44s %10.2f %12d  %s records/s\n" "driver --algo TNModelApply, $APPLY_ROWS calls" "$SECS" "$KB" \
    "$(awk -v n="$APPLY_ROWS" -v s="$SECS" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "n/a" }')"
