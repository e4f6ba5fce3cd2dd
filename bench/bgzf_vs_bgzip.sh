#!/usr/bin/env bash
# Times BGZF compression and decompression of a large generated file with the
# toolkit's BGZF stream (the tool mode of the bgzf_bench binary) against
# bgzip, printing wall time, peak memory and the ratio ours/bgzip.
#
#   bench/bgzf_vs_bgzip.sh [BUILD_DIR] [MEGABYTES] [THREADS]
#
# Defaults: build dir "build", 200 MB, threads = number of processors. Our
# decompression is single-threaded by design (readers of BAM/VCF pull blocks
# one at a time), so it is compared with bgzip -d at 1 and at THREADS.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

BUILD=${1:-build}
MB=${2:-200}
THREADS=${3:-$(nproc)}
need_bench_tool bgzf_bench
need_commands "Debian package tabix" bgzip

make_work bgzf_vs_bgzip

echo "generating ${MB} MB of VCF-like text in $WORK"
"$TOOL" gen "$WORK/data.txt" "$MB"

# run LABEL CMD...: measures CMD, sets SECS and KB.
run() {
    local label=$1
    shift
    measure "$@"
    printf "  %-34s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

echo "compression (${MB} MB):"
for t in 1 "$THREADS"; do
    run "ours, $t thread(s)" "$TOOL" compress "$WORK/data.txt" "$WORK/ours.gz" "$t"
    OS=$SECS OK=$KB
    run "bgzip -@$t" sh -c "bgzip -@$t -c '$WORK/data.txt' > '$WORK/theirs.gz'"
    echo "  ratio ours/bgzip: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")," \
        "size $(ratio "$(stat -c %s "$WORK/ours.gz")" "$(stat -c %s "$WORK/theirs.gz")")"
done
bgzip -t "$WORK/ours.gz"

echo "decompression (of bgzip's file):"
run "ours (one thread)" "$TOOL" decompress "$WORK/theirs.gz" /dev/null
OS=$SECS OK=$KB
for t in 1 "$THREADS"; do
    run "bgzip -d -@$t" sh -c "bgzip -d -@$t -c '$WORK/theirs.gz' > /dev/null"
    echo "  ratio ours/bgzip: time $(ratio "$OS" "$SECS"), memory $(ratio "$OK" "$KB")"
done
"$TOOL" decompress "$WORK/ours.gz" "$WORK/back.txt"
cmp "$WORK/back.txt" "$WORK/data.txt" && echo "round trip: identical"
