#!/usr/bin/env bash
# Times CNV target coverage counting of many exome-like BAMs in one driver
# run against samtools bedcov -c over the same padded targets, one bedcov
# per BAM, run side by side. Prints wall time, peak memory (for bedcov the
# largest single process) and the ratios, and checks that the counts agree.
#
#   bench/cnv_coverage_bench.sh [BUILD_DIR] [SAMPLES] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 20 samples, 60x read-pair coverage of the
# capture, 8 threads. A random 3 Mb reference gets about 2,000 targets of
# 120-300 bases; pairs are simulated over the targets (plus 300 bases each
# side) with art_illumina, aligned once with bwa mem, and each sample is a
# half subsample with its own read group and sample name. Everything lives
# in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
SAMPLES=${2:-20}
COVERAGE=${3:-60}
THREADS=${4:-8}
need_driver
need_commands "" samtools bwa art_illumina python3

make_work cnv_coverage_bench

# Reference, targets and the capture sequences the reads come from.
python3 - "$WORK" <<'PY'
import random, sys
work = sys.argv[1]
rng = random.Random(11)
contigs = [("chr1", 1200000), ("chr2", 1000000), ("chr3", 800000)]
with open(work + "/ref.fa", "w") as fa, open(work + "/targets.bed", "w") as bed, \
        open(work + "/capture.fa", "w") as cap:
    n = 0
    for name, length in contigs:
        seq = "".join(rng.choice("ACGT") for _ in range(length))
        fa.write(">%s\n" % name)
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60] + "\n")
        pos = rng.randint(1000, 2000)
        while pos + 2000 < length:
            ln = rng.randint(120, 300)
            n += 1
            bed.write("%s\t%d\t%d\tT%d\n" % (name, pos, pos + ln, n))
            cap.write(">cap%d\n%s\n" % (n, seq[pos - 300:pos + ln + 300]))
            pos += ln + rng.randint(700, 1800)
PY
samtools faidx "$WORK/ref.fa"
echo "targets: $(wc -l < "$WORK/targets.bed"), samples: $SAMPLES"

echo "simulating ${COVERAGE}x of 2x100 bp pairs over the capture"
art_illumina -q -ss HS25 -na -i "$WORK/capture.fa" -p -l 100 -f "$COVERAGE" -m 250 -s 30 \
    -rs 7 -o "$WORK/sim" > /dev/null
align_pairs "$WORK/ref.fa" "$THREADS" "$WORK/pool.bam"
INPUTS=()
for i in $(seq 1 "$SAMPLES"); do
    samtools view -h -s "$i.5" "$WORK/pool.bam" | sed '/^@RG/d' \
        | samtools addreplacerg -r "ID:rg$i" -r "SM:S$i" -o "$WORK/S$i.bam" - 2>/dev/null
    samtools index "$WORK/S$i.bam"
    INPUTS+=(-i "$WORK/S$i.bam")
done
rm -f "$WORK/pool.bam"*
echo "input: $(cat "$WORK"/S*.bam | wc -c) bytes in $SAMPLES BAMs"

# run LABEL CMD...: measures CMD, sets SECS and KB.
run() {
    local label=$1
    shift
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-52s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

# The debug run writes the padded targets (processed.bed) into the working
# folder; bedcov counts over exactly those.
DRIVER=$(realpath "$DRIVER")
pushd "$WORK" > /dev/null
run "driver CNV, $SAMPLES BAMs, $THREADS threads" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" "${INPUTS[@]}" --algo CNV --target "$WORK/targets.bed" \
    --debug 1 --create_coverage "$WORK/cov.tsv"
popd > /dev/null
S=$SECS K=$KB
echo "padded targets: $(wc -l < "$WORK/processed.bed")"

run "samtools bedcov -c -g 0x100, one per BAM, $THREADS at once" \
    sh -c 'seq 1 "$1" | xargs -P "$2" -I{} sh -c "samtools bedcov -c -g 0x100 \"$3/processed.bed\" \"$3/S{}.bam\" > \"$3/bedcov_{}.txt\""' \
    _ "$SAMPLES" "$THREADS" "$WORK"
echo "  ratio driver/bedcov: time $(ratio "$S" "$SECS"), memory $(ratio "$K" "$KB")"

# The counts must agree, sample by sample.
for i in $(seq 1 "$SAMPLES"); do
    col=$(awk -F'\t' -v s="S$i" 'NR == 3 { for (j = 5; j <= NF; j++) if ($j == s) print j }' "$WORK/cov.tsv")
    if ! cmp -s <(awk -v c="$col" 'NR > 3 { print $c }' "$WORK/cov.tsv") \
               <(awk '{ print $NF }' "$WORK/bedcov_$i.txt"); then
        echo "counts of S$i differ from samtools bedcov" >&2
        exit 1
    fi
done
echo "counts equal samtools bedcov for all $SAMPLES samples"
