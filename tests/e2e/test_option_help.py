"""Every option line of `driver --help algo NAME`, for every registered algo
(the hidden ones too), says what the option does, and what it says agrees
with its row of the option table (driver --help _option_values): the default
is the one help prints from the table, and no other is typed into the text;
a range or bound the text names is the row's; a row whose text calls its
value a fraction, ratio, rate, probability or proportion takes values within
[0,1], a quality within [0,255], a count or number of things none below 0,
unless its reason names the word and says why not. The rules judge the help
the driver prints, and each is shown to name a planted fault."""
import concurrent.futures
import functools
import re
import unittest

import e2e_util as u
from test_option_ranges import MEANINGS, parse_values

# A listed option: the option, then its text (a long name puts it on the
# next line, joined here). Only the lines after "Options for": the usage
# above them names options too.
LISTED = re.compile(r"^\s+(?:-\w, )?(--[A-Za-z][A-Za-z0-9_:]*)[ \t]*(.*)$", re.M)
PRINTED_DEFAULT = re.compile(r"\s*\(default: ([^()]*)\)$")
# A default typed into a text: "(default: 20)", "Default 0.05", "defaults to
# 3", "default is true", "(Default: 8)".
TYPED_DEFAULT = re.compile(r"\bdefaults?\b\s*(?::|=|is|to|of|value)?\s*[-+]?(\d|\.\d|true\b|false\b)", re.I)

def all_algos():
    """Every registered algo, listed or hidden (driver --help _algo_reads)."""
    rc, out, err = u.run(u.DRIVER, ["--help", "_algo_reads"], with_stdout=True)
    assert rc == 0, err
    return [line.split("\t")[0] for line in out.splitlines()]


@functools.lru_cache(maxsize=None)
def help_lines(algo):
    """[(--option, text)] of the algo's option lines, continuation lines
    joined, the text as printed (its default at its end)."""
    rc, err = u.run(u.DRIVER, ["--help", "algo", algo])
    assert rc == 0, err
    options = err.split("\nOptions for %s:\n" % algo, 1)
    if len(options) < 2:
        return []
    text = re.sub(r"\n {20,}", " ", options[1])
    return [(m.group(1), m.group(2).strip()) for m in LISTED.finditer(text)]


def split_default(text):
    """(the description, the default printed after it or None)."""
    m = PRINTED_DEFAULT.search(text)
    return (text[:m.start()].strip(), m.group(1)) if m else (text.strip(), None)


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def ranges_of(values):
    """The (lo, hi) of each range the values state, lone numbers (sentinels)
    aside; None for an open end."""
    if not values:
        return []
    return [(a[1], a[2]) for a in parse_values(values)[1] if a[0] == "range"]


def default_faults(desc, printed, stated):
    """What is wrong with the default a row's help states: one typed into
    the description, or a printed one that is not the table's."""
    faults = []
    if TYPED_DEFAULT.search(desc):
        faults.append("the text states a default of its own: %r" % TYPED_DEFAULT.search(desc).group(0))
    if (printed or "") != (stated or ""):
        faults.append("help prints default %r, the table states %r" % (printed, stated))
    return faults


# A bound the text names: "between A and B", "from A to B", "in [A, B]".
NAMED_RANGE = re.compile(r"\b(?:between|from)\s+(-?[\d.]+(?:e-?\d+)?)\s+(?:and|to)\s+(-?[\d.]+(?:e-?\d+)?)\b"
                         r"|\bin \[(-?[\d.]+),\s*(-?[\d.]+)\]", re.I)
NAMED_LOWER = re.compile(r"\b(?:at least|no less than|>=)\s*(-?\d[\d.]*)", re.I)
NAMED_UPPER = re.compile(r"\b(?:at most|no more than|<=)\s*(-?\d[\d.]*)", re.I)


def range_faults(desc, values, kind):
    """A range or bound the description names that the row's values
    contradict: a range whose ends are none of the row's, a least or most
    value the row's ranges do not have."""
    if kind != "number" or not values:
        return []
    ranges = ranges_of(values)
    faults = []
    for m in NAMED_RANGE.finditer(desc):
        lo, hi = (number(g) for g in (m.groups()[:2] if m.group(1) else m.groups()[2:]))
        if lo is None or hi is None or lo >= hi:
            continue
        # A range of the value itself: the row's values hold it.
        if not any((r[0] is None or r[0] <= lo) and (r[1] is None or r[1] >= hi) for r in ranges):
            faults.append("the text names the range %s to %s, the row takes %s" % (m.group(0), hi, values))
    for m in NAMED_LOWER.finditer(desc):
        lo = number(m.group(1).rstrip("."))
        if lo is not None and ranges and all(r[0] is not None and r[0] > lo for r in ranges):
            faults.append("the text says %r, the row takes %s" % (m.group(0), values))
    for m in NAMED_UPPER.finditer(desc):
        hi = number(m.group(1).rstrip("."))
        if hi is not None and ranges and all(r[1] is not None and r[1] < hi for r in ranges):
            faults.append("the text says %r, the row takes %s" % (m.group(0), values))
    return faults


def meaning_faults(desc, values, kind, reason):
    """The meanings the description gives its value whose range the row's
    values leave, unless its reason names the word."""
    if kind != "number" or not values:
        return []
    faults = []
    for pattern, (lo, hi), what in MEANINGS:
        m = pattern.search(desc)
        if not m:
            continue
        word = m.group(1).lower()
        if word in reason.lower():
            continue
        for r_lo, r_hi in ranges_of(values):
            if (lo is not None and (r_lo is None or r_lo < lo)) or (hi is not None and (r_hi is None or r_hi > hi)):
                faults.append("the text says %r, so the row's values %s should lie %s, or its reason say why not"
                              % (m.group(0), values, what))
                break
    return faults


# What a row without a stated default says of being left out.
ABSENCE = re.compile(r"\b(by default|unless given|if not given|when not given|not given|left out|if omitted|"
                     r"without it|unset|when absent|none by default|if absent|otherwise|neither is given|none is given|"
                     r"read by nothing|accepted and ignored)\b", re.I)


def absence_faults(desc, kind, stated):
    """A number or keyword row that states no default and whose text does
    not say what leaving it out does."""
    if kind not in ("number", "keyword", "keyword-or-input") or stated or ABSENCE.search(desc):
        return []
    return ["the row states no default, and its text does not say what leaving it out does"]


def row_faults(algo, opt, text, row):
    """Every fault of one option line against its row (kind, values,
    reason, default), or of a line without a description."""
    desc, printed = split_default(text)
    if not desc:
        return ["no description"]
    kind, values, reason, stated = row if row else ("flag", "", "", "")
    return (default_faults(desc, printed, stated or None) + absence_faults(desc, kind, stated)
            + range_faults(desc, values, kind) + meaning_faults(desc, values, kind, reason))


class OptionHelpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.algos = all_algos()
        cls.rows = {}
        for algo, opt, kind, values, _, reason, default in u.option_rows(defaults=True):
            cls.rows.setdefault((algo, opt), (kind, values, reason, default))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            cls.lines = dict(zip(cls.algos, pool.map(help_lines, cls.algos)))

    def test_every_algo_is_judged(self):
        self.assertGreater(len(self.algos), 50)
        for hidden in ("TNcnv", "GeneEditEvaluator", "Pardune2", "DNAModelTrain"):
            self.assertIn(hidden, self.algos)
        self.assertGreater(sum(len(v) for v in self.lines.values()), 1000)

    def faults_of(self, algo):
        return ["%s %s: %s" % (algo, opt, f) for opt, text in self.lines[algo]
                for f in row_faults(algo, opt, text, self.rows.get((algo, opt)))]

    def test_every_option_line_says_what_it_does(self):
        bare = [f for algo in self.algos for f in self.faults_of(algo)
                if f.endswith(": no description")]
        self.assertEqual(bare, [], "option lines without a description")

    def test_descriptions_agree_with_their_rows(self):
        faults = [f for algo in self.algos for f in self.faults_of(algo) if not f.endswith(": no description")]
        self.assertEqual(faults, [])

    def test_the_rules_name_planted_faults(self):
        # (text, kind, values, reason, default stated, the fault's words);
        # None: no fault.
        cases = [
            ("", "number", "[0,1]", "", "", "no description"),
            ("(default: 0.5)", "number", "[0,1]", "", "0.5", "no description"),
            ("Share of reads kept (default: 0.5)", "number", "[0,1]", "", "0.5", None),
            ("Share of reads kept (default: 0.5)", "number", "[0,1]", "", "0.4", "the table states '0.4'"),
            ("Least depth (Default 3) (default: 3)", "number", "[0,)", "", "3", "a default of its own"),
            ("Least depth, default is 3", "number", "[0,)", "", "", "a default of its own"),
            ("A fraction of the bases", "number", "[0,1000000000000]", "", "", "should lie within [0,1]"),
            ("A fraction of the bases", "number", "[0,1]", "", "", None),
            ("Heterozygosity prior ratio", "number", "(0,)", "", "", "within [0,1]"),
            ("Log odds ratio of a call", "number", "[,] a log ratio: any real number", "a log ratio: any real number",
             "", None),
            ("Copy ratio of a gain", "number", "[0,100]", "", "", "within [0,1]"),
            ("Least base quality", "number", "[0,1000]", "", "", "within [0,255]"),
            ("Least base quality", "number", "[0,255]", "", "", None),
            ("Number of threads", "number", "[-5,64]", "", "", "at least 0"),
            ("Number of threads, -1 for all", "number", "-1|[1,64]", "", "", None),
            ("Minimum depth, between 1 and 10", "number", "[0,100]", "", "", None),
            ("Minimum depth, between 1 and 200", "number", "[0,100]", "", "", "names the range"),
            ("Bands in [5, 50]", "number", "[1,10]", "", "", "names the range"),
            ("Least depth, at least 2", "number", "[3,10]", "", "", "at least 2"),
            ("Most depth, at most 20", "number", "[3,10]", "", "", "at most 20"),
            ("A flag", "flag", "", "", "", None),
            ("Accumulation levels", "keyword", "list<=4:ALL|SAMPLE", "", "", "states no default"),
            ("Accumulation levels (default: ALL)", "keyword", "list<=4:ALL|SAMPLE", "", "ALL", None),
            ("Seed of the draws; a seed from the clock if not given", "number", "[,] a seed", "a seed", "", None),
        ]
        for text, kind, values, reason, default, fault in cases:
            with self.subTest(text=text, values=values):
                printed = split_default(text)[1]
                faults = row_faults("Algo", "--opt", text, (kind, values, reason, default) if kind != "flag" else None)
                # Each case judges one rule.
                if printed is None and default:
                    faults = [f for f in faults if "help prints" not in f]
                if fault != "states no default":
                    faults = [f for f in faults if "states no default" not in f]
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(fault in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
