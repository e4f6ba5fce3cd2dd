"""Builds the DNA model training fixture in a folder, from fixed seeds only:
a random reference of two contigs, a diploid sample with planted SNPs and
short indels (heterozygous and homozygous, each indel placed where it has
one left-aligned form), and a contaminating third haplotype with its own
SNPs and indels sampled at a small share of the depth, whose low-fraction
calls are the false ones. 2x150 pairs are simulated by art_illumina and
aligned by bwa mem. label() then writes, for a call set of that sample,
FORMAT LABEL (the true genotype of the call's alleles) and a two-sample
comparison VCF (truth GT, decision BD "TP"/"FP") from the planted truth.
Run it as a script to build into a folder:
    dna_model_train_fixture.py OUTDIR [SEED]
"""
import gzip
import os
import random
import subprocess
import sys

import e2e_util

SEED = 20261216
CONTIGS = (("chr1", 50000), ("chr2", 30000))
COVERAGE = 24          # the sample's two haplotypes together
NOISE_COVERAGE = 5     # the contaminating haplotype
SPACING = (90, 200)    # between planted truth events
NOISE_SPACING = (100, 220)


def _indel(rng, ref, pos):
    """An insertion or deletion at pos with one left-aligned form, or None."""
    n = rng.randint(1, 6)
    if rng.random() < 0.5:
        bases = "".join(rng.choice("ACGT") for _ in range(n))
        if bases[-1] == ref[pos - 1] or bases[0] == ref[pos]:
            return None
        return ("ins", pos, bases)
    if ref[pos - 1] == ref[pos + n - 1] or ref[pos] == ref[pos + n]:
        return None
    return ("del", pos, n)


def _events(rng, ref, spacing, taken):
    out = []
    pos = 300
    while pos < len(ref) - 300:
        if all(abs(pos - t) > 12 for t in taken):
            e = ("snp", pos, rng.choice([b for b in "ACGT" if b != ref[pos]])) if rng.random() < 0.7 else \
                _indel(rng, ref, pos)
            if e:
                out.append(e)
        pos += rng.randint(*spacing)
    return out


def vcf_allele(ref, e):
    """(1-based POS, REF, ALT) of an event in its left-aligned VCF form."""
    kind, pos, arg = e
    if kind == "snp":
        return pos + 1, ref[pos], arg
    if kind == "ins":
        return pos, ref[pos - 1], ref[pos - 1] + arg
    return pos, ref[pos - 1:pos + arg], ref[pos - 1]


def _simulate(out, name, seq, coverage, seed):
    hfa = os.path.join(out, name + ".fa")
    with open(hfa, "w") as f:
        f.write(">%s\n%s\n" % (name, seq))
    prefix = os.path.join(out, name + "_")
    subprocess.run(["art_illumina", "-ss", "HS25", "-i", hfa, "-p", "-l", "150", "-f", str(coverage), "-m", "400",
                    "-s", "30", "-rs", str(seed), "-na", "-q", "-o", prefix], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.remove(hfa)
    return prefix + "1.fq", prefix + "2.fq"


def align_pairs(out, fa, fqs, threads=2):
    """Aligns the simulated pairs [(r1.fq, r2.fq)] against fa with bwa mem
    into out/in.bam(.bai), one read group; the FASTQs are removed."""
    r1, r2 = os.path.join(out, "r1.fq"), os.path.join(out, "r2.fq")
    with open(r1, "w") as o1, open(r2, "w") as o2:
        for a, b in fqs:
            with open(a) as i1, open(b) as i2:
                o1.write(i1.read())
                o2.write(i2.read())
            os.remove(a)
            os.remove(b)
    sam = os.path.join(out, "aln.sam")
    with open(sam, "w") as f:
        subprocess.run(["bwa", "mem", "-t", str(threads), "-R", "@RG\\tID:rg1\\tSM:sample1\\tPL:ILLUMINA\\tLB:lib1", fa, r1,
                        r2], check=True, stdout=f, stderr=subprocess.DEVNULL)
    e2e_util.sort_and_index(sam, os.path.join(out, "in.bam"), quiet=True)
    for p in (sam, r1, r2):
        os.remove(p)


def build(out, seed=SEED, contigs=CONTIGS, threads=2):
    """Writes ref.fa(.fai) and in.bam(.bai) into out; returns the truth
    {(contig, POS, REF, ALT): copies}."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    refs = [(name, "".join(rng.choice("ACGT") for _ in range(n))) for name, n in contigs]
    fa = e2e_util.write_fasta(os.path.join(out, "ref.fa"), refs)
    subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    truth = {}
    fqs = []
    for k, (name, ref) in enumerate(refs):
        events = _events(rng, ref, SPACING, [])
        both = [e for e in events if rng.random() < 0.35]
        noise = _events(rng, ref, NOISE_SPACING, [e[1] for e in events])
        for e in events:
            truth[(name,) + vcf_allele(ref, e)] = 2 if e in both else 1
        haps = [(both, COVERAGE / 2), (events, COVERAGE / 2), (noise, NOISE_COVERAGE)]
        for h, (edits, cov) in enumerate(haps):
            seq = e2e_util.apply_edits(ref, 0, len(ref), edits)
            fqs.append(_simulate(out, "%s_h%d" % (name, h), seq, cov, seed + 10 * k + h))
    align_pairs(out, fa, fqs, threads)
    return truth


def minimal(pos, ref, alt):
    """An allele with its shared suffix and extra shared prefix trimmed."""
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    while len(ref) > 1 and len(alt) > 1 and ref[0] == alt[0]:
        ref, alt, pos = ref[1:], alt[1:], pos + 1
    return pos, ref, alt


def copies(truth, contig, pos, ref, alt):
    return truth.get((contig,) + minimal(pos, ref, alt), 0)


def label(calls, truth, labelled, comparison):
    """Writes labelled (the calls with FORMAT LABEL) and comparison (the
    two-sample comparison VCF: TRUTH GT and QUERY BD), both plain VCF text;
    returns [(contig, POS, true)] of the calls in file order."""
    out, cmp_lines, status = [], [], []
    with gzip.open(calls, "rt") as f:
        for line in f:
            if line.startswith("##"):
                out.append(line)
                if line.startswith("##contig") or line.startswith("##fileformat"):
                    cmp_lines.append(line)
                continue
            if line.startswith("#"):
                out.append('##FORMAT=<ID=LABEL,Number=1,Type=String,Description="True genotype">\n' + line)
                cmp_lines.append('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                                 '##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">\n'
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTRUTH\tQUERY\n")
                continue
            c = line.rstrip("\n").split("\t")
            alts = c[4].split(",")
            counts = [copies(truth, c[0], int(c[1]), c[3], a) for a in alts]
            alleles = [0] * max(0, 2 - sum(counts))
            for i, n in enumerate(counts):
                alleles += [i + 1] * n
            gt = "/".join(map(str, sorted(alleles))) if len(alleles) == 2 else "./."
            c[8] += ":LABEL"
            c[9] += ":" + gt
            out.append("\t".join(c) + "\n")
            called = c[9].split(":")[0].replace("|", "/")
            decision = "TP" if gt != "./." and called == gt else "FP"
            cmp_lines.append("\t".join(c[:5] + [".", ".", ".", "GT:BD", gt + ":.", called + ":" + decision]) + "\n")
            status.append((c[0], int(c[1]), sum(counts) > 0))
    for path, lines in ((labelled, out), (comparison, cmp_lines)):
        with open(path, "w") as f:
            f.writelines(lines)
    return status


if __name__ == "__main__":
    t = build(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else SEED)
    print("%d planted variants" % len(t))
