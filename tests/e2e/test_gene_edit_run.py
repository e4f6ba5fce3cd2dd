"""GeneEditEvaluator runs on the seeded pysam fixture (gene_edit_fixture.py):
edit fractions against the simulated truth, AD/DP/depths against pysam
counts, p-values against scipy, the VCF through bcftools and tabix, and the
same outputs for any thread count and shard size."""
import glob
import gzip
import math
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, need

try:
    import pysam
    import gene_edit_fixture as fixture
except ImportError:
    pysam = None
try:
    import numpy
    from scipy.stats import fisher_exact, hypergeom
except ImportError:
    fisher_exact = None

BCFTOOLS = shutil.which("bcftools")
TABIX = shutil.which("tabix")
FLAG_MASK = 0x704   # unmapped, secondary, QC fail, duplicate, supplementary
MIN_BQ, MIN_MQ = 6, 10


def run(args):
    return e2e_util.run(DRIVER, args, with_stdout=True)


def table(path):
    with open(path) as f:
        lines = f.read().splitlines()
    head = lines[0].lstrip("#").split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:]]


def one_sided_fisher(tables):
    """min(less, greater, 1) of scipy's one-sided Fisher tests of the tables
    [[ta, ma], [td - ta, md - ma]] given as (td, ta, md, ma), computed as
    fisher_exact computes each (hypergeom's cdf, p = 1 where a column is
    empty) but in one call for all: one fisher_exact call costs as much as
    thousands of table entries."""
    if not tables:
        return []
    td, ta, md, ma = (numpy.array(c, dtype=numpy.int64) for c in zip(*tables))
    total, row0 = td + md, ta + ma
    less = hypergeom.cdf(ta, total, row0, td)
    greater = hypergeom.cdf(ma, total, row0, md)
    empty = (td == 0) | (md == 0) | (row0 == 0) | (total == row0)
    return [1.0 if e else min(float(a), float(b), 1.0) for a, b, e in zip(less, greater, empty)]


def vcf_body(path):
    with gzip.open(path, "rt") as f:
        return [line for line in f if not line.startswith("##")]


def kept_reads(bam, start, end, sample):
    """Reads of a sample overlapping [start, end) that the algo keeps."""
    rg = {"treated": "rt", "mock": "rm"}[sample]
    for r in bam.fetch(fixture.CONTIG, start, end):
        if r.flag & FLAG_MASK or r.mapping_quality < MIN_MQ or r.get_tag("RG") != rg:
            continue
        yield r


def supporting_names(bam, sample, pos, test):
    """Names of reads spanning pos by the annotator's test (start <= pos + 1,
    end >= pos) and the names among them whose alignment passes test(read)."""
    span, alt = set(), set()
    for r in kept_reads(bam, max(0, pos - 1), pos + 2, sample):
        if r.reference_start <= pos + 1 and r.reference_end >= pos:
            span.add(r.query_name)
            if test(r):
                alt.add(r.query_name)
    return span, alt


def base_at(pos, base):
    def test(r):
        for qi, rp in r.get_aligned_pairs(matches_only=True):
            if rp == pos:
                return r.query_sequence[qi] == base and r.query_qualities[qi] >= MIN_BQ
        return False
    return test


def event_at(anchor, op, length):
    """The read carries a CIGAR event op (1 I, 2 D) of length right after anchor."""
    def test(r):
        p = r.reference_start
        for o, n in r.cigartuples:
            if o == op and n == length and p == anchor + 1:
                return True
            if o in (0, 2, 3, 7, 8):
                p += n
        return False
    return test


def alt_events(bam, sample, pos, ref_base):
    """Per name, the ALT events its reads carry at pos: other bases of enough
    quality and indels anchored there."""
    out = {}
    for r in kept_reads(bam, max(0, pos - 1), pos + 2, sample):
        ev = set()
        p, q = r.reference_start, 0
        for o, k in r.cigartuples:
            if o in (0, 7, 8):
                if p <= pos < p + k and r.query_sequence[q + pos - p] != ref_base and \
                        r.query_qualities[q + pos - p] >= MIN_BQ:
                    ev.add(r.query_sequence[q + pos - p])
                p += k
                q += k
            elif o in (1, 2):
                if p - 1 == pos:
                    ev.add((o, k))
                if o == 1:
                    q += k
                else:
                    p += k
            elif o == 4:
                q += k
        if ev:
            out.setdefault(r.query_name, set()).update(ev)
    return out


def read_depth(bam, sample, locus):
    """The engine's depth at a locus: reads with a base of enough quality
    there or an indel whose span (anchor to reference end) holds it, each
    read once."""
    n = 0
    for r in kept_reads(bam, max(0, locus - 1), locus + 2, sample):
        hit = False
        p, q = r.reference_start, 0
        for o, k in r.cigartuples:
            if o in (0, 7, 8):
                if p <= locus < p + k and r.query_qualities[q + locus - p] >= MIN_BQ:
                    hit = True
                p += k
                q += k
            elif o == 1:
                hit = hit or p - 1 == locus
                q += k
            elif o == 2:
                hit = hit or p - 1 <= locus < p + k
                p += k
            elif o == 4:
                q += k
        # a soft clip next to the locus is evidence there too (matched to an
        # insertion or <NON_REF>)
        ops = [o for o, _ in r.cigartuples if o != 5]
        hit = hit or (ops[-1] == 4 and r.reference_end - 1 == locus) or (ops[0] == 4 and r.reference_start - 1 == locus)
        n += hit
    return n


@need(pysam, "python3-pysam")
@need(fisher_exact, "python3-scipy")
@need(BCFTOOLS and TABIX, "bcftools and tabix")
class GeneEditRun(ScratchTestCase):
    scratch_prefix = "gene_edit_run_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = os.path.join(cls.tmp, "fx")
        cls.truth = fixture.make(fx, pairs=2000)
        cls.ref = os.path.join(fx, "ref.fa")
        cls.bam_path = os.path.join(fx, "reads.bam")
        cls.bed = os.path.join(fx, "targets.bed")
        cls.bam = pysam.AlignmentFile(cls.bam_path)
        cls.runs = {}
        base = ["--treated_sample", "treated", "--target_list", cls.bed, "--min_af", "0.01"]
        for name, driver_opts, algo_opts in (
                ("t1", ["-t", "1"], ["--mock_sample", "mock"]),
                ("t8", ["-t", "8"], ["--mock_sample", "mock"]),
                ("shards", ["-t", "8", "--traverse_param", "2000/300"], ["--mock_sample", "mock"]),
                ("shards1", ["-t", "1", "--traverse_param", "1500/100"], ["--mock_sample", "mock"]),
                ("debug", ["-t", "4"], ["--mock_sample", "mock", "--debug", "1"]),
                ("omit", ["-t", "4"], ["--mock_sample", "mock", "--omit_target_specfic_metrics"]),
                ("nomock", ["-t", "4"], [])):
            d = os.path.join(cls.tmp, name)
            os.makedirs(d)
            rc, _, err = run(["-r", cls.ref, "-i", cls.bam_path] + driver_opts + ["--algo", "GeneEditEvaluator"] +
                             base + algo_opts + [os.path.join(d, "out")])
            assert rc == 0, err
            cls.runs[name] = d

    @classmethod
    def tearDownClass(cls):
        cls.bam.close()
        super().tearDownClass()

    def out(self, run_name, suffix):
        return os.path.join(self.runs[run_name], "out" + suffix)

    def summary(self, run_name="t1"):
        return {row["region"]: row for row in table(self.out(run_name, "_summary.txt"))}

    def records(self, run_name="t1"):
        return [line.rstrip("\n").split("\t") for line in vcf_body(self.out(run_name, ".vcf.gz"))[1:]]

    def record_at(self, pos, run_name="t1"):
        got = [r for r in self.records(run_name) if int(r[1]) == pos + 1]
        self.assertEqual(len(got), 1, pos)
        return got[0]

    def test_modified_fractions_match_the_truth(self):
        col = {"ins": "Insertions", "del": "Deletions", "snp": "Substitutions"}
        s = self.summary()
        for name, t in sorted(self.truth.items()):
            if name == "T12":
                continue   # fragments spread over 1 kb: checked against pysam below
            with self.subTest(name):
                row = s[name]
                n = int(row["total_reads_treatment"])
                self.assertGreater(n, 1800)
                want = 100 * t["treated"] if name != "T7" else 0.0   # a germline het is no edit
                sd = 100 * math.sqrt(max(want / 100 * (1 - want / 100), 1e-4) / n)
                if t["edit"] and name != "T3" and name != "T7":
                    self.assertAlmostEqual(float(row["treatment_%s%%" % col[t["edit"][0]]]), want, delta=3 * sd)
                got = float(row["treatment_Modified_with_NON_REF%"])
                self.assertAlmostEqual(got, want, delta=max(3 * sd, 0.5))
                if name == "T3":
                    self.assertEqual(row["treatment_NON_REF"], row["treatment_Modified_with_NON_REF"])
                    self.assertEqual(row["treatment_Modified_without_NON_REF"], "0")
                # the mock carries no edit: at the error floor
                self.assertLess(float(row["control_Modified_with_NON_REF%"]), 0.5)

    def test_indel_af_counts_each_read_once(self):
        t = self.truth["T1"]
        anchor = t["site"] - 1
        line = [r for r in table(self.out("t1", "_T1_mutations.txt")) if r["Alt"] == "T" and int(r["Start"]) == t["site"]]
        self.assertEqual(len(line), 1)
        depth, alt = int(line[0]["total_reads_treatment"]), int(line[0]["edit_reads_treatment"])
        self.assertEqual(depth, read_depth(self.bam, "treated", anchor))
        self.assertEqual(int(line[0]["total_reads_control"]), read_depth(self.bam, "mock", anchor))
        self.assertAlmostEqual(alt / depth, 0.40, delta=3 * math.sqrt(0.24 / 2000))

    def test_ad_dp_match_pysam_counts(self):
        cases = []
        ref = pysam.FastaFile(self.ref)
        for name in ("T4", "T9", "T12", "T7"):
            t = self.truth[name]
            cases.append((name, t["site"], t["edit"][1], base_at(t["site"], t["edit"][1])))
        t = self.truth["T2"]
        cases.append(("T2", t["site"] - 1, ref.fetch(fixture.CONTIG, t["site"] - 1, t["site"]),
                      event_at(t["site"] - 1, 2, 7)))
        debug = {int(r[1]) - 1: r for r in self.records("debug")}
        for name, pos, alt_text, test in cases:
            with self.subTest(name):
                rec = debug[pos]
                fmt = rec[8].split(":")
                self.assertNotIn("GQ", fmt)
                self.assertNotIn("PL", fmt)
                i = rec[4].split(",").index(alt_text) + 1
                for col, sample in ((9, "treated"), (10, "mock")):
                    v = dict(zip(fmt, rec[col].split(":")))
                    span, alt = supporting_names(self.bam, sample, pos, test)
                    carried = alt_events(self.bam, sample, pos, ref.fetch(fixture.CONTIG, pos, pos + 1))
                    ad = [int(x) for x in v["AD"].split(",")]
                    self.assertEqual(v["GT"], "./.")
                    self.assertEqual(ad[i], len(alt))
                    self.assertEqual(ad[0], len(span - set(carried)))
                    # DP sums AD: a name carrying two ALTs counts in both
                    self.assertEqual(int(v["DP"]), sum(ad))
                    self.assertEqual(sum(ad), len(span) + sum(len(e) - 1 for e in carried.values()))

    def test_germline_het_is_flagged_and_not_an_edit(self):
        t = self.truth["T7"]
        self.assertEqual([r for r in self.records() if int(r[1]) == t["site"] + 1], [])
        lines = [r for r in table(self.out("debug", "_T7_mutations.txt"))
                 if int(r["Start"]) == t["site"] and r["Alt"] == t["edit"][1]]
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0]["flag"], "C")
        m = int(lines[0]["edit_reads_control"]) / int(lines[0]["total_reads_control"])
        self.assertTrue(0.15 <= m <= 0.85, m)
        self.assertEqual(self.summary()["T7"]["treatment_Modified_with_NON_REF"], "0")
        # the mock-only artefact is no edit either
        t8 = self.truth["T8"]
        self.assertEqual([r for r in self.records() if int(r[1]) == t8["site"] + 1], [])
        self.assertEqual(self.summary()["T8"]["control_Modified_with_NON_REF"], "0")

    def test_long_deletion_is_non_ref(self):
        t = self.truth["T3"]
        rec = self.record_at(t["site"] - 1)
        self.assertEqual(rec[4], "<NON_REF>")
        self.assertEqual(len(rec[3]), 1)
        self.assertEqual(rec[5], ".")

    def test_indel_records_and_sizes(self):
        t1, t2 = self.truth["T1"], self.truth["T2"]
        ref = pysam.FastaFile(self.ref)
        r1 = self.record_at(t1["site"] - 1)
        base = ref.fetch(fixture.CONTIG, t1["site"] - 1, t1["site"])
        self.assertEqual((r1[3], r1[4]), (base, base + "T"))
        r2 = self.record_at(t2["site"] - 1)
        self.assertEqual((r2[3], r2[4]), (ref.fetch(fixture.CONTIG, t2["site"] - 1, t2["site"] + 7), base_of(r2[3])))
        sizes = table(self.out("t1", "_T2_normalized_indel_size_ratio_treatment.txt"))
        self.assertEqual(sizes[0]["Indel size"], "-7")
        self.assertGreater(float(sizes[0]["Normalized ratio%"]), 99)
        self.assertFalse(os.path.exists(self.out("t1", "_T6_normalized_indel_size_ratio_treatment.txt")))

    def test_t4_nucleotide_row(self):
        t = self.truth["T4"]
        alt_base = t["edit"][1]
        rows = {int(r["POS"]): r for r in table(self.out("t1", "_T4_nucleotide_frequency_treatment.txt"))}
        row = rows[t["site"]]
        _, alt = supporting_names(self.bam, "treated", t["site"], base_at(t["site"], alt_base))
        self.assertEqual(int(row[alt_base]), len(alt))
        total = sum(int(row[b]) for b in "ACGT-")
        self.assertEqual(total, int(self.summary()["T4"]["total_reads_treatment"]))
        self.assertEqual(len(rows), 221)

    def test_long_target_across_shard_edges(self):
        t = self.truth["T12"]
        _, alt = supporting_names(self.bam, "treated", t["site"], base_at(t["site"], t["edit"][1]))
        for run_name in ("t1", "shards", "shards1"):
            with self.subTest(run_name):
                rows = {int(r["POS"]): r for r in table(self.out(run_name, "_T12_mutations_frequency_treatment.txt"))}
                self.assertEqual(int(rows[t["site"]]["Substitutions"]), len(alt))
                self.assertEqual(len(rows), 1001)

    def test_p_values_match_scipy(self):
        rows = []
        for path in glob.glob(self.out("debug", "_T*_mutations.txt")):
            for r in table(path):
                td, ta = int(r["total_reads_treatment"]), int(r["edit_reads_treatment"])
                md, ma = int(r["total_reads_control"]), int(r["edit_reads_control"])
                if md < 10 or ma == 0 or ma >= md:
                    self.assertEqual(r["pvalue"], "0.000")
                    continue
                rows.append((r, td, ta, md, ma))
        checked = 0
        for (r, td, ta, md, ma), p in zip(rows, one_sided_fisher([x[1:] for x in rows])):
            if abs(p * 1000 - math.floor(p * 1000) - 0.5) < 1e-6:
                continue
            self.assertEqual(r["pvalue"], "%.3f" % p, r)
            checked += 1
        self.assertGreater(checked, 50)
        # The batch is scipy's own test: spot rows through fisher_exact itself.
        for _, td, ta, md, ma in rows[::97]:
            t = [[ta, ma], [td - ta, md - ma]]
            want = min(fisher_exact(t, alternative="less")[1], fisher_exact(t, alternative="greater")[1], 1.0)
            self.assertEqual(one_sided_fisher([(td, ta, md, ma)])[0], want)

    def test_vcf_reads_back_and_tabix_agrees(self):
        vcf = self.out("t1", ".vcf.gz")
        p = subprocess.run([BCFTOOLS, "view", vcf], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        header = e2e_util.vcf_header_lines(vcf)
        self.assertIn('##ALT=<ID=NON_REF,Description="Represents any other possible alt allele">', header)
        self.assertIn('##INFO=<ID=PV,Number=A,Type=Float,Description="Fisher P-value for treat/mock samples">',
                      header)
        self.assertFalse([h for h in header if h.startswith("##FORMAT=<ID=GQ") or h.startswith("##FORMAT=<ID=PL")])
        self.assertTrue(header[-1].endswith("\ttreated\tmock"))
        recs = self.records()
        for name, t in sorted(self.truth.items()):
            with self.subTest(name):
                region = "%s:%d-%d" % (fixture.CONTIG, t["start"] + 1, t["end"])
                got = subprocess.run([TABIX, vcf, region], stdout=subprocess.PIPE, check=True).stdout.decode()
                want = ["\t".join(r) for r in recs
                        if t["start"] < int(r[1]) + len(r[3]) - 1 + 1 and int(r[1]) <= t["end"]]
                self.assertEqual(got.splitlines(), want)
        for r in recs:
            n = len(r[4].split(","))
            self.assertEqual(len(r[7][3:].split(",")), n)
            for col in r[9:]:
                gt, ad, dp, hashes = col.split(":")
                self.assertEqual(len(ad.split(",")), n + 1)
                self.assertEqual(sum(int(x) for x in ad.split(",")), int(dp))

    def test_same_outputs_for_threads_and_shards(self):
        names = sorted(os.listdir(self.runs["t1"]))
        self.assertIn("out_T1_mutations.txt", names)
        for other in ("t8", "shards", "shards1"):
            with self.subTest(other):
                self.assertEqual(sorted(os.listdir(self.runs[other])), names)
                for n in names:
                    if n.endswith(".txt"):
                        with open(self.out("t1", n[3:]), "rb") as a, open(self.out(other, n[3:]), "rb") as b:
                            self.assertEqual(a.read(), b.read(), n)
                self.assertEqual(vcf_body(self.out("t1", ".vcf.gz")), vcf_body(self.out(other, ".vcf.gz")))

    def test_omit_and_no_mock(self):
        self.assertEqual(sorted(os.listdir(self.runs["omit"])), ["out.vcf.gz", "out.vcf.gz.tbi", "out_summary.txt"])
        with open(self.out("omit", "_summary.txt")) as a, open(self.out("t1", "_summary.txt")) as b:
            self.assertEqual(a.read(), b.read())
        names = os.listdir(self.runs["nomock"])
        self.assertFalse([n for n in names if "control" in n])
        self.assertIn("out_T1_mutations_frequency_treatment.txt", names)
        for row in table(self.out("nomock", "_summary.txt")):
            self.assertEqual(row["total_reads_control"], "0")
            self.assertEqual(row["control_Modified_with_NON_REF%"], "0.00")
        header = e2e_util.vcf_header_lines(self.out("nomock", ".vcf.gz"))
        self.assertTrue(header[-1].endswith("FORMAT\ttreated"))
        for r in self.records("nomock"):
            self.assertEqual(set(r[7][3:].split(",")), {"0.000"})
        # without a mock the T1 insertion still comes out at its fraction
        s = {row["region"]: row for row in table(self.out("nomock", "_summary.txt"))}
        self.assertAlmostEqual(float(s["T1"]["treatment_Insertions%"]), 40, delta=3.5)


@need(shutil.which("samtools"), "samtools")
@need(BCFTOOLS, "bcftools")
class GeneEditClips(ScratchTestCase):
    """Soft clips explained by an indel of other reads count for it; a clip
    nothing explains is <NON_REF> at its anchor."""
    scratch_prefix = "gene_edit_clips_"

    def test_clips_matched_to_indels(self):
        import random
        rng = random.Random(7)
        ref = "".join(rng.choice("ACGT") for _ in range(3000))
        fa = e2e_util.write_fasta(self.path("ref.fa"), [("c", ref)])
        reads = []

        def add(pos, cigar, seq, n):
            for _ in range(n):
                reads.append((pos, cigar, seq))
        ins = "ACGTA" if ref[1000] != "A" else "CCGTA"
        add(900, "100M5I45M", ref[900:1000] + ins + ref[1000:1045], 12)   # the insertion after 999
        add(900, "100M5S", ref[900:1000] + ins, 6)                         # seen as an end clip
        add(950, "150M", ref[950:1100], 10)
        add(1440, "60M4D90M", ref[1440:1500] + ref[1504:1594], 12)         # deletion of 1500..1503
        add(1504, "5S100M", ref[1495:1500] + ref[1504:1604], 6)           # start clip across it
        add(1400, "100M5S", ref[1400:1500] + ref[1504:1509], 6)           # end clip across it
        junk = "".join("G" if b != "G" else "T" for b in ref[1200:1205])
        add(1100, "100M5S", ref[1100:1200] + junk, 12)                     # nothing explains it
        add(1150, "150M", ref[1150:1300], 3)
        lines = ["@HD\tVN:1.6\tSO:unsorted", "@SQ\tSN:c\tLN:3000", "@RG\tID:t\tSM:T"]
        for i, (pos, cigar, seq) in enumerate(reads):
            lines.append("r%d\t0\tc\t%d\t60\t%s\t*\t0\t0\t%s\t%s\tRG:Z:t" % (i, pos + 1, cigar, seq, "I" * len(seq)))
        bam = e2e_util.sort_and_index(self.file("in.sam", "\n".join(lines) + "\n"), self.path("in.bam"), quiet=True)
        bed = self.file("t.bed", "c\t950\t1060\tI\nc\t1450\t1560\tD\nc\t1150\t1250\tN\n")
        out = self.path("o")
        rc, _, err = run(["-r", fa, "-i", bam, "--algo", "GeneEditEvaluator", "--treated_sample", "T",
                          "--target_list", bed, out])
        self.assertEqual(rc, 0, err)
        recs = {int(line.split("\t")[1]) - 1: line.split("\t") for line in vcf_body(out + ".vcf.gz")[1:]}
        ad = {k: v[9].split(":")[1] for k, v in recs.items()}
        self.assertEqual(recs[999][3:5], [ref[999], ref[999] + ins])
        self.assertEqual(ad[999], "10,18")
        self.assertEqual(recs[1499][3:5], [ref[1499:1504], ref[1499]])
        # the start-clipped reads begin after the deleted bases: outside the
        # span AD looks at, yet support of the deletion (24 below)
        self.assertEqual(ad[1499], "0,18")
        self.assertEqual(recs[1199][3:5], [ref[1199], "<NON_REF>"])
        self.assertEqual(ad[1199], "3,12")
        self.assertFalse(set(recs) - {999, 1499, 1199}, sorted(recs))
        # the engine's depth: each read once at the anchor
        muts = {r["Start"]: r for name in "ID" for r in table(out + "_%s_mutations.txt" % name)}
        self.assertEqual((muts["1000"]["total_reads_treatment"], muts["1000"]["edit_reads_treatment"]), ("28", "18"))
        self.assertEqual((muts["1500"]["total_reads_treatment"], muts["1500"]["edit_reads_treatment"]), ("24", "24"))
        nonref = table(out + "_N_non_ref.txt")
        self.assertEqual([(r["Start"], r["Alt"], r["edit_reads_treatment"]) for r in nonref], [("1200", "<NON_REF>", "12")])


def base_of(ref_text):
    return ref_text[0]


if __name__ == "__main__":
    unittest.main()
