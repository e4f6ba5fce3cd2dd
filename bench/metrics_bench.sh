#!/usr/bin/env bash
# Times one driver pass with the per-read metrics algos (AlignmentStat,
# MeanQualityByCycle, QualDistribution, BaseDistributionByCycle, QualityYield,
# InsertSizeMetricAlgo) on a larger generated BAM, against samtools stats
# alone and Picard CollectMultipleMetrics running the same programs. Prints
# wall time, peak memory and the ratios to samtools stats.
#
#   bench/metrics_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 3000x coverage of pairs over testdata/ref.fa
# (about 2 million reads), 8 threads. Reads are simulated with art_illumina
# and aligned with bwa mem in a temporary folder removed at the end. Picard
# is skipped when PicardCommandLine is missing.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-8}
DRIVER="$BUILD/variant/src/driver/driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build the driver first" >&2; exit 1; }
need_commands "" samtools bwa art_illumina

make_work metrics_bench

simulate_bam "$COVERAGE" "$THREADS"
samtools faidx "$WORK/ref.fa"
samtools dict "$WORK/ref.fa" > "$WORK/ref.dict"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"

# run LABEL CMD...: measures CMD, sets SECS and KB.
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-48s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

run "samtools stats -@$THREADS" samtools stats -@"$THREADS" "$BAM"
S=$SECS K=$KB

run "driver, six metrics algos, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" \
    --algo AlignmentStat "$WORK/aln.txt" --algo MeanQualityByCycle "$WORK/mq.txt" \
    --algo QualDistribution "$WORK/qd.txt" --algo BaseDistributionByCycle "$WORK/bd.txt" \
    --algo QualityYield "$WORK/qy.txt" --algo InsertSizeMetricAlgo "$WORK/is.txt"
echo "  ratio ours/samtools stats: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"

if command -v PicardCommandLine > /dev/null; then
    run "Picard CollectMultipleMetrics (same programs)" \
        PicardCommandLine CollectMultipleMetrics I="$BAM" O="$WORK/picard" R="$WORK/ref.fa" \
        PROGRAM=null PROGRAM=CollectAlignmentSummaryMetrics PROGRAM=MeanQualityByCycle \
        PROGRAM=QualityScoreDistribution PROGRAM=CollectBaseDistributionByCycle \
        PROGRAM=CollectQualityYieldMetrics PROGRAM=CollectInsertSizeMetrics
    echo "  ratio Picard/samtools stats: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
else
    echo "  Picard: PicardCommandLine not found, skipped"
fi
