#!/usr/bin/env bash
# Times ROdoriro with every filter on over a generated somatic call set
# (default a million records on four contigs, the fields of every hard filter,
# a fifth of the records phased), at THREADS threads, beside `bcftools view
# -Oz` of the same file as the I/O floor; prints wall time, peak memory and
# their ratio (the target: ROdoriro's four passes within 4x the floor).
#
#   bench/rodoriro_bench.sh [BUILD_DIR] [RECORDS] [THREADS]
#
# Not a test: nothing is asserted beyond the tools succeeding.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${2:-1000000}
THREADS=${3:-8}
need_driver
need_commands "" bcftools bgzip tabix
make_work rodoriro_bench

/usr/bin/python3 - "$N" "$WORK" <<'PY'
import random
import sys
n, work = int(sys.argv[1]), sys.argv[2]
r = random.Random(11)
contigs = 4
per = n // contigs
length = per * 30 + 1000
with open(work + "/ref.fa", "w") as fa, open(work + "/ref.fa.fai", "w") as fai:
    off = 0
    for c in range(contigs):
        head = ">chr%d\n" % (c + 1)
        off += len(head)
        fai.write("chr%d\t%d\t%d\t60\t61\n" % (c + 1, length, off))
        fa.write(head)
        full, rest = divmod(length, 60)
        fa.write(("ACGT" * 15 + "\n") * full)
        if rest:
            fa.write(("ACGT" * 15)[:rest] + "\n")
        off += full * 61 + (rest + 1 if rest else 0)
info = [("MBQ", "R", "Integer"), ("MMQ", "R", "Integer"), ("MPOS", "A", "Integer"), ("MFRL", "R", "Integer"),
        ("TLOD", "A", "Float"), ("ECNT", "1", "Integer"), ("AS_SB_TABLE", "1", "String"),
        ("NCount", "1", "Integer"), ("AS_UNIQ_ALT_READ_COUNT", "A", "Integer")]
with open(work + "/calls.vcf", "w") as v:
    v.write("##fileformat=VCFv4.2\n")
    v.write("".join("##contig=<ID=chr%d,length=%d>\n" % (c + 1, length) for c in range(contigs)))
    v.write("".join("##INFO=<ID=%s,Number=%s,Type=%s,Description=\"%s\">\n" % (i, num, t, i) for i, num, t in info))
    v.write("##INFO=<ID=PON,Number=0,Type=Flag,Description=\"PON\">\n")
    for f, num, t in (("GT", "1", "String"), ("AD", "R", "Integer"), ("AF", "A", "Float"), ("PGT", "1", "String"),
                      ("PID", "1", "String")):
        v.write("##FORMAT=<ID=%s,Number=%s,Type=%s,Description=\"%s\">\n" % (f, num, t, f))
    v.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n")
    for c in range(contigs):
        pos = 1
        for _ in range(per):
            pos += r.randint(1, 59)
            depth = r.randint(40, 150)
            alt = r.randint(2, depth // 2)
            info = "MBQ=30,%d;MMQ=60,%d;MPOS=%d;MFRL=300,%d;TLOD=%.2f;ECNT=%d;AS_SB_TABLE=%d,%d|%d,%d;" \
                   "NCount=%d;AS_UNIQ_ALT_READ_COUNT=%d" % (
                       r.randint(15, 35), r.randint(20, 60), r.randint(0, 40), r.randint(250, 400),
                       r.uniform(3, 60), r.randint(1, 4), (depth - alt) // 2, (depth - alt + 1) // 2,
                       alt // 2, (alt + 1) // 2, r.randint(0, 3), r.randint(0, alt))
            if r.random() < 0.02:
                info += ";PON"
            fmt, tumor, normal = "GT:AD:AF", "0/1:%d,%d:%.3f" % (depth - alt, alt, alt / depth), "0/0:40,0:0"
            if r.random() < 0.2:
                fmt += ":PGT:PID"
                tumor += ":0|1:%d_A_C" % (pos // 500 * 500)
                normal += ":.:."
            v.write("chr%d\t%d\t.\tA\tC\t.\t.\t%s\t%s\t%s\t%s\n" % (c + 1, pos, info, fmt, tumor, normal))
with open(work + "/calls.vcf.gz.stats", "w") as f:
    f.write("statistic\tvalue\ncallable\t%d\n" % (contigs * length))
PY
bgzip -@ "$THREADS" "$WORK/calls.vcf"
tabix -p vcf "$WORK/calls.vcf.gz"

measure bcftools view --threads "$THREADS" -Oz -o "$WORK/floor.vcf.gz" "$WORK/calls.vcf.gz"
FLOOR_S=$SECS
FLOOR_KB=$KB
measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo ROdoriro -v "$WORK/calls.vcf.gz" --tumor_sample T \
    --normal_sample N --min_alt_reads_per_strand 1 --unique_alt_reads 1 --max_n_ratio 0.5 \
    --min_tumor_af 0.05 "$WORK/out.vcf.gz" 2> "$WORK/rodoriro.log"
RO_S=$SECS
RO_KB=$KB

printf "%-22s %10s %12s\n" "run ($N records)" "wall s" "peak MB"
printf "%-22s %10s %12d\n" "bcftools view -Oz" "$FLOOR_S" $((FLOOR_KB / 1024))
printf "%-22s %10s %12d\n" "ROdoriro -t $THREADS" "$RO_S" $((RO_KB / 1024))
echo "ROdoriro / floor: $(ratio "$RO_S" "$FLOOR_S")x wall time"
grep -E "^#<METADATA>(threshold|fdr|sensitivity)" "$WORK/out.vcf.gz.stats"
