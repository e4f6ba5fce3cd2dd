"""TNsnv case tables on small hand-made BAMs: the base an overlapping pair
counts (the tumour and normal depth wiggles show the stage-1 counts), the
fragment window of a short template, MAPQ 0 reads, 'N' reference, the
triallelic site, out_only_pass, the context at position 2, sample
resolution and option messages."""
import os
import random
import unittest

import e2e_util as u
from e2e_util import DRIVER, ScratchTestCase

try:
    import pysam
except ImportError:  # pragma: no cover
    pysam = None

COMP = {"A": "C", "C": "G", "G": "T", "T": "A"}


def wiggle(path):
    """{(contig, 1-based position): value} and the count of fixedStep lines."""
    out, runs = {}, 0
    with open(path) as f:
        lines = f.read().splitlines()
    contig = at = None
    for line in lines[1:]:
        if line.startswith("fixedStep"):
            kv = dict(x.split("=") for x in line.split()[1:])
            contig, at = kv["chrom"], int(kv["start"])
            runs += 1
            continue
        out[(contig, at)] = line
        at += 1
    return out, runs


def call_stats(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[1].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[2:]]


class Bam:
    """Reads of one BAM, written sorted and indexed by pysam."""

    def __init__(self, contigs, groups):
        self.contigs = contigs  # [(name, sequence)]
        self.groups = groups  # [(rg id, sample)]
        self.reads = []

    def add(self, name, contig, pos, cigar, seq, qual=30, mapq=60, flag=0, rg=None, mpos=-1, tlen=0):
        self.reads.append(dict(name=name, contig=contig, pos=pos, cigar=cigar, seq=seq, qual=qual, mapq=mapq,
                               flag=flag, rg=rg or self.groups[0][0], mpos=mpos, tlen=tlen))

    def write(self, path):
        header = {"HD": {"VN": "1.6", "SO": "coordinate"},
                  "SQ": [{"SN": n, "LN": len(s)} for n, s in self.contigs],
                  "RG": [{"ID": i, "SM": s} for i, s in self.groups]}
        tids = {n: i for i, (n, _) in enumerate(self.contigs)}
        raw = path + ".raw.bam"
        with pysam.AlignmentFile(raw, "wb", header=header) as out:
            for r in self.reads:
                a = pysam.AlignedSegment()
                a.query_name = r["name"]
                a.query_sequence = r["seq"]
                a.flag = r["flag"]
                a.reference_id = tids[r["contig"]]
                a.reference_start = r["pos"]
                a.mapping_quality = r["mapq"]
                a.cigarstring = r["cigar"]
                q = r["qual"]
                a.query_qualities = pysam.qualitystring_to_array(
                    "".join(chr(33 + x) for x in (q if isinstance(q, list) else [q] * len(r["seq"]))))
                if r["flag"] & 1:
                    a.next_reference_id = a.reference_id
                    a.next_reference_start = r["mpos"]
                    a.template_length = r["tlen"]
                a.set_tag("RG", r["rg"])
                out.write(a)
        pysam.sort("-o", path, raw)
        pysam.index(path)
        os.remove(raw)
        return path


def random_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


# Overlapping pair cases: (name, sample, m1 base, m2 base, m1 deletes P,
# m2 deletes P, m1 ends before P, qualities at P, MAPQs, expected stage-1
# depth at P). Bases: "r" the reference, "a" another base.
PAIR_CASES = [
    ("same base", "T", "r", "r", 0, 0, 0, (30, 30), (60, 60), 1),
    ("tumour disagreement", "T", "r", "a", 0, 0, 0, (30, 30), (60, 60), 0),
    ("normal disagreement, mate 2 not ref", "N", "r", "a", 0, 0, 0, (30, 30), (60, 60), 1),
    ("normal disagreement, mate 2 ref", "N", "a", "r", 0, 0, 0, (30, 30), (60, 60), 1),
    ("tumour mate 1 deletion, ref", "T", None, "r", 1, 0, 0, (30, 30), (60, 60), 0),
    ("tumour mate 1 deletion, alt", "T", None, "a", 1, 0, 0, (30, 30), (60, 60), 0),
    ("normal mate 1 deletion, alt", "N", None, "a", 1, 0, 0, (30, 30), (60, 60), 1),
    ("normal mate 1 deletion, ref", "N", None, "r", 1, 0, 0, (30, 30), (60, 60), 0),
    ("tumour mate 2 deletion", "T", "r", None, 0, 1, 0, (30, 30), (60, 60), 0),
    ("only mate 2 covers", "T", None, "r", 0, 0, 1, (30, 30), (60, 60), 1),
    ("better mate has MAPQ 0", "T", "r", "r", 0, 0, 0, (30, 40), (60, 0), 0),
    ("worse mate has MAPQ 0", "T", "r", "r", 0, 0, 0, (40, 30), (60, 0), 1),
    ("mate 2 below min quality", "T", "r", "r", 0, 0, 0, (30, 2), (60, 60), 1),
    ("equal low qualities", "T", "r", "r", 0, 0, 0, (3, 3), (60, 60), 0),
]
SPACING = 150
FIRST = 200


@u.need(pysam is not None, "python3-pysam")
class TNsnvCases(ScratchTestCase):
    scratch_prefix = "tnsnv_cases_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        rng = random.Random(71)
        n = FIRST + SPACING * len(PAIR_CASES)
        cls.frag_at = n + 100
        cls.mapq0_at = cls.frag_at + 300
        cls.n_at = cls.mapq0_at + 300
        seq = list(random_seq(rng, cls.n_at + 300))
        seq[cls.n_at + 20] = "N"
        cls.seq = "".join(seq)
        cls.call_seq = random_seq(rng, 400)
        contigs = [("chrT", cls.seq), ("chrC", cls.call_seq)]
        cls.ref = u.write_fasta(os.path.join(cls.tmp, "ref.fa"), contigs)
        tumor = Bam(contigs, [("t1", "TU")])
        normal = Bam(contigs, [("n1", "NO")])
        cls.sites = []
        for i, (name, sample, x, y, del1, del2, short1, quals, mapqs, _) in enumerate(PAIR_CASES):
            p = FIRST + SPACING * i
            cls.sites.append(p)
            bam = tumor if sample == "T" else normal
            ref = cls.seq[p]
            alt = COMP[ref]

            def make(start, length, deleted, base, q):
                s = list(cls.seq[start:start + length + (1 if deleted else 0)])
                quals_ = [30] * length
                if deleted:
                    k = p - start
                    del s[k]
                    cigar = "%dM1D%dM" % (k, length - k)
                else:
                    cigar = "%dM" % length
                    if start <= p < start + length:
                        s[p - start] = ref if base == "r" else alt
                        quals_[p - start] = q
                return "".join(s), cigar, quals_

            m1_len = 25 if short1 else 50
            s1, c1, q1 = make(p - 30, m1_len, del1, x, quals[0])
            s2, c2, q2 = make(p - 10, 50, del2, y, quals[1])
            rn = "pair%d" % i
            bam.add(rn, "chrT", p - 30, c1, s1, q1, mapqs[0], 1 | 0x20 | 0x40, mpos=p - 10, tlen=300)
            bam.add(rn, "chrT", p - 10, c2, s2, q2, mapqs[1], 1 | 0x10 | 0x80, mpos=p - 30, tlen=-300)
        # A template of length 60 read 100 bases forward: only its first 60 count.
        f = cls.frag_at
        tumor.add("frag", "chrT", f, "100M", cls.seq[f:f + 100], 30, 60, 1 | 0x20 | 0x40, mpos=f, tlen=60)
        tumor.add("frag", "chrT", f, "60M", cls.seq[f:f + 60], 30, 60, 1 | 0x10 | 0x80, mpos=f, tlen=-60)
        m = cls.mapq0_at
        tumor.add("mapq0", "chrT", m, "50M", cls.seq[m:m + 50], 30, 0)
        nn = cls.n_at
        tumor.add("overN", "chrT", nn, "50M", cls.seq[nn:nn + 50].replace("N", "A"), 30, 60)

        # chrC: a call at position 2 and a site with two alternate alleles.
        c = cls.call_seq
        cls.tri_at = 200
        ref2 = c[1]
        alt2 = COMP[ref2]
        for k in range(30):
            s = list(c[0:80])
            if k % 2:
                s[1] = alt2
            tumor.add("ctx%d" % k, "chrC", 0, "80M", "".join(s), 35, 60, 0x10 if k % 4 < 2 else 0)
            normal.add("nctx%d" % k, "chrC", 0, "80M", c[0:80], 35, 60, 0x10 if k % 4 < 2 else 0)
        tref = c[cls.tri_at]
        alts = [b for b in "ACGT" if b != tref]
        for k in range(80):
            start = cls.tri_at - 20 - (k * 7) % 90
            s = list(c[start:start + 120])
            if k % 4 == 1:
                s[cls.tri_at - start] = alts[0]
            elif k % 8 == 3:
                s[cls.tri_at - start] = alts[1]
            tumor.add("tri%d" % k, "chrC", start, "120M", "".join(s), 35, 60, 0x10 if k % 3 == 0 else 0)
            normal.add("ntri%d" % k, "chrC", start, "120M", c[start:start + 120], 35, 60, 0x10 if k % 3 else 0)
        cls.tri_alts = alts[:2]
        cls.tumor = tumor.write(os.path.join(cls.tmp, "tumor.bam"))
        cls.normal = normal.write(os.path.join(cls.tmp, "normal.bam"))
        cls.base = cls.run_caller("base")

    @classmethod
    def run_caller(cls, tag, algo_args=(), driver_args=("-t", "2"), expect_rc=0):
        d = os.path.join(cls.tmp, tag)
        os.makedirs(d, exist_ok=True)
        out = {k: os.path.join(d, k) for k in ("vcf.gz", "cs.txt", "td.wig", "nd.wig", "cov.wig")}
        args = list(driver_args) + ["-r", cls.ref, "-i", cls.tumor, "-i", cls.normal, "--algo", "TNsnv",
                                    "--tumor_sample", "TU", "--normal_sample", "NO",
                                    "--call_stats_out", out["cs.txt"], "--tumor_depth_out", out["td.wig"],
                                    "--normal_depth_out", out["nd.wig"], "--stdcov_out", out["cov.wig"]]
        args += list(algo_args) + [out["vcf.gz"]]
        rc, err = u.run(DRIVER, args)
        if rc != expect_rc:
            raise AssertionError("TNsnv exit %d: %s" % (rc, err))
        out["err"] = err
        return out

    def test_overlapping_pair_counts(self):
        td, _ = wiggle(self.base["td.wig"])
        nd, _ = wiggle(self.base["nd.wig"])
        for (name, sample, *_rest, expected), p in zip(PAIR_CASES, self.sites):
            with self.subTest(case=name):
                depth = td if sample == "T" else nd
                self.assertEqual(int(depth[("chrT", p + 1)]), expected)

    def test_fragment_window_and_mapq0_and_n(self):
        td, _ = wiggle(self.base["td.wig"])
        f = self.frag_at
        covered = [p for (c, p) in td if c == "chrT" and f < p <= f + 100]
        self.assertEqual(covered, list(range(f + 1, f + 61)))
        self.assertEqual({td[("chrT", p)] for p in covered}, {"1"})
        m = self.mapq0_at
        self.assertEqual([td.get(("chrT", p)) for p in range(m + 1, m + 51)], ["0"] * 50)
        nn = self.n_at
        self.assertNotIn(("chrT", nn + 21), td)
        self.assertIn(("chrT", nn + 20), td)
        self.assertIn(("chrT", nn + 22), td)
        with open(self.base["td.wig"]) as f_:
            self.assertIn("fixedStep chrom=chrT start=%d step=1\n" % (nn + 22), f_.read())

    def test_verbose_wiggle_repeats_the_position(self):
        run = self.run_caller("verbose", ["--verbose_wiggle_file"])
        values, runs = wiggle(run["td.wig"])
        self.assertEqual(values, wiggle(self.base["td.wig"])[0])
        self.assertEqual(runs, len(values))

    def test_context_at_position_2(self):
        rows = [r for r in call_stats(self.base["cs.txt"]) if r["contig"] == "chrC" and r["position"] == "2"]
        self.assertEqual(len(rows), 1)
        c = self.call_seq
        self.assertEqual(rows[0]["context"], "--" + c[0] + "x" + c[2:5])

    def test_triallelic_site(self):
        rows = [r for r in call_stats(self.base["cs.txt"]) if r["contig"] == "chrC" and
                r["position"] == str(self.tri_at + 1)]
        self.assertEqual(len(rows), 1)
        self.assertEqual(rows[0]["alt_allele"], self.tri_alts[0])
        self.assertIn("triallelic_site", rows[0]["failure_reasons"].split(","))
        run = self.run_caller("pass", ["--out_only_pass"])
        self.assertFalse([r for r in call_stats(run["cs.txt"]) if r["position"] == str(self.tri_at + 1)])
        self.assertTrue(all(r["judgement"] == "KEEP" for r in call_stats(run["cs.txt"])))
        every = self.run_caller("alleles", ["--out_all_allele"])
        alts = [r["alt_allele"] for r in call_stats(every["cs.txt"]) if r["position"] == str(self.tri_at + 1)]
        self.assertEqual(sorted(alts), sorted(self.tri_alts))

    def test_out_all_locus_writes_every_position(self):
        run = self.run_caller("all", ["--out_all_locus"])
        rows = call_stats(run["cs.txt"])
        acgt = sum(1 for b in self.seq + self.call_seq if b in "ACGT")
        self.assertEqual(len(rows), acgt)
        self.assertNotIn(("chrT", str(self.n_at + 21)), {(r["contig"], r["position"]) for r in rows})

    def test_debug_locations(self):
        d = os.path.join(self.tmp, "dbg")
        os.makedirs(d, exist_ok=True)
        args = ["-r", self.ref, "-i", self.tumor, "-i", self.normal, "--algo", "TNsnv", "--tumor_sample", "TU",
                "--normal_sample", "NO", os.path.join(d, "out.vcf.gz")]
        rc, err = u.run(DRIVER, args, env={"dbgloc": "chrC:%d-%d#1" % (self.tri_at + 1, self.tri_at + 1)})
        self.assertEqual(rc, 0, err)
        self.assertIn("chrC:%d" % (self.tri_at + 1), err)
        self.assertNotIn("chrC:2 ", err)

    def test_min_cell_mutation_frac(self):
        run = self.run_caller("cell", ["--min_cell_mutation_frac", "0.05"])
        rows = call_stats(run["cs.txt"])
        base = {r["position"]: r for r in call_stats(self.base["cs.txt"])}
        self.assertTrue(rows)
        for r in rows:
            self.assertEqual(r["contaminant_fraction"], "0.020000")
        self.assertTrue(any(float(r["tumor_power"]) != float(base[r["position"]]["tumor_power"]) for r in rows))

    def test_option_and_sample_messages(self):
        t, n = self.tumor, self.normal
        three = Bam([("chrT", self.seq)], [("a", "S1"), ("b", "S2"), ("c", "S3")])
        two_groups = Bam([("chrT", self.seq)], [("a", "S1"), ("b", "S1"), ("c", "S2")])
        for bam in (three, two_groups):
            for i, (g, _) in enumerate(bam.groups):
                bam.add("r%d" % i, "chrT", 100, "50M", self.seq[100:150], 30, 60, rg=g)
        three_bam = three.write(os.path.join(self.tmp, "three.bam"))
        # A normal whose header lacks chrC, which the tumor's has.
        no_c = Bam([("chrT", self.seq)], [("m", "NOC")])
        no_c.add("m0", "chrT", 100, "50M", self.seq[100:150], 30, 60, rg="m")
        no_c_bam = no_c.write(os.path.join(self.tmp, "no_chrC.bam"))
        two_bam = two_groups.write(os.path.join(self.tmp, "two.bam"))
        out = os.path.join(self.tmp, "msg.vcf.gz")
        cases = [
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", out], 'tumor sample SM tag "" is not present in the bam file'),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--tumor_sample", "NOPE", out],
             'TNsnv: tumor sample SM tag "NOPE" is not present in the bam file'),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--pon_sample", "NOPE", out],
             'TNsnv: panel-of-normals sample (--pon_sample) SM tag "NOPE" is not present in the bam file'),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--tumor_sample", "TU", "--normal_sample", "XX", out],
             'normal sample SM tag "XX" is not present in the bam file'),
            (["-r", self.ref, "-i", three_bam, "--algo", "TNsnv", "--tumor_sample", "S1", "--normal_sample", "S2",
              out], "the input bam file has SM tags that are not being used"),
            (["-r", self.ref, "-i", t, "-i", n, "--algo", "TNsnv", "--tumor_sample", "TU", "--normal_sample", "TU",
              out], "TNsnv: " + '--tumor_sample and --normal_sample are the same sample "TU"; the normal sample must be another sample'),
            (["-r", self.ref, "-i", t, "-i", no_c_bam, "--algo", "TNsnv", "--tumor_sample", "TU", "--normal_sample",
              "NOC", out], "TNsnv: contig chrC of the tumor input %s is not in the header of the normal input %s "
             "(sample NOC): the tumor's reads there would be compared with no normal" % (t, no_c_bam)),
            (["-r", self.ref, "-i", t, "-i", n, "--algo", "TNsnv", "--tumor_sample", "TU", "--max_alt_mapq", "300",
              out], "max_alt_mapq"),
            (["-r", self.ref, "--algo", "TNsnv", "--merge", out, "part.vcf.gz"],
             "--merge must not have input reference or bam files"),
            (["--algo", "TNsnv", "--merge", out], "no partial files for merge"),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--tumor_sample", "TU", out, "extra"],
             "extra argument after output"),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--tumor_sample", "TU"], "missing output file"),
            (["-i", t, "--algo", "TNsnv", "--tumor_sample", "TU", out], "Missing reference"),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--tumor_sample", "TU", "--bogus", out], "unknown option"),
            (["-r", self.ref, "-i", t, "--algo", "TNsnv", "--tumor_sample", "TU", "--min_tumor_lod", "x", out],
             "min_tumor_lod"),
        ]
        for args, message in cases:
            with self.subTest(message=message):
                rc, err = u.run(DRIVER, args)
                self.assertNotEqual(rc, 0)
                self.assertIn("TNsnv: ", err)
                self.assertIn(message, err)
        rc, err = u.run(DRIVER, ["-r", self.ref, "-i", two_bam, "--algo", "TNsnv", "--tumor_sample", "S1",
                                 "--normal_sample", "S2", out])
        self.assertEqual(rc, 0, err)

    def test_second_instance_keeps_its_own_tables(self):
        d = os.path.join(self.tmp, "two")
        os.makedirs(d, exist_ok=True)
        common = ["--tumor_sample", "TU", "--normal_sample", "NO"]
        first, second = os.path.join(d, "first.txt"), os.path.join(d, "second.txt")
        rc, err = u.run(DRIVER, ["-t", "2", "-r", self.ref, "-i", self.tumor, "-i", self.normal,
                                 "--algo", "TNsnv"] + common + ["--call_stats_out", first, os.path.join(d, "1.vcf.gz"),
                                 "--algo", "TNsnv"] + common + ["--min_base_qual", "36", "--call_stats_out", second,
                                 os.path.join(d, "2.vcf.gz")])
        self.assertEqual(rc, 0, err)
        with open(first) as a, open(self.base["cs.txt"]) as b:
            self.assertEqual(a.read(), b.read())
        with open(second) as a, open(self.base["cs.txt"]) as b:
            self.assertNotEqual(a.read(), b.read())

    def test_merge_txt_keeps_one_head(self):
        parts = []
        for i in range(3):
            p = os.path.join(self.tmp, "part%d.txt" % i)
            with open(self.base["cs.txt"]) as src, open(p, "w") as dst:
                lines = src.read().splitlines(True)
                dst.write("".join(lines[:2] + lines[2 + i::3]))
            parts.append(p)
        out = os.path.join(self.tmp, "joined.txt")
        rc, err = u.run(DRIVER, ["--algo", "TNsnv", "--merge", "--merge_txt", out] + parts)
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            joined = f.read().splitlines()
        with open(self.base["cs.txt"]) as f:
            whole = f.read().splitlines()
        self.assertEqual(joined[:2], whole[:2])
        self.assertEqual(sorted(joined[2:]), sorted(whole[2:]))
        self.assertEqual(sum(1 for l in joined if l.startswith("##qurvane")), 1)


if __name__ == "__main__":
    unittest.main()
