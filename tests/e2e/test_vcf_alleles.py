"""Which ALT entries are alleles, read alike by every algo that counts,
matches or phases them, judged by bcftools' reading of the same files.

bcftools calls the bundled sample once (call -mv, call -m all sites with ALT
".", call -g gVCF blocks); the calls are rewritten with "*" added, the
any-other allele "<*>" first or last and "<NON_REF>" last, and read by:
- CollectVCMetrics: the SNP and indel counts of bcftools stats, no
  multi-allelic SNP, the reference bias of bcftools query's AD of the site's
  allele; all-sites and gVCF files read, not refused.
- VariantEvaluator: every form concordant with the calls; reference blocks
  and ALT "." records are no eval sites.
- VariantPhaser: as many hets phased from every form as from the calls.
- Genotyper --given and a dbSNP file: records on a contig the reference
  lacks are named and counted (as bcftools counts them) in a warning.
- Convelder: a gVCF whose any-other allele is "<*>" merges as its
  "<NON_REF>" twin."""
import gzip
import os
import re
import subprocess
import unittest

from e2e_util import (BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf,
                      need, run)

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
OTHER_HEADER = '##ALT=<ID=*,Description="Represents allele(s) other than observed.">'
NONREF_HEADER = '##ALT=<ID=NON_REF,Description="Represents any possible alternative allele at this location">'


def bcf(*args):
    return subprocess.run([BCFTOOLS] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          check=True).stdout


def text_of(path):
    with (gzip.open(path, "rt") if path.endswith(".gz") else open(path)) as f:
        return f.read()


def stats(path):
    """bcftools stats' SN counts by name."""
    return {m.group(1): int(m.group(2)) for m in re.finditer(r"^SN\t0\t([^:]+):\t(\d+)$", bcf("stats", path), re.M)}


def rewrite(text, form):
    """The calls with every ALT list rewritten: "*" added last, the any-other
    allele first or last, GT and AD renumbered to match."""
    out = []
    for line in text.splitlines():
        if line.startswith("##fileformat"):
            out += [line, OTHER_HEADER, NONREF_HEADER]
            continue
        if line.startswith("#"):
            out.append(line)
            continue
        f = line.split("\t")
        keys, values = f[8].split(":"), f[9].split(":")
        gt, ad = values[keys.index("GT")], values[keys.index("AD")].split(",")
        if form == "star last":
            f[4], ad = f[4] + ",*", ad + ["0"]
        elif form == "other last":
            f[4], ad = f[4] + ",<*>", ad + ["0"]
        elif form == "nonref last":
            f[4], ad = f[4] + ",<NON_REF>", ad + ["0"]
        elif form == "other first":
            f[4], ad = "<*>," + f[4], ad[:1] + ["0"] + ad[1:]
            gt = re.sub(r"\d+", lambda m: str(int(m.group(0)) + 1) if m.group(0) != "0" else "0", gt)
        values[keys.index("GT")], values[keys.index("AD")] = gt, ",".join(ad)
        f[9] = ":".join(values)
        out.append("\t".join(f))
    return "\n".join(out) + "\n"


def summary(prefix):
    lines = [l for l in text_of(prefix + ".variant_calling_summary_metrics").splitlines() if l and l[0] != "#"]
    return dict(zip(lines[0].split("\t"), lines[1].split("\t")))


def comp_overlap(report):
    """The CompOverlap row of all sites: {column: value}."""
    lines = report.split("\n")
    i = next(k for k, l in enumerate(lines) if l.startswith("#:GATKTable:CompOverlap:"))
    header = lines[i + 1].split("\t")
    for line in lines[i + 2:]:
        if not line:
            break
        row = dict(zip(header, line.split("\t")))
        if row.get("Novelty") == "all":
            return row
    raise AssertionError("no CompOverlap row for all sites")


@need(DRIVER, "the driver binary")
@need(BCFTOOLS, "bcftools")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
class AlleleForms(ScratchTestCase):
    scratch_prefix = "vcf_alleles_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        pile = cls.path_of("pile.bcf")
        subprocess.run([BCFTOOLS, "mpileup", "-a", "AD,DP", "-f", REF, "-Ob", "-o", pile, BAM], check=True,
                       stderr=subprocess.DEVNULL)
        cls.vcf = {}
        for name, opts in (("calls", ["-mv"]), ("allsites", ["-m"]), ("gvcf", ["-m", "-g", "10"])):
            out = cls.path_of(name + ".vcf.gz")
            subprocess.run([BCFTOOLS, "call"] + opts + ["-Oz", "-o", out, pile], check=True,
                           stderr=subprocess.DEVNULL)
            subprocess.run([BCFTOOLS, "index", "-t", out], check=True)
            cls.vcf[name] = out
        # GT and AD only, so every rewritten list keeps its Number.
        plain = bcf("annotate", "-x", "INFO,^FORMAT/GT,FORMAT/AD", cls.vcf["calls"])
        cls.vcf["plain"] = indexed_vcf(cls.path_of("plain.vcf"), plain)
        for form in ("star last", "other last", "other first", "nonref last"):
            cls.vcf[form] = indexed_vcf(cls.path_of(form.replace(" ", "_") + ".vcf"), rewrite(plain, form))
        cls.dbsnp = indexed_vcf(cls.path_of("dbsnp.vcf"), "##fileformat=VCFv4.2\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        cls.calls_stats = stats(cls.vcf["plain"])

    @classmethod
    def path_of(cls, name):
        return os.path.join(cls.tmp, name)

    def metrics(self, name, vcf):
        out = self.path(name.replace(" ", "_"))
        rc, err = run(DRIVER, ["-r", REF, "--algo", "CollectVCMetrics", "-v", vcf, "--dbsnp", self.dbsnp, out])
        self.assertEqual(rc, 0, err)
        return summary(out)

    def test_collect_vc_metrics_counts_as_bcftools_stats(self):
        self.assertGreater(self.calls_stats["number of SNPs"], 20)
        # The site's allele's depth, from bcftools' reading of the calls.
        depths = bcf("query", "-i", 'TYPE="snp" && GT="het"', "-f", "[%AD]\n", self.vcf["plain"]).split()
        ref = sum(int(d.split(",")[0]) for d in depths)
        alt = sum(int(d.split(",")[1]) for d in depths)
        self.assertGreater(len(depths), 5)
        bias = "%g" % (ref / (ref + alt))
        for form in ("plain", "star last", "other last", "other first", "nonref last", "allsites", "gvcf"):
            with self.subTest(form=form):
                want = stats(self.vcf[form])
                got = self.metrics(form, self.vcf[form])
                self.assertEqual(int(got["TOTAL_SNPS"]), want["number of SNPs"])
                self.assertEqual(int(got["TOTAL_SNPS"]), self.calls_stats["number of SNPs"])
                self.assertEqual(int(got["TOTAL_INDELS"]) + float(got["TOTAL_COMPLEX_INDELS"]),
                                 self.calls_stats["number of indels"])
                # One allele per site; bcftools stats counts "<*>" toward
                # multi-allelic sites, though never as a SNP.
                self.assertEqual(float(got["TOTAL_MULTIALLELIC_SNPS"]), 0)
                if "other" not in form and "nonref" not in form:
                    self.assertEqual(want["number of multiallelic SNP sites"], 0)
                if form not in ("allsites", "gvcf"):
                    self.assertEqual(got["SNP_REFERENCE_BIAS"], bias)

    def evaluate(self, name, vcf):
        out = self.path(name.replace(" ", "_") + ".eval.txt")
        rc, _, err = run(DRIVER, ["-r", REF, "--algo", "VariantEvaluator", "--eval", vcf, "--comp",
                                  self.vcf["plain"], out], with_stdout=True)
        self.assertEqual(rc, 0, err)
        return comp_overlap(text_of(out))

    def test_variant_evaluator_matches_alleles_not_blocks(self):
        # Records bcftools finds an alternate allele in.
        variants = self.calls_stats["number of SNPs"] + self.calls_stats["number of indels"]
        for form in ("plain", "star last", "other last", "other first", "nonref last", "allsites", "gvcf"):
            with self.subTest(form=form):
                with_alt = stats(self.vcf[form])
                self.assertEqual(with_alt["number of SNPs"] + with_alt["number of indels"], variants)
                row = self.evaluate(form, self.vcf[form])
                self.assertEqual(int(row["nEvalVariants"]), variants)
                self.assertEqual(int(row["nConcordant"]), variants)

    def phased(self, name, vcf):
        out = self.path(name.replace(" ", "_") + ".phased.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "VariantPhaser", "--vcf", vcf, out])
        self.assertEqual(rc, 0, err)
        gts = bcf("query", "-f", "[%GT]\n", out).split()
        return sum(1 for g in gts if "|" in g and len(set(g.split("|"))) == 2)

    def test_variant_phaser_phases_every_form_alike(self):
        want = self.phased("plain", self.vcf["plain"])
        self.assertGreater(want, 5)
        for form in ("other last", "other first", "nonref last", "star last", "gvcf"):
            with self.subTest(form=form):
                self.assertEqual(self.phased(form, self.vcf[form]), want)

    def test_given_records_off_the_reference_are_counted(self):
        text = text_of(self.vcf["plain"])
        renamed = "\n".join(re.sub(r"^chr1\t", "chrA\t", l) for l in text.splitlines()) + "\n"
        renamed = renamed.replace("##contig=<ID=chr1,", "##contig=<ID=chrA,")
        given = indexed_vcf(self.path("given_chrA.vcf"), renamed)
        lost = len(bcf("query", "-r", "chrA", "-f", "%POS\n", given).split())
        self.assertGreater(lost, 3)
        out = self.path("given.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--algo", "Genotyper", "--given", given, out])
        self.assertEqual(rc, 0, err)
        self.assertIn("Genotyper: Contig chrA of vcf %s is not in the reference: its %d records go unused"
                      % (given, lost), err)
        # A known-sites file read through the plain contig check says so too.
        out = self.path("known_chrA")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "CollectVCMetrics", "-v", self.vcf["plain"], "--dbsnp", given,
                               out])
        self.assertEqual(rc, 0, err)
        self.assertIn("Warning: Contig chrA of vcf %s is not in the reference: its %d records go unused"
                      % (given, lost), err)


@need(DRIVER, "the driver binary")
@need(BCFTOOLS, "bcftools")
@need(BGZIP, "bgzip")
@need(TABIX, "tabix")
class AnyOtherSpelling(ScratchTestCase):
    scratch_prefix = "vcf_alleles_gvcf_"

    def joint(self, name, texts):
        args = [DRIVER, "-r", REF, "--algo", "Convelder"]
        for sample, text in texts.items():
            args += ["-v", indexed_vcf(self.path("%s_%s.g.vcf" % (name, sample)), text)]
        out = self.path(name + ".vcf.gz")
        p = subprocess.run(args + [out], capture_output=True, text=True, timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)
        return out

    def test_convelder_reads_the_any_other_allele_in_either_spelling(self):
        import convelder_cohort as cohort
        paths, _ = cohort.write_cohort(cohort.ref_bases(), self.tmp)
        texts = {s: text_of(p) for s, p in paths.items()}
        # As VCF 4.4 and bcftools -g write it: "<*>", no GQ block lines.
        star = {}
        for s, t in texts.items():
            lines = [OTHER_HEADER if l.startswith("##ALT=<ID=NON_REF") else l.replace("<NON_REF>", "<*>")
                     for l in t.splitlines() if not l.startswith("##GVCFBlock")]
            star[s] = "\n".join(lines) + "\n"
            self.assertIn("<*>", star[s])
            # bcftools reads the rewritten file as it reads the original.
            self.assertEqual(bcf("query", "-f", "%POS %REF\n", indexed_vcf(self.path("check_%s.vcf" % s), star[s])),
                             bcf("query", "-f", "%POS %REF\n", indexed_vcf(self.path("orig_%s.vcf" % s), t)))
        want = self.joint("nonref", texts)
        got = self.joint("star", star)
        fields = "%CHROM %POS %REF %ALT %QUAL %INFO[ %GT %AD %GQ %PL]\n"
        self.assertGreater(len(bcf("query", "-f", fields, want).splitlines()), 5)
        self.assertEqual(bcf("query", "-f", fields, got), bcf("query", "-f", fields, want))


if __name__ == "__main__":
    unittest.main()
