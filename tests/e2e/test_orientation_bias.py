"""OrientationBias end to end.

- Counting: a hand-made SAM of about 40 reads (mapping and base qualities at
  the limits, a deletion, an insertion, a read-through pair of template
  length 60, unpaired reads, a second sample, an N in the reference) gives
  the alt-table rows and histogram bins that an independent pysam counter
  applying the same rules gives, for several options, thread counts and
  window sizes.
- The model: partial files written here from hand-made counts merge into
  the prior table that a numpy/scipy EM of the same model gives; the same
  counts split over two files give the same table; bad partial files and
  bad options are refused with messages naming what is wrong.
- The proof: on the somatic fixture's tumour with an injected F1R2 G>T
  artifact at two contexts (somatic_fixture.build_orientation), the table
  puts the F1R2 state far above the F2R1 one there (mirrored in the reverse
  complement rows) and not at the control context; one run, two shards and
  four shards merged, and runs at other thread counts and window sizes give
  byte-identical tables; ROdoriro with the table filters one-sided calls at
  the artifact context and keeps balanced ones, hand-made and Trevasin2's
  (bcftools reads the output).
"""
import functools
import math
import os
import random
import shutil
import struct
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, ScratchTestCase, need, run
import somatic_fixture

try:
    import numpy as np
    from scipy.special import betaln, gammaln
    import pysam
    HAVE_PY = True
except ImportError:
    HAVE_PY = False

FIXTURE_DIR = os.path.join(e2e_util.TMP_BASE, "somatic_fixture")
BASES = "ACGT"
COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def revcomp(s):
    return "".join(COMP[c] for c in reversed(s))


def contexts():
    return [a + b + c for a in BASES for b in BASES for c in BASES]


def canonical(c):
    return min(c, revcomp(c))


def alt_keys(ctxs):
    return ["%s_%s_%s" % (c, a, o) for c in ctxs for a in BASES if a != c[1] for o in ("F1R2", "F2R1")]


def read_histogram(path):
    """(keys, {key: [count per depth 1..max]})."""
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[4].split("\t")
    keys = head[1:]
    rows = [l.split("\t") for l in lines[5:]]
    return keys, {k: [int(r[i + 1]) for r in rows] for i, k in enumerate(keys)}


def read_table(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return lines[0], {l.split("\t")[0]: l.split("\t") for l in lines[2:]}


# ----------------------------------------------------------------- counting

def count_oracle(ref_seq, sam_path, sample, min_bq=20, min_mq=20, min_median_mq=50, max_depth=200,
                 max_indel_ratio=0.01):
    """(alt rows, ref histogram {ctx: {depth: n}}, alt histogram {key: {depth: n}})
    by the counting rules, read by read with pysam."""
    n = len(ref_seq)
    base = [[0] * 4 for _ in range(n)]
    f1r2c = [[0] * 4 for _ in range(n)]
    indel = [0] * n
    mqs = [[] for _ in range(n)]
    with pysam.AlignmentFile(sam_path) as f:
        rg_sample = {g["ID"]: g.get("SM") for g in f.header.to_dict().get("RG", [])}
        for r in f:
            flag = r.flag
            if flag & 0x704 or r.mapping_quality < min_mq or r.query_length < 30:
                continue
            if rg_sample.get(r.get_tag("RG")) != sample:
                continue
            start, stop = r.reference_start, r.reference_end
            if start == stop:
                continue
            rev = bool(flag & 0x10)
            tlen = r.template_length
            if tlen != 0 and tlen <= 100 and (flag & 0xD) == 0x1 and rev != bool(flag & 0x20):
                if rev:
                    if stop > r.next_reference_start + 1:
                        start = max(start, r.next_reference_start)
                else:
                    if r.next_reference_start + tlen >= start:
                        stop = min(stop, start + abs(tlen))
            if start >= stop:
                continue
            f1r2 = ((flag & 1) != 0 and (flag & 0x40) != 0) != rev
            q = r.query_qualities
            s = r.query_sequence
            cig = r.cigartuples
            rpos, qpos = r.reference_start, 0
            for i, (op, ln) in enumerate(cig):
                prev_op = cig[i - 1][0] if i > 0 else None
                next_op = cig[i + 1][0] if i + 1 < len(cig) else None
                if op in (0, 7, 8):
                    b, e = max(rpos, start), min(rpos + ln, stop)
                    if b < e:
                        qb = qpos + (b - rpos)
                        qe = qb + (e - b)
                        last = False
                        if next_op == 2 and e == rpos + ln and q[qe - 1] > min_bq:
                            indel[e - 1] += 1
                            last = True
                        if prev_op == 1 and b == rpos and q[qb] > min_bq and not (last and e - b == 1):
                            indel[b] += 1
                        for p in range(b, e):
                            qq = qb + p - b
                            if q[qq] > min_bq and s[qq] in BASES:
                                k = BASES.index(s[qq])
                                base[p][k] += 1
                                if f1r2:
                                    f1r2c[p][k] += 1
                                mqs[p].append(r.mapping_quality)
                    rpos += ln
                    qpos += ln
                elif op == 2:
                    if min_bq <= 15:
                        for p in range(max(rpos, start), min(rpos + ln, stop)):
                            indel[p] += 1
                            mqs[p].append(r.mapping_quality)
                    rpos += ln
                elif op in (1, 4):
                    qpos += ln
                elif op == 3:
                    rpos += ln
    rows, refh, alth = [], {}, {}
    for p in range(1, n - 1):
        ctx = ref_seq[p - 1:p + 2]
        if any(c not in BASES for c in ctx):
            continue
        depth = sum(base[p])
        m = sorted(mqs[p])
        median = 0 if not m else m[len(m) // 2] if len(m) % 2 else (m[len(m) // 2 - 1] + m[len(m) // 2]) // 2
        if depth <= 0 or not (np.float32(indel[p]) <= np.float32(depth) * np.float32(max_indel_ratio)) \
                or median < min_median_mq:
            continue
        r = BASES.index(ctx[1])
        alt = None
        for b in range(4):
            if b != r and base[p][b] > 0 and (alt is None or base[p][b] > base[p][alt]):
                alt = b
        ac = 0 if alt is None else base[p][alt]
        d = min(depth, max_depth)
        if ac == 0:
            if base[p][r] >= 1:
                refh.setdefault(ctx, {}).setdefault(d, 0)
                refh[ctx][d] += 1
        elif ac == 1:
            key = "%s_%s_%s" % (ctx, BASES[alt], "F1R2" if f1r2c[p][alt] >= 1 else "F2R1")
            alth.setdefault(key, {}).setdefault(d, 0)
            alth[key][d] += 1
        else:
            rows.append("%s\t%d\t%d\t%d\t%d\t%d\t%s" % (ctx, base[p][r], ac, f1r2c[p][r], f1r2c[p][alt],
                                                         base[p][r] + ac, BASES[alt]))
    return rows, refh, alth


def make_counting_fixture(folder):
    """ref.fa and reads.bam: ~40 reads over a 300-base contig."""
    rng = random.Random(95)
    seq = list("".join(rng.choice(BASES) for _ in range(300)))
    seq[150] = "N"
    seq = "".join(seq)
    with open(os.path.join(folder, "ref.fa"), "w") as f:
        f.write(">c1\n" + "\n".join(seq[i:i + 60] for i in range(0, 300, 60)) + "\n")
    subprocess.run([SAMTOOLS, "faidx", os.path.join(folder, "ref.fa")], check=True)
    recs = []

    def add(name, flag, pos, cigar, bases, quals, mapq=60, rg="t", mpos=None, tlen=0):
        recs.append((pos, "%s\t%d\tc1\t%d\t%d\t%s\t%s\t%d\t%d\t%s\t%s\tRG:Z:%s" % (
            name, flag, pos + 1, mapq, cigar, "=" if mpos is not None else "*",
            (mpos + 1) if mpos is not None else 0, tlen, bases, "".join(chr(33 + x) for x in quals), rg)))

    def read_bases(pos, n, subs=()):
        b = list(seq[pos:pos + n].replace("N", "A"))
        for off, base in subs:
            b[off] = base
        return "".join(b)

    # Pairs tiling the contig, with alt bases at 40 (two F1R2 alts), 60 (one
    # F2R1 alt), 90 (two equal alt bases: the earlier letter wins) and 120.
    alt_at = {40: "1", 60: "2", 90: "3", 120: "4"}
    k = 0
    for start in range(0, 250, 12):
        for flag, mate_flag in ((99, 147), (83, 163)):
            k += 1
            subs = []
            for p, tag in alt_at.items():
                if start <= p < start + 50 and (k + int(tag)) % 3 == 0:
                    other = [b for b in BASES if b != seq[p]]
                    subs.append((p - start, other[k % 2] if tag == "3" else other[0]))
            # Single alt reads, F1R2 and F2R1, at positions of their own.
            if k % 4 in (1, 2):
                off = 25 if k % 4 == 1 else 31
                subs.append((off, [b for b in BASES if b != seq[start + off]][k % 3]))
            quals = [30] * 50
            if k % 5 == 0:
                quals[10] = 20
            if k % 7 == 0:
                quals[20] = 21
            mapq = 30 if k % 3 == 0 else 60
            add("p%d" % k, flag, start, "50M", read_bases(start, 50, subs), quals, mapq=mapq, mpos=start + 150,
                tlen=200 if not flag & 0x10 else -200)
    # A deletion, an insertion and a deletion right after an insertion.
    add("del", 0, 70, "20M2D30M", read_bases(70, 20) + read_bases(92, 30), [30] * 50)
    add("ins", 16, 100, "20M1I29M", read_bases(100, 20) + "A" + read_bases(120, 29), [30] * 50)
    add("insdel", 0, 130, "10M1I1M1D38M", read_bases(130, 10) + "C" + read_bases(140, 1) + read_bases(142, 38),
        [30] * 50)
    # Read-through pair of a 60-base fragment, reads of 80: each is counted
    # over the fragment only, so the alts at 270 and 190 never count.
    add("rt", 99, 200, "80M", read_bases(200, 80, [(70, "T" if seq[270] != "T" else "A")]), [30] * 80,
        mpos=180, tlen=60)
    add("rt", 147, 180, "80M", read_bases(180, 80, [(10, "T" if seq[190] != "T" else "A")]), [30] * 80,
        mpos=200, tlen=-60)
    # Unpaired reads both ways, a low mapping quality, a short read, a duplicate.
    add("u1", 16, 30, "50M", read_bases(30, 50, [(10, "T" if seq[40] != "T" else "G")]), [30] * 50)
    add("u2", 0, 30, "50M", read_bases(30, 50), [30] * 50)
    add("lowmq", 0, 30, "50M", read_bases(30, 50, [(10, "C" if seq[40] != "C" else "G")]), [30] * 50, mapq=10)
    add("short", 0, 35, "25M", read_bases(35, 25, [(5, "C" if seq[40] != "C" else "G")]), [30] * 25)
    add("dup", 1024, 35, "50M", read_bases(35, 50), [30] * 50)
    # Two alt bases twice each at 283: the earlier letter is the alt.
    other = [b for b in BASES if b != seq[283]]
    for j, (flag, alt) in enumerate(((0, other[1]), (16, other[0]), (0, other[1]), (16, other[0]))):
        add("tie%d" % j, flag, 250 + j, "40M", read_bases(250 + j, 40, [(33 - j, alt)]), [30] * 40)
    # Reads of another sample.
    for j in range(4):
        add("n%d" % j, 0, 36 + j, "50M", read_bases(36 + j, 50, [(4 - j, "T" if seq[40] != "T" else "G")]),
            [30] * 50, rg="n")
    recs.sort(key=lambda r: r[0])
    sam = os.path.join(folder, "reads.sam")
    with open(sam, "w") as f:
        f.write("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:300\n@RG\tID:t\tSM:T\n@RG\tID:n\tSM:N\n")
        for _, line in recs:
            f.write(line + "\n")
    bam = os.path.join(folder, "reads.bam")
    subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, sam], check=True)
    subprocess.run([SAMTOOLS, "index", bam], check=True)
    return seq, bam


@need(SAMTOOLS and HAVE_PY, "samtools, numpy, scipy and pysam")
class OrientationCounting(ScratchTestCase):
    scratch_prefix = "orientation_counting_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.seq, cls.bam = make_counting_fixture(cls.tmp)
        cls.ref = os.path.join(cls.tmp, "ref.fa")

    def test_side_files_match_the_pysam_counter(self):
        cases = [
            ([], {}),
            (["--min_base_qual", "15"], dict(min_bq=15)),
            (["--min_base_qual", "21"], dict(min_bq=21)),
            (["--max_depth", "5"], dict(max_depth=5)),
            (["--min_median_map_qual", "45", "--max_indel_ratio", "0.5"], dict(min_median_mq=45, max_indel_ratio=0.5)),
        ]
        for opts, params in cases:
            for threads, window in ((1, []), (3, ["--traverse_param", "37/11"])):
                with self.subTest(opts=opts, threads=threads):
                    prefix = self.path("c%d_%s" % (threads, "_".join(opts)))
                    out = prefix + ".tsv"
                    rc, err = run(DRIVER, ["-t", str(threads)] + window + ["-r", self.ref, "-i", self.bam, "--algo",
                                  "OrientationBias", "--tumor_sample", "T", "--trim_itr_errors", "0",
                                  "--f1r2_stats", prefix] + opts + [out])
                    self.assertEqual(rc, 0, err)
                    rows, refh, alth = count_oracle(self.seq, self.bam, "T", **params)
                    with open(prefix + ".alt_table") as f:
                        lines = f.read().splitlines()
                    self.assertEqual(lines[:2], ["#<METADATA>SAMPLE=T",
                                                 "context\tref_count\talt_count\tref_f1r2\talt_f1r2\tdepth\talt"])
                    self.assertEqual(lines[2:], rows)
                    max_depth = params.get("max_depth", 200)
                    for path, keys, expect in ((prefix + ".ref_histogram", contexts(), refh),
                                               (prefix + ".alt_histogram", alt_keys(contexts()), alth)):
                        got_keys, got = read_histogram(path)
                        self.assertEqual(got_keys, keys)
                        for key in keys:
                            want = [expect.get(key, {}).get(d, 0) for d in range(1, max_depth + 1)]
                            self.assertEqual(got[key], want, key)
                    with open(prefix + ".ref_histogram") as f:
                        self.assertEqual(f.read().splitlines()[:4], [
                            "## htsjdk.samtools.metrics.StringHeader", "# T", "", "## HISTOGRAM    java.lang.Integer"])
        # The fixture exercises what it is meant to: rows, single alts, ref sites.
        rows, refh, alth = count_oracle(self.seq, self.bam, "T")
        self.assertTrue(rows and refh and alth)
        tie = [r for r in rows if r.split("\t")[2] == "2" and r.endswith("\t" + [b for b in BASES if b != self.seq[283]][0])]
        self.assertTrue(tie, rows)

    def test_bad_options_and_inputs(self):
        out = self.path("o.tsv")
        inputs = ["-r", self.ref, "-i", self.bam]
        cases = [
            (inputs, ["--tumor_sample", "T", "--max_depth", "0"], "OrientationBias: --max_depth value 0 is not in [1, 100000]"),
            (inputs, ["--tumor_sample", "T", "--min_base_qual", "256"],
             "OrientationBias: --min_base_qual value 256 is not in [0, 255]"),
            (inputs, ["--tumor_sample", "T", "--trim_itr_errors", "2"],
             "OrientationBias: --trim_itr_errors value 2 is not 0 or 1"),
            (inputs, ["--tumor_sample", "T", "--min_map_qual", "x"], "OrientationBias: Invalid min_map_qual value x."),
            (inputs, ["--tumor_sample", "T", "--max_indel_ratio", "x"],
             "OrientationBias: Invalid max_indel_ratio value x."),
            (inputs, ["--tumor_sample", "T", "--read_flag_mask", "drop=nonsense"], "read_flag_mask"),
            (inputs, ["--tumor_sample", "T", "--bogus", "1"], "OrientationBias: unknown option"),
            (inputs, [], "OrientationBias: Missing tumor sample name"),
            (inputs, ["--tumor_sample", "X"], "OrientationBias: sample name not found: X. (the input holds the samples: "),
            (inputs, ["--tumor_sample", "T", "--merge"], "OrientationBias: --merge must not have input reference or bam files"),
            (["-r", self.ref], ["--tumor_sample", "T"], "OrientationBias: Missing bam input"),
            (["-i", self.bam], ["--tumor_sample", "T"], "OrientationBias: Missing reference"),
        ]
        for words, opts, message in cases:
            with self.subTest(opts=opts):
                rc, err = run(DRIVER, words + ["--algo", "OrientationBias"] + opts + [out])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
        for words, message in ((["--tumor_sample", "T"], "OrientationBias: missing output file"),
                               (["--tumor_sample", "T", out, out + "2"], "OrientationBias: extra argument after output")):
            with self.subTest(words=words):
                rc, err = run(DRIVER, inputs + ["--algo", "OrientationBias"] + words)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        # An output that names a folder is refused as any algo's is, before
        # its scratch table is named after it; never an abort.
        work = self.path("folder_outputs")
        os.makedirs(os.path.join(work, "out"), exist_ok=True)
        for folder in ("out/", "/", "./"):
            with self.subTest(output=folder):
                rc, err = run(DRIVER, inputs + ["--algo", "OrientationBias", "--tumor_sample", "T", folder], cwd=work)
                self.assertEqual(rc, 1, err)
                self.assertIn("Error: Failed to open file %s, Is a directory\n" % folder, err)
                self.assertEqual(sorted(os.listdir(work)), ["out"])
                self.assertEqual(os.listdir(os.path.join(work, "out")), [])

    def test_failed_writes_fail_the_run(self):
        for words, message in (([], "Failed to close file /dev/full: No space left on device"),
                               (["--shard", "c1"], "Failed to write file /dev/full: No space left on device")):
            with self.subTest(words=words):
                rc, err = run(DRIVER, ["-r", self.ref, "-i", self.bam] + words + ["--algo", "OrientationBias",
                                                                               "--tumor_sample", "T", "/dev/full"])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        rc, err = run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", "OrientationBias", "--tumor_sample", "T",
                               "--f1r2_stats", self.path("no/such/dir/x"), self.path("x.tsv")])
        self.assertNotEqual(rc, 0)
        self.assertIn("OrientationBias: cannot open file %s.alt_table" % self.path("no/such/dir/x"), err)
        self.assertFalse(os.path.exists(self.path("x.tsv")))

    def test_help_and_sharded_partial(self):
        rc, out, err = run(DRIVER, ["--help", "algo", "OrientationBias"], with_stdout=True)
        self.assertIn("Usage for OrientationBias:", out + err)
        self.assertIn("output_orientation_prior.tsv", out + err)
        part = self.path("s.part")
        rc, err = run(DRIVER, ["-r", self.ref, "-i", self.bam, "--shard", "c1:1-150", "--algo", "OrientationBias",
                               "--tumor_sample", "T", "--max_depth", "7", part])
        self.assertEqual(rc, 0, err)
        with open(part, "rb") as f:
            data = f.read()
        depth, length = struct.unpack_from("=ii", data)
        self.assertEqual((depth, length, data[8:9]), (7, 1, b"T"))
        # Header, 448 blocks of 7 counts, then rows of 8 + 3 + 20 + 1 bytes.
        self.assertEqual((len(data) - 9 - 448 * 7 * 4) % 32, 0)


# -------------------------------------------------------------------- model

AF = [(1.0, 9.0)] * 8 + [(3.0, 10000.0), (5.0, 5.0), (2.0, 5.0), (10000.0, 3.0)]
FR = [(100.0, 1.0)] * 4 + [(1.0, 100.0)] * 4 + [(10.0, 10.0)] * 4


# The EM asks for the same few thousand terms in each of its rounds.
@functools.lru_cache(maxsize=None)
def log_bb(n, k, a, b):
    return (gammaln(n + 1) - gammaln(k + 1) - gammaln(n - k + 1) + betaln(k + a, n - k + b) - betaln(a, b))


def responsibilities(lp, states, af_terms, fr_terms):
    s = np.full(12, -1e6)
    for i in states:
        s[i] = lp[i] + af_terms[i] + fr_terms[i]
    s = s - s.max()
    p = np.exp(s)
    return p / p.sum()


def numpy_fit(ref, alt, rows, max_depth):
    """Priors {canonical context: 12} by EM: ref {ctx: {depth: n}}, alt {key:
    {depth: n}} (both folded), rows {ctx: [(alt, alt_count, alt_f1r2, depth)]}."""
    priors, pseudo = {}, {}
    for c in sorted({canonical(c) for c in contexts()}):
        p = np.full(12, 0.1)
        r = BASES.index(c[1])
        p[r] = p[r + 4] = 0
        priors[c] = p.copy()
        pseudo[c] = p.copy()
    active = list(priors)
    for _ in range(20):
        if not active:
            break
        still = []
        for c in active:
            lp = np.log(np.where(priors[c] > 0, priors[c], 1e-300))
            lp[priors[c] == 0] = -1e6
            r = BASES.index(c[1])
            total = pseudo[c].copy()
            for d, w in ref.get(c, {}).items():
                af = [log_bb(d, 0, *AF[i]) for i in range(12)]
                fr = [log_bb(0, 0, *FR[i]) for i in range(12)]
                total += w * responsibilities(lp, [8, 9, 10, 11], af, fr)
            for a in BASES:
                if BASES.index(a) == r:
                    continue
                ai = BASES.index(a)
                for orient, k in (("F1R2", 1), ("F2R1", 0)):
                    for d, w in alt.get("%s_%s_%s" % (c, a, orient), {}).items():
                        af = [log_bb(d, 1, *AF[i]) for i in range(12)]
                        fr = [log_bb(1, k, *FR[i]) for i in range(12)]
                        total += w * responsibilities(lp, [ai, ai + 4, 8, 9, 10, 11], af, fr)
            for a, ac, af1, d in rows.get(c, []):
                ai = BASES.index(a)
                af = [log_bb(d, ac, *AF[i]) for i in range(12)]
                fr = [log_bb(ac, af1, *FR[i]) for i in range(12)]
                total += responsibilities(lp, [ai, ai + 4, 8, 9, 10, 11], af, fr)
            new = total / total.sum()
            change = np.sqrt(((new - priors[c]) ** 2).sum())
            priors[c] = new
            if change > 1e-4:
                still.append(c)
        active = still
    return priors


def write_partial(path, sample, max_depth, ref, alt, rows, truncate=0, context_length=3):
    """A partial file of unfolded counts: ref {ctx: {depth: n}}, alt {key:
    {depth: n}}, rows [(ctx, ref_count, alt_count, ref_f1r2, alt_f1r2, alt)]."""
    data = struct.pack("=ii", max_depth, len(sample)) + sample.encode()
    for keys, hist in ((contexts(), ref), (alt_keys(contexts()), alt)):
        for key in keys:
            counts = [0] * max_depth
            for d, n in hist.get(key, {}).items():
                counts[min(d, max_depth) - 1] += n
            data += struct.pack("=%di" % max_depth, *counts)
    for ctx, rc, ac, rf, af, a in rows:
        data += struct.pack("=q", context_length) + ctx[:context_length].encode() + \
            struct.pack("=5i", rc, ac, rf, af, rc + ac) + a.encode()
    if truncate:
        data = data[:-truncate]
    with open(path, "wb") as f:
        f.write(data)
    return path


def hand_counts(seed):
    rng = random.Random(seed)
    ref, alt, rows = {}, {}, []
    for c in contexts():
        ref[c] = {d: rng.randint(0, 40) for d in rng.sample(range(1, 31), 6)}
    for key in alt_keys(contexts()):
        if rng.random() < 0.4:
            alt[key] = {d: rng.randint(1, 5) for d in rng.sample(range(1, 31), 2)}
    # A one-sided artifact at AGA (and its reverse complement TCT).
    alt["AGA_T_F1R2"] = {25: 60, 30: 40}
    alt["TCT_A_F2R1"] = {20: 30}
    for i in range(60):
        c = rng.choice(contexts())
        a = rng.choice([b for b in BASES if b != c[1]])
        ac = rng.randint(2, 6)
        rc = rng.randint(5, 30)
        rows.append((c, rc, ac, rng.randint(0, rc), rng.randint(0, ac), a))
    for i in range(30):
        rows.append(("AGA", 25, 3, 12, 3, "T"))
    return ref, alt, rows


def fold(ref, alt, rows):
    fr, fa, frows = {}, {}, {}
    for c, h in ref.items():
        t = fr.setdefault(canonical(c), {})
        for d, n in h.items():
            t[d] = t.get(d, 0) + n
    for key, h in alt.items():
        c, a, o = key.split("_")
        if canonical(c) != c:
            c, a, o = revcomp(c), COMP[a], "F2R1" if o == "F1R2" else "F1R2"
        t = fa.setdefault("%s_%s_%s" % (c, a, o), {})
        for d, n in h.items():
            t[d] = t.get(d, 0) + n
    for c, rc, ac, rf, af, a in rows:
        if canonical(c) != c:
            c, rf, af, a = revcomp(c), rc - rf, ac - af, COMP[a]
        frows.setdefault(c, []).append((a, ac, af, rc + ac))
    return fr, fa, frows


@need(HAVE_PY, "numpy, scipy and pysam")
class OrientationModelMerge(ScratchTestCase):
    scratch_prefix = "orientation_model_"

    def merge(self, out, *partials, expect_ok=True):
        rc, err = run(DRIVER, ["--algo", "OrientationBias", "--merge", out] + list(partials))
        if expect_ok:
            self.assertEqual(rc, 0, err)
        return rc, err

    def test_merged_counts_fit_like_numpy(self):
        ref, alt, rows = hand_counts(7)
        one = write_partial(self.path("one.part"), "S1", 30, ref, alt, rows)
        out = self.path("one.tsv")
        self.merge(out, one)
        meta, table = read_table(out)
        self.assertEqual(meta, "#<METADATA>SAMPLE=S1")
        self.assertEqual(len(table), 64)
        fr, fa, frows = fold(ref, alt, rows)
        expect = numpy_fit(fr, fa, frows, 30)
        for c in contexts():
            k = canonical(c)
            want = list(expect[k])
            if k != c:
                want = [want[4 + 3 - i] for i in range(4)] + [want[3 - i] for i in range(4)] + want[8:]
            got = [float(x) for x in table[c][2:14]]
            for s in range(12):
                self.assertAlmostEqual(got[s], want[s], delta=2e-5 * max(want[s], 1e-3), msg="%s %d" % (c, s))
            n_ref = sum(sum(h.values()) for cc, h in ref.items() if canonical(cc) == k)
            n_alt = sum(sum(h.values()) for key, h in alt.items() if canonical(key[:3]) == k) + \
                len(frows.get(k, []))
            self.assertEqual(table[c][14:], [str(n_ref + n_alt), str(n_alt)])
        aga, tct = table["AGA"], table["TCT"]
        self.assertGreater(float(aga[5]), 10 * float(aga[9]))
        self.assertEqual((tct[2], tct[6]), (aga[9], aga[5]))

        # The same counts in two files (rows in the same order) merge alike.
        half = {c: dict(list(h.items())[:3]) for c, h in ref.items()}
        rest = {c: dict(list(h.items())[3:]) for c, h in ref.items()}
        p1 = write_partial(self.path("a.part"), "S1", 30, half, alt, rows[:20])
        p2 = write_partial(self.path("b.part"), "S1", 30, rest, {}, rows[20:])
        self.merge(self.path("two.tsv"), p1, p2)
        with open(out) as a, open(self.path("two.tsv")) as b:
            self.assertEqual(a.read(), b.read())

    def test_bad_partial_files_are_refused(self):
        ref, alt, rows = hand_counts(3)
        good = write_partial(self.path("good.part"), "S1", 10, ref, alt, rows)
        header_only = struct.pack("=ii", 10, 2) + b"S1"
        cases = [
            ("missing", None, "Failed to open file %s" % self.path("missing.part")),
            ("short_header", b"\x0a\x00", "Failed to load file %s" % self.path("short_header.part")),
            ("short_blocks", header_only + b"\0" * 100, "Failed to load file %s" % self.path("short_blocks.part")),
            ("huge_name", struct.pack("=ii", 10, 1 << 30) + b"S1", "Failed to load file"),
            ("a_vcf", b"##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
             "not a partial file of OrientationBias"),
            ("cut_row", dict(truncate=5), "row 90 is truncated"),
            ("short_context", dict(context_length=2), "row 1 has a context of length 2, not 3"),
            ("other_depth", dict(max_depth=12), "has max_depth 12, but %s has 10" % good),
            ("other_sample", dict(sample="S2"), "is of sample S2, but %s is of sample S1" % good),
            ("negative_bin", header_only + struct.pack("=i", -1) + b"\0" * (448 * 10 * 4 - 4),
             "Failed to load file %s" % self.path("negative_bin.part")),
            ("odd_counts", dict(rows=[("AGA", 5, 2, 1, 3, "T")]), "row 1 has counts that do not fit together"),
        ]
        for name, how, message in cases:
            with self.subTest(name):
                path = self.path(name + ".part")
                if isinstance(how, bytes):
                    with open(path, "wb") as f:
                        f.write(how)
                elif isinstance(how, dict):
                    args = dict(sample="S1", max_depth=10, truncate=0, context_length=3, rows=rows)
                    args.update(how)
                    write_partial(path, args["sample"], args["max_depth"], ref, alt, args["rows"],
                                  truncate=args["truncate"], context_length=args["context_length"])
                out = self.path(name + ".tsv")
                rc, err = self.merge(out, good, path, expect_ok=False)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_merge_arguments(self):
        ref, alt, rows = hand_counts(3)
        good = write_partial(self.path("g.part"), "S1", 10, ref, alt, rows)
        out = self.path("m.tsv")
        cases = [
            (["--algo", "OrientationBias", out], "OrientationBias: --merge is missing"),
            (["--algo", "OrientationBias", "--merge", out], "OrientationBias: No partial files to merge"),
            (["--algo", "OrientationBias", "--merge", out, good, good],
             "OrientationBias: partial file %s is given more than once" % good),
            (["--algo", "OrientationBias", "--merge", good, good], "refusing to overwrite it"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))


# ------------------------------------------------------------- the fixture

def have_fixture_tools():
    return all(shutil.which(t) for t in ("samtools", "bcftools", "bgzip", "tabix", "bwa", "art_illumina"))


@need(have_fixture_tools() and HAVE_PY, "samtools, bcftools, bgzip, tabix, bwa, art_illumina and pysam")
class OrientationArtifact(ScratchTestCase):
    scratch_prefix = "orientation_artifact_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        _, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.bam = somatic_fixture.build_orientation(FIXTURE_DIR)
        cls.seqs = e2e_util.read_fasta(cls.ref)
        cls.table = os.path.join(cls.tmp, "priors.tsv")
        rc, err = run(DRIVER, ["-t", "4", "-r", cls.ref, "-i", cls.bam, "--algo", "OrientationBias",
                               "--tumor_sample", "TUMOR", "--f1r2_stats", os.path.join(cls.tmp, "stats"), cls.table])
        assert rc == 0, err

    def test_artifact_contexts_are_learnt(self):
        _, t = read_table(self.table)
        col = {n: i + 2 for i, n in enumerate(["f1r2_a", "f1r2_c", "f1r2_g", "f1r2_t", "f2r1_a", "f2r1_c",
                                                "f2r1_g", "f2r1_t"])}
        for c in somatic_fixture.ORIENTATION_CONTEXTS:
            with self.subTest(c):
                row, mirror = t[c], t[revcomp(c)]
                self.assertGreater(float(row[col["f1r2_t"]]), 0.05)
                self.assertGreater(float(row[col["f1r2_t"]]), 100 * float(row[col["f2r1_t"]]))
                self.assertGreater(float(mirror[col["f2r1_a"]]), 100 * float(mirror[col["f1r2_a"]]))
        control = t[somatic_fixture.ORIENTATION_CONTROL]
        f1, f2 = float(control[col["f1r2_t"]]), float(control[col["f2r1_t"]])
        self.assertLess(max(f1, f2) / min(f1, f2), 2)
        # A G context without any injection keeps a small artifact prior.
        self.assertLess(float(t["AGC"][col["f1r2_t"]]), 0.01)

    def test_runs_agree_across_threads_windows_and_shards(self):
        runs = {"one": ["-t", "1"], "windows": ["-t", "3", "--traverse_param", "7000/700"]}
        base = [self.ref, self.bam]
        for name, words in runs.items():
            out = self.path(name + ".tsv")
            rc, err = run(DRIVER, words + ["-r", self.ref, "-i", self.bam, "--algo", "OrientationBias",
                                           "--tumor_sample", "TUMOR", "--f1r2_stats", self.path(name), out])
            self.assertEqual(rc, 0, err)
            with self.subTest(name):
                for suffix in (".tsv", ".alt_table", ".ref_histogram", ".alt_histogram"):
                    with open(self.path(name + suffix)) as a, \
                            open(os.path.join(self.tmp, ("priors" if suffix == ".tsv" else "stats") + suffix)) as b:
                        self.assertEqual(a.read(), b.read(), suffix)
        # Without --f1r2_stats the alt table is a scratch file, made in the
        # run's job folder below a temporary folder.
        scratch = self.path("ob_scratch")
        os.makedirs(scratch, exist_ok=True)
        out = self.path("scratch.tsv")
        rc, err = run(DRIVER, ["-t", "2", "--temp_dir", scratch, "-r", self.ref, "-i", self.bam, "--algo",
                               "OrientationBias", "--tumor_sample", "TUMOR", out])
        self.assertEqual(rc, 0, err)
        with open(out) as a, open(self.table) as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(os.listdir(scratch), [])
        chr1, chr2 = len(self.seqs["chr1"]), len(self.seqs["chr2"])
        plans = {
            "two": [["chr1"], ["chr2"]],
            "four": [["chr1:1-%d" % (chr1 // 3)], ["chr1:%d-%d" % (chr1 // 3 + 1, chr1)],
                     ["chr2:1-777"], ["chr2:778-%d" % chr2]],
        }
        for name, shards in plans.items():
            parts = []
            for i, shard in enumerate(shards):
                part = self.path("%s_%d.part" % (name, i))
                words = []
                for s in shard:
                    words += ["--shard", s]
                rc, err = run(DRIVER, ["-t", "2", "-r", self.ref, "-i", self.bam] + words +
                              ["--algo", "OrientationBias", "--tumor_sample", "TUMOR", part])
                self.assertEqual(rc, 0, err)
                parts.append(part)
            out = self.path(name + "_merged.tsv")
            rc, err = run(DRIVER, ["--algo", "OrientationBias", "--merge", out] + parts)
            self.assertEqual(rc, 0, err)
            with self.subTest(name), open(out) as a, open(self.table) as b:
                self.assertEqual(a.read(), b.read())

    def calls_vcf(self):
        """Calls at artifact and control contexts: one-sided (artifact-like)
        and balanced F1R2/F2R1 counts, G>T."""
        seq = self.seqs["chr1"]
        art = somatic_fixture.orientation_sites(seq, ("AGA",))[10:14]
        ctl = somatic_fixture.orientation_sites(seq, (somatic_fixture.ORIENTATION_CONTROL,))[10:14]
        records = []
        for i, p in enumerate(art):
            records.append((p, "one" if i % 2 == 0 else "balanced", "artifact"))
        for i, p in enumerate(ctl):
            records.append((p, "balanced", "control"))
        records.sort()
        lines = ["##fileformat=VCFv4.2"] + ["##contig=<ID=%s,length=%d>" % (c, len(s)) for c, s in self.seqs.items()]
        lines += ['##INFO=<ID=TLOD,Number=A,Type=Float,Description="Tumor LOD">',
                  '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
                  '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
                  '##FORMAT=<ID=AF,Number=A,Type=Float,Description="Allele fraction">',
                  '##FORMAT=<ID=F1R2,Number=R,Type=Integer,Description="F1R2 counts">',
                  '##FORMAT=<ID=F2R1,Number=R,Type=Integer,Description="F2R1 counts">',
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR"]
        kinds = {}
        for p, kind, where in records:
            f1, f2 = ("40,8", "40,0") if kind == "one" else ("40,4", "40,4")
            lines.append("chr1\t%d\t.\tG\tT\t.\t.\tTLOD=12.5\tGT:AD:AF:F1R2:F2R1\t0/1:80,8:0.09:%s:%s" % (p + 1, f1, f2))
            kinds[p + 1] = (kind, where)
        vcf = e2e_util.indexed_vcf(self.path("calls.vcf"), "\n".join(lines) + "\n")
        with open(vcf + ".stats", "w") as f:
            f.write("statistic\tvalue\ncallable\t100000\n")
        return vcf, kinds

    def test_rodoriro_filters_one_sided_calls(self):
        vcf, kinds = self.calls_vcf()
        for table in (self.table, None):
            with self.subTest(table=bool(table)):
                out = self.path("filtered%s.vcf.gz" % ("" if table else "_none"))
                args = ["-r", self.ref, "--algo", "ROdoriro", "-v", vcf, "--tumor_sample", "TUMOR",
                        "--threshold_strategy", "constant", "--threshold", "0.5"]
                if table:
                    args += ["--orientation_priors", table]
                rc, err = run(DRIVER, args + [out])
                self.assertEqual(rc, 0, err)
                p = subprocess.run([BCFTOOLS, "query", "-f", "%POS\t%FILTER\t%INFO/ROQ\n", out], capture_output=True,
                                   text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                got = {int(l.split("\t")[0]): l.split("\t")[1:] for l in p.stdout.splitlines()}
                self.assertEqual(set(got), set(kinds))
                for pos, (kind, where) in kinds.items():
                    flt, roq = got[pos]
                    if not table:
                        self.assertNotIn("orientation", flt.split(";"))
                        self.assertEqual(roq, ".")
                        continue
                    self.assertEqual("orientation" in flt.split(";"), kind == "one", (pos, kind, where, flt))
                    self.assertTrue(roq.isdigit() and 1 <= int(roq) <= 93, roq)
                    if kind == "one":
                        self.assertLess(int(roq), 3)
                h = subprocess.run([BCFTOOLS, "view", "-h", out], capture_output=True, text=True).stdout
                self.assertIn('##INFO=<ID=ROQ,Number=1,Type=Float,Description="Phred-scaled qualities that alt '
                              'allele are not due to read orientation artifact">', h)

    def test_rodoriro_filters_the_artifact_calls_of_trevasin2(self):
        # About 85 artifact, 130 control and 9 planted calls: each count past
        # the least asked below, the control's filtered share (about 0.18)
        # over three standard errors under its bound.
        region = ["--interval", "chr1:1-20000"]
        calls = self.path("trevasin2.vcf.gz")
        rc, err = run(DRIVER, ["-t", "4", "-r", self.ref, "-i", self.bam, "-i", self.normal] + region +
                      ["--algo", "Trevasin2", "--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", calls],
                      timeout=600)
        self.assertEqual(rc, 0, err)
        out = self.path("trevasin2_filtered.vcf.gz")
        rc, err = run(DRIVER, ["-t", "4", "-r", self.ref, "--algo", "ROdoriro", "-v", calls, "--tumor_sample", "TUMOR",
                               "--normal_sample", "NORMAL", "--orientation_priors", self.table, out])
        self.assertEqual(rc, 0, err)
        p = subprocess.run([BCFTOOLS, "query", "-f", "%CHROM\t%POS\t%REF\t%ALT\t%FILTER\n", out],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        truth = {(v["contig"], v["pos"]) for v in somatic_fixture.read_truth(os.path.join(FIXTURE_DIR, "truth.tsv"))
                 if v["kind"] == "somatic"}
        seen = {"artifact": [0, 0], "control": [0, 0], "somatic": [0, 0]}
        for line in p.stdout.splitlines():
            c, pos, ref, alt, flt = line.split("\t")
            pos = int(pos)
            ctx = self.seqs[c][pos - 2:pos + 1]
            if (c, pos) in truth:
                kind = "somatic"
            elif ref == "G" and alt == "T" and ctx in somatic_fixture.ORIENTATION_CONTEXTS:
                kind = "artifact"
            elif ref == "G" and alt == "T" and ctx == somatic_fixture.ORIENTATION_CONTROL:
                kind = "control"
            else:
                continue
            seen[kind][0] += 1
            seen[kind][1] += "orientation" in flt.split(";")
        rate = {k: v[1] / max(v[0], 1) for k, v in seen.items()}
        self.assertGreater(seen["artifact"][0], 50, seen)
        self.assertGreater(seen["control"][0], 50, seen)
        self.assertGreater(seen["somatic"][0], 5, seen)
        # One-sided artifact calls go; the control's (same rate both ways) and
        # the planted variants mostly stay.
        self.assertGreater(rate["artifact"], 0.95, seen)
        self.assertLess(rate["control"], 0.3, seen)
        self.assertLess(rate["somatic"], 0.2, seen)

    def test_table_of_another_sample_is_refused(self):
        vcf, _ = self.calls_vcf()
        out = self.path("other.vcf.gz")
        table = self.path("other.tsv")
        with open(self.table) as f, open(table, "w") as o:
            o.write(f.read().replace("SAMPLE=TUMOR", "SAMPLE=OTHER", 1))
        rc, err = run(DRIVER, ["-r", self.ref, "--algo", "ROdoriro", "-v", vcf, "--tumor_sample", "TUMOR",
                               "--orientation_priors", table, out])
        self.assertNotEqual(rc, 0)
        self.assertIn("Sample name in orientation bias prior table file %s does not match tumor sample name." % table,
                      err)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
