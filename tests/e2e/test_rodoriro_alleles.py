"""ROdoriro judges the alleles of a site alone: the same calls with the
any-other allele added last ("<NON_REF>") or first ("<*>"), or with a
spanning deletion "*" added, get the FILTER, the allele's AS_FilterStatus,
the GERMQ and STRQ and the statistics file of the plain calls, judged with
bcftools query. The added entry carries values that would fire the filters
if it were read as an allele (MBQ 0, TLOD 100, one-strand reads, a tiny
allele fraction, ...); its AS_FilterStatus entry is ".". Both fixtures run:
the hard filters' records and the model filters' hand-made records."""
import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_util as u
from e2e_util import BCFTOOLS, DRIVER, ScratchTestCase, need, run

sys.path.insert(0, u.HERE)
import vcf_forms  # noqa: E402
from test_rodoriro_filters import HAND_HEADER, HAND_RECORDS  # noqa: E402

FIXTURE_DIR = os.path.join(u.TESTDATA_OR_REPO, "rodoriro")
REF = os.path.join(u.TESTDATA_OR_REPO, "ref.fa")
# The entry added, and whether it goes first.
FORMS = {"any-other allele last": ("<NON_REF>", False), "any-other allele first": ("<*>", True),
         "spanning deletion": ("*", False)}
# Values of the added entry that would make the filters fire were it read.
HOSTILE = {"MBQ": "0", "MMQ": "0", "MFRL": "0", "MPOS": "0", "TLOD": "100", "NLOD": "0", "NALOD": "-5",
           "POPAF": "0.01", "RPA": "5", "AS_UNIQ_ALT_READ_COUNT": "0", "AD": "50", "AF": "0.01"}
# A strand table of whole groups, to which the entry's one-strand group is added.
WHOLE_TABLE = re.compile(r"^(\[?\d+,\d+\]?\|)*\[?\d+,\d+\]?$")
HARD = ["--min_alt_reads_per_strand", "1", "--max_n_ratio", "0.5", "--min_tumor_af", "0.05",
        "--unique_alt_reads", "2", "--max_mfrl_diff", "100"]
QUERY = "%CHROM\t%POS\t%ALT\t%FILTER\t%INFO/AS_FilterStatus\t%INFO/GERMQ\t%INFO/STRQ\n"


def with_entry(text, allele, first):
    """The calls with allele added to every ALT list, its values hostile."""
    head, body = vcf_forms.split(text)
    nums = vcf_forms.numbers(head)
    out = []
    for line in body:
        f = line.split("\t")
        n = len(f[4].split(","))
        at = 0 if first else n

        def widen(kind, key, value):
            number = nums.get((kind, key))
            if number not in ("A", "R") or value == ".":
                return value
            v = value.split(",")
            v.insert(at + (number == "R"), HOSTILE[key])
            return ",".join(v)
        info = []
        for kv in ([] if f[7] == "." else f[7].split(";")):
            k, eq, v = kv.partition("=")
            if k == "AS_SB_TABLE" and WHOLE_TABLE.match(v):
                groups = v.split("|")
                groups.insert(at + 1, "0,9")
                v = "|".join(groups)
            info.append(k + eq + widen("INFO", k, v))
        f[4] = ",".join(f[4].split(",")[:at] + [allele] + f[4].split(",")[at:])
        f[7] = ";".join(info) if info else "."
        keys = f[8].split(":")
        for i in range(9, len(f)):
            vals = f[i].split(":")
            for j, k in enumerate(keys[:len(vals)]):
                if k == "GT" and first:
                    vals[j] = re.sub(r"[1-9]\d*", lambda m: str(int(m.group()) + 1), vals[j])
                elif k != "GT":
                    vals[j] = widen("FORMAT", k, vals[j])
            f[i] = ":".join(vals)
        out.append("\t".join(f))
    return vcf_forms.join(vcf_forms.with_alt_definitions(head), out)


@need(BCFTOOLS and u.TABIX, "bcftools and tabix")
class RODoriroReadsAllelesOnly(ScratchTestCase):
    scratch_prefix = "rodoriro_alleles_"

    def query(self, path):
        p = subprocess.run([BCFTOOLS, "query", "-f", QUERY, path], capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        return [l.split("\t") for l in p.stdout.splitlines()]

    def filtered(self, name, text, stats, args):
        vcf = u.indexed_vcf(self.path(name + ".vcf"), text)
        u.write_file(vcf + ".stats", stats)
        out = self.path(name + ".out.vcf.gz")
        rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--algo", "ROdoriro", "-v", vcf, "--tumor_sample", "T"] +
                      args + [out])
        self.assertEqual(rc, 0, err)
        with open(out + ".stats") as f:
            return self.query(out), f.read()

    def judge(self, name, text, stats, args):
        plain, plain_stats = self.filtered(name, text, stats, args)
        self.assertTrue(any(r[3] != "PASS" for r in plain), plain)
        for form, (allele, first) in FORMS.items():
            with self.subTest(fixture=name, form=form):
                rows, form_stats = self.filtered(name + "_" + form.replace(" ", "_"), with_entry(text, allele, first),
                                                 stats, args)
                self.assertEqual(len(rows), len(plain))
                for row, want in zip(rows, plain):
                    alts, status = row[2].split(","), row[4].split("|")
                    at = alts.index(allele)
                    entry = status.pop(at)
                    del alts[at]
                    self.assertEqual([row[0], row[1], ",".join(alts), row[3], "|".join(status)] + row[5:], want)
                    self.assertEqual(entry, ".", row)
                self.assertEqual(form_stats, plain_stats)

    def test_hard_filters_fixture(self):
        with open(os.path.join(FIXTURE_DIR, "calls.vcf")) as f:
            text = f.read()
        with open(os.path.join(FIXTURE_DIR, "calls.vcf.stats")) as f:
            stats = f.read()
        self.judge("calls", text, stats, HARD)

    def test_model_filters_fixture(self):
        text = HAND_HEADER + "".join("chr1\t%d\t.\t%s\t%s\t.\t.\t%s\tGT:AD:AF\t%s\t%s\n" % r[:6]
                                     for r in HAND_RECORDS)
        cont = u.write_file(self.path("cont.tsv"), "sample\tcontamination\terror\nT\t0.05\t0.001\n")
        seg = u.write_file(self.path("seg.tsv"), "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
                                                 "chr1\t1\t20000\t0.5\n")
        self.judge("hand", text, "statistic\tvalue\ncallable\t1000000\n",
                   ["--normal_sample", "N", "--contamination", cont, "--tumor_segments", seg,
                    "--threshold_strategy", "constant", "--threshold", "0.5", "--disable_filter", "clustered_events"])


if __name__ == "__main__":
    unittest.main()
