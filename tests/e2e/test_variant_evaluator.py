"""VariantEvaluator end to end on a seeded fixture (eval_fixture.py): the
whole report equals the independent model's (eval_model.py), whatever the
thread count or shard size; every table's format line counts its columns and
rows; runs over split intervals add up to the whole; on the biallelic,
one-record-per-position subset the counts agree with bcftools stats, bcftools
isec and vcftools; the usage text and every option error."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

try:
    import pysam  # noqa: F401
    import eval_fixture
    import eval_model
    HAVE_PYSAM = True
except ImportError:
    HAVE_PYSAM = False

REF = os.path.join(TESTDATA, "ref.fa")
BCFTOOLS = shutil.which("bcftools")
VCFTOOLS = shutil.which("vcftools")
WHOLE = 20000 + 15000 + 13502


def run(args):
    return e2e_util.run(DRIVER, args, with_stdout=True)


def tables(report):
    """{module: (format line, header fields, [row fields])} in report order."""
    out = {}
    lines = report.split("\n")
    i = 1
    while i < len(lines) and lines[i].startswith("#:GATKTable:"):
        fmt, title, header = lines[i], lines[i + 1], lines[i + 2].split("\t")
        name = title.split(":")[2]
        rows = []
        i += 3
        while lines[i] != "":
            rows.append(lines[i].split("\t"))
            i += 1
        out[name] = (fmt, header, rows)
        i += 1
    return out


def value(report, module, stratum, column):
    _, header, rows = tables(report)[module]
    for r in rows:
        if tuple(r[1:5]) == stratum:
            return r[header.index(column)]
    return None


# Integer columns that are not sums over the genome.
NOT_SUMS = {"nSamples", "nSNPsPerSample", "nIndelsPerSample", "nSVsPerSample", "Length"}


@need(HAVE_PYSAM, "python3-pysam")
class VariantEvaluatorFixture(ScratchTestCase):
    scratch_prefix = "variant_evaluator_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vcf, cls.fai = eval_fixture.make(cls.tmp, REF)
        cls.tracks = ["--eval", cls.vcf["eval"], "--comp", cls.vcf["comp"], "--dbsnp", cls.vcf["dbsnp"],
                      "--known", "dbsnp", "--name", "sites", "--eval", cls.vcf["sites"]]
        cls.evals = [("eval", cls.vcf["eval"]), ("sites", cls.vcf["sites"])]
        cls.comps = [("comp", cls.vcf["comp"]), ("dbsnp", cls.vcf["dbsnp"])]

    def report(self, name, driver_args, tracks=None):
        out = self.path(name)
        rc, _, err = run(["-r", REF] + driver_args + ["--algo", "VariantEvaluator"] + (tracks or self.tracks) + [out])
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            return f.read()

    def test_model_reproduces_the_report_for_any_threads_and_shards(self):
        want = eval_model.evaluate(self.evals, self.comps, {"dbsnp"}, WHOLE)
        for name, args in [("t1", ["-t", "1"]), ("t8", ["-t", "8"]),
                           ("small", ["-t", "8", "--traverse_param", "1000/100"]),
                           ("tiny", ["-t", "3", "--traverse_param", "97/10"])]:
            with self.subTest(name):
                self.assertEqual(self.report(name + ".txt", args), want)

    def test_format_lines_count_columns_and_rows(self):
        report = self.report("fmt.txt", ["-t", "4"])
        self.assertTrue(report.startswith("#:GATKReport.v1.1:8\n"))
        self.assertTrue(report.endswith("\n\n"))
        t = tables(report)
        self.assertEqual(list(t), eval_model.MODULES)
        for name, (fmt, header, rows) in t.items():
            with self.subTest(name):
                parts = fmt.split(":")
                self.assertEqual(fmt[-2:], ":;")
                ncols, nrows = int(parts[2]), int(parts[3])
                self.assertEqual(ncols, len(header))
                self.assertEqual(len(parts) - 5, ncols)  # one format per column
                self.assertEqual(nrows, len(rows))
                self.assertTrue(rows)
                for r in rows:
                    self.assertEqual(len(r), ncols)
        self.assertEqual(len(t["IndelLengthHistogram"][2]) % 20, 0)

    def test_split_intervals_add_up(self):
        whole_iv = ["--interval", "chr1:1-20000", "--interval", "chr2:1-15000"]
        parts = [["--interval", "chr1:1-7000"], ["--interval", "chr1:7001-20000", "--interval", "chr2:1-15000"]]
        whole = self.report("whole_iv.txt", ["-t", "4"] + whole_iv)
        self.assertEqual(whole, eval_model.evaluate(self.evals, self.comps, {"dbsnp"}, 35000))
        split = [tables(self.report("part%d.txt" % i, ["-t", "4"] + p)) for i, p in enumerate(parts)]
        first = eval_model.evaluate(self.evals, self.comps, {"dbsnp"}, 7000, regions={"chr1": [(0, 7000)]})
        self.assertEqual(tables(first), split[0])
        for module, (_, header, rows) in tables(whole).items():
            for row in rows:
                key = tuple(row[:5]) + ((row[5],) if module == "IndelLengthHistogram" else ())
                for k, col in enumerate(header):
                    if k < 5 or col in NOT_SUMS or "." in row[k] or "e" in row[k]:
                        continue
                    total = 0
                    for t in split:
                        for r in t[module][2]:
                            if tuple(r[:5]) + ((r[5],) if module == "IndelLengthHistogram" else ()) == key:
                                total += int(r[k])
                    with self.subTest(module=module, stratum=key, column=col):
                        self.assertEqual(total, int(row[k]))

    def test_no_comp_track_is_refused(self):
        # every table is stratified by comp track: without one all eight would be empty
        out = self.path("nocomp.txt")
        rc, _, err = run(["-r", REF, "--algo", "VariantEvaluator", "--eval", self.vcf["eval"], out])
        self.assertEqual(rc, 1, err)
        self.assertIn("VariantEvaluator: no comparison track (--comp or --dbsnp)", err)
        self.assertFalse(os.path.exists(out))


def simple(rec):
    """Biallelic, upper-case, not symbolic: what bcftools and the evaluator type alike."""
    return (rec.alt_count == 1 and "," not in rec.alt_col and rec.alt not in (".", "*") and
            not rec.alt.startswith("<") and rec.raw_ref.isupper() and rec.alt.isupper() and rec.mask in (1, 2, 4))


@need(HAVE_PYSAM, "python3-pysam")
@need(BCFTOOLS, "bcftools")
@need(VCFTOOLS, "vcftools")
class VariantEvaluatorOracles(ScratchTestCase):
    """The biallelic, one-record-per-position subset of the eval fixture, at
    positions where comp holds nothing or one simple record of the same type
    (bcftools isec pairs records by position alone)."""
    scratch_prefix = "variant_evaluator_oracles_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.vcf, _ = eval_fixture.make(cls.tmp, REF)
        evals = eval_model.read_track(cls.vcf["eval"], 0)
        comps = eval_model.read_track(cls.vcf["comp"], 0)
        by_pos, comp_pos = {}, {}
        for r in evals:
            by_pos.setdefault((r.chrom, r.pos), []).append(r)
        for r in comps:
            comp_pos.setdefault((r.chrom, r.pos), []).append(r)
        keep = set()
        for key, rs in by_pos.items():
            if len(rs) != 1 or not simple(rs[0]) or rs[0].filtered():
                continue
            cs = comp_pos.get(key, [])
            if len(cs) > 1 or (cs and (not simple(cs[0]) or cs[0].mask != rs[0].mask)):
                continue
            keep.add(key)
        plain = os.path.join(cls.tmp, "subset.vcf")
        with gzip.open(cls.vcf["eval"], "rt") as f, open(plain, "w") as out:
            for line in f:
                if line.startswith("#"):
                    out.write(line)
                    continue
                c = line.split("\t", 2)
                if (c[0], int(c[1]) - 1) in keep:
                    out.write(line)
        pysam.tabix_index(plain, preset="vcf", force=True)
        cls.subset = plain + ".gz"
        cls.count = len(keep)
        cls.comp_pass = os.path.join(cls.tmp, "comp_pass.vcf.gz")
        e2e_util.run_tool(BCFTOOLS, "view", "-f", "PASS,.", "-Oz", "-o", cls.comp_pass, cls.vcf["comp"], check=True)
        e2e_util.run_tool(BCFTOOLS, "index", "-t", cls.comp_pass, check=True)
        out = os.path.join(cls.tmp, "report.txt")
        rc, _, err = run(["-r", REF, "-t", "4", "--algo", "VariantEvaluator", "--eval", cls.subset,
                          "--comp", cls.vcf["comp"], out])
        if rc != 0:
            raise AssertionError(err)
        with open(out) as f:
            cls.report = f.read()
        stats = e2e_util.run_tool(BCFTOOLS, "stats", "-s", "-", cls.subset, check=True).stdout.decode()
        cls.stats = [l.split("\t") for l in stats.splitlines() if not l.startswith("#")]

    def ours(self, module, column):
        return int(float(value(self.report, module, ("comp", "eval", "none", "all"), column)))

    def sn(self, key):
        return int(next(r[3] for r in self.stats if r[0] == "SN" and r[2] == key))

    def test_enough_rows(self):
        self.assertGreater(self.count, 200)
        self.assertEqual(self.ours("CompOverlap", "nEvalVariants"), self.count)

    def test_variant_classes_against_bcftools_stats(self):
        idd = [(int(r[2]), int(r[3])) for r in self.stats if r[0] == "IDD"]
        snps = e2e_util.run_tool(BCFTOOLS, "view", "-H", "-v", "snps", "-m2", "-M2", self.subset, check=True)
        cases = [("nSNPs", self.sn("number of SNPs:")),
                 ("nSNPs", len(snps.stdout.decode().splitlines())),
                 ("nMNPs", self.sn("number of MNPs:")),
                 ("nInsertions", sum(n for l, n in idd if l > 0)),
                 ("nDeletions", sum(n for l, n in idd if l < 0))]
        for column, want in cases:
            with self.subTest(column):
                self.assertEqual(self.ours("CountVariants", column), want)
        self.assertEqual(self.ours("CountVariants", "nInsertions") + self.ours("CountVariants", "nDeletions") +
                         self.ours("CountVariants", "nComplex"), self.sn("number of indels:"))

    def test_genotypes_against_bcftools_psc_and_psi(self):
        # bcftools counts SNP genotypes in PSC and indel genotypes in PSI,
        # MNP genotypes nowhere: judged on the subset without MNPs.
        nomnp = os.path.join(self.tmp, "nomnp.vcf.gz")
        e2e_util.run_tool(BCFTOOLS, "view", "-V", "mnps", "-Oz", "-o", nomnp, self.subset, check=True)
        e2e_util.run_tool(BCFTOOLS, "index", "-t", nomnp, check=True)
        out = self.path("nomnp.txt")
        rc, _, err = run(["-r", REF, "--algo", "VariantEvaluator", "--eval", nomnp, "--comp", self.comp_pass, out])
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            report = f.read()
        stats = e2e_util.run_tool(BCFTOOLS, "stats", "-s", "-", nomnp, check=True).stdout.decode()
        rows = [l.split("\t") for l in stats.splitlines()]
        psc = [r for r in rows if r[0] == "PSC"]
        psi = [r for r in rows if r[0] == "PSI"]
        self.assertEqual(len(psc), 3)
        total = lambda rs, *cols: sum(int(r[c]) for r in rs for c in cols)  # noqa: E731
        # Haploid calls (nHapRef, nHapAlt, SNPs and indels) are homozygous.
        cases = [("nHomRef", total(psc, 3, 11)), ("nHomVar", total(psc, 4, 12) + total(psi, 9, 10)),
                 ("nHets", total(psc, 5) + total(psi, 7, 8)), ("nNoCalls", total(psc, 13))]
        for column, want in cases:
            with self.subTest(column):
                got = value(report, "CountVariants", ("comp", "eval", "none", "all"), column)
                self.assertEqual(int(got), want)

    def test_every_sample_column_against_bcftools_psc(self):
        """A second sample (a copy of the calls, or no data at all) before or
        after the first, put there by bcftools view -s: every column is
        evaluated, in any order; the genotype counts are bcftools' over both
        samples and nSamples is 2."""
        nomnp = os.path.join(self.tmp, "nomnp2.vcf.gz")
        e2e_util.run_tool(BCFTOOLS, "view", "-V", "mnps", "-Oz", "-o", nomnp, self.subset, check=True)
        e2e_util.run_tool(BCFTOOLS, "index", "-t", nomnp, check=True)
        stratum = ("comp", "eval", "none", "all")
        for calls in (True, False):
            reports = []
            for before in (True, False):
                two = e2e_util.with_other_sample(nomnp, self.path("two_%d_%d.vcf.gz" % (calls, before)), "OTHER",
                                                 before, calls=calls)
                out = self.path("two_%d_%d.txt" % (calls, before))
                rc, _, err = run(["-r", REF, "--algo", "VariantEvaluator", "--eval", two, "--comp", self.comp_pass,
                                  out])
                self.assertEqual(rc, 0, err)
                with open(out) as f:
                    reports.append(f.read())
            with self.subTest(calls=calls):
                self.assertEqual(reports[0], reports[1])
                stats = e2e_util.run_tool(BCFTOOLS, "stats", "-s", "-", two, check=True).stdout.decode()
                psc = [r.split("\t") for r in stats.splitlines() if r.startswith("PSC\t")]
                psi = [r.split("\t") for r in stats.splitlines() if r.startswith("PSI\t")]
                self.assertEqual(len(psc), 2)
                total = lambda rs, *cols: sum(int(r[c]) for r in rs for c in cols)  # noqa: E731
                for column, want in (("nHomVar", total(psc, 4, 12) + total(psi, 9, 10)),
                                     ("nHets", total(psc, 5) + total(psi, 7, 8)), ("nNoCalls", total(psc, 13))):
                    self.assertEqual(int(value(reports[0], "CountVariants", stratum, column)), want, column)
                self.assertEqual(value(reports[0], "VariantSummary", stratum, "nSamples"), "2")

    def test_ti_tv_against_bcftools_and_vcftools(self):
        tstv = next(r for r in self.stats if r[0] == "TSTV")
        prefix = os.path.join(self.tmp, "vt")
        e2e_util.run_tool(VCFTOOLS, "--gzvcf", self.subset, "--TsTv-summary", "--out", prefix, check=True)
        with open(prefix + ".TsTv.summary") as f:
            vt = dict(l.split()[:2] for l in f if l.strip() and not l.startswith("MODEL"))
        self.assertEqual(self.ours("TiTvVariantEvaluator", "nTi"), int(tstv[2]))
        self.assertEqual(self.ours("TiTvVariantEvaluator", "nTv"), int(tstv[3]))
        self.assertEqual(self.ours("TiTvVariantEvaluator", "nTi"), int(vt["Ts"]))
        self.assertEqual(self.ours("TiTvVariantEvaluator", "nTv"), int(vt["Tv"]))

    def isec(self, mode):
        p = e2e_util.run_tool(BCFTOOLS, "isec", "-c", mode, "-n=2", "-w1", self.subset, self.comp_pass, check=True)
        return len([l for l in p.stdout.decode().splitlines() if not l.startswith("#")])

    def test_comp_overlap_against_bcftools_isec(self):
        self.assertEqual(self.ours("CompOverlap", "nVariantsAtComp"), self.isec("all"))
        self.assertEqual(self.ours("CompOverlap", "nConcordant"), self.isec("none"))
        self.assertGreater(self.isec("all"), self.isec("none"))

    def test_indel_histogram_against_bcftools_idd(self):
        idd = dict((int(r[2]), int(r[3])) for r in self.stats if r[0] == "IDD")
        total = sum(n for l, n in idd.items() if abs(l) <= 10)
        _, header, rows = tables(self.report)["IndelLengthHistogram"]
        got = dict((int(r[5]), r[6]) for r in rows if tuple(r[1:5]) == ("comp", "eval", "none", "all"))
        self.assertEqual(sorted(got), list(range(-10, 0)) + list(range(1, 11)))
        for length in got:
            with self.subTest(length=length):
                self.assertEqual(got[length], "%.2f" % (idd.get(length, 0) / float(total)))


class VariantEvaluatorCommandLine(ScratchTestCase):
    scratch_prefix = "variant_evaluator_cli_"

    def test_usage_and_hidden_name(self):
        rc, out, err = run(["--help", "algo", "VariantEvaluator"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for VariantEvaluator:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo VariantEvaluator [algo_options] --eval eval.vcf[.gz] "
                      "--comp truth.vcf[.gz] report.txt\n\n"
                      "Every sample column of an eval file is evaluated: the per-sample counts\n"
                      "are over all its samples, no-calls included. A record with no allele\n"
                      "(ALT '.', or only the any-other allele as in a gVCF's reference blocks)\n"
                      "is no site of any table, in eval and comp files alike.\n\n"
                      "Options for VariantEvaluator:\n", err)
        for option in ("--dbsnp", "--known", "--comp", "--eval", "--name"):
            self.assertIn(option, err)
        rc, out, err = run(["--help", "algo"])
        self.assertNotIn("VariantEvaluator", out + err)

    def test_errors(self):
        vcf = e2e_util.write_file(self.path("e.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchr1\t5\t.\tA\tG\t5\tPASS\t.\n")
        foreign = e2e_util.write_file(self.path("f.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=20>\n"
                                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrZ\t5\t.\tA\tG\t5\tPASS\t.\n")
        for f in (vcf, foreign):
            subprocess.run(["bgzip", "-f", f], check=True)
            subprocess.run(["tabix", "-f", "-p", "vcf", f + ".gz"], check=True)
        e, z = vcf + ".gz", foreign + ".gz"
        algo = ["--algo", "VariantEvaluator"]
        out = self.path("r.txt")
        cases = [
            (["-r", REF] + algo + ["--eval", e], "VariantEvaluator: missing output file\n"),
            (["-r", REF] + algo + ["--eval", e, "a", "b"], "VariantEvaluator: extra argument after output\n"),
            (["-r", REF] + algo + ["--eval", e, "--bogus", "1", out], "VariantEvaluator: unknown option\n"),
            (["-r", REF] + algo + ["--comp", e, out], "VariantEvaluator: no evaluation track\n"),
            (["-r", REF] + algo + ["--eval", e, out], "VariantEvaluator: no comparison track (--comp or --dbsnp)\n"),
            (algo + ["--eval", e, out], "VariantEvaluator: Missing reference"),
            (["-r", REF] + algo + ["--eval", z, out],
             "VariantEvaluator: Contigs in vcf %s are not compatible with reference" % z),
            (["-r", REF] + algo + ["--eval", e, "--comp", z, out],
             "VariantEvaluator: Contigs in vcf %s are not compatible with reference" % z),
            (["-r", REF] + algo + ["--eval", self.path("none.vcf.gz"), out], self.path("none.vcf.gz")),
            (["-r", REF] + algo + ["--eval", e, "--comp", e, self.path("no/dir/r.txt")],
             "VariantEvaluator: failed to open output file %s: No such file or directory" % self.path("no/dir/r.txt")),
            (["-r", REF] + algo + ["--eval", e, "--comp", e, "/dev/full"],
             "VariantEvaluator: Failed to close file /dev/full: No space left on device\n"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args[-3:])):
                rc, _, err = run(args)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
        # --known names a comp track, not a file; a name without a track is
        # refused (every call would silently come out "novel") and leaves no report.
        for known in (["--known", "dbsnp", "--known", "x"], ["--known", e]):
            with self.subTest(known=known):
                rc, _, err = run(["-r", REF] + algo + ["--eval", e, "--dbsnp", e] + known + [out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("VariantEvaluator: --known %s names no --comp or --dbsnp track" % known[-1], err)
                self.assertFalse(os.path.exists(out))
        rc, _, err = run(["-r", REF] + algo + ["--eval", e, "--dbsnp", e, "--known", "dbsnp", out])
        self.assertEqual(rc, 0, err)
        with open(out) as f:
            report = f.read()
        self.assertEqual(value(report, "CompOverlap", ("dbsnp", "eval", "none", "known"), "nConcordant"), "1")


if __name__ == "__main__":
    unittest.main()
