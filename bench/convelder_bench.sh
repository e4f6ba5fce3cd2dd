#!/usr/bin/env bash
# Times joint genotyping of a generated cohort: SAMPLES per-sample gVCFs over
# a random reference of MB megabases, made from one template of variant sites
# with per-sample genotypes and per-sample reference-block borders. Runs the
# driver's Convelder in shard mode and in stream mode (--io_threads) and
# bcftools merge --gvcf on the same files (a reference point: it merges, it
# does not genotype), printing wall time, peak memory and record counts.
#
#   bench/convelder_bench.sh [BUILD_DIR] [SAMPLES] [MB] [THREADS]
#
# Defaults: build dir "build", 200 samples, 3 Mb, 8 threads.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
SAMPLES=${2:-200}
MB=${3:-3}
THREADS=${4:-8}
need_driver
need_commands "" bcftools bgzip tabix samtools python3

make_work convelder_bench
echo "generating $SAMPLES gVCFs over ${MB} Mb in $WORK"
python3 - "$WORK" "$SAMPLES" "$MB" <<'PY'
import os, random, sys
work, samples, mb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(7)
length = int(mb * 1000000)
seq = "".join(rng.choice("ACGT") for _ in range(length))
with open(os.path.join(work, "ref.fa"), "w") as f:
    f.write(">b1\n")
    for i in range(0, length, 60):
        f.write(seq[i:i + 60] + "\n")
# The template: one variant site per ~300 bases, SNPs and small deletions.
sites = []
pos = 100
while pos < length - 100:
    kind = "del" if rng.random() < 0.15 else "snp"
    n = rng.randint(2, 6) if kind == "del" else 1
    alt = seq[pos - 1] if kind == "del" else rng.choice([b for b in "ACGT" if b != seq[pos - 1]])
    sites.append((pos, seq[pos - 1:pos - 1 + n], alt, rng.random() * 0.5))
    pos += rng.randint(100, 500)
head = ["##fileformat=VCFv4.2",
        "##ALT=<ID=NON_REF,Description=\"Represents any possible alternative allele at this location\">",
        "##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)",
        "##GVCFBlock20-99=minGQ=20(inclusive),maxGQ=99(exclusive)",
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">",
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">",
        "##INFO=<ID=RAW_MQandDP,Number=2,Type=Integer,Description=\"Raw MQ\">",
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">",
        "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"GQ\">",
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">",
        "##FORMAT=<ID=MIN_DP,Number=1,Type=Integer,Description=\"Min depth\">",
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"AD\">",
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"PL\">",
        "##contig=<ID=b1,length=%d>" % length]
pls = {0: "0,60,600,60,600,600", 1: "600,0,600,600,600,600", 2: "600,60,0,600,600,600"}
for s in range(samples):
    lines = []
    at = 1

    def blocks(upto):
        global at
        while at < upto:
            stop = min(upto - 1, at + rng.randint(50, 400))
            gq = rng.choice((10, 30, 60, 99))
            lines.append("b1\t%d\t.\t%s\t<NON_REF>\t.\t.\tEND=%d\tGT:DP:GQ:MIN_DP:PL\t0/0:20:%d:18:0,%d,%d"
                         % (at, seq[at - 1], stop, gq, gq, 10 * gq))
            at = stop + 1

    for pos, ref, alt, freq in sites:
        copies = (rng.random() < freq) + (rng.random() < freq)
        if copies == 0:
            continue
        blocks(pos)
        gt = "0/1" if copies == 1 else "1/1"
        ad = "10,10,0" if copies == 1 else "0,20,0"
        lines.append("b1\t%d\t.\t%s\t%s,<NON_REF>\t100\t.\tDP=20;RAW_MQandDP=72000,20\tGT:AD:DP:GQ:PL\t%s:%s:20:60:%s"
                     % (pos, ref, alt, gt, ad, pls[copies]))
        at = pos + len(ref)
    blocks(length + 1)
    path = os.path.join(work, "s%03d.g.vcf" % s)
    with open(path, "w") as f:
        f.write("\n".join(head + ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS%03d" % s] + lines) + "\n")
PY
samtools faidx "$WORK/ref.fa"
for f in "$WORK"/s*.g.vcf; do bgzip -f "$f" && tabix -p vcf "$f.gz"; done
ls "$WORK"/s*.g.vcf.gz > "$WORK/inputs.txt"
echo "inputs: $(wc -l < "$WORK/inputs.txt") files, $(du -ch "$WORK"/s*.g.vcf.gz | tail -1 | cut -f1)"

# run LABEL OUT CMD...: measures CMD, prints its time, memory and records.
run() {
    local label=$1 out=$2
    shift 2
    rm -f "$out"
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || true
    if [ ! -s "$out" ]; then
        printf "  %-44s failed: %s\n" "$label" "$(grep -m1 -i error "$WORK/err.txt" || tail -1 "$WORK/err.txt")"
        return
    fi
    printf "  %-44s %8.2f s %9d KB %10d records\n" "$label" "$SECS" "$KB" "$(bcftools view -H "$out" | wc -l)"
}

echo "joint genotyping, $THREADS threads:"
run "Convelder shard mode" "$WORK/shard.vcf.gz" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo Convelder "$WORK/shard.vcf.gz" - < "$WORK/inputs.txt"
run "Convelder stream mode (--io_threads 4)" "$WORK/stream.vcf.gz" \
    "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo Convelder --io_threads 4 "$WORK/stream.vcf.gz" - \
    < "$WORK/inputs.txt"
run "bcftools merge --gvcf (merge only)" "$WORK/merged.vcf.gz" \
    bcftools merge --threads "$THREADS" --gvcf "$WORK/ref.fa" -l "$WORK/inputs.txt" -Oz -o "$WORK/merged.vcf.gz"
if [ -s "$WORK/shard.vcf.gz" ] && [ -s "$WORK/stream.vcf.gz" ]; then
    if cmp -s <(bcftools view -H "$WORK/shard.vcf.gz") <(bcftools view -H "$WORK/stream.vcf.gz"); then
        echo "shard and stream mode records: identical"
    else
        echo "shard and stream mode records: DIFFERENT"
    fi
fi
