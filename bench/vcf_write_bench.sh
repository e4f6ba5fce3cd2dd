#!/usr/bin/env bash
# Times the VCF writer and the external sort on a large generated VCF against
# the usual tools on the same data, printing wall time, peak memory and the
# ratio ours/theirs:
#   writing: sorted text -> BGZF + .tbi  (ours)  vs  bgzip -@N + tabix
#   sorting: unsorted text -> sorted BGZF + .tbi  vs  bcftools sort + tabix
#
#   bench/vcf_write_bench.sh [BUILD_DIR] [LINES] [THREADS]
#
# Defaults: build dir "build", 5,000,000 lines, threads = processors.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

BUILD=${1:-build}
LINES=${2:-5000000}
THREADS=${3:-$(nproc)}
need_bench_tool vcf_write_bench
need_commands "" bgzip tabix bcftools

make_work vcf_write_bench
mkdir "$WORK/tmp"

echo "generating $LINES unsorted VCF lines in $WORK"
"$TOOL" gen "$WORK/unsorted.vcf" "$LINES" 1
bcftools sort -O v -o "$WORK/sorted.vcf" "$WORK/unsorted.vcf" >/dev/null 2>&1

run() {
    local label=$1
    shift
    measure "$@"
    printf "  %-44s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

echo "writing sorted text as BGZF with its index:"
for t in 1 "$THREADS"; do
    run "ours, $t thread(s)" "$TOOL" write "$WORK/sorted.vcf" "$WORK/ours.vcf.gz" "$t"
    OS=$SECS OK=$KB
    run "bgzip -@$t + tabix" sh -c "bgzip -@$t -c '$WORK/sorted.vcf' > '$WORK/theirs.vcf.gz' && tabix -f -p vcf '$WORK/theirs.vcf.gz'"
    echo "  ratio ours/theirs: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
done
cmp <(bgzip -dc "$WORK/ours.vcf.gz") "$WORK/sorted.vcf" >/dev/null || cmp <(bgzip -dc "$WORK/ours.vcf.gz" | grep -v '^#') <(grep -v '^#' "$WORK/sorted.vcf")

echo "sorting unsorted text into an indexed BGZF file:"
run "ours, $THREADS thread(s)" "$TOOL" sort "$WORK/unsorted.vcf" "$WORK/sorted_ours.vcf.gz" "$THREADS" "$WORK/tmp"
OS=$SECS OK=$KB
run "bcftools sort + tabix" sh -c "bcftools sort -O z -o '$WORK/sorted_theirs.vcf.gz' '$WORK/unsorted.vcf' 2>/dev/null && tabix -f -p vcf '$WORK/sorted_theirs.vcf.gz'"
echo "  ratio ours/theirs: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
# Both through bcftools view, which prints QUAL its own way; lines at the same
# position are ordered differently (ours by whole text), so compare as sets.
cmp <(bcftools view -H "$WORK/sorted_ours.vcf.gz" | LC_ALL=C sort) \
    <(bcftools view -H "$WORK/sorted_theirs.vcf.gz" | LC_ALL=C sort) \
    && echo "  same data lines" || echo "  WARNING: data lines differ"
