#!/usr/bin/env bash
# Times UMI error-model training from one tag-sorted chunk file: PAIRS
# simulated read pairs (families of 1 to 8 pairs over a 10 Mb contig) in 8
# chunks, depth counting, site selection and both models trained at THREADS
# threads, printing wall time and peak memory.
#
#   bench/umi_chunk_training_bench.sh [BUILD_DIR] [PAIRS] [THREADS]
#
# Defaults: build dir "build-release", five million pairs, 8 threads.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build-release}
PAIRS=${2:-5000000}
THREADS=${3:-8}
need_bench_tool umi_chunk_training_bench
need_commands "" samtools

make_work umi_chunk_training_bench

printf '@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:10000000\n@RG\tID:g\tSM:s\n' | samtools view -b -o "$WORK/header.bam" -
measure "$TOOL" make "$WORK/header.bam" "$WORK/chunks" "$PAIRS" 8
echo "chunk file: $PAIRS pairs, $(stat -c %s "$WORK/chunks.bam") bytes, made in ${SECS}s"
measure "$TOOL" train "$WORK/chunks" "$THREADS"
echo "training at $THREADS threads: wall ${SECS}s, peak memory $((KB / 1024)) MB"
