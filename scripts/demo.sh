#!/usr/bin/env bash
# Runs the furthest end-to-end job that works today on the bundled small data:
# the haplotype caller Vuzizavazi assembles the active regions of the sample
# and calls its SNPs and short indels into a bgzipped, indexed VCF, checked
# with bcftools (when installed) against the reference and against the
# sample's known variants (testdata/truth.vcf).
set -euo pipefail
cd "$(dirname "$0")/.."
DRIVER=${DRIVER:-build/variant/src/driver/driver}
OUT_DIR=${OUT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/quorvane_demo.XXXXXX")}
mkdir -p "$OUT_DIR"
OUT="$OUT_DIR/sample.vuzizavazi.vcf.gz"

"$DRIVER" --version
"$DRIVER" -r testdata/ref.fa -i testdata/sample.bam --algo Vuzizavazi "$OUT" 2> "$OUT_DIR/driver.log"

echo "output: $OUT ($(stat -c %s "$OUT") bytes, index $(stat -c %s "$OUT.tbi") bytes)"
if command -v bcftools > /dev/null; then
    bcftools norm --check-ref e -f testdata/ref.fa -o /dev/null "$OUT" 2> /dev/null \
        && echo "bcftools norm --check-ref: ok"
    echo "records: $(bcftools view -H -v snps "$OUT" | wc -l) SNPs, $(bcftools view -H -v indels "$OUT" | wc -l) indels"
    # the known variants left-aligned, as callers write them
    bcftools norm -f testdata/ref.fa -Oz -o "$OUT_DIR/truth.vcf.gz" testdata/truth.vcf 2> /dev/null
    tabix -f -p vcf "$OUT_DIR/truth.vcf.gz"
    bcftools isec -n=2 -c none "$OUT" "$OUT_DIR/truth.vcf.gz" 2> /dev/null > "$OUT_DIR/shared.txt"
    echo "known variants found: $(wc -l < "$OUT_DIR/shared.txt") of $(grep -vc '^#' testdata/truth.vcf)"
fi
echo "driver log: $OUT_DIR/driver.log"
