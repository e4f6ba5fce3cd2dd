#!/usr/bin/env bash
# Times SVSolver on generated single breakends (default 10,000 planted
# junctions, 20,000 breakends, from testdata/make_svsolver_testdata.py) at 1
# and THREADS threads: wall time and peak memory of the run, and the time of
# its load, solve and save steps. The outputs at both thread counts must be
# the same bytes.
#
#   bench/svsolver_bench.sh [BUILD_DIR] [JUNCTIONS] [THREADS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${2:-10000}
THREADS=${3:-8}
need_driver
need_commands "" bgzip tabix
make_work svsolver_bench

/usr/bin/python3 testdata/make_svsolver_testdata.py --fillers "$N" "$WORK"
echo "breakends: $(zcat "$WORK/svsolver_breakends.vcf.gz" | grep -vc '^#') records"

for t in 1 "$THREADS"; do
    measure "$DRIVER" -t "$t" -r testdata/ref.fa --algo SVSolver --vcf "$WORK/svsolver_breakends.vcf.gz" \
        "$WORK/out$t.vcf.gz" > /dev/null 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-36s %8.2f s %9d KB\n" "driver --algo SVSolver, $t thread(s)" "$SECS" "$KB"
    grep -E '^(done|svsolver_(load|solve|save)):' "$WORK/err.txt" | sed 's/^/      /'
done
if cmp -s "$WORK/out1.vcf.gz" "$WORK/out$THREADS.vcf.gz"; then
    echo "  outputs at 1 and $THREADS threads: identical"
else
    echo "  outputs at 1 and $THREADS threads DIFFER" >&2
    exit 1
fi
