#!/usr/bin/env bash
# Scaling of the hybrid stages: the chain input of
# testdata/make_hybrid_testdata.py (blocks of 150 kb of paralogous pairs and
# absent copies; art_illumina 30x, pbsim 16x) of SMALL_BLOCKS blocks and five
# times as many; the chain of tests/e2e/hybrid_chain.py (HybridStage2 depth
# ranges, HybridStage1, bwa mem of its pieces, HybridStage2, HybridStage3,
# the HybridStage2 reorganisation and check) at 1 and 8 threads beside
# bwa mem of the same short reads; then the 30x-genome projection of the
# 8-thread peaks.
#
#   bench/scale/hybrid.sh [BUILD_DIR] [SMALL_BLOCKS]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
BLOCKS=${2:-4}
scale_start hybrid "${1:-}" "$(awk -v b="$BLOCKS" 'BEGIN { print b * 0.15 }')" samtools bwa minimap2 pbsim \
    art_illumina bcftools

# Every driver run of the chain goes through /usr/bin/time, one line each
# (wall, user, system seconds, peak KB) in times.txt.
cat > "$WORK/timed_driver" <<WRAP
#!/bin/sh
exec /usr/bin/time -f "%e %U %S %M" -a -o "$WORK/times.txt" "$(realpath "$DRIVER")" "\$@"
WRAP
chmod +x "$WORK/timed_driver"

scale_header
for N in "$BLOCKS" "$((BLOCKS * 5))"; do
    MB=$(awk -v b="$N" 'BEGIN { print b * 0.15 }')
    FX="$WORK/fx$N"
    /usr/bin/python3 - "$FX" "$N" <<'PYEOF'
import os, sys
sys.path.insert(0, "testdata")
import make_hybrid_testdata
os.makedirs(sys.argv[1])
make_hybrid_testdata.make_chain(sys.argv[1], int(sys.argv[2]))
PYEOF
    # The peer's input: the short reads as pairs (collated: the BAM is sorted).
    samtools collate -u -O "$FX/chain_short.bam" "$WORK/collate" \
        | samtools fastq -1 "$WORK/r1.fq" -2 "$WORK/r2.fq" -0 /dev/null -s /dev/null - 2> /dev/null
    for THREADS in 1 8; do
        D="$WORK/t$N.$THREADS"
        mkdir -p "$D"
        : > "$WORK/times.txt"
        /usr/bin/python3 - "$WORK/timed_driver" "$FX" "$D" "$THREADS" "$WORK/times.txt" "$WORK/steps.tsv" "$SCALE_SHARD" \
            > /dev/null <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
from hybrid_chain import run_chain
driver, fx, d, threads, times, steps, shard = sys.argv[1:]
names = {"stage2_depth": "HybridStage2 --mode 4", "stage1": "HybridStage1", "stage2": "HybridStage2",
         "stage3": "HybridStage3", "stage2_reorg": "HybridStage2 --mode 5", "stage2_check": "HybridStage2 --mode 6"}
done = []


def timer(step, secs, mb):
    # The driver steps append to times.txt in order; the others do not.
    if step in names:
        done.append(names[step])


run_chain(driver, fx, d, int(threads), timer, driver_args=["--traverse_param", shard])
with open(times) as f:
    rows = [line.split() for line in f if line.strip()]
assert len(rows) == len(done), (rows, done)
with open(steps, "w") as f:
    for name, (wall, user, system, kb) in zip(done, rows):
        f.write("%s\t%s\t%.2f\t%s\n" % (name, wall, float(user) + float(system), kb))
PYEOF
        while IFS=$'\t' read -r STEP SECS CPU KB; do
            scale_report "$STEP" "$MB" "$THREADS"
        done < "$WORK/steps.tsv"
        rm -rf "$D"
        scale_row "bwa mem (short reads)" "$MB" "$THREADS" bwa mem -t "$THREADS" -o "$WORK/bwa.sam" \
            "$FX/chain_ref.fa" "$WORK/r1.fq" "$WORK/r2.fq"
        rm -f "$WORK/bwa.sam"
    done
    rm -rf "$FX" "$WORK"/r?.fq
done
scale_project HybridStage1 HybridStage2 "HybridStage2 --mode 4" "HybridStage2 --mode 5" "HybridStage2 --mode 6" \
    HybridStage3 "bwa mem (short reads)"
