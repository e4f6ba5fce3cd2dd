"""ContaminationAssessment end to end.

- The contamination ladder (somatic_fixture.py OUTDIR ladder): at 0, 2, 5
  and 10 % planted contamination the reported percentage lies within
  max(0.5, 0.15 x planted) points of it, inside its 95 % interval, and it
  rises with it; --type SAMPLE and READGROUP give one row per sample or read
  group.
- The base report's A, C, G and T counts equal `samtools mpileup -B -x -q20
  -Q20` at its sites, in genome order.
- numpy recomputes, from the base report of a hand-made BAM of constant base
  quality, the grid likelihoods, the posterior (base 10 on natural-log sums)
  and the estimate with its interval.
- Exit statuses 1 to 4 with their warnings; option and input errors."""
import gzip
import math
import os
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need

import somatic_fixture

TOOLS = all((SAMTOOLS, e2e_util.BCFTOOLS, e2e_util.BGZIP, e2e_util.TABIX)) and all(
    subprocess.run(["which", t], stdout=subprocess.DEVNULL).returncode == 0 for t in ("bwa", "art_illumina"))
try:
    import numpy
except ImportError:
    numpy = None
ALGO = "ContaminationAssessment"
HEADER = ("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
          "confidence_interval_95_low\tconfidence_interval_95_high\tsites")


def read(path):
    with open(path) as f:
        return f.read()


def rows(path):
    lines = read(path).splitlines()
    assert lines[0] == HEADER, lines[:1]
    out = {}
    for line in lines[1:]:
        f = line.split("\t")
        out[f[0]] = dict(population=f[1], fit=f[2], contamination=float(f[3]), width=float(f[4]), low=float(f[5]),
                         high=float(f[6]), sites=int(f[7]))
    return out


@need(TOOLS, "samtools, bcftools, bgzip, tabix, bwa and art_illumina")
class Ladder(ScratchTestCase):
    scratch_prefix = "contest_ladder_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = somatic_fixture.shared_ladder()
        cls.ladder = somatic_fixture.read_ladder(cls.fx)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.pop = os.path.join(cls.fx, "pop.vcf.gz")
        cls.gt = os.path.join(cls.fx, "gt.vcf.gz")

    def run_algo(self, bam, out, *extra, threads=4):
        return e2e_util.run(DRIVER, ["-t", str(threads), "-r", self.ref, "-i", bam, "--algo", ALGO, "--pop_vcf",
                                     self.pop, "--genotype_vcf", self.gt] + list(extra) + [out])

    def test_estimates_track_the_planted_fraction(self):
        estimates = []
        for planted, bam in self.ladder:
            with self.subTest(planted=planted):
                out = os.path.join(self.tmp, "c_%g.txt" % planted)
                rc, err = self.run_algo(bam, out)
                self.assertEqual(rc, 0, err)
                r = rows(out)
                self.assertEqual(list(r), ["META"])
                row = r["META"]
                pct = planted * 100
                self.assertLessEqual(abs(row["contamination"] - pct), max(0.5, 0.15 * pct), row)
                self.assertLessEqual(row["low"], row["contamination"], row)
                self.assertLessEqual(row["contamination"], row["high"], row)
                self.assertAlmostEqual(row["width"], row["high"] - row["low"], places=2)
                self.assertEqual((row["population"], row["fit"]), ("CEU", "n/a"))
                self.assertGreater(row["sites"], 30)
                estimates.append(row["contamination"])
        self.assertEqual(estimates, sorted(estimates))
        self.assertLess(estimates[0], estimates[-1])

    def test_one_row_per_sample_or_read_group(self):
        planted, _ = self.ladder[-1]
        bam = os.path.join(self.fx, "tumor_%d_rg.bam" % round(planted * 100))
        for kind, names in (("SAMPLE", ["TUMOR"]), ("READGROUP", ["rgA", "rgB"])):
            with self.subTest(type=kind):
                out = os.path.join(self.tmp, "type_%s.txt" % kind)
                rc, err = self.run_algo(bam, out, "--type", kind)
                self.assertEqual(rc, 0, err)
                r = rows(out)
                self.assertEqual(sorted(r), names)
                for name in names:
                    self.assertLessEqual(abs(r[name]["contamination"] - 10), 2.5, r[name])

    def test_base_report_counts_equal_mpileup_and_threads_agree(self):
        planted, bam = self.ladder[2]
        outs = []
        for threads in (1, 4):
            out = os.path.join(self.tmp, "br_%d.txt" % threads)
            report = os.path.join(self.tmp, "br_%d.tsv" % threads)
            rc, err = self.run_algo(bam, out, "--base_report", report, threads=threads)
            self.assertEqual(rc, 0, err)
            outs.append((read(out), read(report)))
        self.assertEqual(outs[0], outs[1])
        lines = outs[0][1].splitlines()
        self.assertEqual(lines[0].split("\t")[:4], ["lane", "chrom", "position", "rs_id"])
        sites = [(f[1], int(f[2])) for f in (line.split("\t") for line in lines[1:])]
        order = {c: i for i, c in enumerate(e2e_util.read_fasta(self.ref))}
        self.assertEqual(sites, sorted(sites, key=lambda s: (order[s[0]], s[1])))
        bed = e2e_util.write_file(os.path.join(self.tmp, "sites.bed"),
                                  "".join("%s\t%d\t%d\n" % (c, p - 1, p) for c, p in sites))
        p = e2e_util.run_tool(SAMTOOLS, "mpileup", "-B", "-x", "-q20", "-Q20", "-d", "0", "-f", self.ref, "-l", bed,
                              bam, check=True)
        oracle = {}
        for line in p.stdout.decode().splitlines():
            c, pos, ref, _, bases = line.split("\t")[:5]
            counts = dict.fromkeys("ACGT", 0)
            for b in e2e_util.mpileup_calls(bases, ref):
                if b in counts:
                    counts[b] += 1
            oracle[(c, int(pos))] = [counts[b] for b in "ACGT"]
        for line in lines[1:]:
            f = line.split("\t")
            self.assertEqual([int(x) for x in f[11:15]], oracle.get((f[1], int(f[2])), [0, 0, 0, 0]), line)
            counts = dict(zip("ACGT", (int(x) for x in f[11:15])))
            self.assertEqual((int(f[9]), int(f[10])), (counts[f[5]], counts[f[6]]), line)


@need(SAMTOOLS and e2e_util.BGZIP and e2e_util.TABIX and numpy is not None, "samtools, bgzip, tabix and numpy")
class HandMade(ScratchTestCase):
    scratch_prefix = "contest_sam_"
    QUAL = 30

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import random
        rng = random.Random(97)
        cls.seq = "".join(rng.choice("ACGT") for _ in range(3000))
        cls.ref = e2e_util.write_fasta(os.path.join(cls.tmp, "ref.fa"), [("c1", cls.seq)])
        cls.sites = list(range(300, 2700, 150))
        cls.minor = {p: "ACGT".replace(cls.seq[p - 1], "")[p % 3] for p in cls.sites}
        cls.maf = {p: 0.05 + 0.01 * (i % 10) for i, p in enumerate(cls.sites)}
        pop = ["##fileformat=VCFv4.2", '##INFO=<ID=CEU,Number=1,Type=String,Description="AF">',
               "##contig=<ID=c1,length=3000>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"]
        gt = ["##fileformat=VCFv4.2", '##FORMAT=<ID=GT,Number=1,Type=String,Description="GT">',
              "##contig=<ID=c1,length=3000>", "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS"]
        for p in cls.sites:
            r, a = cls.seq[p - 1], cls.minor[p]
            pop.append("c1\t%d\t.\t%s\t%s\t.\tPASS\tCEU={%s=%g,%s=%g}" % (p, r, a, r, 1 - cls.maf[p], a, cls.maf[p]))
            gt.append("c1\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t1/1" % (p, r, a))
        cls.pop = e2e_util.indexed_vcf(os.path.join(cls.tmp, "pop.vcf"), "\n".join(pop) + "\n")
        cls.gt_text = "\n".join(gt) + "\n"
        cls.gt = e2e_util.indexed_vcf(os.path.join(cls.tmp, "gt.vcf"), cls.gt_text)
        # 30 reads over each site: mostly the minor (genotype) base, a few of
        # the major, one of another base.
        reads = []
        for i, p in enumerate(cls.sites):
            for k in range(30):
                start = p - 40 + k
                bases = list(cls.seq[start - 1:start - 1 + 80])
                off = p - start
                if k < 1 + i % 4:
                    pass  # the reference (major) base
                elif k == 29:
                    bases[off] = [b for b in "ACGT" if b not in (cls.seq[p - 1], cls.minor[p])][0]
                else:
                    bases[off] = cls.minor[p]
                reads.append("r%d_%d\t0\tc1\t%d\t60\t80M\t*\t0\t0\t%s\t%s\tRG:Z:g" % (
                    p, k, start, "".join(bases), chr(33 + cls.QUAL) * 80))
        sam = e2e_util.write_file(os.path.join(cls.tmp, "r.sam"),
                                  "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:3000\n@RG\tID:g\tSM:S\n"
                                  + "\n".join(reads) + "\n")
        cls.bam = os.path.join(cls.tmp, "r.bam")
        e2e_util.sort_and_index(sam, cls.bam, quiet=True)

    def run_algo(self, out, *extra):
        return e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", ALGO, "--pop_vcf", self.pop,
                                     "--genotype_vcf", self.gt] + list(extra) + [out])

    def test_numpy_recomputes_the_estimate(self):
        out, report = os.path.join(self.tmp, "o.txt"), os.path.join(self.tmp, "b.tsv")
        rc, err = self.run_algo(out, "--base_report", report, "--precision", "0.5", "--min_basecount", "100")
        self.assertEqual(rc, 0, err)
        n = math.ceil(100 / 0.5) + 1
        F = 1 - numpy.arange(n) / n
        e = 10 ** (-self.QUAL / 10)
        total = numpy.zeros(n)
        sites = []
        for line in read(report).splitlines()[1:]:
            f = line.split("\t")
            a, major, minor = float(f[8]), int(f[9]), int(f[10])
            total += minor * numpy.log((1 - F) * (1 - e) + F * ((1 - e) * a + (1 - a) * e / 3))
            total += major * numpy.log((1 - F) * e / 3 + F * ((e / 3) * a + (1 - a) * (1 - e)))
            sites.append(f)
        self.assertEqual(len(sites), len(self.sites))
        m = int(numpy.argmax(total))
        P = 10 ** (total - total[m])
        P /= P.sum()
        lo = hi = m
        mass = P[m]
        if mass >= 0.95:
            lo, hi = (0, 1) if m == 0 else (m - 1, m)
        else:
            while lo > 0 and mass < 0.95:
                if hi == n - 1:
                    lo -= 1
                    mass += P[lo]
                elif P[lo] < P[hi]:
                    hi += 1
                    mass += P[hi]
                else:
                    lo -= 1
                    mass += P[lo]
            while mass < 0.95:
                hi += 1
                mass += P[hi]
        row = rows(out)["META"]
        want = ((n - m) * 100 / n, (n - lo) * 100 / n - (n - hi) * 100 / n, (n - hi) * 100 / n, (n - lo) * 100 / n)
        got = (row["contamination"], row["width"], row["low"], row["high"])
        self.assertEqual(["%3.3f" % x for x in got], ["%3.3f" % x for x in want])
        self.assertEqual(row["sites"], len(self.sites))

    def test_exit_statuses_and_warnings(self):
        empty_gt = e2e_util.indexed_vcf(os.path.join(self.tmp, "nogt.vcf"), self.gt_text.replace("1/1", "0/1"))
        # Only NFE_CEU's frequencies: CEU is the whole key, never its tail.
        with gzip.open(self.pop, "rt") as f:
            pop_text = f.read()
        nfe = e2e_util.indexed_vcf(os.path.join(self.tmp, "nfe.vcf"),
                                   pop_text.replace("ID=CEU,", "ID=NFE_CEU,").replace("\tCEU={", "\tNFE_CEU={"))
        cases = [
            (["--population", "YRI"], 1, "no valid site having variant for population YRI"),
            (["--pop_vcf", nfe], 1, "no valid site having variant for population CEU"),
            (["--genotype_vcf", empty_gt], 2, "no valid hom variant site from genotype vcf"),
            (["--min_depth", "1000"], 3, "no valid site with enough read coverage"),
            (["--min_basecount", "100000"], 4, "is smaller than 100000 for category META"),
        ]
        for extra, status, warning in cases:
            with self.subTest(status=status, extra=extra):
                out = os.path.join(self.tmp, "s%d.txt" % status)
                rc, err = self.run_algo(out, *extra)
                self.assertEqual(rc, status, err)
                self.assertIn(warning, err)

    def test_legal_forms_of_the_vcfs_read_alike(self):
        """Phased or haploid genotypes (all or half of them), lower-case
        alleles in either file: the same estimate over the same sites as the unphased,
        upper-case files."""
        def lower_alleles(text):
            out = []
            for line in text.splitlines():
                f = line.split("\t")
                if not line.startswith("#"):
                    f[3], f[4] = f[3].lower(), f[4].lower()
                out.append("\t".join(f))
            return "\n".join(out) + "\n"
        gt_lines = self.gt_text.splitlines()
        half = "\n".join(l.replace("1/1", "1|1") if i % 2 else l for i, l in enumerate(gt_lines)) + "\n"
        with gzip.open(self.pop, "rt") as f:
            pop_text = f.read()
        want = os.path.join(self.tmp, "control.txt")
        rc, err = self.run_algo(want, "--min_basecount", "1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(rows(want)["META"]["sites"], len(self.sites))
        forms = [
            ("phased", ["--genotype_vcf", self.gt_text.replace("1/1", "1|1")]),
            ("half phased", ["--genotype_vcf", half]),
            ("lower-case genotype vcf", ["--genotype_vcf", lower_alleles(self.gt_text)]),
            ("lower-case population vcf", ["--pop_vcf", lower_alleles(pop_text)]),
            # bcftools call --ploidy writes a male's chrX calls haploid.
            ("haploid genotype vcf", ["--genotype_vcf", self.gt_text.replace("\t1/1", "\t1")]),
            ("half haploid", ["--genotype_vcf", "\n".join(l.replace("\t1/1", "\t1") if i % 2 else l
                                                         for i, l in enumerate(gt_lines)) + "\n"]),
        ]
        # A gVCF's calls list the any-other allele, in either spelling and
        # place, and joint calls may put "*" first: the site's one allele
        # decides. The reads' sample S is read by name among several.
        for form, alts, gt in [("gvcf <NON_REF> last", "{a},<NON_REF>", "1/1"),
                               ("<NON_REF> first", "<NON_REF>,{a}", "2/2"),
                               ("<*> first", "<*>,{a}", "2/2"), ("* first", "*,{a}", "2|2"),
                               ("* last", "{a},*", "1/1")]:
            forms.append((form, ["--genotype_vcf", self.alt_form(alts, gt)]))
        # A population record of one allele beside the any-other allele or
        # "*" is that allele's site.
        for form, alts in [("population * last", "{a},*"), ("population <*> first", "<*>,{a}"),
                           ("population <NON_REF> last", "{a},<NON_REF>")]:
            forms.append((form, ["--pop_vcf", self.pop_alt_form(pop_text, alts)]))
        for form, columns, values in [("second sample after", "S\tX", "1/1\t0/0"),
                                      ("second sample before", "X\tS", "0/0\t1/1")]:
            forms.append((form, ["--genotype_vcf", self.sample_form(columns, values)]))
        for i, (form, (option, text)) in enumerate(forms):
            with self.subTest(form=form):
                vcf = e2e_util.indexed_vcf(os.path.join(self.tmp, "form%d.vcf" % i), text)
                args = ["-r", self.ref, "-i", self.bam, "--algo", ALGO, "--pop_vcf", self.pop,
                        "--genotype_vcf", self.gt]
                args[args.index(option) + 1] = vcf
                out = os.path.join(self.tmp, "form%d.txt" % i)
                rc, err = e2e_util.run(DRIVER, args + ["--min_basecount", "1", out])
                self.assertEqual(rc, 0, err)
                self.assertEqual(read(out), read(want))

    def alt_form(self, alts, gt):
        """The genotype vcf with each record's ALT and GT rewritten."""
        out = []
        for line in self.gt_text.splitlines():
            f = line.split("\t")
            if line.startswith("##fileformat"):
                out += [line, '##ALT=<ID=NON_REF,Description="Any other allele">',
                        '##ALT=<ID=*,Description="Any other allele">']
                continue
            if not line.startswith("#"):
                f[4], f[9] = alts.format(a=f[4]), gt
            out.append("\t".join(f))
        return "\n".join(out) + "\n"

    @staticmethod
    def pop_alt_form(pop_text, alts):
        """The population vcf with each record's ALT rewritten; {a} its ALT,
        {b} a base that is neither its REF nor its ALT."""
        out = []
        for line in pop_text.splitlines():
            f = line.split("\t")
            if not line.startswith("#"):
                b = next(c for c in "ACGT" if c not in (f[3].upper(), f[4].upper()))
                f[4] = alts.format(a=f[4], b=b)
            out.append("\t".join(f))
        return "\n".join(out) + "\n"

    def sample_form(self, columns, values):
        """The genotype vcf with two sample columns."""
        out = []
        for line in self.gt_text.splitlines():
            f = line.split("\t")
            if not line.startswith("##"):
                f[9] = columns if line.startswith("#") else values
            out.append("\t".join(f))
        return "\n".join(out) + "\n"

    @need(e2e_util.BCFTOOLS, "bcftools")
    def test_hom_alt_sites_are_those_bcftools_reads(self):
        """Each form of the genotype vcf holds as many hom-alt SNP calls as
        bcftools finds in it, and they are the sites the estimate uses."""
        forms = [("<NON_REF> last", self.alt_form("{a},<NON_REF>", "1/1")),
                 ("<*> first", self.alt_form("<*>,{a}", "2/2")), ("* first", self.alt_form("*,{a}", "2/2"))]
        for i, (form, text) in enumerate(forms):
            with self.subTest(form=form):
                vcf = e2e_util.indexed_vcf(os.path.join(self.tmp, "homalt%d.vcf" % i), text)
                p = e2e_util.run_tool(e2e_util.BCFTOOLS, "query", "-i", 'GT="AA"', "-f", "%POS\n", vcf, check=True)
                n = len(p.stdout.split())
                self.assertEqual(n, len(self.sites))
                out = os.path.join(self.tmp, "homalt%d.txt" % i)
                rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", ALGO, "--pop_vcf",
                                                self.pop, "--genotype_vcf", vcf, "--min_basecount", "1", out])
                self.assertEqual(rc, 0, err)
                self.assertEqual(rows(out)["META"]["sites"], n)

    @need(e2e_util.BCFTOOLS, "bcftools")
    def test_samples_and_alleles_it_cannot_read_are_named(self):
        none = e2e_util.indexed_vcf(os.path.join(self.tmp, "nos.vcf"), self.sample_form("X\tY", "1/1\t1/1"))
        out = os.path.join(self.tmp, "nos.txt")
        rc, err = self.run_algo(out, "--genotype_vcf", none)
        self.assertNotEqual(rc, 0, err)
        self.assertIn("ContaminationAssessment: genotype vcf %s has samples X, Y, none of them a sample of the "
                      "reads (S)" % none, err)
        self.assertFalse(os.path.exists(out))
        # The one sample read, named where it has no hom-alt call.
        het = e2e_util.indexed_vcf(os.path.join(self.tmp, "het.vcf"), self.sample_form("S\tX", "0/1\t1/1"))
        rc, err = self.run_algo(out, "--genotype_vcf", het)
        self.assertEqual(rc, 2, err)
        self.assertIn("no valid hom variant site from genotype vcf %s for its sample S" % het, err)
        # Population records with a second allele are left out, and said so,
        # as many as bcftools counts.
        with gzip.open(self.pop, "rt") as f:
            pop_text = f.read()
        second = e2e_util.indexed_vcf(os.path.join(self.tmp, "pop_second.vcf"),
                                      self.pop_alt_form(pop_text, "{a},{b}"))
        n = len(e2e_util.run_tool(e2e_util.BCFTOOLS, "view", "-H", "-i", "N_ALT>1", second,
                                  check=True).stdout.splitlines())
        self.assertGreaterEqual(n, len(self.sites))
        rc, err = self.run_algo(out, "--pop_vcf", second)
        self.assertEqual(rc, 1, err)
        self.assertIn("%d records of the population vcf %s were left out for listing more than one ALT allele "
                      "(one allele frequency per site is needed)" % (n, second), err)

    def test_499_bases_are_too_few_and_500_enough(self):
        out = os.path.join(self.tmp, "count.txt")
        report = os.path.join(self.tmp, "count.tsv")
        rc, err = self.run_algo(out, "--base_report", report, "--min_basecount", "1")
        self.assertEqual(rc, 0, err)
        bases = sum(int(f[9]) + int(f[10]) for f in (l.split("\t") for l in read(report).splitlines()[1:]))
        for limit, status in ((bases, 0), (bases + 1, 4)):
            with self.subTest(limit=limit):
                rc, err = self.run_algo(out, "--min_basecount", str(limit))
                self.assertEqual(rc, status, err)

    def test_option_and_input_errors(self):
        out = os.path.join(self.tmp, "err.txt")
        base = ["-r", self.ref, "-i", self.bam, "--algo", ALGO]
        vcfs = ["--pop_vcf", self.pop, "--genotype_vcf", self.gt]
        # A population frequency that is no number is refused, not read as 0.
        p = self.sites[2]
        bad_text = gzip.open(self.pop, "rt").read().replace(
            "CEU={%s=%g," % (self.seq[p - 1], 1 - self.maf[p]), "CEU={%s=0.9x," % self.seq[p - 1])
        bad_pop = e2e_util.indexed_vcf(os.path.join(self.tmp, "badpop.vcf"), bad_text)
        cases = [
            (base + ["--pop_vcf", bad_pop, "--genotype_vcf", self.gt, out],
             'ContaminationAssessment: population vcf %s: invalid CEU frequency "0.9x" at c1:%d' % (bad_pop, p)),
            (base + vcfs + ["--bogus", "1", out], "ContaminationAssessment: unknown option"),
            (base + vcfs + ["--type", "LANE", out],
             "ContaminationAssessment: --type value LANE is not one of SAMPLE, READGROUP, META"),
            (base + vcfs, "ContaminationAssessment: missing output file"),
            (base + vcfs + [out, out + "2"], "ContaminationAssessment: extra argument after output"),
            (["-i", self.bam, "--algo", ALGO] + vcfs + [out], "ContaminationAssessment: Missing reference"),
            (["-r", self.ref, "--algo", ALGO] + vcfs + [out], "ContaminationAssessment: Missing bam input"),
            (base + vcfs + [""], "ContaminationAssessment: must provide valid output file name"),
            (base + ["--genotype_vcf", self.gt, out], "ContaminationAssessment: must provide population vcf name"),
            (base + ["--pop_vcf", self.pop, out], "ContaminationAssessment: must provide genotype vcf name"),
            (base + vcfs + ["--precision", "0", out], "ContaminationAssessment: --precision value 0 is not in [0.001, 100]"),
            (base + vcfs + [self.pop], self.pop),
            (base + vcfs + ["--base_report", self.gt, out], self.gt),
        ]
        for args, message in cases:
            with self.subTest(args=args[-3:]):
                rc, err = e2e_util.run(DRIVER, args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_dbglevel_diagnostics(self):
        out = os.path.join(self.tmp, "dbg.txt")
        for level, present, absent in (("1", ["pop fit: ", "\tc1\t%d\t\t" % self.sites[0]], ["site_results:"]),
                                       ("2", ["site_results:", "accumulate {site=c1:%d, " % self.sites[0],
                                              "normalized bins:", "META\tCEU\tn/a\t"], ["pop fit: "])):
            with self.subTest(dbglevel=level):
                rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", self.bam, "--algo", ALGO, "--pop_vcf", self.pop,
                                                "--genotype_vcf", self.gt, "--min_basecount", "100", out],
                                       env={"dbglevel": level})
                self.assertEqual(rc, 0, err)
                for text in present:
                    self.assertIn(text, err)
                for text in absent:
                    self.assertNotIn(text, err)

    def test_hidden_options_are_accepted(self):
        out = os.path.join(self.tmp, "hidden.txt")
        rc, err = self.run_algo(out, "--beta_thresh", "0.9", "--trim_interval", "3", "--min_genotype_depth", "4",
                                "--min_genotype_ratio", "0.5", "--min_ug_likelihood", "2", "--read_flag_mask",
                                "pass=DUP", "--min_basecount", "100")
        self.assertEqual(rc, 0, err)
        self.assertIn("META", rows(out))


if __name__ == "__main__":
    unittest.main()
