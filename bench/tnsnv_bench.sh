#!/usr/bin/env bash
# Accuracy and speed of the somatic SNV caller TNsnv against two general
# callers on the seeded somatic fixture (tests/e2e/somatic_fixture.py, a few
# Mb: tumour ~100x, normal ~50x, somatic SNVs at fractions 0.05, 0.1, 0.2,
# 0.4, germline and panel-of-normals sites):
#   - TNsnv with --dbsnp, --cosmic and --pon (PASS records);
#   - bcftools mpileup -a AD -f ref tumor.bam normal.bam | bcftools call -mv;
#   - freebayes --pooled-continuous on both BAMs;
# the two peers kept where the tumour genotype carries an alternate allele
# and the normal's is reference. Each call set is scored by
# tests/e2e/somatic_score.py: recall per fraction bin, overall precision,
# F1 per bin from the two; wall time and peak memory.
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

measure bash -c "bcftools mpileup --threads $THREADS -a AD -f '$REF' '$T' '$N' 2>/dev/null \
    | bcftools call --threads $THREADS -mv -Oz -o '$WORK/bcftools.vcf.gz' 2>/dev/null"
TIME[bcftools]=$SECS
MEM[bcftools]=$KB

measure bash -c "freebayes --pooled-continuous -f '$REF' '$T' '$N' > '$WORK/freebayes.vcf' 2>/dev/null"
TIME[freebayes]=$SECS
MEM[freebayes]=$KB

"$PY" - "$FX/truth.tsv" "$WORK" "${TIME[tnsnv]}" "${MEM[tnsnv]}" "${TIME[bcftools]}" "${MEM[bcftools]}" \
    "${TIME[freebayes]}" "${MEM[freebayes]}" <<'PYEOF'
import sys
sys.path.insert(0, "tests/e2e")
import somatic_fixture
import somatic_score

truth_path, work = sys.argv[1], sys.argv[2]
times = {"TNsnv": sys.argv[3:5], "bcftools": sys.argv[5:7], "freebayes": sys.argv[7:9]}
truth = somatic_fixture.read_truth(truth_path)
samples = {}


def tumour_only(fields):
    """Peers: the tumour genotype carries an alternate, the normal's does not."""
    if fields[0].startswith("#"):
        return False
    fmt = fields[8].split(":")
    if "GT" not in fmt:
        return False
    gi = fmt.index("GT")
    gts = [s.split(":")[gi].replace("|", "/").split("/") for s in fields[9:11]]
    order = samples["order"]
    t, n = gts[order.index("TUMOR")], gts[order.index("NORMAL")]
    return any(a not in ("0", ".") for a in t) and all(a in ("0", ".") for a in n)


def sample_order(path):
    import gzip
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt") as f:
        for line in f:
            if line.startswith("#CHROM"):
                return line.rstrip("\n").split("\t")[9:]
    return []


rows = []
for name, path, fn in (("TNsnv", work + "/tnsnv.vcf.gz", None),
                       ("bcftools", work + "/bcftools.vcf.gz", tumour_only),
                       ("freebayes", work + "/freebayes.vcf", tumour_only)):
    samples["order"] = sample_order(path)
    result = somatic_score.score(truth, somatic_score.pass_snvs(path, fn))
    rows.append((name, result))

print("%-10s %-9s %6s %6s %6s %6s" % ("caller", "fraction", "truth", "recall", "prec", "F1"))
for name, r in rows:
    p = r["precision"]
    for af, (n, tp) in sorted(r["bins"].items()):
        rec = tp / float(n) if n else 0.0
        f1 = 2 * p * rec / (p + rec) if p + rec else 0.0
        print("%-10s %-9g %6d %6.3f %6.3f %6.3f" % (name, af, n, rec, p, f1))
    print("%-10s calls tp %d fp %d (germline %d, panel %d); wall %s s, peak %s kB" % (
        name, r["tp"], r["fp"], r["germline_pass"], r["panel_pass"], times[name][0], times[name][1]))
PYEOF
