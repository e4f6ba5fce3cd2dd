#!/usr/bin/env bash
# Copy-number calling from reads beside CNVkit: simulated exome-like BAMs
# (about 2,000 targets, 20 normals, three cases with planted gains and
# losses; art_illumina pairs over the captures, bwa mem). Our counting,
# panel creation and calling at THREADS threads against `cnvkit.py batch`
# with the same targets, normals and reference at -p THREADS; both call sets
# are scored with tests/e2e/cnv_score.py against the planted events. Prints
# wall time, peak memory, recall and precision per event kind.
#
#   bench/cnv_call_bench.sh [BUILD_DIR] [NORMALS] [COVERAGE] [THREADS]
#
# Defaults: build dir "build", 20 normals, 40x read-pair coverage of the
# capture, 8 threads. Each sample's capture efficiency varies per target
# (reads thinned at random), so the counts carry sampling noise. Everything
# lives in a temporary folder removed at the end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
NORMALS=${2:-20}
COVERAGE=${3:-40}
THREADS=${4:-8}
need_driver
CNVKIT=$(command -v cnvkit.py || command -v cnvkit || true)
[ -n "$CNVKIT" ] || { echo "cnvkit not found (apt-get install cnvkit)" >&2; exit 1; }
need_commands "" samtools bwa art_illumina python3
TOP=$(pwd)

make_work cnv_call_bench

echo "simulating $NORMALS normals and 3 cases (${COVERAGE}x pairs over the capture)"
python3 - "$WORK" "$NORMALS" "$COVERAGE" <<'PY'
import os, random, subprocess, sys
work, normals, coverage = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(17)
contigs = [("chr1", 1200000), ("chr2", 1000000), ("chr3", 800000)]
seqs, targets = {}, []
with open(work + "/ref.fa", "w") as fa, open(work + "/targets.bed", "w") as bed:
    for name, length in contigs:
        seq = "".join(rng.choice("ACGT") for _ in range(length))
        seqs[name] = seq
        fa.write(">%s\n" % name)
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60] + "\n")
        pos = rng.randint(1000, 2000)
        while pos + 2000 < length:
            ln = rng.randint(120, 300)
            targets.append((name, pos, pos + ln, "T%d" % (len(targets) + 1)))
            bed.write("%s\t%d\t%d\t%s\n" % targets[-1])
            pos += ln + rng.randint(700, 1800)
# Planted events per case: (first target, count, copy ratio); 0 and the
# last targets of a contig give events at contig ends.
first_of = {}
for i, t in enumerate(targets):
    first_of.setdefault(t[0], i)
ends = [first_of["chr2"] - 40, len(targets) - 30]
events = {
    "CASE1": [(100, 40, 2.0), (700, 25, 0.5), (ends[0], 40, 1.5)],
    "CASE2": [(first_of["chr2"], 30, 0.5), (1200, 60, 1.5), (1600, 20, 2.0)],
    "CASE3": [(300, 20, 1.5), (900, 50, 0.5), (ends[1], 30, 2.0)],
}
ratios = {c: [1.0] * len(targets) for c in events}
for case, evs in events.items():
    for first, count, r in evs:
        for i in range(first, first + count):
            ratios[case][i] = r
with open(work + "/truth.bed", "w") as f:
    for i, t in enumerate(targets):
        states = ["%s:%s" % (c, "gain" if ratios[c][i] > 1 else "loss" if ratios[c][i] < 1 else "neutral")
                  for c in sorted(events)]
        f.write("%s\t%d\t%d\t%s\t%s\n" % (t + (",".join(states),)))
# Copies of each capture per sample: 2 neutral, so a loss keeps 1 and gains
# of 1.5 and 2 take 3 and 4.
names = ["N%d" % (i + 1) for i in range(normals)] + sorted(events)
for k, name in enumerate(names):
    r = ratios.get(name, [1.0] * len(targets))
    with open("%s/%s.capture.fa" % (work, name), "w") as cap:
        for i, t in enumerate(targets):
            for copy in range(int(round(2 * r[i]))):
                cap.write(">c%d_%d\n%s\n" % (i, copy, seqs[t[0]][t[1] - 300:t[2] + 300]))
    depth = coverage / 2 * rng.uniform(0.8, 1.2) / 0.6
    subprocess.run(["art_illumina", "-q", "-ss", "HS25", "-na", "-i", "%s/%s.capture.fa" % (work, name), "-p",
                    "-l", "100", "-f", "%g" % depth, "-m", "250", "-s", "30", "-rs", str(100 + k),
                    "-o", "%s/%s_" % (work, name)], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove("%s/%s.capture.fa" % (work, name))
    keep = {}
    fq = ["%s/%s_%d.fq" % (work, name, m) for m in (1, 2)]
    ins = [open(p) for p in fq]
    outs = [open(p + ".kept", "w") for p in fq]
    while True:
        recs = [[f.readline() for _ in range(4)] for f in ins]
        if not recs[0][0]:
            break
        target = recs[0][0][1:].split("_")[0]
        if target not in keep:
            keep[target] = min(1.0, 0.6 * rng.lognormvariate(0.0, 0.1))
        if rng.random() < keep[target]:
            for o, rec in zip(outs, recs):
                o.writelines(rec)
    for f in ins + outs:
        f.close()
    for p in fq:
        os.replace(p + ".kept", p)
PY
samtools faidx "$WORK/ref.fa"
bwa index "$WORK/ref.fa" 2>/dev/null
NORMAL_BAMS=() CASES=(CASE1 CASE2 CASE3)
for fq in "$WORK"/*_1.fq; do
    s=$(basename "$fq" _1.fq)
    bwa mem -t "$THREADS" -R "@RG\tID:$s\tSM:$s" "$WORK/ref.fa" "$fq" "$WORK/${s}_2.fq" 2>/dev/null \
        | samtools sort -@"$THREADS" -o "$WORK/$s.bam" - 2>/dev/null
    samtools index "$WORK/$s.bam"
    rm -f "$fq" "$WORK/${s}_2.fq"
    case $s in N*) NORMAL_BAMS+=("$WORK/$s.bam") ;; esac
done
echo "targets: $(wc -l < "$WORK/targets.bed"), normals: ${#NORMAL_BAMS[@]}, cases: ${#CASES[@]}"

# step CMD...: measures CMD, adds its wall time to SECS_SUM and keeps the
# largest peak memory in KB_MAX.
SECS_SUM=0 KB_MAX=0
step() {
    measure "$@" > "$WORK/out.txt" 2> "$WORK/err.txt" || { cat "$WORK/err.txt" >&2; exit 1; }
    SECS_SUM=$(awk -v a="$SECS_SUM" -v b="$SECS" 'BEGIN { print a + b }')
    [ "$KB" -gt "$KB_MAX" ] && KB_MAX=$KB
    return 0
}

INPUTS=()
for b in "${NORMAL_BAMS[@]}"; do INPUTS+=(-i "$b"); done
step "$BUILD/variant/src/driver/driver" -t "$THREADS" -r "$WORK/ref.fa" "${INPUTS[@]}" --algo CNV \
    --target "$WORK/targets.bed" --create_pon "$WORK/pon.h5"
for c in "${CASES[@]}"; do
    step "$BUILD/variant/src/driver/driver" -t "$THREADS" -r "$WORK/ref.fa" -i "$WORK/$c.bam" --algo CNV \
        --pon "$WORK/pon.h5" "$WORK/$c.seg"
done
OURS_S=$SECS_SUM OURS_KB=$KB_MAX

SECS_SUM=0 KB_MAX=0
CASE_BAMS=()
for c in "${CASES[@]}"; do CASE_BAMS+=("$WORK/$c.bam"); done
# The reads cover the captures only: CNVkit's target-only method, like ours.
step "$CNVKIT" batch "${CASE_BAMS[@]}" --normal "${NORMAL_BAMS[@]}" --targets "$WORK/targets.bed" \
    --fasta "$WORK/ref.fa" -m amplicon -p "$THREADS" --output-reference "$WORK/cnvkit_ref.cnn" -d "$WORK/cnvkit"
KIT_S=$SECS_SUM KIT_KB=$KB_MAX

# Recall and precision per event kind, summed over the cases.
score() {
    python3 - "$TOP/tests/e2e" "$WORK" "$1" <<'PY'
import csv, sys
sys.path.insert(0, sys.argv[1])
import cnv_score
work, tool = sys.argv[2], sys.argv[3]
total = {}
for case in ("CASE1", "CASE2", "CASE3"):
    if tool == "ours":
        segs = cnv_score.read_segment_file("%s/%s.seg" % (work, case))
    else:
        segs = []
        with open("%s/cnvkit/%s.call.cns" % (work, case)) as f:
            for row in csv.DictReader(f, delimiter="\t"):
                cn = int(row["cn"])
                if cn != 2:
                    segs.append((row["chromosome"], int(row["start"]), int(row["end"]), "+" if cn > 2 else "-"))
    for kind, r in cnv_score.score(work + "/truth.bed", case, segs).items():
        t = total.setdefault(kind, [0, 0, 0, 0])
        for i, k in enumerate(("found", "events", "true", "calls")):
            t[i] += r[k]
print(" ".join("%s recall %.2f precision %.2f" % (k, f / e if e else 1, tr / c if c else 1)
               for k, (f, e, tr, c) in sorted(total.items())))
PY
}

printf "%-34s %9s %11s  %s\n" "caller" "wall (s)" "peak (KB)" "scores"
printf "%-34s %9.2f %11d  %s\n" "driver CNV (count, panel, call)" "$OURS_S" "$OURS_KB" "$(score ours)"
printf "%-34s %9.2f %11d  %s\n" "cnvkit batch" "$KIT_S" "$KIT_KB" "$(score cnvkit)"
echo "ratio driver/cnvkit: time $(ratio "$OURS_S" "$KIT_S"), memory $(ratio "$OURS_KB" "$KIT_KB")"
