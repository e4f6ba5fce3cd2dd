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
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-$(nproc)}
need_bench_tool bam_write_bench
need_commands "" samtools bwa art_illumina

make_work bam_write_bench

simulate_bam "$COVERAGE" "$THREADS"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"
DIGEST=$(samtools view "$BAM" | md5sum | cut -d' ' -f1)

# run LABEL CMD...: measures CMD, sets SECS and KB.
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt"
    printf "  %-40s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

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
