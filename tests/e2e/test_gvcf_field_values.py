"""Every INFO and FORMAT field of a gVCF the toolkit writes itself, given a
negative, a fractional and a missing value, through the readers that count,
sum or copy them (the joint caller and the call-set metrics): a missing value
is taken; a negative count or Phred value and a fraction in an Integer field
are refused naming the field and the file, or else never reach the output.
Each edited fixture but a fraction in an Integer field is first read by
bcftools."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

from e2e_util import BCFTOOLS, DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run, run_tool

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
BGZIP = shutil.which("bgzip")
TABIX = shutil.which("tabix")
# Never below 0: counts of reads or alleles, and Phred-scaled values.
NEVER_NEGATIVE = {"AD", "ADF", "ADR", "DP", "MIN_DP", "SB", "SAC", "AC", "AN", "MQ0", "PL", "GQ", "RGQ"}


def header_types(lines):
    """{("INFO"|"FORMAT", ID): (Number, Type)} of a VCF header."""
    out = {}
    for line in lines:
        m = re.match(r"##(INFO|FORMAT)=<ID=([^,]+),Number=([^,]+),Type=([^,]+)", line)
        if m:
            out[(m.group(1), m.group(2))] = (m.group(3), m.group(4))
    return out


def edited_value(value, how):
    """The first element of a value list made negative, fractional or
    missing (the whole value)."""
    if how == "missing":
        return "."
    head, sep, tail = value.partition(",")
    return ("-3" if how == "negative" else "2.5") + sep + tail


@need(DRIVER and os.path.exists(DRIVER), "the driver")
@need(BCFTOOLS and BGZIP and TABIX, "bcftools, bgzip and tabix")
class GvcfFieldValuesTest(ScratchTestCase):
    scratch_prefix = "gvcf_field_values_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.gvcf = os.path.join(cls.tmp, "own.g.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-6000", "--algo", "Vuzizavazi",
                               "--emit_mode", "gvcf", cls.gvcf])
        assert rc == 0, err
        with gzip.open(cls.gvcf, "rt") as f:
            lines = f.read().splitlines()
        cls.header = [l for l in lines if l.startswith("#")]
        cls.records = [l.split("\t") for l in lines if not l.startswith("#")]
        cls.types = header_types(cls.header)
        cls.dbsnp = cls.write("dbsnp", ["##fileformat=VCFv4.2", "##contig=<ID=chr1,length=20000>",
                                        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"], [])

    @classmethod
    def write(cls, name, header, records):
        path = os.path.join(cls.tmp, name + ".vcf")
        with open(path, "w") as f:
            f.write("\n".join(header + ["\t".join(r) for r in records]) + "\n")
        subprocess.run([BGZIP, "-f", path], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
        return path + ".gz"

    def fixtures(self):
        """(kind, key, how, path) for each field of a variant record and of a
        reference block, edited one at a time."""
        variant = next(i for i, r in enumerate(self.records) if r[4] != "<NON_REF>")
        block = next(i for i, r in enumerate(self.records) if r[4] == "<NON_REF>")
        out, seen = [], set()
        for at in (variant, block):
            rec = self.records[at]
            info = rec[7].split(";")
            for j, item in enumerate(info):
                key, eq, value = item.partition("=")
                if not eq or key == "END" or ("INFO", key) in seen:
                    continue
                seen.add(("INFO", key))
                for how in ("negative", "fractional", "missing"):
                    copy = [list(r) for r in self.records]
                    items = list(info)
                    items[j] = key + "=" + edited_value(value, how)
                    copy[at][7] = ";".join(items)
                    out.append(("INFO", key, how, copy))
            keys = rec[8].split(":")
            for j, key in enumerate(keys):
                if key == "GT" or ("FORMAT", key) in seen:
                    continue
                seen.add(("FORMAT", key))
                for how in ("negative", "fractional", "missing"):
                    copy = [list(r) for r in self.records]
                    fields = copy[at][9].split(":")
                    fields[j] = edited_value(fields[j], how)
                    copy[at][9] = ":".join(fields)
                    out.append(("FORMAT", key, how, copy))
        paths = []
        for n, (kind, key, how, records) in enumerate(out):
            path = self.write("f%d_%s_%s_%s" % (n, kind, key, how), self.header, records)
            # A fraction in an Integer field is a damaged file, which
            # bcftools may refuse too; every other edit is a valid VCF.
            if not (how == "fractional" and self.types.get((kind, key), ("", ""))[1] == "Integer"):
                check = run_tool(BCFTOOLS, "view", path)
                self.assertEqual(check.returncode, 0, (key, how, check.stderr))
            paths.append((kind, key, how, path))
        return paths

    def judge(self, algo, kind, key, how, path, rc, err, written):
        number, vtype = self.types.get((kind, key), ("", ""))
        refused = how == "negative" and key in NEVER_NEGATIVE or how == "fractional" and vtype == "Integer"
        self.assertNotIn("terminate called", err)
        self.assertNotIn("nan", written.lower(), "a NaN reached the output")
        if how == "missing":
            self.assertEqual(rc, 0, err)
            return
        if rc != 0:
            self.assertEqual(rc, 1, err)
            # Named: the field, and the file it came from.
            self.assertIn(key, err)
            self.assertIn(path, err)
            return
        if not refused:
            return
        # Taken: then the value was not read (the reader does not use the
        # field); it must not reach the output as written.
        bad = "-3" if how == "negative" else "2.5"
        for line in written.splitlines():
            if line.startswith("#"):
                continue
            cols = line.split("\t")
            if kind == "INFO":
                for item in cols[7].split(";"):
                    k, _, v = item.partition("=")
                    self.assertFalse(k == key and bad in v.split(","), (algo, line))
            elif len(cols) > 9:
                fkeys = cols[8].split(":")
                if key in fkeys:
                    for s in cols[9:]:
                        parts = s.split(":")
                        i = fkeys.index(key)
                        self.assertFalse(i < len(parts) and bad in parts[i].split(","), (algo, line))

    def test_each_field_negative_fractional_missing(self):
        fixtures = self.fixtures()
        keys = {(k, key) for k, key, _, _ in fixtures}
        # The fields the readers sum and check are among those tried.
        for field in (("INFO", "DP"), ("FORMAT", "PL"), ("FORMAT", "GQ"), ("FORMAT", "AD"), ("FORMAT", "DP")):
            self.assertIn(field, keys)
        for n, (kind, key, how, path) in enumerate(fixtures):
            joint = self.path("joint%d.vcf.gz" % n)
            rc, err = run(DRIVER, ["-r", REF, "--algo", "Convelder", "--emit_mode", "all", "-v", path, joint])
            written = ""
            if rc == 0:
                with gzip.open(joint, "rt") as f:
                    written = f.read()
            with self.subTest(algo="Convelder", field=key, kind=kind, value=how):
                self.judge("Convelder", kind, key, how, path, rc, err, written)
            metrics = self.path("metrics%d" % n)
            rc, err = run(DRIVER, ["-r", REF, "--algo", "CollectVCMetrics", "-v", path, "--dbsnp", self.dbsnp,
                                   metrics])
            with self.subTest(algo="CollectVCMetrics", field=key, kind=kind, value=how):
                self.judge("CollectVCMetrics", kind, key, how, path, rc, err, "")


if __name__ == "__main__":
    unittest.main()
