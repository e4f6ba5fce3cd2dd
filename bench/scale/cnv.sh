#!/usr/bin/env bash
# Scaling of the copy-number algos at SMALL_MB and 5 x SMALL_MB of genome
# (SMALL_MB at least 0.3), each on its family's seeded fixture:
# - CNV: the exome-like read cohort of tests/e2e/cnv_fixture.py (art_cohort:
#   8 normals and a case, one target per 3.75 kb, reads over the captures
#   only): counting and the panel of normals from the normals' reads, then
#   the case called against the panel; beside cnvkit.py batch -m amplicon on
#   the same BAMs.
# - Mirrowen: the whole-genome read fixture of tests/e2e/mirrowen_fixture.py
#   (16x over two haplotypes, a deletion and a duplication), bins of 1 kb.
# - TNcnv: the somatic fixture (tests/e2e/somatic_fixture.py, tumour and
#   normal 30x, germline hets) over 1 kb targets tiling the genome, with a
#   neutral tangent-normal table and one neutral segment per contig.
# Each at 1 and 8 threads; then the 30x-genome projection of the 8-thread
# peaks (per Mb of genome: the exome cohort's targets grow with it).
#
#   bench/scale/cnv.sh [BUILD_DIR] [SMALL_MB]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/scale_lib.sh"

cd "$(dirname "$0")/../.."
CNVKIT=$(command -v cnvkit.py || command -v cnvkit || true)
[ -n "$CNVKIT" ] || { echo "cnvkit not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
scale_start cnv "${1:-}" "${2:-0.5}" samtools bcftools bwa art_illumina bgzip tabix
TOP=$(pwd)

# Mirrowen's model bundle: only its identifier is used.
echo '{"algo_name": "Mirrowen", "model_ID": "scale"}' > "$WORK/param.json"
: > "$WORK/empty.txt"
"$DRIVER" --algo KestraneHP --model_param "$WORK/param.json" --repeat_model "$WORK/empty.txt" \
    "$WORK/m.model" > /dev/null 2> "$WORK/model.err" || { cat "$WORK/model.err" >&2; exit 1; }

scale_header
for MB in "$SMALL_MB" "$BIG_MB"; do
    FX="$WORK/fx$MB"
    /usr/bin/python3 - "$FX" "$MB" <<'PYEOF'
import random, sys
sys.path.insert(0, "tests/e2e")
import cnv_fixture, mirrowen_fixture, somatic_fixture
out, mb = sys.argv[1], float(sys.argv[2])
bases = int(mb * 1000000)
cnv_fixture.art_cohort(out + "/exome", contigs=(("chr1", bases * 8 // 15), ("chr2", bases - bases * 8 // 15)),
                       targets=int(bases / 3750))
half = bases // 2
mirrowen_fixture.CONTIGS = [("chr1", half), ("chr2", bases - half)]
mirrowen_fixture.EVENTS = [("chr1", half // 4, half // 2, 0), ("chr2", half // 4, half // 2, 2)]
mirrowen_fixture.THREADS = 8
mirrowen_fixture.FOLD = 8  # 16x in all
mirrowen_fixture.build(out + "/wgs")
somatic_fixture.build(out + "/tn", bases, tumor_cov=30, normal_cov=30, threads=8)
# TNcnv's inputs beside the reads: 1 kb targets, a neutral tangent-normal
# table (noise of sd 0.1) and one neutral segment per contig.
rng = random.Random(7)
with open(out + "/tn/ref.fa.fai") as f:
    contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in f]
with open(out + "/tn/targets.bed", "w") as bed, open(out + "/tn/T.tn.tsv", "w") as tn, \
        open(out + "/tn/T.seg", "w") as seg:
    tn.write("##tangent normal\n##\ncontig\tstart\tstop\tname\tTUMOR\n")
    seg.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
    k = 0
    for c, n in contigs:
        first = k
        for s in range(0, n - 1000 + 1, 1000):
            bed.write("%s\t%d\t%d\tt%d\n" % (c, s, s + 1000, k))
            tn.write("%s\t%d\t%d\tt%d\t%.6f\n" % (c, s + 1, s + 1000, k, rng.gauss(0, 0.1)))
            k += 1
        seg.write("TUMOR\t%s\t1\t%d\t%d\t1.000000\t0\n" % (c, (n // 1000) * 1000, k - first))
PYEOF
    E="$FX/exome" W="$FX/wgs" TN="$FX/tn"
    NORMALS=() NORMAL_BAMS=()
    for b in "$E"/N*.bam; do NORMALS+=(-i "$b"); NORMAL_BAMS+=("$b"); done
    for THREADS in 1 8; do
        scale_row "CNV count + panel" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$E/ref.fa" "${NORMALS[@]}" \
            --algo CNV --target "$E/targets.bed" --create_pon "$WORK/pon.h5"
        scale_row "CNV call" "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$E/ref.fa" -i "$E/CASE.bam" --algo CNV \
            --pon "$WORK/pon.h5" "$WORK/case.seg"
        rm -rf "$WORK/cnvkit"
        # CNVkit writes the reference's accessible regions into the current folder.
        cd "$WORK"
        scale_row "cnvkit batch -m amplicon" "$MB" "$THREADS" "$CNVKIT" batch "$E/CASE.bam" \
            --normal "${NORMAL_BAMS[@]}" --targets "$E/targets.bed" --fasta "$E/ref.fa" -m amplicon -p "$THREADS" \
            --output-reference "$WORK/cnvkit_ref.cnn" -d "$WORK/cnvkit"
        cd "$TOP"
        scale_row Mirrowen "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$W/reference.fa" -i "$W/sample.bam" \
            --algo Mirrowen --model "$WORK/m.model" --target_min_split 1000 "$WORK/mirrowen.vcf.gz"
        scale_row TNcnv "$MB" "$THREADS" "$DRIVER" -t "$THREADS" "${SHARDS[@]}" -r "$TN/ref.fa" -i "$TN/tumor.bam" \
            -i "$TN/normal.bam" --interval "$TN/targets.bed" --algo TNcnv --tumor_sample TUMOR \
            --normal_sample NORMAL --tan_normal "$TN/T.tn.tsv" --cnv "$TN/T.seg" "$WORK/tncnv"
    done
    rm -rf "$FX"
done
scale_project "CNV count + panel" "CNV call" "cnvkit batch -m amplicon" Mirrowen TNcnv
