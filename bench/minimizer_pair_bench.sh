#!/usr/bin/env bash
# Read-pair placement on a minimizer index of haplotypes beside minimap2:
# index build time and peak memory (our sketch and build, save and load,
# against minimap2 -x sr -d), pairs per second at 1 and THREADS threads for
# each method of the pair entry against minimap2 -x sr -c, and the agreement
# of our top candidates with minimap2's MAPQ >= 30 places. minimap2 also
# aligns bases; we only place. Our outputs must be the same at any thread
# count.
#
#   bench/minimizer_pair_bench.sh [BUILD_DIR] [PAIRS] [THREADS]
#
# Defaults: build dir "build", one million 2x150 bp art_illumina pairs over
# 200 haplotypes of 20 kb (100 random, each with a 1 %-divergent copy), 8
# threads. Build the minimizer_pair_bench target first (a release build with
# QV_BUILD_BENCH on). Data live in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
PAIRS=${2:-1000000}
THREADS=${3:-8}
need_bench_tool minimizer_pair_bench
need_commands "" minimap2 art_illumina /usr/bin/python3

make_work minimizer_pair_bench

"$TOOL" haps "$WORK/haps.fa"
echo "simulating $PAIRS pairs over 200 haplotypes of 20 kb in $WORK"
art_illumina -q -ss HS25 -na -i "$WORK/haps.fa" -p -l 150 -c $(( (PAIRS + 199) / 200 )) -m 400 -s 50 \
    -rs 4099 -o "$WORK/sim" > /dev/null
# Names <pair>/0 and <pair>/1 tell the mates apart in both outputs.
for m in 1 2; do
    awk -v mate=$((m - 1)) 'NR % 4 == 1 { print "@" (NR + 3) / 4 "/" mate; next } { print }' \
        "$WORK/sim$m.fq" > "$WORK/r$m.fq"
    rm "$WORK/sim$m.fq"
done
N=$(( $(wc -l < "$WORK/r1.fq") / 4 ))

echo "index build (200 haplotypes, $(( $(grep -v '>' "$WORK/haps.fa" | tr -d '\n' | wc -c) )) bases):"
measure "$TOOL" index "$WORK/haps.fa" "$WORK/ours.idx" > "$WORK/out.txt"
read -r _ SK _ BU _ SA _ LO _ RE _ _ < "$WORK/out.txt"
OURS_SECS=$SECS OURS_KB=$KB
# minimap2 indexes on 3 threads by default; ours builds on one.
measure minimap2 -x sr -t 1 -d "$WORK/mm.idx" "$WORK/haps.fa" 2> /dev/null
MM1_SECS=$SECS MM1_KB=$KB
measure minimap2 -x sr -d "$WORK/mm.idx" "$WORK/haps.fa" 2> /dev/null
printf "  %-44s %8.3f s %9d KB\n" "ours: whole run (sketch+build, save, load+build)" "$OURS_SECS" "$OURS_KB"
printf "  %-44s %8.3f s\n" "  sketch" "$SK" "  build" "$BU" "  save" "$SA" "  load" "$LO" "  multi index after load" "$RE"
printf "  %-44s %8.3f s %9d KB\n" "minimap2 -x sr -t 1 -d" "$MM1_SECS" "$MM1_KB" "minimap2 -x sr -d (3 threads)" "$SECS" "$KB"
OURS_BUILD=$(awk -v a="$SK" -v b="$BU" 'BEGIN { print a + b }')
printf "  %-44s %8s\n" "ratio ours (sketch+build) / minimap2 -t 1" "$(ratio "$OURS_BUILD" "$MM1_SECS")" \
    "ratio ours (sketch+build) / minimap2" "$(ratio "$OURS_BUILD" "$SECS")"

echo "placing $N pairs (pairs per second; ours: sketching and placing only, whole run in brackets):"
declare -A MM
for t in 1 "$THREADS"; do
    measure minimap2 -x sr -c -t "$t" "$WORK/mm.idx" "$WORK/r1.fq" "$WORK/r2.fq" > "$WORK/mm.t$t.paf" 2> /dev/null
    MM[$t]=$(awk -v n="$N" -v s="$SECS" 'BEGIN { printf "%.0f", n / s }')
    printf "  %-30s %2d threads %10s pairs/s %9d KB\n" "minimap2 -x sr -c" "$t" "${MM[$t]}" "$KB"
    for m in 1 2 3 4; do
        measure "$TOOL" place "$WORK/ours.idx" "$WORK/r1.fq" "$WORK/r2.fq" "$m" "$t" "$WORK/ours.m$m.t$t" \
            > "$WORK/out.txt"
        RATE=$(awk '{ print $8 }' "$WORK/out.txt")
        WHOLE=$(awk -v n="$N" -v s="$SECS" 'BEGIN { printf "%.0f", n / s }')
        printf "  %-30s %2d threads %10s pairs/s (%s) %9d KB  ours/minimap2 %s\n" "method $m" "$t" "$RATE" \
            "$WHOLE" "$KB" "$(ratio "$RATE" "${MM[$t]}")"
    done
done
for m in 1 2 3 4; do
    cmp -s "$WORK/ours.m$m.t1" "$WORK/ours.m$m.t$THREADS" ||
        { echo "method $m: placements differ between 1 and $THREADS threads" >&2; exit 1; }
done

echo "agreement with minimap2 (mates it places with MAPQ >= 30; target >= 0.97):"
/usr/bin/python3 bench/minimizer_pair_agree.py "$WORK/mm.t1.paf" "$WORK/haps.fa" "$WORK/r1.fq" "$WORK/r2.fq" \
    "$WORK"/ours.m?.t1 | sed 's/^/  /'
