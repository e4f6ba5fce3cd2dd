#!/usr/bin/env bash
# TNModelTrain, DNAModelTrain and CNVModelTrain at THREADS threads (default
# 2), each on the seeded fixtures of its end-to-end tests, first on a quiet
# machine, then while 2 x nproc shell loops spin on every core: wall and CPU
# seconds of both and their ratios against the bounds. TNModelTrain: the
# call sets of tests/e2e/tn_model_fixture.py (about 20,000 SNV and indel
# calls); DNAModelTrain: ten labelled diploid call sets of
# tests/e2e/dna_model_fixture.py (about 1,300 records); CNVModelTrain: six
# segment call sets of tests/e2e/cnv_model_fixture.py (about 11,000
# segments). Each boosts ROUNDS rounds (default 400; early stopping never
# ends them sooner). The TNModelTrain and CNVModelTrain hyper files ask
# num_threads -1, the pool's count; DNAModelTrain takes no count and uses
# the pool's. Waiting booster threads sleep, so a busy run should take at
# most 1.5x the quiet CPU time and 3x its wall time. An OMP_WAIT_POLICY of
# the caller's is passed through unchanged.
#
#   bench/model_train_busy_bench.sh [BUILD_DIR] [THREADS] [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
THREADS=${2:-2}
ROUNDS=${3:-400}
need_driver
need_commands "" bgzip tabix
make_work model_train_busy_bench

/usr/bin/python3 - "$WORK" "$ROUNDS" <<'PY'
import os
import sys
sys.path.insert(0, "tests/e2e")
from e2e_util import indexed_vcf
import cnv_model_fixture as cnv
import dna_model_fixture as dna
import tn_model_fixture as tn
work, rounds = sys.argv[1], sys.argv[2]
ref = "testdata/ref.fa"

tn.make(work, ref)
tn.write_json(os.path.join(work, "tn.json"), tn.stencil_doc())
hyper = tn.hyper_doc(trees=rounds, stop=rounds)
for sub in hyper.values():
    sub["num_threads"] = "-1"
tn.write_json(os.path.join(work, "tn_hyper.json"), hyper)

for seed in range(100, 110):
    indexed_vcf(os.path.join(work, "dna%d.vcf" % seed), dna.with_labels(dna.vcf_text(seed, 2, False), seed, 2))
dna.write_json(os.path.join(work, "dna.json"), dna.param_doc({}))
dna.write_json(os.path.join(work, "dna_hyper.json"),
               {"num_trees": int(rounds), "early_stopping_round": int(rounds), "learning_rate": 0.1,
                "num_leaves": 8})

for seed in range(11, 17):
    indexed_vcf(os.path.join(work, "cnv%d.vcf" % seed), cnv.vcf_text(ref, cnv.segments(ref, seed)))
cnv.write_json(os.path.join(work, "cnv.json"), cnv.stencil_doc())
hyper = cnv.hyper_doc(trees=rounds, stop=rounds)
hyper["diploid"]["num_threads"] = "-1"
cnv.write_json(os.path.join(work, "cnv_hyper.json"), hyper)
PY

TRAINERS=(TN DNA CNV)
declare -A ALGO=([TN]=TNModelTrain [DNA]=DNAModelTrain [CNV]=CNVModelTrain)
declare -A INPUTS=([TN]="-v $WORK/labels.vcf.gz --holdout chr2" [CNV]="--holdout chr2" [DNA]="")
for f in "$WORK"/dna*.vcf.gz; do INPUTS[DNA]+=" -v $f"; done
for f in "$WORK"/cnv*.vcf.gz; do INPUTS[CNV]+=" -v $f"; done
for k in "${TRAINERS[@]}"; do
    "$DRIVER" --algo "${ALGO[$k]}" --param "$WORK/${k,,}.json" "$WORK/${k,,}.stencil" 2> "$WORK/err.txt" ||
        { cat "$WORK/err.txt" >&2; exit 1; }
done

# train KEY: one training of that trainer; sets SECS and CPU.
train() {
    # shellcheck disable=SC2086 # INPUTS holds separate words
    measure "$DRIVER" -t "$THREADS" -r testdata/ref.fa --algo "${ALGO[$1]}" ${INPUTS[$1]} \
        -m "$WORK/${1,,}.stencil" -h "$WORK/${1,,}_hyper.json" "$WORK/${1,,}.model" 2> "$WORK/err.txt" ||
        { cat "$WORK/err.txt" >&2; exit 1; }
}

declare -A QUIET_WALL QUIET_CPU BUSY_WALL BUSY_CPU
for k in "${TRAINERS[@]}"; do
    train "$k"
    QUIET_WALL[$k]=$SECS QUIET_CPU[$k]=$CPU
done
LOOPS=$((2 * $(nproc)))
busy_loops "$LOOPS"
for k in "${TRAINERS[@]}"; do
    train "$k"
    BUSY_WALL[$k]=$SECS BUSY_CPU[$k]=$CPU
done
stop_busy_loops

echo "$ROUNDS rounds at most, -t $THREADS; busy: $LOOPS busy loops on $(nproc) cores"
printf "%-14s %18s %18s %14s %14s\n" "" "quiet wall / CPU s" "busy wall / CPU s" "wall (bound 3)" "CPU (bound 1.5)"
for k in "${TRAINERS[@]}"; do
    printf "%-14s %8.2f / %7.2f %8.2f / %7.2f %14s %14s\n" "${ALGO[$k]}" "${QUIET_WALL[$k]}" "${QUIET_CPU[$k]}" \
        "${BUSY_WALL[$k]}" "${BUSY_CPU[$k]}" "$(ratio "${BUSY_WALL[$k]}" "${QUIET_WALL[$k]}")" \
        "$(ratio "${BUSY_CPU[$k]}" "${QUIET_CPU[$k]}")"
done
