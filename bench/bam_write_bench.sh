#!/usr/bin/env bash
# Times rewriting a whole BAM with its index (decode + re-encode + index) on a
# larger generated BAM: the toolkit's writers (tool modes of the
# bam_write_bench binary: one pipeline into one writer, and per-contig
# fragments joined by the parallel writer) against samtools view -b -@N
# followed by samtools index. Prints wall time, peak memory and the ratio
# ours/samtools; every output must hold the same records as the input.
#
#   bench/bam_write_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 3000x coverage of pairs over testdata/ref.fa
# (about 2 million reads), threads = number of processors. Reads are
# simulated with art_illumina and aligned with bwa mem in a temporary folder
# that is removed at the end.
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-$(nproc)}
TOOL="$BUILD/bench/bam_write_bench"
[ -x "$TOOL" ] || { echo "missing $TOOL: build the bam_write_bench target first" >&2; exit 1; }
for t in samtools bwa art_illumina; do
    command -v $t >/dev/null || { echo "$t not found" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bam_write_bench.XXXXXX")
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
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"
DIGEST=$(samtools view "$BAM" | md5sum | cut -d' ' -f1)

# run LABEL CMD...: runs CMD under /usr/bin/time -v, sets SECS and KB.
run() {
    local label=$1
    shift
    /usr/bin/time -v -o "$WORK/time.txt" "$@" > "$WORK/out.txt"
    local wall
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
    SECS=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    printf "  %-40s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

check() {
    samtools quickcheck "$1" || { echo "$1 fails samtools quickcheck" >&2; exit 1; }
    [ "$(samtools view "$1" | md5sum | cut -d' ' -f1)" = "$DIGEST" ] || { echo "$1 records differ" >&2; exit 1; }
}

cat > "$WORK/samtools.sh" <<SH
samtools view -b -@$THREADS -o "$WORK/st.bam" "$BAM" && samtools index -@$THREADS "$WORK/st.bam"
SH
run "samtools view -b -@$THREADS + index" bash "$WORK/samtools.sh"
S=$SECS K=$KB
check "$WORK/st.bam"

run "ours, one pipeline, $THREADS threads" "$TOOL" whole "$BAM" "$WORK/whole.bam" "$THREADS"
check "$WORK/whole.bam"
echo "  ratio ours/samtools: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"

run "ours, contig fragments, $THREADS threads" "$TOOL" fragments "$BAM" "$WORK/frag.bam" "$THREADS"
check "$WORK/frag.bam"
echo "  ratio ours/samtools: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
