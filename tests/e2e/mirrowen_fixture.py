"""The Mirrowen read fixture, seeded: a 2.2 Mb reference (reference.fa, bwa
index and .fai) and a sample whose genome carries a 200 kb heterozygous
deletion and a 300 kb heterozygous tandem duplication, sequenced as 100-base
pairs (art_illumina, HiSeq 2500 profile, 300-base fragments) to 12x over
both haplotypes and aligned with bwa mem (sample.bam, read group rg1, sample
S1). targets.bed holds padded-to-be targets that cross the 1,000-base steps.
The benchmark reuses it with its own CONTIGS, EVENTS, THREADS and FOLD.
Usage: mirrowen_fixture.py OUT_DIR"""
import os
import random
import shutil
import subprocess
import sys

import pysam

import cnv_fixture

# chr1 runs past 1 Mb so that the tests' 1,000,000-base shards cut it.
CONTIGS = [("chr1", 1200000), ("chr2", 1000000)]
# (contig, start, end) of each event on the first haplotype.
DELETION = ("chr1", 600000, 800000)
DUPLICATION = ("chr2", 400000, 700000)
# Every event as (contig, start, end, copies of [start, end) on the first
# haplotype): 0 deletes, 2 duplicates in tandem, 3 triplicates.
EVENTS = [DELETION + (0,), DUPLICATION + (2,)]
READ_LEN = 100
FRAGMENT = 300
FOLD = 6  # per haplotype
SEED = 1041
THREADS = 2


def _haplotypes(seqs):
    """The two haplotypes: the first with the events, the second the reference."""
    first = dict(seqs)
    # Right to left, so the coordinates of the events still to apply hold.
    for c, s, e, copies in sorted(EVENTS, key=lambda ev: -ev[1]):
        first[c] = first[c][:s] + first[c][s:e] * copies + first[c][e:]
    return [first, seqs]


def _targets(rng):
    """About one target per 20 kb, 150 to 400 bases, placed so that many
    cross a multiple of 1,000 once padded."""
    out = []
    for contig, length in CONTIGS:
        pos = 5000
        while pos + 5000 < length:
            start = (pos // 1000) * 1000 + rng.randint(600, 900)
            out.append((contig, start, start + rng.randint(150, 400), "t%d" % len(out)))
            pos += rng.randint(15000, 25000)
    return out


def shared():
    """The fixture built once for all tests of a run (see
    e2e_util.shared_fixture). Returns the reference, BAM and BED paths."""
    import e2e_util
    here = os.path.dirname(os.path.abspath(__file__))
    folder = e2e_util.shared_fixture("mirrowen", os.path.join(here, "mirrowen_fixture.py"),
                                     helpers=[os.path.join(here, "cnv_fixture.py")])
    return tuple(os.path.join(folder, n) for n in ("reference.fa", "sample.bam", "targets.bed"))


def build(out_dir):
    """Makes the fixture in out_dir (a new folder). Returns the reference,
    BAM and BED paths."""
    _make(out_dir)
    return tuple(os.path.join(out_dir, n) for n in ("reference.fa", "sample.bam", "targets.bed"))


def _make(out_dir):
    os.makedirs(out_dir)
    ref = os.path.join(out_dir, "reference.fa")
    bam = os.path.join(out_dir, "sample.bam")
    rng = random.Random(SEED)
    seqs = cnv_fixture.reference(ref, CONTIGS, SEED)
    cnv_fixture.write_bed(os.path.join(out_dir, "targets.bed"), _targets(rng))
    subprocess.run(["bwa", "index", ref], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    fqs = []
    for h, hap in enumerate(_haplotypes(seqs)):
        fa = os.path.join(out_dir, "hap%d.fa" % h)
        with open(fa, "w") as f:
            for name, _ in CONTIGS:
                f.write(">%s\n%s\n" % (name, hap[name]))
        prefix = os.path.join(out_dir, "hap%d_" % h)
        subprocess.run(["art_illumina", "-ss", "HS25", "-i", fa, "-p", "-l", str(READ_LEN), "-f", str(FOLD),
                        "-m", str(FRAGMENT), "-s", "30", "-o", prefix, "-rs", str(SEED + h), "-na", "-q"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.remove(fa)
        fqs.append((prefix + "1.fq", prefix + "2.fq"))
    pairs = [os.path.join(out_dir, "reads%d.fq" % m) for m in (1, 2)]
    for m in (0, 1):
        with open(pairs[m], "w") as out:
            for fq in fqs:
                with open(fq[m]) as part:
                    shutil.copyfileobj(part, out)
                os.remove(fq[m])
    sam = os.path.join(out_dir, "sample.sam")
    with open(sam, "w") as out:
        subprocess.run(["bwa", "mem", "-t", str(THREADS), "-R", "@RG\\tID:rg1\\tSM:S1", ref] + pairs, check=True,
                       stdout=out, stderr=subprocess.DEVNULL)
    for p in pairs:
        os.remove(p)
    pysam.sort("-@", str(THREADS), "-l", "1", "-o", bam, sam)
    os.remove(sam)
    pysam.index(bam)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print("\n".join(build(sys.argv[1])))
