"""SVSolver end to end on the planted-junction fixture of
testdata/make_svsolver_testdata.py: every junction within the limits paired as
planted and nothing else (checked against the fixture's truth), the records
otherwise as in the input (bcftools), the index against tabix's own, the same
bytes at 1 and 8 threads, every record written whatever its contig, the
matches dump, and the option and input errors."""
import gzip
import os
import re
import shutil
import subprocess
import sys
import unittest

import e2e_util
from e2e_util import (BCFTOOLS, BGZIP, DRIVER, TABIX, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, indexed_vcf,
                      need, run, run_tool)

REF = os.path.join(TESTDATA, "ref.fa")
FIXTURE = os.path.join(TESTDATA, "svsolver_breakends.vcf.gz")
TRUTH = os.path.join(TESTDATA, "svsolver_truth.tsv")
SCRIPT = os.path.join(TESTDATA, "make_svsolver_testdata.py")
MATE_R = re.compile(r"^([A-Za-z]+)([\[\]])([^:\[\]]+):(\d+)([\[\]])$")
MATE_L = re.compile(r"^([\[\]])([^:\[\]]+):(\d+)([\[\]])([A-Za-z]+)$")


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]


def read_truth():
    """{(id, allele): fields after the allele}."""
    truth = {}
    with open(TRUTH) as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split("\t")
            truth[(fields[0], int(fields[1]))] = fields[2:]
    return truth


def parse_mate(alt):
    """(mate contig, 1-based position, bracket, junction bases, side of the
    bases) of a mate-bracket ALT, or None."""
    m = MATE_R.match(alt)
    if m:
        if m.group(2) != m.group(5):
            return None
        return m.group(3), int(m.group(4)), m.group(2), m.group(1), "R"
    m = MATE_L.match(alt)
    if m and m.group(1) == m.group(4):
        return m.group(2), int(m.group(3)), m.group(1), m.group(5), "L"
    return None


@need(BCFTOOLS and TABIX and BGZIP, "bcftools, tabix and bgzip")
class SVSolverTest(ScratchTestCase):
    scratch_prefix = "e2e_svsolver_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.out1 = cls.solve(["-t", "1"], "t1.vcf.gz")
        cls.out8 = cls.solve(["-t", "8", "--traverse_param", "3000"], "t8.vcf.gz")

    @classmethod
    def solve(cls, driver, name, vcf=FIXTURE, extra=()):
        out = os.path.join(cls.tmp, name)
        rc, err = run(DRIVER, list(driver) + ["-r", REF, "--algo", "SVSolver", "--vcf", vcf] + list(extra) + [out])
        assert rc == 0, err
        return out

    def test_fixture_script_reproduces_the_fixture(self):
        again = self.path("again")
        subprocess.run([sys.executable, SCRIPT, again], check=True)
        with gzip.open(os.path.join(again, "svsolver_breakends.vcf.gz"), "rt") as a, gzip.open(FIXTURE, "rt") as b:
            self.assertEqual(a.read(), b.read())
        with open(os.path.join(again, "svsolver_truth.tsv")) as a, open(TRUTH) as b:
            self.assertEqual(a.read(), b.read())

    def test_planted_junctions_are_paired_as_planted(self):
        truth = read_truth()
        inputs = {rec[2]: rec for rec in data_lines(FIXTURE)}
        outputs = data_lines(self.out1)
        self.assertEqual(len(outputs), len(inputs))
        paired = 0
        for rec in outputs:
            rid = rec[2]
            before = inputs[rid]
            alleles = rec[4].split(",")
            old = before[4].split(",")
            self.assertEqual(len(alleles), len(old), rid)
            overlaps = None
            m = re.search(r"(?:^|;)BNDOVL=([0-9,]+)$", rec[7])
            if m:
                overlaps = [int(x) for x in m.group(1).split(",")]
                self.assertEqual(len(overlaps), len(alleles), rid)
            cipos = re.search(r"(?:^|;)CIPOS=(-?\d+,-?\d+);BNDOVL", rec[7])
            expected_cipos = ""
            for i, (alt, was) in enumerate(zip(alleles, old)):
                t = truth.get((rid, i))
                with self.subTest(record=rid, allele=i):
                    if t is None or t[0] == "unpaired":
                        self.assertEqual(alt, was)
                        if overlaps:
                            self.assertEqual(overlaps[i], 0)
                        continue
                    mate = parse_mate(alt)
                    self.assertIsNotNone(mate, alt)
                    contig, pos, bracket, junction, cipos_text = t[1], int(t[2]), t[3], t[4], t[5] if len(t) > 5 else ""
                    self.assertEqual(mate[:4], (contig, pos, bracket, junction))
                    self.assertEqual(mate[4], "R" if was[0] != "." else "L")
                    self.assertGreaterEqual(overlaps[i], 20)
                    expected_cipos = expected_cipos or cipos_text
                    paired += 1
            with self.subTest(record=rid):
                self.assertEqual(cipos.group(1) if cipos else "", expected_cipos)
                if overlaps is None:
                    self.assertEqual(rec[7], before[7])
                elif before[7] == ".":
                    # a missing INFO gives way to the new keys
                    self.assertRegex(rec[7], r"^(CIPOS=-?\d+,-?\d+;)?BNDOVL=[0-9,]+$")
                else:
                    # the input INFO stays in front of the new keys
                    self.assertTrue(rec[7].startswith(before[7] + ";"), rec[7])
        self.assertEqual(paired, sum(1 for t in truth.values() if t[0] == "paired"))
        self.assertGreater(paired, 100)

    def test_bcftools_reads_the_output_and_only_solved_alleles_change(self):
        p = run_tool(BCFTOOLS, "view", self.out1)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, b"")
        fixed = "%CHROM\t%POS\t%ID\t%REF\t%QUAL\t%FILTER[\t%GT\t%AD]\n"
        q = lambda path, fmt: run_tool(BCFTOOLS, "query", "-f", fmt, path).stdout.decode().splitlines()
        self.assertEqual(q(self.out1, fixed), q(FIXTURE, fixed))
        before = q(FIXTURE, "%ALT\t%INFO\n")
        after = q(self.out1, "%ALT\t%INFO\n")
        self.assertEqual(len(before), len(after))
        changed = 0
        for b, a in zip(before, after):
            b_alt, b_info = b.split("\t")
            a_alt, a_info = a.split("\t")
            if a_alt == b_alt:
                self.assertEqual(a_info, b_info)
                continue
            changed += 1
            self.assertIn("BNDOVL=", a_info)
            for x, y in zip(b_alt.split(","), a_alt.split(",")):
                if x != y:
                    self.assertIsNotNone(parse_mate(y), y)
        self.assertGreater(changed, 100)
        header = run_tool(BCFTOOLS, "view", "-h", self.out1).stdout.decode()
        self.assertIn('##INFO=<ID=BNDOVL,Number=A,Type=Integer,Description="Overlapped bases between breakend '
                      'mates">', header)
        self.assertIn("##INFO=<ID=CIPOS,Number=2,Type=Integer", header)

    def test_same_bytes_at_any_thread_count(self):
        with open(self.out1, "rb") as a, open(self.out8, "rb") as b:
            self.assertEqual(a.read(), b.read())
        with open(self.out1 + ".tbi", "rb") as a, open(self.out8 + ".tbi", "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_our_index_finds_what_tabix_finds(self):
        copy = self.path("copy.vcf.gz")
        shutil.copy(self.out1, copy)
        subprocess.run([TABIX, "-f", "-p", "vcf", copy], check=True)
        for region in ("chr1", "chr2", "chr1:1-3000", "chr1:5000-5400", "chr2:7000-15000", "chr2:1-1"):
            with self.subTest(region=region):
                ours = run_tool(TABIX, self.out1, region)
                theirs = run_tool(TABIX, copy, region)
                self.assertEqual(ours.returncode, 0)
                self.assertEqual(ours.stdout, theirs.stdout)

    def test_every_record_is_written_whatever_its_contig(self):
        # chr3 is missing from the header and chr2's contig line has no length.
        text = ("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2>\n"
                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                "chr1\t100\ta\tA\tA.\t.\t.\t.\n"
                "chr1\t19999\tb\tA\tG\t.\t.\t.\n"
                "chr2\t5\td\tA\tG\t.\t.\t.\n"
                "chr2\t900000\te\tA\tG\t.\t.\t.\n"
                "chr3\t7\tf\tA\tG\t.\t.\t.\n"
                "chr3\t1200\tg\tA\tC\t.\t.\t.\n")
        vcf = indexed_vcf(self.path("odd.vcf"), text)
        out = self.solve(["-t", "2"], "odd_out.vcf.gz", vcf=vcf)
        self.assertEqual(data_lines(out), [line.split("\t") for line in text.splitlines() if line[0] != "#"])
        # A record past the length its header states is refused with the
        # file and the record, never written or dropped without a word.
        past = indexed_vcf(self.path("past.vcf"),
                           text.replace("chr2\t5\t", "chr1\t30000\tc\tA\t.A\t.\t.\t.\nchr2\t5\t"))
        out = self.path("past_out.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "SVSolver", "--vcf", past, out])
        self.assertNotEqual(rc, 0, err)
        self.assertIn("The record at chr1:30000 of vcf file %s lies past the end of contig chr1 (length 20000)" % past,
                      err)

    def test_the_run_reports_breakends_read_and_paired(self):
        alts = [a for rec in data_lines(FIXTURE) for a in rec[4].split(",")]
        breakends = sum(1 for a in alts if len(a) > 1 and (a[0] == "." or a[-1] == "."))
        paired = sum(1 for t in read_truth().values() if t[0] == "paired")
        no_hap = indexed_vcf(self.path("nohap.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                             "chr1\t100\ta\tA\tA.\t.\t.\t.\nchr1\t300\tb\tA\t.AC,G\t.\t.\t.\n")
        for vcf, want in ((FIXTURE, r"SVSolver: %d breakends read, (\d+) with a BNDHAP haplotype, %d paired\n"
                           % (breakends, paired)),
                          (no_hap, r"SVSolver: 2 breakends read, 0 with a BNDHAP haplotype, 0 paired\n"
                                   r"SVSolver: no breakend of .*nohap.vcf.gz carries a BNDHAP haplotype: "
                                   r"the output is a copy of the input\n")):
            with self.subTest(vcf=os.path.basename(vcf)):
                rc, err = run(DRIVER, ["-r", REF, "--algo", "SVSolver", "--vcf", vcf, self.path("report.vcf.gz")])
                self.assertEqual(rc, 0, err)
                m = re.search(want, err)
                self.assertIsNotNone(m, err)
                if m.groups():
                    self.assertGreaterEqual(int(m.group(1)), paired)
                    self.assertLessEqual(int(m.group(1)), breakends)
                    self.assertNotIn("carries a BNDHAP", err)

    def test_dump_matches_lists_every_adjacency_largest_overlap_first(self):
        out = self.path("dump.vcf.gz")
        rc, err = run(DRIVER, ["-t", "4", "-r", REF, "--algo", "SVSolver", "--vcf", FIXTURE, "--dump_matches", out])
        self.assertEqual(rc, 0, err)
        line = re.compile(r"^(\d+)\t(-?\d+)\t(chr\d):(\d+):([LR])\t(-?\d+)\t(chr\d):(\d+):([LR])\t(-?\d+)$")
        rows = [line.match(x) for x in err.splitlines() if line.match(x)]
        paired = sum(1 for t in read_truth().values() if t[0] == "paired")
        self.assertGreaterEqual(len(rows), paired // 2)
        overlaps = [int(m.group(1)) for m in rows]
        self.assertEqual(overlaps, sorted(overlaps, reverse=True))
        self.assertTrue(all(o >= 20 for o in overlaps))
        # the dump does not change the output
        self.assertEqual(data_lines(out), data_lines(self.out1))

    def test_limits_change_the_pairing(self):
        # max_insertion 10 unpairs the junction of 25 inserted bases; a
        # min_match above every overlap unpairs everything.
        out = self.solve(["-t", "2"], "lim.vcf.gz", extra=["--max_insertion", "10"])
        solved = lambda path: sum(1 for rec in data_lines(path) if "BNDOVL" in rec[7])
        self.assertLess(solved(out), solved(self.out1))
        out = self.solve(["-t", "2"], "none.vcf.gz", extra=["--min_match", "400"])
        self.assertEqual(solved(out), 0)
        self.assertEqual(data_lines(out), data_lines(FIXTURE))

    def test_errors(self):
        out = self.path("err.vcf.gz")
        missing = self.path("missing.vcf.gz")
        plain = self.file("unindexed.vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        a = ["--algo", "SVSolver"]
        cases = [
            (["-r", REF] + a + ["--vcf", FIXTURE, "--nope", out], "SVSolver: unknown option"),
            (["-r", REF] + a + ["--vcf", FIXTURE], "SVSolver: missing output file"),
            (a + ["--vcf", FIXTURE, out], "SVSolver: Missing reference"),
            (["-r", REF] + a + ["--vcf", FIXTURE, "--min_match", "0", out],
             "SVSolver: --min_match value 0 is not in [1, 2147483647]"),
            (["-r", REF] + a + ["--vcf", FIXTURE, "--max_insertion", "-1", out],
             "--max_insertion value -1 is not in [0, 2147483647]"),
            (["-r", REF] + a + ["--vcf", FIXTURE, "--max_overlap", "-1", out],
             "--max_overlap value -1 is not in [0, 2147483647]"),
            (["-r", REF] + a + ["--vcf", FIXTURE, "--min_support", "two", out], "Invalid min_support value two"),
            (["-r", REF] + a + ["--vcf", missing, out], "Failed to open vcf file " + missing),
            (["-r", REF] + a + ["--vcf", plain, out], "Failed to load index for " + plain),
            (["-r", REF] + a + [out], "Failed to open vcf file "),
            (["-r", REF] + a + ["--vcf", FIXTURE, FIXTURE], "is the input"),
            (["-r", REF, "--shard", "chr1"] + a + ["--vcf", FIXTURE, out], "does not support sharded traversal mode"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = run(DRIVER, args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out))
        self.assertTrue(os.path.exists(FIXTURE + ".tbi"))

    def test_extra_arguments_after_the_output_are_ignored(self):
        out = self.path("first.vcf.gz")
        rc, err = run(DRIVER, ["-r", REF, "--algo", "SVSolver", "--vcf", FIXTURE, out, self.path("second.vcf.gz")])
        self.assertEqual(rc, 0, err)
        self.assertEqual(data_lines(out), data_lines(self.out1))
        self.assertFalse(os.path.exists(self.path("second.vcf.gz")))

    def test_help_documents_every_row(self):
        rc, err = run(DRIVER, ["--help", "algo", "SVSolver"])
        self.assertIn("Usage for SVSolver:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo SVSolver -v input.vcf.gz [algo_options] output.vcf[.gz]\n\n"
                      "Options for SVSolver:\n"
                      "  -v, --vcf", err)
        # The tuning rows say what they do, with their defaults.
        rows = dict(e2e_util.algo_help_rows("SVSolver"))
        for opt, default in (("--min_support", "2"), ("--min_match", "20"), ("--max_insertion", "30"),
                             ("--max_overlap", "50")):
            self.assertTrue(rows[opt].endswith("(default: %s)" % default), rows[opt])
        self.assertTrue(rows["--dump_matches"])
        rc, err = run(DRIVER, ["--help", "algo"])
        self.assertIn("SVSolver", err)


if __name__ == "__main__":
    unittest.main()
