#!/usr/bin/env python3
"""Plants structural-variant junctions on a seeded random reference and writes
them as single breakends, the input of SVSolver.

Each junction joins two reference sides. A side is a contig, a 0-based
position and an orientation: R keeps the bases up to the position (the ALT
begins with the base), L keeps the bases from the position on (the ALT ends
with it). Each side is seen by one read that aligns to it and runs on across
the junction; the bases past the junction are the breakend's inserted bases,
and INFO BNDHAP holds the aligned part with its CIGAR. Planted cases: RR, RL,
LR and LL joins with 0, 5, 25 and 35 inserted bases (35 is past the default
max_insertion and stays unpaired), 3 bases of homology (a CIPOS), a side
joined to itself, a read split where the reference simply continues (never
paired), a low-complexity haplotype, support 1 and 4, a record of two alleles
of which only the second has a mate, a repeated record with INFO ".", an
input CIPOS, a record whose ALT is "." and a SNP. Fillers of random kind make
the set larger than one solving chunk.

Writes OUTDIR/svsolver_breakends.vcf.gz (bgzip, tabix index) and
OUTDIR/svsolver_truth.tsv: per breakend allele its record ID, allele index and
either "unpaired" or the mate contig, the 1-based mate position, the bracket,
the junction bases as the mate ALT carries them and the CIPOS it must get.

usage: make_svsolver_testdata.py [--fillers N] [--seed S] OUTDIR
"""
import argparse
import os
import random
import subprocess

CONTIGS = [("chr1", 20000), ("chr2", 15000)]
SLOT = 250  # bases between planted sides: reads of different sides never meet
COMP = {"A": "T", "C": "G", "G": "C", "T": "A"}


def rc(s):
    return "".join(COMP[c] for c in reversed(s))


class Planter:
    def __init__(self, seed, fillers):
        self.r = random.Random(seed)
        self.ref = {name: [self.r.choice("ACGT") for _ in range(length)] for name, length in CONTIGS}
        self.slots = [(name, p) for name, length in CONTIGS for p in range(300, length - 300, SLOT)]
        self.r.shuffle(self.slots)
        self.records = []  # (contig, pos, id, ref, alts, info, sample)
        self.truth = []    # (id, allele, fields...)
        self.fillers = fillers
        self.next_id = 0

    def seq(self, contig, a, b):
        return "".join(self.ref[contig][a:b])

    def away(self, side, length):
        """The side's reference read away from its junction."""
        contig, pos, orient = side
        if orient == "L":
            return self.seq(contig, pos, pos + length)
        return rc(self.seq(contig, pos - length + 1, pos + 1))

    def slot(self):
        return self.slots.pop()

    def new_id(self):
        self.next_id += 1
        return "bnd%03d" % self.next_id

    def allele(self, side, clip, aligned, cigar=True):
        """ALT and BNDHAP item of a side whose read runs on with clip (read
        from the side across the junction)."""
        contig, pos, orient = side
        base = self.ref[contig][pos]
        if orient == "R":
            alt = base + clip + "."
            seq = self.seq(contig, pos - aligned + 1, pos + 1)
            ops = "%dM%dS" % (aligned, len(clip)) if clip else "%dM" % aligned
        else:
            alt = "." + rc(clip) + base
            seq = self.seq(contig, pos, pos + aligned)
            ops = "%dS%dM" % (len(clip), aligned) if clip else "%dM" % aligned
        return alt, seq + ("|" + ops if cigar else "")

    def record(self, side, alleles, haps, ad, info_extra="", rid=None):
        contig, pos, _ = side
        rid = rid or self.new_id()
        info = "SVTYPE=BND;" + info_extra + "BNDHAP=" + ",".join(haps)
        self.records.append((contig, pos, rid, self.ref[contig][pos], ",".join(alleles), info, "0/1:" + ad))
        return rid

    def junction_bases(self, side, inserted):
        contig, pos, orient = side
        base = self.ref[contig][pos]
        return base + inserted if orient == "R" else rc(inserted) + base

    def plant(self, o1, o2, inserted="", homology=0, clips=(30, 30), aligned=(80, 80), ads=("10,5", "10,5"),
              paired=True, cigar=True, first_side_first=False):
        """One junction between two fresh sides; its two breakend records.
        first_side_first: side 1 comes first in the file (a read that ends
        at the junction is found only by its own seed, which must then be
        the earlier breakend's)."""
        c1, p1 = self.slot()
        c2, p2 = self.slot()
        order = {name: i for i, (name, _) in enumerate(CONTIGS)}
        if first_side_first and (order[c1], p1) > (order[c2], p2):
            (c1, p1), (c2, p2) = (c2, p2), (c1, p1)
        true1, true2 = (c1, p1, o1), (c2, p2, o2)
        if homology:
            # Both references run on with the shared bases, so each read's
            # alignment reaches past the true junction by homology bases.
            shared = "".join(self.r.choice("ACGT") for _ in range(homology))
            self.continue_with(true1, shared)
            self.continue_with(true2, rc(shared))
        seen1 = self.shift(true1, homology)
        seen2 = self.shift(true2, homology)
        t1, t2 = clips
        # A clip of None: the read ends at the junction, before the inserted bases.
        clip1 = "" if t1 is None else inserted + self.away(true2, t1)
        clip2 = "" if t2 is None else rc(inserted) + self.away(true1, t2)
        ids = []
        for seen, clip, a, ad in ((seen1, clip1, aligned[0], ads[0]), (seen2, clip2, aligned[1], ads[1])):
            alt, hap = self.allele(seen, clip, a, cigar)
            ids.append(self.record(seen, [alt], [hap], ad))
        for me, seen, mate_true, mate_orient, ins in ((0, seen1, true2, o2, inserted), (1, seen2, true1, o1, rc(inserted))):
            if not paired:
                self.truth.append((ids[me], 0, "unpaired"))
                continue
            bracket = "[" if mate_orient == "L" else "]"
            cipos = ""
            if homology:
                cipos = "0,%d" % homology if seen[2] == "L" else "-%d,0" % homology
            self.truth.append((ids[me], 0, "paired", mate_true[0], mate_true[1] + 1, bracket,
                               self.junction_bases(seen, ins), cipos))
        return ids, (seen1, seen2)

    def continue_with(self, side, bases):
        """The side's reference continues past its junction with bases."""
        contig, pos, orient = side
        h = len(bases)
        if orient == "R":
            self.ref[contig][pos + 1:pos + 1 + h] = list(bases)
        else:
            self.ref[contig][pos - h:pos] = list(rc(bases))

    @staticmethod
    def shift(side, h):
        contig, pos, orient = side
        return (contig, pos + h, orient) if orient == "R" else (contig, pos - h, orient)

    def build(self):
        # the four orientations with growing insertions; 35 is past max_insertion
        self.plant("R", "R", "")
        self.plant("R", "L", self.bases(5))
        self.plant("L", "R", self.bases(25))
        self.plant("L", "L", self.bases(35), clips=(40, 40), paired=False)
        # 3 bases of homology, and an input CIPOS kept beside the new one
        ids, sides = self.plant("R", "L", homology=3)
        self.add_info(ids[0], "CIPOS=-10,10;")
        # support: 4 takes part, 1 does not (its mate then has no partner)
        self.plant("L", "R", self.bases(2), ads=("10,5", "10,5"))
        self.plant("R", "R", self.bases(4), ads=("10,2", "10,6"), paired=False)
        # a read without inserted bases, its mate across 3 inserted bases
        self.plant("R", "L", self.bases(3), clips=(None, 35), first_side_first=True)
        # without CIGARs
        self.plant("L", "L", self.bases(1), cigar=False)
        self.self_pair()
        self.reference_join()
        self.low_complexity()
        self.two_alleles()
        dup_ids, dup_sides = self.plant("R", "R", self.bases(6))
        self.repeat_with_dot_info(dup_ids[0], dup_sides[0])
        self.plain_records()
        for _ in range(self.fillers):
            o1, o2 = self.r.choice("RL"), self.r.choice("RL")
            ins = self.bases(self.r.randint(0, 12))
            clips = (self.r.randint(len(ins) + 25, 60), self.r.randint(25, 60))
            self.plant(o1, o2, ins, clips=clips, aligned=(self.r.randint(60, 120), self.r.randint(60, 120)),
                       ads=("10,%d" % self.r.randint(3, 9), "12,%d" % self.r.randint(3, 9)))

    def bases(self, n):
        return "".join(self.r.choice("ACGT") for _ in range(n))

    def add_info(self, rid, text):
        for i, rec in enumerate(self.records):
            if rec[2] == rid:
                self.records[i] = rec[:5] + (rec[5].replace("SVTYPE=BND;", "SVTYPE=BND;" + text),) + rec[6:]

    def self_pair(self):
        # An R side joined to its own reverse complement: one record, its own mate.
        contig, pos = self.slot()
        side = (contig, pos, "R")
        clip = self.away(side, 40)
        alt, hap = self.allele(side, clip, 80)
        rid = self.record(side, [alt], [hap], "10,5")
        self.truth.append((rid, 0, "paired", contig, pos + 1, "]", self.junction_bases(side, ""), ""))

    def reference_join(self):
        # Two halves of a read over plain reference: R at pos, L at pos + 1.
        contig, pos = self.slot()
        left, right = (contig, pos, "R"), (contig, pos + 1, "L")
        for side, clip in ((left, self.away(right, 40)), (right, self.away(left, 40))):
            alt, hap = self.allele(side, clip, 80)
            self.truth.append((self.record(side, [alt], [hap], "10,5"), 0, "unpaired"))

    def low_complexity(self):
        # The haplotype of the first side begins with 25 A: it stays out, and
        # its mate finds nobody.
        self.plant("R", "L", "T" * 25, clips=(0, 40), paired=False)

    def two_alleles(self):
        # One record, two R alleles at one side: the first runs into bases no
        # other read has, the second into a planted mate.
        contig, pos = self.slot()
        mate_contig, mate_pos = self.slot()
        side, mate = (contig, pos, "R"), (mate_contig, mate_pos, "L")
        junk = self.bases(35)
        ins = self.bases(4)
        alt1, hap1 = self.allele(side, junk, 80)
        alt2, hap2 = self.allele(side, ins + self.away(mate, 35), 80)
        rid = self.record(side, [alt1, alt2], [hap1, hap2], "10,3,6")
        self.truth.append((rid, 0, "unpaired"))
        self.truth.append((rid, 1, "paired", mate_contig, mate_pos + 1, "[", self.junction_bases(side, ins), ""))
        malt, mhap = self.allele(mate, rc(ins) + self.away(side, 35), 80)
        mid = self.record(mate, [malt], [mhap], "10,5")
        self.truth.append((mid, 0, "paired", contig, pos + 1, "]", self.junction_bases(mate, rc(ins)), ""))

    def repeat_with_dot_info(self, rid, side):
        # The same CHROM, POS, REF and allele again, without INFO: the first
        # record's breakend stands for both.
        first = next(rec for rec in self.records if rec[2] == rid)
        dup = rid + "_again"
        self.records.append(first[:2] + (dup,) + first[3:5] + (".", "0/1:10,5"))
        t = next(t for t in self.truth if t[0] == rid)
        self.truth.append((dup,) + t[1:])

    def plain_records(self):
        contig, pos = self.slot()
        ref = self.ref[contig][pos]
        snp = "C" if ref != "C" else "G"
        self.records.append((contig, pos, self.new_id(), ref, snp, "SVTYPE=SNP", "0/1:10,5"))
        self.records.append((contig, pos + 10, self.new_id(), self.ref[contig][pos + 10], ".", ".", "0/0:10,0"))

    def write(self, outdir):
        os.makedirs(outdir, exist_ok=True)
        order = {name: i for i, (name, _) in enumerate(CONTIGS)}
        recs = sorted(self.records, key=lambda r: (order[r[0]], r[1]))
        path = os.path.join(outdir, "svsolver_breakends.vcf")
        with open(path, "w") as f:
            f.write("##fileformat=VCFv4.2\n")
            for name, length in CONTIGS:
                f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
            f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type of structural variant">\n'
                    '##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Aligned haplotype of the breakend '
                    'and its CIGAR">\n'
                    '##INFO=<ID=CIPOS,Number=2,Type=Integer,Description="Confidence interval around POS">\n'
                    '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
                    '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n'
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tSAMPLE1\n")
            for contig, pos, rid, ref, alts, info, sample in recs:
                f.write("%s\t%d\t%s\t%s\t%s\t30\tPASS\t%s\tGT:AD\t%s\n" % (contig, pos + 1, rid, ref, alts, info, sample))
        subprocess.run(["bgzip", "-f", path], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", path + ".gz"], check=True)
        with open(os.path.join(outdir, "svsolver_truth.tsv"), "w") as f:
            f.write("#id\tallele\tstate\tmate_contig\tmate_pos\tbracket\tjunction\tcipos\n")
            for t in self.truth:
                f.write("\t".join(str(x) for x in t) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--fillers", type=int, default=50)
    ap.add_argument("--seed", type=int, default=113)
    ap.add_argument("outdir")
    a = ap.parse_args()
    if a.fillers * 2 + 40 > sum(length for _, length in CONTIGS) // SLOT:
        # more junctions than slots: widen the contigs
        scale = (a.fillers * 2 + 40) * SLOT // sum(length for _, length in CONTIGS) + 1
        CONTIGS[:] = [(name, length * scale) for name, length in CONTIGS]
    p = Planter(a.seed, a.fillers)
    p.build()
    p.write(a.outdir)


if __name__ == "__main__":
    main()
