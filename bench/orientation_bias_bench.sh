#!/usr/bin/env bash
# Times OrientationBias over a simulated 30x BAM (a random genome of GENOME_MB
# megabases on four contigs, 2x150 bp pairs from art_illumina aligned by bwa
# mem) at THREADS threads, beside `samtools mpileup -B` over the same BAM and
# reference (its output discarded) as the pileup floor; prints wall time,
# peak memory and the time ratio (the target: OrientationBias faster than
# samtools mpileup).
#
#   bench/orientation_bias_bench.sh [BUILD_DIR] [GENOME_MB] [THREADS]
#
# Defaults: build dir "build", 300 Mb, 8 threads (the simulation and
# alignment of 300 Mb take long: use a few Mb for a quick look). Not a test:
# nothing is asserted beyond the tools succeeding.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-300}
THREADS=${3:-8}
need_driver
need_commands "scripts/install-deps.sh installs it" samtools bwa art_illumina
make_work orientation_bias_bench

echo "simulating a ${MB} Mb genome at 30x in $WORK"
/usr/bin/python3 - "$WORK/ref.fa" "$MB" <<'PY'
import random
import sys
path, mb = sys.argv[1], float(sys.argv[2])
rng = random.Random(31)
total = int(mb * 1000000)
with open(path, "w") as f:
    for i in range(4):
        n = total // 4
        f.write(">chr%d\n" % (i + 1))
        for start in range(0, n, 60):
            f.write("".join(rng.choice("ACGT") for _ in range(min(60, n - start))) + "\n")
PY
samtools faidx "$WORK/ref.fa"
art_illumina -q -ss HS25 -na -i "$WORK/ref.fa" -p -l 150 -f 30 -m 350 -s 50 -rs 7 -o "$WORK/sim" > /dev/null
bwa index "$WORK/ref.fa" 2>/dev/null
bwa mem -t "$THREADS" -R '@RG\tID:t\tSM:T' "$WORK/ref.fa" "$WORK/sim1.fq" "$WORK/sim2.fq" 2>/dev/null \
    | samtools sort -@ "$THREADS" -o "$WORK/sim.bam" - 2>/dev/null
samtools index "$WORK/sim.bam"
rm -f "$WORK/sim1.fq" "$WORK/sim2.fq"

measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$WORK/sim.bam" --algo OrientationBias --tumor_sample T \
    "$WORK/priors.tsv" 2> "$WORK/driver.log"
OB_SECS=$SECS
OB_KB=$KB
measure bash -c "samtools mpileup -B -f '$WORK/ref.fa' '$WORK/sim.bam' > /dev/null 2>&1"
MP_SECS=$SECS
MP_KB=$KB

printf "%-28s %10s %12s\n" "tool" "wall (s)" "peak (MB)"
printf "%-28s %10s %12d\n" "OrientationBias -t $THREADS" "$OB_SECS" $((OB_KB / 1024))
printf "%-28s %10s %12d\n" "samtools mpileup -B" "$MP_SECS" $((MP_KB / 1024))
echo "time ratio (OrientationBias / mpileup): $(ratio "$OB_SECS" "$MP_SECS")"
