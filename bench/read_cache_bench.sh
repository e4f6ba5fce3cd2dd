#!/usr/bin/env bash
# Times a whole-genome pass through the region read cache (every window
# advanced and fetched, every read touched) against samtools view -c on the
# same generated BAM, printing wall time, peak memory and the ratio
# ours/samtools. The read counts of both must agree.
#
#   bench/read_cache_bench.sh [BUILD_DIR] [READS] [WINDOW]
#
# Defaults: build dir "build", 4000000 reads of 150 bases, windows of 1000.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

BUILD=${1:-build}
READS=${2:-4000000}
WINDOW=${3:-1000}
need_bench_tool read_cache_bench
need_commands "" samtools

make_work read_cache_bench

echo "generating $READS reads in $WORK"
"$TOOL" gen "$WORK/in.sam" "$READS"
samtools view -@ "$(nproc)" -b -o "$WORK/in.bam" "$WORK/in.sam"
rm -f "$WORK/in.sam"
samtools index "$WORK/in.bam"
echo "BAM: $(stat -c %s "$WORK/in.bam") bytes"

# run LABEL CMD...: measures CMD, sets SECS, KB and OUT (its output).
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt"
    OUT=$(cat "$WORK/out.txt")
    printf "  %-34s %8.2f s %9d KB  (%s reads)\n" "$label" "$SECS" "$KB" "$OUT"
}

run "read cache, windows of $WINDOW" "$TOOL" pass "$WINDOW" "$WORK/in.bam"
OS=$SECS OK=$KB ON=$OUT
run "samtools view -c" samtools view -c "$WORK/in.bam"
echo "ratio ours/samtools: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
[ "$ON" = "$OUT" ] || { echo "read counts differ: $ON vs $OUT" >&2; exit 1; }
