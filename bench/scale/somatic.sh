#!/usr/bin/env bash
# Scaling of the somatic callers and their filter: the seeded somatic fixture
# (tests/e2e/somatic_fixture.py: tumour 100x, normal 50x) at SMALL_MB and
# 5 x SMALL_MB; TNsnv, Trevasin2, Pardune and ROdoriro (on Trevasin2's calls)
# at 1 and 8 threads beside bcftools mpileup | call; then the 30x-genome
# projection of the 8-thread peaks (the fixture's tumour depth is above 30x,
# so the per-Mb part is an upper bound).
#
#   bench/scale/somatic.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
BUILD=${1:-build}
scale_sizes "${2:-1}"
need_driver
need_commands "scripts/install-deps.sh installs it" samtools bcftools bwa art_illumina bgzip tabix
make_work scale_somatic

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$(awk -v m="$MB" 'BEGIN { printf "%d", m * 1000000 }')" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import somatic_fixture
somatic_fixture.build(sys.argv[1], int(sys.argv[2]), threads=8)
PYEOF
    REF="$FX/ref.fa" T="$FX/tumor.bam" N="$FX/normal.bam"
    for THREADS in 1 8; do
        for ALGO in TNsnv Trevasin2 Pardune; do
            scale_row "$ALGO" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" -r "$REF" -i "$T" -i "$N" --algo "$ALGO" \
                --tumor_sample TUMOR --normal_sample NORMAL "$WORK/$ALGO.vcf.gz"
        done
        scale_row ROdoriro "$MB" "$THREADS" "$DRIVER" -t "$THREADS" -r "$REF" --algo ROdoriro \
            -v "$WORK/Trevasin2.vcf.gz" --tumor_sample TUMOR --normal_sample NORMAL "$WORK/filtered.vcf.gz"
        scale_row "bcftools mpileup|call" "$MB" "$THREADS" bash -c "bcftools mpileup --threads $THREADS -a AD \
            -f '$REF' '$T' '$N' 2>/dev/null | bcftools call --threads $THREADS -mv -Oz -o '$WORK/peer.vcf.gz'"
    done
done
COVERAGE_SCALE=0.2 scale_project TNsnv Trevasin2 Pardune ROdoriro "bcftools mpileup|call"
