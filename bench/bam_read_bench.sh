#!/usr/bin/env bash
# Times BAM and CRAM record reading on a larger generated BAM and on CRAM
# 3.0 and 3.1 copies samtools makes of it: the toolkit's reader (tool mode of
# the bam_read_bench binary) whole-file and region by region (CRAM regions at
# 1 and THREADS threads, each thread on a clone of the input), against
# samtools view -c at 1 and THREADS threads, printing wall time, peak memory
# and the ratio ours/samtools. Both sides count the records; the counts must
# agree.
#
#   bench/bam_read_bench.sh [BUILD_DIR] [COVERAGE] [THREADS] [WINDOW]
#
# Defaults: build dir "build", 3000x coverage of pairs over testdata/ref.fa
# (about 2 million reads), threads = number of processors, 1000-base windows.
# Reads are simulated with art_illumina and aligned with bwa mem in a
# temporary folder that is removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-$(nproc)}
WINDOW=${4:-1000}
need_bench_tool bam_read_bench
need_commands "" samtools bwa art_illumina

make_work bam_read_bench

simulate_bam "$COVERAGE" "$THREADS"
echo "input: $(stat -c %s "$BAM") bytes"

# run LABEL CMD...: measures CMD, sets SECS, KB and OUT (its last line).
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt"
    OUT=$(tail -n 1 "$WORK/out.txt")
    printf "  %-34s %8.2f s %9d KB %12s records\n" "$label" "$SECS" "$KB" "$OUT"
}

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

# CRAM: samtools never looks a reference up online here.
export REF_PATH="$WORK/no_ref_path" REF_CACHE="$WORK/no_ref_cache"
for version in 3.0 3.1; do
    CRAM="$WORK/big.$version.cram"
    samtools view -@"$THREADS" -T "$WORK/ref.fa" -O cram,version=$version -o "$CRAM" "$BAM" 2>/dev/null
    samtools index "$CRAM"
    echo "CRAM $version: $(stat -c %s "$CRAM") bytes"
    run "samtools view -c" samtools view -c -T "$WORK/ref.fa" "$CRAM"
    S1=$SECS K1=$KB
    [ "$OUT" = "$N" ] || { echo "samtools CRAM count differs: $OUT != $N" >&2; exit 1; }
    run "samtools view -c -@$THREADS" samtools view -c -@"$THREADS" -T "$WORK/ref.fa" "$CRAM"
    SN=$SECS
    run "ours, whole file" "$TOOL" whole "$CRAM" "$WORK/ref.fa"
    [ "$OUT" = "$N" ] || { echo "record count differs: $OUT != $N" >&2; exit 1; }
    echo "  ratio ours/samtools: time $(ratio "$SECS" "$S1") (vs -@$THREADS: $(ratio "$SECS" "$SN")), memory $(ratio "$KB" "$K1")"
    for t in 1 "$THREADS"; do
        run "ours, regions of $WINDOW bases, $t thr" "$TOOL" regions "$CRAM" "$WINDOW" "$WORK/ref.fa" "$t"
        [ "$OUT" = "$N" ] || { echo "record count differs: $OUT != $N" >&2; exit 1; }
        echo "  ratio ours/samtools: time $(ratio "$SECS" "$S1") (vs -@$THREADS: $(ratio "$SECS" "$SN")), memory $(ratio "$KB" "$K1")"
    done
done
