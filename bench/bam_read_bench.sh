#!/usr/bin/env bash
# Times BAM record reading on a larger generated BAM: the toolkit's reader
# (tool mode of the bam_read_bench binary) whole-file and region by region,
# against samtools view -c at 1 and THREADS threads, printing wall time, peak
# memory and the ratio ours/samtools. Both sides count the records; the counts
# must agree.
#
#   bench/bam_read_bench.sh [BUILD_DIR] [COVERAGE] [THREADS] [WINDOW]
#
# Defaults: build dir "build", 3000x coverage of pairs over testdata/ref.fa
# (about 2 million reads), threads = number of processors, 1000-base windows.
# Reads are simulated with art_illumina and aligned with bwa mem in a
# temporary folder that is removed at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-$(nproc)}
WINDOW=${4:-1000}
TOOL="$BUILD/bench/bam_read_bench"
[ -x "$TOOL" ] || { echo "missing $TOOL: build the bam_read_bench target first" >&2; exit 1; }
for t in samtools bwa art_illumina; do
    command -v $t >/dev/null || { echo "$t not found" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bam_read_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "simulating ${COVERAGE}x of 2x100 bp pairs over testdata/ref.fa in $WORK"
cp testdata/ref.fa "$WORK/ref.fa"
art_illumina -q -ss HS25 -na -i "$WORK/ref.fa" -p -l 100 -f "$COVERAGE" -m 300 -s 30 \
    -rs 7 -o "$WORK/sim" > /dev/null
bwa index "$WORK/ref.fa" 2>/dev/null
bwa mem -t "$THREADS" -R '@RG\tID:rg1\tSM:S' "$WORK/ref.fa" "$WORK/sim1.fq" "$WORK/sim2.fq" 2>/dev/null \
    | samtools sort -@"$THREADS" -o "$WORK/big.bam" - 2>/dev/null
samtools index "$WORK/big.bam"
rm -f "$WORK"/sim*.fq
BAM="$WORK/big.bam"
echo "input: $(stat -c %s "$BAM") bytes"

# run LABEL CMD...: runs CMD under /usr/bin/time -v, sets SECS, KB and OUT.
run() {
    local label=$1
    shift
    /usr/bin/time -v -o "$WORK/time.txt" "$@" > "$WORK/out.txt"
    OUT=$(tail -n 1 "$WORK/out.txt")
    local wall
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
    SECS=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    printf "  %-34s %8.2f s %9d KB %12s records\n" "$label" "$SECS" "$KB" "$OUT"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

run "samtools view -c" samtools view -c "$BAM"
S1=$SECS K1=$KB N=$OUT
run "samtools view -c -@$THREADS" samtools view -c -@"$THREADS" "$BAM"
SN=$SECS KN=$KB

run "ours, whole file" "$TOOL" whole "$BAM"
[ "$OUT" = "$N" ] || { echo "record count differs: $OUT != $N" >&2; exit 1; }
echo "  ratio ours/samtools: time $(ratio "$SECS" "$S1") (vs -@$THREADS: $(ratio "$SECS" "$SN")), memory $(ratio "$KB" "$K1")"

run "ours, regions of $WINDOW bases" "$TOOL" regions "$BAM" "$WINDOW"
[ "$OUT" = "$N" ] || { echo "record count differs: $OUT != $N" >&2; exit 1; }
echo "  ratio ours/samtools: time $(ratio "$SECS" "$S1") (vs -@$THREADS: $(ratio "$SECS" "$SN")), memory $(ratio "$KB" "$K1")"
