"""Builds the Kestrane calling fixture in a folder, from fixed seeds only,
through the region-assembly fixture's simulator (pysam, true alignments):
a 6 kb reference with a 12-base homopolymer and a (CA)x8 repeat, a sample
whose 2x150 pairs carry a het and a hom SNP, two het SNPs 30 bases apart on
one haplotype, an insertion, a deletion in the repeat, a 60-base deletion,
two different ALTs at one site, error bursts after the homopolymer in a
share of the reads crossing it, and a 200-base foreign insertion that the
reads show as soft clips (a breakend). A second sample's pairs come from the
unchanged reference with the same bursts.
Run it as a script to build into a folder:
    kestrane_calls_fixture.py OUTDIR
"""
import os
import sys

import kestrane_assembly_fixture as sim

CONTIG = sim.CONTIG
LENGTH = sim.LENGTH
STR_AT = 1700
MOTIFS = [(STR_AT, "CA" * 8)]
BREAKEND_AT = 5000
EVENTS = [
    ("snp", 500, None, False),
    ("snp", 530, None, False),
    ("snp", 900, None, True),
    ("ins", 1300, "GTT", False),
    ("del", STR_AT + 6, 2, True),
    ("del", 2200, 60, False),
    ("snp", 2800, None, 0),
    ("snp", 2800, None, False),
    ("ins", BREAKEND_AT, 200, True),
]
# Six errors after the run: enough for the calling pass of trim_str_errors.
BURST = ((3, 5, 7, 9, 11, 13), (4, 6, 8, 10, 12, 14), 0.3)
PAIRS = 300
CLIP_INSERTIONS = 30


def build(out):
    """Writes ref.fa, sample.bam (sample1) and ref_only.bam (sample2) with
    their indexes into out; returns the planted events (kind, 0-based
    position, argument, haplotypes)."""
    events, _ = sim.build(out, EVENTS, read_length=150, pairs=PAIRS, sample="sample1", bam_name="sample.bam",
                          burst=BURST, clip_insertions=CLIP_INSERTIONS, motifs=MOTIFS)
    sim.build(out, [], read_length=150, pairs=PAIRS, sample="sample2", bam_name="ref_only.bam", burst=BURST,
              seed=sim.SEED + 1, motifs=MOTIFS)
    return events


def genotype(both):
    return "1/1" if both is True else "0/1"


def write_truth(path, events, ref):
    """The small variants (not the breakend) as a sorted VCF with GTs; the
    two SNPs at one site become one 1/2 record."""
    sites = {}
    for kind, pos, arg, both in events:
        if kind == "snp":
            sites.setdefault(pos, (ref[pos], []))[1].append((arg, both))
        elif kind == "ins" and len(arg) < CLIP_INSERTIONS:
            sites[pos - 1] = (ref[pos - 1], [(ref[pos - 1] + arg, both)])
        elif kind == "del":
            sites[pos - 1] = (ref[pos - 1:pos + arg], [(ref[pos - 1], both)])
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (CONTIG, LENGTH))
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1\n")
        for pos in sorted(sites):
            r, alts = sites[pos]
            gt = "1/2" if len(alts) == 2 else genotype(alts[0][1])
            f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%s\n" % (CONTIG, pos + 1, r, ",".join(a for a, _ in alts), gt))
    return path


if __name__ == "__main__":
    for e in build(sys.argv[1]):
        print("%s\t%d\t%s" % (e[0], e[1] + 1, e[2] if e[0] != "ins" or len(e[2]) < 10 else "%d bases" % len(e[2])))
