"""Haplotype CIGARs from real inputs through the hidden HapCigarDump algo: per
region it builds the read clips and the reference haplotype from a BAM and
a FASTA, runs computeCigar (and the iterative form) on candidate sequences
and prints each haplotype's printEvents line. Every haplotype's events
(soft clips left out) are written as VCF and replayed onto the reference by
bcftools consensus, which must give back the haplotype's bases over its
span: SNPs, insertions, deletions, indels in a homopolymer and a tandem
repeat, dangling ends completed from the reference, and a dangling tail
made of soft-clipped read bases that is cut off. Also the refusals of bad
candidate files."""
import os
import random
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_util import (BCFTOOLS, SAMTOOLS, TESTALGOS_OR_BUILT, ScratchTestCase, apply_edits, need,  # noqa: E402
                      run, sort_and_index, write_fasta)

CONTIG = "chrH"
WIN = 100
# Windows (0-based starts); each is one interval and one shard of the run.
STARTS = [100, 300, 500, 700, 900, 1100, 1300]
LINE = re.compile(r"^bases=([ACGTN]*),len=\d+,GenomeLoc=([^:]+):(\d+)-(\d+),isRef=([tf]),score=[^,]*,"
                  r"cigar=([0-9MIDNSHP=X]*),events=EventMap\{(.*)\}$")
EVENT = re.compile(r"([^,:]+):(\d+)-(\d+)/([ACGTN]*),")


def make_reference(seed=20261214):
    rng = random.Random(seed)
    seq = [rng.choice("ACGT") for _ in range(1500)]
    # a homopolymer in window 2 and a CA repeat in window 3
    seq[540:548] = list("AAAAAAAA")
    seq[539] = "G"
    seq[548] = "C"
    seq[740:752] = list("CACACACACACA")
    seq[739] = "T"
    seq[752] = "G"
    return "".join(seq)


def edit(window, edits):
    return apply_edits(window, 0, len(window), edits)


JUNK = "GGTTGGTTGGTT"


def cases(ref):
    """(window start, flags, candidate bases, expected haplotype bases or
    None) per candidate."""
    w = [ref[s:s + WIN] for s in STARTS]
    hp = 540 - 500
    str_at = 740 - 700
    c = [
        (100, "SE", edit(w[0], [("snp", 30, "A" if w[0][30] != "A" else "C")]), None),
        (100, "SE", edit(w[0], [("ins", 45, "TTG")]), None),
        (100, "SE", edit(w[0], [("del", 60, 4)]), None),
        (300, "SE", edit(w[1], [("snp", 20, "T" if w[1][20] != "T" else "G"), ("ins", 50, "CA"),
                                ("del", 70, 2)]), None),
        (500, "SE", edit(w[2], [("ins", hp + 2, "A")]), None),
        (500, "SE", edit(w[2], [("del", hp + 1, 2)]), None),
        (700, "SE", edit(w[3], [("ins", str_at + 4, "CA")]), None),
        (700, "SE", edit(w[3], [("del", str_at + 2, 4)]), None),
    ]
    # dangling: a tail ending early and a head starting late, completed
    # from the reference
    snp = edit(w[4], [("snp", 25, "A" if w[4][25] != "A" else "C")])
    c.append((900, "S", snp[:70], snp))
    d = edit(w[4], [("del", 80, 3)])
    c.append((900, "E", d[20:], d))
    # a tail of soft-clipped read bases: cut and replaced by the reference
    snp5 = edit(w[5], [("snp", 30, "T" if w[5][30] != "T" else "G")])
    c.append((1100, "S", snp5[:70] + JUNK, snp5))
    # the reference path itself
    c.append((1300, "RSE", w[6], w[6]))
    return c


def reads_sam(ref):
    """60-base reads every 7 bases, and over window 5 reads whose aligned
    part ends at the junk's place with the junk soft-clipped."""
    lines = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:%s\tLN:%d" % (CONTIG, len(ref)), "@RG\tID:g\tSM:s"]
    n = 0
    for pos in range(0, len(ref) - 60, 7):
        n += 1
        lines.append("r%d\t0\t%s\t%d\t60\t60M\t*\t0\t0\t%s\t%s\tRG:Z:g" % (n, CONTIG, pos + 1, ref[pos:pos + 60],
                                                                         "I" * 60))
    for k in range(4):
        start = 1100 + 30 + k
        aligned = ref[start:1170]
        seq = aligned + JUNK
        n += 1
        lines.append("sc%d\t0\t%s\t%d\t60\t%dM%dS\t*\t0\t0\t%s\t%s\tRG:Z:g" % (
            n, CONTIG, start + 1, len(aligned), len(JUNK), seq, "I" * len(seq)))
    return "\n".join(lines) + "\n"


def parse(out):
    """{window start: [(bases, start, stop, cigar, events)]} from the dump."""
    by = {}
    cur = None
    for line in out.splitlines():
        if line.startswith("region "):
            m = re.match(r"region [^:]+:(\d+)-(\d+) ", line)
            cur = by.setdefault(int(m.group(1)) - 1, [])
            continue
        m = LINE.match(line)
        assert m, line
        bases, _, s, e, _, cigar, ev = m.groups()
        events = [(int(a) - 1, int(b), allele) for _, a, b, allele in EVENT.findall(ev)]
        cur.append((bases, int(s) - 1, int(e), cigar, events))
    return by


def cigar_ops(cigar):
    return [(int(n), op) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar)]


@need(BCFTOOLS and SAMTOOLS, "bcftools and samtools")
@need(os.access(TESTALGOS_OR_BUILT, os.X_OK), "the driver with test algos")
class HapCigarReplayTest(ScratchTestCase):
    scratch_prefix = "e2e_hapcigar_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = make_reference()
        cls.fa = write_fasta(os.path.join(cls.tmp, "ref.fa"), [(CONTIG, cls.ref)])
        sam = cls.file("reads.sam", reads_sam(cls.ref))
        cls.bam = sort_and_index(sam, os.path.join(cls.tmp, "reads.bam"), quiet=True)
        cls.bed = cls.file("regions.bed", "".join("%s\t%d\t%d\n" % (CONTIG, s, s + WIN) for s in STARTS))
        cls.cases = cases(cls.ref)
        text = ""
        for start, flags, bases, _ in cls.cases:
            text += ">%s:%d-%d %s\n%s\n" % (CONTIG, start + 1, start + WIN, flags, bases)
        cls.cands = cls.file("cands.fa", text)

    def dump(self, tag, extra=()):
        out = self.path(tag + ".txt")
        rc, err = run(TESTALGOS_OR_BUILT, ["-r", self.fa, "-i", self.bam, "--interval", self.bed, "--algo",
                                           "HapCigarDump", "--candidates", self.cands] + list(extra) + [out])
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            return parse(f.read())

    def replay(self, tag, hap):
        """bcftools consensus of hap's events (soft clips left out) over its
        span, and hap's bases without the clipped parts."""
        bases, start, stop, cigar, events = hap
        ops = cigar_ops(cigar)
        lead = ops[0][0] if ops and ops[0][1] == "S" else 0
        trail = ops[-1][0] if ops and ops[-1][1] == "S" else 0
        if lead:
            events = events[1:]
        if trail:
            events = events[:-1]
        vcf = self.path(tag + ".vcf")
        with open(vcf, "w") as f:
            f.write("##fileformat=VCFv4.2\n##contig=<ID=%s,length=%d>\n" % (CONTIG, len(self.ref)))
            f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
            for s, e, allele in events:
                f.write("%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (CONTIG, s + 1, self.ref[s:e], allele))
        subprocess.run([BCFTOOLS, "view", "-Oz", "-o", vcf + ".gz", vcf], check=True, capture_output=True)
        subprocess.run([BCFTOOLS, "index", "-f", vcf + ".gz"], check=True, capture_output=True)
        region = "%s:%d-%d" % (CONTIG, start + 1, stop)
        fasta = subprocess.run([SAMTOOLS, "faidx", self.fa, region], check=True, capture_output=True).stdout
        p = subprocess.run([BCFTOOLS, "consensus", vcf + ".gz"], input=fasta, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        got = "".join(p.stdout.decode().split("\n")[1:])
        return got, bases[lead:len(bases) - trail]

    def check_all(self, tag, by):
        n = 0
        for start, haps in sorted(by.items()):
            for i, hap in enumerate(haps):
                with self.subTest(mode=tag, window=start, hap=i):
                    got, want = self.replay("%s_%d_%d" % (tag, start, i), hap)
                    self.assertEqual(got, want, hap)
                    n += 1
        return n

    def test_compute_cigar(self):
        by = self.dump("plain")
        self.assertEqual(sorted(by), STARTS)
        # every candidate gives a haplotype (plus the reference per window)
        for start in STARTS:
            want = 1 + len({c[2] for c in self.cases if c[0] == start and "R" not in c[1]})
            self.assertEqual(len(by[start]), want, by[start])
        for start, flags, bases, full in self.cases:
            if full is not None:
                with self.subTest(expected=full[:20]):
                    self.assertIn(full, [h[0] for h in by[start]])
        self.assertGreater(self.check_all("plain", by), 15)

    def test_soft_clip_hashes_and_iterative(self):
        by = self.dump("dangling", ["--dangling_len", "3", "--min_uniq", "1"])
        snp5 = [c[3] for c in self.cases if c[0] == 1100][0]
        self.assertIn(snp5, [h[0] for h in by[1100]])
        self.check_all("dangling", by)
        by = self.dump("iterative", ["--iterative"])
        self.assertGreater(self.check_all("iterative", by), 15)


@need(os.access(TESTALGOS_OR_BUILT, os.X_OK), "the driver with test algos")
class HapCigarRefusalTest(ScratchTestCase):
    scratch_prefix = "e2e_hapcigar_bad_"

    def test_bad_candidates(self):
        fa = write_fasta(self.path("ref.fa"), [(CONTIG, "ACGT" * 50)])
        table = [
            ("missing file", None, "cannot open candidates file"),
            ("sequence first", "ACGT\n", "line 1: sequence before a header"),
            ("bad header", ">chrH 1-10\nACGT\n", "line 1: expected >contig:start-end"),
            ("bad flag", ">chrH:1-10 SQ\nACGT\n", "line 1: unknown flag Q"),
            ("bad base", ">chrH:1-10\nACGU\n", "line 2: not a base: U"),
        ]
        for what, text, message in table:
            with self.subTest(what):
                path = self.path("c.fa") if text is None else self.file(what.replace(" ", "_") + ".fa", text)
                if text is None and os.path.exists(path):
                    os.remove(path)
                rc, err = run(TESTALGOS_OR_BUILT, ["-r", fa, "--algo", "HapCigarDump", "--candidates", path,
                                                   self.path("out.txt")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)


if __name__ == "__main__":
    unittest.main()
