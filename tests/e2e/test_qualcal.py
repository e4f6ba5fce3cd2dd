"""Base-quality calibration end to end: the QualCal table against an
independent count of the fixture's bases (python over samtools' text), its
empirical qualities recomputed with numpy/scipy, the same table for any thread
count and for sharded runs joined with --merge, the plot CSV, the option and
mode messages, and applying a table with -q and --read_filter QualCalFilter
(samtools judges the BAM; a second calibration of a miscalibrated fixture is
flat after applying)."""
import math
import os
import random
import subprocess
import unittest

from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need, run, write_fasta

try:
    import numpy
    from scipy.special import gammaln
except ImportError:  # judged by need() below
    numpy = None

BGZIP = subprocess.run(["which", "bgzip"], stdout=subprocess.PIPE).stdout.strip() or None
CONTIGS = [("ctgA", 6000), ("ctgB", 5000)]
KNOWN = [("ctgA", 1500), ("ctgA", 1501), ("ctgA", 4000), ("ctgB", 2500)]
READ_LEN = 80


def make_reference(rng):
    return {name: "".join(rng.choice("ACGT") for _ in range(n)) for name, n in CONTIGS}


def true_error_rate(q, cycle, prev2):
    """The fixture's real error rate: every quality claims 5 more than it
    has, after cycle 50 and after "GG" a little more still."""
    e = 10 ** (-(q - 5) / 10.0)
    if cycle > 50:
        e *= 1.3
    if prev2 == "GG":
        e *= 1.3
    return min(e, 0.5)


def make_reads(ref, rng, miscalibrated):
    """SAM records: two read groups sharing a PU, one without PL; low-quality
    tails, N bases, MAPQ 0 and 255, pairs reading through their adaptor, soft
    clips."""
    rows = []
    for i in range(1400 if miscalibrated else 500):
        name, n = rng.choice(CONTIGS)
        seqref = ref[name]
        rg = ["rgA", "rgB", "rgC"][i % 3]
        pos = rng.randrange(0, n - 300)
        clip = 5 if i % 11 == 0 else 0
        ins = 150 + rng.randrange(60) if i % 7 else 60  # short inserts read through the adaptor
        mate = pos + ins - READ_LEN
        for mate_no in (0, 1):
            start = pos if mate_no == 0 else max(mate, 0)
            rev = mate_no == 1
            bases = list(seqref[start:start + READ_LEN])
            quals = [rng.choice([12, 18, 25, 32, 37]) for _ in range(READ_LEN)]
            if i % 5 == 0:
                for j in range(READ_LEN - 6, READ_LEN):
                    quals[j] = 2
            if i % 9 == 0:
                bases[rng.randrange(READ_LEN)] = "N"
            for j in range(READ_LEN):
                cycle = (READ_LEN - j) if rev else j + 1
                prev2 = "".join(bases[j - 2:j]) if not rev else ""
                e = true_error_rate(quals[j], cycle, prev2) if miscalibrated else 10 ** (-quals[j] / 10.0)
                if bases[j] != "N" and rng.random() < e:
                    bases[j] = rng.choice([b for b in "ACGT" if b != bases[j]])
            cigar = "%dM" % READ_LEN
            if clip and mate_no == 0:
                cigar = "%dS%dM" % (clip, READ_LEN - clip)
            pos1 = start + (clip if clip and mate_no == 0 else 0)
            mapq = 60
            if i % 23 == 0:
                mapq = 0
            elif i % 29 == 0:
                mapq = 255
            flag = 1 | (16 if rev else 32) | (64 if mate_no == 0 else 128)
            other = max(mate, 0) if mate_no == 0 else pos
            tlen = ins if mate_no == 0 else -ins
            rows.append((name, pos1, "\t".join([
                "r%d" % i, str(flag), name, str(pos1 + 1), str(mapq), cigar, "=", str(other + 1), str(tlen),
                "".join(bases), "".join(chr(q + 33) for q in quals), "RG:Z:" + rg])))
    order = {name: k for k, (name, _) in enumerate(CONTIGS)}
    rows.sort(key=lambda r: (order[r[0]], r[1]))
    return [r[2] for r in rows]


def build_fixture(d, miscalibrated, seed):
    rng = random.Random(seed)
    ref = make_reference(rng)
    fa = os.path.join(d, "ref.fa")
    write_fasta(fa, [(n, ref[n]) for n, _ in CONTIGS])
    subprocess.run([SAMTOOLS, "faidx", fa], check=True)
    header = "@HD\tVN:1.6\tSO:coordinate\n" + "".join("@SQ\tSN:%s\tLN:%d\n" % c for c in CONTIGS)
    header += "@RG\tID:rgA\tPU:lane1\tPL:ILLUMINA\tSM:s\n@RG\tID:rgB\tPU:lane1\tPL:illumina\tSM:s\n@RG\tID:rgC\tSM:s\n"
    sam = os.path.join(d, "in.sam")
    with open(sam, "w") as f:
        f.write(header + "\n".join(make_reads(ref, rng, miscalibrated)) + "\n")
    bam = os.path.join(d, "in.bam")
    subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, sam], check=True)
    subprocess.run([SAMTOOLS, "index", bam], check=True)
    vcf = os.path.join(d, "known.vcf")
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for name, p in KNOWN:
            b = ref[name][p]
            f.write("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\n" % (name, p + 1, b, "A" if b != "A" else "C"))
    subprocess.run(["bgzip", "-f", vcf], check=True)
    subprocess.run(["tabix", "-p", "vcf", vcf + ".gz"], check=True)
    return fa, bam, vcf + ".gz", ref


def read_table(path):
    """{section: [row fields]} of a text table."""
    sections, name = {}, None
    with open(path) as f:
        lines = f.read().split("\n")
    i = 1
    while i < len(lines):
        if lines[i].startswith("#:QUORVANE_QCAL_TABLE:"):
            name = lines[i + 1].split(":")[2]
            rows = int(lines[i].split(":")[3].rstrip(";"))
            sections[name] = [l.split("\t") for l in lines[i + 3:i + 3 + rows]]
            i += 4 + rows
        else:
            i += 1
    return sections


def expected_counts(bam, ref):
    """Per quality, the M observations and mismatches of read group rgA's key
    (rgA and rgB share PU lane1), by the counting rules: primary mapped reads
    of MAPQ 1..254, the aligned part inside the adaptor boundary, bases of
    quality 6 and more that are A, C, G or T and not at a known site."""
    known = set(KNOWN)
    obs, err = {}, {}
    out = subprocess.run([SAMTOOLS, "view", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
    for line in out.splitlines():
        f = line.split("\t")
        flag, contig, pos, mapq, cigar = int(f[1]), f[2], int(f[3]) - 1, int(f[4]), f[5]
        rg = [t[5:] for t in f[11:] if t.startswith("RG:Z:")][0]
        if rg not in ("rgA", "rgB") or flag & 0x704 or mapq in (0, 255):
            continue
        clip = int(cigar.split("S")[0]) if "S" in cigar else 0
        aligned = int(cigar.split("S")[-1].rstrip("M"))
        end = pos + aligned
        ws, we = pos, end
        mpos, isize = int(f[7]) - 1, int(f[8])
        rev = bool(flag & 16)
        if (flag & 1) and not (flag & 8) and isize != 0 and rev != bool(flag & 32):
            if not rev and mpos + isize >= pos:
                we = min(end, pos + abs(isize))
            elif rev and mpos + 1 < end:
                ws = max(pos, mpos)
        seq, qual = f[9], f[10]
        for k in range(aligned):
            r = pos + k
            if r < ws or r >= we:
                continue
            b, q = seq[clip + k], ord(qual[clip + k]) - 33
            if q < 6 or b not in "ACGT" or (contig, r) in known:
                continue
            obs[q] = obs.get(q, 0) + 1
            err[q] = err.get(q, 0) + (b != ref[contig][r])
    return obs, err


def estimate(obs, errors, prior, cap=93):
    """The Bayesian empirical quality, independently: numpy over 0..60."""
    n = obs + 2
    k = int(math.floor(errors + 0.5)) + 1
    if n > 2147483646:
        k = int(math.floor(k * 2147483646 / n + 0.5))
        n = 2147483646
    qs = numpy.arange(61, dtype=float)
    gaps = numpy.minimum(numpy.abs(numpy.trunc(qs - prior)), 40)
    with numpy.errstate(divide="ignore"):
        pri = numpy.log10(0.9 * numpy.exp(-2.0 * gaps * gaps))
    pri[~numpy.isfinite(pri)] = -numpy.finfo(float).max
    logb = (gammaln(n + 1) - gammaln(k + 1) - gammaln(n - k + 1)) / math.log(10)
    with numpy.errstate(divide="ignore", invalid="ignore"):
        lik = logb + k * (-qs / 10) + (n - k) * numpy.log10(1 - 10 ** (-qs / 10))
    lik[~numpy.isfinite(lik)] = -numpy.finfo(float).max
    return min(float(numpy.argmax(pri + lik)), cap)


@need(DRIVER, "the driver binary (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
@need(BGZIP, "bgzip")
@need(numpy is not None, "python numpy and scipy")
class QualCalTest(ScratchTestCase):
    scratch_prefix = "qualcal_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fa, cls.bam, cls.vcf, cls.ref = build_fixture(cls.tmp, False, 7)
        cls.table = os.path.join(cls.tmp, "t1.table")
        rc, cls.err = run(DRIVER, ["-t", "1", "-r", cls.fa, "-i", cls.bam, "--algo", "QualCal", "-k", cls.vcf,
                                   cls.table])
        assert rc == 0, cls.err

    def calibrate(self, out, threads="1", extra=(), algo=()):
        rc, err = run(DRIVER, ["-t", threads, "-r", self.fa, "-i", self.bam] + list(extra) +
                      ["--algo", "QualCal", "-k", self.vcf] + list(algo) + [out])
        self.assertEqual(rc, 0, err)
        return err

    def test_counts_match_an_independent_count(self):
        self.assertIn("QualCal: No platform information for read group rgC, ignored\n", self.err)
        t = read_table(self.table)
        obs, err = expected_counts(self.bam, self.ref)
        rows = {int(r[1]): r for r in t["RecalTable1"] if r[0] == "rgA" and r[2] == "M"}
        self.assertEqual({q: int(r[4]) for q, r in rows.items()}, obs)
        # Both names of the shared key carry the same rows; rgC has none.
        b_rows = [r[1:] for r in t["RecalTable1"] if r[0] == "rgB"]
        self.assertEqual(b_rows, [r[1:] for r in t["RecalTable1"] if r[0] == "rgA"])
        self.assertFalse([r for r in t["RecalTable0"] if r[0] == "rgC"])
        # BAQ moves errors between neighbours, not much in total.
        total_err = sum(float(r[5]) for r in rows.values())
        self.assertLess(abs(total_err - sum(err.values())), 0.1 * sum(err.values()) + 3)
        g = [r for r in t["RecalTable0"] if r[0] == "rgA" and r[1] == "M"][0]
        self.assertEqual(int(g[4]), sum(obs.values()))

    def test_empirical_qualities_recomputed(self):
        t = read_table(self.table)
        for r in t["RecalTable1"]:
            with self.subTest(row=r):
                prior = int(r[1])
                self.assertEqual(float(r[3]), estimate(int(r[4]), float(r[5]), prior))
        for r in t["RecalTable2"][:400] + t["RecalTable2"][-400:]:
            with self.subTest(row=r):
                self.assertEqual(float(r[5]), estimate(int(r[6]), float(r[7]), int(r[1])))
        for r in t["RecalTable0"]:
            with self.subTest(row=r):
                rows = [x for x in t["RecalTable1"] if x[0] == r[0] and x[2] == r[1]]
                s = sum(int(x[4]) for x in rows)
                p = sum(int(x[4]) * 10 ** (-int(x[1]) / 10.0) for x in rows)
                self.assertAlmostEqual(float(r[3]), -10 * math.log10(p / s), places=3)
                self.assertEqual(float(r[2]), estimate(int(r[4]), float(r[5]), float(r[3])))

    def test_same_table_for_threads_and_shards(self):
        t8 = self.path("t8.table")
        self.calibrate(t8, threads="8")
        parts = []
        for i, region in enumerate(["ctgA:1-2500", "ctgA:2501-6000", "ctgB"]):
            p = self.path("p%d.part" % i)
            self.calibrate(p, threads="3", extra=["--shard", region])
            parts.append(p)
        merged = self.path("m.table")
        rc, err = run(DRIVER, ["--algo", "QualCal", "--merge", merged] + parts)
        self.assertEqual(rc, 0, err)
        want = open(self.table, "rb").read()
        self.assertEqual(open(t8, "rb").read(), want)
        self.assertEqual(open(merged, "rb").read(), want)
        # Partial tables of another cycle range are refused by name.
        other = self.path("other.part")
        self.calibrate(other, extra=["--shard", "ctgB"], algo=["--cycle_val_max", "200"])
        rc, err = run(DRIVER, ["--algo", "QualCal", "--merge", self.path("x.table"), parts[0], other])
        self.assertNotEqual(rc, 0)
        self.assertIn(other, err)
        self.assertIn("maximum_cycle_value 200", err)

    def test_messages(self):
        p = self.path("m.out")
        cases = [
            (["--algo", "QualCal", "--merge", "--plot", p], "QualCal: --merge and --plot options are mutually exclusive"),
            (["--algo", "QualCal", "--merge", p], "QualCal: no partial files for merge"),
            (["--algo", "QualCal", "--plot", p], "QualCal: no input for plot"),
            (["--algo", "QualCal", p], "QualCal: --merge or --plot option is expected, or missing input reference and bam files"),
            (["--algo", "QualCal"], "QualCal: missing output file"),
            (["-r", self.fa, "-i", self.bam, "--algo", "QualCal", p, p + "2"], "QualCal: extra argument after output"),
            (["-r", self.fa, "-i", self.bam, "--algo", "QualCal", "--merge", p, p + "2"],
             "QualCal: --merge must not have input reference or bam files"),
            (["-r", self.fa, "-i", self.bam, "--algo", "QualCal", "--plot", "--after", self.table, p],
             "QualCal: --plot must not have input reference or bam files"),
            # the plot tables are read in plot mode only
            (["-r", self.fa, "-i", self.bam, "--algo", "QualCal", "--before", self.table, p],
             "QualCal: --before is read in plot mode only (--plot), not in calibration mode"),
            (["-r", self.fa, "-i", self.bam, "--algo", "QualCal", "-k", self.vcf, "--after", self.table, p],
             "QualCal: --after is read in plot mode only (--plot), not in calibration mode"),
            (["--algo", "QualCal", "--merge", "--qcal", self.table, p, self.table],
             "QualCal: --qcal is read in plot mode only (--plot), not in merge mode"),
            (["-i", self.bam, "--algo", "QualCal", p], "QualCal: Missing reference"),
            (["-r", self.fa, "-i", self.bam, "--algo", "QualCal", "--bogus", p], "QualCal: unknown option"),
            # Met in a shard, an input error all the same: status 1.
            (["-t", "2", "-r", self.fa, "-i", self.bam, "--algo", "QualCal", "-k", self.vcf, "--cycle_val_max",
              str(READ_LEN - 1), p],
             "cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument" %
             (READ_LEN, READ_LEN - 1), 1),
        ]
        for args, message, *status in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0, err)
                if status:
                    self.assertEqual(rc, status[0], err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(p))
        rc, err = run(DRIVER, ["-r", self.fa, "-i", self.bam, "--algo", "QualCal", self.path("nk.table")])
        self.assertEqual(rc, 0, err)
        self.assertIn("QualCal: Missing VCF file of known polymorphic sites, this may lead to inaccurate results", err)

    def test_plot(self):
        out = self.path("plot.csv")
        rc, err = run(DRIVER, ["--algo", "QualCal", "--plot", "--after", self.table, out])
        self.assertEqual(rc, 0, err)
        lines = open(out).read().splitlines()
        self.assertEqual(lines[0], "ReadGroup,CovariateValue,CovariateName,EventType,Observations,Errors,"
                                   "EmpiricalQuality,AverageReportedQuality,Accuracy,Recalibration")
        self.assertTrue(all(l.endswith(",After") for l in lines[1:]))
        ins = [l.split(",") for l in lines[1:] if ",QualityScore,Base Insertion," in l]
        self.assertTrue(ins)
        self.assertTrue(all(r[1] == "45" for r in ins))  # phred, not the BI character
        keys = [tuple(l.split(",")[:4]) for l in lines[1:]]
        self.assertEqual(len(keys), len(set(keys)))

    def view(self, bam):
        out = subprocess.run([SAMTOOLS, "view", bam], stdout=subprocess.PIPE, check=True).stdout.decode()
        return [l.split("\t") for l in out.splitlines()]

    def test_apply_changes_only_qualities(self):
        out = self.path("out.bam")
        rc, err = run(DRIVER, ["-t", "4", "-r", self.fa, "-i", self.bam, "-q", self.table, "--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", out]).returncode, 0)
        before, after = self.view(self.bam), self.view(out)
        self.assertEqual(len(before), len(after))
        changed = 0
        for a, b in zip(before, after):
            self.assertEqual(a[:10], b[:10])
            tags_a = [t for t in a[11:] if t[:2] not in ("BI", "BD", "OQ")]
            tags_b = [t for t in b[11:] if t[:2] not in ("BI", "BD", "OQ")]
            self.assertEqual(tags_a, tags_b)
            rg = [t for t in a[11:] if t.startswith("RG:Z:")][0][5:]
            if rg == "rgC":  # no platform: never recalibrated
                self.assertEqual(a, b)
                continue
            changed += a[10] != b[10]
            bi = [t for t in b[11:] if t.startswith("BI:Z:")]
            self.assertEqual(len(bi), 1)
            self.assertEqual(len(bi[0]) - 5, len(a[9]))
        self.assertGreater(changed, 0)

        # keep_oq keeps the input qualities; use_oq puts them back.
        kept = self.path("kept.bam")
        rc, err = run(DRIVER, ["-r", self.fa, "-i", self.bam, "--read_filter",
                               "QualCalFilter,table=%s,keep_oq=true,indel=false,levels=10/20/30" % self.table,
                               "--algo", "ReadWriter", kept])
        self.assertEqual(rc, 0, err)
        restored = self.path("restored.bam")
        rc, err = run(DRIVER, ["-r", self.fa, "-i", kept, "--read_filter", "QualCalFilter,use_oq=true",
                               "--algo", "ReadWriter", restored])
        self.assertEqual(rc, 0, err)
        for a, k, r in zip(before, self.view(kept), self.view(restored)):
            if "RG:Z:rgC" in a:
                continue
            self.assertFalse([t for t in k[11:] if t[:2] in ("BI", "BD")])
            self.assertIn("OQ:Z:" + a[10], k[11:])
            self.assertTrue(set(ord(c) - 33 for c in k[10]) <= {2, 6, 10, 20, 30})
            self.assertEqual(r[10], a[10])
            self.assertFalse([t for t in r[11:] if t[:2] in ("BI", "BD", "OQ")])

    def test_filter_option_errors(self):
        cases = [
            ("QualCalFilter,table=%s,levels=30/-5" % self.table,
             "Error: read filter QualCalFilter parameter levels value 30/-5 is not a list of at most 94 values joined by "
             "'/' each in [0, 93]"),
            # whole numbers only, never their prefix
            ("QualCalFilter,table=%s,levels=10/2x" % self.table, "QualCalFilter: Invalid level 2x"),
            ("QualCalFilter,table=%s,prior=abc" % self.table, "QualCalFilter: Invalid prior value abc"),
            ("QualCalFilter,table=%s,prior=30q" % self.table, "QualCalFilter: Invalid prior value 30q"),
            ("QualCalFilter,table=%s,min_qual=6.5" % self.table, "QualCalFilter: Invalid min_qual value 6.5"),
            ("QualCalFilter,table=%s,min_qual=99999999999" % self.table,
             "Error: read filter QualCalFilter parameter min_qual value 99999999999 is not in [0, 255]"),
            ("QualCalFilter,table=%s,use_oq=true" % self.table, "QualCalFilter: table and use_oq cannot be used together"),
            ("QualCalFilter,remove_oq=true", "QualCalFilter: remove_oq should be used with use_oq=true"),
            ("QualCalFilter,table=%s" % self.path("none.table"),
             "Error: QualCal failed to load table file " + self.path("none.table")),
        ]
        for spec, message in cases:
            with self.subTest(spec=spec):
                rc, err = run(DRIVER, ["-r", self.fa, "-i", self.bam, "--read_filter", spec, "--algo", "ReadWriter",
                                       self.path("f.bam")])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)


@need(DRIVER, "the driver binary (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
@need(BGZIP, "bgzip")
@need(numpy is not None, "python numpy and scipy")
class MiscalibratedTest(ScratchTestCase):
    """Qualities that claim too much after cycle 50 and after "GG": applying
    the table makes a second calibration flat."""
    scratch_prefix = "qualcal_mis_"

    def test_second_calibration_is_flat(self):
        fa, bam, vcf, ref = build_fixture(self.tmp, True, 11)
        before = self.path("before.table")
        rc, err = run(DRIVER, ["-t", "4", "-r", fa, "-i", bam, "--algo", "QualCal", "-k", vcf, before])
        self.assertEqual(rc, 0, err)
        out = self.path("recal.bam")
        rc, err = run(DRIVER, ["-t", "4", "-r", fa, "-i", bam, "-q", before, "--algo", "ReadWriter", out])
        self.assertEqual(rc, 0, err)
        after = self.path("after.table")
        rc, err = run(DRIVER, ["-t", "4", "-r", fa, "-i", out, "--algo", "QualCal", "-k", vcf, after])
        self.assertEqual(rc, 0, err)
        t0, t1 = read_table(before), read_table(after)
        # Bins with enough errors for the data to outweigh the estimate's
        # prior (which pulls sparse cells toward the read group's quality).
        def deep(r):
            return r[2] == "M" and float(r[5]) >= 200
        worst_before = max(abs(float(r[3]) - int(r[1])) for r in t0["RecalTable1"] if deep(r))
        self.assertGreater(worst_before, 2)
        self.assertGreaterEqual(len([r for r in t1["RecalTable1"] if deep(r)]), 6)
        for r in t1["RecalTable1"]:
            if deep(r):
                with self.subTest(row=r):
                    self.assertLessEqual(abs(float(r[3]) - int(r[1])), 1.0)
        plot = self.path("plot.csv")
        rc, err = run(DRIVER, ["--algo", "QualCal", "--plot", "--before", before, "--after", after, plot])
        self.assertEqual(rc, 0, err)
        labels = set(l.rsplit(",", 1)[1] for l in open(plot).read().splitlines()[1:])
        self.assertEqual(labels, {"Before", "After"})


if __name__ == "__main__":
    unittest.main()
