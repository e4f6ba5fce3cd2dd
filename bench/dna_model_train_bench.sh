#!/usr/bin/env bash
# Trains the DNA model on Kestrane's calls of one simulated sample (two
# contigs of LENGTH bases, default 500000: planted SNPs and indels, a
# contaminating haplotype for false calls, art_illumina pairs aligned by bwa
# mem), labelled from the planted truth, at THREADS threads (wall time, peak
# memory) beside xgboost.train in Python on the same tables; then scores the
# calls of a second sample simulated with another seed with DNAModelApply
# (Kestrane's in-run --apply is not built yet) and prints F1 of SNPs and
# indels before and after dropping the MLrejected calls and the MLrejected
# share of false and of true calls.
#
#   bench/dna_model_train_bench.sh [BUILD_DIR] [LENGTH] [THREADS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
LENGTH=${2:-500000}
THREADS=${3:-8}
need_driver
need_commands "" art_illumina bwa samtools bgzip tabix bcftools
/usr/bin/python3 -c 'import xgboost' || { echo "python3-xgboost is missing" >&2; exit 1; }
make_work dna_model_train_bench
PY="/usr/bin/python3 bench/dna_model_train_bench.py"

for g in train apply; do
    seed=$([ $g = train ] && echo 101 || echo 202)
    echo "simulating the $g sample (2 x $LENGTH bases) in $WORK/$g"
    $PY genome "$WORK/$g" "$seed" "$LENGTH" "$THREADS"
    "$DRIVER" -t "$THREADS" -r "$WORK/$g/ref.fa" -i "$WORK/$g/in.bam" --algo Kestrane "$WORK/$g/calls.vcf.gz" \
        2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
done
$PY label "$WORK/train"
bgzip -f "$WORK/train/labelled.vcf" && tabix -f -p vcf "$WORK/train/labelled.vcf.gz"
echo '{"model_ID": "", "algo_name": "Kestrane", "algo_param": "", "model_version": 20240331}' > "$WORK/stencil.json"
echo '{}' > "$WORK/hyper.json"
"$DRIVER" --algo DNAModelTrain --param "$WORK/stencil.json" "$WORK/stencil.model" 2> "$WORK/err.txt" ||
    { cat "$WORK/err.txt" >&2; exit 1; }

measure "$DRIVER" -t "$THREADS" -r "$WORK/train/ref.fa" --algo DNAModelTrain -v "$WORK/train/labelled.vcf.gz" \
    -m "$WORK/stencil.model" -h "$WORK/hyper.json" --out_mat 2 "$WORK/dna.model" 2> "$WORK/err.txt" ||
    { cat "$WORK/err.txt" >&2; exit 1; }
OURS=$SECS OURS_KB=$KB
measure $PY xgb "$WORK/dna.model" "$THREADS" > "$WORK/xgb.txt"
PEER=$SECS PEER_KB=$KB
printf "%-48s %10s %12s\n" "training, default hyper-parameters, $THREADS threads" "wall s" "peak KB"
printf "%-48s %10.2f %12d\n" "driver --algo DNAModelTrain (reads the VCF)" "$OURS" "$OURS_KB"
printf "%-48s %10.2f %12d\n" "xgboost.train (the same tables)" "$PEER" "$PEER_KB"
echo "ratio driver / xgboost: $(ratio "$OURS" "$PEER") (xgboost.train alone: $(cat "$WORK/xgb.txt") s)"

"$DRIVER" -t "$THREADS" -r "$WORK/apply/ref.fa" --algo DNAModelApply -m "$WORK/dna.model" \
    -v "$WORK/apply/calls.vcf.gz" "$WORK/scored.vcf.gz" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
echo "second sample, scored by the model:"
$PY score "$WORK/apply" "$WORK/scored.vcf.gz"
