#!/usr/bin/env bash
# Scaling of long-read SV calling: the seeded HiFi fixture of the LongReadSV
# tests (testdata/make_longread_sv.py build_genome: random contigs with the
# fixture's event list repeated, one event per 140 kb; pbsim CCS 15x per
# haplotype, minimap2 -ax map-hifi) at SMALL_MB and 5 x SMALL_MB over two
# contigs; LongReadSV (all stages in one run, a model that keeps every
# candidate) at 1 and 8 threads beside sniffles and cuteSV (HiFi settings)
# at the same threads; then the 30x-genome projection of the 8-thread peaks.
#
#   bench/scale/longread_sv.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
scale_start longread_sv "${1:-}" "${2:-2}" samtools minimap2 pbsim bgzip tabix openssl sniffles cuteSV

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
echo '{"model_id": "scale", "train_data": "", "valid_data": "", "hyper_param": {}}' > "$WORK/m.json"

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$MB" <<'PYEOF' > /dev/null
import sys
sys.path.insert(0, "testdata")
import make_longread_sv
make_longread_sv.build_genome(sys.argv[1], float(sys.argv[2]), 15, 8, 2)
PYEOF
    if [ ! -e "$WORK/m.model" ]; then
        QUORVANE_MODEL_KEY=$WORK/key.pem "$DRIVER" -r "$FX/ref.fa" --algo LongReadSV --train_param "$WORK/m.json" \
            "$WORK/m.model" > /dev/null 2>&1
    fi
    for THREADS in 1 8; do
        scale_row LongReadSV "$MB" "$THREADS" env QUORVANE_MODEL_KEY="$WORK/key.pem" "$DRIVER" -t "$THREADS" \
            "${SHARDS[@]}" -r "$FX/ref.fa" -i "$FX/hifi.bam" --algo LongReadSV --model "$WORK/m.model" \
            "$WORK/ours.vcf.gz"
        rm -f "$WORK/sniffles.vcf"
        scale_row sniffles "$MB" "$THREADS" sniffles --input "$FX/hifi.bam" --reference "$FX/ref.fa" \
            --threads "$THREADS" --vcf "$WORK/sniffles.vcf"
        rm -rf "$WORK/cutesv" && mkdir -p "$WORK/cutesv"
        scale_row cuteSV "$MB" "$THREADS" cuteSV "$FX/hifi.bam" "$FX/ref.fa" "$WORK/cutesv.vcf" "$WORK/cutesv" \
            --max_cluster_bias_INS 1000 --diff_ratio_merging_INS 0.9 --max_cluster_bias_DEL 1000 \
            --diff_ratio_merging_DEL 0.5 -t "$THREADS" --genotype
    done
    rm -rf "$FX"
done
scale_project LongReadSV sniffles cuteSV
