#!/usr/bin/env bash
# LongReadSV against sniffles and cuteSV on one simulated HiFi genome: our
# stage -1 (all stages in one run, with a dummy model that keeps every
# candidate), sniffles and cuteSV with its HiFi settings, each on THREADS
# threads over the same BAM; every VCF is scored by
# tests/e2e/longread_sv_score.py (50 bp to 10 kb). Prints one row per tool:
# wall seconds, CPU seconds, peak memory, recall, precision and F1, and the
# cells our consensus alignments filled per alignment. Then our
# memory against genome length: a second run of ours over the first half of
# chr1 only gives the growth per Mb beyond it, and the peak projected to a
# 3.1 Gb genome at the same depth and thread count (24 GiB is the budget of a
# 30x human genome at 8 threads). The alignment buffers the threads keep
# (each as large as the largest alignment its thread filled, whichever
# windows it met: bounded by the largest window, not by the genome) are
# taken out of both peaks before the growth is measured, and the projection
# holds them at this run's size.
#
#   bench/longread_sv_call_bench.sh [BUILD_DIR] [MEGABASES] [DEPTH] [THREADS] [CONTIGS]
#
# Defaults: build dir "build", a 100 Mb genome (four contigs), 30x (15x per
# haplotype) pbsim CCS reads aligned by minimap2 -ax map-hifi, 8 threads.
# The genome and its events come from testdata/make_longread_sv.py (the kinds
# and sizes of its event list, repeated to fill the genome, one event per 140
# kb). Everything lives in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-100}
DEPTH=${3:-30}
THREADS=${4:-8}
CONTIGS=${5:-4}
need_driver
need_commands "scripts/install-deps.sh" python3 samtools minimap2 pbsim bgzip tabix openssl sniffles cuteSV

make_work longread_sv_call_bench

python3 - "$WORK/fx" "$MB" "$((DEPTH / 2))" "$THREADS" "$CONTIGS" <<'PY'
import sys
sys.path.insert(0, "testdata")
import make_longread_sv as m
print("events: %d" % m.build_genome(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
PY

FX=$WORK/fx
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
echo '{"model_id": "bench", "train_data": "", "valid_data": "", "hyper_param": {}}' > "$WORK/m.json"
QUORVANE_MODEL_KEY=$WORK/key.pem "$DRIVER" -r "$FX/ref.fa" --algo LongReadSV --train_param "$WORK/m.json" \
    "$WORK/m.model" >/dev/null 2>&1

row() {
    local name=$1 vcf=$2
    python3 tests/e2e/longread_sv_score.py --vcf "$FX/truth.vcf" "$vcf" | sed -n 1p |
        awk -v n="$name" -v s="$SECS" -v c="$CPU" -v k="$KB" \
            '{ printf "%-10s %10.1f %10.1f %10.0f %8s %9s %6s\n", n, s, c, k / 1024, $2, $4, $6 }'
}
printf "%-10s %10s %10s %10s %8s %9s %6s\n" tool wall_s cpu_s peak_MB recall precision F1
measure env QUORVANE_MODEL_KEY="$WORK/key.pem" "$DRIVER" -t "$THREADS" -r "$FX/ref.fa" -i "$FX/hifi.bam" \
    --algo LongReadSV --model "$WORK/m.model" "$WORK/ours.vcf.gz" 2>"$WORK/ours.log"
row LongReadSV "$WORK/ours.vcf.gz"
OURS_KB=$KB
# The alignment buffers a run's threads kept, in KB.
kept_kb() { sed -n 's/^LongReadSV alignment buffers: \([0-9.]*\) MB.*/\1/p' "$1" | awk '{ k = $1 * 1024 } END { print k + 0 }'; }
OURS_KEPT=$(kept_kb "$WORK/ours.log")
# The consensus alignments: cells filled per alignment against their whole matrices.
CELLS=$(sed -n 's/^LongReadSV alignment cells: //p' "$WORK/ours.log")
measure sniffles --input "$FX/hifi.bam" --reference "$FX/ref.fa" --threads "$THREADS" --vcf "$WORK/sniffles.vcf" \
    >"$WORK/sniffles.log" 2>&1
row sniffles "$WORK/sniffles.vcf"
mkdir -p "$WORK/cutesv"
measure cuteSV "$FX/hifi.bam" "$FX/ref.fa" "$WORK/cutesv.vcf" "$WORK/cutesv" --max_cluster_bias_INS 1000 \
    --diff_ratio_merging_INS 0.9 --max_cluster_bias_DEL 1000 --diff_ratio_merging_DEL 0.5 -t "$THREADS" --genotype \
    >"$WORK/cutesv.log" 2>&1
row cuteSV "$WORK/cutesv.vcf"

echo "LongReadSV alignment cells: ${CELLS:-none}"

# Memory against genome length: ours over the first half of chr1 alone.
HALF=$((MB * 1000000 / CONTIGS / 2))
measure env QUORVANE_MODEL_KEY="$WORK/key.pem" "$DRIVER" -t "$THREADS" -r "$FX/ref.fa" -i "$FX/hifi.bam" \
    --interval "chr1:1-$HALF" --algo LongReadSV --model "$WORK/m.model" "$WORK/half.vcf.gz" 2>"$WORK/half.log"
awk -v mb="$MB" -v all="$OURS_KB" -v one="$KB" -v t="$THREADS" -v half="$HALF" -v akept="$OURS_KEPT" \
    -v okept="$(kept_kb "$WORK/half.log")" 'BEGIN {
    part = half / 1000000
    per = ((all - akept) - (one - okept)) / 1024 / (mb - part)
    if (per < 0) per = 0
    printf "memory: %.0f MB over %.1f Mb, %.0f MB over %.1f Mb, alignment buffers %.0f and %.0f MB of them:",
        one / 1024, part, all / 1024, mb, okept / 1024, akept / 1024
    printf " %.2f MB per further Mb besides those, %.1f MB per Mb overall\n", per, all / 1024 / mb
    proj = all / 1024 + per * (3100 - mb)
    printf "projected peak for a 3.1 Gb genome at this depth and %d threads, these alignment buffers: %.1f GiB (%s 24 GiB)\n",
        t, proj / 1024, proj / 1024 < 24 ? "under" : "OVER"
}'
