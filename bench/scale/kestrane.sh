#!/usr/bin/env bash
# Scaling of Kestrane and the DNA model: the seeded training fixture of the
# DNA model tests (tests/e2e/dna_model_train_fixture.py: two random contigs
# 3:2, planted SNPs and indels, 24x of the sample and 5x of a contaminating
# haplotype, art_illumina 2x150, bwa mem) at SMALL_MB and 5 x SMALL_MB;
# Kestrane, DNAModelTrain (on Kestrane's calls labelled from the planted
# truth, chr2 held out) and DNAModelApply at 1 and 8 threads beside bcftools
# mpileup | call; then the 30x-genome projection of the 8-thread peaks.
# Each walker of DNAModelApply loads its own boosters, so its peak follows
# the size of the model it applies: the DNAModelApply rows apply the model
# trained at the small size at both sizes (what grows with the calls), the
# "own model" rows the model trained at each size (the large fixture's model
# is several times larger).
#
#   bench/scale/kestrane.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
scale_start kestrane "${1:-}" "${2:-0.5}" samtools bcftools bwa art_illumina bgzip tabix

echo '{"model_ID": "", "algo_name": "Kestrane", "algo_param": "", "model_version": 20240331}' > "$WORK/stencil.json"
echo '{"num_trees": 300, "early_stopping_round": 100, "learning_rate": 0.1}' > "$WORK/hyper.json"
"$DRIVER" --algo DNAModelTrain --param "$WORK/stencil.json" "$WORK/stencil.model" > /dev/null 2> "$WORK/stencil.err" ||
    { cat "$WORK/stencil.err" >&2; exit 1; }

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$MB" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import dna_model_train_fixture as fx
bases = int(float(sys.argv[2]) * 1000000)
truth = fx.build(sys.argv[1], contigs=(("chr1", bases * 3 // 5), ("chr2", bases - bases * 3 // 5)), threads=8)
with open(sys.argv[1] + "/truth.tsv", "w") as f:
    f.writelines("%s\t%d\t%s\t%s\t%d\n" % (k + (n,)) for k, n in truth.items())
PYEOF
    REF="$FX/ref.fa" BAM="$FX/in.bam"
    for THREADS in 1 8; do
        scale_row Kestrane "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" -i "$BAM" --algo Kestrane \
            "$WORK/calls.vcf.gz"
        if [ "$THREADS" = 1 ]; then
            /usr/bin/python3 - "$FX/truth.tsv" "$WORK/calls.vcf.gz" "$WORK/labelled.vcf" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import dna_model_train_fixture as fx
from e2e_util import indexed_vcf
truth = {}
for line in open(sys.argv[1]):
    c, pos, ref, alt, n = line.split("\t")
    truth[(c, int(pos), ref, alt)] = int(n)
fx.label(sys.argv[2], truth, sys.argv[3], sys.argv[3] + ".cmp")
with open(sys.argv[3]) as f:
    indexed_vcf(sys.argv[3], f.read())
PYEOF
        fi
        scale_row DNAModelTrain "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" --algo DNAModelTrain \
            -v "$WORK/labelled.vcf.gz" -m "$WORK/stencil.model" -h "$WORK/hyper.json" --holdout chr2 \
            "$WORK/trained.model"
        [ -e "$WORK/apply.model" ] || cp "$WORK/trained.model" "$WORK/apply.model"
        scale_row DNAModelApply "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" --algo DNAModelApply \
            -m "$WORK/apply.model" -v "$WORK/calls.vcf.gz" "$WORK/scored.vcf.gz"
        scale_row "DNAModelApply, own model" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" \
            --algo DNAModelApply -m "$WORK/trained.model" -v "$WORK/calls.vcf.gz" "$WORK/scored.vcf.gz"
        scale_row "bcftools mpileup|call" "$MB" "$THREADS" bash -c "bcftools mpileup --threads $THREADS -a AD \
            -f '$REF' '$BAM' 2>/dev/null | bcftools call --threads $THREADS -mv -Oz -o '$WORK/peer.vcf.gz'"
    done
    rm -rf "$FX" "$WORK"/labelled.vcf*
done
scale_project Kestrane DNAModelTrain DNAModelApply "DNAModelApply, own model" "bcftools mpileup|call"
