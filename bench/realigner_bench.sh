#!/usr/bin/env bash
# Times the Realigner beside the ReadWriter on the same simulated BAM: one
# contig of a few Mb with an indel in a repeat every 20 kb (half of the
# reads from the haplotype carrying them), 30x of 2x100 bp pairs from
# art_illumina aligned with bwa mem, and a VCF of the planted indels given
# with -k. Prints wall time, peak memory and the number of realigned reads.
#
#   bench/realigner_bench.sh [BUILD_DIR] [CONTIG_LENGTH] [THREADS]
#
# Defaults: build dir "build", 3000000 bases, 8 threads. The fixture is
# built in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
LENGTH=${2:-3000000}
THREADS=${3:-8}
need_driver
need_commands "" samtools bwa art_illumina bgzip tabix

make_work realigner_bench

echo "simulating 30x over a $LENGTH-base contig with an indel every 20 kb in $WORK"
/usr/bin/python3 tests/e2e/realign_fixture.py "$WORK" 15 "$LENGTH" 20000 "$THREADS" > /dev/null
BAM="$WORK/in.bam"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records," \
    "$(zcat "$WORK/known.vcf.gz" | grep -vc '^#') known indels"

# run LABEL OUT CMD...: measures CMD, prints its time, memory and the
# records of OUT that carry OC (realigned).
run() {
    local label=$1 out=$2
    shift 2
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-36s %8.2f s %9d KB %8d realigned\n" "$label" "$SECS" "$KB" \
        "$(samtools view "$out" | grep -c $'\tOC:Z:' || true)"
}

echo "at $THREADS threads:"
run "ReadWriter" "$WORK/rw.bam" "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo ReadWriter "$WORK/rw.bam"
run "Realigner -k known.vcf.gz" "$WORK/ra.bam" "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" \
    --algo Realigner -k "$WORK/known.vcf.gz" "$WORK/ra.bam"
run "Realigner (no known sites)" "$WORK/rn.bam" "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" \
    --algo Realigner "$WORK/rn.bam"
