"""The k-mer graph builder and read correction through the kmer_graph_dump
test tool: graphviz `dot` accepts every dot text (after each build and in the
per-sequence debug dumps), an independent de Bruijn counter equals the
vertices and edge labels of threading graphs, build refusals follow the
repeat flags, and correction of seeded simulated reads with isolated
substitutions never moves a read further from its truth (edlib) and removes
every error lying between trusted k-mers."""
import random
import re
import shutil
import subprocess
import unittest

from e2e_util import built, dot_texts, need, run_lines

try:
    import edlib
except ImportError:
    edlib = None

TOOL = built("kmer_graph_dump")
DOT = shutil.which("dot")
EDGE = re.compile(r'^\tMV_(\d+)_(\S+) -> MV_(\d+)_(\S+) \[label="(\d+)"\];$')
RED = re.compile(r'^\tMV_(\d+)_(\S+) -> MV_(\d+)_(\S+) \[color=red\];$')
NODE = re.compile(r'^\tMV_(\d+)_(\S+) \[label="([^"]*)",shape=box\]$')


def run(lines):
    return run_lines(TOOL, lines)


def parse_dot(text, by_id=False):
    """(vertex id -> k-mer, {(kmer a, kmer b): label}, red edge pairs); the
    edge map is keyed by vertex ids instead with by_id."""
    vertices, edges, red = {}, {}, set()
    for line in text.splitlines()[1:-1]:
        m = EDGE.match(line)
        if m:
            key = (int(m.group(1)), int(m.group(3))) if by_id else (m.group(2), m.group(4))
            assert key not in edges, "edge listed twice: %s" % line
            edges[key] = int(m.group(5))
            continue
        m = RED.match(line)
        if m:
            red.add((m.group(2), m.group(4)))
            continue
        m = NODE.match(line)
        assert m, "unexpected dot line %r" % line
        vertices[int(m.group(1))] = m.group(2)
    return vertices, edges, red


def usable_runs(bases, min_length):
    """The list's runs of a read with good qualities: split at 'N'."""
    return [r for r in bases.split("N") if len(r) >= min_length]


def de_bruijn(ref, haps, reads, k, min_length):
    """Count-weighted k-mer transitions of every sequence (reference from its
    first k-mer, the others from their first)."""
    seqs = [(ref, 1)] + [(h, 1000) for h in haps]
    for _, bases in reads:
        seqs += [(r, 1) for r in usable_runs(bases, min_length)]
    kmers, edges = set(), {}
    if len(ref) >= k:
        kmers.add(ref[:k])  # the reference's first vertex even without a transition
    for s, count in seqs:
        if len(s) <= k:
            continue
        for i in range(len(s) - k + 1):
            kmers.add(s[i:i + k])
        for i in range(len(s) - k):
            key = (s[i:i + k], s[i + 1:i + 1 + k])
            edges[key] = edges.get(key, 0) + count
    return kmers, edges


def random_bases(rng, n, alphabet="ACGT"):
    return "".join(rng.choice(alphabet) for _ in range(n))


def case_lines(ref, haps, reads, k, flags="0 1 1 1", min_length=1, steps=("buildThreadingGraph",)):
    lines = ["list %d 0" % min_length, "k %d" % k, "flags " + flags, "ref " + ref]
    lines += ["hap " + h for h in haps]
    lines += ["read %s %s %s %s" % ("r%d" % i, sample, b, "I" * len(b)) for i, (sample, b) in enumerate(reads)]
    return lines + ["step " + s for s in steps]


def random_case(rng):
    """A reference, maybe a haplotype, and reads sampled from both with a few
    substitutions, N bases, lower-case and other letters."""
    k = rng.choice([3, 4, 5, 7, 10, 25])
    ref = random_bases(rng, rng.randint(k, 120), rng.choice(["ACGT", "AC", "ACGT"]))
    haps = []
    if rng.random() < 0.5 and len(ref) > 10:
        p = rng.randrange(len(ref))
        haps.append(ref[:p] + rng.choice("ACGT") + ref[p + 1:])
    reads = []
    for _ in range(rng.randint(0, 12)):
        src = rng.choice([ref] + haps)
        a = rng.randrange(len(src))
        b = rng.randint(a, len(src))
        r = list(src[a:b])
        for i in range(len(r)):
            x = rng.random()
            if x < 0.03:
                r[i] = rng.choice("ACGT")
            elif x < 0.04:
                r[i] = rng.choice("NnRa")
        reads.append((rng.choice(["s1", "s2", "s3"]), "".join(r) or "A"))
    return ref, haps, reads, k


@need(TOOL and __import__("os").path.exists(TOOL), "the kmer_graph_dump tool")
class KmerGraphTest(unittest.TestCase):
    def test_de_bruijn_counts_of_threading_graphs(self):
        rng = random.Random(2611)
        for n in range(60):
            ref, haps, reads, k = random_case(rng)
            with self.subTest(case=n, k=k, ref=ref):
                rc, out, err = run(case_lines(ref, haps, reads, k))
                self.assertEqual(rc, 0, err)
                dots = dot_texts(out)
                self.assertEqual(len(dots), 1)
                vertices, edges, red = parse_dot(dots[0])
                want_kmers, want_edges = de_bruijn(ref, haps, reads, k, 1)
                self.assertEqual(sorted(vertices.values()), sorted(want_kmers))
                self.assertEqual(edges, want_edges)
                ref_edges = {(ref[i:i + k], ref[i + 1:i + 1 + k]) for i in range(len(ref) - k)}
                self.assertEqual(red, ref_edges)

    @need(DOT, "graphviz dot")
    def test_dot_accepts_every_text(self):
        rng = random.Random(2612)
        cases = [
            ("reference of exactly k", case_lines("ACGTA", [], [], 5)),
            ("refused build", case_lines("ACGACGT", [], [], 3, flags="0 1 0 0", steps=("buildGraph",))),
            ("repeats allowed", case_lines("ACGACGTTACG", [], [("s1", "CGACGTT")], 3, flags="0 2 1 1",
                                           steps=("buildGraph 32",))),
            ("padded reference", case_lines("ZZZACGTTGCAZZZ", ["ZZZACGATGCAZZZ"], [("s1", "ACGTTGC")], 4,
                                            flags="1 1 0 0", steps=("buildGraph 32",))),
            ("dangling chains recovered", case_lines("ACGTTGCATGCCAGTACCGATT", [], [("s1", "TTGCATGACAG"),
                                                                                ("s1", "GCTAGTACCG")], 4,
                                                     flags="0 1 0 0",
                                                     steps=("buildThreadingGraph", "recoverDanglingTails 1 0",
                                                            "recoverDanglingHeads 1 0"))),
        ]
        for n in range(20):
            ref, haps, reads, k = random_case(rng)
            flags = "%d %d %d %d" % (rng.randint(0, 1), rng.randint(1, 3), rng.randint(0, 1), rng.randint(0, 1))
            cases.append(("random %d" % n, case_lines(ref, haps, reads, k, flags=flags,
                                                      steps=(rng.choice(["buildGraph 32", "buildThreadingGraph 32"]),))))
        for name, lines in cases:
            with self.subTest(case=name):
                rc, out, err = run(lines)
                self.assertEqual(rc, 0, err)
                texts = dot_texts(out) + dot_texts(err)
                if "graph null" in out:
                    self.assertEqual(texts, [])
                    continue
                self.assertGreater(len(texts), 0)
                for text in texts:
                    vertices, edges, _ = parse_dot(text, by_id=True)
                    for a, b in edges:
                        self.assertIn(a, vertices)
                        self.assertIn(b, vertices)
                # One dot run renders every document of the case.
                p = subprocess.run([DOT, "-Tsvg"], input="".join(texts), capture_output=True, text=True, timeout=120)
                self.assertEqual(p.returncode, 0, p.stderr + "".join(texts))
                self.assertEqual(p.stdout.count("<svg"), len(texts))

    def test_refusals_and_tables(self):
        rows = [
            # ref, reads, k, flags, refused
            ("ACGACGT", [], 3, "0 1 0 0", True),
            ("ACGACGT", [], 3, "0 1 1 0", True),
            ("ACGACGT", [], 3, "0 1 1 1", False),
            ("ACGTTG", [("s1", "CCCCA")], 3, "0 1 0 0", True),
            ("ACGTTG", [("s1", "CCCCA")], 3, "0 1 0 1", False),
            ("ACGTTG", [("s1", "ACGTT"), ("s2", "GTTGA")], 3, "0 1 0 0", False),
        ]
        for ref, reads, k, flags, refused in rows:
            with self.subTest(ref=ref, reads=reads, flags=flags):
                rc, out, err = run(case_lines(ref, [], reads, k, flags=flags, steps=("buildGraph",)))
                self.assertEqual(rc, 0, err)
                self.assertEqual("graph null" in out, refused)
                if refused:
                    continue
                kmer_lines = [l.split() for l in out.splitlines() if l.startswith("kmer ")]
                for _, _, kmer, non_unique, vertex in kmer_lines:
                    occurrences = [s for s in [ref] + [b for _, b in reads]
                                   if sum(s[i:i + k] == kmer for i in range(len(s) - k + 1)) > 1]
                    self.assertEqual(int(non_unique), len(occurrences), kmer)
                    if int(non_unique):
                        self.assertEqual(vertex, "-1")

    def test_bad_input_is_refused(self):
        rows = [
            (["k 3"], "the list line must come first"),
            (["list 1 0", "k 0"], "expected k"),
            (["list 1 0", "k 3", "ref ACGT", "step frobnicate"], "unknown step"),
            (["list 1 0", "k 3", "ref ACGT", "read r s ACGT II"], "differ in length"),
            (["list 1 0", "k 3", "ref ACGT", "step correctSeq 10"], "no graph"),
            (["list 1 0", "ref ACGT", "step buildGraph"], "k not set"),
        ]
        for lines, message in rows:
            with self.subTest(lines=lines):
                rc, out, err = run(lines)
                self.assertEqual(rc, 2)
                self.assertIn(message, err)
                self.assertIn("line %d" % len(lines), err)


def spelled_paths(block, limit=64):
    """Sequences spelled by the source-to-sink paths of one printed graph."""
    dots = dot_texts(block)
    vertices, _, _ = parse_dot(dots[-1])
    ref = [l.split() for l in block.splitlines() if l.startswith("ref ")][-1]
    source, sink = int(ref[1]), int(ref[2])
    out = {}
    for l in block.splitlines():
        if l.startswith("edge "):
            a, b = int(l.split()[1]), int(l.split()[2])
            out.setdefault(a, []).append(b)
    found, stack = set(), [(source, vertices[source], {source})]
    while stack and len(found) < limit:
        v, text, seen = stack.pop()
        if v == sink:
            found.add(text)
            continue
        for w in out.get(v, []):
            if w not in seen:
                stack.append((w, text + vertices[w][-1], seen | {w}))
    return found


@need(TOOL and __import__("os").path.exists(TOOL), "the kmer_graph_dump tool")
class DanglingChainTest(unittest.TestCase):
    """A read that leaves the reference and ends (or starts) before coming
    back leaves a dangling chain; recovery must make the read's haplotype a
    whole source-to-sink path, and only when the chain may be merged."""

    def test_recovery_spells_the_read_haplotype(self):
        rng = random.Random(1410)
        ref = random_bases(rng, 70)

        def snp(s, *at):
            for i in at:
                s = s[:i] + ("A" if s[i] != "A" else "C") + s[i + 1:]
            return s

        rows = [
            # name, haplotype, read window, step, recovered
            ("tail SNP", snp(ref, 35), (10, 40), "recoverDanglingTails 1 2", True),
            ("tail SNP, min length 0", snp(ref, 35), (10, 40), "recoverDanglingTails 1 0", True),
            ("tail deletion", ref[:30] + ref[32:], (10, 36), "recoverDanglingTails 1 2", True),
            ("tail insertion", ref[:33] + "GT" + ref[33:], (10, 42), "recoverDanglingTails 1 2", True),
            ("tail shorter than the minimum", snp(ref, 35), (10, 40), "recoverDanglingTails 1 20", False),
            ("tail on weak edges", snp(ref, 35), (10, 40), "recoverDanglingTails 3 2", False),
            ("head SNP", snp(ref, 44), (40, 65), "recoverDanglingHeads 1 2", True),
            ("head SNP, extended", snp(ref, 41), (40, 65), "recoverDanglingHeads 1 0", True),
            ("head with two SNPs, one allowed", snp(ref, 41, 44), (40, 65), "recoverDanglingHeads 1 0 1", False),
            ("head with two SNPs, two allowed", snp(ref, 41, 44), (40, 65), "recoverDanglingHeads 1 0 2", True),
            ("head longer than the minimum is required", snp(ref, 44), (40, 65), "recoverDanglingHeads 1 30", False),
        ]
        for name, hap, (a, b), step, recovered in rows:
            read = hap[a:b]
            with self.subTest(case=name):
                lines = case_lines(ref, [], [("s1", read), ("s1", read)], 10, flags="0 2 0 0",
                                   steps=("buildThreadingGraph", step))
                rc, out, err = run(lines)
                self.assertEqual(rc, 0, err)
                before, after = out.split("step " + step.split()[0] + "\n")
                self.assertNotIn(hap, spelled_paths(before))
                self.assertIn(ref, spelled_paths(after))
                self.assertEqual(hap in spelled_paths(after), recovered)

    def test_reference_only_and_one_vertex_graphs_stay_unchanged(self):
        for ref, k in (("ACGTTGCATGCA", 4), ("ACGTA", 5)):
            for step in ("recoverDanglingTails 1 0", "recoverDanglingHeads 1 0"):
                with self.subTest(ref=ref, step=step):
                    rc, out, err = run(case_lines(ref, [], [], k, steps=("buildThreadingGraph", step)))
                    self.assertEqual(rc, 0, err)
                    before, after = out.split("step " + step.split()[0] + "\n")
                    self.assertEqual(before.split("\n", 1)[1], after)

    def test_bad_steps_are_refused(self):
        for step in ("recoverDanglingTails 1", "recoverDanglingTails 1 2 3", "recoverDanglingHeads 1 2 3 4",
                     "recoverDanglingHeads x 2"):
            with self.subTest(step=step):
                rc, _, err = run(case_lines("ACGTTGCA", [], [], 4, steps=("buildThreadingGraph", step)))
                self.assertNotEqual(rc, 0)
                self.assertIn("kmer_graph_dump", err)
        rc, _, err = run(case_lines("ACGTTGCA", [], [], 4, steps=("recoverDanglingTails 1 2",)))
        self.assertNotEqual(rc, 0)
        self.assertIn("no graph to repair", err)


@need(TOOL and __import__("os").path.exists(TOOL), "the kmer_graph_dump tool")
@need(edlib, "python3-edlib")
class ReadCorrectionTest(unittest.TestCase):
    def distance(self, a, b):
        return edlib.align(a, b, task="distance")["editDistance"]

    def test_simulated_reads(self):
        rng = random.Random(2613)
        for k in (8, 10, 12):
            for rep in range(3):
                truth = random_bases(rng, 400)
                lines = ["list 1 0", "k %d" % k, "flags 0 1 1 1", "ref " + truth]
                expected = {}
                for i in range(40):
                    a = rng.randrange(0, 400 - 150)
                    seg = truth[a:a + 150]
                    read = list(seg)
                    # Isolated substitutions: at least 2k apart; some of them
                    # within k of an end, where no trusted k-mer closes them.
                    pos = rng.randrange(0, 6)
                    errors = []
                    while pos < 150:
                        if rng.random() < 0.5:
                            read[pos] = rng.choice([b for b in "ACGT" if b != read[pos]])
                            errors.append(pos)
                        pos += 2 * k + rng.randrange(0, 30)
                    read = "".join(read)
                    name = "q%d" % i
                    lines.append("query %s %s" % (name, read))
                    inner = all(k <= p < 150 - k for p in errors)
                    expected[name] = (seg, read, inner)
                lines.append("step buildThreadingGraph")
                lines.append("step correctSeq 100")
                with self.subTest(k=k, rep=rep):
                    rc, out, err = run(lines)
                    self.assertEqual(rc, 0, err)
                    got = {l.split()[1]: l.split() for l in out.splitlines() if l.startswith("corrected ")}
                    self.assertEqual(set(got), set(expected))
                    for name, (seg, read, inner) in expected.items():
                        fields = got[name]
                        corrected = fields[4] if len(fields) > 4 else ""
                        self.assertLessEqual(self.distance(corrected, seg), self.distance(read, seg), name)
                        self.assertEqual(fields[3], "1" if corrected != read else "0")
                        if inner:
                            self.assertEqual(corrected, seg, name)

    def test_reads_threaded_into_the_graph_are_trusted(self):
        truth = "GATTACAGGCTTCAGTCCATGAAGTCGGATCCTAGC"
        read = truth[:17] + "A" + truth[18:]
        rows = [
            ("read in the graph", ["read r1 s1 %s %s" % (read, "I" * len(read))], "0 " + read),
            ("query only", ["query r1 " + read], "1 " + truth),
            ("short query", ["query r1 GATT"], "0 GATT"),
        ]
        for name, extra, want in rows:
            with self.subTest(case=name):
                lines = ["list 1 0", "k 5", "flags 0 1 1 1", "ref " + truth] + extra
                rc, out, err = run(lines + ["step buildThreadingGraph", "step correctSeq 100"])
                self.assertEqual(rc, 0, err)
                line = [l for l in out.splitlines() if l.startswith("corrected r1 ")]
                self.assertEqual(len(line), 1, out)
                self.assertTrue(line[0].endswith(want), line[0])


if __name__ == "__main__":
    unittest.main()
