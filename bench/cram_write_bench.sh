#!/usr/bin/env bash
# Times CRAM writing: ReadWriter writing CRAM 3.0 and 3.1 (with its .crai and
# .bai) at THREADS threads against samtools view -C -@THREADS followed by
# samtools index, on a simulated BAM; prints wall time, peak memory and file
# size, and checks that both CRAMs hold the same number of records. Our
# writer encodes a container in the thread that fills it until the file has
# adopted one container's compression choices, then on the pool: the number
# of containers encoded on the pool, out of all, is printed from the
# driver's profile report, so containers that never go parallel show up.
#
#   bench/cram_write_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 1000x coverage of pairs over testdata/ref.fa,
# threads = number of processors. Reads are simulated with art_illumina and
# aligned with bwa mem in a temporary folder that is removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-1000}
THREADS=${3:-$(nproc)}
need_driver
need_commands "" samtools bwa art_illumina

make_work cram_write_bench
simulate_bam "$COVERAGE" "$THREADS"
samtools faidx "$WORK/ref.fa"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"
export REF_PATH="$WORK/no_ref_path" REF_CACHE="$WORK/no_ref_cache"

# run LABEL OUT CMD...: measures CMD and prints time, memory and OUT's size.
run() {
    local label=$1 out=$2
    shift 2
    measure "$@" > /dev/null 2> "$WORK/err.txt"
    [ -s "$out" ] || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-36s %8.2f s %9d KB %12d bytes %10s records\n" "$label" "$SECS" "$KB" "$(stat -c %s "$out")" \
        "$(samtools view -c -T "$WORK/ref.fa" "$out")"
}

for v in 3.0 3.1; do
    echo "CRAM $v at $THREADS threads:"
    run "ours (ReadWriter, .crai + .bai)" "$WORK/ours$v.cram" \
        "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo ReadWriter \
        --cram_write_options "version=$v" "$WORK/ours$v.cram"
    cp "$WORK/err.txt" "$WORK/ours$v.err"
    run "samtools view -C + index" "$WORK/st$v.cram" \
        sh -c "samtools view -C -@$THREADS -T '$WORK/ref.fa' --output-fmt-option version=$v -o '$WORK/st$v.cram' '$BAM' && samtools index '$WORK/st$v.cram'"
    pooled=$(sed -n 's/^CramWriter::encode_on_pool: \([0-9]*\) calls.*/\1/p' "$WORK/ours$v.err")
    encoded=$(sed -n 's/^cram::encode_container: \([0-9]*\) calls.*/\1/p' "$WORK/ours$v.err")
    echo "  containers encoded on the pool: ${pooled:-0} of ${encoded:-0}"
done
