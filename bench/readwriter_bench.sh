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
DRIVER="$BUILD/variant/src/driver/driver"
[ -x "$DRIVER" ] || { echo "missing $DRIVER: build the driver first" >&2; exit 1; }
need_commands "" samtools bwa art_illumina

make_work readwriter_bench

echo "simulating ${COVERAGE}x of 2x100 bp pairs over testdata/ref.fa in $WORK"
cp testdata/ref.fa "$WORK/ref.fa"
samtools faidx "$WORK/ref.fa"
art_illumina -q -ss HS25 -na -i "$WORK/ref.fa" -p -l 100 -f "$COVERAGE" -m 300 -s 30 \
    -rs 7 -o "$WORK/sim" > /dev/null 2>&1
bwa index "$WORK/ref.fa" 2>/dev/null
bwa mem -t "$THREADS" -R '@RG\tID:rg1\tSM:S' "$WORK/ref.fa" "$WORK/sim1.fq" "$WORK/sim2.fq" 2>/dev/null \
    | samtools sort -@"$THREADS" -o "$WORK/big.bam" - 2>/dev/null
samtools index "$WORK/big.bam"
rm -f "$WORK"/sim*.fq
BAM="$WORK/big.bam"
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
