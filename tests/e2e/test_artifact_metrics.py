"""SequenceArtifactMetricsAlgo end to end: the six tables against Picard's
CollectSequencingArtifactMetrics and ConvertSequencingArtifactToOxoG over
option sets (contexts 0 to 2, quality and insert-size limits, the four
switches, dbSNP) on a fixture with duplicates, QC failures, unpaired and
secondary reads, N bases and two libraries; the same bytes for any thread
count and shard size; hand-counted edge fixtures; the option errors."""
import os
import shutil
import subprocess
import unittest

from e2e_util import (DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, picard,
                      reference_with_dict, run, sort_and_index, write_fasta)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
PICARD = shutil.which("PicardCommandLine")
ALGO = "SequenceArtifactMetricsAlgo"
SUFFIXES = ["pre_adapter_detail_metrics", "pre_adapter_summary_metrics", "bait_bias_detail_metrics",
            "bait_bias_summary_metrics", "error_summary_metrics", "oxog_metrics"]
# Columns that name a row or hold text; every other column is a number.
TEXT = {"SAMPLE_ALIAS", "LIBRARY", "REF_BASE", "ALT_BASE", "CONTEXT", "SUBSTITUTION", "WORST_CXT", "WORST_PRE_CXT",
        "WORST_POST_CXT", "ARTIFACT_NAME"}
RATE_SUFFIX = ("_RATE",)
# The OxoG table's rates and scores are the detail cells' own, not the
# converter's formulas; they are checked against the detail tables.
OXOG_OWN = {"OXIDATION_ERROR_RATE", "OXIDATION_Q", "C_REF_OXO_ERROR_RATE", "C_REF_OXO_Q", "G_REF_OXO_ERROR_RATE",
            "G_REF_OXO_Q"}


def table(path):
    """(column names, rows as lists) of a metrics file: comments and empty
    lines skipped, first line the title."""
    with open(path) as fh:
        lines = [l.rstrip("\n") for l in fh if l.strip() and not l.startswith("#")]
    return lines[0].split("\t"), [l.split("\t") for l in lines[1:]]


def read_ref(path):
    with open(path) as fh:
        return "".join(l.strip() for l in fh if not l.startswith(">"))


def make_fixture(tmp):
    """sample.bam with duplicates, QC failures, low MAPQ, unpaired and
    secondary reads, N bases and a second library (read group rg2)."""
    sam = subprocess.run([SAMTOOLS, "view", "-h", BAM], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout.splitlines()
    out = []
    i = 0
    for line in sam:
        if line.startswith("@"):
            out.append(line)
            if line.startswith("@RG"):
                out.append("@RG\tID:rg2\tSM:SAMPLE2\tLB:lib2\tPL:ILLUMINA")
            continue
        f = line.split("\t")
        i += 1
        flag = int(f[1])
        if flag & 0x4:
            out.append(line)
            continue
        if i % 17 == 0:
            flag |= 0x400
        if i % 23 == 0:
            flag |= 0x200
        if i % 29 == 0:
            f[4] = "20"
        if i % 31 == 0:
            flag &= ~(0x1 | 0x2 | 0x8 | 0x20 | 0x40 | 0x80)
            f[6], f[7], f[8] = "*", "0", "0"
        if i % 37 == 0:
            flag |= 0x100
        if i % 3 == 0:
            f = [x if not x.startswith("RG:Z:") else "RG:Z:rg2" for x in f]
        if i % 5 == 0 and len(f[9]) > 30:
            f[9] = f[9][:20] + "N" + f[9][21:]
        f[1] = str(flag)
        out.append("\t".join(f))
    path = os.path.join(tmp, "fixture.sam")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")
    return sort_and_index(path, os.path.join(tmp, "fixture.bam"))


@need(DRIVER, "the driver binary")
@need(SAMTOOLS, "samtools")
class ArtifactRunTest(ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bam = make_fixture(cls.tmp)
        vcf = os.path.join(TESTDATA, "truth.vcf")
        cls.dbsnp = os.path.join(cls.tmp, "dbsnp.vcf.gz")
        with open(cls.dbsnp, "wb") as fh:
            fh.write(subprocess.run(["bgzip", "-c", vcf], stdout=subprocess.PIPE, check=True).stdout)
        subprocess.run(["tabix", "-f", "-p", "vcf", cls.dbsnp], check=True)

    def ours(self, prefix, opts=(), driver=("-t", "3"), bam=None, ref=REF, expect_rc=0):
        rc, err = run(DRIVER, list(driver) + ["-r", ref, "-i", bam or self.bam, "--algo", ALGO] + list(opts) +
                      [prefix])
        self.assertEqual(rc, expect_rc, err)
        return err

    def bodies(self, prefix):
        out = []
        for s in SUFFIXES:
            with open(prefix + "." + s) as fh:
                head, body = fh.read().split("\n", 1)
            self.assertTrue(head.startswith("#QuorvaneCommandLine: "), head)
            out.append(body)
        return out

    # ------------------------------------------------------------ Picard

    def compare(self, name, ours, theirs, skip=()):
        ocols, orows = table(ours)
        tcols, trows = table(theirs)
        self.assertEqual(ocols, tcols, name)
        keys = [i for i, c in enumerate(ocols) if c in TEXT]
        if "LIBRARY" in ocols:
            # Picard's library order is its own; rows are matched by their names.
            by_key = {tuple(r[i] for i in keys): r for r in trows}
            pairs = [(r, by_key.get(tuple(r[i] for i in keys))) for r in orows]
        else:
            # The error summary: one block of six rows per library, Picard's
            # one block over all libraries.
            summed = {}
            for r in orows:
                e = summed.setdefault(r[2], r[:3] + [0, 0])
                e[3] += int(r[3])
                e[4] += int(r[4])
            orows = [e[:3] + [str(e[3]), str(e[4]), "%.6f" % (e[4] / (e[3] + e[4]) if e[3] + e[4] else 0)]
                     for e in summed.values()]
            pairs = list(zip(sorted(orows), sorted(trows)))
        self.assertEqual(len(pairs), len(trows), name)
        for o, t in pairs:
            self.assertIsNotNone(t, "%s: %s has no Picard row" % (name, o))
            for i, col in enumerate(ocols):
                if col in skip:
                    continue
                if col == "TOTAL_SITES":
                    self.assertEqual(o[i], "0")
                elif col in TEXT:
                    self.assertEqual(o[i], t[i], "%s %s %s" % (name, col, o))
                elif col.endswith(RATE_SUFFIX):
                    self.assertAlmostEqual(float(o[i]), float(t[i]), delta=1.01e-6, msg="%s %s %s" % (name, col, o))
                else:
                    self.assertEqual(float(o[i]), float(t[i]), "%s %s %s" % (name, col, o))

    def check_oxog_rates(self, prefix):
        """The OxoG rates and scores are those of the detail cells: the G>T
        cell of the reverse-complement context (pre-adapter and bait-bias)
        and the C>A cell of the context (bait-bias)."""
        def by_library(suffix):
            cols, rows = table(prefix + "." + suffix)
            return {(r[1], r[2], r[3], r[4]): dict(zip(cols, r)) for r in rows}
        pre = by_library("pre_adapter_detail_metrics")
        bb = by_library("bait_bias_detail_metrics")
        comp = str.maketrans("ACGT", "TGCA")
        cols, rows = table(prefix + ".oxog_metrics")
        self.assertTrue(rows)
        for r in rows:
            o = dict(zip(cols, r))
            lib, cx = o["LIBRARY"], o["CONTEXT"]
            g = cx.translate(comp)[::-1]
            self.assertEqual((o["OXIDATION_ERROR_RATE"], o["OXIDATION_Q"]),
                             (pre[lib, "G", "T", g]["ERROR_RATE"], pre[lib, "G", "T", g]["QSCORE"]))
            self.assertEqual((o["G_REF_OXO_ERROR_RATE"], o["G_REF_OXO_Q"]),
                             (bb[lib, "G", "T", g]["ERROR_RATE"], bb[lib, "G", "T", g]["QSCORE"]))
            self.assertEqual((o["C_REF_OXO_ERROR_RATE"], o["C_REF_OXO_Q"]),
                             (bb[lib, "C", "A", cx]["ERROR_RATE"], bb[lib, "C", "A", cx]["QSCORE"]))

    @need(PICARD, "Picard (PicardCommandLine)")
    def test_against_picard(self):
        ref = reference_with_dict(self.tmp, REF)
        cases = [
            ("defaults", [], []),
            ("context0", ["--context_size", "0", "--min_base_qual", "30", "--min_map_qual", "0"],
             ["CONTEXT_SIZE=0", "MINIMUM_QUALITY_SCORE=30", "MINIMUM_MAPPING_QUALITY=0"]),
            ("context2", ["--context_size", "2", "--include_duplicates", "true", "--include_non_pf_reads", "true"],
             ["CONTEXT_SIZE=2", "INCLUDE_DUPLICATES=true", "INCLUDE_NON_PF_READS=true"]),
            ("unpaired", ["--include_unpaired", "true", "--tandem_reads", "true", "--min_base_qual", "0"],
             ["INCLUDE_UNPAIRED=true", "TANDEM_READS=true", "MINIMUM_QUALITY_SCORE=0"]),
            ("inserts", ["--min_insert_size", "300", "--max_insert_size", "450"],
             ["MINIMUM_INSERT_SIZE=300", "MAXIMUM_INSERT_SIZE=450"]),
            ("dbsnp", ["--dbsnp", self.dbsnp], ["DB_SNP=" + os.path.join(TESTDATA, "truth.vcf")]),
        ]
        counted = {}
        for name, ours_opts, picard_opts in cases:
            with self.subTest(case=name):
                prefix = self.path(name)
                self.ours(prefix, ours_opts)
                theirs = self.path(name + ".picard")
                p = picard("CollectSequencingArtifactMetrics", "I=" + self.bam, "O=" + theirs, "R=" + ref,
                           "VALIDATION_STRINGENCY=SILENT", *picard_opts)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
                p = picard("ConvertSequencingArtifactToOxoG", "INPUT_BASE=" + theirs,
                           "OUTPUT_BASE=" + theirs, "R=" + ref)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace")[-2000:])
                for s in SUFFIXES:
                    self.compare(name + " " + s, prefix + "." + s, theirs + "." + s,
                                 OXOG_OWN if s == "oxog_metrics" else ())
                self.check_oxog_rates(prefix)
                _, rows = table(prefix + ".error_summary_metrics")
                counted[name] = sum(int(r[3]) + int(r[4]) for r in rows)
                _, rows = table(prefix + ".pre_adapter_detail_metrics")
                self.assertEqual(len(rows), 2 * 12 * 16 ** (int(ours_opts[1]) if "context" in name else 1))
                self.assertEqual({r[0] for r in rows}, {"SAMPLE,SAMPLE2"})
                self.assertEqual([r[1] for r in rows[::len(rows) // 2]], ["lib1", "lib2"])
        # The filters bite: dbSNP sites and a narrow insert range count less.
        self.assertLess(counted["dbsnp"], counted["defaults"])
        self.assertLess(counted["inserts"], counted["defaults"])
        self.assertGreater(counted["context2"], counted["defaults"])

    # ------------------------------------------------------- determinism

    def test_same_bytes_any_threads_and_shards(self):
        cut = self.file("cut.bed", "".join("chr1\t%d\t%d\n" % (s, min(s + 97, 20000)) for s in range(0, 20000, 97)) +
                        "chr2\t0\t800\nchr2\t800\t15000\nchr3\t0\t13502\n")
        runs = [["-t", "1"], ["-t", "8"], ["-t", "8", "--traverse_param", "997/101"],
                ["-t", "3", "--traverse_param", "150/50", "--interval", cut]]
        for opts in (["--dbsnp", self.dbsnp], ["--context_size", "2"]):
            with self.subTest(opts=opts):
                bodies = []
                for i, driver in enumerate(runs):
                    prefix = self.path("same%d" % i)
                    self.ours(prefix, opts, driver=driver)
                    bodies.append(self.bodies(prefix))
                for i in range(1, len(bodies)):
                    self.assertEqual(bodies[i], bodies[0], runs[i])

    # ---------------------------------------------------- edge fixtures

    def edge_bam(self, name, reads):
        """Reads of library L on contig c (ACA repeated, an N at 0-based 40);
        each read is (name, flag, 0-based pos, seq, tlen)."""
        lines = ["@HD\tVN:1.6\tSO:coordinate", "@SQ\tSN:c\tLN:60", "@RG\tID:g\tSM:S\tLB:L"]
        for qname, flag, pos, seq, tlen in reads:
            mate = ("=", str(pos + 1)) if flag & 1 else ("*", "0")
            fields = [qname, str(flag), "c", str(pos + 1), "60", "%dM" % len(seq), mate[0], mate[1], str(tlen), seq,
                      "I" * len(seq), "RG:Z:g"]
            lines.append("\t".join(fields))
        sam = self.file(name + ".sam", "\n".join(lines) + "\n")
        return sort_and_index(sam, self.path(name + ".bam"), quiet=True)

    def edge_ref(self):
        ref = self.path("edge.fa")
        if not os.path.exists(ref):
            seq = ("ACA" * 20)[:60]
            write_fasta(ref, [("c", seq[:40] + "N" + seq[41:])])
            subprocess.run([SAMTOOLS, "faidx", ref], check=True)
        return ref

    def cells(self, prefix, suffix="pre_adapter_detail_metrics"):
        cols, rows = table(prefix + "." + suffix)
        return {(r[2], r[3], r[4]): dict(zip(cols, r)) for r in rows}

    def test_edge_counts(self):
        ref = self.edge_ref()
        # Position 1 (C between A and A) read as C by a first read forward
        # and as T by a second read reverse; both pairs of insert size 100.
        bam = self.edge_bam("e1", [("p", 0x1 | 0x40, 0, "ACA", 100), ("q", 0x1 | 0x80 | 0x10, 1, "T", -100)])
        prefix = self.path("e1")
        self.ours(prefix, ["--context_size", "1"], bam=bam, ref=ref)
        pre = self.cells(prefix)
        bb = self.cells(prefix, "bait_bias_detail_metrics")
        # The C of ACA, once as reference and once as T.
        self.assertEqual([pre[("C", a, "ACA")]["PRO_REF_BASES"] for a in "AGT"], ["1", "1", "1"])
        self.assertEqual(pre[("C", "T", "ACA")]["PRO_ALT_BASES"], "1")
        self.assertEqual(bb[("C", "T", "ACA")]["FWD_CXT_ALT_BASES"], "1")
        self.assertEqual([pre[("G", a, "TGT")]["CON_REF_BASES"] for a in "ACT"], ["1", "1", "1"])
        self.assertEqual(pre[("G", "A", "TGT")]["CON_ALT_BASES"], "1")
        self.assertEqual(bb[("G", "A", "TGT")]["REV_CXT_ALT_BASES"], "1")
        # The first base of the contig has no left context: not counted.
        self.assertEqual(sum(int(r["PRO_REF_BASES"]) + int(r["CON_REF_BASES"]) for k, r in pre.items()
                             if k[0] == "A"), 3)
        # The rate is (1 - 0) / 2, the score 3.
        self.assertEqual(pre[("C", "T", "ACA")]["ERROR_RATE"], "0.500000")
        self.assertEqual(pre[("C", "T", "ACA")]["QSCORE"], "3")

    def test_edge_filters(self):
        ref = self.edge_ref()
        seq = read_ref(ref)
        reads = [
            ("short", 0x1 | 0x40, 4, seq[4:9], 50),      # insert size below 60
            ("unpaired", 0, 10, seq[10:15], 0),          # insert size 0
            ("nearN", 0x1 | 0x40, 36, seq[36:41], 100),  # N at 40: 39 and 40 never count
            ("good", 0x1 | 0x40, 20, seq[20:25], 100),
        ]
        bam = self.edge_bam("e2", reads)
        cases = [
            ([], 5 + 3),
            (["--include_unpaired", "true"], 5 + 5 + 3 + 5),
            (["--min_insert_size", "0", "--max_insert_size", "60"], 5 + 5),
            (["--min_insert_size", "0", "--max_insert_size", "0"], 5 + 5 + 3 + 5),
        ]
        for n, (opts, bases) in enumerate(cases):
            with self.subTest(opts=opts):
                prefix = self.path("e2_%d" % n)
                self.ours(prefix, opts, bam=bam, ref=ref)
                bb = self.cells(prefix, "bait_bias_detail_metrics").values()
                # Every base agrees with the reference: 3 forward cells each.
                self.assertEqual(sum(int(r["FWD_CXT_REF_BASES"]) for r in bb), 3 * bases)
                self.assertEqual(sum(int(r["REV_CXT_REF_BASES"]) for r in bb), 3 * bases)
                self.assertEqual(sum(int(r["FWD_CXT_ALT_BASES"]) for r in bb), 0)

    def test_dbsnp_marks_positions(self):
        ref = self.edge_ref()
        seq = read_ref(ref)
        bam = self.edge_bam("e5", [("good", 0x1 | 0x40, 1, seq[1:31], 100)])
        # A SNP at 0-based 5 and a deletion anchored at 10 (10 and 11
        # excluded), a symbolic record with END reaching past the contig.
        vcf = self.file("k.vcf", "##fileformat=VCFv4.2\n##contig=<ID=c,length=60>\n"
                        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                        "c\t6\t.\t%s\tT\t.\t.\t.\nc\t11\t.\t%s\t%s\t.\t.\t.\n"
                        "c\t26\t.\t%s\t<DEL>\t.\t.\tEND=5000\n" % (seq[5], seq[10:12], seq[10], seq[25]))
        subprocess.run(["bgzip", "-f", vcf], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", vcf + ".gz"], check=True)
        for driver in (["-t", "1"], ["-t", "3", "--traverse_param", "7/3"]):
            with self.subTest(driver=driver):
                prefix = self.path("e5")
                self.ours(prefix, ["--dbsnp", vcf + ".gz"], bam=bam, ref=ref, driver=driver)
                bb = self.cells(prefix, "bait_bias_detail_metrics").values()
                # 1..30 counted, minus 5, 10, 11 and 25..30.
                self.assertEqual(sum(int(r["FWD_CXT_REF_BASES"]) for r in bb), 3 * (30 - 3 - 6))

    def test_empty_library(self):
        ref = self.edge_ref()
        # A library with no counted base: rates 0, scores 100, the first contexts worst.
        bam = self.edge_bam("e4", [("p", 0x400, 0, "ACA", 0)])
        prefix = self.path("e4")
        self.ours(prefix, ["--context_size", "0"], bam=bam, ref=ref)
        cols, rows = table(prefix + ".pre_adapter_summary_metrics")
        self.assertEqual(len(rows), 12)
        for r in rows:
            self.assertEqual(r[4:11], ["100", r[2], "100", r[2], "100", r[2], "100"])
        cols, rows = table(prefix + ".oxog_metrics")
        self.assertEqual([r[2] for r in rows], ["C"])
        cols, rows = table(prefix + ".error_summary_metrics")
        self.assertEqual([r[2] for r in rows], ["A>C", "A>G", "A>T", "C>A", "C>G", "C>T"])
        self.assertEqual({r[5] for r in rows}, {"0.000000"})

    # ------------------------------------------------------------ errors

    def test_refused(self):
        pre = self.path("bad")
        other = self.file("other.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=100>\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrX\t5\t.\tA\tC\t.\t.\t.\n")
        subprocess.run(["bgzip", "-f", other], check=True)
        subprocess.run(["tabix", "-f", "-p", "vcf", other + ".gz"], check=True)
        other += ".gz"
        cases = [
            (["--context_size", "-1", pre], ALGO + ": --context_size value -1 is not in [0, 4]"),
            (["--context_size", "5", pre], ALGO + ": --context_size value 5 is not in [0, 4]"),
            (["--include_unpaired", "yes", pre], ALGO + ": --include_unpaired value yes is not one of true, false"),
            (["--tandem_reads", "1", pre], ALGO + ": --tandem_reads value 1 is not one of true, false"),
            (["--min_base_qual", "2O", pre], ALGO + ": Invalid min_base_qual value 2O."),
            (["--bogus", "1", pre], ALGO + ": invalid option ?"),
            ([], ALGO + ": missing output file"),
            ([pre, pre + "2"], ALGO + ": extra argument after output"),
            (["--dbsnp", other, pre], ALGO + ": Contigs in vcf " + other + " are not compatible with reference"),
            ([self.path("nodir/x")], "cannot open file " + self.path("nodir/x") + ", No such file or directory"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, ["-r", REF, "-i", self.bam, "--algo", ALGO] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(pre + ".oxog_metrics"))
        rc, err = run(DRIVER, ["-i", self.bam, "--algo", ALGO, pre])
        self.assertNotEqual(rc, 0)
        self.assertIn(ALGO + ": Missing reference", err)
        rc, err = run(DRIVER, ["-r", REF, "--algo", ALGO, pre])
        self.assertNotEqual(rc, 0)
        self.assertIn(ALGO + ": Missing bam input", err)

    def test_help(self):
        rc, err = run(DRIVER, ["--help", "algo", ALGO])
        self.assertEqual(rc, 0)
        self.assertIn("--algo %s  artifact_metrics" % ALGO, err)
        self.assertIn("--context_size", err)


if __name__ == "__main__":
    unittest.main()
