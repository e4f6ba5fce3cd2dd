#!/usr/bin/env bash
# Reads a large generated bgzipped, tabix-indexed VCF region by region with the
# toolkit's indexed reader (the read mode of the vcf_read_bench binary) and
# with bcftools view -H over the same regions, printing wall time, peak
# memory and the ratio ours/bcftools.
#
#   bench/vcf_read_bench.sh [BUILD_DIR] [RECORDS] [WINDOW]
#
# Defaults: build dir "build", 2,000,000 records, 100,000-position regions.
set -euo pipefail

BUILD=${1:-build}
RECORDS=${2:-2000000}
WINDOW=${3:-100000}
TOOL="$BUILD/bench/vcf_read_bench"
[ -x "$TOOL" ] || { echo "missing $TOOL: build the vcf_read_bench target first" >&2; exit 1; }
for t in bgzip tabix bcftools; do
    command -v $t >/dev/null || { echo "$t not found (Debian packages tabix, bcftools)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vcf_read_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

echo "generating $RECORDS records in $WORK"
"$TOOL" gen "$WORK/data.vcf" "$RECORDS"
bgzip -f "$WORK/data.vcf"
tabix -p vcf "$WORK/data.vcf.gz"
echo "  $(stat -c %s "$WORK/data.vcf.gz") bytes compressed"

# Regions: consecutive windows over every contig, 1-based inclusive.
zcat "$WORK/data.vcf.gz" | sed -n 's/^##contig=<ID=\([^,]*\),length=\([0-9]*\)>$/\1 \2/p' |
    awk -v w="$WORK" -v win="$WINDOW" '{ for (b = 1; b <= $2; b += win) { e = b + win - 1; if (e > $2) e = $2; print $1 "\t" b "\t" e } }' \
        > "$WORK/regions.txt"
echo "  $(wc -l < "$WORK/regions.txt") regions of $WINDOW positions"

# run LABEL CMD...: runs CMD under /usr/bin/time -v, sets SECS and KB.
run() {
    local label=$1
    shift
    /usr/bin/time -v -o "$WORK/time.txt" "$@" > "$WORK/out.txt"
    local wall
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
    SECS=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    printf "  %-34s %8.2f s %9d KB   %s\n" "$label" "$SECS" "$KB" "$(head -c 60 "$WORK/out.txt" | head -1)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "region-by-region reading:"
run "ours (records fetched)" "$TOOL" read "$WORK/data.vcf.gz" "$WORK/regions.txt"
OS=$SECS OK=$KB
run "bcftools view -H -R" sh -c "bcftools view -H -R '$WORK/regions.txt' '$WORK/data.vcf.gz' | wc -l"
echo "  ratio ours/bcftools: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
