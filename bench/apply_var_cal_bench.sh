#!/usr/bin/env bash
# Times ApplyVarCal on a generated whole-genome-sized SNP call set (default
# 4 million sites on four contigs) with a recalibration VCF covering every
# site, at 1 and 8 threads, beside bcftools annotate copying VQSLOD from a
# tabix-indexed table of the same sites. Prints wall time and peak memory of
# each; the outputs at 1 and 8 threads must hold the same records.
#
#   bench/apply_var_cal_bench.sh [BUILD_DIR] [SITES] [THREADS]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${2:-4000000}
THREADS=${3:-8}
need_driver
need_commands "" bcftools bgzip tabix
make_work apply_var_cal_bench

/usr/bin/python3 - "$N" "$WORK" <<'PY'
import random
import sys
n, work = int(sys.argv[1]), sys.argv[2]
r = random.Random(5)
contigs = 4
per = n // contigs
length = per * 12 + 100
with open(work + "/ref.fa", "w") as fa, open(work + "/ref.fa.fai", "w") as fai:
    off = 0
    for c in range(contigs):
        name = "chr%d" % (c + 1)
        head = ">%s\n" % name
        off += len(head)
        fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, off))
        fa.write(head)
        line = "ACGT" * 15 + "\n"
        full, rest = divmod(length, 60)
        fa.write(line * full)
        if rest:
            fa.write(line[:rest] + "\n")
        off += full * 61 + (rest + 1 if rest else 0)
contig_lines = "".join("##contig=<ID=chr%d,length=%d>\n" % (c + 1, length) for c in range(contigs))
with open(work + "/in.vcf", "w") as v, open(work + "/recal.vcf", "w") as rv, open(work + "/ann.tsv", "w") as t:
    v.write("##fileformat=VCFv4.2\n" + contig_lines
            + "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
            + "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
            + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n")
    rv.write("##fileformat=VCFv4.2\n"
             "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
             "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n"
             "##INFO=<ID=culprit,Number=1,Type=String,Description=\"Culprit\">\n" + contig_lines
             + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    for c in range(contigs):
        name = "chr%d" % (c + 1)
        pos = 1
        for _ in range(per):
            pos += r.randint(1, 23)
            lod = r.uniform(-10, 10)
            v.write("%s\t%d\t.\tA\tG\t50\tPASS\tDP=%d\tGT\t0/1\n" % (name, pos, r.randint(1, 60)))
            rv.write("%s\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d;VQSLOD=%.4f;culprit=QD\n" % (name, pos, pos, lod))
            t.write("%s\t%d\t%.4f\n" % (name, pos, lod))
with open(work + "/t.tranches", "w") as f:
    f.write("# Variant quality score tranches file\n# Version number 5\n"
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
            "90.00,0,0,0.0000,0.0000,2.0000,VQSRTrancheSNP0.00to90.00,SNP,0,0,0.0000\n"
            "99.00,0,0,0.0000,0.0000,-3.0000,VQSRTrancheSNP90.00to99.00,SNP,0,0,0.0000\n")
with open(work + "/hdr.txt", "w") as f:
    f.write("##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds\">\n")
PY
for f in in recal; do
    bgzip -@ "$THREADS" -f "$WORK/$f.vcf"
    tabix -f -p vcf "$WORK/$f.vcf.gz"
done
bgzip -f "$WORK/ann.tsv"
tabix -f -s1 -b2 -e2 "$WORK/ann.tsv.gz"
echo "call set: $N SNPs on 4 contigs"

run() {
    local label=$1
    shift
    measure "$@" > /dev/null 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    printf "  %-48s %8.2f s %9d KB\n" "$label" "$SECS" "$KB"
}

for t in 1 "$THREADS"; do
    run "driver --algo ApplyVarCal, $t thread(s)" \
        "$DRIVER" -t "$t" -r "$WORK/ref.fa" --algo ApplyVarCal --vcf "$WORK/in.vcf.gz" \
        --recal "$WORK/recal.vcf.gz" --tranches_file "$WORK/t.tranches" --sensitivity 99 "$WORK/out$t.vcf.gz"
done
run "bcftools annotate -c INFO/VQSLOD, $THREADS threads" \
    bcftools annotate --threads "$THREADS" -a "$WORK/ann.tsv.gz" -h "$WORK/hdr.txt" -c CHROM,POS,INFO/VQSLOD \
    -Oz -o "$WORK/bcf.vcf.gz" "$WORK/in.vcf.gz"
if cmp -s <(bcftools view -H "$WORK/out1.vcf.gz") <(bcftools view -H "$WORK/out$THREADS.vcf.gz"); then
    echo "  records at 1 and $THREADS threads: identical"
else
    echo "  records at 1 and $THREADS threads DIFFER" >&2
    exit 1
fi
