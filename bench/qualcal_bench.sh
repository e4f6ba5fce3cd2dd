#!/usr/bin/env bash
# Times base-quality calibration on a simulated BAM: QualCal counting the
# whole genome, then ReadWriter rewriting the BAM with and without applying
# the table (-q). Prints wall time and peak memory of each run.
#
#   bench/qualcal_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 30x coverage of pairs over testdata/ref.fa,
# 8 threads. Reads are simulated with art_illumina and aligned with bwa mem
# in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-30}
THREADS=${3:-8}
need_driver
need_commands "" samtools bwa art_illumina

make_work qualcal_bench
simulate_bam "$COVERAGE" "$THREADS"
samtools faidx "$WORK/ref.fa"
# Calibration needs the platform of the read group.
samtools view -H "$BAM" | sed 's/^\(@RG\tID:rg1.*\)$/\1\tPL:ILLUMINA/' > "$WORK/header.sam"
samtools reheader "$WORK/header.sam" "$BAM" > "$WORK/pl.bam"
samtools index "$WORK/pl.bam"
BAM="$WORK/pl.bam"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"

run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-44s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

run "driver --algo QualCal, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo QualCal "$WORK/recal.table"
run "driver --algo ReadWriter, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo ReadWriter "$WORK/plain.bam"
run "driver -q table --algo ReadWriter, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" -q "$WORK/recal.table" --algo ReadWriter "$WORK/recal.bam"
samtools quickcheck "$WORK/recal.bam" || { echo "recalibrated BAM fails samtools quickcheck" >&2; exit 1; }
