#!/usr/bin/env bash
# The haplotype caller's fixture: a 4 kb contig cut from lambda phage
# (bowtie2-examples) with a dinucleotide repeat written into it, one diploid
# sample SAMPLE carrying
#   a het SNP, a hom SNP, a het insertion, a het deletion of one repeat unit,
#   two ALTs at one site (1/2) and a deletion on one haplotype with a SNP
#   right after it on the other,
# 2x150 bp pairs simulated with art_illumina (fixed seeds, 15x per haplotype)
# and aligned with bwa mem; and the same number of reads simulated from the
# unchanged reference (no variant at all).
#   -> vz_ref.fa(.fai), vz_truth.vcf (left-aligned by bcftools norm),
#      vz_sample.bam(.bai), vz_noalt.bam(.bai)
# Every step is seeded or single-threaded, so reruns give the same files.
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
ref = lam[24000:28000]
# a (CA)x9 repeat after a G, so a deleted unit has one left-aligned place
str_at = 2000
ref = ref[:str_at] + "G" + "CA" * 9 + "T" + ref[str_at + 20:]
assert len(ref) == 4000

def wrap(s, w=60):
    return "\n".join(s[i:i + w] for i in range(0, len(s), w))

def pick(p, ok):
    # first position at or after p where ok holds: no indel can shift, so
    # the truth is already normalised
    while not ok(p):
        p += 1
    return p

def other(b):
    return {"A": "G", "C": "T", "G": "A", "T": "C"}[b]

def third(b):
    return {"A": "C", "C": "A", "G": "T", "T": "G"}[b]

het_snp = pick(500, lambda p: True)
hom_snp = pick(1000, lambda p: True)
ins = pick(1500, lambda p: len({ref[p], ref[p + 1], "T", "G"}) == 4)  # inserts "TG"
multi = pick(2500, lambda p: True)
dele = pick(3000, lambda p: ref[p] != ref[p + 3] and ref[p + 1] != ref[p + 4])
# (0-based pos, REF, ALT list, alleles of haplotype 1 and 2)
events = [
    (het_snp, ref[het_snp], [other(ref[het_snp])], (0, 1)),
    (hom_snp, ref[hom_snp], [other(ref[hom_snp])], (1, 1)),
    (ins, ref[ins], [ref[ins] + "TG"], (1, 0)),
    (str_at, ref[str_at:str_at + 3], [ref[str_at]], (0, 1)),
    (multi, ref[multi], [other(ref[multi]), third(ref[multi])], (1, 2)),
    (dele, ref[dele:dele + 4], [ref[dele]], (1, 0)),
    (dele + 4, ref[dele + 4], [other(ref[dele + 4])], (0, 1)),
]
haps = [list(ref), list(ref)]
for pos, r, alts, gt in sorted(events, key=lambda e: -e[0]):
    for h, a in enumerate(gt):
        if a:
            haps[h][pos:pos + len(r)] = list(alts[a - 1])
with open(f"{work}/sample.fa", "w") as f:
    for h, s in enumerate(haps):
        f.write(f">h{h + 1}\n{wrap(''.join(s))}\n")
with open("vz_ref.fa", "w") as f:
    f.write(f">vz1\n{wrap(ref)}\n")
with open(f"{work}/truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    f.write(f"##contig=<ID=vz1,length={len(ref)}>\n")
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE\n")
    for pos, r, alts, gt in sorted(events):
        f.write(f"vz1\t{pos + 1}\t.\t{r}\t{','.join(alts)}\t.\tPASS\t.\tGT\t{gt[0]}/{gt[1]}\n")
PYEOF

samtools faidx vz_ref.fa
bcftools norm --no-version -f vz_ref.fa -o vz_truth.vcf "$work/truth.vcf" 2> /dev/null
cp vz_ref.fa "$work/ref.fa"
bwa index "$work/ref.fa" 2> /dev/null
simulate() {  # GENOME FOLD SEED OUT
  art_illumina -q -ss HS25 -na -i "$1" -p -l 150 -f "$2" -m 350 -s 35 -rs "$3" -o "$work/sim" > /dev/null 2>&1
  bwa mem -t 1 -K 10000000 -R "@RG\tID:rg1\tSM:SAMPLE\tLB:lib1\tPL:ILLUMINA" \
    "$work/ref.fa" "$work/sim1.fq" "$work/sim2.fq" 2> /dev/null \
    | samtools sort -@1 --no-PG -o - - | samtools view -h --no-PG - | sed -e "s#$work/##g" \
    | samtools view -b --no-PG -o "$4" -
  samtools index "$4"
}
simulate "$work/sample.fa" 15 33 vz_sample.bam
simulate "$work/ref.fa" 30 34 vz_noalt.bam
echo "haplotype caller testdata: $(samtools view -c vz_sample.bam) + $(samtools view -c vz_noalt.bam) records," \
  "$(grep -vc '^#' vz_truth.vcf) truth records"
