#!/usr/bin/env bash
# The pileup caller's fixture: a 4 kb contig cut from lambda phage
# (bowtie2-examples) and two samples in one BAM, 2x100 bp pairs simulated
# with art_illumina (fixed seeds) and aligned with bwa mem.
#   S1: het SNP, hom SNP, het insertion, het deletion, and at one anchor a
#       deletion on one haplotype and an insertion on the other
#   S2: the hom SNP and a het SNP of its own
# One reference base is written as the ambiguity letter R (the genome has A
# there), so callers must treat it like N.
#   -> gt_ref.fa(.fai), gt_truth.vcf, gt_sample.bam(.bai)
set -euo pipefail
cd "$(dirname "$0")"
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

zcat /usr/share/doc/bowtie2/examples/reference/lambda_virus.fa.gz > "$work/lambda.fa"

"$PY" - "$work" <<'PYEOF'
import sys
work = sys.argv[1]
lam = "".join(l.strip() for l in open(f"{work}/lambda.fa") if not l.startswith(">"))
ref = lam[40000:44000]

def wrap(s, w=60):
    return "\n".join(s[i:i + w] for i in range(0, len(s), w))

def pick(p, ok):
    # first position at or after p where ok holds: no event can shift left
    # or right, so the truth is already normalised
    while not ok(p):
        p += 1
    return p

def ins_base(p):
    return next(b for b in "ACGT" if b not in (ref[p], ref[p + 1]))

het_snp = pick(600, lambda p: True)
hom_snp = pick(1100, lambda p: True)
ins = pick(1600, lambda p: ref[p] not in "T" + ref[p + 1])  # +2 bases after p, the last one T
dele = pick(2100, lambda p: ref[p] != ref[p + 3] and ref[p + 1] != ref[p + 4])  # 3 bases after p
mix = pick(2600, lambda p: ref[p] != ref[p + 2] and ref[p + 1] != ref[p + 3])
s2_snp = pick(3100, lambda p: True)
amb = pick(3400, lambda p: ref[p] == "A")

def other(b):
    return {"A": "G", "C": "T", "G": "A", "T": "C"}[b]

ins_seq = "".join(ins_base(ins + i) for i in range(1)) + "T"
mix_ins = ins_base(mix)
# (pos, REF, ALT, genotype per sample) with 0-based pos
events = [
    (het_snp, ref[het_snp], other(ref[het_snp]), {"S1": "0/1"}),
    (hom_snp, ref[hom_snp], other(ref[hom_snp]), {"S1": "1/1", "S2": "1/1"}),
    (ins, ref[ins], ref[ins] + ins_seq, {"S1": "0/1"}),
    (dele, ref[dele:dele + 4], ref[dele], {"S1": "0/1"}),
    (s2_snp, ref[s2_snp], other(ref[s2_snp]), {"S2": "0/1"}),
]

def haplotypes(sample):
    h = [list(ref), list(ref)]
    edits = []
    for pos, r, a, gts in events:
        gt = gts.get(sample, "0/0")
        for i, allele in enumerate(gt.split("/")):
            if allele == "1":
                edits.append((i, pos, r, a))
    if sample == "S1":
        edits.append((0, mix, ref[mix:mix + 3], ref[mix]))
        edits.append((1, mix, ref[mix], ref[mix] + mix_ins))
    for i, pos, r, a in sorted(edits, key=lambda e: -e[1]):
        h[i][pos:pos + len(r)] = list(a)
    return ["".join(x) for x in h]

for s in ("S1", "S2"):
    with open(f"{work}/{s}.fa", "w") as f:
        for i, hs in enumerate(haplotypes(s)):
            f.write(f">{s}h{i + 1}\n{wrap(hs)}\n")

with open("gt_ref.fa", "w") as f:
    masked = ref[:amb] + "R" + ref[amb + 1:]
    f.write(f">gt1\n{wrap(masked)}\n")

rows = [(p, r, a, gts.get("S1", "0/0"), gts.get("S2", "0/0")) for p, r, a, gts in events]
rows.append((mix, ref[mix:mix + 3], f"{ref[mix]},{ref[mix] + mix_ins + ref[mix + 1:mix + 3]}", "1/2", "0/0"))
with open("gt_truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    f.write(f"##contig=<ID=gt1,length={len(ref)}>\n")
    f.write(f"##ambiguity=gt1:{amb + 1}\n")
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n")
    for p, r, a, g1, g2 in sorted(rows):
        f.write(f"gt1\t{p + 1}\t.\t{r}\t{a}\t.\tPASS\t.\tGT\t{g1}\t{g2}\n")
PYEOF

samtools faidx gt_ref.fa
# bwa needs plain bases: index the genome with the ambiguity letter as A
sed '/^>/!s/R/A/g' gt_ref.fa > "$work/ref.fa"
bwa index "$work/ref.fa" 2>/dev/null
seed=11
for s in S1 S2; do
  # 15x per haplotype of 2x100 bp pairs, fragment 300 +- 30
  art_illumina -q -ss HS25 -sam -na -i "$work/$s.fa" -p -l 100 -f 15 -m 300 -s 30 \
    -rs $seed -o "$work/${s}_" > /dev/null
  seed=$((seed + 1))
  bwa mem -t 1 -K 10000000 -R "@RG\tID:rg$s\tSM:$s\tLB:lib$s\tPL:ILLUMINA" \
    "$work/ref.fa" "$work/${s}_1.fq" "$work/${s}_2.fq" 2>/dev/null \
    | samtools sort -@1 --no-PG -o "$work/$s.bam" -
done
samtools merge -f --no-PG -o - "$work/S1.bam" "$work/S2.bam" \
  | samtools view -h - | sed -e "s#$work/##g" | samtools view -b -o gt_sample.bam -
samtools index gt_sample.bam
echo "genotyper testdata: $(samtools view -c gt_sample.bam) records, $(grep -vc '^#' gt_truth.vcf) truth variants"
