#!/usr/bin/env bash
# Times Vuzizavazi's gVCF mode, whose time goes to the reference-confidence
# pass over the inactive stretches: COVERAGE x of 2x100 bp pairs simulated
# over testdata/ref.fa (48.5 kb) with art_illumina and aligned with bwa mem,
# run at 1 thread and at THREADS threads. Prints wall time per Mb of target
# and peak memory, and checks that both runs wrote the same data lines.
#
#   bench/vuzizavazi_gvcf_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 60x, 8 threads.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-60}
THREADS=${3:-8}
need_driver
need_commands "scripts/install-deps.sh installs it" art_illumina bwa samtools

make_work vuzizavazi_bench
simulate_bam "$COVERAGE" "$THREADS"
samtools faidx "$WORK/ref.fa"
MB=$(awk '{ s += $2 } END { printf "%.4f", s / 1e6 }' "$WORK/ref.fa.fai")
for t in 1 "$THREADS"; do
    measure "$DRIVER" -t "$t" -r "$WORK/ref.fa" -i "$BAM" --algo Vuzizavazi --emit_mode gvcf \
        "$WORK/t$t.g.vcf.gz" 2> "$WORK/log$t.txt"
    printf "threads %-3s %8.2f s  %8s s/Mb  peak %s MB\n" "$t" "$SECS" "$(ratio "$SECS" "$MB")" "$((KB / 1024))"
done
if cmp -s <(zgrep -v '^#' "$WORK/t1.g.vcf.gz") <(zgrep -v '^#' "$WORK/t$THREADS.g.vcf.gz"); then
    echo "data lines identical at 1 and $THREADS threads"
else
    echo "data lines DIFFER between 1 and $THREADS threads" >&2
    exit 1
fi
