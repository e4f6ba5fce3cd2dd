#!/usr/bin/env bash
# Times UMI duplicate marking on a simulated deep panel: the samtools
# pipeline (collate, fixmate -m, sort, markdup -m s --barcode-tag XR -t)
# against both passes of the toolkit with exact barcodes (--umi_ecc_dist 0),
# with one-error correction (the default distance 1), in consensus mode and
# without UMIs. Prints wall time and peak memory of each, then the grouping
# agreement of our exact-barcode groups (MI) with samtools's (its "do" tags),
# pair-counting precision, recall and F1, and how many templates with one
# UMI error rejoin their molecule at distance 0 and 1.
#
#   bench/umi_dedup_bench.sh [BUILD_DIR] [MOLECULES] [THREADS] [PER_SITE]
#
# Defaults: build dir "build", 200000 molecules (scripts/umi_sim.py --panel,
# families of 1 to 30, 8-base UMIs with 1 % base errors, no strand suffix so
# that samtools compares whole barcodes), up to 40 molecules per site,
# 8 threads. Work files go to a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MOLECULES=${2:-200000}
THREADS=${3:-8}
PER_SITE=${4:-40}
need_driver
need_commands "" samtools /usr/bin/python3

make_work umi_dedup_bench

echo "simulating a panel of $MOLECULES molecules (up to $PER_SITE per site) in $WORK"
/usr/bin/python3 scripts/umi_sim.py --out "$WORK" --seed 3 --panel "$MOLECULES" --per-site "$PER_SITE" \
    --duplex-frac 0 --tag XR
BAM="$WORK/panel.bam"
REF="$WORK/ref.fa"
rm -f "$WORK"/*.fq
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"

# ours NAME COLLECT_ARGS: the script of both passes into $WORK/NAME.bam.
ours() {
    cat > "$WORK/$1.sh" <<SH
"$DRIVER" -t $THREADS -r "$REF" -i "$BAM" --algo LocusCollector --fun score_info $2 "$WORK/$1.txt.gz" &&
"$DRIVER" -t $THREADS -r "$REF" -i "$BAM" --algo Dedup --score_info "$WORK/$1.txt.gz" --metrics "$WORK/$1.m.txt" "$WORK/$1.bam"
SH
}
ours ecc0 "--umi_tag XR --umi_ecc_dist 0"
ours ecc1 "--umi_tag XR"
ours cons "--umi_tag XR --consensus"
ours plain ""
cat > "$WORK/samtools.sh" <<SH
samtools collate -@$THREADS -o "$WORK/col.bam" "$BAM" &&
samtools fixmate -@$THREADS -m "$WORK/col.bam" "$WORK/fix.bam" &&
samtools sort -@$THREADS -o "$WORK/srt.bam" "$WORK/fix.bam" &&
samtools markdup -@$THREADS -m s --barcode-tag XR -t "$WORK/srt.bam" "$WORK/st.bam"
SH

echo "UMI duplicate marking at $THREADS threads:"
run_marked "samtools collate/fixmate/sort/markdup --barcode-tag" "$WORK/st.bam" bash "$WORK/samtools.sh"
run_marked "LocusCollector + Dedup, --umi_ecc_dist 0" "$WORK/ecc0.bam" bash "$WORK/ecc0.sh"
run_marked "LocusCollector + Dedup, --umi_ecc_dist 1" "$WORK/ecc1.bam" bash "$WORK/ecc1.sh"
run_marked "LocusCollector --consensus + Dedup" "$WORK/cons.bam" bash "$WORK/cons.sh"
run_marked "LocusCollector + Dedup without UMI" "$WORK/plain.bam" bash "$WORK/plain.sh"
echo "grouping:"
/usr/bin/python3 bench/umi_group_agree.py "$WORK/truth_molecules.tsv" "$WORK/st.bam" "$WORK/ecc0.bam" "$WORK/ecc1.bam"
