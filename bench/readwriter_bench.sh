#!/usr/bin/env bash
# Times the ReadWriter algo rewriting a whole BAM with its index on a larger
# generated BAM, against samtools view -b -@N followed by samtools index.
# Prints wall time, peak memory and the ratio ours/samtools; both outputs
# must hold the same records as the input.
#
#   bench/readwriter_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 3000x coverage of pairs over testdata/ref.fa
# (about 2 million reads), 8 threads. Reads are simulated with art_illumina
# and aligned with bwa mem in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-8}
need_driver
need_commands "" samtools bwa art_illumina

make_work readwriter_bench

simulate_bam "$COVERAGE" "$THREADS"
samtools faidx "$WORK/ref.fa"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"
DIGEST=$(samtools view "$BAM" | md5sum | cut -d' ' -f1)

# run LABEL CMD...: measures CMD, sets SECS and KB.
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-40s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

check() {
    samtools quickcheck "$1" || { echo "$1 fails samtools quickcheck" >&2; exit 1; }
    [ -s "$1.bai" ] || { echo "$1 has no index" >&2; exit 1; }
    [ "$(samtools view "$1" | md5sum | cut -d' ' -f1)" = "$DIGEST" ] || { echo "$1 records differ" >&2; exit 1; }
}

cat > "$WORK/samtools.sh" <<SH
samtools view -b -@$THREADS -o "$WORK/st.bam" "$BAM" && samtools index "$WORK/st.bam"
SH
run "samtools view -b -@$THREADS + index" bash "$WORK/samtools.sh"
S=$SECS K=$KB
check "$WORK/st.bam"

run "driver --algo ReadWriter, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo ReadWriter "$WORK/rw.bam"
check "$WORK/rw.bam"
echo "  ratio ours/samtools: time $(ratio "$SECS" "$S"), memory $(ratio "$KB" "$K")"
