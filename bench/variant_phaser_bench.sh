#!/usr/bin/env bash
# Speed, memory and accuracy of VariantPhaser on one simulated diploid
# genome (tests/e2e/phaser_fixture.py): a random genome of a few Mb with
# heterozygous SNPs about every kb, a SNP cluster, a 30-kb SNP-free gap,
# heterozygous indels and homozygous SNPs; HiFi-like reads (pbsim CCS,
# minimap2 map-hifi) and 2x150 reads (art_illumina, bwa mem), each at 30x.
# Prints, per read type, wall time, peak memory, switch and flip errors,
# switch rate, share of heterozygotes phased, block N50 and false joins.
#
#   bench/variant_phaser_bench.sh [BUILD_DIR] [GENOME_MB] [THREADS]
#
# Defaults: build dir "build", 3 Mb, 8 threads. Not a test: nothing is
# asserted beyond the tools succeeding.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-3}
THREADS=${3:-8}
need_driver
need_commands "scripts/install-deps.sh installs it" samtools pbsim minimap2 bwa art_illumina bgzip tabix
PY=/usr/bin/python3

make_work variant_phaser_bench
echo "simulating a ${MB} Mb diploid genome in $WORK"
"$PY" - "$WORK" "$MB" "$THREADS" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import phaser_fixture
work, mb, threads = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
n = int(mb * 1_000_000)
phaser_fixture.make(work, length=n, gap=(n // 2, n // 2 + 30000), threads=threads, hifi_depth=15, short_depth=15)
PYEOF

printf "%-6s %8s %9s %8s %6s %11s %8s %7s %9s %11s\n" reads wall_s peak_MB switches flips switch_rate phased blocks N50 false_joins
for kind in hifi short; do
  measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$WORK/$kind.bam" --algo VariantPhaser \
    --vcf "$WORK/input.vcf.gz" "$WORK/$kind.out.vcf.gz" > /dev/null 2> "$WORK/$kind.log"
  "$PY" - "$WORK" "$kind" "$SECS" "$KB" "$MB" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import phaser_fixture
work, kind, secs, kb, mb = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
n = int(mb * 1_000_000)
s = phaser_fixture.score(work + "/truth.vcf", "%s/%s.out.vcf.gz" % (work, kind), gap=(n // 2, n // 2 + 30000))
print("%-6s %8.2f %9.1f %8d %6d %10.3f%% %7.1f%% %7d %9d %11d" % (
    kind, secs, kb / 1024, s["switches"], s["flips"], 100 * s["switch_rate"], 100 * s["phased_share"], s["blocks"],
    s["n50"], s["false_joins"]))
PYEOF
done
