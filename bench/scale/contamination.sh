#!/usr/bin/env bash
# Scaling of the contamination estimators: the seeded contamination ladder
# (tests/e2e/somatic_fixture.py OUTDIR ladder: a population SNV every ~40
# bases, tumour 40x with 5 % of another individual's reads, normal 30x) at
# SMALL_MB and 5 x SMALL_MB; ContaminationModel (tumour and normal) and
# ContaminationAssessment (tumour, the first individual's genotypes) at 1 and
# 8 threads beside samtools mpileup -l over the population sites; then the
# 30x-genome projection of the 8-thread peaks (the ladder's sites are denser
# than a population panel's and its depth is above 30x, so the per-Mb part
# is an upper bound).
#
#   bench/scale/contamination.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
scale_start contamination "${1:-}" "${2:-0.5}" samtools bcftools bwa art_illumina bgzip tabix

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$(awk -v m="$MB" 'BEGIN { printf "%d", m * 1000000 }')" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import somatic_fixture
somatic_fixture.build_ladder(sys.argv[1], int(sys.argv[2]), threads=8)
PYEOF
    REF="$FX/ref.fa" T="$FX/tumor_5.bam" N="$FX/normal.bam"
    bcftools query -f '%CHROM\t%POS0\t%END\n' "$FX/pop.vcf.gz" > "$FX/sites.bed"
    for THREADS in 1 8; do
        scale_row ContaminationModel "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" -i "$T" -i "$N" \
            --algo ContaminationModel -v "$FX/pop.vcf.gz" --tumor_sample TUMOR --normal_sample NORMAL \
            "$WORK/cont.tsv"
        scale_row ContaminationAssessment "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$REF" -i "$T" \
            --algo ContaminationAssessment --pop_vcf "$FX/pop.vcf.gz" --genotype_vcf "$FX/gt.vcf.gz" \
            "$WORK/assess.txt"
        # samtools mpileup has no threads option: both rows run the same command.
        scale_row "samtools mpileup -l" "$MB" "$THREADS" samtools mpileup -B -x -q50 -Q0 -d 0 -f "$REF" \
            -l "$FX/sites.bed" --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY -o "$WORK/mpileup.txt" "$T" "$N"
    done
    rm -rf "$FX"
done
scale_project ContaminationModel ContaminationAssessment "samtools mpileup -l"
