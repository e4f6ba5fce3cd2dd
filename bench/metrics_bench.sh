#!/usr/bin/env bash
# Times one driver pass with the per-read metrics algos (AlignmentStat,
# MeanQualityByCycle, QualDistribution, BaseDistributionByCycle, QualityYield,
# InsertSizeMetricAlgo) on a larger generated BAM, against samtools stats
# alone and Picard CollectMultipleMetrics running the same programs; then
# GCBias and HsMetricAlgo (an exome-like list of 150-base targets every 1000
# bases, also given as --interval) against Picard's CollectGcBiasMetrics and
# CollectHsMetrics; WgsMetricsAlgo, whole genome and over the targets, against
# Picard's CollectWgsMetrics and mosdepth; SequenceArtifactMetricsAlgo against
# CollectSequencingArtifactMetrics; CoverageMetrics (a row per locus, and
# without it) against samtools depth -a and mosdepth's per-base output.
# Prints wall time, peak memory and
# the ratios to samtools stats.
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
need_driver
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

# Exome-like targets: 150 bases every 1000, baits 50 bases wider each side.
awk -v OFS='\t' '$1 !~ /^@/ { for (s = 500; s + 200 < $2; s += 1000) print $1, s, s + 150 }' \
    "$WORK/ref.fa.fai" > "$WORK/targets.bed"
awk -v OFS='\t' '{ print $1, $2 - 50, $3 + 50 }' "$WORK/targets.bed" > "$WORK/baits.bed"

run "driver GCBias, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo GCBias --summary "$WORK/gc_sum.txt" "$WORK/gc.txt"
echo "  ratio ours/samtools stats: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
run "driver HsMetricAlgo over the targets, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --interval "$WORK/baits.bed" \
    --algo HsMetricAlgo --targets_list "$WORK/targets.bed" --baits_list "$WORK/baits.bed" "$WORK/hs.txt"
echo "  ratio ours/samtools stats: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
run "driver WgsMetricsAlgo, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo WgsMetricsAlgo "$WORK/wgs.txt"
echo "  ratio ours/samtools stats: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
run "driver WgsMetricsAlgo over the targets, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --interval "$WORK/targets.bed" \
    --algo WgsMetricsAlgo "$WORK/wgs_t.txt"
if command -v mosdepth > /dev/null; then
    run "mosdepth -t $THREADS -n" mosdepth -t "$THREADS" -n "$WORK/md" "$BAM"
else
    echo "  mosdepth: not found, skipped"
fi

run "driver CoverageMetrics, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo CoverageMetrics "$WORK/depth"
D=$SECS
run "driver CoverageMetrics --omit_base_output" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo CoverageMetrics --omit_base_output "$WORK/depth_o"
run "samtools depth -a" samtools depth -a "$BAM"
echo "  ratio CoverageMetrics/samtools depth: time $(ratio "$D" "$SECS")"
if command -v mosdepth > /dev/null; then
    run "mosdepth -t $THREADS (per base)" mosdepth -t "$THREADS" "$WORK/mdb" "$BAM"
fi

if command -v PicardCommandLine > /dev/null; then
    run "Picard CollectGcBiasMetrics" \
        PicardCommandLine CollectGcBiasMetrics I="$BAM" O="$WORK/p_gc.txt" S="$WORK/p_gc_sum.txt" \
        CHART="$WORK/p_gc.pdf" R="$WORK/ref.fa" SCAN_WINDOW_SIZE=100
    for x in targets baits; do
        PicardCommandLine BedToIntervalList I="$WORK/$x.bed" O="$WORK/$x.interval_list" SD="$WORK/ref.dict" \
            > /dev/null 2>&1
    done
    run "Picard CollectHsMetrics" \
        PicardCommandLine CollectHsMetrics I="$BAM" O="$WORK/p_hs.txt" R="$WORK/ref.fa" \
        TARGET_INTERVALS="$WORK/targets.interval_list" BAIT_INTERVALS="$WORK/baits.interval_list"
    run "Picard CollectWgsMetrics" \
        PicardCommandLine CollectWgsMetrics I="$BAM" O="$WORK/p_wgs.txt" R="$WORK/ref.fa"
    run "Picard CollectWgsMetrics over the targets" \
        PicardCommandLine CollectWgsMetrics I="$BAM" O="$WORK/p_wgs_t.txt" R="$WORK/ref.fa" \
        INTERVALS="$WORK/targets.interval_list"
else
    echo "  Picard: PicardCommandLine not found, skipped"
fi

# SequenceArtifactMetricsAlgo with contexts 1, 3 and 5, peak memory in each
# row (at context 5 a library's merged table takes 768 MiB and each walker's
# count table up to 384 MiB, its pages touched as bases reach them), against
# Picard's CollectSequencingArtifactMetrics.
run "driver SequenceArtifactMetricsAlgo, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo SequenceArtifactMetricsAlgo "$WORK/sa"
echo "  ratio ours/samtools stats: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
run "driver SequenceArtifactMetricsAlgo context 3, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo SequenceArtifactMetricsAlgo --context_size 3 \
    "$WORK/sa3"
run "driver SequenceArtifactMetricsAlgo context 5, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo SequenceArtifactMetricsAlgo --context_size 5 \
    "$WORK/sa5"
if command -v PicardCommandLine > /dev/null; then
    run "Picard CollectSequencingArtifactMetrics" \
        PicardCommandLine CollectSequencingArtifactMetrics I="$BAM" O="$WORK/p_sa" R="$WORK/ref.fa"
fi
