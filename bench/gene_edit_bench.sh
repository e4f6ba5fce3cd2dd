#!/usr/bin/env bash
# Speed and memory of GeneEditEvaluator on the seeded gene-edit fixture
# (tests/e2e/gene_edit_fixture.py) scaled to PAIRS read pairs per target and
# sample: twelve targets, a treated and a mock sample in one BAM. Prints the
# wall time and peak memory of
#   driver -t THREADS --algo GeneEditEvaluator --treated_sample treated
#          --mock_sample mock --target_list targets.bed --min_af 0.01
#
#   bench/gene_edit_bench.sh [BUILD_DIR] [PAIRS] [THREADS]
#
# Defaults: build dir "build", 100000 pairs, 8 threads. Not a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
PAIRS=${2:-100000}
THREADS=${3:-8}
need_driver
PY=/usr/bin/python3
"$PY" -c "import pysam" || { echo "python3-pysam missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

make_work gene_edit_bench

echo "writing the fixture with $PAIRS pairs per target and sample in $WORK"
start=$(date +%s)
"$PY" tests/e2e/gene_edit_fixture.py "$WORK/fx" "$PAIRS"
echo "fixture: $(( $(date +%s) - start )) s, $(du -h "$WORK/fx/reads.bam" | cut -f1) BAM"

measure "$DRIVER" -t "$THREADS" -r "$WORK/fx/ref.fa" -i "$WORK/fx/reads.bam" --algo GeneEditEvaluator \
    --treated_sample treated --mock_sample mock --target_list "$WORK/fx/targets.bed" --min_af 0.01 \
    "$WORK/out" > /dev/null 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
echo "GeneEditEvaluator, $THREADS threads: ${SECS} s wall, $(( KB / 1024 )) MiB peak"
echo "records: $(zcat "$WORK/out.vcf.gz" | grep -vc '^#'), summary lines: $(( $(wc -l < "$WORK/out_summary.txt") - 1 ))"
