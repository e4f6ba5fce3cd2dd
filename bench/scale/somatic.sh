#!/usr/bin/env bash
# Scaling of the somatic callers and their filters: the seeded somatic fixture
# (tests/e2e/somatic_fixture.py: tumour 100x, normal 50x) at SMALL_MB and
# 5 x SMALL_MB; at 1 and 8 threads TNsnv, Trevasin, Trevasin2 and Pardune,
# OrientationBias (the orientation priors of the tumour), ROdoriro on
# Trevasin2's calls alone and with the priors and ContaminationModel's tables
# (made by an unmeasured 8-thread run over a population VCF of a site every
# 250 bases), and TNModelApply on Trevasin2's calls, all beside bcftools
# mpileup | call and freebayes --pooled-continuous; then the 30x-genome
# projection of the 8-thread peaks. The fixture's tumour depth is above 30x,
# so the callers' per-Mb part is scaled to 30x and is an upper bound; the
# filters' grows with the calls (some 600 per Mb here, many more than a
# genome's), so it is left as it is and is an upper bound too. ROdoriro's
# learning passes cut the calls into 1 Mb pieces of their own, whatever the
# shards.
# TNModelApply applies one model at both sizes, trained (unmeasured) on the
# small size's Trevasin2 calls labelled by the planted somatic truth, so its
# rows show what grows with the calls, not with the model.
#
#   bench/scale/somatic.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
scale_start somatic "${1:-}" "${2:-0.5}" samtools bcftools bwa art_illumina bgzip tabix freebayes

/usr/bin/python3 - "$WORK" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import tn_model_fixture as fx
fx.write_json(sys.argv[1] + "/stencil.json", fx.stencil_doc(""))
fx.write_json(sys.argv[1] + "/hyper.json", fx.hyper_doc())
PYEOF
scale_quiet "$DRIVER" --algo TNModelTrain --param "$WORK/stencil.json" "$WORK/stencil.model"

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$(awk -v m="$MB" 'BEGIN { printf "%d", m * 1000000 }')" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import somatic_fixture
from e2e_util import read_fasta
from test_readme_examples import population_vcf
out = sys.argv[1]
truth = somatic_fixture.build(out, int(sys.argv[2]), threads=8)
population_vcf(out)
# The planted somatic variants label the calls TNModelApply's model learns from.
somatic_fixture._write_vcf(out + "/somatic_truth.vcf.gz", read_fasta(out + "/ref.fa"),
                           [dict(v, pos=v["pos"] - 1) for v in truth if v["kind"] == "somatic"])
PYEOF
    REF="$FX/ref.fa" T="$FX/tumor.bam" N="$FX/normal.bam"
    SAMPLES=(--tumor_sample TUMOR --normal_sample NORMAL)
    scale_quiet "$DRIVER" -t 8 "${SHARDS[@]}" -r "$REF" -i "$T" -i "$N" --algo ContaminationModel -v "$FX/pop.vcf.gz" \
        "${SAMPLES[@]}" --tumor_segments "$WORK/segments.tsv" "$WORK/contamination.tsv"
    for THREADS in 1 8; do
        for ALGO in TNsnv Trevasin Trevasin2 Pardune; do
            scale_row "$ALGO" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" -i "$T" -i "$N" \
                --algo "$ALGO" "${SAMPLES[@]}" "$WORK/$ALGO.vcf.gz"
        done
        scale_row OrientationBias "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" -i "$T" \
            --algo OrientationBias --tumor_sample TUMOR "$WORK/priors.tsv"
        scale_row ROdoriro "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" --algo ROdoriro \
            -v "$WORK/Trevasin2.vcf.gz" "${SAMPLES[@]}" "$WORK/filtered.vcf.gz"
        scale_row "ROdoriro + priors, contamination" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" \
            -r "$REF" --algo ROdoriro -v "$WORK/Trevasin2.vcf.gz" "${SAMPLES[@]}" \
            --orientation_priors "$WORK/priors.tsv" --contamination "$WORK/contamination.tsv" \
            --tumor_segments "$WORK/segments.tsv" "$WORK/filtered.vcf.gz"
        [ -e "$WORK/tn.model" ] || scale_quiet "$DRIVER" -t 8 -r "$REF" --algo TNModelTrain -v "$WORK/Trevasin2.vcf.gz" \
            -t "$FX/somatic_truth.vcf.gz" -m "$WORK/stencil.model" -h "$WORK/hyper.json" --holdout chr2 \
            "$WORK/tn.model"
        scale_row TNModelApply "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" --algo TNModelApply \
            -m "$WORK/tn.model" -v "$WORK/Trevasin2.vcf.gz" "$WORK/scored.vcf.gz"
        scale_row "bcftools mpileup|call" "$MB" "$THREADS" bash -c "bcftools mpileup --threads $THREADS -a AD \
            -f '$REF' '$T' '$N' 2>/dev/null | bcftools call --threads $THREADS -mv -Oz -o '$WORK/peer.vcf.gz'"
        # freebayes has no threads option: one run, reported in both rows.
        if [ "$THREADS" = 1 ]; then
            scale_quiet measure freebayes --pooled-continuous -f "$REF" "$T" "$N"
            FREEBAYES=("$SECS" "$CPU" "$KB")
        fi
        SECS=${FREEBAYES[0]} CPU=${FREEBAYES[1]} KB=${FREEBAYES[2]}
        scale_report "freebayes (one thread)" "$MB" "$THREADS"
    done
    rm -rf "$FX"
done
COVERAGE_SCALE=0.2 scale_project TNsnv Trevasin Trevasin2 Pardune OrientationBias "bcftools mpileup|call" \
    "freebayes (one thread)"
scale_project ROdoriro "ROdoriro + priors, contamination" TNModelApply
