#!/usr/bin/env bash
# Scaling of short-read SV calling through Pardune: the seeded SV fixture
# (tests/e2e/sv_fixture.py build_large: two random contigs with about 20
# planted deletions, insertions, inversions, tandem duplications and a
# translocation per Mb; tumour 40x mixing the rearranged and the original
# genome, normal 30x) at SMALL_MB and 5 x SMALL_MB; Pardune with its SV
# detector alone (realignment by scripts/sv-bwa-mem.sh) at 1 and 8 threads
# beside delly call (OMP_NUM_THREADS); then the 30x-genome projection of the
# 8-thread peaks (the pair's 70x is above 30x, so the per-Mb part is an upper
# bound).
#
#   bench/scale/sv.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
scale_start sv "${1:-}" "${2:-0.5}" samtools bwa art_illumina delly
TOP=$(pwd)

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$MB" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import sv_fixture
half = int(float(sys.argv[2]) * 500000)
sv_fixture.build_large(sys.argv[1], {"chr1": half, "chr2": half}, max(2, round(float(sys.argv[2]) * 20)))
PYEOF
    REF="$FX/ref.fa" T="$FX/tumor.bam" N="$FX/normal.bam"
    for THREADS in 1 8; do
        mkdir -p "$WORK/job"
        scale_row "Pardune (SV detector)" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" --temp_dir "$WORK/job" -r "$REF" \
            -i "$T" -i "$N" --algo Pardune --tumor_sample TUMOR --normal_sample NORMAL --disable_detector snv_indel \
            --sv_map_cmd "$TOP/scripts/sv-bwa-mem.sh" "$WORK/sv.vcf.gz"
        rm -rf "$WORK/job"
        scale_row "delly call" "$MB" "$THREADS" env OMP_NUM_THREADS="$THREADS" delly call -g "$REF" \
            -o "$WORK/delly.bcf" "$T" "$N"
    done
    rm -rf "$FX"
done
scale_project "Pardune (SV detector)" "delly call"
