#!/usr/bin/env bash
# Accuracy and speed of the haplotype callers Vuzizavazi (VCF and gVCF mode)
# and Kestrane (defaults, and with --trim_str_errors 2 --trim_large_indel 20)
# and the Genotyper against bcftools mpileup/call and freebayes on one
# simulated diploid genome: a random genome of a few Mb with homopolymers,
# tandem repeats and duplicated segments, known SNPs and short indels
# (heterozygous and homozygous), 2x150 bp reads at 30x simulated with
# art_illumina, a seeded share of the pairs given bursts of sequencing errors
# after homopolymers of 10 or more bases, aligned with bwa mem. Every call
# set and the truth are
# normalised with bcftools norm -m -any -f ref; a call matches when CHROM,
# POS, REF and ALT match a truth allele (gVCF records count only where the
# genotype carries that ALT). Prints precision, recall and F1 for SNPs and
# indels, the wall time and the peak memory of each caller.
#
#   bench/genotyper_bench.sh [BUILD_DIR] [GENOME_MB] [THREADS]
#
# Defaults: build dir "build", 3 Mb, 8 threads. Not a test: nothing is
# asserted beyond the tools succeeding.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

cd "$(dirname "$0")/.."
BUILD=${1:-build}
MB=${2:-3}
THREADS=${3:-8}
need_driver
need_commands "scripts/install-deps.sh installs it" samtools bcftools bwa art_illumina freebayes bgzip tabix
PY=/usr/bin/python3

make_work genotyper_bench

echo "simulating a ${MB} Mb diploid genome in $WORK"
"$PY" - "$WORK" "$MB" <<'PYEOF'
import random, sys
work, mb = sys.argv[1], float(sys.argv[2])
rng = random.Random(4242)
n = int(mb * 1_000_000)

def rand_seq(k):
    return "".join(rng.choice("ACGT") for _ in range(k))

# genome: random sequence with homopolymers and tandem repeats every few
# hundred bases, then duplicated segments copied with 1% divergence
parts, size = [], 0
while size < n:
    chunk = rand_seq(rng.randint(150, 600))
    r = rng.random()
    if r < 0.35:
        chunk += rng.choice("ACGT") * rng.randint(6, 16)
    elif r < 0.7:
        unit = rand_seq(rng.randint(2, 6))
        chunk += unit * rng.randint(3, 12)
    parts.append(chunk)
    size += len(chunk)
genome = list("".join(parts)[:n])
for _ in range(max(1, n // 200_000)):
    length = rng.randint(2000, 6000)
    src, dst = rng.randrange(0, n - length), rng.randrange(0, n - length)
    seg = genome[src:src + length]
    for i in range(len(seg)):
        if rng.random() < 0.01:
            seg[i] = rng.choice([b for b in "ACGT" if b != seg[i]])
    genome[dst:dst + length] = seg
ref = "".join(genome)

def wrap(s, w=60):
    return "\n".join(s[i:i + w] for i in range(0, len(s), w))

with open(f"{work}/ref.fa", "w") as f:
    f.write(f">chrS\n{wrap(ref)}\n")

# variants: about 1 SNP per kb and 1 indel per 8 kb, a third homozygous
events, pos = [], 200
while pos < n - 200:
    kind = "indel" if rng.random() < 1 / 9 else "snp"
    gt = "1/1" if rng.random() < 1 / 3 else "0/1"
    if kind == "snp":
        r = ref[pos]
        a = rng.choice([b for b in "ACGT" if b != r])
    elif rng.random() < 0.5:
        r = ref[pos]
        a = r + rand_seq(rng.randint(1, 10))
    else:
        k = rng.randint(1, 10)
        r = ref[pos:pos + k + 1]
        a = ref[pos]
    events.append((pos, r, a, gt))
    pos += rng.randint(300, 1700)
h1, h2 = list(ref), list(ref)
for pos, r, a, gt in reversed(events):
    h2[pos:pos + len(r)] = list(a)
    if gt == "1/1":
        h1[pos:pos + len(r)] = list(a)
with open(f"{work}/genome.fa", "w") as f:
    f.write(f">h1\n{wrap(''.join(h1))}\n>h2\n{wrap(''.join(h2))}\n")
with open(f"{work}/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    f.write(f"##contig=<ID=chrS,length={n}>\n")
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n")
    for pos, r, a, gt in events:
        f.write(f"chrS\t{pos + 1}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t{gt}\n")
PYEOF

REF="$WORK/ref.fa"
samtools faidx "$REF"
echo "simulating 2x150 bp reads at 30x and aligning them"
# 15x per haplotype, fragments of 400 +- 50
art_illumina -q -ss HS25 -na -i "$WORK/genome.fa" -p -l 150 -f 15 -m 400 -s 50 -rs 99 \
    -o "$WORK/sim" > /dev/null 2>&1
echo "adding error bursts after homopolymers to a share of the pairs"
"$PY" - "$WORK" <<'PYEOF'
import random, re, sys
work = sys.argv[1]
rng = random.Random(777)
RUN = re.compile(r"A{10,}|C{10,}|G{10,}|T{10,}")
# A burst: five high-quality errors in the bases the sequencer read after a
# homopolymer of 10 or more, in 20% of the reads that cross one.
def burst(seq, qual):
    m = RUN.search(seq)
    if not m or m.end() + 12 > len(seq) or rng.random() >= 0.2:
        return seq, qual
    s, q = list(seq), list(qual)
    for d in (1, 3, 5, 7, 9):
        i = m.end() + d
        s[i] = rng.choice([b for b in "ACGT" if b != s[i]])
        q[i] = "F"
    return "".join(s), "".join(q)
for name in ("sim1.fq", "sim2.fq"):
    path = f"{work}/{name}"
    lines = open(path).read().split("\n")
    for i in range(0, len(lines) - 3, 4):
        lines[i + 1], lines[i + 3] = burst(lines[i + 1], lines[i + 3])
    open(path, "w").write("\n".join(lines))
PYEOF
align_pairs "$REF" "$THREADS" "$WORK/reads.bam"
echo "input: $(samtools view -c "$BAM") reads"

normalise() {  # IN OUT: split multi-allelic records, left-align, sort
    bcftools norm -m -any -f "$REF" "$1" 2>/dev/null | bcftools sort -Oz -o "$2" 2>/dev/null
}
normalise "$WORK/truth.vcf" "$WORK/truth.norm.vcf.gz"

declare -A TIME MEM
driver_run() {  # TAG ALGO_ARGS...: the driver on the BAM into $WORK/TAG.vcf.gz
    local tag=$1
    shift
    measure "$DRIVER" -t "$THREADS" -r "$REF" -i "$BAM" "$@" "$WORK/$tag.vcf.gz" \
        2> "$WORK/$tag.log" || { cat "$WORK/$tag.log" >&2; exit 1; }
    TIME[$tag]=$SECS
    MEM[$tag]=$KB
}
driver_run vz --algo Vuzizavazi
driver_run vzg --algo Vuzizavazi --emit_mode gvcf
driver_run ks --algo Kestrane
driver_run kst --algo Kestrane --trim_str_errors 2 --trim_large_indel 20
driver_run gt --algo Genotyper --var_type both
measure bash -c "bcftools mpileup --threads $THREADS -f '$REF' '$BAM' 2>/dev/null \
    | bcftools call -mv -Oz -o '$WORK/bcf.vcf.gz' 2>/dev/null"
TIME[bcf]=$SECS
MEM[bcf]=$KB
measure bash -c "freebayes -f '$REF' '$BAM' > '$WORK/fb.vcf' 2>/dev/null"
TIME[fb]=$SECS
MEM[fb]=$KB
for t in vz vzg ks kst gt bcf; do normalise "$WORK/$t.vcf.gz" "$WORK/$t.norm.vcf.gz"; done
normalise "$WORK/fb.vcf" "$WORK/fb.norm.vcf.gz"

TAGS=(vz vzg ks kst gt bcf fb)
"$PY" - "$WORK" "${TAGS[@]}" -- $(for t in "${TAGS[@]}"; do echo "${TIME[$t]}"; done) \
    -- $(for t in "${TAGS[@]}"; do echo "${MEM[$t]}"; done) <<'PYEOF'
import gzip, sys
work = sys.argv[1]
n = (len(sys.argv) - 4) // 3
tags = sys.argv[2:2 + n]
secs = dict(zip(tags, sys.argv[3 + n:3 + 2 * n]))
peak_kb = dict(zip(tags, sys.argv[4 + 2 * n:4 + 3 * n]))

def load(path, min_qual=None, genotyped=False):
    out = {"SNP": set(), "INDEL": set()}
    for line in gzip.open(path, "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        ref, alt = f[3], f[4]
        if alt in (".", "*") or alt.startswith("<"):
            continue
        if min_qual is not None and (f[5] == "." or float(f[5]) < min_qual):
            continue
        # a split gVCF record's genotype names 1 only where the sample has the ALT
        if genotyped and "1" not in f[9].split(":")[0].replace("|", "/").split("/"):
            continue
        kind = "SNP" if len(ref) == len(alt) == 1 else "INDEL" if len(ref) != len(alt) else None
        if kind:
            out[kind].add((f[0], int(f[1]), ref, alt))
    return out

truth = load(f"{work}/truth.norm.vcf.gz")
rows = [("Vuzizavazi", "vz", None), ("Vuzizavazi gVCF", "vzg", None), ("Kestrane", "ks", None),
        ("Kestrane trimming", "kst", None), ("Genotyper", "gt", None),
        ("bcftools call -mv", "bcf", None), ("freebayes", "fb", None), ("freebayes QUAL>=20", "fb", 20)]
print(f"truth: {len(truth['SNP'])} SNPs, {len(truth['INDEL'])} indels")
print(f"{'caller':<20} {'type':<6} {'TP':>6} {'FP':>6} {'FN':>6} {'precision':>9} {'recall':>7} {'F1':>7}"
      f" {'wall s':>7} {'peak MB':>8}")
for label, tag, q in rows:
    calls = load(f"{work}/{tag}.norm.vcf.gz", q, genotyped=tag == "vzg")
    for kind in ("SNP", "INDEL"):
        tp = len(calls[kind] & truth[kind])
        fp = len(calls[kind] - truth[kind])
        fn = len(truth[kind] - calls[kind])
        p = tp / (tp + fp) if tp + fp else 0.0
        r = tp / (tp + fn) if tp + fn else 0.0
        f1 = 2 * p * r / (p + r) if p + r else 0.0
        print(f"{label:<20} {kind:<6} {tp:>6} {fp:>6} {fn:>6} {p:>9.4f} {r:>7.4f} {f1:>7.4f}"
              f" {float(secs[tag]):>7.2f} {int(peak_kb[tag]) / 1024:>8.1f}")
PYEOF
