"""Simulated diploid sample for the variant phaser, made from a seed.

Two haplotypes of a random reference carry heterozygous SNPs about every kb,
a cluster of SNPs one per 50 bases, a SNP-free gap of 30 kb, heterozygous
indels of 1 to 20 bases and homozygous SNPs; a few heterozygous SNPs are
LowQual. The truth is a phased VCF; the input VCF has '/' genotypes with the
alleles in shuffled order. Reads of each haplotype carry it in their name
(h1_ or h2_): HiFi-like reads from pbsim (CCS model) aligned by minimap2
map-hifi, and 2x150 reads from art_illumina aligned by bwa mem.

make(out, length, kind, seed) builds the fixture in out; score() judges a
phased VCF against the truth. Run as a script to print the score table of
existing outputs: phaser_fixture.py truth.vcf phased.vcf.gz gap_start gap_end
max_read_len."""
import os
import random
import subprocess
import sys

CONTIG = "chr1"


def wrap(s, w=60):
    return "\n".join(s[i:i + w] for i in range(0, len(s), w))


def plan(length, rng, gap):
    """The variants: (pos0, ref, alt, kind, hap_of_alt or 0 for hom, lowqual)."""
    used = set()

    def free(p, span=1, pad=60):
        return all(q not in used for q in range(p - pad, p + span + pad))

    def take(p, span=1):
        used.update(range(p, p + span))

    out = []
    pos = 1000
    while pos < length - 1000:
        if gap[0] <= pos < gap[1]:
            pos = gap[1] + rng.randint(0, 300)
            continue
        if free(pos):
            take(pos)
            out.append([pos, "snp", rng.choice((1, 2)), rng.random() < 0.04])
        pos += rng.randint(700, 1300)
    # A cluster, one SNP per 50 bases.
    c0 = 20000 if length > 40000 else length // 3
    for k in range(6):
        p = c0 + 25 + 50 * k
        used.difference_update(range(p - 60, p + 60))
    out = [v for v in out if not (c0 - 60 <= v[0] < c0 + 400)]
    for k in range(6):
        p = c0 + 25 + 50 * k
        take(p)
        out.append([p, "snp", rng.choice((1, 2)), False])
    for _ in range(max(4, length // 8000)):
        for _try in range(100):
            p = rng.randrange(1500, length - 1500)
            if gap[0] - 500 <= p < gap[1] + 500:
                continue
            if free(p):
                take(p)
                out.append([p, "hom", 0, False])
                break
    for _ in range(max(4, length // 8000)):
        for _try in range(100):
            p = rng.randrange(1500, length - 1500)
            n = rng.randint(1, 20)
            if gap[0] - 500 <= p < gap[1] + 500 or not free(p, n + 1, 80):
                continue
            take(p, n + 1)
            out.append([p, rng.choice(("ins", "del")) + ":%d" % n, rng.choice((1, 2)), False])
            break
    out.sort()
    return out


def make(out, length=100000, seed=20261215, gap=(35000, 65000), hifi=True, short=True, threads=1, hifi_depth=10,
         short_depth=15):
    """Builds ref.fa, truth.vcf, input.vcf.gz, hifi.bam and short.bam in out;
    depths are per haplotype."""
    rng = random.Random(seed)
    ref = "".join(rng.choice("ACGT") for _ in range(length))
    variants = plan(length, rng, gap)
    recs = []
    h = [list(ref), list(ref)]
    for pos, kind, hap, low in reversed(variants):
        r = ref[pos]
        if kind in ("snp", "hom"):
            alt = rng.choice([b for b in "ACGT" if b != r])
            for k in (0, 1):
                if kind == "hom" or hap == k + 1:
                    h[k][pos] = alt
            recs.append((pos, r, alt, "1/1" if kind == "hom" else ("1|0" if hap == 1 else "0|1"), low))
        else:
            what, n = kind.split(":")
            n = int(n)
            if what == "del":
                rtext, atext = ref[pos:pos + n + 1], ref[pos]
                k = hap - 1
                h[k][pos:pos + n + 1] = [ref[pos]]
            else:
                ins = "".join(rng.choice("ACGT") for _ in range(n))
                rtext, atext = ref[pos], ref[pos] + ins
                k = hap - 1
                h[k][pos] = ref[pos] + ins
            recs.append((pos, rtext, atext, "1|0" if hap == 1 else "0|1", False))
    recs.sort()
    haps = ["".join(x) for x in h]
    os.makedirs(out, exist_ok=True)
    fa = os.path.join(out, "ref.fa")
    with open(fa, "w") as f:
        f.write(">%s\n%s\n" % (CONTIG, wrap(ref)))
    subprocess.run(["samtools", "faidx", fa], check=True)
    head = ("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (CONTIG, length) +
            '##FILTER=<ID=LowQual,Description="Low quality">\n'
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE\n")
    with open(os.path.join(out, "truth.vcf"), "w") as t, open(os.path.join(out, "input.vcf"), "w") as i:
        t.write(head)
        i.write(head)
        for pos, r, a, gt, low in recs:
            filt = "LowQual" if low else "PASS"
            t.write("%s\t%d\t.\t%s\t%s\t50\t%s\t.\tGT\t%s\n" % (CONTIG, pos + 1, r, a, filt, gt))
            alleles = gt.replace("|", "/").split("/")
            rng.shuffle(alleles)
            i.write("%s\t%d\t.\t%s\t%s\t50\t%s\t.\tGT\t%s\n" % (CONTIG, pos + 1, r, a, filt, "/".join(alleles)))
    subprocess.run(["bgzip", "-f", os.path.join(out, "input.vcf")], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", os.path.join(out, "input.vcf.gz")], check=True)

    for k in (0, 1):
        with open(os.path.join(out, "h%d.fa" % (k + 1)), "w") as f:
            f.write(">h%d\n%s\n" % (k + 1, wrap(haps[k])))

    def rename(src, dst, tag, step):
        """FASTQ with the haplotype in front of every read name."""
        with open(src) as f, open(dst, "a") as o:
            for n, line in enumerate(f):
                if n % 4 == 0:
                    line = "@%s_%s" % (tag, line[1:])
                elif n % 4 == 2:
                    line = "+\n"
                o.write(line)

    def sort(sam, bam):
        subprocess.run(["samtools", "sort", "-o", bam, sam], check=True, stderr=subprocess.DEVNULL)
        subprocess.run(["samtools", "index", bam], check=True)
        os.remove(sam)

    if hifi:
        fq = os.path.join(out, "hifi.fq")
        open(fq, "w").close()
        for k in (1, 2):
            prefix = os.path.join(out, "pb%d" % k)
            subprocess.run(["pbsim", "--prefix", prefix, "--data-type", "CCS", "--depth", str(hifi_depth), "--length-mean",
                            "9000", "--length-sd", "2000", "--length-min", "3000", "--length-max", "15000",
                            "--accuracy-mean", "0.995", "--model_qc", "/usr/share/pbsim/models/model_qc_ccs",
                            "--seed", str(seed + k), os.path.join(out, "h%d.fa" % k)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rename(prefix + "_0001.fastq", fq, "h%d" % k, 0)
            for ext in ("_0001.fastq", "_0001.maf", "_0001.ref"):
                if os.path.exists(prefix + ext):
                    os.remove(prefix + ext)
        sam = os.path.join(out, "hifi.sam")
        with open(sam, "w") as f:
            subprocess.run(["minimap2", "-ax", "map-hifi", "-t", str(threads), "-R", "@RG\\tID:hifi\\tSM:SAMPLE",
                            fa, fq], check=True, stdout=f, stderr=subprocess.DEVNULL)
        sort(sam, os.path.join(out, "hifi.bam"))
        os.remove(fq)
    if short:
        subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        r1, r2 = os.path.join(out, "r1.fq"), os.path.join(out, "r2.fq")
        open(r1, "w").close()
        open(r2, "w").close()
        for k in (1, 2):
            prefix = os.path.join(out, "art%d_" % k)
            subprocess.run(["art_illumina", "-ss", "HS25", "-i", os.path.join(out, "h%d.fa" % k), "-p", "-l", "150",
                            "-f", str(short_depth), "-m", "400", "-s", "40", "-rs", str(seed + 10 + k), "-na", "-q", "-o",
                            prefix], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rename(prefix + "1.fq", r1, "h%d" % k, 0)
            rename(prefix + "2.fq", r2, "h%d" % k, 0)
            os.remove(prefix + "1.fq")
            os.remove(prefix + "2.fq")
        sam = os.path.join(out, "short.sam")
        with open(sam, "w") as f:
            subprocess.run(["bwa", "mem", "-t", str(threads), "-R", "@RG\\tID:short\\tSM:SAMPLE", fa, r1, r2],
                           check=True, stdout=f, stderr=subprocess.DEVNULL)
        sort(sam, os.path.join(out, "short.bam"))
        os.remove(r1)
        os.remove(r2)
    for k in (1, 2):
        os.remove(os.path.join(out, "h%d.fa" % k))
    return out


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from phase_score import score as _score  # noqa: E402  (the one phasing scorer, which the guide's chain runs)


def score(truth, phased, gap=(35000, 65000), longest=15000):
    """phase_score.score with the gap of this fixture's default genome."""
    return _score(truth, phased, gap, longest)


if __name__ == "__main__":
    t, p = sys.argv[1], sys.argv[2]
    gap = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (35000, 65000)
    longest = int(sys.argv[5]) if len(sys.argv) > 5 else 15000
    for k, v in score(t, p, gap, longest).items():
        print("%s\t%s" % (k, v))
