# Helpers shared by the benchmark scripts; sourced, not run.

# need_bench_tool NAME: sets TOOL to the NAME benchmark binary of $BUILD,
# which must have been built.
need_bench_tool() {
    TOOL="$BUILD/bench/$1"
    [ -x "$TOOL" ] || { echo "missing $TOOL: build the $1 target first (the ci preset builds no benchmark: use the release preset)" >&2; exit 1; }
}

# need_driver: sets DRIVER to the driver of $BUILD, which must have been built.
need_driver() {
    DRIVER="$BUILD/variant/src/driver/driver"
    [ -x "$DRIVER" ] || { echo "missing $DRIVER: build the driver first" >&2; exit 1; }
}

# need_commands HINT CMD...: every CMD must be on PATH; HINT (may be empty)
# follows the complaint in parentheses.
need_commands() {
    local hint=$1 t
    shift
    for t in "$@"; do
        command -v "$t" >/dev/null || { echo "$t not found${hint:+ ($hint)}" >&2; exit 1; }
    done
}

# make_work PREFIX: sets WORK to a fresh temporary folder removed on exit.
make_work() {
    WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
    trap 'rm -rf "$WORK"' EXIT
}

# measure CMD...: runs CMD under /usr/bin/time -v (its standard output left
# to the caller) and sets SECS (wall clock), CPU (user + system seconds) and
# KB (peak resident memory); returns CMD's exit status.
measure() {
    local rc=0 wall
    /usr/bin/time -v -o "$WORK/time.txt" "$@" || rc=$?
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
    SECS=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    CPU=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$WORK/time.txt")
    KB=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    return $rc
}

# busy_loops N: starts N shell loops that spin on a core each until the
# script exits (or stop_busy_loops).
busy_loops() {
    local i
    BUSY_PIDS=()
    for ((i = 0; i < $1; i++)); do
        sh -c 'while :; do :; done' &
        BUSY_PIDS+=($!)
    done
    trap 'stop_busy_loops; rm -rf "$WORK"' EXIT
}

stop_busy_loops() {
    local p
    for p in "${BUSY_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${BUSY_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    BUSY_PIDS=()
}

# run_marked LABEL OUT CMD...: measures CMD, prints its label, time, memory
# and the records of OUT flagged 0x400 (by samtools); shows CMD's standard
# error and exits when it fails.
run_marked() {
    local label=$1 out=$2
    shift 2
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-52s %8.2f s %9d KB %10d dups\n" "$label" "$SECS" "$KB" "$(samtools view -c -f 0x400 "$out")"
}

# ratio A B: A / B to two decimals, "n/a" when B is not positive.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

# simulate_bam COVERAGE THREADS: COVERAGE x of 2x100 bp pairs simulated over
# testdata/ref.fa (run from the top of the tree) and aligned into the sorted,
# indexed $WORK/big.bam, which BAM names; $WORK/ref.fa is the reference.
simulate_bam() {
    echo "simulating ${1}x of 2x100 bp pairs over testdata/ref.fa in $WORK"
    cp testdata/ref.fa "$WORK/ref.fa"
    art_illumina -q -ss HS25 -na -i "$WORK/ref.fa" -p -l 100 -f "$1" -m 300 -s 30 \
        -rs 7 -o "$WORK/sim" > /dev/null
    align_pairs "$WORK/ref.fa" "$2" "$WORK/big.bam"
}

# align_pairs REF THREADS OUT: aligns $WORK/sim1.fq and $WORK/sim2.fq (then
# removed) to REF with bwa mem into the sorted, indexed BAM OUT, which BAM
# names.
align_pairs() {
    bwa index "$1" 2>/dev/null
    bwa mem -t "$2" -R '@RG\tID:rg1\tSM:S' "$1" "$WORK/sim1.fq" "$WORK/sim2.fq" 2>/dev/null \
        | samtools sort -@"$2" -o "$3" - 2>/dev/null
    samtools index "$3"
    rm -f "$WORK"/sim*.fq
    BAM="$3"
}
