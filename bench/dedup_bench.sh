#!/usr/bin/env bash
# Times duplicate marking on a larger generated BAM with scripted PCR
# duplicates: both passes of the toolkit (LocusCollector, then Dedup) against
# the samtools pipeline (collate, fixmate -m, sort, markdup), sambamba markdup
# and Picard MarkDuplicates. Prints wall time, peak memory and the number of
# records flagged 0x400 of each, side by side.
#
#   bench/dedup_bench.sh [BUILD_DIR] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 3000x coverage of pairs over testdata/ref.fa
# (about 2 million reads, every fifth pair copied once more), 8 threads.
# Reads are simulated with art_illumina and aligned with bwa mem in a
# temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
COVERAGE=${2:-3000}
THREADS=${3:-8}
need_driver
need_commands "" samtools bwa art_illumina sambamba PicardCommandLine

make_work dedup_bench

echo "simulating ${COVERAGE}x of 2x100 bp pairs over testdata/ref.fa in $WORK"
cp testdata/ref.fa "$WORK/ref.fa"
art_illumina -q -ss HS25 -na -i "$WORK/ref.fa" -p -l 100 -f "$COVERAGE" -m 300 -s 30 -rs 7 \
    -o "$WORK/raw" > /dev/null
# PCR duplicates: every fifth pair once more under another name.
for m in 1 2; do
    awk 'NR % 4 == 1 { n = (NR - 1) / 4; name = $1 } { rec[NR % 4] = $0 }
         NR % 4 == 0 { print rec[1]; print rec[2]; print rec[3]; print rec[0];
                       if (n % 5 == 0) { sub(/\/[12]$/, "", name); print name "_pcr/'$m'"; print rec[2]; print rec[3]; print rec[0] } }' \
        "$WORK/raw$m.fq" > "$WORK/sim$m.fq"
    rm -f "$WORK/raw$m.fq"
done
align_pairs "$WORK/ref.fa" "$THREADS" "$WORK/big.bam"
echo "input: $(stat -c %s "$BAM") bytes, $(samtools view -c "$BAM") records"

cat > "$WORK/ours.sh" <<SH
"$DRIVER" -t $THREADS -i "$BAM" --algo LocusCollector --fun score_info "$WORK/score.txt.gz" &&
"$DRIVER" -t $THREADS -i "$BAM" --algo Dedup --score_info "$WORK/score.txt.gz" --metrics "$WORK/m.txt" "$WORK/ours.bam"
SH
cat > "$WORK/samtools.sh" <<SH
samtools collate -@$THREADS -o "$WORK/col.bam" "$BAM" &&
samtools fixmate -@$THREADS -m "$WORK/col.bam" "$WORK/fix.bam" &&
samtools sort -@$THREADS -o "$WORK/srt.bam" "$WORK/fix.bam" &&
samtools markdup -@$THREADS "$WORK/srt.bam" "$WORK/st.bam"
SH

echo "duplicate marking at $THREADS threads:"
run_marked "LocusCollector + Dedup" "$WORK/ours.bam" bash "$WORK/ours.sh"
run_marked "samtools collate/fixmate/sort/markdup" "$WORK/st.bam" bash "$WORK/samtools.sh"
run_marked "sambamba markdup -t $THREADS" "$WORK/sb.bam" sambamba markdup -t "$THREADS" "$BAM" "$WORK/sb.bam"
run_marked "Picard MarkDuplicates" "$WORK/pic.bam" PicardCommandLine MarkDuplicates I="$BAM" O="$WORK/pic.bam" \
    M="$WORK/pic.txt" VALIDATION_STRINGENCY=SILENT
