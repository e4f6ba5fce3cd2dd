# Helpers of the scaling benchmarks (bench/scale/*.sh); sourced after
# bench/lib.sh, not run. Every script simulates its family's data at two
# genome sizes (SMALL_MB and BIG_MB = 5 x SMALL_MB by default), runs each
# algo at 1 and 8 threads and prints one row per run; scale_project then
# extends the 8-thread peak memory to a 30x human genome.

HUMAN_MB=3100
# The driver runs of the newer scripts cut the genome into shards of
# SCALE_SHARD bases (50 kb; the default is 1 Mb) so that both sizes keep
# every thread busy: the windows in flight are then alike at both sizes and
# the difference between the two peaks is what grows with the genome.
SCALE_SHARD=${SCALE_SHARD:-50000}
SHARDS=(--traverse_param "$SCALE_SHARD")
# The size column's unit and the size projected to; a script whose data do
# not grow with a genome (a panel) sets both.
SCALE_UNIT=${SCALE_UNIT:-Mb}
SCALE_TARGET=${SCALE_TARGET:-$HUMAN_MB}

# scale_sizes [SMALL_MB]: sets SMALL_MB and BIG_MB (five times as large).
scale_sizes() {
    SMALL_MB=${1:-1}
    BIG_MB=$(awk -v m="$SMALL_MB" 'BEGIN { print m * 5 }')
}

# scale_start NAME BUILD_DIR SMALL_MB TOOL...: the start of a script (run
# from the top of the tree): BUILD (default build) and its DRIVER, which must
# be built; the two sizes; every TOOL on PATH; a fresh WORK named after NAME.
scale_start() {
    local name=$1
    BUILD=${2:-build}
    scale_sizes "$3"
    shift 3
    need_driver
    need_commands "scripts/install-deps.sh installs it" "$@"
    make_work "scale_$name"
}

scale_header() {
    printf "%-34s %6s %3s %9s %9s %9s %10s %11s\n" "run" "$SCALE_UNIT" "-t" "wall s" "CPU s" "peak MB" \
        "MB per $SCALE_UNIT" "MB/thread"
}

# scale_quiet CMD...: runs CMD with its output discarded and its standard
# error kept in $WORK/scale.err, shown (and the script ended) on failure.
scale_quiet() {
    "$@" > /dev/null 2> "$WORK/scale.err" || { cat "$WORK/scale.err" >&2; exit 1; }
}

# scale_row LABEL MB THREADS CMD...: measures CMD (scale_quiet), prints the
# row and records the peak for scale_project under LABEL.
declare -A SCALE_PEAK
scale_row() {
    local label=$1 mb=$2 threads=$3
    shift 3
    scale_quiet measure "$@"
    scale_report "$label" "$mb" "$threads"
}

# scale_report LABEL MB THREADS: prints the row of a run already measured
# (SECS, CPU, KB as measure sets them) and records its peak under LABEL.
scale_report() {
    local label=$1 mb=$2 threads=$3 peak
    peak=$(awk -v k="$KB" 'BEGIN { printf "%.1f", k / 1024 }')
    printf "%-34s %6s %3s %9.2f %9.2f %9s %10s %11s\n" "$label" "$mb" "$threads" "$SECS" "$CPU" "$peak" \
        "$(awk -v p="$peak" -v m="$mb" 'BEGIN { printf "%.2f", p / m }')" \
        "$(awk -v p="$peak" -v t="$threads" 'BEGIN { printf "%.1f", p / t }')"
    SCALE_PEAK["$label@$mb@$threads"]=$peak
}

# scale_project LABEL...: per label, the 8-thread peak at both sizes drawn
# as a line through them to HUMAN_MB (a fixed cost plus a cost per Mb);
# COVERAGE_SCALE (default 1: the simulated depth is the target's) scales the
# per-Mb part to 30x.
scale_project() {
    local label small big
    printf "\nprojection, 8 threads, %s %s (peak MB = fixed + per %s x size):\n" "$SCALE_TARGET" "$SCALE_UNIT" \
        "$SCALE_UNIT"
    for label in "$@"; do
        small=${SCALE_PEAK["$label@$SMALL_MB@8"]:-}
        big=${SCALE_PEAK["$label@$BIG_MB@8"]:-}
        [ -n "$small" ] && [ -n "$big" ] || continue
        awk -v l="$label" -v s="$small" -v b="$big" -v sm="$SMALL_MB" -v bm="$BIG_MB" -v h="$SCALE_TARGET" \
            -v c="${COVERAGE_SCALE:-1}" 'BEGIN {
                slope = (b - s) / (bm - sm); if (slope < 0) slope = 0
                fixed = b - slope * bm
                p = fixed + slope * c * h
                printf "  %-32s fixed %8.1f MB  per unit %8.3f MB  -> %9.1f MB (%.2f GiB)\n", l, fixed, slope * c, p, p / 1024
            }'
    done
}
