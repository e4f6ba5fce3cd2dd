#!/usr/bin/env bash
# DNAModelApply as a stream and inside Kestrane.
#
# 1. Streams a generated VCF of RECORDS records (default 4,000,000, one every
#    10 bases over contigs of 10 Mb) at THREADS threads through DNAModelApply
#    without a reference (the streamer) and with one (traversal): records per
#    second and peak memory of each; the data lines must be the same.
# 2. Times Kestrane --apply against Kestrane followed by DNAModelApply on a
#    simulated COVERAGE x BAM over testdata/ref.fa: the in-run stage should
#    add little wall time; the scored records must be the same.
# The model is trained on the seeded fixture of tests/e2e/dna_model_fixture.py
# (python3-xgboost, python3-numpy).
#
#   bench/dna_model_stream_bench.sh [BUILD_DIR] [RECORDS] [THREADS] [COVERAGE]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
RECORDS=${2:-4000000}
THREADS=${3:-8}
COVERAGE=${4:-30}
need_driver
need_commands "" bgzip tabix
make_work dna_model_stream_bench

echo "model and ${RECORDS}-record VCF in $WORK"
/usr/bin/python3 - "$WORK" "$RECORDS" <<'EOF'
import os, random, sys
sys.path.insert(0, "tests/e2e")
import dna_model_fixture as fx
from e2e_util import indexed_vcf
work, n = sys.argv[1], int(sys.argv[2])
calls = indexed_vcf(os.path.join(work, "fixture.vcf"), fx.vcf_text(11, 2, False))
fx.write_json(os.path.join(work, "dna.json"), fx.param_doc(fx.train_models([calls], work, 2)))
records = [l.split("\t") for l in fx.vcf_text(11, 2, False).splitlines() if not l.startswith("#")]
span = 10_000_000
contigs = (n * 10 + span - 1) // span
rng = random.Random(5)
with open(os.path.join(work, "ref.fa"), "w") as fa, open(os.path.join(work, "ref.fa.fai"), "w") as fai:
    for c in range(contigs):
        fa.write(">b%d\n" % c)
        fai.write("b%d\t%d\t%d\t60\t61\n" % (c, span, fa.tell()))
        line = "".join(rng.choice("ACGT") for _ in range(60)) + "\n"
        fa.write(line * (span // 60) + line[: span % 60] + "\n")
head = fx.header(False).replace("##contig=<ID=chr1,length=20000>\n", "").replace(
    "##contig=<ID=chr2,length=15000>\n", "".join("##contig=<ID=b%d,length=%d>\n" % (c, span) for c in range(contigs)))
with open(os.path.join(work, "big.vcf"), "w") as out:
    out.write(head)
    for i in range(n):
        r = records[i % len(records)]
        out.write("\t".join(["b%d" % (i * 10 // span), str(i * 10 % span + 1)] + r[2:]) + "\n")
EOF
"$DRIVER" --algo DNAModelTrain --param "$WORK/dna.json" "$WORK/dna.model" 2> /dev/null
bgzip -@ "$THREADS" -f "$WORK/big.vcf"
tabix -p vcf "$WORK/big.vcf.gz"

data() { zcat "$1" | grep -v '^#' | md5sum; }
# measure keeps no status: a run counts as done when its output is there.
made() { [ -s "$1" ] || { cat "$WORK/err.txt" >&2; exit 1; }; }
rate() { awk -v n="$RECORDS" -v s="$1" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "n/a" }'; }

measure "$DRIVER" -t "$THREADS" --algo DNAModelApply -m "$WORK/dna.model" -v "$WORK/big.vcf.gz" \
    "$WORK/stream.vcf.gz" 2> "$WORK/err.txt"
made "$WORK/stream.vcf.gz"
printf "  %-44s %8.2f s %9d KB %10s records/s\n" "streamer, $THREADS threads" "$SECS" "$KB" "$(rate "$SECS")"
measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo DNAModelApply -m "$WORK/dna.model" -v "$WORK/big.vcf.gz" \
    "$WORK/traverse.vcf.gz" 2> "$WORK/err.txt"
made "$WORK/traverse.vcf.gz"
printf "  %-44s %8.2f s %9d KB %10s records/s\n" "traversal, $THREADS threads" "$SECS" "$KB" "$(rate "$SECS")"
if [ "$(data "$WORK/stream.vcf.gz")" = "$(data "$WORK/traverse.vcf.gz")" ]; then
    echo "  streamer and traversal records: identical"
else
    echo "  streamer and traversal records DIFFER" >&2
    exit 1
fi
rm -f "$WORK"/big.vcf.gz* "$WORK"/stream.vcf.gz* "$WORK"/traverse.vcf.gz* "$WORK/ref.fa"

need_commands "simulation" art_illumina bwa samtools
simulate_bam "$COVERAGE" "$THREADS"
samtools faidx "$WORK/ref.fa"
measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo Kestrane --model "$WORK/dna.model" \
    "$WORK/k.vcf.gz" 2> "$WORK/err.txt"
made "$WORK/k.vcf.gz"
CALL=$SECS
measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" --algo DNAModelApply -m "$WORK/dna.model" -v "$WORK/k.vcf.gz" \
    "$WORK/k.scored.vcf.gz" 2> "$WORK/err.txt"
made "$WORK/k.scored.vcf.gz"
SEPARATE=$(awk -v a="$CALL" -v b="$SECS" 'BEGIN { print a + b }')
printf "  %-44s %8.2f s\n" "Kestrane, then DNAModelApply" "$SEPARATE"
measure "$DRIVER" -t "$THREADS" -r "$WORK/ref.fa" -i "$BAM" --algo Kestrane --model "$WORK/dna.model" \
    --apply "$WORK/a.scored.vcf.gz" "$WORK/a.vcf.gz" 2> "$WORK/err.txt"
made "$WORK/a.scored.vcf.gz"
printf "  %-44s %8.2f s %9d KB (x%s of Kestrane alone)\n" "Kestrane --apply" "$SECS" "$KB" "$(ratio "$SECS" "$CALL")"
if [ "$(data "$WORK/a.scored.vcf.gz")" = "$(data "$WORK/k.scored.vcf.gz")" ]; then
    echo "  --apply and the separate run: identical records"
else
    echo "  --apply and the separate run records DIFFER" >&2
    exit 1
fi
