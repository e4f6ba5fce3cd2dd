"""Sequence graphs and k-mer path graphs through the seq_graph_dump test
tool: graphviz `dot` accepts every dot text (after each operation, in the
simplification's debug dumps and the loop guard's file); on seeded random
acyclic sequence graphs every pass and the whole simplification keep the set
of spelled source-to-sink sequences and never leave two edges with the same
ends; best-path scores agree with a python recomputation; on random k-mer
path graphs networkx counts the same source-to-sink paths and finds the same
cycles, and merging linear k-mers keeps the spelled paths with a clean dump;
tables of hand-worked cases and of refused inputs."""
import math
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

from e2e_util import built, dot_texts, need, run_lines

try:
    import networkx as nx
except ImportError:
    nx = None

TOOL = built("seq_graph_dump")
DOT = shutil.which("dot")
EDGE = re.compile(r'^\tSV_(\d+)_([A-Za-z]*) -> SV_(\d+)_([A-Za-z]*) \[(style=dotted,color=grey,)?label="(-?\d+)"\];$')
RED = re.compile(r'^\tSV_(\d+)_([A-Za-z]*) -> SV_(\d+)_([A-Za-z]*) \[color=red\];$')
NODE = re.compile(r'^\tSV_(\d+)_([A-Za-z]*) \[label="([A-Za-z]*)(.?)",shape=box\]$')


def run(lines, cwd=None):
    return run_lines(TOOL, lines, cwd)


class Graph:
    """A sequence graph read back from its dot text."""

    def __init__(self, text):
        self.seq, self.edges, self.red, self.order = {}, {}, set(), []
        for line in text.splitlines()[1:-1]:
            m = EDGE.match(line)
            if m:
                key = (int(m.group(1)), int(m.group(3)))
                assert key not in self.edges, "two edges with the same ends: %s" % line
                self.edges[key] = int(m.group(6))
                continue
            m = RED.match(line)
            if m:
                self.red.add((int(m.group(1)), int(m.group(3))))
                continue
            m = NODE.match(line)
            assert m, "unexpected dot line: %r" % line
            assert m.group(2) == m.group(3), line
            self.seq[int(m.group(1))] = m.group(2)
            self.order.append(int(m.group(1)))
        assert self.red <= set(self.edges)

    def spelled(self):
        """The set of sequences spelled by source-to-sink paths (acyclic)."""
        succ = {v: [] for v in self.seq}
        indeg = {v: 0 for v in self.seq}
        for a, b in self.edges:
            succ[a].append(b)
            indeg[b] += 1
        memo = {}

        def from_(v):
            if v not in memo:
                memo[v] = {self.seq[v]} if not succ[v] else {self.seq[v] + s for c in succ[v] for s in from_(c)}
            return memo[v]
        out = set()
        for v in self.seq:
            if indeg[v] == 0:
                out |= from_(v)
        return out


def seq_case(vertices, edges, ops, k=5, extra=()):
    lines = ["graph seq %d" % k]
    lines += ["v %d %s" % (i, s) for i, s in vertices]
    lines += ["e %d %d %d %d" % e for e in edges]
    lines += list(extra)
    lines += ["op " + o for o in ops]
    return lines


def random_dag(rng, n, alphabet="ACGT"):
    """A random acyclic sequence graph: edges only from lower to higher index,
    sequences often sharing prefixes and suffixes, and often a diamond (one
    top, siblings, one bottom) or tails (siblings without out-edges sharing
    9 to 12 leading bases) so that every pass has work."""
    def rand(lo, hi):
        return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))
    stems = [rand(0, 3) for _ in range(3)]
    vertices = []
    for i in range(n):
        s = rng.choice(stems) + rand(0, 2) + rng.choice(stems)
        vertices.append(s or rng.choice(alphabet))
    edges = set()
    for _ in range(rng.randint(n - 1, 2 * n)):
        a = rng.randrange(n - 1)
        b = rng.randrange(a + 1, n)
        edges.add((a, b))
    motif = rng.choice(["none", "diamond", "tails"])
    if motif != "none":
        top = rng.randrange(n)
        m = rng.randint(2, 3)
        head, tail = (rand(1, 2), rand(1, 2)) if motif == "diamond" else (rand(9, 12), rand(0, 10))
        sibs = list(range(len(vertices), len(vertices) + m))
        for _ in sibs:
            vertices.append(head + rand(0, 2) + (tail if rng.random() < 0.7 else rand(0, 2)))
        edges = {(a, b) for a, b in edges if a != top}
        edges |= {(top, x) for x in sibs}
        if motif == "diamond":
            bottom = len(vertices)
            vertices.append(rand(1, 3))
            edges |= {(x, bottom) for x in sibs}
            if rng.random() < 0.5 and top + 1 < n:
                edges.add((bottom, rng.randrange(top + 1, n)))
    return list(enumerate(vertices)), [(a, b, rng.randint(0, 4), rng.randint(0, 1)) for a, b in sorted(edges)]


class SeqGraphTables(unittest.TestCase):
    def test_hand_worked_cases(self):
        cases = [
            # AC -> G -> T zipped into ACGT with the outer edges.
            ("zip", [(0, "AA"), (1, "GG"), (2, "AC"), (3, "G"), (4, "T"), (5, "TT"), (6, "CC")],
             [(0, 2, 3, 0), (1, 2, 4, 0), (2, 3, 5, 0), (3, 4, 6, 0), (4, 5, 7, 0), (4, 6, 8, 0)],
             ["mergeLinearChains"], {0: "AA", 1: "GG", 5: "TT", 6: "CC", 7: "ACGT"}, {(0, 7): 3, (1, 7): 4, (7, 5): 7, (7, 6): 8}),
            # The diamond X -> {AGT, ACT} -> Y.
            ("diamond", [(0, "TT"), (1, "AGT"), (2, "ACT"), (3, "GG")],
             [(0, 1, 2, 0), (0, 2, 3, 0), (1, 3, 4, 0), (2, 3, 5, 0)],
             ["mergeDiamonds"], {0: "TT", 3: "GG", 4: "A", 5: "T", 6: "G", 7: "C"},
             {(0, 4): 1, (5, 3): 1, (4, 6): 2, (4, 7): 3, (6, 5): 4, (7, 5): 5}),
            # AACT / GGCT split, then merged into v.
            ("suffix", [(0, "P"), (1, "Q"), (2, "AACT"), (3, "GGCT"), (4, "V")],
             [(0, 2, 7, 0), (1, 3, 8, 0), (2, 4, 3, 0), (3, 4, 5, 0)],
             ["splitSuffix 4", "mergeSuffix 4"], {0: "P", 1: "Q", 7: "AA", 9: "GG", 10: "CTV"},
             {(0, 7): 7, (1, 9): 8, (7, 10): 1, (9, 10): 1}),
        ]
        for name, vs, es, ops, want_seq, want_edges in cases:
            with self.subTest(name):
                rc, out, err = run(seq_case(vs, es, ops))
                self.assertEqual(rc, 0, err)
                g = Graph(dot_texts(out)[-1])
                self.assertEqual(g.seq, want_seq)
                self.assertEqual(g.edges, want_edges)
                self.assertTrue(all(("result %s 1" % o.split()[0]) in out for o in ops), out)

    def test_best_path_texts(self):
        bubble = [(0, "A"), (1, "B"), (2, "C"), (3, "D")]
        for limit, mult_c, want in [
                (1, 1, ["bases=ABD,RSE,score=-12493874*.00000001"]),
                (2, 1, ["bases=ABD,RSE,score=-12493874*.00000001", "bases=ACD,SE,score=-60205999*.00000001"]),
                # Multiplicity 0 counts as 0.5: log10(3 / 3.5), log10(0.5 / 3.5).
                (2, 0, ["bases=ABD,RSE,score=-6694679*.00000001", "bases=ACD,SE,score=-84509804*.00000001"])]:
            with self.subTest(limit=limit, mult_c=mult_c):
                rc, out, err = run(seq_case(bubble, [(0, 1, 3, 1), (0, 2, mult_c, 0), (1, 3, 1, 1), (2, 3, 1, 0)],
                                            ["bestPaths %d 1" % limit]))
                self.assertEqual(rc, 0, err)
                self.assertEqual([l[5:] for l in out.splitlines() if l.startswith("path ")], want)
                # The debug text lists the source's records last.
                self.assertTrue(err.rstrip("\n").endswith(want[-1]), err)

    def test_refused_inputs(self):
        cases = [
            (["v 0 A"], "no graph line"),
            (["graph seq 0"], "at least 1"),
            (["graph seq 5", "v 0 A", "v 0 C"], "duplicate vertex id"),
            (["graph seq 5", "v 0 A-C"], "letters only"),
            (["graph seq 5", "v 0 A", "e 0 1 1 0"], "unknown vertex id"),
            (["graph seq 5", "v 0 A", "op splitSuffix 9"], "no vertex with that id"),
            (["graph seq 5", "v 0 A", "op simplify x 0"], "unknown operation"),
            (["graph seq 5", "v 0 A", "op frobnicate"], "unknown operation"),
            (["graph kmer 3", "node 0 - -", "path 0 1 ACGT 0"], "unknown node"),
            (["graph kmer 3", "node 0 - -", "path 0 0 ACG 0"], "longer than k"),
            (["graph kmer 3", "seq ACGT", "node 1 0:2 -"], "bad occurrence"),
            (["graph kmer 3", "node 1 - -", "op set_refidx_start_end"], "not set"),
            (["graph kmer 3", "node 0 - -", "seq ACGT"], "before the nodes"),
        ]
        for lines, what in cases:
            with self.subTest(what=what, lines=lines):
                rc, out, err = run(lines)
                self.assertEqual(rc, 2, out)
                self.assertRegex(err, r"^seq_graph_dump: line \d+: .*%s" % re.escape(what))


class SeqGraphProperties(unittest.TestCase):
    PASSES = ["mergeLinearChains", "mergeDiamonds", "mergeTails"]

    def test_passes_keep_spelled_sequences(self):
        rng = random.Random(27)
        for trial in range(150):
            vertices, edges = random_dag(rng, rng.randint(2, 9))
            ops = list(self.PASSES)
            ops += ["splitSuffix %d" % i for i, _ in vertices] + ["mergeSuffix %d" % i for i, _ in vertices]
            ops += ["simplify 2147483647 0"]
            # One run: the graph as given, then each op on a fresh copy, then
            # the passes one after another as the simplification runs them.
            lines = seq_case(vertices, edges, ["dot"])
            for op in ops:
                lines += seq_case(vertices, edges, [op])
            chain = self.PASSES * 3
            lines += seq_case(vertices, edges, chain)
            rc, out, err = run(lines)
            self.assertEqual(rc, 0, err)
            docs = dot_texts(out)
            self.assertEqual(len(docs), 1 + len(ops) + len(chain))
            graphs = [Graph(d) for d in docs]
            base = graphs[0].spelled()
            for op, g in zip(ops + chain, graphs[1:]):
                with self.subTest(trial=trial, op=op):
                    self.assertEqual(g.spelled(), base, "\n".join(seq_case(vertices, edges, [op])))

    def test_best_path_scores_recomputed(self):
        rng = random.Random(4127)
        for trial in range(120):
            n = rng.randint(2, 8)
            vertices = [(i, rng.choice("ACGT") * rng.randint(1, 2)) for i in range(n)]
            edges = {}
            for i in range(n - 1):  # a reference chain 0 -> ... -> n-1
                edges[(i, i + 1)] = [rng.randint(0, 5), 1]
            for _ in range(rng.randint(0, 2 * n)):
                a = rng.randrange(n - 1)
                b = rng.randrange(a + 1, n)
                edges.setdefault((a, b), [rng.randint(0, 5), 0])
            # Some dead ends.
            for _ in range(rng.randint(0, 2)):
                d = len(vertices)
                vertices.append((d, "T"))
                edges[(rng.randrange(n - 1), d)] = [rng.randint(0, 5), 0]
            limit = rng.choice([1, 2, 3, 5, 1000])
            es = [(a, b, m, r) for (a, b), (m, r) in sorted(edges.items())]
            extra = ["refsource 0", "refsink %d" % (n - 1)]
            rc, out, err = run(seq_case(vertices, es, ["bestPaths %d" % limit], extra=extra))
            self.assertEqual(rc, 0, err)
            got = []
            for line in out.splitlines():
                if line.startswith("path "):
                    m = re.match(r"path bases=([A-Z]*),(R?)SE,score=(-?\d+)\*\.00000001$", line)
                    self.assertIsNotNone(m, line)
                    got.append((m.group(1), int(m.group(3))))
            # Recompute: every source-to-sink path, scored by each edge's
            # share among its start's out-edges that reach the sink.
            seq = dict(vertices)
            succ = {}
            for (a, b), (m, r) in sorted(edges.items()):
                succ.setdefault(a, []).append((b, m))
            reach = {}

            def reaches(v):
                if v not in reach:
                    reach[v] = v == n - 1 if v not in succ else any(reaches(c) for c, _ in succ[v])
                return reach[v]

            def paths(v):
                if v not in succ:
                    return [(seq[v], 0.0)] if v == n - 1 else []
                live = [(c, max(m, 0.5) if m > 0 else 0.5) for c, m in succ[v] if reaches(c)]
                total = sum(w for _, w in live)
                return [(seq[v] + s, math.log10(w / total) + sc) for c, w in live for s, sc in paths(c)]
            every = sorted(paths(0), key=lambda p: -p[1])
            with self.subTest(trial=trial, limit=limit):
                self.assertEqual(len(got), min(limit, len(every)))
                want_scores = [p[1] for p in every[:len(got)]]
                self.assertTrue(all(abs(g[1] * 1e-8 - w) <= 1e-8 for g, w in zip(got, want_scores)),
                                (got, every))
                scores = {}
                for s, sc in every:
                    scores.setdefault(s, []).append(sc)
                for s, sc in got:
                    self.assertTrue(any(abs(sc * 1e-8 - w) <= 1e-8 for w in scores.get(s, [])), (s, sc, every))
            # The exact doubles, through the unrounded best path at limit 1.
            if every and limit == 1:
                self.assertLessEqual(abs(got[0][1] - round(every[0][1] * 1e8)), 1)


@need(DOT, "graphviz dot")
class DotOracle(unittest.TestCase):
    def accept(self, text, count=1):
        """dot renders every document of the text."""
        p = subprocess.run([DOT, "-Tsvg"], input=text, capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr + text)
        self.assertEqual(p.stdout.count("<svg"), count)

    def test_dot_accepts_every_text(self):
        rng = random.Random(9)
        for trial in range(25):
            vertices, edges = random_dag(rng, rng.randint(2, 8))
            lines = seq_case(vertices, edges, ["dot 3", "mergeDiamonds", "simplify 50 1 sequenceGraph.25.1_"])
            lines.insert(2, "v %d %s +" % (len(vertices), "ACGT"))
            rc, out, err = run(lines)
            self.assertEqual(rc, 0, err)
            docs = dot_texts(out) + dot_texts(err)
            self.assertGreaterEqual(len(docs), 3)
            with self.subTest(trial=trial):
                self.accept("".join(docs), len(docs))

    def test_dot_accepts_graph_lists(self):
        """printGraphsDot: plain, single-graph and wrapped documents."""
        rng = random.Random(122)
        for trial in range(10):
            vertices, edges = random_dag(rng, rng.randint(2, 8))
            for single, wrap in [(0, 0), (1, 0), (0, 1), (1, 3)]:
                rc, out, err = run(seq_case(vertices, edges, ["graphs %d %d" % (single, wrap)]))
                self.assertEqual(rc, 0, err)
                docs = dot_texts(out)
                with self.subTest(trial=trial, single=single, wrap=wrap):
                    self.assertEqual(len(docs), 1)
                    self.assertEqual(docs[0].count("subgraph"), 0 if wrap == 0 else 2 - single)
                    self.accept(docs[0])

    def test_loop_guard_file(self):
        with tempfile.TemporaryDirectory() as d:
            lines = seq_case([(0, "C"), (1, "C"), (2, "CAC"), (3, "CCCCC")], [(0, 3, 1, 0), (1, 3, 1, 0), (2, 3, 2, 0)],
                             ["simplify 2147483647 1 sequenceGraph.25.1_"])
            rc, out, err = run(lines, cwd=d)
            self.assertEqual(rc, 0, err)
            self.assertIn("result simplify 0", out)
            self.assertIn("Infinite loop detected in simpliciation routines.  Writing current graph to debugMeMark.dot",
                          err)
            with open(os.path.join(d, "sequenceGraph.25.1_debugMeMark.dot")) as f:
                text = f.read()
            self.assertEqual(text, dot_texts(out)[-1])
            self.accept(text)
            # Without debug no file.
            os.unlink(os.path.join(d, "sequenceGraph.25.1_debugMeMark.dot"))
            rc, out, err = run(lines[:-1] + ["op simplify 2147483647 0 sequenceGraph.25.1_"], cwd=d)
            self.assertIn("result simplify 0", out)
            self.assertEqual(os.listdir(d), [])


def random_kmer_graph(rng, n, k, acyclic=True):
    """Nodes 0..n-1 and paths whose bases join k-mer to k-mer; parallel
    paths allowed. Returns (node count, paths as (a, b, seq))."""
    kmer = ["".join(rng.choice("ACGT") for _ in range(k)) for _ in range(n)]
    paths = []
    for _ in range(rng.randint(n - 1, 2 * n + 1)):
        if acyclic:
            a = rng.randrange(n - 1)
            b = rng.randrange(a + 1, n)
        else:
            a, b = rng.randrange(n), rng.randrange(n)
        mid = "".join(rng.choice("ACGT") for _ in range(rng.randint(0, 3)))
        seq = kmer[a] + mid + kmer[b]
        if len(seq) <= k:
            seq = kmer[a] + "A" + kmer[b]
        paths.append((a, b, seq))
    return kmer, paths


def kmer_lines(n, k, paths, ops, ref=None):
    lines = ["graph kmer %d" % k] + ["node %d - -" % (1 if ref and i in ref else 0) for i in range(n)]
    lines += ["path %d %d %s %d" % (a, b, s, 0) for a, b, s in paths]
    if ref:
        lines += ["refsource %d" % ref[0], "refsink %d" % ref[1]]
    return lines + ["op " + o for o in ops]


def path_bases(out):
    return sorted(re.match(r"path bases=([A-Z]*),", l).group(1) for l in out.splitlines() if l.startswith("path "))


@need(nx, "python networkx")
class KmerGraphOracle(unittest.TestCase):
    def run_cases(self, cases, ops):
        """All cases in one run, each beginning with a dump: their outputs."""
        lines = []
        for n, k, paths, ref in cases:
            lines += kmer_lines(n, k, paths, ["dump"] + ops, ref=ref)
        rc, out, err = run(lines)
        self.assertEqual(rc, 0, err)
        self.assertNotIn("error", err)
        parts = out.split("result dump\n")[1:]
        self.assertEqual(len(parts), len(cases))
        return parts

    def test_counts_and_paths_match_networkx(self):
        rng = random.Random(142)
        cases = []
        for _ in range(150):
            n, k = rng.randint(1, 8), rng.randint(1, 4)
            paths = random_kmer_graph(rng, n, k)[1] if n > 1 else []
            cases.append((n, k, paths, None))
        for trial, ((n, k, paths, _), out) in enumerate(zip(cases, self.run_cases(cases, ["countPaths",
                                                                                          "enumeratePaths"]))):
            g = nx.MultiDiGraph()
            g.add_nodes_from(range(n))
            for i, (a, b, s) in enumerate(paths):
                g.add_edge(a, b, key=i)
            want = []
            for src in (v for v in g if g.in_degree(v) == 0):
                if g.out_degree(src) == 0:
                    want.append("")
                    continue
                for sink in (v for v in g if g.out_degree(v) == 0):
                    for ep in nx.all_simple_edge_paths(g, src, sink):
                        want.append(paths[ep[0][2]][2] + "".join(paths[e[2]][2][k:] for e in ep[1:]))
            with self.subTest(trial=trial):
                self.assertIn("result countPaths %d\n" % len(want), out)
                self.assertIn("result enumeratePaths %d\n" % len(want), out)
                self.assertEqual(path_bases(out), sorted(want))

    def test_cycles_match_networkx(self):
        rng = random.Random(1421)
        cases = []
        for _ in range(150):
            n = rng.randint(2, 7)
            cases.append((n, 2, random_kmer_graph(rng, n, 2, acyclic=False)[1], None))
        for trial, ((n, k, paths, _), out) in enumerate(zip(cases, self.run_cases(cases, ["markCycleEdges"]))):
            out = out.split("result markCycleEdges")[1]
            g = nx.MultiDiGraph()
            g.add_nodes_from(range(n))
            g.add_edges_from((a, b) for a, b, _ in paths)
            flagged = {int(i) for i in re.findall(r"^P(\d+)\[.*\].L$", out, re.M)}
            with self.subTest(trial=trial):
                has_cycle = not nx.is_directed_acyclic_graph(g)
                self.assertTrue(out.startswith(" %d\n" % int(has_cycle)), out)
                self.assertEqual(bool(flagged), has_cycle)
                # Removing the flagged paths leaves no cycle.
                h = nx.MultiDiGraph()
                h.add_nodes_from(range(n))
                h.add_edges_from((a, b) for i, (a, b, _) in enumerate(paths) if i not in flagged)
                self.assertTrue(nx.is_directed_acyclic_graph(h))

    def test_merge_linear_kmers_keeps_paths(self):
        rng = random.Random(1422)
        cases = []
        for _ in range(150):
            n, k = rng.randint(2, 9), rng.randint(1, 3)
            cases.append((n, k, random_kmer_graph(rng, n, k)[1], (0, n - 1)))
        ops = ["enumeratePaths", "mergeLinearKmers", "enumeratePaths", "countPaths"]
        for trial, ((n, k, paths, _), out) in enumerate(zip(cases, self.run_cases(cases, ops))):
            halves = out.split("result mergeLinearKmers")
            with self.subTest(trial=trial):
                self.assertEqual(path_bases(halves[0]), path_bases(halves[1]))
                # The reference source and sink stay.
                last = out.split("result countPaths")[1]
                self.assertRegex(last, r"(?m)^.*> V0\(")
                self.assertRegex(last, r"(?m)^.*> V%d\(" % (n - 1))

    def test_offsets_and_supports(self):
        ref = "ACGTTGCACGATTACA"
        lines = ["graph kmer 3", "seq %s" % ref, "seq TACGCAGCA 1 9",
                 "node 1 0:0 1:1", "node 1 0:7 -", "node 0 - 1:4",
                 "path 0 1 ACGTTGCAC 1", "path 0 2 ACGCAG 0", "path 2 1 CAGCAC 0",
                 "refsource 0", "refsink 1",
                 "op set_refidx_start_end", "op hasOffsetConflict 0", "op hasOffsetConflict 1",
                 "op countPathReads", "op countPaths", "op enumeratePaths 1"]
        rc, out, err = run(lines)
        self.assertEqual(rc, 0, err)
        self.assertIn("> V0(0)[0,1]RS > 0 1\n", out)
        self.assertIn("0 2 > V1(7)[2,-1]RE >\n", out)
        # ACG.CAG.CAC reaches the sink at 6 instead of 7: a conflict only
        # without tolerance; the node between gets offset 3.
        self.assertEqual(re.findall(r"result hasOffsetConflict (\d)", out), ["1", "0"])
        self.assertIn("1 > V2(3)[-1,3] > 2\n", out)
        # The read from 1: ACG goes on with C (path 1), CAG is entered by G
        # (path 1) and goes on with C (path 2); ACG at the read's start has
        # no base before it.
        for want in ["support P0 0 0\n", "support P1 1 1\n", "support P2 1 0\n", "reads V0 1\n", "reads V2 1\n"]:
            self.assertIn(want, out)
        self.assertIn("result countPaths 2\n", out)
        self.assertIn("path bases=ACGTTGCAC,RSE,score=0*.00000001\n", out)
        self.assertIn("path bases=ACGCAGCAC,SE,score=0*.00000001\n", out)
        self.assertIn("kmer 0*\n", err)


if __name__ == "__main__":
    unittest.main()
