"""Every INFO and FORMAT field of a gVCF the toolkit writes itself (with every
annotation its caller can write, the allele-specific raw data among them), given a
negative, a fractional and a missing value, through the readers that count,
sum or copy them (the joint caller, the recalibration trainer, the call-set
metrics, the somatic filter and the DNA model applier): a missing value is
taken; a negative count or Phred value and a fraction in an Integer field are
refused naming the field and the file, or else never reach the output (the
filter and the applier, which copy every record, refuse such a value of a
numeric field and take every legal one); no output holds a NaN, and the
trainer scores every record it scores from the undamaged file. Each edited
fixture but a fraction in an Integer field is first read by bcftools."""
import gzip
import json
import os
import re
import shutil
import subprocess
import unittest

import model_file
from e2e_util import BCFTOOLS, DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need, run, run_tool

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
BGZIP = shutil.which("bgzip")
TABIX = shutil.which("tabix")
# Never below 0: counts of reads or alleles, and Phred-scaled values.
NEVER_NEGATIVE = {"AD", "ADF", "ADR", "DP", "MIN_DP", "SB", "SAC", "AC", "AN", "MLEAC", "MQ0", "PL", "GQ", "RGQ",
                  "AS_SB_TABLE", "AS_RAW_MQ", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"}
# The allele-specific annotations the caller writes raw into a gVCF for the
# joint caller to sum.
AS_ANNOTATIONS = ["AS_SB_TABLE", "AS_RAW_MQ", "AS_RAW_ReadPosRankSum", "AS_RAW_MQRankSum"]
# Histograms of "value,count" pairs: the edit that makes a count negative
# is of the pair's count.
HISTOGRAMS = {"AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_RAW_BaseQRankSum"}
# The guides' recalibration of a toy call set: a few dozen training sites.
VARCAL = ["--var_type", "BOTH", "--resource_param", "truth,known=true,training=true,truth=true,prior=15",
          "--max_gaussians", "2", "--max_neg_gaussians", "1", "--bad_lod_thresh", "0",
          "--min_training_variants", "40", "--srand", "42"]
JOINT_ANNOTATIONS = ["QD", "FS", "DP"]
# The somatic filter's statistics beside its input (what the callers write).
STATS = os.path.join(TESTDATA, "rodoriro", "calls.vcf.stats")
# The DNA model the trainers wrote (QUAL, DP, GQ, AD, PL among its features).
DNA_MODEL = os.path.join(TESTDATA, "gbdt", "trained", "dna.json")
# The stretch the edits fall in (the first records holding each field, at
# most some 1,100 bases in): what the joint caller, the filter and the
# applier read of each edited file.
STRETCH_END = 2000
STRETCH = "chr1:1-%d" % STRETCH_END


def header_types(lines):
    """{("INFO"|"FORMAT", ID): (Number, Type)} of a VCF header."""
    out = {}
    for line in lines:
        m = re.match(r"##(INFO|FORMAT)=<ID=([^,]+),Number=([^,]+),Type=([^,]+)", line)
        if m:
            out[(m.group(1), m.group(2))] = (m.group(3), m.group(4))
    return out


def edited_value(value, how, key=""):
    """The first element of a value list made negative, fractional or
    missing (the whole value); of a histogram, its first count."""
    if how == "missing":
        return "."
    if key in HISTOGRAMS:
        parts = re.split(r"([,|])", value)
        if len(parts) >= 3:
            parts[2] = "-3" if how == "negative" else "2.5"
            return "".join(parts)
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
        # The whole toy genome: its 44 calls are enough sites to train on.
        annotations = []
        for a in AS_ANNOTATIONS:
            annotations += ["--annotation", a]
        rc, err = run(DRIVER, ["-t", "2", "-r", REF, "-i", BAM, "--algo", "Vuzizavazi", "--emit_mode", "gvcf"] +
                      annotations + [cls.gvcf])
        assert rc == 0, err
        with gzip.open(cls.gvcf, "rt") as f:
            lines = f.read().splitlines()
        cls.header = [l for l in lines if l.startswith("#")]
        cls.records = [l.split("\t") for l in lines if not l.startswith("#")]
        cls.types = header_types(cls.header)
        cls.dbsnp = cls.write("dbsnp", ["##fileformat=VCFv4.2"] + [l for l in cls.header if l.startswith("##contig")] +
                              ["#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO"], [])
        with open(TRUTH) as f:
            truth = f.read().splitlines()
        cls.truth = cls.write("truth", [l for l in truth if l.startswith("#")],
                              [l.split("\t") for l in truth if l and not l.startswith("#")])
        cls.trained = {}
        # The model with no model ID (its caller's output names none) and
        # MQRankSum where it adds MQ, which a gVCF holds only raw.
        doc = json.load(open(DNA_MODEL))
        doc["model_ID"] = ""
        for k in ("SNP_features", "INDEL_features"):
            doc[k] = [f.replace("+MQ", "+MQRankSum") for f in doc[k]]
        cls.dna_model = model_file.seal_model_file(os.path.join(cls.tmp, "dna.model"), json.dumps(doc),
                                                   model_file.builtin_key(cls.tmp))

    @classmethod
    def write(cls, name, header, records):
        path = os.path.join(cls.tmp, name + ".vcf")
        with open(path, "w") as f:
            f.write("\n".join(header + ["\t".join(r) for r in records]) + "\n")
        # The readers decompress any level: the fastest one.
        subprocess.run([BGZIP, "-f", "-l", "1", path], check=True)
        subprocess.run([TABIX, "-f", "-p", "vcf", path + ".gz"], check=True)
        return path + ".gz"

    def fixtures(self):
        """(kind, key, how, site, path) for each field, edited one at a time
        in the first record that holds it (a call or a reference block) at
        site (contig:position)."""
        out, seen = [], set()
        for at, rec in enumerate(self.records):
            info = rec[7].split(";")
            for j, item in enumerate(info):
                key, eq, value = item.partition("=")
                if not eq or key == "END" or ("INFO", key) in seen:
                    continue
                seen.add(("INFO", key))
                for how in ("negative", "fractional", "missing"):
                    # The edited record copied, the others shared.
                    copy = list(self.records)
                    copy[at] = list(rec)
                    items = list(info)
                    items[j] = key + "=" + edited_value(value, how, key)
                    copy[at][7] = ";".join(items)
                    out.append(("INFO", key, how, at, copy))
            keys = rec[8].split(":")
            for j, key in enumerate(keys):
                if key == "GT" or ("FORMAT", key) in seen:
                    continue
                seen.add(("FORMAT", key))
                for how in ("negative", "fractional", "missing"):
                    copy = list(self.records)
                    copy[at] = list(rec)
                    fields = copy[at][9].split(":")
                    fields[j] = edited_value(fields[j], how)
                    copy[at][9] = ":".join(fields)
                    out.append(("FORMAT", key, how, at, copy))
        paths = []
        for n, (kind, key, how, at, records) in enumerate(out):
            path = self.write("f%d_%s_%s_%s" % (n, kind, key, how), self.header, records)
            # A fraction in an Integer field is a damaged file, which
            # bcftools may refuse too; every other edit is a valid VCF.
            if not (how == "fractional" and self.types.get((kind, key), ("", ""))[1] == "Integer"):
                check = run_tool(BCFTOOLS, "view", path)
                self.assertEqual(check.returncode, 0, (key, how, check.stderr))
            paths.append((kind, key, how, "%s:%s" % tuple(records[at][:2]), path))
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

    def copiers(self, path, n):
        """(algo, driver words, output) of the readers that copy every record
        of path: the somatic filter (its statistics beside the input) and the
        DNA model applier."""
        shutil.copy(STATS, path + ".stats")
        rod, dna = self.path("rod%d.vcf.gz" % n), self.path("dna%d.vcf.gz" % n)
        # The stretch holding the edits, as for the joint caller.
        driver = ["-t", "2", "-r", REF, "--interval", STRETCH]
        return [("ROdoriro", driver + ["--algo", "ROdoriro", "-v", path, "--tumor_sample", "SAMPLE", rod], rod),
                ("DNAModelApply", driver + ["--algo", "DNAModelApply", "-m", self.dna_model, "-v", path, dna], dna)]

    def judge_copier(self, kind, key, how, path, rc, err, out):
        vtype = self.types.get((kind, key), ("", ""))[1]
        refused = how == "negative" and key in NEVER_NEGATIVE or how == "fractional" and vtype == "Integer"
        self.assertNotIn("terminate called", err)
        if rc == 0:
            with gzip.open(out, "rt") as f:
                self.assertNotIn("nan", f.read().lower(), "a NaN reached the output")
        if vtype in ("Integer", "Float") and refused:
            # Read or copied, the value is judged: refused, named.
            self.assertEqual(rc, 1, err)
            self.assertRegex(err, r"(?m)^Error: ")
            self.assertIn(key, err)
            self.assertIn(path, err)
        elif vtype in ("Integer", "Float") or how == "missing":
            self.assertEqual(rc, 0, err)
        elif rc != 0:
            # The joint caller's raw data (a String): copied as it stands, or
            # refused by a reader that reads it, naming it.
            self.assertEqual(rc, 1, err)
            self.assertIn(key, err)
            self.assertIn(path, err)

    def varcal(self, vcf, annotations, name):
        """(status, stderr, recalibration output) of VarCal trained on vcf
        with the guides' small-data settings and the sample's truth set."""
        out = self.path(name + ".recal.vcf.gz")
        args = ["-t", "2", "-r", REF, "--algo", "VarCal", "--vcf", vcf, "--resource", self.truth] + VARCAL
        for a in annotations:
            args += ["--annotation", a]
        rc, err = run(DRIVER, args + ["--tranches_file", self.path(name + ".tranches"), out])
        written = ""
        if rc == 0:
            with gzip.open(out, "rt") as f:
                written = f.read()
        return rc, err, written

    def varcal_annotations(self, kind, key):
        """DP, and the edited field when it is a number VarCal can read."""
        vtype = self.types.get((kind, key), ("", ""))[1]
        return ["DP"] + ([key] if kind == "INFO" and key != "DP" and vtype in ("Integer", "Float") else [])

    def clean_varcal(self, vcf, annotations):
        """VarCal's run on an undamaged file, once per annotation set."""
        k = (vcf, tuple(annotations))
        if k not in self.trained:
            self.trained[k] = self.varcal(vcf, annotations, "clean%d" % len(self.trained))
        return self.trained[k]

    def judge_varcal(self, kind, key, how, site, path, annotations, got, clean, calls):
        rc, err, written = got
        vtype = self.types.get((kind, key), ("", ""))[1]
        refused = how == "negative" and key in NEVER_NEGATIVE or how == "fractional" and vtype == "Integer"
        self.assertNotIn("terminate called", err)
        self.assertNotIn("nan", written.lower(), "a NaN reached the output")
        if refused and kind == "INFO" and key in annotations:
            # Read, and refused: named by field, record and file.
            self.assertEqual(rc, 1, err)
            self.assertRegex(err, r"(?m)^Error: ")
            for word in (key, site, path):
                self.assertIn(word, err)
            return
        if rc != 0:
            # Only where the undamaged file cannot train either (a field
            # constant over these few sites is no annotation to train on):
            # a refusal of the training set, not of the value.
            self.assertEqual(rc, 1, err)
            self.assertNotEqual(clean[0], 0, err)
            self.assertRegex(err, r"(?m)^Error: .*[Tt]raining data")
            return
        # Every call scored: none dropped for the value it holds.
        self.assertEqual(len([l for l in written.splitlines() if not l.startswith("#")]), calls)

    def test_each_field_negative_fractional_missing(self):
        fixtures = self.fixtures()
        keys = {(k, key) for k, key, _, _, _ in fixtures}
        # The fields the readers sum and check are among those tried.
        for field in (("INFO", "DP"), ("INFO", "MLEAC"), ("INFO", "BaseQRankSum"), ("FORMAT", "PL"),
                      ("INFO", "AS_SB_TABLE"), ("INFO", "AS_RAW_MQ"), ("INFO", "AS_RAW_ReadPosRankSum"),
                      ("INFO", "AS_RAW_MQRankSum"),
                      ("FORMAT", "GQ"), ("FORMAT", "AD"), ("FORMAT", "DP"), ("FORMAT", "MIN_DP")):
            self.assertIn(field, keys)
        calls = len([r for r in self.records if r[4] != "<NON_REF>"])
        self.assertGreaterEqual(calls, 40)
        for n, (kind, key, how, site, path) in enumerate(fixtures):
            # Every site of the stretch holding the edits (all-sites output
            # is the costly part of the joint caller).
            self.assertLessEqual(int(site.split(":")[1]), STRETCH_END, site)
            self.assertEqual(site.split(":")[0], "chr1")
            joint = self.path("joint%d.vcf.gz" % n)
            rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--interval", STRETCH, "--algo", "Convelder",
                                   "--emit_mode", "all", "-v", path, joint])
            written = ""
            if rc == 0:
                with gzip.open(joint, "rt") as f:
                    written = f.read()
            with self.subTest(algo="Convelder", field=key, kind=kind, value=how):
                self.judge("Convelder", kind, key, how, path, rc, err, written)
            if rc == 0:
                # What the joint caller made of the value trains as any
                # joint call set does, every call scored.
                joint = self.path("calls%d.vcf.gz" % n)
                rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--algo", "Convelder", "-v", path, joint])
                self.assertEqual(rc, 0, err)
                with gzip.open(joint, "rt") as f:
                    written = f.read()
                alts = len([l for l in written.splitlines() if not l.startswith("#")])
                got = self.varcal(joint, JOINT_ANNOTATIONS, "chain%d" % n)
                with self.subTest(algo="VarCal", input="joint", field=key, kind=kind, value=how):
                    self.assertEqual(got[0], 0, got[1])
                    self.judge_varcal(kind, key, how, site, joint, JOINT_ANNOTATIONS, got, got, alts)
            # The damaged file itself, its field among the annotations.
            annotations = self.varcal_annotations(kind, key)
            clean = self.clean_varcal(self.gvcf, annotations)
            got = self.varcal(path, annotations, "direct%d" % n)
            with self.subTest(algo="VarCal", field=key, kind=kind, value=how):
                self.judge_varcal(kind, key, how, site, path, annotations, got, clean, calls)
            metrics = self.path("metrics%d" % n)
            rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--algo", "CollectVCMetrics", "-v", path, "--dbsnp",
                                   self.dbsnp, metrics])
            with self.subTest(algo="CollectVCMetrics", field=key, kind=kind, value=how):
                self.judge("CollectVCMetrics", kind, key, how, path, rc, err, "")
            for algo, args, out in self.copiers(path, n):
                rc, err = run(DRIVER, args)
                with self.subTest(algo=algo, field=key, kind=kind, value=how):
                    self.judge_copier(kind, key, how, path, rc, err, out)
        # The undamaged file through the copiers: taken whole.
        for algo, args, out in self.copiers(self.gvcf, len(fixtures)):
            rc, err = run(DRIVER, args)
            self.assertEqual(rc, 0, (algo, err))
        # Trained on the undamaged file with DP alone, and with each number
        # of the calls beside it that varies over these sites.
        self.assertEqual(self.clean_varcal(self.gvcf, ["DP"])[0], 0)
        self.assertEqual(self.clean_varcal(self.gvcf, ["DP", "BaseQRankSum"])[0], 0)

    def test_sums_past_the_integer_range(self):
        # Two legal gVCFs whose depths and strand counts sum past 32 bits at
        # one call: the joint DP is written at the Integer range's end and
        # said so (bcftools reads a number, not a missing value), and the
        # strand table's sums keep their bias (AS_FS is not that of an empty
        # table).
        at = next(i for i, r in enumerate(self.records) if r[4] != "<NON_REF>" and "AS_SB_TABLE=" in r[7]
                  and ";DP=" in ";" + r[7])
        rec = list(self.records[at])
        groups = len(dict(i.partition("=")[::2] for i in rec[7].split(";"))["AS_SB_TABLE"].split("|"))
        table = "|".join(["2000000000,0", "0,2000000000"] + ["0,0"] * (groups - 2))
        rec[7] = ";".join("DP=2000000000" if i.startswith("DP=") else "AS_SB_TABLE=" + table
                          if i.startswith("AS_SB_TABLE=") else i for i in rec[7].split(";"))
        site = "%s:%s" % (rec[0], rec[1])
        paths = []
        for sample in ("A", "B"):
            header = self.header[:-1] + ["\t".join(self.header[-1].split("\t")[:9] + [sample])]
            paths.append(self.write("big_" + sample, header, [rec]))
        joint = self.path("big_joint.vcf.gz")
        rc, err = run(DRIVER, ["-t", "2", "-r", REF, "--algo", "Convelder", "--annotation", "AS_FS", "-v", paths[0],
                               "-v", paths[1], joint])
        self.assertEqual(rc, 0, err)
        self.assertRegex(err, r"Warning: .*INFO DP at %s, 4000000000, passes the VCF Integer range" % site)
        got = run_tool(BCFTOOLS, "query", "-r", site, "-f", "%DP\t%INFO/AS_FS\n", joint)
        self.assertEqual(got.returncode, 0, got.stderr)
        dp, fs = got.stdout.decode().strip().split("\t")
        self.assertEqual(dp, "2147483647")
        # 4e9 reads split by strand between the alleles: a strong bias, not
        # the 0 of a table whose sums wrapped.
        self.assertGreater(float(fs.split(",")[0]), 100)


if __name__ == "__main__":
    unittest.main()
