#!/usr/bin/env bash
# Rebuilds the small fixtures in this folder from Debian packages only:
#   lambda phage (bowtie2-examples) cut into three contigs -> ref.fa(.fai)
#   a sample genome carrying known SNPs and indels         -> truth.vcf
#   2x100 bp Illumina reads simulated with art_illumina (fixed seed),
#   plus a few unalignable pairs, aligned with bwa mem      -> sample.bam(.bai)
# Every step is seeded or single-threaded, so reruns give the same files.
set -euo pipefail
cd "$(dirname "$0")"
PY=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

zcat /usr/share/doc/bowtie2/examples/reference/lambda_virus.fa.gz > "$work/lambda.fa"

"$PY" - "$work" <<'PYEOF'
import random, sys
work = sys.argv[1]
seq = "".join(l.strip() for l in open(f"{work}/lambda.fa") if not l.startswith(">"))
contigs = [("chr1", seq[:20000]), ("chr2", seq[20000:35000]), ("chr3", seq[35000:])]

def wrap(s, w=60):
    return "\n".join(s[i:i + w] for i in range(0, len(s), w))

with open("ref.fa", "w") as f:
    for name, s in contigs:
        f.write(f">{name}\n{wrap(s)}\n")

# Known variants of the sample: heterozygous and homozygous SNPs and indels.
rng = random.Random(20261214)
truth = []
sample = {}
for name, s in contigs:
    h1, h2 = list(s), list(s)
    pos = 300
    events = []
    while pos < len(s) - 300:
        kind = rng.choice(["snp", "snp", "snp", "ins", "del"])
        gt = rng.choice(["0/1", "1/1"])
        ref = s[pos]
        if kind == "snp":
            alt = rng.choice([b for b in "ACGT" if b != ref])
        elif kind == "ins":
            alt = ref + "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 6)))
        else:
            ref = s[pos:pos + rng.randint(2, 7)]
            alt = ref[0]
        events.append((pos, ref, alt, gt))
        pos += rng.randint(700, 1500)
    # Apply right to left so earlier positions stay valid.
    for pos, ref, alt, gt in reversed(events):
        h2[pos:pos + len(ref)] = list(alt)
        if gt == "1/1":
            h1[pos:pos + len(ref)] = list(alt)
    sample[name] = ("".join(h1), "".join(h2))
    truth += [(name, p + 1, r, a, g) for p, r, a, g in events]

with open(f"{work}/sample.fa", "w") as f:
    for name, (h1, h2) in sample.items():
        f.write(f">{name}_h1\n{wrap(h1)}\n>{name}_h2\n{wrap(h2)}\n")

with open("truth.vcf", "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for name, s in contigs:
        f.write(f"##contig=<ID={name},length={len(s)}>\n")
    f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE\n")
    for name, pos, ref, alt, gt in truth:
        f.write(f"{name}\t{pos}\t.\t{ref}\t{alt}\t.\tPASS\t.\tGT\t{gt}\n")

# A few pairs of random sequence that align nowhere: the unmapped reads.
with open(f"{work}/junk_1.fq", "w") as f1, open(f"{work}/junk_2.fq", "w") as f2:
    for i in range(40):
        for f in (f1, f2):
            r = "".join(rng.choice("ACGT") for _ in range(100))
            f.write(f"@junk{i}\n{r}\n+\n{'I' * 100}\n")
PYEOF

samtools faidx ref.fa
# 15x per haplotype of 2x100 bp pairs, fragment 300 +- 30.
art_illumina -q -ss HS25 -sam -na -i "$work/sample.fa" -p -l 100 -f 15 -m 300 -s 30 \
  -rs 42 -o "$work/sim" > /dev/null
cat "$work/sim1.fq" "$work/junk_1.fq" > "$work/r1.fq"
cat "$work/sim2.fq" "$work/junk_2.fq" > "$work/r2.fq"

cp ref.fa "$work/ref.fa"
bwa index "$work/ref.fa" 2>/dev/null
bwa mem -t 1 -K 10000000 -R '@RG\tID:rg1\tSM:SAMPLE\tLB:lib1\tPL:ILLUMINA' \
  "$work/ref.fa" "$work/r1.fq" "$work/r2.fq" 2>/dev/null \
  | sed -e "s#$work/##g" | samtools sort -@1 --no-PG -o sample.bam -
samtools index sample.bam
echo "testdata: $(samtools view -c sample.bam) records, $(grep -vc '^#' truth.vcf) truth variants"
bash ./make_genotyper_testdata.sh
bash ./make_rna_testdata.sh
