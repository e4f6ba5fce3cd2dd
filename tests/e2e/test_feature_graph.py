"""The feature-graph assembler through the fg_dump test tool. A simulated
region with two heterozygous SNPs 10 bases apart, a heterozygous 2-base
insertion and deletion and a homozygous SNP, reads from both haplotypes
aligned by bwa mem: the assembled set holds both truth haplotypes (made by
bcftools consensus -H 1 and -H 2) byte for byte. Hand-made reads check the
allele, filter, scaffold and colouring rules through the trace lines."""
import os
import random
import re
import shutil
import subprocess
import unittest

from e2e_util import ScratchTestCase, built, need, write_fasta

TOOL = built("fg_dump")
HAP = re.compile(r"^haplotype bases=([ACGT]*),len=\d+,GenomeLoc=(\S+),isRef=([tf]),score=(-?\d+)\*\.001,cigar=(\S+)$")
FEATURES = re.compile(r"^(Single )?Features at c1:(\d+)\((\w),(\d+)\) (.*)$")


def run(lines):
    p = subprocess.run([TOOL], input="".join(l + "\n" for l in lines), capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def haplotypes(out):
    """(bases, is_ref, score) of every result haplotype."""
    hs = []
    for line in out.splitlines():
        m = HAP.match(line)
        if m:
            hs.append((m.group(1), m.group(3) == "t", int(m.group(4)) / 1000))
    return hs


def features(err):
    """{(single?, locus): (depth, {allele: count})} of the trace's feature lines
    (the first listing of each position)."""
    out = {}
    for line in err.splitlines():
        m = FEATURES.match(line)
        if m:
            key = (bool(m.group(1)), int(m.group(2)))
            if key in out:
                continue
            alleles = dict((a, int(n)) for a, n in re.findall(r"(\S+?)\((\d+)\)", m.group(5)))
            out[key] = (int(m.group(4)), alleles)
    return out


def count_alleles(reads, start, stop, min_qual=15):
    """Per-position allele counts and depths of (pos, cigar, bases, quals)
    reads: matched bases above min_qual, inserted bases leading the next
    base, deleted bases as '-' (soft clips ignored)."""
    counts, depth = {}, {}

    def add(p, allele):
        counts.setdefault(p, {})
        key = allele or "-"
        counts[p][key] = counts[p].get(key, 0) + 1
        depth[p] = depth.get(p, 0) + 1

    for pos, cigar, bases, quals in reads:
        g, allele, r, q = None, "", pos, 0
        for n, op in re.findall(r"(\d+)([MIDS])", cigar):
            n = int(n)
            if op == "S":
                q += n
            elif op == "M":
                for _ in range(n):
                    if start <= r < stop:
                        if r == g:
                            allele += bases[q]
                        else:
                            if g is not None:
                                add(g, allele)
                            if ord(quals[q]) - 33 <= min_qual:
                                g, allele = None, ""
                            else:
                                g, allele = r, bases[q]
                    r += 1
                    q += 1
            elif op == "I":
                if start <= r < stop:
                    if r == g:
                        allele += bases[q:q + n]
                    else:
                        if g is not None:
                            add(g, allele)
                        g, allele = r, bases[q:q + n]
                q += n
            else:
                for _ in range(n):
                    if start <= r < stop and r != g:
                        if g is not None:
                            add(g, allele)
                        g, allele = r, ""
                    r += 1
        if g is not None:
            add(g, allele)
    return counts, depth


def read_line(name, pos, cigar, bases, qual="I", mapq=60, flag=0, elsewhere=0):
    return "read %s %d %s %s %s %d %d %d" % (name, pos, cigar, bases, qual * len(bases) if len(qual) == 1 else qual,
                                            mapq, flag, elsewhere)


@need(TOOL and os.path.exists(TOOL), "the fg_dump tool")
class FeatureRulesTest(unittest.TestCase):
    REF = "ACGTTGCATGCAAGTCCAGTTACAGCATCGATCGGATCCTAGCAGTCGATCGTAGC"

    def test_alleles_and_filters(self):
        ref = self.REF
        start = 1000
        ins = ref[:20] + "GG" + ref[20:40]  # two bases inserted before ref[20]
        dele = ref[:20] + ref[22:40]        # ref[20] and ref[21] deleted
        rows = [
            # name, reads, expected {(single, locus): alleles subset}, absent loci
            ("insertion leads the next base", [read_line("r%d" % i, start, "20M2I20M", ins) for i in range(3)],
             {(True, start + 20): {"GG" + ref[20]: 3}}, []),
            ("deleted bases are '-'", [read_line("r%d" % i, start, "20M2D18M", dele) for i in range(3)],
             {(True, start + 20): {"-": 3}, (True, start + 21): {"-": 3}}, []),
            ("nine against one drops the position", [read_line("r%d" % i, start, "40M", ref[:40]) for i in range(9)] +
             [read_line("x", start, "40M", ref[:10] + ("A" if ref[10] != "A" else "C") + ref[11:40])],
             {}, [start + 10]),
        ]
        for name, reads, want, absent in rows:
            with self.subTest(case=name):
                rc, out, err = run(["ref c1 %d %s" % (start, ref)] + reads + ["set realignHaplotypes 0", "assemble"])
                self.assertEqual(rc, 0, err)
                got = features(err)
                for key, alleles in want.items():
                    self.assertIn(key, got, err)
                    for a, n in alleles.items():
                        self.assertEqual(got[key][1].get(a), n, err)
                for locus in absent:
                    self.assertNotIn((False, locus), got)
                    self.assertNotIn((True, locus), got)

    def test_quality_at_the_minimum_counts_nothing(self):
        ref = self.REF
        alt = ref[:10] + ("A" if ref[10] != "A" else "C") + ref[11:40]
        for qual, counted in ((15, False), (16, True)):
            with self.subTest(qual=qual):
                q = "I" * 10 + chr(33 + qual) + "I" * 29
                reads = [read_line("r%d" % i, 1000, "40M", alt, qual=q) for i in range(4)]
                rc, out, err = run(["ref c1 1000 %s" % ref] + reads + ["assemble"])
                self.assertEqual(rc, 0, err)
                self.assertEqual((True, 1010) in features(err), counted, err)

    def test_colours_and_haplotypes(self):
        ref = list(self.REF)
        ref[20], ref[30] = "A", "C"
        ref = "".join(ref)
        alt = ref[:20] + "G" + ref[21:30] + "T" + ref[31:]
        both = [read_line("a%d" % i, 1005, "40M", alt[5:45]) for i in range(6)]
        refs = [read_line("r%d" % i, 1005, "40M", ref[5:45]) for i in range(5)]
        second_only = [read_line("s", 1025, "20M", alt[25:45])]
        hom = [read_line("h%d" % i, 1000, "40M", alt[:25] + ref[25:40]) for i in range(4)]
        rows = [
            ("6 against 5", both + refs, [], [(alt, 6.0)]),
            ("a read on the second position joins the best colour", both + refs + second_only, [], [(alt, 7.0)]),
            ("maxHaplotypes 1", both + refs, ["set maxHaplotypes 1"], [(alt, 6.0)]),
            ("homozygous only", hom, [], [(alt[:25] + ref[25:], 0.0)]),
            ("scaffolds below the support", both + refs, ["set minScaffoldSupport 7"], []),
        ]
        for name, reads, settings, new in rows:
            with self.subTest(case=name):
                rc, out, err = run(["ref c1 1000 %s" % ref] + settings + reads + ["assemble"])
                self.assertEqual(rc, 0, err)
                hs = haplotypes(out)
                self.assertEqual(hs[0][:2], (ref, True), out)
                self.assertEqual([(b, s) for b, r, s in hs[1:]], new, out)

    def test_soft_clips(self):
        ref = self.REF
        # Trailing clips ACGT and AC at one position group under ACGT; AG alone.
        clips = [("ACGT", 2), ("AC", 1), ("AG", 1)]
        reads = []
        for clip, n in clips:
            for i in range(n):
                reads.append(read_line("c%s%d" % (clip, i), 1000, "30M%dS" % len(clip), ref[:30] + clip))
        rc, out, err = run(["ref c1 1000 %s" % ref, "set extendSoftClip 1"] + reads + ["assemble"])
        self.assertEqual(rc, 0, err)
        groups = re.findall(r"trailing softclip at c1:1030 (\w+) generates", err)
        self.assertEqual(groups, ["ACGT", "AG"], err)
        # A leading clip of a read starting at the region start has no
        # reference to its left: no feature and no crash.
        lead = [read_line("l%d" % i, 1000, "5S30M", "ACGTA" + ref[:30]) for i in range(3)]
        rc, out, err = run(["ref c1 1000 %s" % ref, "set extendSoftClip 1"] + lead + ["assemble"])
        self.assertEqual(rc, 0, err)
        self.assertIn("leading softclip at c1:1000 ATGCA generates \n", err)
        # The threshold is per clipped base: a perfect 10-base clip scores 250.
        matching = [read_line("m%d" % i, 1000, "30M10S", ref[:40]) for i in range(2)]
        noise = [read_line("n%d" % i, 1000, "30M10S", ref[:30] + "".join("A" if b != "A" else "C" for b in ref[30:40]))
                 for i in range(2)]
        for name, reads, thresh, used in (("score equal to the threshold", matching, 25, True),
                                          ("score below the threshold", matching, 26, False),
                                          ("negative score, threshold 0", noise, 0, False)):
            with self.subTest(case=name):
                rc, out, err = run(["ref c1 1000 %s" % ref, "set extendSoftClip 1",
                                    "set extendSoftClipThresh %d" % thresh] + reads + ["assemble"])
                self.assertEqual(rc, 0, err)
                line = [l for l in err.splitlines() if l.startswith("trailing softclip at c1:1030 ")]
                self.assertEqual(len(line), 1, err)
                self.assertEqual(line[0].endswith("generates "), not used, line[0])
        # Behind a hard clip the soft clip is still the leading one.
        hard = [read_line("k%d" % i, 1010, "3H5S30M", "TTTTT" + ref[10:40]) for i in range(3)]
        rc, out, err = run(["ref c1 1000 %s" % ref, "set extendSoftClip 1"] + hard + ["assemble"])
        self.assertEqual(rc, 0, err)
        self.assertIn("leading softclip at c1:1010 TTTTT generates", err)
        self.assertNotIn("trailing softclip", err)

    def test_region_check(self):
        ref = list(self.REF)
        ref[20], ref[30] = "A", "C"
        ref = "".join(ref)
        alt = ref[:20] + "G" + ref[21:30] + "T" + ref[31:]
        mixed = ref[:20] + "G" + ref[21:40]
        third = ref[:20] + "T" + ref[21:40]
        base = [read_line("a%d" % i, 1005, "40M", alt[5:45]) for i in range(6)] + \
               [read_line("r%d" % i, 1005, "40M", ref[5:45]) for i in range(5)]
        rows = [
            ("passes", base, [0, 0, 0, 1]),
            ("no variation", [read_line("r%d" % i, 1005, "40M", ref[5:45]) for i in range(4)], [1, 0, 0, 0]),
            ("three features", base + [read_line("t%d" % i, 1000, "40M", third) for i in range(4)], [0, 1, 0, 0]),
            ("conflicting scaffolds", base + [read_line("m%d" % i, 1000, "40M", mixed) for i in range(4)],
             [0, 0, 1, 0]),
        ]
        for name, reads, want in rows:
            with self.subTest(case=name):
                rc, out, err = run(["ref c1 1000 %s" % ref] + reads + ["check"])
                self.assertEqual(rc, 0, err)
                regions = [l.split() for l in out.splitlines() if l.startswith("tally regions")][0]
                self.assertEqual([int(x) for x in regions[2:]], [1] + want, out + err)

    def test_bad_input_is_refused(self):
        rows = [
            (["read r 0 4M ACGT IIII"], "the ref line must come first"),
            (["ref c1 0 ACGT", "read r 0 3M ACGT IIII"], "do not agree"),
            (["ref c1 0 ACGT", "set nothing 1"], "expected set"),
            (["ref c1 0 ACGT", "frobnicate"], "unknown line kind"),
        ]
        for lines, message in rows:
            with self.subTest(message=message):
                rc, _, err = run(lines)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)


@need(TOOL and os.path.exists(TOOL), "the fg_dump tool")
@need(shutil.which("bwa"), "bwa")
@need(shutil.which("samtools"), "samtools")
@need(shutil.which("bcftools") and shutil.which("bgzip") and shutil.which("tabix"), "bcftools, bgzip and tabix")
class SimulatedRegionTest(ScratchTestCase):
    scratch_prefix = "fg_"

    def sh(self, *args, stdin=None):
        p = subprocess.run(list(args), input=stdin, capture_output=True, text=True, cwd=self.tmp, timeout=300)
        self.assertEqual(p.returncode, 0, " ".join(args) + "\n" + p.stderr)
        return p.stdout

    def consensus(self, hap, region=None):
        fa = self.sh("samtools", "faidx", "ref.fa", *( [region] if region else ["c1"]))
        text = self.sh("bcftools", "consensus", "-H", str(hap), "truth.vcf.gz", stdin=fa)
        return "".join(text.splitlines()[1:])

    def test_both_truth_haplotypes_are_assembled(self):
        rng = random.Random(81)
        ref = "".join(rng.choice("ACGT") for _ in range(600))
        write_fasta(self.path("ref.fa"), [("c1", ref)])

        def other(b):
            return "A" if b != "A" else "C"

        variants = [(260, ref[259], other(ref[259]), "1|0"), (270, ref[269], other(ref[269]), "0|1"),
                    (290, ref[289], ref[289] + "GT", "1|0"), (310, ref[309:312], ref[309], "0|1"),
                    (330, ref[329], other(ref[329]), "1|1")]
        with open(self.path("truth.vcf"), "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=c1,length=600>\n"
                    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n")
            for pos, r, a, gt in variants:
                f.write("c1\t%d\t.\t%s\t%s\t.\t.\t.\tGT\t%s\n" % (pos, r, a, gt))
        self.sh("samtools", "faidx", "ref.fa")
        self.sh("bgzip", "-f", "truth.vcf")
        self.sh("tabix", "-f", "truth.vcf.gz")
        haps = [self.consensus(1), self.consensus(2)]
        truth = [self.consensus(1, "c1:201-400"), self.consensus(2, "c1:201-400")]
        # Single-end 100-base reads from both haplotypes; a few with an
        # adapter tail that the aligner soft-clips.
        fastq = []
        for h, seq in enumerate(haps):
            for i in range(40):
                a = rng.randint(150, len(seq) - 250)
                r = seq[a:a + 100]
                if i % 10 == 0:
                    r = r[:92] + "TTTTTTTT"
                fastq.append("@h%dr%d\n%s\n+\n%s\n" % (h, i, r, "I" * len(r)))
        with open(self.path("reads.fq"), "w") as f:
            f.write("".join(fastq))
        self.sh("bwa", "index", "ref.fa")
        sam = self.sh("bwa", "mem", "-v", "0", "ref.fa", "reads.fq")
        with open(self.path("reads.sam"), "w") as f:
            f.write(sam)
        self.sh("samtools", "sort", "-o", "reads.bam", "reads.sam")
        self.sh("samtools", "index", "reads.bam")
        lines = ["ref c1 200 %s" % ref[200:400]]
        used = []
        for rec in self.sh("samtools", "view", "-F", "0x904", "reads.bam", "c1:201-400").splitlines():
            f = rec.split("\t")
            lines.append("read %s %d %s %s %s %s %s 0" % (f[0], int(f[3]) - 1, f[5], f[9], f[10], f[4], f[1]))
            if int(f[4]) >= 20:
                used.append((int(f[3]) - 1, f[5], f[9], f[10]))
        counts, depth = count_alleles(used, 200, 400)
        self.assertGreater(len(lines), 40)
        for extend in (0, 1):
            with self.subTest(extendSoftClip=extend):
                rc, out, err = run(lines + ["set extendSoftClip %d" % extend, "assemble"])
                self.assertEqual(rc, 0, err)
                got = [b for b, _, _ in haplotypes(out)]
                for t in truth:
                    self.assertIn(t, got, out)
                if extend:
                    continue
                listed = features(err)
                self.assertEqual(len(listed), 6, err)  # the deletion shows at two positions
                for (_, locus), (shown_depth, alleles) in listed.items():
                    self.assertEqual(shown_depth, depth[locus] + len(alleles), locus)
                    for allele, n in alleles.items():
                        self.assertEqual(n, counts[locus][allele], (locus, allele))


if __name__ == "__main__":
    unittest.main()
