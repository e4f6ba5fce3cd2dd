#!/usr/bin/python3
"""Independent recomputations for the UMI error-model unit tests.

  base ERR SEED NPAIRS    every single cell and NPAIRS random pair cells of the
                          base substitution model (numpy)
  indel MAXLEN IR IE DR DE [PRIOR...]
                          the indel model's state probabilities, single rows
                          and pair cells (numpy)
  shuffle N...            MT19937 checks, the 256 rows of the sampling table,
                          and the shuffles of 0..N-1 (numpy's MT19937 with
                          legacy seeding, raw 32-bit draws)
  fold SEED NFAM          random families at four sites folded into the
                          43-cell histograms (pure Python)
  multinomial N,K0,K1,K2,K3...
                          the multinomial coefficients and 0! to 20! (math)
  modelfile PATH...       each UMI error-model file parsed with struct: its
                          fields, or "invalid" and the first broken rule
  makemodels DIR          writes one model file of each kind (struct)
  walk BAM FAMILIES MINBQ [PAIRS]
                          the base readings of every single-read family of
                          the simulator's BAM against its consensus (window
                          and CIGAR from FAMILIES): per column and base the
                          number of readings, from pysam's aligned pairs
Numbers are printed with 17 significant digits.
"""
import math
import random
import re
import struct
import sys

import numpy as np

SEED = 41777


def fmt(v):
    return "%.17g" % v


def base_model(err, seed, npairs):
    with np.errstate(divide="ignore"):
        log_t = np.where(np.eye(4, dtype=bool), np.log10(1.0 - err), np.log10(err / 3.0))
    t = 10.0 ** log_t
    same = np.eye(4, dtype=bool)
    out = []
    for q in range(256):
        p = 10.0 ** (-q / 10.0)
        with np.errstate(divide="ignore"):
            log_e = np.where(same, np.log10(1.0 - p), np.log10(p / 3.0))  # [b, l]
        for b in range(4):
            cell = (10.0 ** (log_t + log_e[b][None, :])).sum(axis=1)
            out.append(" ".join(["S", str(q), str(b)] + [fmt(v) for v in cell]))
    qs = np.arange(256, dtype=float)
    with np.errstate(divide="ignore"):
        m = np.where(qs == 0, 0.0, np.log10(1.0 - 10.0 ** (-qs / 10.0)))
    x = np.where(qs == 0, 0.0, -qs / 10.0 - math.log10(3.0))
    rng = np.random.default_rng(seed)
    # One draw of all the cells: the generator gives the same numbers as a
    # draw per cell.
    picks = np.concatenate([np.array([(0, 0, 0, 0), (0, 30, 1, 1), (255, 255, 3, 0), (30, 0, 2, 1)]),
                            rng.integers([0, 0, 0, 0], [256, 256, 4, 4], size=(npairs, 4))])
    q1, q2, b1, b2 = picks.T
    ls = np.arange(4)[None, :]
    e1 = np.where(ls == b1[:, None], 10.0 ** m[q1][:, None], 10.0 ** x[q1][:, None])  # [cell, l]
    e2 = np.where(ls == b2[:, None], 10.0 ** m[q2][:, None], 10.0 ** x[q2][:, None])
    cells = (t[None, :, :] * e1[:, None, :] * e2[:, None, :]).sum(axis=2)  # [cell, k]
    for pick, cell in zip(picks.tolist(), cells.tolist()):
        out.append(" ".join(["P"] + [str(v) for v in pick] + [fmt(v) for v in cell]))
    sys.stdout.write("\n".join(out) + "\n")


def indel_matrix(dim, ir, ie, dr, de):
    i = np.arange(dim)[:, None]
    j = np.arange(dim)[None, :]
    p0 = 1.0 - ir / (1.0 - ie) - dr / (1.0 - de)
    down = dr * np.power(de, np.clip(i - j - 1, 0, None))
    up = ir * np.power(ie, np.clip(j - i - 1, 0, None))
    return np.where(i == j, p0, np.where(j < i, down, up))


def indel_model(max_len, ir, ie, dr, de, prior):
    dim = 2 * (max_len + 1)
    a = indel_matrix(dim, ir, ie, dr, de)
    for s in range(dim):
        print("SP", s, fmt(a[max_len, s]))
    rows = a * np.asarray(prior)[None, :] if prior else a
    for s in range(dim):
        print("R", s, *map(fmt, rows[s]))
    sq = 10.0 ** -4.5
    seq = indel_matrix(dim, sq, 0.1, sq, 0.1)
    pairs = np.einsum("ku,su,tu->stk", a, seq, seq)
    for s in range(dim):
        for t in range(dim):
            print("P", s, t, *map(fmt, pairs[s, t]))


class Draws:
    """Raw 32-bit outputs of MT19937 with the legacy (init_genrand) seeding."""

    def __init__(self, seed):
        self.bg = np.random.RandomState(seed)._bit_generator

    def __call__(self):
        return int(self.bg.random_raw())


def shuffle(a, g):
    def d(lo, hi):
        r = hi - lo + 1
        scaling = 4294967295 // r
        past = r * scaling
        while True:
            x = g()
            if x < past:
                return lo + x // scaling

    n = len(a)
    if n < 2:
        return
    if 4294967295 // n >= n:
        i = 1
        if n % 2 == 0:
            k = d(0, 1)
            a[1], a[k] = a[k], a[1]
            i = 2
        while i < n:
            x = d(0, (i + 1) * (i + 2) - 1)
            k = x // (i + 2)
            a[i], a[k] = a[k], a[i]
            k = x % (i + 2)
            a[i + 1], a[k] = a[k], a[i + 1]
            i += 2
    else:
        for i in range(1, n):
            k = d(0, i)
            a[i], a[k] = a[k], a[i]


def shuffle_table():
    rows = []
    for n in range(1, 257):
        a = list(range(n))
        shuffle(a, Draws(SEED))
        rows.append((a + [0] * 8)[:8])
    return rows


def shuffles(sizes):
    print("MT5489", int(np.random.RandomState(5489)._bit_generator.random_raw(10000)[-1]))
    for n, row in enumerate(shuffle_table()):
        print("T", n, *row)
    for n in sizes:
        a = list(range(n))
        shuffle(a, Draws(SEED))
        print("X", n, *a[:8])


def off(l):
    return (l + 3) * (l - 2) // 2 + 1


def cell(l, counts, major, max_seen):
    if sum(1 for c in counts if c) > max_seen:
        return 0
    c = counts[major]
    if c >= 1:
        return off(l) + l - c
    return off(l) + l if max(counts) == l else 0


def fold(seed, nfam):
    """Families at four sites of the interval [100, 110): two with a chosen
    major base and indel class, one without, one outside the interval."""
    rng = random.Random(seed)
    table = shuffle_table()
    sites = {101: (0, 2), 104: (2, 1), 107: (-1, -1)}
    base = {p: dict(nf=[0] * 8, qf=[0] * 8, no=0, qo=0, h=[[0, 0] for _ in range(43)]) for p in sites}
    ind = {p: dict(nf=[0] * 8, no=0, nd=0, ni=0, h=[0] * 43) for p in sites}
    for _ in range(nfam):
        pos = rng.choice([101, 104, 107, 115])
        is_base = rng.random() < 0.6
        pairs = rng.random() < 0.4
        n = rng.choice([1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 12, 40])
        major_b = rng.randrange(4)

        def reading():
            if is_base:
                b = major_b if rng.random() < 0.7 else rng.randrange(4)
                if rng.random() < 0.05:
                    b = 4  # an N: never counted
                return (b, rng.randrange(0, 42))
            return (rng.choice([0, 0, 0, 1, -1, 2, -3, 5]), 0)

        if pairs:
            rs = []
            for _ in range(n):
                a = reading()
                b = a if rng.random() < 0.8 else reading()
                rs.append((a, b))
        else:
            rs = [reading() for _ in range(n)]
        print("F", "P" if pairs else "S", 1 if is_base else 0, pos, n,
              *[v for r in rs for v in ((r[0] + r[1]) if pairs else r)])
        if pos not in sites:
            continue
        considered = [rs[j] for j in table[n - 1]] if n > 8 else rs
        if is_base:
            counts = [0] * 4
            q = 0.0
            for r in considered:
                if pairs:
                    (b1, q1), (b2, q2) = r
                    if b1 != b2 or b1 > 3:
                        continue
                    counts[b1] += 1
                    q += 2 * (q1 + q2 + 4.77)
                else:
                    if r[0] > 3:
                        continue
                    counts[r[0]] += 1
                    q += 2 * r[1]
            q = int(round(q))  # Python rounds halves to even too
            l = sum(counts)
            s = base[pos]
            if l == 0:
                continue
            s["no"] += l
            s["qo"] += q
            if l == 1:
                continue
            s["nf"][l - 1] += 1
            s["qf"][l - 1] += q
            if sites[pos][0] < 0:
                continue
            c = cell(l, counts, sites[pos][0], 2)
            s["h"][c][0] += 1
            s["h"][c][1] += q
        else:
            counts = [0] * 5
            for r in considered:
                if pairs:
                    if r[0][0] != r[1][0]:
                        continue
                    v = r[0][0]
                else:
                    v = r[0]
                counts[min(max(v + 2, 0), 4)] += 1
            l = sum(counts)
            s = ind[pos]
            if l == 0:
                continue
            s["no"] += l
            s["nd"] += counts[0] + counts[1]
            s["ni"] += counts[3] + counts[4]
            if l == 1:
                continue
            s["nf"][l - 1] += 1
            if sites[pos][1] < 0:
                continue
            s["h"][cell(l, counts, sites[pos][1], 3)] += 1
    for p in sorted(sites):
        b, i = base[p], ind[p]
        print("B", p, *b["nf"], *b["qf"], b["no"], b["qo"], *[v for c in b["h"] for v in c])
        print("I", p, *i["nf"], i["no"], i["nd"], i["ni"], *i["h"])


def multinomials(cases):
    for k in range(21):
        print("F", k, math.factorial(k))
    for c in cases:
        n, *k = (int(x) for x in c.split(","))
        v = math.factorial(n)
        for x in k:
            v //= math.factorial(x)
        print("M", n, *k, v)


class Invalid(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt):
        n = struct.calcsize(fmt)
        if self.at + n > len(self.data):
            raise Invalid("short")
        v = struct.unpack_from(fmt, self.data, self.at)
        self.at += n
        return v if len(v) > 1 else v[0]

    def rate(self):
        r = self.take("<d")
        if not (math.isfinite(r) and 0.0 <= r < 1.0):
            raise Invalid("rate")
        return r


MODEL_NAMES = ("UMIBaseErrorModel", "UMIIndelErrorModel", "UMIBaseErrorModelByBigData",
               "UMIIndelErrorModelByBigData")


def parse_model(data):
    r = Reader(data)
    out = []
    n = r.take("<i")
    if not 1 <= n <= 28:
        raise Invalid("name_len")
    raw = r.take("<%ds" % n)
    if raw[-1] != 0 or 0 in raw[:-1]:
        raise Invalid("name")
    name = raw[:-1].decode("latin-1")
    if name not in MODEL_NAMES:
        raise Invalid("name")
    out.append("name %s" % name)

    def indel_record():
        max_len = r.take("<i")
        rates = [r.rate() for _ in range(4)]
        if not 0 <= max_len <= 127:
            raise Invalid("max_len")
        n_prior = r.take("<i")
        if n_prior not in (0, 2 * (max_len + 1)):
            raise Invalid("n_prior")
        prior = [r.take("<d") for _ in range(n_prior)]
        if not all(math.isfinite(x) and x >= 0 for x in prior):
            raise Invalid("prior")
        return [max_len] + [fmt(x) for x in rates] + [n_prior] + [fmt(x) for x in prior]

    def rates(least):
        n = r.take("<i")
        if n < least:
            raise Invalid("n_rates")
        return [n] + [fmt(r.rate()) for _ in range(n)]

    if name.endswith("ByBigData"):
        if name.startswith("UMIIndel"):
            max_len = r.take("<i")
            if not 0 <= max_len <= 127:
                raise Invalid("max_len")
            out.append("tree %d" % max_len)
            out.append("rates " + " ".join(map(str, rates(2))))
        else:
            out.append("rates " + " ".join(map(str, rates(1))))
    else:
        out.append("sizes %d %d" % r.take("<ii"))
        n_rows = r.take("<i")
        if n_rows not in (0, 1, 3):
            raise Invalid("n_rows")
        out.append("rows %d" % n_rows)
        for i in range(n_rows):
            n_cols = r.take("<i")
            if n_cols < 0 or (n_rows == 1 and n_cols != 1):
                raise Invalid("n_cols")
            out.append("row %d %d" % (i, n_cols))
            for j in range(n_cols):
                if r.take("<i") == 0:
                    out.append("cell %d %d none" % (i, j))
                elif name == "UMIBaseErrorModel":
                    out.append("cell %d %d base %s" % (i, j, fmt(r.rate())))
                else:
                    out.append("cell %d %d indel %s" % (i, j, " ".join(map(str, indel_record()))))
    out.append("left %d" % (len(data) - r.at))
    return out


def model_files(paths):
    for p in paths:
        with open(p, "rb") as f:
            data = f.read()
        try:
            print("\n".join(parse_model(data)))
        except Invalid as e:
            print("invalid", e)


def header(name):
    b = name.encode() + b"\0"
    return struct.pack("<i", len(b)) + b


def make_models(folder):
    rates = (0.0015, 0.25, 0.003, 0.5)
    indel = lambda ml, prior: (struct.pack("<i4di", ml, *rates, len(prior)) +
                               b"".join(struct.pack("<d", x) for x in prior))
    prior = [1.0 / (k + 1) for k in range(22)]
    files = {
        "base": header("UMIBaseErrorModel") + struct.pack("<iii", 2, 9, 3) +
        struct.pack("<ii", 2, 1) + struct.pack("<d", 1e-4) + struct.pack("<i", 0) +
        struct.pack("<ii", 1, 1) + struct.pack("<d", 2e-4) +
        struct.pack("<i", 0),
        "indel": header("UMIIndelErrorModel") + struct.pack("<iii", 1, 5, 1) +
        struct.pack("<ii", 1, 1) + indel(10, prior),
        "bigbase": header("UMIBaseErrorModelByBigData") + struct.pack("<i3d", 3, 1e-5, 2e-5, 3e-5),
        "bigindel": header("UMIIndelErrorModelByBigData") + struct.pack("<ii4d", 6, 4, 1e-3, 0.1, 2e-3, 0.2),
    }
    for k, v in files.items():
        with open("%s/%s.model" % (folder, k), "wb") as f:
            f.write(v)
        print(k)


def consensus_columns(start, cigar):
    """Reference position -> column (deleted positions left out), and
    (position, length) of each consensus insertion -> its first column."""
    ref_col, ins_col, col, ref = {}, {}, 0, start
    for n, op in ((int(n), op) for n, op in re.findall(r"(\d+)([MIDS])", cigar)):
        if op == "I":
            ins_col[(ref, n)] = col
            col += n
        else:
            for _ in range(n):
                if op in "MS":
                    ref_col[ref] = col
                    col += 1
                ref += 1
    return ref_col, ins_col


def read_columns(r, start, end, ref_col, ins_col):
    """Column -> read offset of every base of the read that reads a column."""
    out = {}
    pairs = r.get_aligned_pairs()
    for i, (q, p) in enumerate(pairs):
        if q is None:
            continue
        if p is not None:
            c = ref_col.get(p) if start <= p < end else None
            if c is not None:
                out[c] = q
            continue
        # An insertion: its length and the reference position after it.
        if i == 0 or (pairs[i - 1][0] is not None and pairs[i - 1][1] is None):
            continue
        j = i
        while j < len(pairs) and pairs[j][1] is None and pairs[j][0] is not None:
            j += 1
        if j == len(pairs) or pairs[j][0] is None:
            continue
        first = ins_col.get((pairs[j][1], j - i))
        if first is not None:
            for k in range(j - i):
                out[first + k] = pairs[i + k][0]
    return out


def walk(bam, families, min_bq, pairs_tsv=None):
    import pysam
    cons = {}
    with open(families) as f:
        for line in f:
            fam, start, end, cigar = line.split()[:4]
            cons[fam] = (int(start), int(end), cigar)
    reads, mates = {}, {}
    for r in pysam.AlignmentFile(bam):
        if r.is_unmapped:
            continue
        if r.is_paired:
            mates.setdefault(r.query_name, [None, None])[0 if r.is_read1 else 1] = r
        else:
            reads.setdefault(r.get_tag("MI"), []).append(r)

    def add(counts, c, r, q, filt):
        b = r.query_sequence[q]
        if b in "ACGT" and (not filt or r.query_qualities[q] >= min_bq):
            counts[(c, b)] = counts.get((c, b), 0) + 1

    def emit(fam, counts):
        for (c, b), n in sorted(counts.items()):
            print("C", fam, c, b, n)

    for fam in sorted(reads, key=int):
        start, end, cigar = cons[fam]
        ref_col, ins_col = consensus_columns(start, cigar)
        counts = {}
        for r in reads[fam]:
            for c, q in read_columns(r, start, end, ref_col, ins_col).items():
                add(counts, c, r, q, True)
        emit(fam, counts)
    if pairs_tsv:
        # Mates read in a row: paired readings (no quality filter) where both
        # read a column, single readings elsewhere.
        with open(pairs_tsv) as f:
            for line in f:
                name, start, end, cigar = line.split()
                start, end = int(start), int(end)
                ref_col, ins_col = consensus_columns(start, cigar)
                m1, m2 = mates[name]
                c1 = read_columns(m1, start, end, ref_col, ins_col)
                c2 = read_columns(m2, start, end, ref_col, ins_col)
                counts = {}
                for c in set(c1) | set(c2):
                    both = c in c1 and c in c2
                    if c in c1:
                        add(counts, c, m1, c1[c], not both)
                    if c in c2:
                        add(counts, c, m2, c2[c], not both)
                emit(name, counts)


def main():
    cmd = sys.argv[1]
    if cmd == "base":
        base_model(float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == "indel":
        v = sys.argv[2:]
        indel_model(int(v[0]), *map(float, v[1:5]), [float(x) for x in v[5:]])
    elif cmd == "shuffle":
        shuffles([int(x) for x in sys.argv[2:]])
    elif cmd == "multinomial":
        multinomials(sys.argv[2:])
    elif cmd == "modelfile":
        model_files(sys.argv[2:])
    elif cmd == "walk":
        walk(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
    elif cmd == "makemodels":
        make_models(sys.argv[2])
    elif cmd == "fold":
        fold(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
