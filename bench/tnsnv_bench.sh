#!/usr/bin/env bash
# Accuracy and speed of the somatic callers TNsnv, Trevasin2, Pardune2,
# Pardune (with and without its sv detector) and Trevasin against two
# general callers on the seeded somatic fixture
# (tests/e2e/somatic_fixture.py, a few Mb: tumour ~100x, normal ~50x,
# somatic SNVs and indels at fractions 0.05, 0.1, 0.2, 0.4, germline and
# panel-of-normals sites):
#   - TNsnv with --dbsnp, --cosmic and --pon (PASS records, SNVs only);
#   - Trevasin2 and Pardune2 with --pon and --call_pon_sites (records not
#     flagged PON);
#   - Pardune (with --disable_detector sv, and with both detectors) and
#     Trevasin with --pon (PASS records; MNPs scored as their own kind);
#   - bcftools mpileup -a AD -f ref tumor.bam normal.bam | bcftools call -mv;
#   - freebayes --pooled-continuous on both BAMs;
# the two peers kept where the tumour genotype carries an alternate allele
# and the normal's is reference. Each call set is normalised with the truth
# by bcftools norm and scored by tests/e2e/somatic_score.py: SNV and indel
# recall per fraction bin, precision per kind, F1 per bin from the two; wall
# time and peak memory. The Dirichlet fits of the haplotype callers are timed
# by bench/somatic_model_bench.cpp.
#
#   bench/tnsnv_bench.sh [BUILD_DIR] [GENOME_MB] [THREADS]
#
# Defaults: build dir "build", 2 Mb, 8 threads. Not a test: nothing is
# asserted beyond the tools succeeding.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-2}
THREADS=${3:-8}
need_driver
need_commands "scripts/install-deps.sh installs it" samtools bcftools bwa art_illumina freebayes bgzip tabix
PY=/usr/bin/python3

make_work tnsnv_bench
FX="$WORK/fx"
LENGTH=$(awk -v m="$MB" 'BEGIN { printf "%d", m * 1000000 }')
echo "building the somatic fixture (${MB} Mb) in $FX"
"$PY" - "$FX" "$LENGTH" "$THREADS" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import somatic_fixture
somatic_fixture.build(sys.argv[1], int(sys.argv[2]), threads=int(sys.argv[3]))
PYEOF
REF="$FX/ref.fa"
T="$FX/tumor.bam"
N="$FX/normal.bam"

declare -A TIME MEM
measure "$DRIVER" -t "$THREADS" -r "$REF" -i "$T" -i "$N" --algo TNsnv --tumor_sample TUMOR \
    --normal_sample NORMAL --dbsnp "$FX/dbsnp.vcf.gz" --cosmic "$FX/cosmic.vcf.gz" --pon "$FX/pon.vcf.gz" \
    "$WORK/tnsnv.vcf.gz" 2> "$WORK/tnsnv.log"
TIME[tnsnv]=$SECS
MEM[tnsnv]=$KB

for algo in Trevasin2 Pardune2; do
    measure "$DRIVER" -t "$THREADS" -r "$REF" -i "$T" -i "$N" --algo "$algo" --tumor_sample TUMOR \
        --normal_sample NORMAL --pon "$FX/pon.vcf.gz" --call_pon_sites "$WORK/$algo.vcf.gz" 2> "$WORK/$algo.log"
    TIME[$algo]=$SECS
    MEM[$algo]=$KB
done

# name, algo, extra options
for run in "Pardune:Pardune:--disable_detector sv" "Pardune+sv:Pardune:" "Trevasin:Trevasin:"; do
    IFS=: read -r name algo extra <<< "$run"
    # shellcheck disable=SC2086
    measure "$DRIVER" -t "$THREADS" -r "$REF" -i "$T" -i "$N" --algo "$algo" --tumor_sample TUMOR \
        --normal_sample NORMAL --pon "$FX/pon.vcf.gz" $extra "$WORK/$name.vcf.gz" 2> "$WORK/$name.log"
    TIME[$name]=$SECS
    MEM[$name]=$KB
done

measure bash -c "bcftools mpileup --threads $THREADS -a AD -f '$REF' '$T' '$N' 2>/dev/null \
    | bcftools call --threads $THREADS -mv -Oz -o '$WORK/bcftools.vcf.gz' 2>/dev/null"
TIME[bcftools]=$SECS
MEM[bcftools]=$KB

measure bash -c "freebayes --pooled-continuous -f '$REF' '$T' '$N' > '$WORK/freebayes.vcf' 2>/dev/null"
TIME[freebayes]=$SECS
MEM[freebayes]=$KB

"$PY" - "$FX/truth.tsv" "$REF" "$WORK" "${TIME[tnsnv]}" "${MEM[tnsnv]}" "${TIME[Trevasin2]}" "${MEM[Trevasin2]}" \
    "${TIME[Pardune2]}" "${MEM[Pardune2]}" "${TIME[bcftools]}" "${MEM[bcftools]}" \
    "${TIME[freebayes]}" "${MEM[freebayes]}" "${TIME[Pardune]}" "${MEM[Pardune]}" \
    "${TIME[Pardune+sv]}" "${MEM[Pardune+sv]}" "${TIME[Trevasin]}" "${MEM[Trevasin]}" <<'PYEOF'
import gzip
import sys
sys.path.insert(0, "tests/e2e")
import somatic_fixture
import somatic_score

truth_path, ref, work = sys.argv[1:4]
names = ("TNsnv", "Trevasin2", "Pardune2", "bcftools", "freebayes", "Pardune", "Pardune+sv", "Trevasin")
times = {n: sys.argv[4 + 2 * i:6 + 2 * i] for i, n in enumerate(names)}
truth_norm = somatic_score.norm_truth(somatic_fixture.read_truth(truth_path), ref)


def sample_order(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#CHROM"):
                return line.rstrip("\n").split("\t")[9:]
    return []


def tumour_only(order):
    """Peers: the tumour genotype carries an alternate, the normal's does not."""
    def keep(fields):
        fmt = fields[8].split(":")
        if "GT" not in fmt:
            return False
        gi = fmt.index("GT")
        gts = [s.split(":")[gi].replace("|", "/").split("/") for s in fields[9:11]]
        t, n = gts[order.index("TUMOR")], gts[order.index("NORMAL")]
        return any(a not in ("0", ".") for a in t) and all(a in ("0", ".") for a in n)
    return keep


print("%-10s %-5s %-9s %6s %6s %6s %6s" % ("caller", "kind", "fraction", "truth", "recall", "prec", "F1"))
for name, path in (("TNsnv", work + "/tnsnv.vcf.gz"), ("Trevasin2", work + "/Trevasin2.vcf.gz"),
                   ("Pardune2", work + "/Pardune2.vcf.gz"), ("bcftools", work + "/bcftools.vcf.gz"),
                   ("freebayes", work + "/freebayes.vcf"), ("Pardune", work + "/Pardune.vcf.gz"),
                   ("Pardune+sv", work + "/Pardune+sv.vcf.gz"), ("Trevasin", work + "/Trevasin.vcf.gz")):
    if name in ("bcftools", "freebayes"):
        calls = somatic_score.norm_calls(path, ref, tumour_only(sample_order(path)))
    else:
        calls = somatic_score.norm_calls(path, ref)
    mnps = name.startswith(("Pardune", "Trevasin")) and name not in ("Pardune2", "Trevasin2")
    r = somatic_score.score_alleles(truth_norm, calls, mnps=mnps)
    if mnps:
        calls = {a for c in calls for a in somatic_score.atoms(c)}
    for kind in ("snv", "indel", "mnp"):
        kind_calls = {c for c in calls if somatic_score.kind_of(c[2], c[3], mnps) == kind}
        tp = sum(1 for c in kind_calls if c in truth_norm and truth_norm[c]["kind"] == "somatic")
        p = tp / float(len(kind_calls)) if kind_calls else 0.0
        for (k, af), (n, hits) in sorted(r["bins"].items()):
            if k != kind:
                continue
            rec = hits / float(n) if n else 0.0
            f1 = 2 * p * rec / (p + rec) if p + rec else 0.0
            print("%-10s %-5s %-9g %6d %6.3f %6.3f %6.3f" % (name, kind, af, n, rec, p, f1))
    print("%-10s calls tp %d fp %d (germline %d); wall %s s, peak %s kB" % (
        name, r["tp"], r["fp"], r["germline"], times[name][0], times[name][1]))
PYEOF
