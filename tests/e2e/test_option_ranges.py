"""Every number and keyword row of every algo states the values it takes
(driver --help _option_values), and the option reader holds a value to them:
a value just outside a row's range, or a word that is none of its keywords,
is refused naming what the row takes; a value at either end of the range,
and each keyword, gets past the reader. A default its help text states lies
inside the row's range."""
import concurrent.futures
import os
import re
import unittest

import e2e_util as u


# The words that give a value a meaning, the range that meaning holds it
# to, and what the rule asks (test_option_help judges the help by them); a
# row whose values leave that range says why in its reason, naming the word.
MEANINGS = [
    (re.compile(r"\b(fraction|ratio|rate|probability|proportion)s?\b", re.I), (0.0, 1.0), "within [0,1]"),
    (re.compile(r"\b(qualit(y|ies)|phred)\b", re.I), (0.0, 255.0), "within [0,255]"),
    (re.compile(r"\b(number of|count)\b", re.I), (0.0, None), "at least 0"),
]


def list_bound(text):
    """(is_list, most values or None) of a row's values text."""
    m = re.match(r"list(?:<=(\d+))?\D?:", text)
    if not m:
        return False, None
    return True, int(m.group(1)) if m.group(1) else None


def list_separator(text):
    """What joins the items of a list's values text ("list<=8/:" joins by
    '/'), "," by default."""
    m = re.match(r"list(?:<=\d+)?(\D)?:", text)
    return m.group(1) if m and m.group(1) else ","


def parse_values(text):
    """(is_list, [alternative]) of a row's values, each alternative
    ("num", v), ("kw", word) or ("range", lo, hi, open_lo, open_hi) with None
    for a missing bound; a list's length bound ("list<=N:") is dropped."""
    is_list = list_bound(text)[0]
    if is_list:
        text = text.split(":", 1)[1]
    alts = []
    for a in text.split("|"):
        if a[:1] in "[(" and "," in a and a[-1:] in "])":
            lo, hi = a[1:-1].split(",", 1)
            alts.append(("range", float(lo) if lo else None, float(hi) if hi else None, a[0] == "(", a[-1] == ")"))
            continue
        try:
            alts.append(("num", float(a)))
        except ValueError:
            alts.append(("kw", a))
    return is_list, alts


def within(alt, v):
    if alt[0] == "num":
        return v == alt[1]
    if alt[0] != "range":
        return False
    _, lo, hi, open_lo, open_hi = alt
    if lo is not None and (v <= lo if open_lo else v < lo):
        return False
    if hi is not None and (v >= hi if open_hi else v > hi):
        return False
    return True


def number_text(v):
    return str(int(v)) if v == int(v) and abs(v) < 1e15 else "%.15g" % v


def outside_values(alts):
    """Values just past each end of each range (and beside a lone number),
    that no alternative takes."""
    numeric = [a for a in alts if a[0] != "kw"]
    tries = []
    for a in numeric:
        if a[0] == "num":
            tries.append([a[1] + 1, a[1] + 0.001])
            continue
        _, lo, hi, open_lo, open_hi = a
        if lo is not None:
            tries.append([lo] if open_lo else [lo - 1, lo - 0.001])
        if hi is not None:
            tries.append([hi] if open_hi else [hi + 1, hi + 0.001])
    out = []
    for candidates in tries:
        for v in candidates:
            if not any(within(a, v) for a in numeric):
                out.append(number_text(v))
                break
    return out


def alts_in_order(alts):
    """The kind ("num", "kw" or "range") of each value inside_values gives,
    in its order."""
    out = []
    for a in alts:
        if a[0] == "range":
            _, lo, hi, open_lo, open_hi = a
            out += ["range"] * ((lo is not None and not open_lo) + (hi is not None and not open_hi))
        else:
            out.append(a[0])
    return out


def inside_values(alts):
    """The lone numbers, the closed ends of each range and every keyword."""
    out = []
    for a in alts:
        if a[0] == "num":
            out.append(number_text(a[1]))
        elif a[0] == "kw":
            out.append(a[1])
        else:
            _, lo, hi, open_lo, open_hi = a
            if lo is not None and not open_lo:
                out.append(number_text(lo))
            if hi is not None and not open_hi:
                out.append(number_text(hi))
    return out


# min_X/max_X rows that bound no one quantity: LongReadSV's max_sv_size
# parts deletions from breakends, its min_sv_size filters both.
UNPAIRED = {("LongReadSV", "--min_sv_size", "--max_sv_size"),
            # HybridStage2's maximum cluster size is read by nothing.
            ("HybridStage2", "--min_cluster_size", "--max_cluster_size")}

# Rows whose upper end a bound of the algo's own cuts while it reads its
# options: Vuzizavazi holds k-mer sizes below its read length (80 until the
# reads say otherwise).
CUT_AT_PARSE = {("Vuzizavazi", "--kmer_sizes")}


def option_rows():
    """[(algo, --option, kind, values, use, reason)] from driver --help
    _option_values."""
    return u.option_rows()


def stated_defaults(algo):
    """{--option: default} for the help rows whose text states a numeric
    default, "(default: 20)", "(Default 0.05)" or "Default 250 bps"."""
    rc, err = u.run(u.DRIVER, ["--help", "algo", algo])
    if rc != 0:
        raise AssertionError("driver --help algo %s: %s" % (algo, err))
    text = re.sub(r"\n {20,}", " ", err)
    out = {}
    for m in re.finditer(r"^\s+(?:-\w, )?(--[A-Za-z][A-Za-z0-9_]*)[ \t]*(.*)$", text, re.M):
        d = re.search(r"[Dd]efault:?\s*(-?\d+(?:\.\d+)?(?:[eE]-?\d+)?)(?![\d/.\w]|,\d)", m.group(2))
        if d:
            out[m.group(1)] = float(d.group(1))
    return out


def refusal(opt, value):
    """The words the reader's refusal of value for --opt begins with: a
    value past 512 characters without a blank shown by its first 60 and its
    length."""
    if len(value) > 512 and not re.search(r"\s", value):
        value = "%s... (%d characters)" % (value[:60], len(value))
    return "%s value %s is not " % (opt, value)


def option_keys():
    """[(algo, --option, key, kind, values, reason, join)] of the text rows of
    key=value items (join "") or of fields joined by the character join, in
    their order (driver --help _option_keys)."""
    rc, out, err = u.run(u.DRIVER, ["--help", "_option_keys"], with_stdout=True)
    if rc != 0:
        raise AssertionError("driver --help _option_keys: %s" % err)
    return [tuple(line.split("\t")) for line in out.splitlines()]


def read_filter_params():
    """[(filter, --read_filter, parameter, kind, values, reason, place, at
    most)] of every read-filter kind (driver --help _read_filter_params). A
    parameter of kind "fields" states its form ("[L-]M/N") as its values; a
    line of kind "field" follows for each field, its values, its place in
    the form ("[L-]": an optional field and the separator after it) and the
    field it may not exceed. Other lines leave the last two empty."""
    rc, out, err = u.run(u.DRIVER, ["--help", "_read_filter_params"], with_stdout=True)
    if rc != 0:
        raise AssertionError("driver --help _read_filter_params: %s" % err)
    return [tuple((line.split("\t") + ["", ""])[:8]) for line in out.splitlines()]


def filter_fields(params):
    """{(filter, parameter): (form, [(field, values, separator, optional,
    at most)])} of the read-filter parameters made of fields."""
    out = {}
    for kind, _, key, pkind, values, _, place, most in params:
        if pkind == "fields":
            out[(kind, key)] = (values, [])
        elif pkind == "field":
            m = re.match(r"^(\[)?(\w+)(\W?)\]?$", place)
            out[(kind, key)][1].append((m.group(2), values, m.group(3), bool(m.group(1)), most))
    return out


def refused_values(kind, values):
    """The values a key of that kind refuses: a word for a keyword, else
    those just past each end."""
    return ["no_such_word"] if kind == "keyword" else outside_values(parse_values(values)[1])


def bound_pairs(rows):
    """[(algo, --lower, --upper, lower values, upper values, strict)] of the
    number rows of one algo named min_X and max_X (or X_min and X_max), and
    X_burnin and X_samples: strict where the lower must lie below the upper
    (a burn-in leaves samples), not only at most at it."""
    by_algo = {}
    for algo, opt, kind, values, _, _ in rows:
        if kind == "number":
            by_algo.setdefault(algo, {})[opt[2:]] = values
    pairs = []
    for algo, names in sorted(by_algo.items()):
        for name in sorted(names):
            for lo, hi in (("min_", "max_"), ("_min", "_max"), ("_burnin", "_samples")):
                if name.startswith(lo) if lo.endswith("_") else name.endswith(lo):
                    other = hi + name[len(lo):] if lo.endswith("_") else name[:-len(lo)] + hi
                    if other in names:
                        pairs.append((algo, "--" + name, "--" + other, names[name], names[other], lo == "_burnin"))
    return pairs


# The limits of the integer types a row's reader holds values to: an end
# there is an end left open, in disguise.
TYPE_LIMITS = {2147483647, -2147483648, -2147483647, 4294967295, 9223372036854775807, -9223372036854775808,
               18446744073709551615}


def open_ended(values):
    """Whether a number row's values leave an end open: none stated, or at
    a type's limit (an integer's, or a double's past 1e300)."""
    _, alts = parse_values(values)
    limit = lambda v: v is None or v in TYPE_LIMITS or abs(v) >= 1e300
    return any(a[0] == "range" and (limit(a[1]) or limit(a[2])) for a in alts)


# Rows whose end at a type's limit still waits for a bound or a reason, with
# the other checks of their algos.
TYPE_LIMIT_ENDS_WAITING = set()


def is_sentinel(values, v):
    """Whether v is a lone number of the values (a sentinel: "none")."""
    return ("num", float(v)) in parse_values(values)[1]


def past_default(values, d, step):
    """The value step past d (0: d itself) that a range of the values
    takes, as text; None where none does."""
    v = d + step
    alts = [a for a in parse_values(values)[1] if a[0] == "range"]
    return number_text(v) if any(within(a, v) for a in alts) else None


def crossed_values(lo_values, hi_values, strict=False):
    """(a, b): a value the lower row takes above one the upper row takes (at
    or above it where strict), neither a lone number (a sentinel); None when
    there is none."""
    _, lo_alts = parse_values(lo_values)
    _, hi_alts = parse_values(hi_values)
    ranges = lambda alts: [a for a in alts if a[0] == "range"]
    cands = set()
    for a in ranges(lo_alts) + ranges(hi_alts):
        for end in a[1:3]:
            if end is not None:
                cands.update((end - 1, end, end + 1))
    cands.update((0, 1, 2, 10, 100))
    ok_lo = sorted(v for v in cands if any(within(a, v) for a in ranges(lo_alts)))
    ok_hi = sorted(v for v in cands if any(within(a, v) for a in ranges(hi_alts)))
    if strict:
        both = [v for v in ok_lo if v in ok_hi]
        return (number_text(both[-1]), number_text(both[-1])) if both else None
    if not ok_lo or not ok_hi or not ok_lo[-1] > ok_hi[0]:
        return None
    return number_text(ok_lo[-1]), number_text(ok_hi[0])


class OptionRangesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = option_rows()
        cls.defaults = {(r[0], r[1]): r[6] for r in u.option_rows(defaults=True)}

    def test_every_number_row_states_its_values(self):
        missing = ["%s %s" % (algo, opt) for algo, opt, kind, values, _, _ in self.rows
                   if kind in ("number", "keyword", "keyword-or-input") and not values]
        if missing:
            self.fail("%d rows state no values:\n  %s" % (len(missing), "\n  ".join(missing)))

    def test_tuning_rows_take_numbers_or_keywords(self):
        # A model may set a tuning row: never one that names a file, a
        # folder, a command or free text.
        for algo, opt, kind, values, use, _ in self.rows:
            if use == "tuning":
                with self.subTest(algo=algo, option=opt):
                    self.assertIn(kind, ("number", "keyword", "keyword-or-input"))
        # The options the guides' models carry are tuning values.
        tuning = {(algo, opt) for algo, opt, _, _, use, _ in self.rows if use == "tuning"}
        for row in (("Mirrowen", "--pv_range"),):
            self.assertIn(row, tuning)

    def test_word_rows_are_keywords(self):
        rows = {(algo, opt): (kind, values) for algo, opt, kind, values, _, _ in self.rows}
        for algo in ("VarCal", "ApplyVarCal"):
            self.assertEqual(rows[(algo, "--var_type")], ("keyword", "SNP|INDEL|BOTH"))
        self.assertEqual(rows[("CoverageMetrics", "--histogram_scale")], ("keyword", "log|linear"))
        self.assertEqual(rows[("HsMetricAlgo", "--clip_overlapping_reads")], ("keyword", "true|false"))

    def test_rows_take_what_the_algo_gives_a_meaning(self):
        rows = {(algo, opt): values for algo, opt, _, values, _, _ in self.rows}
        cases = [
            # -1, the default, lets the algo choose by mode.
            ("LocusCollector", "--score_info_reduce", "-1|0|1"),
            ("Dedup", "--score_info_reduce", "-1|0|1"),
            # Any value of 0 or less lets the singular values decide.
            ("CNV", "--num_eigen_samples", "[,100000]"),
            # 0 drops the first reads, any other value a seeded selection.
            ("Pardune", "--contamination_downsample_mode", "[0,)"),
            ("Trevasin", "--contamination_downsample_mode", "[0,)"),
            ("Trevasin2", "--contamination_downsample_mode", "[0,)"),
            ("Pardune2", "--contamination_downsample_mode", "[0,)"),
            # Bit 16 (trace assembly) is refused by the multi-k-mer
            # assembler at the first region: no somatic caller takes it.
            ("Pardune", "--assemble_mode", "[0,4]|[8,12]"),
            ("Trevasin", "--assemble_mode", "[0,4]|[8,12]"),
            ("Trevasin2", "--assemble_mode", "[0,4]|[8,12]"),
            ("Pardune2", "--assemble_mode", "[0,4]|[8,12]"),
        ]
        for algo, opt, values in cases:
            with self.subTest(algo=algo, option=opt):
                self.assertEqual(rows.get((algo, opt)), values)

    def test_stated_values_are_well_formed(self):
        for algo, opt, kind, values, use, _ in self.rows:
            with self.subTest(algo=algo, option=opt):
                self.assertIn(use, ("", "tuning"))
                if not values:
                    continue
                is_list, alts = parse_values(values)
                kinds = {a[0] for a in alts}
                if kind in ("keyword", "keyword-or-input"):
                    self.assertEqual(kinds, {"kw"}, values)
                elif kind == "number":
                    # Keywords beside numbers ("0|1|true|false").
                    self.assertNotEqual(kinds, {"kw"}, values)
                for a in alts:
                    if a[0] == "range" and a[1] is not None and a[2] is not None:
                        self.assertLess(a[1], a[2], values)

    def test_stated_defaults_lie_inside(self):
        by_algo = {}
        for algo, opt, kind, values, _, _ in self.rows:
            if kind == "number" and values:
                by_algo.setdefault(algo, {})[opt] = values
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            defaults = dict(zip(by_algo, pool.map(stated_defaults, by_algo)))
        checked = 0
        for algo, rows in sorted(by_algo.items()):
            for opt, values in sorted(rows.items()):
                if opt not in defaults[algo]:
                    continue
                checked += 1
                with self.subTest(algo=algo, option=opt):
                    _, alts = parse_values(values)
                    d = defaults[algo][opt]
                    self.assertTrue(any(within(a, d) for a in alts),
                                    "default %s is not within %s" % (number_text(d), values))
        self.assertGreater(checked, 50)

    def test_values_outside_refused_inside_taken(self):
        # One run per value outside a row's values; before it, a value the
        # algo takes (an end of a range or a keyword) of another row, so
        # that every such value is also shown to pass the reader: the run
        # must stop at the outside value and nowhere earlier. No reference,
        # reads or output are given: the reader judges before any work.
        inside = {}
        targets = []
        for algo, opt, kind, values, _, _ in self.rows:
            if not values or kind not in ("number", "keyword", "keyword-or-input"):
                continue
            is_list, alts = parse_values(values)
            ins = inside_values(alts)
            if (algo, opt) in CUT_AT_PARSE:
                # Only the lower end is taken whatever else is given.
                ins = ins[:1]
            if kind == "keyword-or-input":
                # Any other word is a file name.
                outs = []
            elif kind == "keyword":
                outs = ["no_such_word"]
            else:
                outs = outside_values(alts)
            if is_list and ins:
                # A taken item first: the reader judges every item.
                outs = ["%s,%s" % (ins[0], v) for v in outs]
                # One item past the list's length bound.
                most = list_bound(values)[1]
                if most:
                    outs.append(",".join([ins[0]] * (most + 1)))
            inside.setdefault(algo, []).extend((opt, v) for v in ins)
            targets.extend((algo, opt, v) for v in outs)
        self.assertGreater(len(targets), 300)

        runs = []
        used = {algo: 0 for algo in inside}
        for algo, opt, value in targets:
            pool = [p for p in inside[algo] if p[0] != opt]
            prefix = []
            if pool:
                prefix = [pool[used[algo] % len(pool)]]
                used[algo] += 1
            runs.append((algo, opt, value, prefix))
        # Inside values no run has carried yet ride on a run of their own,
        # ended by a value outside of the algo's first target.
        first = {}
        for algo, opt, value in targets:
            first.setdefault(algo, (opt, value))
        for algo, pairs in inside.items():
            if algo not in first:
                continue
            for i in range(used[algo], len(pairs)):
                if pairs[i][0] != first[algo][0]:
                    runs.append((algo, first[algo][0], first[algo][1], [pairs[i]]))
        self.assertLess(len(runs), 4000)

        def one(r):
            algo, opt, value, prefix = r
            # One word per option: a row with an optional value takes it so.
            args = ["--algo", algo] + ["%s=%s" % p for p in prefix]
            return u.run(u.DRIVER, args + ["%s=%s" % (opt, value)], timeout=120)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        for (algo, opt, value, prefix), (rc, err) in zip(runs, results):
            with self.subTest(algo=algo, option=opt, value=value, before=prefix):
                self.assertEqual(rc, 1, err)
                for o, v in prefix:
                    self.assertNotIn(refusal(o, v), err, "the value %s of %s is within its row" % (v, o))
                    self.assertNotIn("%s val %s is" % (o[2:], v), err,
                                     "the algo refuses %s %s, which its row takes" % (o, v))
                self.assertIn(refusal(opt, value), err)

    def test_list_rows_bound_their_length(self):
        lists = [(algo, opt, values) for algo, opt, kind, values, _, _ in self.rows if list_bound(values)[0]]
        self.assertGreater(len(lists), 10)
        for algo, opt, values in lists:
            with self.subTest(algo=algo, option=opt):
                self.assertIsNotNone(list_bound(values)[1], "%s states no length bound" % values)

    def test_kmer_lists_drop_repeats_and_stop_at_their_bound(self):
        # A "+" list grows over repeated options, past what one value says.
        sizes = lambda lo, hi: ",".join(str(k) for k in range(lo, hi))
        cases = [
            ("Kestrane", ["--kmer_sizes", "10"] + ["--kmer_sizes", "+25"] * 40, None),
            ("Kestrane", ["--kmer_sizes", sizes(10, 40), "--kmer_sizes", "+" + sizes(40, 43)],
             "the list holds 33 different sizes, at most 32"),
            ("Vuzizavazi", ["--kmer_sizes", sizes(10, 40), "--kmer_sizes", "+" + sizes(38, 43)],
             "the list holds 33 different sizes, at most 32"),
            # Repeats are dropped before the list is counted.
            ("Vuzizavazi", ["--kmer_sizes", sizes(10, 40), "--kmer_sizes", "+" + sizes(10, 42)], None),
        ]
        for algo, args, message in cases:
            with self.subTest(algo=algo, args=args[:4]):
                rc, err = u.run(u.DRIVER, ["--algo", algo] + args)
                # No reference, reads or output: refused after the options
                # whatever they hold; the list's own fault is named first.
                self.assertEqual(rc, 1, err)
                if message:
                    self.assertIn(message, err)
                else:
                    self.assertNotIn("--kmer_sizes value", err)

    def test_keys_of_text_rows(self):
        # Each key of a row of key=value items holds its value to its own
        # range; an unknown key is refused naming the keys there are.
        keys = option_keys()
        rows, joins = {}, {}
        for algo, opt, key, kind, values, _, join in keys:
            rows.setdefault((algo, opt), []).append((key, kind, values))
            joins[(algo, opt)] = join
        for row in (("Vuzizavazi", "--phmm_param"), ("Kestrane", "--phmm_param"), ("Trevasin2", "--phmm_param"),
                    ("Trevasin", "--phmm_param"), ("Genotyper", "--phmm_param"), ("VarCal", "--resource_param"),
                    ("ReadWriter", "--output_mapq_filter"), ("RNASplitReadsAtJunction", "--reassign_mapq")):
            self.assertIn(row, rows)
        self.assertEqual(joins[("RNASplitReadsAtJunction", "--reassign_mapq")], ":")
        runs = []
        judged = set()
        for (algo, opt), ks in sorted(rows.items()):
            join = joins[(algo, opt)]
            if join:
                # Fields in their order: each at its ends beside the others
                # at a value they take, each past its ends, and one field
                # too few.
                for key, kind, values in ks:
                    self.assertEqual(kind, "number", (algo, opt, key))
                base = [inside_values(parse_values(v)[1])[0] for _, _, v in ks]
                form = join.join(k for k, _, _ in ks)
                for i, (key, kind, values) in enumerate(ks):
                    for ins in inside_values(parse_values(values)[1]):
                        fields = list(base)
                        fields[i] = ins
                        # Taken by the row and by the algo's own reader.
                        runs.append((algo, opt, join.join(fields), "!%s field " % opt))
                    for v in refused_values(kind, values):
                        fields = list(base)
                        fields[i] = v
                        runs.append((algo, opt, join.join(fields), "%s field %s value %s is not " % (opt, key, v)))
                    judged.add((algo, opt, key))
                runs.append((algo, opt, join.join(base[:-1]), "%s value %s is not %s" % (opt, join.join(base[:-1]), form)))
                continue
            runs.append((algo, opt, "no_such_key=1",
                         "%s key no_such_key is unknown, expected one of %s" % (opt, ", ".join(k for k, _, _ in ks))))
            for i, (key, kind, values) in enumerate(ks):
                self.assertIn(kind, ("number", "keyword"), (algo, opt, key))
                self.assertTrue(values, (algo, opt, key))
                _, alts = parse_values(values)
                outs = ["no_such_word"] if kind == "keyword" else outside_values(alts)
                # Each value the key takes rides before another key's refused
                # value: it must pass.
                other = ks[(i + 1) % len(ks)]
                for ins in inside_values(alts):
                    o_alts = parse_values(other[2])[1]
                    o_out = (["no_such_word"] if other[1] == "keyword" else outside_values(o_alts))[0]
                    if other[0] != key:
                        runs.append((algo, opt, "%s=%s,%s=%s" % (key, ins, other[0], o_out),
                                     "%s key %s value %s is not " % (opt, other[0], o_out)))
                for v in outs:
                    runs.append((algo, opt, "%s=%s" % (key, v), "%s key %s value %s is not " % (opt, key, v)))
                judged.add((algo, opt, key))
        self.assertGreater(len(runs), 100)
        # Every key listed was tried.
        self.assertEqual(judged, {(algo, opt, key) for algo, opt, key, _, _, _, _ in keys})

        def one(r):
            algo, opt, value, _ = r
            return u.run(u.DRIVER, ["--algo", algo, "%s=%s" % (opt, value)], timeout=120)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        for (algo, opt, value, message), (rc, err) in zip(runs, results):
            with self.subTest(algo=algo, option=opt, value=value):
                # No output is given: every run stops, after the options.
                self.assertEqual(rc, 1, err)
                if message.startswith("!"):
                    self.assertNotIn(message[1:], err)
                else:
                    self.assertIn(message, err)
        print("\n%d keys and fields of text rows judged at and past their ends:\n  %s"
              % (len(judged), "\n  ".join(" ".join(k) for k in sorted(judged))))

    def test_crossed_min_max_pairs_are_refused(self):
        # A minimum above its maximum leaves no value between them; a burn-in
        # at its samples leaves no sample, given or at its default.
        pairs = bound_pairs(self.rows)
        self.assertIn(("SequenceArtifactMetricsAlgo", "--min_insert_size", "--max_insert_size"),
                      [p[:3] for p in pairs])
        self.assertIn(("TNcnv", "--num_copyratio_burnin", "--num_copyratio_samples"), [p[:3] for p in pairs])
        runs = []
        for algo, lo, hi, lo_values, hi_values, strict in pairs:
            if (algo, lo, hi) in UNPAIRED:
                continue
            crossed = crossed_values(lo_values, hi_values, strict)
            if crossed:
                a, b = crossed
                words = "is not below" if strict else "is above"
                runs.append((algo, [lo + "=" + a, hi + "=" + b], "%s value %s %s %s value %s" % (lo, a, words, hi, b)))
            # One row given, the other at the default its table states: the
            # typed value just past the default, where the row takes it.
            d_lo, d_hi = self.defaults.get((algo, lo)), self.defaults.get((algo, hi))
            words = "is not below" if strict else "is above"
            step = 0 if strict else 1
            past_hi = past_default(lo_values, float(d_hi), step) if d_hi and not is_sentinel(hi_values, d_hi) else None
            if past_hi is not None:
                runs.append((algo, [lo + "=" + past_hi], "%s value %s %s %s value %s (its default)"
                             % (lo, past_hi, words, hi, number_text(float(d_hi)))))
            below_lo = past_default(hi_values, float(d_lo), -step) if d_lo and not is_sentinel(lo_values, d_lo) else None
            if below_lo is not None:
                runs.append((algo, [hi + "=" + below_lo], "%s value %s (its default) %s %s value %s"
                             % (lo, number_text(float(d_lo)), words, hi, below_lo)))
        self.assertGreaterEqual(len(runs), 10)
        self.assertGreaterEqual(len([r for r in runs if "is not below" in r[2]]), 6)
        # The runs of the issue: a typed minimum past the other row's default.
        for algo, word in (("SequenceArtifactMetricsAlgo", "--min_insert_size=601"),
                           ("CoverageMetrics", "--min_base_qual=128"), ("VarCal", "--min_iter=151")):
            self.assertIn(word, [w for r in runs if r[0] == algo for w in r[1]], algo)

        def one(r):
            return u.run(u.DRIVER, ["--algo", r[0]] + r[1], timeout=120)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        for (algo, words, message), (rc, err) in zip(runs, results):
            with self.subTest(algo=algo, words=words):
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
        # A pair left to its algo is not refused by the reader.
        for algo, lo, hi in UNPAIRED:
            rc, err = u.run(u.DRIVER, ["--algo", algo, lo + "=1000", hi + "=500"])
            self.assertNotIn("is above", err)

    def test_text_rows_are_not_numbers(self):
        # A number row declared as text escapes the range sweep: given a word
        # that is no number, such a row is refused in the words of a number
        # reader. Number rows run alike show the probe sees such a refusal.
        word = "qvword"

        def read_as_number(opt, err):
            name = re.escape(opt[2:])
            return re.search(r"not an? (number|integer|double|decimal)|Invalid (--)?%s value %s|%s val %s is"
                             % (name, word, name, word), err) is not None

        text = [(algo, opt) for algo, opt, kind, _, _, _ in self.rows if kind == "text"]
        numbers = [(algo, opt) for algo, opt, kind, values, _, _ in self.rows
                   if kind == "number" and values and not list_bound(values)[0]][::40]
        self.assertGreater(len(text), 50)
        self.assertGreater(len(numbers), 5)

        def one(r):
            return u.run(u.DRIVER, ["--algo", r[0], "%s=%s" % (r[1], word)], timeout=120)[1]

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            errs = list(pool.map(one, text + numbers))
        for (algo, opt), err in zip(text, errs):
            with self.subTest(algo=algo, option=opt):
                self.assertFalse(read_as_number(opt, err), err)
        seen = sum(read_as_number(opt, err) for (_, opt), err in zip(numbers, errs[len(text):]))
        self.assertGreater(seen, len(numbers) // 2, "the probe sees no number reader's refusal")

    def test_open_ended_number_rows_give_a_reason(self):
        # A number row (or key) with an end left open is one the sweep cannot
        # run at that end: its row says why it needs none (a seed, a LOD
        # threshold). An end at a type's limit (2147483647) is as open. The
        # reasons are listed for the reader of the run.
        rows = [(algo, opt, kind, values, reason) for algo, opt, kind, values, _, reason in self.rows]
        rows += [(algo, "%s %s" % (opt, key), kind, values, reason)
                 for algo, opt, key, kind, values, reason, _ in option_keys()]
        # A field of a read-filter parameter is a number of its own.
        rows += [(kind_name, "%s %s%s" % (opt, key, " field " + re.sub(r"\W", "", place) if kind == "field" else ""),
                  "number" if kind == "field" else kind, values, reason)
                 for kind_name, opt, key, kind, values, reason, place, _ in read_filter_params()]
        listed, missing = [], []
        for algo, opt, kind, values, reason in rows:
            if kind != "number" or not values:
                continue
            if open_ended(values):
                if reason:
                    listed.append("%s %s %s: %s" % (algo, opt, values, reason))
                elif (algo, opt) not in TYPE_LIMIT_ENDS_WAITING:
                    missing.append("%s %s %s" % (algo, opt, values))
        print("\n%d number rows with an open end:\n  %s" % (len(listed), "\n  ".join(listed)))
        self.assertTrue(listed)
        self.assertTrue(any("2147483647" in l for l in listed), listed)
        # A row of the waiting table that has its reason or bound leaves it.
        waiting = {(a, o) for a, o, kind, values, reason in rows
                   if kind == "number" and values and open_ended(values) and not reason}
        self.assertEqual(sorted(TYPE_LIMIT_ENDS_WAITING - waiting), [])
        if missing:
            self.fail("%d number rows leave an end open without a reason:\n  %s"
                      % (len(missing), "\n  ".join(missing)))

    def test_reasons_belong_to_open_ends(self):
        # A reason on a row whose values are bounded on both sides says
        # nothing true, unless it says why the values leave the range a
        # word of the help gives them (naming the word); neither does one
        # on a row that is no number.
        for algo, opt, kind, values, _, reason in self.rows:
            if not reason:
                continue
            with self.subTest(algo=algo, option=opt):
                self.assertEqual(kind, "number")
                names_meaning = any(p.search(reason) for p, _, _ in MEANINGS)
                self.assertTrue(open_ended(values) or names_meaning, values)

# What each read-filter kind needs beside the parameter tried to build at
# all (its setOptions reads the table and the VCF), by kind, or by kind and
# parameter, or kind, parameter and value where a value asks for another.
FILTER_BASE = {
    "DownSampleFilter": "ratio=1/2",
    "QualCalFilter": "table=t.table",
    "TrimPrimerReadTransform": "amplicon_table=amplicons.bed",
    "CorrectBarcodeReadTransform": "whitelist=wl.txt",
    "AssignGeneReadTransform": "gtf=genes.gtf",
    "PhasedReadFilter": "phased_vcf=known.vcf.gz",
    # use_oq stands in for a table; remove_* only go with it.
    ("QualCalFilter", "use_oq", "true"): "",
    ("QualCalFilter", "remove_bi_bd"): "use_oq=true",
    ("QualCalFilter", "remove_oq"): "use_oq=true",
    ("UltimaReadFilter", "remove_bi_bd"): "use_oq=true",
    ("UltimaReadFilter", "remove_oq"): "use_oq=true",
}

# The driver's words once its options, read filters among them, are read.
PAST_OPTIONS = "Please specify at least one algo"


class ReadFilterParamsTest(u.ScratchTestCase):
    """Each parameter of each read-filter kind states its kind and values
    (driver --help _read_filter_params); --read_filter holds a value to them
    as the option reader holds a row's: a value at either end of a number's
    range, and each keyword, builds the filter; one just past an end, or
    another word, is refused naming the filter, the parameter, the value and
    what it takes; an unknown parameter is refused naming those there are."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        data = u.TESTDATA_OR_REPO
        u.indexed_vcf(os.path.join(cls.tmp, "known.vcf"), open(os.path.join(data, "truth.vcf")).read())
        rc, err = u.run(u.DRIVER, ["-t", "2", "-r", os.path.join(data, "ref.fa"), "-i", os.path.join(data, "sample.bam"),
                                   "--algo", "QualCal", "-k", "known.vcf.gz", "t.table"], cwd=cls.tmp)
        assert rc == 0, err
        cls.params = read_filter_params()

    def base(self, kind, key, value):
        for k in ((kind, key, value.lower()), (kind, key), kind):
            if k in FILTER_BASE:
                return FILTER_BASE[k]
        return ""

    def spec(self, kind, key, value):
        base = self.base(kind, key, value)
        return ",".join([kind] + ([base] if base else []) + ["%s=%s" % (key, value)])

    def test_every_parameter_at_and_past_its_ends(self):
        by_kind = {}
        for kind, opt, key, pkind, values, _, _, _ in self.params:
            self.assertEqual(opt, "--read_filter")
            self.assertIn(pkind, ("number", "keyword", "text", "input", "output", "flag", "fields", "field"),
                          (kind, key))
            # A number, keyword or field states its values, a fields
            # parameter its form, nothing else any.
            self.assertEqual(pkind in ("number", "keyword", "fields", "field"), bool(values), (kind, key))
            if pkind != "field":
                by_kind.setdefault(kind, []).append((key, pkind, values))
        for kind in ("MapQualFilter", "ReadLengthFilter", "UltimaReadFilter", "QualCalFilter", "TrimPrimerReadTransform",
                     "CorrectBarcodeReadTransform", "AssignGeneReadTransform", "PhasedReadFilter"):
            self.assertIn(kind, by_kind)
        runs = []
        tried = {}
        for kind, keys in sorted(by_kind.items()):
            names = ", ".join(k for k, _, _ in keys)
            runs.append((kind, None, ",".join([kind] + [b for b in [self.base(kind, "", "")] if b] + ["no_such_key=1"]),
                         "read filter %s parameter no_such_key is unknown, expected one of %s" % (kind, names)))
            for key, pkind, values in keys:
                if pkind not in ("number", "keyword"):
                    continue
                is_list, alts = parse_values(values)
                ins = inside_values(alts)
                if pkind == "keyword":
                    # Keywords are taken in either case.
                    ins += [v.upper() for v in ins]
                outs = refused_values(pkind, values)
                self.assertTrue(ins and outs, (kind, key, values))
                if is_list:
                    # A taken item first, then each refused one; one item
                    # past the length bound.
                    sep = list_separator(values)
                    outs = ["%s%s%s" % (ins[0], sep, v) for v in outs]
                    most = list_bound(values)[1]
                    self.assertTrue(most, (kind, key, values))
                    outs.append(sep.join([ins[0]] * (most + 1)))
                    numbers = [v for v, a in zip(inside_values(alts), alts_in_order(alts)) if a != "kw"]
                    ins = ins + [sep.join(numbers)]
                for v in ins:
                    runs.append((kind, (key, "in"), self.spec(kind, key, v), None))
                for v in outs:
                    runs.append((kind, (key, "out"), self.spec(kind, key, v),
                                 "Error: read filter %s parameter %s value %s is not " % (kind, key, v)))
                tried[(kind, key)] = (values, set())

        def one(r):
            return u.run(u.DRIVER, ["--read_filter", r[2]], timeout=60, cwd=self.tmp)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        for (kind, what, spec, message), (rc, err) in zip(runs, results):
            with self.subTest(spec=spec):
                self.judge_filter_run(rc, err, message)
                if what:
                    tried[(kind, what[0])][1].add(what[1])
        # Every number and keyword parameter was tried inside and outside.
        untried = ["%s %s" % k for k, (_, ends) in sorted(tried.items()) if ends != {"in", "out"}]
        self.assertFalse(untried, "parameters never tried at both sides: %s" % untried)
        declared = {(kind, key) for kind, _, key, pkind, _, _, _, _ in self.params if pkind in ("number", "keyword")}
        self.assertEqual(set(tried), declared)
        self.assertGreater(len(declared), 40)
        print("\n%d read-filter parameters judged at and past their ends:\n  %s"
              % (len(tried), "\n  ".join("%s %s %s" % (k[0], k[1], v[0]) for k, v in sorted(tried.items()))))

    def judge_filter_run(self, rc, err, message):
        """A read-filter run given no algo: refused with message, or (None)
        built, the driver going on to ask for an algo."""
        self.assertEqual(rc, 1, err)
        if message is None:
            self.assertIn(PAST_OPTIONS, err)
            self.assertNotIn("Error:", err)
        else:
            self.assertIn(message, err)
            self.assertNotIn(PAST_OPTIONS, err)

    def test_every_field_at_and_past_its_ends(self):
        # A parameter made of fields ("L-M/N"): each field at the ends of its
        # values and past them, the others chosen inside theirs and in the
        # order the fields keep (L <= M <= N), so that only the field tried
        # is at fault; each order crossed, each field given a word, and one
        # field too few.
        fields = filter_fields(self.params)
        self.assertIn(("DownSampleFilter", "ratio"), fields)
        runs = []
        tried = {}
        for (kind, key), (form, fs) in sorted(fields.items()):
            self.assertTrue(fs, "%s %s states no fields" % (kind, key))
            self.assertEqual(form, "".join("[%s%s]" % (n, sep) if opt else n + sep for n, _, sep, opt, _ in fs))
            names = [f[0] for f in fs]
            order = [(f[0], f[4]) for f in fs if f[4]]
            for _, most in order:
                self.assertIn(most, names, (kind, key))
            cands = {n: [float(v) for v in inside_values(parse_values(values)[1])] for n, values, _, _, _ in fs}
            alts = {n: parse_values(values)[1] for n, values, _, _, _ in fs}

            def text(chosen):
                return "".join(number_text(chosen[n]) + sep if isinstance(chosen[n], float) else chosen[n] + sep
                               for n, _, sep, _, _ in fs if n in chosen)

            def choose(fixed, skip_order=(), crossed=None):
                # The other fields from their ends (and the fixed values),
                # every order kept but those skipped, an optional one left
                # out only where none fits; crossed (a, b) puts a above b.
                def assign(i, chosen):
                    if i == len(fs):
                        ok = all(a not in chosen or b not in chosen or isinstance(chosen[a], str) or
                                 isinstance(chosen[b], str) or chosen[a] <= chosen[b]
                                 for a, b in order if (a, b) not in skip_order and (a, b) != crossed)
                        if crossed:
                            ok = ok and chosen[crossed[0]] > chosen[crossed[1]]
                        return dict(chosen) if ok else None
                    n = fs[i][0]
                    if n in fixed:
                        return assign(i + 1, dict(chosen, **{n: fixed[n]}))
                    extra = [v + d for v in set(x for x in fixed.values() if isinstance(x, float))
                             for d in (-1, 0, 1)]
                    extra += [v + 1 for c in cands.values() for v in c]
                    for v in cands[n] + sorted(set(extra)):
                        if any(within(a, v) for a in alts[n]):
                            got = assign(i + 1, dict(chosen, **{n: v}))
                            if got:
                                return got
                    # An optional field no value fits is left out.
                    return assign(i + 1, chosen) if fs[i][3] and not crossed else None
                got = assign(0, {})
                self.assertIsNotNone(got, (kind, key, fixed, crossed))
                return got

            prefix = "Error: read filter %s parameter %s " % (kind, key)
            for n, values, _, optional, _ in fs:
                tried[(kind, key, n)] = set()
                touching = [(a, b) for a, b in order if n in (a, b)]
                for v in inside_values(alts[n]):
                    runs.append((kind, key, n, "in", text(choose({n: float(v)})), None))
                for v in refused_values("number", values) + ["x"]:
                    fixed = float(v) if v != "x" else v
                    runs.append((kind, key, n, "out", text(choose({n: fixed}, skip_order=touching)),
                                 prefix + "field %s value %s is not %s" % (n, v, "an integer " if v == "x" else "")))
                if optional:
                    # Left out with its separator: taken.
                    got = choose({})
                    del got[n]
                    runs.append((kind, key, n, "left out", text(got), None))
            for a, b in order:
                got = choose({}, crossed=(a, b))
                runs.append((kind, key, a, "crossed", text(got), prefix + "field %s value %s is above field %s value %s"
                             % (a, number_text(got[a]), b, number_text(got[b]))))
                tried[(kind, key, b)].add("crossed")
            # The last field and the separator before it left out.
            got = choose({})
            short = text({k: v for k, v in got.items() if k != names[-1]})[:-1]
            runs.append((kind, key, names[-1], "too few", short,
                         prefix + "value %s is not %s: no field %s" % (short, form, names[-1])))

        def one(r):
            base = self.base(r[0], r[1], r[4])
            base = "" if base.split("=")[0] == r[1] else base
            spec = ",".join([r[0]] + ([base] if base else []) + ["%s=%s" % (r[1], r[4])])
            return u.run(u.DRIVER, ["--read_filter", spec], timeout=60, cwd=self.tmp)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, runs))
        values_tried = {}
        for (kind, key, n, what, value, message), (rc, err) in zip(runs, results):
            with self.subTest(filter=kind, parameter=key, field=n, value=value):
                self.judge_filter_run(rc, err, message)
                tried[(kind, key, n)].add(what)
                values_tried.setdefault((kind, key, n), []).append(value)
        # Every field of every fields parameter was tried at and past its
        # ends, every order crossed, and every such parameter cut short.
        for (kind, key), (_, fs) in fields.items():
            for n, _, _, optional, most in fs:
                want = {"in", "out"} | ({"left out"} if optional else set()) | ({"crossed"} if most else set())
                if any(f[4] == n for f in fs):
                    want.add("crossed")
                if n == fs[-1][0]:
                    want.add("too few")
                self.assertEqual(tried.get((kind, key, n), set()) & want, want, (kind, key, n))
        print("\n%d fields of read-filter parameters judged at and past their ends:\n  %s"
              % (len(tried), "\n  ".join("%s %s %s: %s" % (k + (" ".join(values_tried.get(k, [])),))
                                          for k in sorted(tried))))

    def test_every_way_in_holds_the_same_table(self):
        # A filter an algo builds from a user's text meets the same check as
        # --read_filter: ReadWriter's output filter, by its option row.
        cases = [
            (["--algo", "ReadWriter", "--output_mapq_filter", "min_map_qual=256", "out.bam"],
             "--output_mapq_filter key min_map_qual value 256 is not in [0, 255]"),
            (["--algo", "ReadWriter", "--output_mapq_filter", "mapq=2", "out.bam"],
             "--output_mapq_filter key mapq is unknown, expected one of min_map_qual, max_map_qual"),
            (["--read_filter", "MapQualFilter,min_map_qual=-5", "--algo", "ReadWriter", "out.bam"],
             "Error: read filter MapQualFilter parameter min_map_qual value -5 is not in [0, 255]"),
            # A path an algo puts into a filter's text starts no parameter.
            (["--algo", "Pardune", "--trim_primer", "a.bed,metrics=m.txt", "out.vcf"],
             "Pardune: --trim_primer value a.bed,metrics=m.txt holds a comma"),
            (["--read_filter", "SimplifyCigarTransform,x=1"],
             "Error: read filter SimplifyCigarTransform takes no parameters, given x=1"),
            (["--read_filter", "ReadNameFilter,read_name=a,mark_dup=false"],
             "Error: read filter ReadNameFilter parameter mark_dup takes no value, given mark_dup=false"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = u.run(u.DRIVER, args, cwd=self.tmp)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("out.bam")))


if __name__ == "__main__":
    unittest.main()
