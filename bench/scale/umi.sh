#!/usr/bin/env bash
# Scaling of UMI duplicate marking: a deep panel by scripts/umi_sim.py
# (--panel, up to 40 molecules per site) of SMALL thousand molecules and five
# times as many; LocusCollector + Dedup at 1 and 8 threads beside samtools
# collate/fixmate/sort/markdup --barcode-tag; then the 8-thread peak drawn to
# the molecules of a 30x human genome (~300 million, SCALE_TARGET in
# thousands).
#
#   bench/scale/umi.sh [BUILD_DIR] [SMALL_THOUSANDS]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
SCALE_UNIT=kmol SCALE_TARGET=300000
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
BUILD=${1:-build}
scale_sizes "${2:-20}"
need_driver
need_commands "" samtools /usr/bin/python3
make_work scale_umi

scale_header
for K in "$SMALL_MB" "$BIG_MB"; do
    D="$WORK/k$K"
    mkdir -p "$D"
    /usr/bin/python3 scripts/umi_sim.py --out "$D" --seed 3 --panel "$((K * 1000))" --per-site 40 \
        --duplex-frac 0 --tag XR > /dev/null
    rm -f "$D"/*.fq
    for THREADS in 1 8; do
        scale_row "LocusCollector + Dedup" "$K" "$THREADS" bash -c "
            '$DRIVER' -t $THREADS -r '$D/ref.fa' -i '$D/panel.bam' --algo LocusCollector --fun score_info \
                --umi_tag XR '$D/score.txt.gz' &&
            '$DRIVER' -t $THREADS -r '$D/ref.fa' -i '$D/panel.bam' --algo Dedup --score_info '$D/score.txt.gz' \
                '$D/dedup.bam'"
        scale_row "samtools markdup pipeline" "$K" "$THREADS" bash -c "
            samtools collate -@$THREADS -o '$D/col.bam' '$D/panel.bam' &&
            samtools fixmate -@$THREADS -m '$D/col.bam' '$D/fix.bam' &&
            samtools sort -@$THREADS -o '$D/srt.bam' '$D/fix.bam' &&
            samtools markdup -@$THREADS -m s --barcode-tag XR -t '$D/srt.bam' '$D/st.bam'"
    done
done
scale_project "LocusCollector + Dedup" "samtools markdup pipeline"
