"""The read sequence list through the hap_dump test tool against a short
python model of its run splitting (at N and at bases below the minimum
quality, runs shorter than the minimum length dropped) and of its length
table (built on first use from the non-reference entries, kept afterwards),
over seeded random read windows with N bases and random qualities; and the
entry text of the documented example."""
import os
import random
import subprocess
import unittest

TMP = os.environ.get("QV_TEST_TMP", "/tmp")
TOOL = os.path.join(os.path.dirname(os.path.abspath(TMP)), "hap_dump")


class Model:
    """The list as the model sees it: entries (sample, name, bases, start,
    stop, alignedStart, alignedEnd, count, isRef), statistics and table."""

    def __init__(self, min_length, min_qual):
        self.min_length, self.min_qual = min_length, min_qual
        self.entries, self.table = [], None
        self.longest = self.total = self.count = 0

    def add(self, sample, name, bases, start, stop, count, is_ref, a0, a1):
        self.entries.append((sample, name, bases, start, stop, a0, a1, count, is_ref))

    def add_window(self, sample, name, bases, quals, pos, end, a0, a1):
        win, q = bases[pos:end], quals[pos:end]
        usable = [win[i] != "N" and q[i] >= self.min_qual for i in range(len(win))]
        i = 0
        while i < len(win):
            if not usable[i]:
                i += 1
                continue
            j = i
            while j < len(win) and usable[j]:
                j += 1
            if j - i >= self.min_length:
                self.add(sample, name, win, i, j, 1, False, a0 - pos, a1 - pos)
                self.longest = max(self.longest, j - i)
                self.total += j - i
                self.count += 1
            i = j + 1

    def cdf(self, n):
        if not self.entries:
            return 0.0
        if self.table is None:
            lengths = [e[4] - e[3] for e in self.entries if not e[8]]
            top = max(lengths, default=0)
            if top > 0:
                hist = [0] * (top + 1)
                for length in lengths:
                    if length > 0:
                        hist[length] += 1
                t, s = [0.0] * (top + 1), 0.0
                for i in range(1, top + 1):
                    s += float(i) * hist[i]
                    t[i] = s
                self.table = [0.0] + [x / s for x in t[1:]]
        top = len(self.table) - 1 if self.table else 0
        return self.table[n] if n < top else 1.0

    def texts(self):
        out = []
        for sample, name, bases, start, stop, a0, a1, count, is_ref in self.entries:
            out.append("entry %s %s:%d-%d:(%d,%d):%d:%s:%s" % (sample, name, start, stop, a0, a1, count,
                                                               bases[start:stop], "r" if is_ref else "-"))
        return out


def run_tool(args, lines):
    p = subprocess.run([TOOL] + list(args), input="".join(l + "\n" for l in lines),
                       capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def random_case(rng):
    """Input lines for the tool and the model's expected output."""
    min_length, min_qual = rng.randint(1, 10), rng.randint(0, 40)
    model = Model(min_length, min_qual)
    lines, want = [], []
    if rng.random() < 0.7:
        ref = "".join(rng.choice("ACGT") for _ in range(rng.randint(20, 80)))
        lines.append("ref " + ref)
        model.add("XXX_UNNAMED_XXX", "ref", ref, 0, len(ref), 1, True, 0, len(ref))
        for _ in range(rng.randint(0, 2)):
            hap = "".join(rng.choice("ACGT") for _ in range(rng.randint(5, 90)))
            lines.append("hap " + hap)
            model.add("XXX_UNNAMED_XXX", "activeAllele", hap, 0, len(hap), 1000, False, 0, len(hap))
    n_reads = rng.randint(0, 25)
    early_cdf = rng.randrange(n_reads + 1) if rng.random() < 0.3 else -1
    for r in range(n_reads):
        if r == early_cdf:
            ns = [rng.randint(0, 30) for _ in range(3)]
            lines.append("cdf " + " ".join(map(str, ns)))
            want += ["cdf %d %r" % (n, model.cdf(n)) for n in ns]
        length = rng.randint(1, 70)
        n_rate = rng.choice([0.0, 0.05, 0.2, 0.6])
        bases = "".join("N" if rng.random() < n_rate else rng.choice("ACGTn" if rng.random() < 0.05 else "ACGT")
                        for _ in range(length))
        quals = [rng.randint(0, 45) for _ in range(length)]
        pos = rng.randint(0, length)
        end = rng.randint(pos, length)
        a0, a1 = rng.randint(pos, end), rng.randint(pos, end)
        sample = rng.choice(["s1", "s2", "-"])
        name = "read%d" % r
        lines.append("read %s %s %s %s %d %d %d %d" % (name, sample, bases, "".join(chr(q + 33) for q in quals),
                                                        pos, end, a0, a1))
        model.add_window(sample, name, bases, quals, pos, end, a0, a1)
    ns = list(range(0, max([e[4] - e[3] for e in model.entries] + [0]) + 3))
    lines.append("cdf " + " ".join(map(str, ns)))
    want += ["cdf %d %r" % (n, model.cdf(n)) for n in ns]
    want += model.texts()
    want.append("stats %d %d %d" % (model.longest, model.total, model.count))
    return (min_length, min_qual), lines, want


def parse(out):
    """The tool's lines with the cdf values as python floats (exact: printed
    with 17 digits)."""
    lines = []
    for line in out.splitlines():
        if line.startswith("cdf "):
            _, n, v = line.split()
            line = "cdf %s %r" % (n, float(v))
        lines.append(line)
    return lines


class ReadSequenceListTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.access(TOOL, os.X_OK), TOOL + " is not built"

    def test_against_model(self):
        rng = random.Random(8111)
        for case in range(150):
            (min_length, min_qual), lines, want = random_case(rng)
            with self.subTest(case=case, min_length=min_length, min_qual=min_qual):
                rc, out, err = run_tool(["readseq", str(min_length), str(min_qual)], lines)
                self.assertEqual(rc, 0, err)
                self.assertEqual(parse(out), want, "\n".join(lines))

    def test_documented_example(self):
        rc, out, err = run_tool(["readseq", "1", "10"], ["read r1 s ACGTACGT ##IIII## 0 8 0 8"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), ["entry s r1:2-6:(0,8):1:GTAC:-", "stats 4 4 1"])

    def test_documented_cdf(self):
        # Non-reference lengths 2 and 4: 0, 1/3, 1/3, 1.
        rc, out, err = run_tool(["readseq", "2", "0"], ["ref ACGTACGTAC", "read a s ACNACGT IIIIIII 0 7 0 7",
                                                         "cdf 0 1 2 3 4 5"])
        self.assertEqual(rc, 0, err)
        got = [float(l.split()[2]) for l in out.splitlines() if l.startswith("cdf")]
        self.assertEqual(got, [0.0, 0.0, 1 / 3, 1 / 3, 1.0, 1.0])

    def test_bad_input(self):
        cases = [
            (["readseq", "2"], [], "readseq <minLength>"),
            (["readseq", "2", "300"], [], "readseq <minLength>"),
            (["readseq", "2", "10"], ["read a s ACGT III 0 4 0 4"], "differ in length"),
            (["readseq", "2", "10"], ["read a s ACGT IIII 2 5 0 4"], "window outside"),
            (["readseq", "2", "10"], ["cdf -1"], "bad length"),
        ]
        for args, lines, message in cases:
            with self.subTest(message):
                rc, out, err = run_tool(args, lines)
                self.assertEqual(rc, 2, out)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
