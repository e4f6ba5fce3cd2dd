#!/usr/bin/env bash
# Times ContaminationModel (tumor only, every table written) over a simulated
# DEPTH x BAM of 2x100 bp pairs on a random LENGTH-base reference (four
# contigs) with a population site every GAP bases on average (defaults: 10 Mb,
# 30x, one site in 10, about a million sites), at THREADS threads, beside
# `samtools mpileup -l` over the same sites; prints wall time, peak memory
# and their ratio (the target: faster than the mpileup pass).
#
#   bench/contamination_model_bench.sh [BUILD_DIR] [LENGTH] [DEPTH] [GAP] [THREADS]
#
# Not a test: nothing is asserted beyond the tools succeeding.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
LENGTH=${2:-10000000}
DEPTH=${3:-30}
GAP=${4:-10}
THREADS=${5:-8}
need_driver
need_commands "" samtools bgzip tabix bwa art_illumina
make_work contamination_model_bench

/usr/bin/python3 - "$LENGTH" "$GAP" "$WORK" <<'PY'
import random
import sys
length, gap, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
r = random.Random(96)
sizes = [length // 4] * 3 + [length - 3 * (length // 4)]
seqs = [("chr%d" % (i + 1), "".join(r.choice("ACGT") for _ in range(n))) for i, n in enumerate(sizes)]
with open(work + "/ref.fa", "w") as fa:
    for name, s in seqs:
        fa.write(">%s\n" % name)
        fa.write("".join(s[i:i + 60] + "\n" for i in range(0, len(s), 60)))
with open(work + "/pop.vcf", "w") as v, open(work + "/sites.bed", "w") as bed:
    v.write("##fileformat=VCFv4.2\n")
    v.write("".join("##contig=<ID=%s,length=%d>\n" % (name, len(s)) for name, s in seqs))
    v.write('##INFO=<ID=AF,Number=A,Type=Float,Description="Population allele frequency">\n')
    v.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for name, s in seqs:
        p = r.randint(1, gap)
        while p < len(s) - 1:
            ref = s[p]
            alt = "ACGT"[("ACGT".index(ref) + r.randint(1, 3)) % 4]
            v.write("%s\t%d\t.\t%s\t%s\t.\tPASS\tAF=%.3f\n" % (name, p + 1, ref, alt, r.uniform(0.02, 0.19)))
            bed.write("%s\t%d\t%d\n" % (name, p, p + 1))
            p += r.randint(1, 2 * gap - 1)
PY
samtools faidx "$WORK/ref.fa"
bgzip -f "$WORK/pop.vcf"
tabix -p vcf "$WORK/pop.vcf.gz"
echo "$(wc -l < "$WORK/sites.bed") population sites over $LENGTH bases; simulating ${DEPTH}x"
art_illumina -q -ss HS25 -na -i "$WORK/ref.fa" -p -l 100 -f "$DEPTH" -m 300 -s 30 -rs 7 -o "$WORK/sim" > /dev/null
align_pairs "$WORK/ref.fa" "$THREADS" "$WORK/big.bam"

measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo ContaminationModel -v "$WORK/pop.vcf.gz" \
    --tumor_sample S --tumor_segments "$WORK/seg.tsv" --tumor_pileup "$WORK/tp.tsv" "$WORK/cont.tsv"
OURS_S=$SECS OURS_KB=$KB
measure samtools mpileup -B -x -q50 -Q0 -d 0 -f "$WORK/ref.fa" -l "$WORK/sites.bed" \
    --ff UNMAP,SECONDARY,QCFAIL,DUP,SUPPLEMENTARY "$BAM" > "$WORK/mpileup.txt" 2>/dev/null
MP_S=$SECS MP_KB=$KB

printf "%-24s %10s %12s\n" "" "wall (s)" "peak (MB)"
printf "%-24s %10s %12d\n" "ContaminationModel" "$OURS_S" $((OURS_KB / 1024))
printf "%-24s %10s %12d\n" "samtools mpileup -l" "$MP_S" $((MP_KB / 1024))
echo "time ratio (ours / mpileup): $(ratio "$OURS_S" "$MP_S")"
echo "contamination: $(tail -1 "$WORK/cont.tsv"); segments: $(($(wc -l < "$WORK/seg.tsv") - 2))"
