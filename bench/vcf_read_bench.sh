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
. "$(dirname "$0")/lib.sh"

BUILD=${1:-build}
RECORDS=${2:-2000000}
WINDOW=${3:-100000}
need_bench_tool vcf_read_bench
need_commands "Debian packages tabix, bcftools" bgzip tabix bcftools

make_work vcf_read_bench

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

# run LABEL CMD...: measures CMD, sets SECS and KB.
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt"
    printf "  %-34s %8.2f s %9d KB   %s\n" "$label" "$SECS" "$KB" "$(head -c 60 "$WORK/out.txt" | head -1)"
}

echo "region-by-region reading:"
run "ours (records fetched)" "$TOOL" read "$WORK/data.vcf.gz" "$WORK/regions.txt"
OS=$SECS OK=$KB
run "bcftools view -H -R" sh -c "bcftools view -H -R '$WORK/regions.txt' '$WORK/data.vcf.gz' | wc -l"
echo "  ratio ours/bcftools: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
