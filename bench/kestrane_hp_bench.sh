#!/usr/bin/env bash
# Times KestraneHP on simulated HiFi-like reads of a genome rich in short
# tandem repeats beside bcftools mpileup -X pacbio-ccs | bcftools call -mv,
# and reports wall time, peak memory and the repeat-genotype concordance of
# KestraneHP with the planted lengths (homopolymers up to 15 copies and
# dinucleotides up to 20, and all repeats).
#
#   bench/kestrane_hp_bench.sh [BUILD_DIR] [GENOME_BASES] [THREADS]
#
# Defaults: build dir "build", 2 Mb, 8 threads. The reads come from
# testdata/make_hifi_repeats.py (pbsim and the error-free haplotype reads),
# in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
BASES=${2:-2000000}
THREADS=${3:-8}
need_driver
need_commands "" samtools bcftools minimap2 pbsim python3

make_work kestrane_hp_bench
python3 testdata/make_hifi_repeats.py "$WORK/fx" planted "$BASES"
echo "none" > "$WORK/none.txt"
for reads in clean hifi; do
    BAM="$WORK/fx/$reads.bam"
    echo "== $reads reads: $(samtools view -c "$BAM") records"
    measure "$DRIVER" -t "$THREADS" -r "$WORK/fx/ref.fa" -i "$BAM" --algo KestraneHP --max_repeat_unit_size 4 \
        --repeat_model "$WORK/none.txt" "$WORK/$reads.vcf" 2>/dev/null
    echo "KestraneHP: ${SECS}s, peak ${KB} KB"
    measure sh -c "bcftools mpileup -X pacbio-ccs -f '$WORK/fx/ref.fa' '$BAM' 2>/dev/null |
        bcftools call -mv -o '$WORK/$reads.bcf.vcf' 2>/dev/null"
    echo "bcftools mpileup | call: ${SECS}s, peak ${KB} KB, $(grep -vc '^#' "$WORK/$reads.bcf.vcf") records"
    python3 - "$WORK/fx/truth.tsv" "$WORK/$reads.vcf" <<'PYEOF'
import sys
recs = {}
for line in open(sys.argv[2]):
    if line[0] != "#":
        f = line.split("\t")
        recs[int(f[1])] = f
groups = {"homopolymers <= 15, dinucleotides <= 20": [0, 0], "all repeats": [0, 0]}
for line in open(sys.argv[1]):
    c, s, u, n, a, b = line.split()
    s, n, a, b = int(s), int(n), int(a), int(b)
    want = sorted([a * len(u), b * len(u)])
    r = recs.get(s)
    if r is None:
        got = [n * len(u)] * 2
    else:
        alleles = [r[3]] + r[4].split(",")
        gt = r[9].split(":")[0].replace("|", "/").split("/")
        got = sorted(len(alleles[int(g)]) - len(r[3]) + n * len(u) for g in gt if g != ".")
    small = (len(u) == 1 and max(n, a, b) <= 15) or (len(u) == 2 and max(n, a, b) <= 20)
    for name, g in groups.items():
        if name == "all repeats" or small:
            g[0] += got == want
            g[1] += 1
for name, (ok, total) in groups.items():
    print("concordance %s: %d / %d = %.3f" % (name, ok, total, ok / total if total else 0))
PYEOF
done
