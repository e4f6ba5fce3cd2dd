"""Builds the gVCF shard fixture in a folder, from fixed seeds only: one
random contig in which short tandem repeats (units of 1 to 4 bases, 6 to 20
copies) follow every 60 to 300 bases, a diploid sample with the planted SNPs
and short indels of the DNA model fixture's event maker, 2x150 pairs
simulated by art_illumina and aligned with bwa mem. Reads longer than
region_extension and repeats, where a shifted read fits nearly as well, make
the reference confidence of a position depend on how far right the reads
around it are seen.
Run it as a script to build into a folder:
    kestrane_gvcf_fixture.py OUTDIR
"""
import os
import random
import subprocess
import sys

import dna_model_train_fixture as events
import e2e_util

SEED = 20261218
CONTIG = "chr4"
LENGTH = 150000
COVERAGE = 20
SPACING = (400, 1500)  # between planted events


def reference(rng, length):
    parts, n = [], 0
    while n < length:
        parts.append("".join(rng.choice("ACGT") for _ in range(rng.randint(60, 300))))
        unit = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
        parts.append(unit * rng.randint(6, 20))
        n += len(parts[-2]) + len(parts[-1])
    return "".join(parts)[:length]


def build(out, seed=SEED, length=LENGTH):
    """Writes ref.fa(.fai) and in.bam(.bai) into out."""
    os.makedirs(out, exist_ok=True)
    rng = random.Random(seed)
    ref = reference(rng, length)
    fa = e2e_util.write_fasta(os.path.join(out, "ref.fa"), [(CONTIG, ref)])
    subprocess.run(["bwa", "index", fa], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    planted = events._events(rng, ref, SPACING, [])
    both = [e for e in planted if rng.random() < 0.35]
    fqs = []
    for h, edits in enumerate((both, planted)):
        seq = e2e_util.apply_edits(ref, 0, len(ref), edits)
        fqs.append(events._simulate(out, "h%d" % h, seq, COVERAGE / 2, seed + h))
    events.align_pairs(out, fa, fqs)


if __name__ == "__main__":
    build(sys.argv[1])
