"""The read-threading and multi-k-mer assemblers on real inputs through the
hidden HapCigarDump algo (--assemble hc, --assemble mk with and without read
correction, and path tracing and graph splitting over the multi-k-mer graph): per region two haplotypes are planted
(a het SNP, a hom insertion, indels in a homopolymer and in a CA repeat,
two nearby events in phase, a tandem duplication of a 40-base unit, longer
than the largest listed k-mer size), reads are tiled over them by a
seeded script, and both truth haplotypes must be in the region's result
set; every haplotype's events replay to its bases with bcftools
consensus. The graph dumps pass graphviz: dot renders them, gc counts their
vertices and edges, and a raw graph that acyclic finds cyclic was rejected
before pruning."""
import glob
import os
import random
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_driver_hap_cigar as hapcigar  # noqa: E402
from e2e_util import (BCFTOOLS, SAMTOOLS, TESTALGOS_OR_BUILT, ScratchTestCase, apply_edits, need,  # noqa: E402
                      run, sort_and_index, write_fasta)

CONTIG = hapcigar.CONTIG
WIN = 300
EVENT_AT = 150
READ_LEN = 100
STARTS = [200, 700, 1200, 1700, 2200, 2700]


# graphviz verdicts by file content: (dot status, dot stderr, gc output); acyclic's
GRAPHVIZ = {}
ACYCLIC = {}


def make_reference(seed=30):
    rng = random.Random(seed)
    seq = [rng.choice("ACGT") for _ in range(3200)]
    seq[1200 + 145:1200 + 153] = list("AAAAAAAA")  # homopolymer
    seq[1200 + 144], seq[1200 + 153] = "G", "C"
    seq[1700 + 140:1700 + 152] = list("CACACACACACA")  # CA repeat
    seq[1700 + 139], seq[1700 + 152] = "T", "G"
    return "".join(seq)


def other(base):
    return "A" if base != "A" else "C"


def plants(ref):
    """(window start, [edits of haplotype 1, edits of haplotype 2], what)."""
    w = {s: ref[s:s + WIN] for s in STARTS}
    return [
        (200, [[], [("snp", EVENT_AT, other(w[200][EVENT_AT]))]], "het SNP"),
        (700, [[("ins", EVENT_AT, "TTGCA")]] * 2, "hom insertion"),
        (1200, [[], [("del", 146, 1)]], "homopolymer deletion"),
        (1700, [[], [("ins", 142, "CA")]], "STR insertion"),
        (2200, [[], [("snp", 140, other(w[2200][140])), ("ins", EVENT_AT, "GG")]], "two events in phase"),
        (2700, [[], [("ins", EVENT_AT, w[2700][EVENT_AT - 40:EVENT_AT])]], "tandem duplication"),
    ]


def reads_sam(ref, cases):
    """100-base reads every 2 bases over each haplotype of each window, each
    mapped by its first base (events sit mid-window, so no read that crosses
    one reaches a window end)."""
    lines = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:%s\tLN:%d" % (CONTIG, len(ref)), "@RG\tID:g\tSM:s"]
    n = 0
    for start, haps, _ in cases:
        for edits in haps:
            hap = apply_edits(ref[start:start + WIN], 0, WIN, edits) if edits else ref[start:start + WIN]
            delta = len(hap) - WIN
            for p in range(0, len(hap) - READ_LEN + 1, 2):
                at = start + (p if p < EVENT_AT else max(EVENT_AT, p - delta))
                n += 1
                lines.append("r%d\t0\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t%s\tRG:Z:g" % (
                    n, CONTIG, at + 1, READ_LEN, hap[p:p + READ_LEN], "I" * READ_LEN))
    return "\n".join(lines) + "\n"


@need(BCFTOOLS and SAMTOOLS, "bcftools and samtools")
@need(os.access(TESTALGOS_OR_BUILT, os.X_OK), "the driver with test algos")
class HCAssemblyTest(ScratchTestCase):
    scratch_prefix = "e2e_hcassembly_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ref = make_reference()
        cls.fa = write_fasta(os.path.join(cls.tmp, "ref.fa"), [(CONTIG, cls.ref)])
        cls.cases = plants(cls.ref)
        sam = cls.file("reads.sam", reads_sam(cls.ref, cls.cases))
        cls.bam = sort_and_index(sam, os.path.join(cls.tmp, "reads.bam"), quiet=True)
        cls.bed = cls.file("regions.bed", "".join("%s\t%d\t%d\n" % (CONTIG, s, s + WIN) for s in STARTS))

    MODES = [("hc", ["--assemble", "hc"]), ("mk", ["--assemble", "mk"]),
             ("mk_corrected", ["--assemble", "mk", "--correct_reads"]), ("trace", ["--assemble", "trace"]),
             ("split", ["--assemble", "split"])]

    def dump(self, tag, extra=("--assemble", "hc")):
        out = self.path(tag + ".txt")
        rc, err = run(TESTALGOS_OR_BUILT, ["-r", self.fa, "-i", self.bam, "--interval", self.bed, "--algo",
                                           "HapCigarDump"] + list(extra) + [out])
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            return hapcigar.parse(f.read())

    def test_truth_haplotypes_recovered_and_replayed(self):
        for tag, args in self.MODES:
            self.check_truth(tag, args)

    def check_truth(self, tag, args):
        by = self.dump(tag, args)
        self.assertEqual(sorted(by), STARTS)
        for start, haps, what in self.cases:
            window = self.ref[start:start + WIN]
            got = [h[0] for h in by[start]]
            with self.subTest(what, mode=tag):
                self.assertEqual(got[0], window)  # the reference first
                for edits in haps:
                    truth = apply_edits(window, 0, WIN, edits) if edits else window
                    self.assertIn(truth, got)
                for i, hap in enumerate(by[start]):
                    replayed, want = hapcigar.HapCigarReplayTest.replay(self, "%s_%d_%d" % (tag, start, i), hap)
                    self.assertEqual(replayed, want, hap)

    @need(shutil.which("dot") and shutil.which("gc") and shutil.which("acyclic"), "graphviz")
    def test_graph_dumps_pass_graphviz(self):
        dumps = self.path("dumps")
        os.makedirs(dumps, exist_ok=True)
        out = self.path("dumps.txt")
        rc, err = run(TESTALGOS_OR_BUILT, ["-r", self.fa, "-i", self.bam, "--interval", self.bed, "--algo",
                                           "HapCigarDump", "--assemble", "hc", "--graph_dumps", out],
                      preexec_fn=lambda: os.chdir(dumps))
        self.assertEqual(rc, 0, err)
        files = sorted(glob.glob(os.path.join(dumps, "*.dot")))
        raw = [f for f in files if f.endswith(".raw_readthreading_graph.dot")]
        self.assertGreater(len(raw), len(STARTS))
        for f in files:
            with self.subTest(os.path.basename(f)):
                self.check_dot(f)
                if f in raw:
                    with open(f, "rb") as fh:
                        data = fh.read()
                    if data not in ACYCLIC:
                        ACYCLIC[data] = subprocess.run(["acyclic", "-n", f], capture_output=True).returncode == 1
                    is_cyclic = ACYCLIC[data]
                    # a size with a cycle is rejected before pruning
                    pruned = f.replace(".raw_readthreading_graph.dot", ".pruneLowWeightChains.dot")
                    if is_cyclic:
                        self.assertFalse(os.path.exists(pruned))

    def check_dot(self, f, is_node=lambda l: l.endswith(",shape=box]"), extra_nodes=0):
        """dot renders f; gc counts one node per line is_node accepts (plus
        extra_nodes) and one edge per arrow line."""
        with open(f, "rb") as fh:
            data = fh.read()
        # Most dump files repeat another's bytes (89 files, 24 contents): dot
        # and gc judge each content once, their verdicts read off by content.
        if data not in GRAPHVIZ:
            dot = subprocess.run(["dot", "-Tsvg", "-o", os.devnull, f], capture_output=True, text=True)
            gc = subprocess.run(["gc", "-n", "-e", f], capture_output=True, text=True, check=True) \
                if dot.returncode == 0 else None
            GRAPHVIZ[data] = (dot.returncode, dot.stderr, gc and gc.stdout)
        rc, stderr, counts = GRAPHVIZ[data]
        self.assertEqual(rc, 0, stderr)
        with open(f) as fh:
            lines = fh.read().splitlines()
        nodes, edges = [int(x) for x in counts.split()[:2]]
        self.assertEqual(nodes, sum(1 for l in lines if is_node(l)) + extra_nodes)
        # a reference edge is drawn twice
        self.assertEqual(edges, sum(1 for l in lines if " -> " in l))

    @need(shutil.which("dot") and shutil.which("gc"), "graphviz")
    def test_multi_kmer_dumps_pass_graphviz(self):
        dumps = self.path("dumps_mk")
        os.makedirs(dumps, exist_ok=True)
        rc, err = run(TESTALGOS_OR_BUILT, ["-r", self.fa, "-i", self.bam, "--interval", self.bed, "--algo",
                                           "HapCigarDump", "--assemble", "mk", "--correct_reads", "--graph_dumps",
                                           self.path("dumps_mk.txt")],
                      preexec_fn=lambda: os.chdir(dumps))
        self.assertEqual(rc, 0, err)
        names = sorted(os.listdir(dumps))
        for start in STARTS:
            loc = "%s:%d-%d-sequenceGraph.10.0.0." % (CONTIG, start + 1, start + WIN)
            self.assertIn(loc + "raw_readthreading_graph.dot", names)
            self.assertTrue(any(n.startswith(loc + "pruneLowWeightChains_2_") for n in names), names)
        for n in names:
            with self.subTest(n):
                self.check_dot(os.path.join(dumps, n))

    @need(shutil.which("dot") and shutil.which("gc"), "graphviz")
    def test_graph_split_dumps_pass_graphviz(self):
        dumps = self.path("dumps_split")
        os.makedirs(dumps, exist_ok=True)
        rc, err = run(TESTALGOS_OR_BUILT, ["-r", self.fa, "-i", self.bam, "--interval", self.bed, "--algo",
                                           "HapCigarDump", "--assemble", "split", "--graph_dumps",
                                           self.path("dumps_split.txt")],
                      preexec_fn=lambda: os.chdir(dumps))
        self.assertEqual(rc, 0, err)
        names = sorted(os.listdir(dumps))
        for start in STARTS:
            loc = "split_%s:%d-%d_" % (CONTIG, start + 1, start + WIN)
            self.assertIn(loc + "init.dot", names)
            self.assertIn(loc + "done.dot", names)
        for n in names:
            if not n.startswith("split_"):
                continue
            with self.subTest(n):
                # the unitig vertices plus VS and VT
                self.check_dot(os.path.join(dumps, n), lambda l: "label=" in l, extra_nodes=2)

    def test_bad_options(self):
        for args, message in [(["--assemble", "xx"], "invalid value for --assemble: xx"),
                              (["--assemble", "hc", "--correct_reads"], "--correct_reads needs --assemble mk"),
                              (["--assemble", "hc", "--kmer_sizes", "10,x"], "invalid value for --kmer_sizes")]:
            with self.subTest(args=args):
                rc, err = run(TESTALGOS_OR_BUILT, ["-r", self.fa, "--algo", "HapCigarDump"] + args +
                              [self.path("bad.txt")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
