"""Smith-Waterman aligner through a real process: every engine chosen by
"swimpl" against Biopython's PairwiseAligner as an independent score oracle
(global, local and alt-global scores; CIGAR tie-breaks differ, so scores are
compared), engines against each other, the "stitch" modes of stored-reference
alignment, and the "swcap", "swdbg" and unknown "swimpl" switches."""
import os
import random
import subprocess
import sys

from Bio import Align

from e2e_util import TMP_BASE as TMP, built

TOOL = built("sw_dump")
CLIP, GLOBAL, ALT_GLOBAL, MATCH, LOCAL = range(5)
ENGINES = ["neon-ar", "neon-ra", "base-ar", "base-ra", "orig"]

failures = []


def check(cond, msg):
    if not cond:
        failures.append(msg)


def run(lines, env_extra=None, args=()):
    env = dict(os.environ)
    for k in ("swimpl", "stitch", "swcap", "swcap_file", "swdbg"):
        env.pop(k, None)
    env.update(env_extra or {})
    p = subprocess.run([TOOL, *args], input="".join(l + "\n" for l in lines),
                       capture_output=True, text=True, env=env, timeout=300)
    return p


def results(lines, **kw):
    p = run(lines, **kw)
    assert p.returncode == 0, p.stderr
    return [l.split() for l in p.stdout.splitlines()]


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


def main():
    assert os.path.exists(TOOL), TOOL
    rng = random.Random(20261214)
    scores_sets = [(200, -150, -260, -11), (5, -4, -12, -3), (1, -4, -6, -1), (10, -15, -30, -5)]
    lens = [1, 7, 8, 9, 16, 17, 31, 33, 64, 150]
    cases = []
    for rl in lens:
        for al in lens:
            sc = rng.choice(scores_sets)
            ref = rand_seq(rng, rl)
            alt = mutate(rng, ref, 3)[:al] if rng.random() < 0.6 else rand_seq(rng, al)
            cases.append((sc, ref, alt))
    # a long local alignment whose score does not fit 16 bits
    ref = rand_seq(rng, 700)
    cases.append(((200, -150, -260, -11), ref, mutate(rng, ref[50:650], 5)))

    by_engine = {}
    for eng in ENGINES:
        lines = []
        for sc, ref, alt in cases:
            for s in (CLIP, GLOBAL, ALT_GLOBAL, MATCH, LOCAL):
                lines.append("%d %d %d %d %d %s %s" % (s, *sc, ref, alt))
        by_engine[eng] = results(lines, env_extra={"swimpl": eng})

    # Scores against the oracle, for every engine.
    for eng, res in by_engine.items():
        k = 0
        for sc, ref, alt in cases:
            want = {GLOBAL: oracle("global", sc, ref, alt), LOCAL: oracle("local", sc, ref, alt),
                    ALT_GLOBAL: oracle("global", sc, ref, alt, alt_global=True)}
            for s in (CLIP, GLOBAL, ALT_GLOBAL, MATCH, LOCAL):
                if s in want:
                    check(int(res[k][1]) == want[s],
                          "%s strategy %d %s %s: %s, oracle %d" % (eng, s, ref, alt, res[k], want[s]))
                k += 1
    # Vector engines give exactly their scalar twin's results.
    check(by_engine["neon-ar"] == by_engine["base-ar"], "neon-ar differs from base-ar")
    check(by_engine["neon-ra"] == by_engine["base-ra"], "neon-ra differs from base-ra")

    # Stored reference: every stitch mode gives the unstored results, without
    # split hints and with the assembler's (the row after the prefix shared
    # with the next alternative), which joins forward and backward rows.
    ref = rand_seq(rng, 120)
    alts = sorted(mutate(rng, ref, rng.randint(1, 3)) for _ in range(25)) + [ref, ref]
    hints = []
    for a, b in zip(alts, alts[1:] + [""]):
        p = 0
        while p < min(len(a), len(b)) and a[p] == b[p]:
            p += 1
        hints.append(p if b else -1)
    for s in (CLIP, GLOBAL, ALT_GLOBAL, MATCH, LOCAL):
        lines = ["%d 200 -150 -260 -11 %s %s" % (s, ref, a) for a in alts]
        hinted = ["%s %d" % (l, h) for l, h in zip(lines, hints)]
        want = results(lines, env_extra={"swimpl": "base-ar"})
        for mode in ("0", "1", "2"):
            for eng in ("neon-ar", "base-ar"):
                for split, stored in (("no hints", lines), ("hints", hinted)):
                    got = results(stored, env_extra={"swimpl": eng, "stitch": mode},
                                  args=("--stored",))
                    check(got == want, "stored %s stitch=%s strategy %d %s differs"
                          % (eng, mode, s, split))

    # swcap: captures go to standard error (or a file), never standard output.
    lines = ["0 200 -150 -260 -11 %s %s" % (ref, a) for a in alts[:5]]
    plain = run(lines, env_extra={"swimpl": "orig"})
    cap = run(lines, env_extra={"swimpl": "orig", "swcap": "3"})
    check(cap.returncode == 0 and cap.stdout == plain.stdout, "swcap changed standard output")
    # each unstored alignment: the reference block, then the sequence block
    heads = [l for l in cap.stderr.splitlines() if l.startswith(">")]
    check(len(heads) == 6 and heads[0] == ">ref 0 200,-150,-260,-11 %d" % len(alts[0])
          and heads[1].startswith(">seq1 ") and heads[5].startswith(">seq3 "),
          "swcap stderr: %r" % heads)
    first = results(lines[:1], env_extra={"swimpl": "orig"})[0]
    check(heads[1] == ">seq1 %s %s,%s,%s,%s" % (first[0], first[2], first[1], first[3], first[4]),
          "swcap sequence header %r, result %r" % (heads[1], first))
    body = cap.stderr.split(">seq1")[0].splitlines()[1:]
    check("".join(body) == ref and max(len(l) for l in body) == 60, "swcap reference lines")
    os.makedirs(TMP, exist_ok=True)
    cap_path = os.path.join(TMP, "swcap.fa")
    capf = run(lines, env_extra={"swimpl": "orig", "swcap": "2", "swcap_file": cap_path},
               args=("--stored",))
    check(capf.returncode == 0 and ">" not in capf.stderr and ">" not in capf.stdout,
          "swcap_file leaked: %r" % capf.stderr)
    with open(cap_path) as f:
        text = f.read()
    check(text.startswith(">ref 0 200,-150,-260,-11 ") and text.count(">seq") == 2,
          "swcap file: %r" % text[:200])

    # swdbg: a backtrack trace on standard error only.
    dbg = run(lines[:1], env_extra={"swdbg": "1"})
    check(dbg.returncode == 0 and dbg.stdout == plain.stdout.splitlines(True)[0],
          "swdbg changed standard output")
    check(len(dbg.stderr.splitlines()) > 10, "swdbg printed no trace")
    # A split stored alignment also traces its joins before and after the
    # lookahead.
    split = ["0 200 -150 -260 -11 %s %s 60" % (ref, ref)]
    sdbg = run(split, env_extra={"swdbg": "1", "swimpl": "base-ar"}, args=("--stored",))
    joins = [l for l in sdbg.stderr.splitlines() if l[:1] in "<>"]
    check(sdbg.returncode == 0 and sdbg.stdout.split()[0] == "120M", "split stored alignment")
    check(len(joins) >= 2 and joins[0].startswith(">") and joins[-1].startswith("<"),
          "swdbg join trace %r" % joins[:4])

    # Unknown engine: a clean error, not a crash.
    bad = run(lines[:1], env_extra={"swimpl": "turbo"})
    check(bad.returncode == 1, "unknown swimpl exit %d" % bad.returncode)
    check("turbo" in bad.stderr and "swimpl" in bad.stderr, "unknown swimpl message %r" % bad.stderr)

    for f in failures[:20]:
        print("FAIL:", f)
    print("%d passed, %d failed" % (1 if not failures else 0, 1 if failures else 0))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
