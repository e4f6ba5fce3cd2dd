#!/usr/bin/env bash
# Times VarCal on a generated whole-genome-sized SNP call set (4 million sites
# by default, 6 INFO annotations, true sites from one Gaussian and false ones
# from another, a truth resource over a third of the sites) at 8 threads, and
# at 1 thread to check that both give the same recalibration VCF, tranches and
# plot data. When the driver has ApplyVarCal it is timed on the result beside
# `bcftools annotate -a recal.vcf.gz -c INFO/VQSLOD`. Prints wall time and
# peak memory of each.
#
#   bench/varcal_bench.sh [BUILD_DIR] [SITES]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
N=${2:-4000000}
need_driver
need_commands "apt-get install tabix bcftools" bgzip tabix bcftools
/usr/bin/python3 -c "import numpy" || { echo "python3-numpy is missing" >&2; exit 1; }
make_work varcal_bench

/usr/bin/python3 - "$N" "$WORK" <<'PY'
import os
import sys
import numpy as np
n, work = int(sys.argv[1]), sys.argv[2]
r = np.random.default_rng(7)
contigs = 4
per = (n + contigs - 1) // contigs
length = per * 10 + 100
seq = ("ACGT" * (length // 4 + 1))[:length]
with open(os.path.join(work, "ref.fa"), "w") as f, open(os.path.join(work, "ref.fa.fai"), "w") as fai:
    for c in range(contigs):
        f.write(">c%d\n" % (c + 1))
        fai.write("c%d\t%d\t%d\t60\t61\n" % (c + 1, length, f.tell()))
        f.write("".join(seq[i:i + 60] + "\n" for i in range(0, length, 60)))
names = ["QD", "MQ", "FS", "SOR", "MQRankSum", "ReadPosRankSum"]
good_mean = np.array([22.0, 58.0, 2.0, 0.8, 0.0, 0.3])
bad_mean = np.array([6.0, 42.0, 22.0, 3.0, -2.5, -2.0])
head = "##fileformat=VCFv4.2\n" + "".join(
    '##INFO=<ID=%s,Number=1,Type=Float,Description="%s">\n' % (a, a) for a in names) + "".join(
    "##contig=<ID=c%d,length=%d>\n" % (c + 1, length) for c in range(contigs)) + \
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
alts = np.array(["C", "G", "T", "A"])
with open(os.path.join(work, "calls.vcf"), "w") as calls, open(os.path.join(work, "truth.vcf"), "w") as truth:
    calls.write(head)
    truth.write(head)
    for c in range(contigs):
        m = min(per, n - c * per)
        if m <= 0:
            break
        pos = np.arange(m) * 10 + 11  # 1-based; VarCal reads no bases
        good = r.random(m) < 0.7
        x = np.where(good[:, None], r.normal(good_mean, 2.0, (m, 6)), r.normal(bad_mean, 4.0, (m, 6)))
        alt = alts[r.integers(0, 3, m)]
        info = [";".join("%s=%.3f" % (a, v) for a, v in zip(names, row)) for row in x]
        lines = ["c%d\t%d\t.\tA\t%s\t50\tPASS\t%s\n" % (c + 1, p, a, i) for p, a, i in zip(pos, alt, info)]
        calls.write("".join(lines))
        keep = good & (r.random(m) < 0.5)
        truth.write("".join(lines[i] for i in np.flatnonzero(keep)))
PY
for f in calls truth; do
    bgzip -@ 8 -f "$WORK/$f.vcf"
    tabix -f -p vcf "$WORK/$f.vcf.gz"
done
echo "call set: $N SNPs x 6 annotations"

run_varcal() {
    local t=$1
    measure "$DRIVER" -t "$t" -r "$WORK/ref.fa" --algo VarCal --vcf "$WORK/calls.vcf.gz" \
        --resource "$WORK/truth.vcf.gz" --resource_param truth,known=false,training=true,truth=true,prior=15 \
        --annotation QD --annotation MQ --annotation FS --annotation SOR --annotation MQRankSum \
        --annotation ReadPosRankSum --tranches_file "$WORK/out$t.tranches" --plot_file "$WORK/plot$t.txt" \
        "$WORK/recal$t.vcf.gz" 2> "$WORK/err$t.txt" || { cat "$WORK/err$t.txt" >&2; exit 1; }
    printf "  %-44s %8.2f s %9d KB\n" "VarCal, $t thread(s)" "$SECS" "$KB"
}
run_varcal 8
run_varcal 1
body() { zcat "$1" | grep -v '^##QuorvaneCommandLine'; }
if cmp -s <(body "$WORK/recal1.vcf.gz") <(body "$WORK/recal8.vcf.gz") && cmp -s "$WORK/out1.tranches" "$WORK/out8.tranches" \
    && cmp -s "$WORK/plot1.txt" "$WORK/plot8.txt"; then
    echo "  outputs at 1 and 8 threads: identical"
else
    echo "  outputs at 1 and 8 threads DIFFER" >&2
    exit 1
fi

if "$DRIVER" --help algo ApplyVarCal 2>&1 | grep -q "Usage for ApplyVarCal"; then
    measure "$DRIVER" -t 8 -r "$WORK/ref.fa" --algo ApplyVarCal --vcf "$WORK/calls.vcf.gz" \
        --recal "$WORK/recal8.vcf.gz" --tranches_file "$WORK/out8.tranches" --sensitivity 99 \
        "$WORK/applied.vcf.gz" 2> /dev/null
    printf "  %-44s %8.2f s %9d KB\n" "ApplyVarCal, 8 threads" "$SECS" "$KB"
else
    echo "  ApplyVarCal: not in this driver"
fi
measure bcftools annotate --threads 8 -a "$WORK/recal8.vcf.gz" -c INFO/VQSLOD -Oz -o "$WORK/annotated.vcf.gz" \
    "$WORK/calls.vcf.gz"
printf "  %-44s %8.2f s %9d KB\n" "bcftools annotate -c INFO/VQSLOD, 8 threads" "$SECS" "$KB"
