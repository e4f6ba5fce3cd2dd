"""The active-region trimmer through the trim_dump test tool. An independent
column walk over each candidate's CIGAR gives the bases and CIGAR every
candidate keeps inside the printed extended region; the tool's trimmed list
must equal that set (distinct, shortest first, then by bases), and no kept
CIGAR starts or ends with an indel."""
import random
import re
import subprocess
import unittest

from e2e_util import built, need

TOOL = built("trim_dump")
TRIMMED = re.compile(r"^trimmed bases=([A-Z]*),len=(\d+),GenomeLoc=(\S+):(\d+)-(\d+),isRef=([tf]),"
                     r"score=(-?\d+)\*\.001,cigar=([0-9MIDS]*),events=EventMap\{.*\}$")


def run(lines):
    p = subprocess.run([TOOL], input="".join(l + "\n" for l in lines), capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout, p.stderr


def cigar_ops(cigar):
    return [(int(n), op) for n, op in re.findall(r"(\d+)([MIDS])", cigar)]


def rle(ops):
    out = []
    for op in ops:
        if out and out[-1][1] == op:
            out[-1][0] += 1
        else:
            out.append([1, op])
    return "".join("%d%s" % (n, op) for n, op in out)


def columns(start, cigar):
    """(op, reference position or None, haplotype offset or None) per column."""
    cols, r, q = [], start, 0
    ops = cigar_ops(cigar)
    for i, (n, op) in enumerate(ops):
        for _ in range(n):
            if op == "M":
                cols.append(("M", r, q)); r += 1; q += 1
            elif op == "D":
                cols.append(("D", r, None)); r += 1
            elif op == "I":
                cols.append(("I", r, q)); q += 1
            else:
                cols.append(("S" if i == 0 else "T", r, q)); q += 1
    return cols, r


def expected(haps, w0, w1):
    """What trimming every candidate to [w0, w1) keeps, before removing duplicates."""
    out = []
    for start, cigar, bases, score in haps:
        cols, stop = columns(start, cigar)
        s, e = max(w0, start), min(w1, stop)
        if s >= e:
            continue
        keep = []
        for op, r, q in cols:
            if op in "MD":
                ok = s <= r < e
            elif op == "I":
                ok = s <= r < e
            elif op == "S":
                ok = s == start
            else:
                ok = e == stop
            if ok:
                keep.append((op, q))
        ops = ["S" if op == "T" else op for op, _ in keep]
        if not ops or ops[0] in "ID" or ops[-1] in "ID":
            continue
        offsets = [q for _, q in keep if q is not None]
        text = bases[offsets[0]:offsets[-1] + 1] if offsets else ""
        out.append((text, s, e, rle(ops), score))
    return out


def random_hap(rng, ref, ref_start):
    """A candidate: the reference with a few edits, maybe soft-clipped ends."""
    n = len(ref)
    a = rng.randint(0, n // 4)
    b = rng.randint(3 * n // 4, n)
    ops, bases, i = [], [], a
    if rng.random() < 0.2:
        clip = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 5)))
        ops += ["S"] * len(clip); bases += list(clip)
    while i < b:
        x = rng.random()
        if x < 0.03 and ops and ops[-1] == "M":
            ins = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 4)))
            ops += ["I"] * len(ins); bases += list(ins)
        elif x < 0.06 and ops and ops[-1] == "M" and i + 5 < b:
            d = rng.randint(1, 4)
            ops += ["D"] * d; i += d
        else:
            c = ref[i]
            if rng.random() < 0.03:
                c = rng.choice([x for x in "ACGT" if x != c])
            ops.append("M"); bases.append(c); i += 1
    while ops and ops[-1] in "ID":
        if ops[-1] == "I":
            bases.pop()
        ops.pop()
    if rng.random() < 0.2:
        clip = "".join(rng.choice("ACGT") for _ in range(rng.randint(1, 5)))
        ops += ["S"] * len(clip); bases += list(clip)
    return ref_start + a, rle(ops), "".join(bases), rng.randint(-5, 5)


@need(TOOL and __import__("os").path.exists(TOOL), "the trim_dump tool")
class TrimmerTest(unittest.TestCase):
    def test_trimmed_haplotypes_follow_their_cigars(self):
        rng = random.Random(8132)
        for n in range(150):
            ref_start = rng.randint(0, 50)
            ref = "".join(rng.choice("ACGT") for _ in range(rng.randint(60, 260)))
            haps = [random_hap(rng, ref, ref_start) for _ in range(rng.randint(1, 6))]
            if rng.random() < 0.3:
                haps.append(haps[0])  # an exact duplicate
            a0 = ref_start + rng.randint(0, len(ref) // 2)
            a1 = rng.randint(a0, ref_start + len(ref))
            settings = "set %d %d 75 %d %d 0 0" % (rng.choice([10, 30, 150]), rng.choice([5, 20]),
                                                   rng.choice([0, 25, 300]), rng.randint(0, 1))
            variant = rng.choice(["trim plain %d" % rng.choice([0, 20, 100]), "trim repeat"])
            lines = ["ref c1 %d %s" % (ref_start, ref)]
            lines += ["hap %d %s %s %d" % h for h in haps]
            lines += ["active %d %d" % (a0, a1), settings, variant]
            with self.subTest(case=n):
                rc, out, err = run(lines)
                self.assertEqual(rc, 0, err)
                ext = [l.split() for l in out.splitlines() if re.match(r"^extended -?\d+ -?\d+$", l)][0]
                w0, w1 = int(ext[1]), int(ext[2])
                got = []
                for line in out.splitlines():
                    if line.startswith("trimmed "):
                        m = TRIMMED.match(line)
                        self.assertTrue(m, line)
                        got.append((m.group(1), int(m.group(4)) - 1, int(m.group(5)), m.group(8),
                                    int(m.group(7)) // 1000))
                if w0 < 0:
                    self.assertEqual(got, [])
                    continue
                want, seen = [], set()
                for h in sorted(expected(haps, w0, w1), key=lambda t: (len(t[0]), t[0])):
                    if (h[0]) not in seen:
                        seen.add(h[0])
                        want.append(h)
                self.assertEqual(got, want, "\n".join(lines) + "\n" + out)
                for text, s, e, cigar, _ in got:
                    ops = cigar_ops(cigar)
                    self.assertEqual(sum(k for k, op in ops if op in "MIS"), len(text))
                    self.assertEqual(sum(k for k, op in ops if op in "MD"), e - s)

    def test_bad_input_is_refused(self):
        good = ["ref c1 0 ACGTACGTAC", "active 2 6"]
        rows = [
            (good[:1] + ["hap 0 5M ACGTACGTAC"], "the CIGAR does not match the bases"),
            (good[:1] + ["hap 5 10M ACGTACGTAC"], "the haplotype leaves the reference"),
            (["hap 0 10M ACGTACGTAC"], "the ref line must come first"),
            (good + ["trim plain"], "expected trim plain"),
            (good[:1] + ["trim repeat"], "no active region"),
            (good + ["set 1 2 3"], "expected set"),
        ]
        for lines, message in rows:
            with self.subTest(message=message):
                rc, _, err = run(lines)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
