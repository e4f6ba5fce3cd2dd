"""Somatic genotyping of Trevasin2 and Pardune2 on the seeded somatic fixture
(somatic_fixture.py): the calls, normalised with the truth by bcftools norm,
meet the scorer's floors for SNVs and indels; FORMAT AF lies in the 99 %
binomial interval of the planted fraction (scipy, depth by samtools) and
TLOD grows with the fraction; bcftools and tabix read the output; panel,
germline-frequency, given-allele, tumor-only, contamination, mate and
phasing options show in the records; the output does not depend on threads,
shard sizes or sharding with --merge."""
import gzip
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest

import e2e_util as u
from e2e_util import DRIVER, ScratchTestCase

sys.path.insert(0, u.HERE)
import somatic_fixture  # noqa: E402
import somatic_score  # noqa: E402

try:
    from scipy.stats import binom
except ImportError:  # judged by need() below
    binom = None

FIXTURE_DIR = os.path.join(u.TMP_BASE, "somatic_fixture")
ALGOS = ("Trevasin2", "Pardune2")
PHASE_KEYS = ("PGT", "PID", "PS")
# The stretch of the thread and shard runs: several shards of each layout,
# the split of the sharded runs and a second contig.
IDENTITY = "chr1:30001-50000,chr2:1-18000"
# The record-by-record comparisons with a plain run run there too.
STRETCH = ("-t", "8", "--interval", IDENTITY)


def records(path):
    with gzip.open(path, "rt") as f:
        return [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]


def info(fields):
    out = {}
    for item in fields[7].split(";"):
        k, _, v = item.partition("=")
        out[k] = v
    return out


def sample_values(fields, column):
    """{FORMAT key: value} of one sample column (9 = first)."""
    return dict(zip(fields[8].split(":"), fields[column].split(":")))


GENOTYPING_INFO = ("TLOD", "NLOD", "NALOD", "POPAF", "PON", "ECNT")
GENOTYPING_FORMAT = ("GT", "AF", "PGT", "PID", "PS")


def genotyping_keys(fields):
    """The site columns and the keys the genotyping itself writes."""
    i = info(fields)
    columns = [{k: v for k, v in sample_values(fields, c).items() if k in GENOTYPING_FORMAT}
               for c in range(9, len(fields))]
    return fields[:7], {k: v for k, v in i.items() if k in GENOTYPING_INFO}, columns


def tumor_depth_sum(recs):
    """FORMAT DP of the TUMOR column (the last one here) over the records."""
    return sum(int(sample_values(r, len(r) - 1)["DP"]) for r in recs)


def without_command_line(path):
    with gzip.open(path, "rt") as f:
        return [l for l in f if "CommandLine" not in l]


@u.need(u.SAMTOOLS and u.BCFTOOLS and u.TABIX, "samtools, bcftools and tabix")
@u.need(all(map(shutil.which, ("art_illumina", "bwa"))), "art_illumina and bwa")
@u.need(binom is not None, "scipy")
class SomaticGenotypingTest(ScratchTestCase):
    scratch_prefix = "somatic_genotyping_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.truth, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.pon = os.path.join(FIXTURE_DIR, "pon.vcf.gz")
        cls.truth_norm = somatic_score.norm_truth(cls.truth, cls.ref)
        cls.runs = {}

    def run_algo(self, algo, driver_args=("-t", "8"), algo_args=(), normal=True, env=None, expect_rc=0,
                 bam=False):
        """(output VCF, stderr) of one run, cached by its arguments."""
        key = (algo, tuple(driver_args), tuple(algo_args), normal, tuple(sorted((env or {}).items())), bam)
        if key in self.runs:
            return self.runs[key]
        d = tempfile.mkdtemp(prefix="run", dir=self.tmp)
        out = os.path.join(d, "out.vcf.gz")
        args = ["-r", self.ref, "-i", self.tumor] + (["-i", self.normal] if normal else [])
        args += list(driver_args) + ["--algo", algo, "--tumor_sample", "TUMOR"]
        if normal:
            args += ["--normal_sample", "NORMAL"]
        if bam:
            args += ["--bam_output", os.path.join(d, "haps.bam")]
        args += ["--trim_itr_errors", "0"] + list(algo_args) + [out]
        rc, err = u.run(DRIVER, args, env=env, timeout=900)
        self.assertEqual(rc, expect_rc, err[-3000:])
        self.runs[key] = (out, err)
        return out, err

    @staticmethod
    def window(sites):
        return ("-t", "8", "--interval", u.site_windows(sites))

    def somatic(self, af=None, snv=True):
        return [v for v in self.truth if v["kind"] == "somatic" and (af is None or v["af"] == af)
                and (len(v["ref"]) == 1 == len(v["alt"])) == snv]

    def tumor_depth(self, sites):
        """{(contig, pos): tumor depth} by samtools depth with the callers'
        read filters."""
        bed = os.path.join(self.tmp, "sites.bed")
        with open(bed, "w") as f:
            for c, p in sorted(sites):
                f.write("%s\t%d\t%d\n" % (c, p - 1, p))
        out = subprocess.run([u.SAMTOOLS, "depth", "-a", "-Q", "20", "-G", "0x704", "-b", bed, self.tumor],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=True).stdout
        return {(t[0], int(t[1])): int(t[2]) for t in (l.split("\t") for l in out.splitlines())}

    def test_fixture_calls_meet_the_floors(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out, _ = self.run_algo(algo, algo_args=("--pon", self.pon, "--call_pon_sites"))
                result = somatic_score.score_alleles(self.truth_norm, somatic_score.norm_calls(out, self.ref))
                table = somatic_score.format_allele_table(result, algo)
                self.assertEqual(somatic_score.allele_floor_failures(result), [], table)
                # every record at a panel site, and only those, carries PON
                recs = records(out)
                panel = {(v["contig"], v["pos"]) for v in self.truth if v["kind"] == "panel"}
                flagged = {(r[0], int(r[1])) for r in recs if "PON" in info(r)}
                self.assertTrue(flagged)
                self.assertLessEqual(flagged, panel)
                self.assertEqual(flagged, panel & {(r[0], int(r[1])) for r in recs})
                for r in recs:
                    i = info(r)
                    n = len(r[4].split(","))
                    for key in ("TLOD", "NLOD", "NALOD", "POPAF"):
                        self.assertEqual(len(i[key].split(",")), n, r)
                    self.assertEqual(i["POPAF"], "6")
                    tumor = sample_values(r, 10)
                    self.assertEqual(tumor["GT"], "0/" + "/".join(str(k) for k in range(1, n + 1)))
                    self.assertEqual(sample_values(r, 9)["GT"], "0/0")
                    self.assertTrue(all(float(x) >= 3.0 for x in i["TLOD"].split(",")), r)
                # oracles read the file
                p = subprocess.run([u.BCFTOOLS, "view", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                p = subprocess.run([u.BCFTOOLS, "norm", "-c", "e", "-f", self.ref, "-o", os.devnull, out],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn("REF_MISMATCH", p.stderr)
                p = subprocess.run([u.TABIX, out, "chr2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(len(p.stdout.splitlines()), sum(1 for r in recs if r[0] == "chr2"))

    def test_allele_fractions_and_tlod_by_fraction(self):
        out, _ = self.run_algo("Trevasin2")
        calls = {}
        for r in records(out):
            for k, alt in enumerate(r[4].split(",")):
                tumor = sample_values(r, 10)
                calls[(r[0], int(r[1]), r[3], alt)] = (float(tumor["AF"].split(",")[k]),
                                                       float(info(r)["TLOD"].split(",")[k]))
        found = [(v, calls[(v["contig"], v["pos"], v["ref"], v["alt"])]) for v in self.somatic()
                 if (v["contig"], v["pos"], v["ref"], v["alt"]) in calls]
        self.assertGreater(len(found), 60)
        depth = self.tumor_depth({(v["contig"], v["pos"]) for v, _ in found})
        inside = 0
        for v, (af, _) in found:
            n = depth[(v["contig"], v["pos"])]
            lo, hi = binom.interval(0.99, n, v["af"])
            inside += lo / n <= af <= hi / n
        self.assertGreaterEqual(inside, 0.9 * len(found), (inside, len(found)))
        medians = [statistics.median(t for v, (_, t) in found if v["af"] == af) for af in somatic_fixture.BINS]
        self.assertEqual(medians, sorted(medians))
        self.assertEqual(len(set(medians)), len(medians))

    def test_thread_and_shard_invariance(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                base, _ = self.run_algo(algo, ("-t", "1", "--interval", IDENTITY), bam=True)
                text = without_command_line(base)
                self.assertGreater(len(records(base)), 20)
                bam_text = self.bam_text(base)
                for args in (("-t", "8"), ("-t", "8", "--traverse_param", "7000/1000"),
                             ("-t", "1", "--traverse_param", "20011/997")):
                    args += ("--interval", IDENTITY)
                    out, _ = self.run_algo(algo, args, bam=True)
                    self.assertEqual(without_command_line(out), text, args)
                    with open(out + ".stats") as a, open(base + ".stats") as b:
                        self.assertEqual(a.read(), b.read())
                    self.assertEqual(self.bam_text(out), bam_text, args)
                parts = [self.run_algo(algo, ("-t", "4", "--interval", IDENTITY, "--shard", shard))[0]
                         for shard in ("chr1:1-41100", "chr1:41101-120000,chr2")]
                merged = os.path.join(self.tmp, algo + "_merged.vcf.gz")
                rc, err = u.run(DRIVER, ["--algo", algo, "--merge", merged] + parts)
                self.assertEqual(rc, 0, err)
                self.assertEqual(records(merged), records(base))

    def bam_text(self, vcf):
        bam = os.path.join(os.path.dirname(vcf), "haps.bam")
        p = subprocess.run([u.SAMTOOLS, "view", "-h", bam], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, check=True)
        return [l for l in p.stdout.splitlines() if not l.startswith("@PG")]

    def test_tumor_only(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out, _ = self.run_algo(algo, normal=False)
                recs = records(out)
                self.assertTrue(all(len(r) == 10 for r in recs))
                for r in recs:
                    i = info(r)
                    self.assertNotIn("NLOD", i)
                    self.assertNotIn("NALOD", i)
                    self.assertEqual(set(i["POPAF"].split(",")), {"7.3"})
                result = somatic_score.score_alleles(self.truth_norm, somatic_score.norm_calls(out, self.ref))
                bad = [f for f in somatic_score.allele_floor_failures(result, with_normal=False)
                       if not f.startswith("precision")]
                self.assertEqual(bad, [], somatic_score.format_allele_table(result, algo))
                # without a normal the germline heterozygotes are called too
                self.assertGreater(result["germline"], 30)

    def vcf(self, name, lines, info_af=True):
        head = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=120000>\n##contig=<ID=chr2,length=80000>\n"
        if info_af:
            head += '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">\n'
        head += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        return u.indexed_vcf(os.path.join(self.tmp, name), head + "".join(lines))

    def strong_snvs(self, n):
        sites = [v for v in self.somatic(0.4) if not v["in_normal"]]
        self.assertGreaterEqual(len(sites), n)
        return sites[:n]

    def other_base(self, v, k=0):
        return [b for b in "ACGT" if b not in (v["ref"], v["alt"])][k]

    def test_germline_frequencies(self):
        s1, s2, s3 = self.strong_snvs(3)
        # an indel written in its normalised form by the truth
        ind = next(v for k, v in sorted(self.truth_norm.items()) if v["kind"] == "somatic" and v["af"] == 0.4
                   and len(k[2]) != len(k[3]) and k == (v["contig"], v["pos"], v["ref"], v["alt"]))
        seq = u.read_fasta(self.ref)[ind["contig"]]
        tail = seq[ind["pos"] - 1 + len(ind["ref"])]
        lines = sorted([
            (s1, "%s\t%d\t.\t%s\t%s,%s\t.\t.\tAF=0.1,0.2\n" % (s1["contig"], s1["pos"], s1["ref"], s1["alt"],
                                                              self.other_base(s1))),
            (s2, "%s\t%d\t.\t%s\t%s,%s\t.\t.\tAF=0.1,0.2\n" % (s2["contig"], s2["pos"], s2["ref"],
                                                              self.other_base(s2), s2["alt"])),
            # the same indel written with one more reference base
            (ind, "%s\t%d\t.\t%s\t%s\t.\t.\tAF=0.001\n" % (ind["contig"], ind["pos"], ind["ref"] + tail,
                                                          ind["alt"] + tail)),
        ], key=lambda x: (x[0]["contig"], x[0]["pos"]))
        good = self.vcf("germline.vcf", [l for _, l in lines])
        want = {(s1["contig"], s1["pos"]): "1", (s2["contig"], s2["pos"]): "0.699",
                (ind["contig"], ind["pos"]): "3"}
        near = self.window([(v["contig"], v["pos"]) for v in (s1, s2, ind)])
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out, _ = self.run_algo(algo, near, algo_args=("--germline_vcf", good))
                got = {(r[0], int(r[1])): info(r)["POPAF"] for r in records(out) if (r[0], int(r[1])) in want}
                self.assertEqual(got, want)
        # The same records in lower case (bcftools keeps the case).
        lower = self.vcf("germline_lower.vcf", ["\t".join(f[:3] + [f[3].lower(), f[4].lower()] + f[5:])
                                                for f in (l.split("\t") for _, l in lines)])
        out, _ = self.run_algo("Trevasin2", near, algo_args=("--germline_vcf", lower))
        got = {(r[0], int(r[1])): info(r)["POPAF"] for r in records(out) if (r[0], int(r[1])) in want}
        self.assertEqual(got, want)
        bad = self.vcf("germline_bad.vcf", ["%s\t%d\t.\t%s\t%s,%s\t.\t.\tAF=0.1\n" % (
            s3["contig"], s3["pos"], s3["ref"], s3["alt"], self.other_base(s3))])
        near = self.window([(s3["contig"], s3["pos"])])
        _, err = self.run_algo("Trevasin2", near, algo_args=("--germline_vcf", bad), expect_rc=1)
        self.assertIn("Trevasin2: for variant at %s@%d in germline vcf %s, the size of AF doesn't match that of ALT"
                      % (s3["contig"], s3["pos"], bad), err)
        out, _ = self.run_algo("Pardune2", near, algo_args=("--germline_vcf", bad))
        got = [info(r)["POPAF"] for r in records(out) if (r[0], int(r[1])) == (s3["contig"], s3["pos"])]
        self.assertEqual(got, ["1"])

    def test_panel_record_must_start_at_the_site(self):
        s1, s2 = self.strong_snvs(2)
        seq = u.read_fasta(self.ref)
        before = seq[s2["contig"]][s2["pos"] - 2: s2["pos"]]
        pon = self.vcf("pon_pos.vcf", sorted([
            "%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (s1["contig"], s1["pos"], s1["ref"], self.other_base(s1)),
            "%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (s2["contig"], s2["pos"] - 1, before, before[0]),
        ], key=lambda l: (l.split("\t")[0], int(l.split("\t")[1]))), info_af=False)
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out, _ = self.run_algo(algo, self.window([(v["contig"], v["pos"]) for v in (s1, s2)]),
                                       algo_args=("--pon", pon, "--call_pon_sites"))
                flags = {(r[0], int(r[1])): "PON" in info(r) for r in records(out)}
                self.assertEqual(flags.get((s1["contig"], s1["pos"])), True)
                self.assertEqual(flags.get((s2["contig"], s2["pos"])), False)

    def test_given_alleles_are_forced(self):
        (s1,) = self.strong_snvs(1)
        seq = u.read_fasta(self.ref)["chr1"]
        # a planted site, and a base far from any planted variant
        quiet = self.quiet_position()
        other = [b for b in "ACGT" if b != seq[quiet - 1]][0]
        given = self.vcf("given.vcf", sorted([
            "%s\t%d\t.\t%s\t%s\t.\t.\t.\n" % (s1["contig"], s1["pos"], s1["ref"], s1["alt"]),
            "chr1\t%d\t.\t%s\t%s\t.\t.\t.\n" % (quiet, seq[quiet - 1], other),
        ], key=lambda l: (l.split("\t")[0], int(l.split("\t")[1]))), info_af=False)
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out, _ = self.run_algo(algo, self.window([(s1["contig"], s1["pos"]), ("chr1", quiet)]),
                                       algo_args=("--given", given))
                recs = {(r[0], int(r[1])): r for r in records(out)}
                r = recs.get(("chr1", quiet))
                self.assertIsNotNone(r)
                self.assertEqual(r[3:5], [seq[quiet - 1], other])
                self.assertLess(float(info(r)["TLOD"]), 3.0)
                self.assertIn((s1["contig"], s1["pos"]), recs)

    def quiet_position(self):
        """A chr1 position at least 400 bases from every planted variant."""
        return next(p for p in range(3000, 100000, 97) if all(
            v["contig"] != "chr1" or abs(v["pos"] - p) > 400 for v in self.truth))

    def test_phased_records(self):
        seq = u.read_fasta(self.ref)["chr1"]
        quiet = self.quiet_position()
        sites = [(p, seq[p - 1], [b for b in "ACGT" if b != seq[p - 1]][0]) for p in (quiet, quiet + 30)]
        given = self.vcf("given_pair.vcf", ["chr1\t%d\t.\t%s\t%s\t.\t.\t.\n" % s for s in sites], info_af=False)
        for algo in ALGOS:
            with self.subTest(algo=algo):
                near = self.window([("chr1", quiet)])
                on, _ = self.run_algo(algo, near, algo_args=("--given", given))
                off, _ = self.run_algo(algo, near, algo_args=("--given", given, "--phasing", "0"))
                pair = [r for r in records(on) if (r[0], int(r[1])) in {("chr1", p) for p, _, _ in sites}]
                self.assertEqual([r[3:5] for r in pair], [[ref, alt] for _, ref, alt in sites])
                pids = set()
                for r in pair:
                    self.assertEqual(info(r)["ECNT"], "2")
                    for column in (9, 10):
                        v = sample_values(r, column)
                        self.assertEqual(v["PS"], str(quiet))
                        self.assertIn(v["PGT"], ("0|1", "1|0"))
                        pids.add(v["PID"])
                self.assertEqual(pids, {"%d_%s_%s" % sites[0]})
                # phasing off: the same records without the phasing keys
                self.assertEqual(len(records(on)), len(records(off)))
                for a, b in zip(records(on), records(off)):
                    self.assertEqual(a[:8], b[:8])
                    self.assertFalse(set(b[8].split(":")) & set(PHASE_KEYS), b)

    def test_contamination_downsampling(self):
        (s1,) = self.strong_snvs(1)
        plain, _ = self.run_algo("Trevasin2")
        dbg = {"dbgloc": "%s:%d-%d#%d" % (s1["contig"], s1["pos"], s1["pos"], 0x100)}
        near = ("-t", "2", "--interval", u.site_windows([(s1["contig"], s1["pos"])]))
        removed = {}
        for mode in ("0", "1"):
            args = ("--tumor_contamination_frac", "0.05", "--normal_contamination_frac", "0.04",
                    "--contamination_downsample_mode", mode)
            for algo in ALGOS:
                with self.subTest(algo=algo, mode=mode):
                    out, _ = self.run_algo(algo, STRETCH, algo_args=args)
                    # the scores use every read: the genotyping keys do not
                    # change; the annotators see fewer tumor reads
                    base = records(self.run_algo(algo, STRETCH)[0])
                    self.assertGreater(len(base), 20)
                    self.assertEqual([genotyping_keys(r) for r in records(out)], [genotyping_keys(r) for r in base])
                    self.assertLess(tumor_depth_sum(records(out)), tumor_depth_sum(base))
            _, err = self.run_algo("Trevasin2", near, algo_args=args, env=dbg)
            self.assertIn("contaminationDownsampling for sample TUMOR with frac 0.050000 nAllele=2\n", err)
            self.assertIn("contaminationDownsampling for sample NORMAL with frac 0.040000 nAllele=2\n", err)
            m = re.search(r"totalValidRead (\d+) numReadsToRemove (\d+)\n(?:Allele:.*\ncounts:.*\ntarget:.*\n)?"
                          r"read filtered by contamination downsample\n((?:R\d+ .*\n)*)", err)
            self.assertTrue(m, err[-3000:])
            self.assertEqual(int(m.group(2)), int(0.05 * int(m.group(1))))
            gone = m.group(3).splitlines()
            self.assertTrue(all(l.endswith("\tT") for l in gone))
            removed[mode] = gone
        self.assertEqual(len(removed["0"]), len(removed["1"]))
        self.assertGreater(len(removed["0"]), 0)
        self.assertEqual(records(plain), records(self.run_algo("Trevasin2")[0]))

    def test_independent_mates_and_phasing_off(self):
        for algo in ALGOS:
            with self.subTest(algo=algo):
                out, _ = self.run_algo(algo, algo_args=("--independent_mates", "1"))
                result = somatic_score.score_alleles(self.truth_norm, somatic_score.norm_calls(out, self.ref))
                self.assertEqual(somatic_score.allele_floor_failures(result), [],
                                 somatic_score.format_allele_table(result, algo))
                self.assertNotEqual(records(out), records(self.run_algo(algo)[0]))
                # (the plain run phases no record of this fixture)
                off, _ = self.run_algo(algo, STRETCH, algo_args=("--phasing", "0"))
                base = records(self.run_algo(algo, STRETCH)[0])
                self.assertGreater(len(base), 20)
                for r in records(off):
                    self.assertFalse(set(r[8].split(":")) & set(PHASE_KEYS), r)
                strip = [r[:8] for r in base]
                self.assertEqual([r[:8] for r in records(off)], strip)

    def test_event_counts_and_debug_dump(self):
        out, _ = self.run_algo("Trevasin2")
        recs = records(out)
        i = 0
        multi = 0
        while i < len(recs):
            n = int(info(recs[i])["ECNT"])
            group = recs[i:i + n]
            self.assertEqual([int(info(r)["ECNT"]) for r in group], [n] * n)
            self.assertTrue(all(r[0] == group[0][0] for r in group))
            self.assertLess(int(group[-1][1]) - int(group[0][1]), 400)
            multi += n > 1
            i += n
        self.assertGreater(multi, 0)
        # three given alleles in one region: three records with ECNT 3
        seq = u.read_fasta(self.ref)["chr1"]
        quiet = self.quiet_position()
        sites = [(p, seq[p - 1], [b for b in "ACGT" if b != seq[p - 1]][1]) for p in (quiet, quiet + 25, quiet + 50)]
        given = self.vcf("given_three.vcf", ["chr1\t%d\t.\t%s\t%s\t.\t.\t.\n" % s for s in sites], info_af=False)
        out, _ = self.run_algo("Trevasin2", self.window([("chr1", quiet)]), algo_args=("--given", given))
        three = [r for r in records(out) if r[0] == "chr1" and quiet <= int(r[1]) <= quiet + 50]
        self.assertEqual([(int(r[1]), r[3], r[4]) for r in three], sites)
        self.assertEqual([info(r)["ECNT"] for r in three], ["3"] * 3)
        (s1,) = self.strong_snvs(1)
        near = ("-t", "2", "--interval", u.site_windows([(s1["contig"], s1["pos"])]))
        _, err = self.run_algo("Trevasin2", near, env={"dbgloc": "%s:%d-%d#%d" % (
            s1["contig"], s1["pos"], s1["pos"], 0x100)})
        lines = err.splitlines()
        self.assertIn("Events at loc %d" % s1["pos"], lines)
        at = lines.index("Events at loc %d" % s1["pos"])
        self.assertEqual(lines[at + 1], "[%s*, %s]" % (s1["ref"], s1["alt"]))
        self.assertIn("org read likelihoods per allele", lines)
        self.assertTrue(any(re.match(r"^Total tumor reads: \d+, normal reads: \d+$", l) for l in lines))
        self.assertTrue(any(re.match(r"^R\d+ \S+\t\d+\t\d+\t\S+\tT\t-?\d+\.\d\d\t-?\d+\.\d\d$", l) for l in lines))
        for head in ("Calculated tumor LOD :", "Calculated normal LOD :", "Calculated normal artifact LOD :"):
            self.assertTrue(any(re.match(r"^%s\t-?\d+\.\d\d$" % re.escape(head), l) for l in lines), head)


if __name__ == "__main__":
    unittest.main()
