"""Smith-Waterman aligner through a real process: every engine chosen by
"swimpl" against Biopython's PairwiseAligner as an independent score oracle
(global, local and alt-global scores; CIGAR tie-breaks differ, so scores are
compared), engines against each other, the "stitch" modes of stored-reference
alignment, and the "swcap", "swdbg" and unknown "swimpl" switches."""
import os
import random
import subprocess
import unittest

from e2e_util import need

try:
    from Bio import Align
except ImportError:
    Align = None

from e2e_util import built, remove_scratch, scratch_dir

TOOL = built("sw_dump")
CLIP, GLOBAL, ALT_GLOBAL, MATCH, LOCAL = range(5)
STRATEGIES = (CLIP, GLOBAL, ALT_GLOBAL, MATCH, LOCAL)
ENGINES = ["neon-ar", "neon-ra", "base-ar", "base-ra", "orig"]


def run(lines, env_extra=None, args=()):
    env = dict(os.environ)
    for k in ("swimpl", "stitch", "swcap", "swcap_file", "swdbg"):
        env.pop(k, None)
    env.update(env_extra or {})
    return subprocess.run([TOOL, *args], input="".join(l + "\n" for l in lines),
                          capture_output=True, text=True, env=env, timeout=300)


def results(lines, **kw):
    """One field list per input line; the tool must succeed and answer every line."""
    p = run(lines, **kw)
    assert p.returncode == 0, p.stderr
    out = [l.split() for l in p.stdout.splitlines()]
    assert len(out) == len(lines), "%d results for %d lines" % (len(out), len(lines))
    return out


def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def mutate(rng, s, edits):
    s = list(s)
    for _ in range(edits):
        if not s:
            break
        at = rng.randrange(len(s))
        kind = rng.randrange(3)
        if kind == 0:
            s[at] = rng.choice("ACGT")
        elif kind == 1:
            s[at:at] = list(rand_seq(rng, rng.randint(1, 4)))
        else:
            del s[at:at + rng.randint(1, 3)]
    return "".join(s) or "A"


def oracle(mode, scores, ref, alt, alt_global=False):
    m, x, o, e = scores
    a = Align.PairwiseAligner(mode=mode, match_score=m, mismatch_score=x,
                              open_gap_score=o, extend_gap_score=e)
    if alt_global:
        a.query_right_open_gap_score = 0
        a.query_right_extend_gap_score = 0
    return int(round(a.score(ref, alt)))


@need(Align, "the python module Bio (python3-biopython)")
class SmithWaterman(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists(TOOL), TOOL
        rng = random.Random(20261214)
        scores_sets = [(200, -150, -260, -11), (5, -4, -12, -3), (1, -4, -6, -1), (10, -15, -30, -5)]
        lens = [1, 7, 8, 9, 16, 17, 31, 33, 64, 150]
        cls.cases = []
        for rl in lens:
            for al in lens:
                sc = rng.choice(scores_sets)
                ref = rand_seq(rng, rl)
                alt = mutate(rng, ref, 3)[:al] if rng.random() < 0.6 else rand_seq(rng, al)
                cls.cases.append((sc, ref, alt))
        # a long local alignment whose score does not fit 16 bits
        ref = rand_seq(rng, 700)
        cls.cases.append(((200, -150, -260, -11), ref, mutate(rng, ref[50:650], 5)))

        # Every case with every strategy, in that order, through each engine.
        lines = ["%d %d %d %d %d %s %s" % (s, *sc, ref, alt) for sc, ref, alt in cls.cases for s in STRATEGIES]
        cls.by_engine = {eng: results(lines, env_extra={"swimpl": eng}) for eng in ENGINES}

        # A stored reference and alternatives sharing prefixes, with the
        # assembler's split hints (the row after the prefix shared with the
        # next alternative).
        cls.ref = rand_seq(rng, 120)
        cls.alts = sorted(mutate(rng, cls.ref, rng.randint(1, 3)) for _ in range(25)) + [cls.ref, cls.ref]
        cls.hints = []
        for a, b in zip(cls.alts, cls.alts[1:] + [""]):
            p = 0
            while p < min(len(a), len(b)) and a[p] == b[p]:
                p += 1
            cls.hints.append(p if b else -1)
        cls.few = ["0 200 -150 -260 -11 %s %s" % (cls.ref, a) for a in cls.alts[:5]]

    def test_scores_match_the_oracle(self):
        for i, (sc, ref, alt) in enumerate(self.cases):
            want = {GLOBAL: oracle("global", sc, ref, alt), LOCAL: oracle("local", sc, ref, alt),
                    ALT_GLOBAL: oracle("global", sc, ref, alt, alt_global=True)}
            for eng, res in self.by_engine.items():
                for s, score in want.items():
                    with self.subTest(engine=eng, strategy=s, case=i):
                        got = res[i * len(STRATEGIES) + s]
                        self.assertEqual(int(got[1]), score, "%s %s %s: %s" % (sc, ref, alt, got))

    def test_vector_engines_give_their_scalar_twins_results(self):
        for vector, scalar in (("neon-ar", "base-ar"), ("neon-ra", "base-ra")):
            with self.subTest(engine=vector):
                self.assertEqual(self.by_engine[vector], self.by_engine[scalar])

    def test_stored_reference_gives_the_unstored_results(self):
        # Every stitch mode, without split hints and with them, which joins
        # forward and backward rows.
        for s in STRATEGIES:
            lines = ["%d 200 -150 -260 -11 %s %s" % (s, self.ref, a) for a in self.alts]
            hinted = ["%s %d" % (l, h) for l, h in zip(lines, self.hints)]
            want = results(lines, env_extra={"swimpl": "base-ar"})
            for mode in ("0", "1", "2"):
                for eng in ("neon-ar", "base-ar"):
                    for split, stored in (("no hints", lines), ("hints", hinted)):
                        with self.subTest(strategy=s, stitch=mode, engine=eng, split=split):
                            got = results(stored, env_extra={"swimpl": eng, "stitch": mode}, args=("--stored",))
                            self.assertEqual(got, want)

    def test_swcap_goes_to_standard_error(self):
        plain = run(self.few, env_extra={"swimpl": "orig"})
        cap = run(self.few, env_extra={"swimpl": "orig", "swcap": "3"})
        self.assertEqual(cap.returncode, 0, cap.stderr)
        self.assertEqual(cap.stdout, plain.stdout)
        # each unstored alignment: the reference block, then the sequence block
        heads = [l for l in cap.stderr.splitlines() if l.startswith(">")]
        self.assertEqual(len(heads), 6, heads)
        self.assertEqual(heads[0], ">ref 0 200,-150,-260,-11 %d" % len(self.alts[0]))
        self.assertTrue(heads[1].startswith(">seq1 "), heads)
        self.assertTrue(heads[5].startswith(">seq3 "), heads)
        first = results(self.few[:1], env_extra={"swimpl": "orig"})[0]
        self.assertEqual(heads[1], ">seq1 %s %s,%s,%s,%s" % (first[0], first[2], first[1], first[3], first[4]))
        body = cap.stderr.split(">seq1")[0].splitlines()[1:]
        self.assertEqual("".join(body), self.ref)
        self.assertEqual(max(len(l) for l in body), 60)

    def test_swcap_file_takes_the_captures(self):
        tmp = scratch_dir("swcap_")
        self.addCleanup(remove_scratch, tmp)
        cap_path = os.path.join(tmp, "swcap.fa")
        capf = run(self.few, env_extra={"swimpl": "orig", "swcap": "2", "swcap_file": cap_path}, args=("--stored",))
        self.assertEqual(capf.returncode, 0, capf.stderr)
        self.assertNotIn(">", capf.stderr)
        self.assertNotIn(">", capf.stdout)
        with open(cap_path) as f:
            text = f.read()
        self.assertTrue(text.startswith(">ref 0 200,-150,-260,-11 "), text[:200])
        self.assertEqual(text.count(">seq"), 2, text[:200])

    def test_swdbg_traces_on_standard_error_only(self):
        plain = run(self.few[:1], env_extra={"swimpl": "orig"})
        dbg = run(self.few[:1], env_extra={"swdbg": "1"})
        self.assertEqual(dbg.returncode, 0, dbg.stderr)
        self.assertEqual(dbg.stdout, plain.stdout)
        self.assertGreater(len(dbg.stderr.splitlines()), 10, "no trace")
        # A split stored alignment also traces its joins before and after the
        # lookahead.
        split = ["0 200 -150 -260 -11 %s %s 60" % (self.ref, self.ref)]
        sdbg = run(split, env_extra={"swdbg": "1", "swimpl": "base-ar"}, args=("--stored",))
        self.assertEqual(sdbg.returncode, 0, sdbg.stderr[-2000:])
        self.assertEqual(sdbg.stdout.split()[0], "120M")
        joins = [l for l in sdbg.stderr.splitlines() if l[:1] in "<>"]
        self.assertGreaterEqual(len(joins), 2, joins[:4])
        self.assertTrue(joins[0].startswith(">"), joins[:4])
        self.assertTrue(joins[-1].startswith("<"), joins[-4:])

    def test_unknown_engine_is_refused(self):
        bad = run(self.few[:1], env_extra={"swimpl": "turbo"})
        self.assertEqual(bad.returncode, 1, bad.stderr)
        self.assertIn("turbo", bad.stderr)
        self.assertIn("swimpl", bad.stderr)


if __name__ == "__main__":
    unittest.main()
