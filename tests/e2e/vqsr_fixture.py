"""A seeded call set for variant recalibration on the bundled reference:
SNPs and indels whose true sites draw their INFO annotations from one
Gaussian and whose false sites draw them from another, some annotations
missing; a truth resource (half the true sites, training and truth) and a
known-sites resource. Everything bgzipped and tabix-indexed.

Run as a script to write the fixture into a folder:
    /usr/bin/python3 vqsr_fixture.py OUTDIR [SITES]
"""
import os
import subprocess
import sys

import numpy as np

ANNOTATIONS = ["QD", "MQ", "FS", "ReadPosRankSum"]
TRUE_MEAN = np.array([22.0, 58.0, 2.0, 0.3])
TRUE_SD = np.array([4.0, 2.0, 1.5, 0.8])
FALSE_MEAN = np.array([6.0, 42.0, 22.0, -2.0])
FALSE_SD = np.array([3.0, 6.0, 8.0, 1.2])
BASES = "ACGT"
TRANSITION = {"A": "G", "G": "A", "C": "T", "T": "C"}


def read_fasta(path):
    seqs, order, name = {}, [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                order.append(name)
                seqs[name] = []
            elif name:
                seqs[name].append(line.upper())
    return order, {k: "".join(v) for k, v in seqs.items()}


def header(contigs, seqs, info=True):
    lines = ["##fileformat=VCFv4.2",
             '##FILTER=<ID=LowQual,Description="Low quality">']
    if info:
        for a in ANNOTATIONS:
            lines.append('##INFO=<ID=%s,Number=1,Type=Float,Description="%s">' % (a, a))
    for c in contigs:
        lines.append("##contig=<ID=%s,length=%d>" % (c, len(seqs[c])))
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO")
    return "\n".join(lines) + "\n"


def bgzip_index(plain):
    subprocess.run(["bgzip", "-f", plain], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", plain + ".gz"], check=True)
    return plain + ".gz"


def make(outdir, ref, sites=20000, seed=46):
    """Writes calls.vcf.gz, truth.vcf.gz and known.vcf.gz into outdir and
    returns the list of sites: dicts with chrom, pos (1-based), ref, alt,
    true, truth, known, snp, ti, filter."""
    rng = np.random.default_rng(seed)
    contigs, seqs = read_fasta(ref)
    # Distinct positions, away from contig ends so that indels fit.
    slots = [(c, p) for c in contigs for p in range(10, len(seqs[c]) - 10, 2)]
    chosen = sorted(rng.choice(len(slots), size=min(sites, len(slots)), replace=False))
    out = []
    for i in chosen:
        chrom, p0 = slots[i]
        seq = seqs[chrom]
        base = seq[p0]
        if base not in BASES:
            continue
        is_true = rng.random() < 0.7
        indel = rng.random() < 0.2
        if indel:
            if rng.random() < 0.5:
                ref_a, alt_a = seq[p0:p0 + 3], base
            else:
                ref_a, alt_a = base, base + "".join(rng.choice(list(BASES), size=2))
        else:
            ref_a = base
            if is_true and rng.random() < 0.68:
                alt_a = TRANSITION[base]
            else:
                alt_a = rng.choice([b for b in BASES if b != base and b != TRANSITION[base]] + [TRANSITION[base]])
        mean, sd = (TRUE_MEAN, TRUE_SD) if is_true else (FALSE_MEAN, FALSE_SD)
        values = rng.normal(mean, sd)
        values[1] = min(values[1], 60.0)
        values[2] = abs(values[2])
        missing = rng.random(len(ANNOTATIONS)) < np.array([0.0, 0.02, 0.05, 0.15])
        snp = not indel
        out.append({
            "chrom": chrom, "pos": p0 + 1, "ref": ref_a, "alt": alt_a, "true": bool(is_true),
            "truth": bool(is_true and rng.random() < 0.5), "known": bool(rng.random() < 0.3),
            "snp": snp, "ti": snp and TRANSITION[base] == alt_a,
            "values": [None if m else float(v) for v, m in zip(values, missing)],
            "filter": "LowQual" if rng.random() < 0.02 else "PASS",
            "qual": float(rng.uniform(30, 500)),
        })
    calls = os.path.join(outdir, "calls.vcf")
    with open(calls, "w") as f:
        f.write(header(contigs, seqs))
        for s in out:
            info = ";".join("%s=%.3f" % (a, v) for a, v in zip(ANNOTATIONS, s["values"]) if v is not None) or "."
            f.write("%s\t%d\t.\t%s\t%s\t%.2f\t%s\t%s\n" % (s["chrom"], s["pos"], s["ref"], s["alt"], s["qual"],
                                                          s["filter"], info))
    for name, key in (("truth", "truth"), ("known", "known")):
        with open(os.path.join(outdir, name + ".vcf"), "w") as f:
            f.write(header(contigs, seqs, info=False))
            for s in out:
                if s[key]:
                    f.write("%s\t%d\t.\t%s\t%s\t50\tPASS\t.\n" % (s["chrom"], s["pos"], s["ref"], s["alt"]))
    for name in ("calls", "truth", "known"):
        bgzip_index(os.path.join(outdir, name + ".vcf"))
    return out


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    make(sys.argv[1], os.path.join(here, "..", "..", "testdata", "ref.fa"),
         int(sys.argv[2]) if len(sys.argv) > 2 else 20000)
