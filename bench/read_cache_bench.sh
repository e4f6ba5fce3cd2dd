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

BUILD=${1:-build}
READS=${2:-4000000}
WINDOW=${3:-1000}
TOOL="$BUILD/bench/read_cache_bench"
[ -x "$TOOL" ] || { echo "missing $TOOL: build the read_cache_bench target first" >&2; exit 1; }
command -v samtools >/dev/null || { echo "samtools not found" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/read_cache_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "generating $READS reads in $WORK"
"$TOOL" gen "$WORK/in.sam" "$READS"
samtools view -@ "$(nproc)" -b -o "$WORK/in.bam" "$WORK/in.sam"
rm -f "$WORK/in.sam"
samtools index "$WORK/in.bam"
echo "BAM: $(stat -c %s "$WORK/in.bam") bytes"

# run LABEL CMD...: runs CMD under /usr/bin/time -v, sets SECS, KB and OUT.
run() {
    local label=$1
    shift
    OUT=$(/usr/bin/time -v -o "$WORK/time.txt" "$@")
    local wall
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
    SECS=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    printf "  %-34s %8.2f s %9d KB  (%s reads)\n" "$label" "$SECS" "$KB" "$OUT"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

run "read cache, windows of $WINDOW" "$TOOL" pass "$WINDOW" "$WORK/in.bam"
OS=$SECS OK=$KB ON=$OUT
run "samtools view -c" samtools view -c "$WORK/in.bam"
echo "ratio ours/samtools: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
[ "$ON" = "$OUT" ] || { echo "read counts differ: $ON vs $OUT" >&2; exit 1; }
