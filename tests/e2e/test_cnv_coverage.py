"""CNV target coverage: the counting rules on hand-placed reads
(cnv_fixture.py), counts against samtools bedcov over the padded targets of
the debug run, a second count in pysam with the start-in-shard rule, the
same coverage file for any thread count and shard size, the coverage file
read back, and the option, target and sample checks."""
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, need

try:
    import pysam
    import cnv_fixture as fixture
except ImportError:
    pysam = None

SAMTOOLS = shutil.which("samtools")
DEFAULT_MASK = 0x604   # unmapped, QC failure, duplicate (the fixtures have no N in a CIGAR)


def run(args, cwd=None):
    p = subprocess.run([DRIVER] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=e2e_util.clean_env(), timeout=300, cwd=cwd)
    return p.returncode, p.stderr.decode(errors="replace")


def coverage_table(path):
    """(sample names, [(contig, start, end, name, [values])]) of a coverage file."""
    with open(path) as f:
        lines = f.read().splitlines()
    assert lines[0] == "##fileFormat  = tsv" and lines[1] == "##title= Read counts per target and sample", lines[:2]
    head = lines[2].split("\t")
    assert head[:4] == ["contig", "start", "stop", "name"], head
    rows = []
    for line in lines[3:]:
        f = line.split("\t")
        rows.append((f[0], int(f[1]), int(f[2]), f[3], [float(x) for x in f[4:]]))
    return head[4:], rows


def counts_by_name(path):
    samples, rows = coverage_table(path)
    return {r[3]: dict(zip(samples, r[4])) for r in rows}


def pysam_counts(bams, targets, shard, mask=DEFAULT_MASK):
    """The start-in-shard rule in Python: every read that avoids mask counts
    once per target its aligned span overlaps, in the shard where it starts
    (shards of the given length from each contig start); reads are fetched
    per shard. {target name: {sample: n}}."""
    out = {t[3]: {} for t in targets}
    for path in bams:
        with pysam.AlignmentFile(path) as bam:
            samples = {rg["ID"]: rg["SM"] for rg in bam.header.to_dict()["RG"]}
            for contig, length in zip(bam.references, bam.lengths):
                mine = [t for t in targets if t[0] == contig]
                for begin in range(0, length, shard):
                    end = min(begin + shard, length)
                    for r in bam.fetch(contig, begin, end):
                        if r.flag & mask or r.reference_start < begin or not r.query_length:
                            continue
                        sample = samples[r.get_tag("RG")]
                        for t in mine:
                            if t[1] < r.reference_end and t[2] > r.reference_start:
                                out[t[3]][sample] = out[t[3]].get(sample, 0) + 1
    return out


@need(pysam, "python3-pysam")
@need(SAMTOOLS, "samtools")
class CnvCounting(ScratchTestCase):
    scratch_prefix = "cnv_coverage_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cases = os.path.join(cls.tmp, "cases")
        cls.expect = fixture.counting_cases(cls.cases)
        cls.cohort = os.path.join(cls.tmp, "cohort")
        cls.bams, cls.targets = fixture.cohort(cls.cohort, samples=3)

    def case_run(self, out, extra=(), driver=("-t", "1")):
        c = self.cases
        rc, err = run(list(driver) + ["-r", c + "/ref.fa", "-i", c + "/cases.bam", "--algo", "CNV", "--target",
                                      c + "/targets.bed", "--target_padding", "0", "--target_min_split", "-1"]
                      + list(extra) + ["--create_coverage", out])
        self.assertEqual(rc, 0, err)
        return err

    def cohort_run(self, out, extra=(), driver=("-t", "8"), cwd=None):
        args = list(driver) + ["-r", self.cohort + "/ref.fa"]
        for b in self.bams:
            args += ["-i", b]
        rc, err = run(args + ["--algo", "CNV", "--target", self.cohort + "/targets.bed"] + list(extra)
                      + ["--create_coverage", out], cwd=cwd)
        self.assertEqual(rc, 0, err)
        return err

    def test_fixture_bams_pass_quickcheck(self):
        p = e2e_util.run_tool(SAMTOOLS, "quickcheck", "-v", self.cases + "/cases.bam", *self.bams)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_counting_rules(self):
        """Adjacent targets, a read ending at a target start, reads across a
        shard edge, duplicates left out, three read groups of one sample, a
        contig the reference lacks."""
        out = self.path("cases.tsv")
        err = self.case_run(out, driver=("-t", "2", "--traverse_param", "10000"))
        self.assertIn("Sample list (total 2):\n", err)
        self.assertIn("Target list (total 8).\n", err)
        samples, rows = coverage_table(out)
        self.assertEqual(samples, ["S1", "S2"])
        self.assertEqual([r[3] for r in rows], ["adjA", "adjB", "touch", "edge", "beyond", "dup", "groups", "tail"])
        got = {r[3]: dict(zip(samples, r[4])) for r in rows}
        self.assertEqual(got, self.expect)

    def test_read_flag_mask_lets_duplicates_count_only(self):
        out = self.path("dups.tsv")
        self.case_run(out, ["--read_flag_mask", "pass=DUP+QCFAIL+UNMAP"])
        got = counts_by_name(out)
        self.assertEqual(got["dup"], {"S1": 1, "S2": 1})   # the QC failure and the unmapped read stay out
        self.assertEqual(got["groups"], self.expect["groups"])

    def test_second_count_per_shard_size(self):
        """pysam's count with the start-in-shard rule equals ours at shard
        sizes that cut reads and targets."""
        for shard in (10000, 997, 150):
            with self.subTest(shard=shard):
                out = self.path("cases_%d.tsv" % shard)
                self.case_run(out, driver=("-t", "3", "--traverse_param", str(shard)))
                bed = [t for t in fixture.CASE_TARGETS if t[0] != "chrX"]
                want = pysam_counts([self.cases + "/cases.bam"], bed, shard)
                got = counts_by_name(out)
                for name, counts in want.items():
                    self.assertEqual({s: v for s, v in got[name].items() if v}, counts, name)

    def test_padded_past_contig_end(self):
        """The padded end stays in the output; counting stops at the contig
        end."""
        out = self.path("padded.tsv")
        c = self.cases
        rc, err = run(["-r", c + "/ref.fa", "-i", c + "/cases.bam", "--algo", "CNV", "--target", c + "/targets.bed",
                       "--create_coverage", out])
        self.assertEqual(rc, 0, err)
        _, rows = coverage_table(out)
        tail = [r for r in rows if r[0] == "chr2"]
        self.assertEqual([r[:4] for r in tail], [("chr2", 4650, 5240, "tail")])
        self.assertEqual(tail[0][4], [0.0, 1.0])

    def test_counts_equal_samtools_bedcov(self):
        """Per padded target of the debug run, sample by sample."""
        work = self.path("bedcov")
        os.makedirs(work, exist_ok=True)
        out = os.path.join(work, "cohort.tsv")
        err = self.cohort_run(out, ["--debug", "1"], cwd=work)
        self.assertIn("Sample list (total 3):\n1. S1\n2. S2\n3. S3\n", err)
        self.assertIn("padding = 250.\n", err)
        self.assertIn("createPON = False.\n", err)
        bed = os.path.join(work, "processed.bed")
        samples, rows = coverage_table(out)
        with open(bed) as f:
            listed = [tuple(line.rstrip("\n").split("\t")) for line in f]
        self.assertEqual(listed, [(r[0], str(r[1]), str(r[2]), r[3]) for r in rows])
        self.assertEqual(samples, ["S1", "S2", "S3"])
        for j, bam in enumerate(self.bams):
            p = e2e_util.run_tool(SAMTOOLS, "bedcov", "-c", "-g", "0x100", bed, bam, check=True)
            want = [int(line.split("\t")[-1]) for line in p.stdout.decode().splitlines()]
            self.assertEqual([int(r[4][j]) for r in rows], want, samples[j])
            self.assertGreater(sum(want), 0)

    def test_same_file_for_any_threads_and_shards(self):
        outs = []
        for i, driver in enumerate((("-t", "1"), ("-t", "8"), ("-t", "8", "--traverse_param", "1000"),
                                    ("-t", "3", "--traverse_param", "997"), ("-t", "2", "--traverse_param", "20000"))):
            out = self.path("shards_%d.tsv" % i)
            self.cohort_run(out, driver=driver)
            with open(out, "rb") as f:
                outs.append(f.read())
        for i, o in enumerate(outs[1:], 1):
            self.assertEqual(o, outs[0], i)

    def test_coverage_file_read_back(self):
        """Without reads the file is written back as it was; with reads its
        samples follow the counted ones."""
        first = self.path("first.tsv")
        self.cohort_run(first)
        again = self.path("again.tsv")
        rc, err = run(["-r", self.cohort + "/ref.fa", "--algo", "CNV", "--coverage", first, "--create_coverage", again])
        self.assertEqual(rc, 0, err)
        self.assertNotIn("Sample list", err)
        with open(first, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())
        both = self.path("both.tsv")
        rc, err = run(["-r", self.cohort + "/ref.fa", "-i", self.bams[0], "--algo", "CNV", "--coverage", first,
                       "--create_coverage", both])
        self.assertEqual(rc, 0, err)
        s0, r0 = coverage_table(first)
        s1, r1 = coverage_table(both)
        self.assertEqual(s1, ["S1"] + s0)
        self.assertEqual([r[:4] for r in r1], [r[:4] for r in r0])
        self.assertEqual([r[4] for r in r1], [[r[4][0]] + r[4] for r in r0])

    def test_unsorted_coverage_targets_count_as_sorted(self):
        """A contig listed out of order counts like the sorted list; rows
        keep the file's order."""
        first = self.path("sorted.tsv")
        self.cohort_run(first)
        samples, rows = coverage_table(first)
        shuffled = rows[:]
        chr1 = [r for r in rows if r[0] == "chr1"]
        shuffled[:len(chr1)] = list(reversed(chr1))
        text = "##fileFormat  = tsv\ncontig\tstart\tstop\tname\tOLD\n" + "".join(
            "%s\t%d\t%d\t%s\t0\n" % r[:4] for r in shuffled)
        cov = self.file("shuffled.tsv", text)
        out = self.path("from_shuffled.tsv")
        args = ["-r", self.cohort + "/ref.fa"]
        for b in self.bams:
            args += ["-i", b]
        rc, err = run(args + ["--algo", "CNV", "--coverage", cov, "--create_coverage", out])
        self.assertEqual(rc, 0, err)
        s2, r2 = coverage_table(out)
        self.assertEqual(s2, samples + ["OLD"])
        self.assertEqual([r[3] for r in r2], [r[3] for r in shuffled])
        want = {r[3]: r[4] for r in rows}
        for r in r2:
            self.assertEqual(r[4][:3], want[r[3]], r[3])

    def test_coverage_lists_that_cannot_be_counted(self):
        """Overlapping targets, a contig in two runs and a repeated name are
        refused when reads are counted, and pass through without reads."""
        head = "contig\tstart\tstop\tname\tA\n"
        good = [("chr1", 1000 * i, 1000 * i + 500, "t%d" % i) for i in range(1, 7)]
        cases = [
            ("overlap", good[:2] + [("chr1", 2400, 2600, "x")] + good[2:],
             "Error: Invalid input bed file with overlapping intervals between target t2 ending at 2500 and x "
             "staring at 2400."),
            ("two runs", good[:3] + [("chr2", 100, 200, "y")] + good[3:],
             "Error: The targets of contig chr1 are not listed together"),
            ("repeated name", good + [("chr2", 100, 200, "t3")], "Target name t3 is not unique."),
        ]
        for what, targets, message in cases:
            with self.subTest(what):
                cov = self.file(what.replace(" ", "_") + ".tsv",
                                head + "".join("%s\t%d\t%d\t%s\t1\n" % t for t in targets))
                rc, err = run(["-r", self.cohort + "/ref.fa", "-i", self.bams[0], "--algo", "CNV", "--coverage", cov,
                               "--create_coverage", self.path("never.tsv")])
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("never.tsv")))
                rc, err = run(["-r", self.cohort + "/ref.fa", "--algo", "CNV", "--coverage", cov, "--create_coverage",
                               self.path("passed.tsv")])
                self.assertEqual(rc, 0, err)

    def test_target_list_checks(self):
        chr1 = [("chr1", 1000 * i, 1000 * i + 100, "t%d" % i) for i in range(1, 7)]
        cases = [
            ("missing name", chr1[:5] + [("chr1", 9000, 9100)], [],
             "CNV: target file %s has targets without a name (the first on chr1): CNV needs a fourth BED column "
             "with each target's name (a three-column BED has none)"),
            # As made for other tools: three columns throughout.
            ("three columns", [t[:3] for t in chr1], [],
             "CNV: target file %s has targets without a name (the first on chr1): CNV needs a fourth BED column"),
            ("name on two contigs", chr1 + [("chr2", 100, 200, "t2")], [], "Target name t2 is not unique."),
            ("four targets", chr1[:4], [], "Need more target probes for CNV calling."),
            # A line on a contig the reference lacks is refused with its line, never left out.
            ("only a missing contig", [("chrZ", 1, 100, "z")], [],
             ["Contig chrZ at line 1 of %s is not in the reference", "Failed to load target file %s"]),
            ("a missing contig among others", chr1 + [("chrZ", 1, 100, "z")], [],
             ["Contig chrZ at line 7 of %s is not in the reference", "Failed to load target file %s"]),
            ("line of no base", chr1 + [("chr1", 9000, 9000, "e")], [],
             ["Empty interval at line 7 of %s (contig chr1: start 9000 equals end 9000): it selects no base",
              "Failed to load target file %s"]),
            ("unsorted without merging", [chr1[3]] + chr1[:3] + chr1[4:], ["--target_min_split", "-1"],
             "Error: Invalid input bed file with "),
            # A line's own fault names its line and the file.
            ("reversed line", chr1[:2] + [("chr1", 2600, 2500, "r")] + chr1[2:], [],
             ["chromStart > chromEnd at line 3", "Failed to load target file %s"]),
            ("line past its contig", chr1 + [("chr2", 39900, 40001, "far")], [],
             ["chromEnd 40001 is past the end of contig chr2 (length 40000) at line 7",
              "Failed to load target file %s"]),
        ]
        for what, bed, extra, message in cases:
            with self.subTest(what):
                path = fixture.write_bed(self.path("t.bed"), bed)
                rc, err = run(["-r", self.cohort + "/ref.fa", "-i", self.bams[0], "--algo", "CNV", "--target", path]
                              + extra + ["--create_coverage", self.path("never.tsv")])
                self.assertEqual(rc, 1, err)
                for piece in message if isinstance(message, list) else [message]:
                    self.assertIn(piece.replace("%s", path), err)
        accepted = [
            ("five targets", chr1[:5], []),
            ("unsorted with merging", [chr1[3]] + chr1[:3] + chr1[4:], []),
            ("split size 10", chr1, ["--target_min_split", "10"]),
            ("a line ending at its contig's end", chr1 + [("chr2", 39900, 40000, "last")], []),
        ]
        for what, bed, extra in accepted:
            with self.subTest(what):
                path = fixture.write_bed(self.path("t.bed"), bed)
                rc, err = run(["-r", self.cohort + "/ref.fa", "-i", self.bams[0], "--algo", "CNV", "--target", path]
                              + extra + ["--create_coverage", self.path("ok.tsv")])
                self.assertEqual(rc, 0, err)

    def test_option_checks(self):
        """Bad values, the cross-checks in their order, modes not built yet."""
        c = self.cases
        ref = ["-r", c + "/ref.fa"]
        reads = ["-i", c + "/cases.bam"]
        tgt = ["--target", c + "/targets.bed"]
        out = self.path("never.tsv")
        cov = self.path("cases_cov.tsv")
        self.case_run(cov)
        cases = [
            ("split 5", ref + reads, tgt + ["--target_min_split", "5", "--create_coverage", out],
             "CNV: --target_min_split value 5 is not -1 or in [10, 2147483647]"),
            ("kmax 50", ref + reads, tgt + ["--kmax", "50", "--create_coverage", out],
             "Error: CNV: --nmin value 200 (its default) is not above 4 times --kmax value 50: the hybrid p-value "
             "of a segment needs nmin > 4 * kmax\n"),
            ("min_target_per_segment 6", ref + reads, tgt + ["--min_target_per_segment", "6", out],
             "CNV: --min_target_per_segment value 6 is not in [2, 5]\n"),
            ("nperm 99", ref + reads, tgt + ["--nperm", "99", out], "CNV: --nperm value 99 is not in [100, 20000]\n"),
            ("truncate 50", ref + reads, tgt + ["--truncate_percentile", "50", out],
             "CNV: --truncate_percentile value 50 is not in [0, 49]\n"),
            ("not a number", ref + reads, tgt + ["--target_padding", "abc", out],
             "CNV: Invalid target_padding value abc.\n"),
            ("negative padding", ref + reads, tgt + ["--target_padding", "-1", out],
             "CNV: --target_padding value -1 is not in [0, 1000000]\n"),
            ("padding past a megabase", ref + reads, tgt + ["--target_padding", "1000001", out],
             "CNV: --target_padding value 1000001 is not in [0, 1000000]\n"),
            ("unranged overflow", ref + reads, tgt + ["--num_eigen_samples", "99999999999", out],
             "CNV: --num_eigen_samples value 99999999999 is not <= 100000\n"),
            ("undo_splits", ref + reads, tgt + ["--undo_splits", "both", out],
             "CNV: --undo_splits value both is not one of prune, sdundo"),
            ("alpha 0", ref + reads, tgt + ["--alpha", "0", out],
             "CNV: --alpha value 0 is not in (0, 1)\n"),
            ("alpha 1.5", ref + reads, tgt + ["--alpha", "1.5", out],
             "CNV: --alpha value 1.5 is not in (0, 1)\n"),
            ("kmax 0", ref + reads, tgt + ["--kmax", "0", out], "CNV: --kmax value 0 is not in [1, 2147483647]\n"),
            ("trim 0.5", ref + reads, tgt + ["--trim", "0.5", out],
             "CNV: --trim value 0.5 is not in [0, 0.5)\n"),
            ("nperm x alpha", ref + reads, tgt + ["--nperm", "20000", "--alpha", "0.9", out],
             "CNV: nperm value 20000 is too large for alpha 0.9"),
            ("nperm past its bound", ref + reads, tgt + ["--nperm", "20001", out],
             "CNV: --nperm value 20001 is not in [100, 20000]\n"),
            ("unknown option", ref + reads, tgt + ["--bogus", out], "CNV: invalid option"),
            ("flag mask", ref + reads, tgt + ["--read_flag_mask", "drop=NOSUCH", out], "read_flag_mask"),
            ("coverage and target", ref + reads, tgt + ["--coverage", cov, out],
             "CNV: No need to specify --target when coverage file is specified."),
            ("no targets", ref + reads, ["--create_coverage", out], "CNV: missing target file."),
            ("target unreadable", ref + reads, ["--target", self.path("absent.bed"), "--create_coverage", out],
             "CNV: Failed to load target file " + self.path("absent.bed")),
            ("no output", ref + reads, tgt + ["--create_coverage"], "CNV: missing output file"),
            ("two outputs", ref + reads, tgt + ["--create_coverage", out, out + "2"],
             "CNV: extra argument after output"),
            ("no reference", reads, tgt + ["--create_coverage", out], "CNV: missing reference"),
            ("create_pon with pon", ref + reads, ["--coverage", cov, "--create_pon", "--pon", "p.h5", out],
             "CNV: You should not define input Panel of Normals(PoN) file to create PoN."),
            ("no mode", ref + reads, tgt + [out],
             "CNV: You need to define the file of Panel of Normals to run CNV, or use --create_pon option to "
             "create Panel of Normals."),
            ("no reads, no coverage", ref, tgt + ["--create_coverage", out],
             "CNV: You need to specify either the input BAM file(s) or input target weight file (use --coverage "
             "algo option)."),
            ("panel of two samples", ref + reads, tgt + ["--create_pon", out],
             "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples."),
            ("calling against a missing panel", ref + reads, ["--coverage", cov, "--pon", "p.h5", out],
             "Unable to open file p.h5"),
            ("output over target", ref + reads, ["--target", self.path("t_in.bed"), "--create_coverage",
                                                 self.path("t_in.bed")], "is the input"),
            ("output over coverage", ref, ["--coverage", cov, "--create_coverage", cov], "is the input"),
        ]
        fixture.write_bed(self.path("t_in.bed"), fixture.CASE_TARGETS)
        for what, driver, algo, message in cases:
            with self.subTest(what):
                rc, err = run(driver + ["--algo", "CNV"] + algo)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
                self.assertNotIn("terminate", err)
                self.assertFalse(os.path.exists(out))
        with open(self.path("t_in.bed")) as f:
            self.assertIn("adjA", f.read())
        self.assertEqual(coverage_table(cov)[0], ["S1", "S2"])

    def test_help(self):
        rc, err = run(["--help", "algo", "CNV"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for CNV: Two algo modes: \n  1. Create Panel of Normal:\n", err)
        # The calling line runs as printed: no --target beside --pon.
        self.assertIn("  2. Call Copy Number Variant:\n"
                      "      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                      "         --algo CNV [algo_options] \\\n"
                      "         --pon input_pon.h5 output_vcall\n", err)
        self.assertIn("         --create_coverage coverage.tsv\nOptions for CNV:\n", err)
        for opt in ("--target ", "--target_padding", "--target_min_split", "--create_pon", "--create_coverage",
                    "--coverage", "--pon"):
            self.assertIn(opt, err)


if __name__ == "__main__":
    unittest.main()
