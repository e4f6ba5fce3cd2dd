#!/usr/bin/env bash
# Speed and memory of VariantEvaluator beside bcftools stats on one synthetic
# call set: a three-sample eval VCF of RECORDS records (SNPs, MNPs, indels,
# multi-allelic sites) over a random genome, a comp VCF holding half of them
# (a tenth changed) plus comp-only records, and a sites-only dbSNP VCF.
# Prints the wall time and peak memory of
#   driver --algo VariantEvaluator --eval --comp --dbsnp --known dbsnp
# and of bcftools stats -s - on the eval file alone.
#
#   bench/variant_evaluator_bench.sh [BUILD_DIR] [RECORDS] [THREADS]
#
# Defaults: build dir "build", 3000000 records, 8 threads. Not a test.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
RECORDS=${2:-3000000}
THREADS=${3:-8}
need_driver
need_commands "scripts/install-deps.sh installs it" bcftools bgzip tabix samtools
PY=/usr/bin/python3

make_work variant_evaluator_bench

echo "writing $RECORDS eval records, comp and dbSNP in $WORK"
"$PY" - "$WORK" "$RECORDS" <<'PYEOF'
import random, sys
work, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(5252)
contigs = 4
spacing = 25
length = n * spacing // contigs + 1000
with open(f"{work}/ref.fa", "w") as f:
    for c in range(contigs):
        f.write(f">c{c + 1}\n")
        seq = "".join(rng.choices("ACGT", k=length))
        for i in range(0, length, 60):
            f.write(seq[i:i + 60] + "\n")
head = ["##fileformat=VCFv4.2"] + [f"##contig=<ID=c{c + 1},length={length}>" for c in range(contigs)]
head += ['##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
         '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">']
cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"
ev = open(f"{work}/eval.vcf", "w")
cp = open(f"{work}/comp.vcf", "w")
db = open(f"{work}/dbsnp.vcf", "w")
ev.write("\n".join(head + [cols + "\tFORMAT\tS1\tS2\tS3"]) + "\n")
cp.write("\n".join(head + [cols + "\tFORMAT\tS1\tS2\tS3"]) + "\n")
db.write("\n".join(head + [cols]) + "\n")
gts = ["0/0", "0/1", "1/1", "./.", "0|1"]
bases = "ACGT"
per = n // contigs
for c in range(contigs):
    chrom = f"c{c + 1}"
    pos = 10
    out_e, out_c, out_d = [], [], []
    for _ in range(per):
        pos += rng.randint(1, 2 * spacing - 1)
        r = rng.random()
        ref = rng.choice(bases)
        if r < 0.75:
            alt = rng.choice([b for b in bases if b != ref])
        elif r < 0.8:
            ref += rng.choice(bases)
            alt = rng.choice(bases) + rng.choice(bases)
        elif r < 0.88:
            alt = ref + "".join(rng.choices(bases, k=rng.randint(1, 8)))
        elif r < 0.96:
            alt = ref
            ref = ref + "".join(rng.choices(bases, k=rng.randint(1, 8)))
        else:
            alt = ",".join(rng.sample([b for b in bases if b != ref], 2))
        site = f"{chrom}\t{pos}\t.\t{ref}\t{alt}\t50\tPASS\t."
        g = "\t".join(f"{rng.choice(gts)}:{rng.randint(5, 60)}" for _ in range(3))
        out_e.append(f"{site}\tGT:DP\t{g}\n")
        u = rng.random()
        if u < 0.45:
            out_c.append(f"{site}\tGT\t0/1\t1/1\t0/0\n")
        elif u < 0.5:
            out_c.append(f"{chrom}\t{pos}\t.\t{ref[0]}\t{ref[0]}T\t50\tPASS\t.\tGT\t0/1\t./.\t0/1\n")
        if rng.random() < 0.3:
            out_d.append(site + "\n")
    ev.writelines(out_e)
    cp.writelines(out_c)
    db.writelines(out_d)
for f in (ev, cp, db):
    f.close()
PYEOF
samtools faidx "$WORK/ref.fa"
for v in eval comp dbsnp; do
    bgzip -@ "$THREADS" -f "$WORK/$v.vcf"
    tabix -p vcf "$WORK/$v.vcf.gz"
done
echo "eval: $(du -h "$WORK/eval.vcf.gz" | cut -f1) compressed"

measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo VariantEvaluator --eval "$WORK/eval.vcf.gz" \
    --comp "$WORK/comp.vcf.gz" --dbsnp "$WORK/dbsnp.vcf.gz" --known dbsnp "$WORK/report.txt" \
    2> "$WORK/ve.log" || { cat "$WORK/ve.log" >&2; exit 1; }
VE_SECS=$SECS VE_KB=$KB
measure bcftools stats -s - "$WORK/eval.vcf.gz" > "$WORK/stats.txt"
BC_SECS=$SECS BC_KB=$KB

printf '%-40s %10s %12s\n' "tool" "wall s" "peak MB"
printf '%-40s %10s %12s\n' "VariantEvaluator -t $THREADS (eval+comp+dbSNP)" "$VE_SECS" "$((VE_KB / 1024))"
printf '%-40s %10s %12s\n' "bcftools stats -s - (eval only)" "$BC_SECS" "$((BC_KB / 1024))"
echo "time ratio VariantEvaluator / bcftools: $(ratio "$VE_SECS" "$BC_SECS")"
