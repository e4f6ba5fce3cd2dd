#!/usr/bin/env bash
# Mirrowen beside CNVkit on one simulated whole genome: the seeded read
# fixture of the Mirrowen tests (tests/e2e/mirrowen_fixture.py: art_illumina
# pairs over two haplotypes, 30x in all, bwa mem) grown to MEGABASES over four
# contigs, with one event per megabase on the first haplotype (30 to 300 kb;
# losses of one copy, gains of one and of two copies in turn). Mirrowen with
# bins of BIN bases at THREADS threads against `cnvkit.py batch --method wgs`
# with a flat reference and bins of about BIN bases at -p THREADS, on the
# same BAM. Both are scored for breakpoint recall by tests/e2e/cnv_score.py
# against the planted events, one truth line per Mirrowen bin.
#
#   bench/mirrowen_bench.sh [BUILD_DIR] [MEGABASES] [THREADS] [BIN]
#
# Defaults: build dir "build", 100 Mb, 8 threads, bins of 500. Mirrowen
# calls no states (a trained model does, downstream): a segment whose DPS
# mean is at least 1.25 counts as a gain, one at most 0.75 as a loss. CNVkit
# is scored twice: its calls (sample.call.cns; any copy number but 2 is a
# gain or a loss) and its segments before calling (sample.cns) cut at the
# same copy ratios as Mirrowen's. Touching segments of one sign are joined
# before scoring.
#
# Memory per target record: Mirrowen runs once more with bins 100 times
# larger; the growth of its peak memory over the growth in bins is the cost
# of one record, extrapolated to a whole genome's 6 M bins. Everything lives
# in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-100}
THREADS=${3:-8}
BIN=${4:-500}
need_driver
CNVKIT=$(command -v cnvkit.py || command -v cnvkit || true)
[ -n "$CNVKIT" ] || { echo "cnvkit not found (scripts/install-deps.sh)" >&2; exit 1; }
need_commands "scripts/install-deps.sh" /usr/bin/python3 art_illumina bwa samtools openssl
TOP=$(pwd)

make_work mirrowen_bench

echo "simulating $MB Mb at 30x with planted events in $WORK"
/usr/bin/python3 - "$WORK" "$MB" "$THREADS" "$BIN" <<'PY'
import random, sys
sys.path.insert(0, "tests/e2e")
import mirrowen_fixture as fx
work, mb, threads, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
length = mb * 1000000 // 4
fx.CONTIGS = [("chr%d" % (i + 1), length) for i in range(4)]
rng = random.Random(fx.SEED + 1)
events = []
for name, _ in fx.CONTIGS:
    for slot in range(0, length - 1000000 + 1, 1000000):
        start = slot + rng.randint(100, 400) * 1000
        events.append((name, start, start + rng.randint(30, 300) * 1000, (0, 2, 3)[len(events) % 3]))
fx.EVENTS = events
fx.THREADS = threads
fx.FOLD = 15  # 30x in all
fx.build(work + "/fx")
# One truth line per bin as Mirrowen tiles the contigs (the last bin takes
# the remainder); a bin inside an event takes its kind.
with open(work + "/truth.bed", "w") as f:
    for name, _ in fx.CONTIGS:
        n = length // size
        state = ["neutral"] * n
        for c, s, e, copies in events:
            if c == name:
                for i in range(-(-s // size), min(e // size, n)):
                    state[i] = "loss" if copies == 0 else "gain"
        for i in range(n):
            f.write("%s\t%d\t%d\tb%d\tS1:%s\n" % (name, i * size, length if i == n - 1 else (i + 1) * size, i,
                                                  state[i]))
print("events: %d, bins: %d" % (len(events), 4 * (length // size)))
PY
FX=$WORK/fx
BINS=$(wc -l < "$WORK/truth.bed")
COARSE_BINS=$((4 * (MB * 1000000 / 4 / (BIN * 100))))

# A Mirrowen model bundle: only its identifier is used.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
echo '{"algo_name": "Mirrowen", "model_ID": "bench"}' > "$WORK/param.json"
: > "$WORK/empty.txt"
QUORVANE_MODEL_KEY=$WORK/key.pem "$DRIVER" --algo KestraneHP --model_param "$WORK/param.json" \
    --repeat_model "$WORK/empty.txt" "$WORK/m.model" >/dev/null 2>&1

# mirrowen SIZE OUT: Mirrowen with bins of SIZE into OUT, measured.
mirrowen() {
    measure env QUORVANE_MODEL_KEY="$WORK/key.pem" "$DRIVER" -t "$THREADS" -r "$FX/reference.fa" -i "$FX/sample.bam" --algo Mirrowen \
        --model "$WORK/m.model" --target_min_split "$1" "$2" > /dev/null 2> "$WORK/mirrowen.log"
    # measure keeps no status: a run counts as done when its output is there.
    [ -s "$2" ] || { cat "$WORK/mirrowen.log" >&2; exit 1; }
}
mirrowen "$((BIN * 100))" "$WORK/coarse.vcf.gz"
COARSE_KB=$KB
mirrowen "$BIN" "$WORK/ours.vcf.gz"
OURS_S=$SECS OURS_KB=$KB

# The reads cover the whole genome: CNVkit's wgs method, no normals (flat).
# It writes the reference's accessible regions into the current folder.
cd "$WORK"
measure "$CNVKIT" batch "$FX/sample.bam" -n -m wgs -f "$FX/reference.fa" --target-avg-size "$BIN" \
    -p "$THREADS" -d "$WORK/cnvkit" > "$WORK/cnvkit.log" 2>&1
[ -s "$WORK/cnvkit/sample.call.cns" ] || { cat "$WORK/cnvkit.log" >&2; exit 1; }
cd "$TOP"
KIT_S=$SECS KIT_KB=$KB

# score TOOL: recall and precision per event kind.
score() {
    /usr/bin/python3 - "$TOP/tests/e2e" "$WORK" "$1" <<'PY'
import csv, gzip, sys
sys.path.insert(0, sys.argv[1])
import cnv_score
work, tool = sys.argv[2], sys.argv[3]
segs = []
if tool == "ours":
    with gzip.open(work + "/ours.vcf.gz", "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            info = dict(kv.split("=", 1) for kv in fields[7].split(";") if "=" in kv)
            sample = dict(zip(fields[8].split(":"), fields[9].split(":")))
            mean = float(sample["DPS"].split(",")[0])
            sign = "+" if mean >= 1.25 else "-" if mean <= 0.75 else None
            if sign:
                segs.append((fields[0], int(fields[1]) - 1, int(info["END"]), sign))
elif tool == "cnvkit_segments":
    with open(work + "/cnvkit/sample.cns") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            ratio = 2 ** float(row["log2"])
            sign = "+" if ratio >= 1.25 else "-" if ratio <= 0.75 else None
            if sign:
                segs.append((row["chromosome"], int(row["start"]), int(row["end"]), sign))
else:
    with open(work + "/cnvkit/sample.call.cns") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            cn = int(row["cn"])
            if cn != 2:
                segs.append((row["chromosome"], int(row["start"]), int(row["end"]), "+" if cn > 2 else "-"))
joined = []
for s in segs:
    if joined and joined[-1][0] == s[0] and joined[-1][3] == s[3] and s[1] <= joined[-1][2]:
        joined[-1] = (s[0], joined[-1][1], max(s[2], joined[-1][2]), s[3])
    else:
        joined.append(s)
r = cnv_score.score(work + "/truth.bed", "S1", joined)
print(" ".join("%s recall %d/%d precision %d/%d" % (k, v["found"], v["events"], v["true"], v["calls"])
               for k, v in sorted(r.items())))
PY
}

echo "genome ${MB} Mb, ${THREADS} threads, bins of ${BIN}: ${BINS} bins"
printf "%-22s %9s %10s  %s\n" "caller" "wall (s)" "peak (MB)" "scores"
printf "%-22s %9.1f %10.0f  %s\n" "Mirrowen" "$OURS_S" "$((OURS_KB / 1024))" "$(score ours)"
printf "%-22s %9.1f %10.0f  %s\n" "cnvkit batch -m wgs" "$KIT_S" "$((KIT_KB / 1024))" "$(score cnvkit)"
printf "%-22s %9s %10s  %s\n" "  its segments, cut" "" "" "$(score cnvkit_segments)"
echo "ratio Mirrowen/cnvkit: time $(ratio "$OURS_S" "$KIT_S"), memory $(ratio "$OURS_KB" "$KIT_KB")"
awk -v fine="$OURS_KB" -v coarse="$COARSE_KB" -v n="$BINS" -v m="$COARSE_BINS" 'BEGIN {
    per = (fine - coarse) * 1024 / (n - m);
    printf "Mirrowen memory per target record: %.0f bytes (peak %d MB at %d bins, %d MB at bins 100x larger); ", \
        per, fine / 1024, n, coarse / 1024;
    printf "6 M bins: about %.1f GiB\n", (coarse * 1024 + per * 6e6) / 2 ^ 30 }'
