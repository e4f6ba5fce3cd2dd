#!/usr/bin/env bash
# Runs the furthest end-to-end job that works today on the bundled small data:
# the reads of the sample written through the ReadWriter algo into a sorted,
# indexed BAM, checked with samtools when it is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
DRIVER=${DRIVER:-build/variant/src/driver/driver}
OUT_DIR=${OUT_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/quorvane_demo.XXXXXX")}
mkdir -p "$OUT_DIR"
OUT="$OUT_DIR/sample.readwriter.bam"

"$DRIVER" --version
"$DRIVER" -t 4 -r testdata/ref.fa -i testdata/sample.bam --algo ReadWriter "$OUT" 2> "$OUT_DIR/driver.log"

echo "output: $OUT ($(stat -c %s "$OUT") bytes, index $(stat -c %s "$OUT.bai") bytes)"
if command -v samtools > /dev/null; then
    samtools quickcheck -v "$OUT" && echo "samtools quickcheck: ok"
    echo "records: $(samtools view -c "$OUT") written, $(samtools view -c testdata/sample.bam) in the input"
    samtools view -H "$OUT" | grep "^@PG.*ID:quorvane-ReadWriter" | cut -f1-2
fi
echo "driver log: $OUT_DIR/driver.log"
