"""Haplotype events through the hap_dump test tool: the events of each
haplotype, written as VCF records with merge distance 0 and 2, are replayed
onto the reference window by bcftools consensus, which must give back the
haplotype's bases over its span (SNPs, merged runs, insertions, deletions,
indels in homopolymers and short tandem repeats, haplotypes starting inside
the window, seeded random haplotypes); the printEvents texts and event shapes
of a table of cases; and the tool's refusal of bad input."""
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_util import ScratchTestCase, apply_edits, write_fasta  # noqa: E402

TMP = os.environ.get("QV_TEST_TMP", "/tmp")
TOOL = os.path.join(os.path.dirname(os.path.abspath(TMP)), "hap_dump")
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
CONTIG = "chrE"
APPLIED_RE = re.compile(r"Applied (\d+) variants")


def run_tool(args, lines):
    p = subprocess.run([TOOL] + list(args), input="".join(l + "\n" for l in lines),
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


# Windows with a homopolymer and a CA repeat inside.
W1 = "GATTACAGGCTTACCGTAGCTAGGCATCGATCGGATCCATGCA"
W2 = "TGCATGCAGCTAAAAAAAGCTTGCACACACACAGGTCATGCCAT"

# (name, window, haplotypes as (start, stop, edits, cigar or "*")).
REPLAY_CASES = [
    ("equal", W1, [(0, len(W1), [], "*")]),
    ("one SNP", W1, [(0, len(W1), [("snp", 10, "A")], "*")]),
    ("two SNPs far apart", W1, [(0, len(W1), [("snp", 8, "T"), ("snp", 30, "A")], "*")]),
    ("mismatches 2 apart", W1, [(0, len(W1), [("snp", 10, "A"), ("snp", 12, "G")], "*")]),
    ("mismatches 3 apart", W1, [(0, len(W1), [("snp", 10, "A"), ("snp", 13, "A")], "*")]),
    ("mismatch run at the haplotype's end", W1, [(0, len(W1), [("snp", 40, "A"), ("snp", 42, "G")], "*")]),
    ("adjacent mismatches", W1, [(0, len(W1), [("snp", 10, "A"), ("snp", 11, "A"), ("snp", 12, "G")], "*")]),
    ("mismatch run of five with gaps", W1,
     [(0, len(W1), [("snp", 9, "T"), ("snp", 11, "G"), ("snp", 13, "G"), ("snp", 15, "A")], "*")]),
    ("insertion", W1, [(0, len(W1), [("ins", 15, "TTG")], "*")]),
    ("one-base insertion", W1, [(0, len(W1), [("ins", 20, "A")], "*")]),
    ("deletion", W1, [(0, len(W1), [("del", 15, 3)], "*")]),
    ("one-base deletion", W1, [(0, len(W1), [("del", 25, 1)], "*")]),
    ("homopolymer insertion", W2, [(0, len(W2), [("ins", 15, "A")], "*")]),
    ("homopolymer deletion", W2, [(0, len(W2), [("del", 14, 2)], "*")]),
    ("homopolymer extension by another base", W2, [(0, len(W2), [("ins", 18, "T")], "*")]),
    ("STR insertion", W2, [(0, len(W2), [("ins", 27, "CA")], "*")]),
    ("STR deletion", W2, [(0, len(W2), [("del", 26, 4)], "*")]),
    ("STR and homopolymer together", W2, [(0, len(W2), [("ins", 15, "AA"), ("del", 27, 2)], "*")]),
    ("SNP, insertion and deletion", W1,
     [(0, len(W1), [("snp", 6, "T"), ("ins", 16, "GGA"), ("del", 30, 2)], "*")]),
    ("starting inside the window", W1, [(8, len(W1), [("snp", 14, "A"), ("ins", 22, "CC")], "*")]),
    ("inside at both ends", W1, [(5, 35, [("del", 15, 2), ("snp", 25, "G")], "*")]),
    ("given CIGAR", W1, [(0, len(W1), [("ins", 15, "TTG")], "15M3I28M")]),
    ("given CIGAR with a deletion", W1, [(0, len(W1), [("del", 15, 3)], "15M3D25M")]),
    ("given CIGAR, = and X", W1, [(4, 20, [("snp", 10, "A")], "6=1X9=")]),
    ("several haplotypes of one window", W2,
     [(0, len(W2), [("snp", 5, "T")], "*"), (0, len(W2), [("ins", 15, "A")], "*"),
      (3, 40, [("del", 26, 2), ("snp", 35, "A")], "*")]),
]


class HaplotypeEventTestCase(ScratchTestCase):
    scratch_prefix = "e2e_hapevents_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The oracles are required: a missing one fails, never skips.
        assert BCFTOOLS, "bcftools is required"
        assert SAMTOOLS, "samtools is required"
        assert os.access(TOOL, os.X_OK), TOOL + " is not built"

    def replay(self, tag, haps, merge, flank=25):
        """Runs the tool over haps ((window, bases, start, stop, cigar), spans
        as window offsets), each haplotype with its window on a contig of its
        own between random flanks, and checks that one bcftools consensus run
        over all the spans rebuilds every haplotype from its VCF records. The
        tool's output."""
        rng = random.Random(tag)
        contigs, lines, regions = [], [], []
        for i, (window, bases, start, stop, cigar) in enumerate(haps):
            name = "%s_%d" % (CONTIG, i)
            left = "".join(rng.choice("ACGT") for _ in range(flank))
            right = "".join(rng.choice("ACGT") for _ in range(flank))
            contigs.append((name, left + window + right))
            lines.append("ref %s %d %s" % (name, flank, window))
            lines.append("hap %s %d %d %s" % (bases or "-", flank + start, flank + stop, cigar))
            regions.append("%s:%d-%d" % (name, flank + start + 1, flank + stop))
        fa = write_fasta(self.path(tag + ".fa"), contigs)
        vcf = self.path(tag + ".vcf")
        rc, out, err = run_tool(["events", "--merge", str(merge), "--vcf", vcf], lines)
        self.assertEqual(rc, 0, err)
        texts = [l for l in out.splitlines() if l.startswith("bases=")]
        self.assertEqual(len(texts), len(haps), out)
        with open(vcf) as f:
            n_records = sum(1 for line in f if not line.startswith("#"))
        gz = vcf + ".gz"
        subprocess.run([BCFTOOLS, "view", "-Oz", "-o", gz, vcf], check=True, capture_output=True)
        subprocess.run([BCFTOOLS, "index", "-f", gz], check=True, capture_output=True)
        fasta = subprocess.run([SAMTOOLS, "faidx", fa] + regions, check=True, capture_output=True).stdout
        p = subprocess.run([BCFTOOLS, "consensus", gz], input=fasta, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        got = {}
        for rec in p.stdout.decode().split(">")[1:]:
            head, _, seq = rec.partition("\n")
            got[head.strip()] = seq.replace("\n", "")
        for i, (window, bases, start, stop, cigar) in enumerate(haps):
            self.assertEqual(got.get(regions[i]), bases, "haplotype %d: %s" % (i, texts[i]))
        applied = APPLIED_RE.search(p.stderr.decode())
        self.assertIsNotNone(applied, p.stderr.decode())
        # Every record applied: none overlapped another of its haplotype.
        self.assertEqual(int(applied.group(1)), n_records)
        return out

    def test_replay_table(self):
        haps = []
        for name, window, specs in REPLAY_CASES:
            for s, e, edits, cigar in specs:
                haps.append((window, apply_edits(window, s, e, edits), s, e, cigar))
        for merge in (0, 2):
            with self.subTest(merge=merge):
                self.replay("table_m%d" % merge, haps, merge)

    def test_merge_distance_changes_the_records_not_the_replay(self):
        window = W1
        hap = apply_edits(window, 0, len(window), [("snp", 10, "A"), ("snp", 12, "G")])
        counts = {}
        for merge in (0, 2):
            self.replay("merge_count_%d" % merge, [(window, hap, 0, len(window), "*")], merge)
            with open(self.path("merge_count_%d.vcf" % merge)) as f:
                counts[merge] = [l.split("\t")[3:5] for l in f if not l.startswith("#")]
        self.assertEqual(counts[0], [["T", "A"], ["A", "G"]])
        self.assertEqual(counts[2], [["TTA", "ATG"]])

    def test_replay_random(self):
        rng = random.Random(20250125)
        haps = []
        for _ in range(150):
            length = rng.randint(70, 200)
            window = "".join(rng.choice("ACGT") for _ in range(length))
            start = rng.choice([0, 0, rng.randint(1, 20)])
            stop = rng.choice([length, length, length - rng.randint(1, 20)])
            edits, pos = [], start + 12
            while True:
                pos += rng.randint(8, 30)
                if pos > stop - 14:
                    break
                kind = rng.choice(["snp", "snp", "ins", "del"])
                if kind == "snp":
                    edits.append(("snp", pos, rng.choice([b for b in "ACGT" if b != window[pos]])))
                elif kind == "ins":
                    edits.append(("ins", pos, "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))))
                else:
                    edits.append(("del", pos, rng.randint(1, 4)))
            haps.append((window, apply_edits(window, start, stop, edits), start, stop, "*"))
        for merge in (0, 2):
            with self.subTest(merge=merge):
                out = self.replay("random_m%d" % merge, haps, merge)
                self.assertNotIn("no end-to-end alignment", out)


# (what, ref line, hap line, tool arguments, expected output lines)
TEXT_CASES = [
    ("SNP", "ref chr1 100 ACGTACGTACGTTTGCA", "hap ACGTACCTACGTTTGCA 100 117 *", [],
     ["bases=ACGTACCTACGTTTGCA,len=17,GenomeLoc=chr1:101-117,isRef=f,score=0*.001,cigar=17M,"
      "events=EventMap{chr1:107-107/C,}",
      "event SUB 106 107 6 1 C"]),
    ("score shown", "ref chr1 100 ACGTACGTACGTTTGCA", "hap ACGTACCTACGTTTGCA 100 117 17M -0.0625", ["--score"],
     ["bases=ACGTACCTACGTTTGCA,len=17,GenomeLoc=chr1:101-117,isRef=f,score=-63*.001,cigar=17M,"
      "events=EventMap{chr1:107-107/C,}",
      "event SUB 106 107 6 1 C"]),
    ("score hidden", "ref chr1 100 ACGTACGTACGTTTGCA", "hap ACGTACCTACGTTTGCA 100 117 17M -0.0625", [],
     ["bases=ACGTACCTACGTTTGCA,len=17,GenomeLoc=chr1:101-117,isRef=f,score=0*.001,cigar=17M,"
      "events=EventMap{chr1:107-107/C,}",
      "event SUB 106 107 6 1 C"]),
    ("insertion, aligned", "ref chr1 100 ACGTACGTACGTTTGCA", "hap ACGTACGTAACGTTTGCA 100 117 *", [],
     ["bases=ACGTACGTAACGTTTGCA,len=18,GenomeLoc=chr1:101-117,isRef=f,score=0*.001,cigar=8M1I9M,"
      "events=EventMap{chr1:108-108/TA,}",
      "event INS 107 108 7 2 TA"]),
    ("deletion, aligned", "ref chr1 100 ACGTACGTACGTTTGCA", "hap ACGTCGTACGTTTGCA 100 117 *", [],
     ["bases=ACGTCGTACGTTTGCA,len=16,GenomeLoc=chr1:101-117,isRef=f,score=0*.001,cigar=4M1D12M,"
      "events=EventMap{chr1:104-105/T,}",
      "event DEL 103 105 3 1 T"]),
    ("merged run", "ref chr1 100 ACGTACGTAC", "hap AGGAACGTAC 100 110 10M", ["--merge", "2"],
     ["bases=AGGAACGTAC,len=10,GenomeLoc=chr1:101-110,isRef=f,score=0*.001,cigar=10M,"
      "events=EventMap{chr1:102-102/G,chr1:104-104/A,}",
      "event SUB 101 104 1 3 GGA"]),
    ("soft clips at both ends", "ref chr1 100 ACGTACGTAC", "hap TTGTACGTCC 102 108 2S6M2S", [],
     ["bases=TTGTACGTCC,len=10,GenomeLoc=chr1:103-108,isRef=f,score=0*.001,cigar=2S6M2S,"
      "events=EventMap{chr1:103-103/TTG,chr1:108-108/TCC,}",
      "event CLIP 102 103 0 3 TTG", "event CLIP 107 108 7 3 TCC"]),
    ("N with the base check", "ref chr1 100 ACGTACGTAC", "hap ACGNACGTAC 100 110 10M", [],
     ["bases=ACGNACGTAC,len=10,GenomeLoc=chr1:101-110,isRef=f,score=0*.001,cigar=10M,events=EventMap{}"]),
    ("N without the base check", "ref chr1 100 ACGTACGTAC", "hap ACGNACGTAC 100 110 10M", ["--no-base-check"],
     ["bases=ACGNACGTAC,len=10,GenomeLoc=chr1:101-110,isRef=f,score=0*.001,cigar=10M,events=EventMap{}",
      "event SUB 103 104 3 1 N"]),
    ("empty haplotype", "ref chr1 100 ACGTACGTAC", "hap - 102 105 *", [],
     ["bases=,len=0,GenomeLoc=chr1:103-105,isRef=f,score=0*.001,cigar=3D,events=EventMap{}"]),
]


class HaplotypeTextTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.access(TOOL, os.X_OK), TOOL + " is not built"

    def test_texts(self):
        for what, ref, hap, args, want in TEXT_CASES:
            with self.subTest(what):
                rc, out, err = run_tool(["events"] + args, [ref, hap])
                self.assertEqual(rc, 0, err)
                self.assertEqual(out.splitlines(), want)

    def test_bad_input(self):
        cases = [
            ("span outside the window", ["ref c 10 ACGT", "hap ACGT 8 12 4M"], "span outside"),
            ("CIGAR not fitting the span", ["ref c 10 ACGT", "hap ACGT 10 14 5M"], "does not fit"),
            ("CIGAR not fitting the bases", ["ref c 10 ACGT", "hap ACG 10 14 4M"], "does not fit"),
            ("bad CIGAR", ["ref c 10 ACGT", "hap ACGT 10 14 4Q"], "bad CIGAR"),
            ("soft clip inside", ["ref c 10 ACGTAC", "hap ACGTAC 10 14 2M2S2M"], "soft clip inside"),
            ("no reference", ["hap ACGT 10 14 4M"], "before the ref line"),
            ("a contig twice", ["ref c 10 ACGT", "ref c 10 ACGT"], "contig of an earlier window"),
            ("bad reference line", ["ref c -1 ACGT"], "expected ref"),
            ("unknown line", ["ref c 10 ACGT", "foo"], "unknown line kind"),
        ]
        for what, lines, message in cases:
            with self.subTest(what):
                rc, out, err = run_tool(["events"], lines)
                self.assertEqual(rc, 2, out)
                self.assertIn(message, err)
                self.assertIn("line %d" % len(lines), err)


if __name__ == "__main__":
    unittest.main()
