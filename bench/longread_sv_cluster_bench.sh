#!/usr/bin/env bash
# Times LongReadSV stage 1 (signature clustering and candidate annotation)
# on the signatures of a simulated 30x HiFi genome: prints wall time and peak
# memory at THREADS threads and at one thread, and checks that both write
# the same candidate file.
#
#   bench/longread_sv_cluster_bench.sh [BUILD_DIR] [MEGABASES] [DEPTH] [THREADS]
#
# Defaults: build dir "build", a 100 Mb genome (four contigs), 30x reads of
# 12 kb, 8 threads. The signatures are drawn directly, as collection would
# give them from reads: a planted event every 20 kb (deletions and insertions
# of 50 bp to 10 kb, inversions), every read crossing one giving its
# junctions with a few bases of jitter, long insertions also as segments in
# split reads, and one random junction per five reads as noise; coverage is
# DEPTH in every bin. Everything lives in a temporary folder removed at the
# end.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-100}
DEPTH=${3:-30}
THREADS=${4:-8}
need_driver
need_commands "" python3 samtools

make_work longread_sv_cluster_bench

python3 - "$WORK" "$MB" "$DEPTH" <<'PY'
import random, struct, sys
work, mb, depth = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(5)
n_contigs = 4
length = mb * 1000000 // n_contigs
names = ["chr%d" % (i + 1) for i in range(n_contigs)]
line = "ACGTTGCAAC" * 6 + "\n"
with open(work + "/ref.fa", "w") as f:
    for n in names:
        f.write(">%s\n" % n)
        f.write(line * (length // 60))
read_len = 12000
sigs = []
reads = 0
for t in range(n_contigs):
    for start in range(10000, length - 30000, 20000):
        kind = rng.choice(("DEL", "DEL", "INS", "INS", "INV"))
        size = int(50 * (200 ** rng.random()))
        crossing = max(1, int(rng.gauss(depth, depth ** 0.5)))
        for k in range(crossing):
            name = "r%d_%d_%d" % (t, start, k)
            j = rng.randint(-3, 3)
            if kind == "DEL":
                sigs.append((t, start + j, 1, t, start + size + j, 0, rng.randint(0, 2), 1, name))
            elif kind == "INS":
                sigs.append((t, start + j, 1, t, start + j + rng.randint(0, 5), 0, size + j, 1, name))
                if size > 1500:
                    sigs.append((t, start + 100, 0, t, start + 100 + size, 1, size, 0, name))
            else:
                sigs.append((t, start + j, 1, t, start + size + j, 1, 0, 1, name))
                sigs.append((t, start + j, 0, t, start + size + j, 0, 0, 1, name + "b"))
    reads += length * depth // read_len
for i in range(reads // 5):
    t = rng.randrange(n_contigs)
    p = rng.randrange(length - 5000)
    sigs.append((t, p, rng.randint(0, 1), t, p + rng.randint(50, 4000), rng.randint(0, 1), rng.randint(-20, 20), 1,
                 "noise%d" % i))
sigs.sort(key=lambda s: (s[0], s[1], -s[2], s[3], s[4], -s[5], s[6], s[7], s[8]))
with open(work + "/sig.txt", "w") as f:
    for s in sigs:
        f.write("%s\t%d\t%s\t%s\t%d\t%s\t%d\t%s\t%s\n" % (names[s[0]], s[1], "+" if s[2] else "-", names[s[3]], s[4],
                                                          "+" if s[5] else "-", s[6], "S" if s[7] else "R", s[8]))
bins = length // 60 * 60 // 100 + 2
with open(work + "/sig.txt.cov", "wb") as f:
    f.write(struct.pack("=iii", read_len, reads, n_contigs))
    for _ in names:
        f.write(struct.pack("=i", bins))
        f.write(struct.pack("=Q", depth) * bins)
print("signatures: %d" % len(sigs))
PY
samtools faidx "$WORK/ref.fa"

"$DRIVER" -r "$WORK/ref.fa" --algo LongReadSV --stage 1 --signature "$WORK/sig.txt" --candidate "$WORK/warm.txt" \
    "$WORK/o.vcf" 2>"$WORK/warm_err.txt" || { tail -3 "$WORK/warm_err.txt" >&2; exit 1; }
for t in "$THREADS" 1; do
    measure "$DRIVER" -t "$t" -r "$WORK/ref.fa" --algo LongReadSV --stage 1 --signature "$WORK/sig.txt" \
        --candidate "$WORK/cand_$t.txt" "$WORK/o.vcf" 2>"$WORK/err_$t.txt"
    grep "^Candidates" "$WORK/err_$t.txt"
    printf 'threads %s: %.2f s, peak %d MB\n' "$t" "$SECS" $((KB / 1024))
done
cmp "$WORK/cand_$THREADS.txt" "$WORK/cand_1.txt" && echo "same candidate file at $THREADS and 1 threads"
