"""HybridStage1 on the seeded hybrid fixture (testdata/make_hybrid_testdata.py:
HiFi-like reads of two haplotypes with SNVs, indels, two 300-base insertions
and a 5-kb novel stretch, plus unmapped reads), made again byte for byte:
its pieces against the haplotype records, the reference and minimap2, as
FASTQ through samtools fqidx and through bwa mem (the chain's next step);
the haplotype BAM and table through samtools; the VCF through bcftools
against the truth; the insertion mode's pseudo-contigs through edlib; the
same bytes at 1 and 8 threads and at another shard size; and the option
errors."""
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, ScratchTestCase, need

try:
    import edlib
except ImportError:
    edlib = None
try:
    import pysam
except ImportError:
    pysam = None

MAKER = os.path.join(e2e_util.TESTDATA_OR_REPO, "make_hybrid_testdata.py")
MINIMAP2 = shutil.which("minimap2")
BWA = shutil.which("bwa")
PBSIM = shutil.which("pbsim")
TOOLS = bool(SAMTOOLS and BCFTOOLS and MINIMAP2 and PBSIM and BWA)
PIECE = re.compile(r"^(.+)_off_(\d+)_(\d+)_(.+):(\d+)-(\d+)$")
# Windows of 1,000 bases: the window assembler's haplotypes of 5,000-base
# windows carry few of the events of these 1.5-5 kb reads each (see the
# README's hybrid notes).
SPLIT = ["--split_size", "1000"]


def fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                name = line[1:].split("\t")[0]
                seqs[name] = []
            else:
                seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def fastq(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return [(lines[i][1:], lines[i + 1], lines[i + 3]) for i in range(0, len(lines), 4)]


def without_dated_lines(path):
    """A VCF's lines without the command-line line (date and thread count)."""
    out = subprocess.run(["bgzip", "-dc", path], stdout=subprocess.PIPE, check=True).stdout.decode()
    return [l for l in out.splitlines() if not l.startswith("##QuorvaneCommandLine")]


def bam_body(path):
    """Header without @PG (it holds the command line) and the records."""
    header = samtools_text("view", "-H", path)
    records = samtools_text("view", path)
    return [l for l in header.splitlines() if not l.startswith("@PG")], records


def samtools_text(*args):
    return e2e_util.samtools(*args).decode()


@need(TOOLS, "samtools, bcftools, bwa, minimap2 and pbsim")
@need(pysam is not None and edlib is not None, "python3-pysam and python3-edlib")
class HybridStage1Fixture(ScratchTestCase):
    scratch_prefix = "hybrid_stage1_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fixture = e2e_util.shared_fixture("hybrid", MAKER)
        cls.ref = os.path.join(cls.fixture, "hybrid_ref.fa")
        cls.bam = os.path.join(cls.fixture, "hybrid_long.bam")
        cls.truth = os.path.join(cls.fixture, "hybrid_truth.vcf.gz")
        cls.runs = {}
        for tag, drv in (("t8", ["-t", "8"]), ("t1", ["-t", "1"]), ("shard", ["-t", "8", "--traverse_param", "3100"])):
            cls.runs[tag] = cls.stage1(tag, drv, SPLIT)

    @classmethod
    def stage1(cls, tag, driver_args, algo_args):
        d = os.path.join(cls.tmp, tag)
        os.makedirs(d)
        out = {k: os.path.join(d, v) for k, v in (("fq", "pieces.fq"), ("fa", "u.fa"), ("bed", "u.bed"),
                                                  ("hap_bam", "hap.bam"), ("hap_bed", "hap.bed"),
                                                  ("vcf", "hap.vcf.gz"))}
        rc, err = e2e_util.run(DRIVER, list(driver_args) + [
            "-r", cls.ref, "-i", cls.bam, "--algo", "HybridStage1"] + list(algo_args) + [
            "--fa_file", out["fa"], "--bed_file", out["bed"], "--hap_bam", out["hap_bam"],
            "--hap_bed", out["hap_bed"], "--hap_vcf", out["vcf"], out["fq"]], timeout=600)
        if rc != 0:
            raise AssertionError("HybridStage1 %s failed: %s" % (tag, err[-2000:]))
        return out

    def hap_records(self):
        recs = {}
        with pysam.AlignmentFile(self.runs["t8"]["hap_bam"]) as f:
            for r in f:
                recs[r.query_name] = r
        return recs

    def test_fixture_is_made_again_byte_for_byte(self):
        # Later stages take this fixture as their chained input.
        again = os.path.join(self.tmp, "again")
        subprocess.run(["/usr/bin/python3", MAKER, again], check=True)
        names = sorted(n for n in os.listdir(self.fixture) if not n.startswith("."))
        self.assertEqual(sorted(os.listdir(again)), names)
        for name in names:
            with open(os.path.join(self.fixture, name), "rb") as a, open(os.path.join(again, name), "rb") as b:
                self.assertTrue(a.read() == b.read(), name)

    def test_pieces_are_slices_of_their_sources(self):
        recs = self.hap_records()
        self.assertTrue(recs)
        unmapped = {}
        with pysam.AlignmentFile(self.bam) as f:
            for r in f.fetch(until_eof=True):
                if r.is_unmapped:
                    unmapped[r.query_name] = r.query_sequence
        ref = pysam.FastaFile(self.ref)
        identical = []
        seen_unmapped = set()
        for name, seq, qual in fastq(self.runs["t8"]["fq"]):
            m = PIECE.match(name)
            self.assertIsNotNone(m, name)
            src, a, b, contig, s, e = m.group(1), int(m.group(2)), int(m.group(3)), m.group(4), int(m.group(5)), \
                int(m.group(6))
            self.assertEqual(qual, "]" * len(seq))
            self.assertEqual(b - a, len(seq))
            if src in recs:
                rec = recs[src]
                self.assertEqual(seq, rec.query_sequence[a:b], name)
                self.assertGreaterEqual(e - (s - 1), 30, name)
                if rec.cigarstring == "%dM" % rec.query_length and \
                        rec.query_sequence == ref.fetch(rec.reference_name, rec.reference_start,
                                                        rec.reference_end).upper():
                    self.assertEqual(seq, ref.fetch(contig, s - 1, e).upper(), name)
                    identical.append((name, seq, contig, s - 1, e))
            else:
                self.assertIn(src, unmapped, name)
                self.assertEqual(contig, src)
                self.assertEqual(seq, unmapped[src][a:b])
                self.assertEqual((s, e), (a + 1, b))
                seen_unmapped.add(src)
        with open(os.path.join(self.fixture, "hybrid_unmapped.txt")) as f:
            lengths = dict((l.split()[0], int(l.split()[1])) for l in f)
        self.assertEqual(seen_unmapped, {n for n, k in lengths.items() if k >= 150})
        # minimap2 places pieces of reference-identical haplotypes where
        # their names say (uniquely placed ones).
        self.assertGreater(len(identical), 100)
        sample = identical[::max(1, len(identical) // 400)]
        fa = os.path.join(self.tmp, "identical.fa")
        with open(fa, "w") as f:
            for name, seq, _, _, _ in sample:
                f.write(">%s\n%s\n" % (name, seq))
        paf = subprocess.run([MINIMAP2, "-x", "sr", "--secondary=no", self.ref, fa], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True).stdout.decode().splitlines()
        where = {n: (c, s, e) for n, _, c, s, e in sample}
        checked = 0
        for line in paf:
            col = line.split("\t")
            if int(col[11]) < 30:
                continue
            checked += 1
            # The placement of the whole piece, whatever minimap2 clipped.
            qlen, qs, qe = int(col[1]), int(col[2]), int(col[3])
            self.assertEqual(col[4], "+", col[0])
            self.assertEqual((col[5], int(col[7]) - qs, int(col[8]) + qlen - qe), where[col[0]], col[0])
        self.assertGreater(checked, len(sample) // 2)

    def test_pieces_are_fastq_that_bwa_mem_aligns(self):
        fq = os.path.join(self.tmp, "fqidx.fq")
        shutil.copy(self.runs["t8"]["fq"], fq)
        subprocess.run([SAMTOOLS, "fqidx", fq], check=True)
        with open(fq + ".fai") as f:
            indexed = [l.split("\t")[0] for l in f]
        names = [n for n, _, _ in fastq(fq)]
        self.assertEqual(indexed, names)
        # The chain's next step: pieces of the segmental duplicate's two
        # copies align with their other copy in an XA tag.
        dup = []
        for name, seq, qual in fastq(fq):
            m = PIECE.match(name)
            if m.group(1).startswith("HAP_chr1:") and (20300 <= int(m.group(5)) < 22700 or
                                                       100300 <= int(m.group(5)) < 102700):
                dup.append("@%s\n%s\n+\n%s\n" % (name, seq, qual))
        self.assertGreater(len(dup), 100)
        sub = os.path.join(self.tmp, "dup.fq")
        with open(sub, "w") as f:
            f.write("".join(dup[::10]))
        sam = subprocess.run([BWA, "mem", "-t", "2", self.ref, sub], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True).stdout
        bam = os.path.join(self.tmp, "dup.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, "-"], input=sam, check=True)
        subprocess.run([SAMTOOLS, "quickcheck", bam], check=True)
        stat = samtools_text("flagstat", bam)
        self.assertIn("%d + 0 primary mapped (100.00%%" % len(dup[::10]), stat)
        records = [l.split("\t") for l in samtools_text("view", "-F", "0x900", bam).splitlines()]
        with_xa = [r for r in records if any(t.startswith("XA:Z:chr1,") for t in r[11:])]
        self.assertGreaterEqual(len(with_xa), 0.8 * len(records))

    def test_haplotype_bam_and_table(self):
        hb = self.runs["t8"]["hap_bam"]
        subprocess.run([SAMTOOLS, "quickcheck", hb], check=True)
        subprocess.run([SAMTOOLS, "index", hb, os.path.join(self.tmp, "check.bai")], check=True)
        recs = self.hap_records()
        for name, r in recs.items():
            self.assertEqual(r.get_tag("XT"), "TO_HAP")
            self.assertEqual(r.get_tag("RG"), "rg1")
            m = re.match(r"^HAP_(.+):(\d+)-(\d+)_(\d+)$", name)
            self.assertIsNotNone(m, name)
            self.assertEqual(r.get_tag("ZH"), "A%s_%s_H%s" % (m.group(2), m.group(3), m.group(4)))
            self.assertEqual(r.mapping_quality, 60)
        with open(self.runs["t8"]["hap_bed"]) as f:
            lines = f.read().splitlines()
        windows = {re.match(r"^HAP_(.+)_\d+$", n).group(1) for n in recs}
        self.assertEqual(len(lines), len(windows))
        for line in lines:
            c, s, e, n, lens = line.split("\t")
            key = "%s:%d-%s" % (c, int(s) - 1, e)
            want = [len(recs["HAP_%s_%d" % (key, i)].query_sequence) for i in range(int(n))]
            self.assertEqual([int(x) for x in lens.split(",")], want, line)

    def test_vcf_against_the_truth(self):
        vcf = self.runs["t8"]["vcf"]
        p = e2e_util.run_tool(BCFTOOLS, "view", vcf)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr.decode(), "")
        header = p.stdout.decode()
        self.assertIn("\tFORMAT\tHAP\n", header)
        cl = [l for l in header.splitlines() if l.startswith("##QuorvaneCommandLine.HybridStage1")]
        self.assertEqual(len(cl), 1)
        # Quoted like every algo's command line: a comma in it cannot end the value.
        self.assertRegex(cl[0], r'CommandLine="[^"]*--algo HybridStage1 [^"]*">$')
        p = e2e_util.run_tool(BCFTOOLS, "norm", "--check-ref", "e", "-f", self.ref, "-Ou", vcf)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        positions = [tuple(l.split("\t")[:2]) for l in e2e_util.vcf_records(vcf)]
        self.assertEqual(len(positions), len(set(positions)))
        # Both sides split and left-aligned (the truth's indels are not);
        # the long insertions lie beyond a window's haplotypes.
        truth = self.normalised(self.truth, "truth", "abs(ILEN)>=100")
        ours = self.normalised(vcf, "ours")
        isec = os.path.join(self.tmp, "isec")
        subprocess.run([BCFTOOLS, "isec", "-p", isec, truth, ours], check=True)

        def gts(name):
            return [sorted("1" if a not in ("0", ".") else "0" for a in re.split("[/|]", l.split("\t")[9]))
                    for l in e2e_util.vcf_records(os.path.join(isec, name))]

        shared_truth, shared_ours = gts("0002.vcf"), gts("0003.vcf")
        recall = len(shared_truth) / len(e2e_util.vcf_records(truth))
        self.assertGreaterEqual(recall, 0.95, "recall %.3f" % recall)
        agree = sum(t == o for t, o in zip(shared_truth, shared_ours)) / len(shared_truth)
        self.assertGreaterEqual(agree, 0.9, "genotype agreement %.3f" % agree)

    def normalised(self, vcf, tag, exclude=None):
        out = os.path.join(self.tmp, "%s.norm.vcf.gz" % tag)
        cmd = [BCFTOOLS, "norm", "-m", "-any", "-f", self.ref, "-Oz", "-o", out, vcf]
        if exclude:
            split = subprocess.run([BCFTOOLS, "view", "-e", exclude, "-Ou", vcf], stdout=subprocess.PIPE,
                                   check=True).stdout
            subprocess.run(cmd[:-1] + ["-"], input=split, check=True, stderr=subprocess.DEVNULL)
        else:
            subprocess.run(cmd, check=True, stderr=subprocess.DEVNULL)
        subprocess.run([BCFTOOLS, "index", "-f", "-t", out], check=True)
        return out

    def test_unmapped_fasta_and_bed(self):
        seqs = fasta(self.runs["t8"]["fa"])
        with open(os.path.join(self.fixture, "hybrid_unmapped.txt")) as f:
            lengths = dict((l.split()[0], int(l.split()[1])) for l in f)
        self.assertEqual({k: len(v) for k, v in seqs.items()}, lengths)
        with open(self.runs["t8"]["fa"]) as f:
            text = f.read()
        self.assertIn(">unmapped_0\tLN:70\n" + seqs["unmapped_0"] + "\n>", text)
        self.assertIn(">unmapped_1\tLN:71\n" + seqs["unmapped_1"][:70] + "\n" + seqs["unmapped_1"][70] + "\n", text)
        with open(self.runs["t8"]["bed"]) as f:
            bed = f.read().splitlines()
        self.assertEqual(sorted(bed), sorted("%s\t1\t%d" % kv for kv in lengths.items()))

    def test_same_bytes_at_any_thread_count_and_shard_size(self):
        base = self.runs["t8"]
        for tag in ("t1", "shard"):
            other = self.runs[tag]
            with self.subTest(run=tag):
                for k in ("fq", "fa", "bed", "hap_bed"):
                    with open(base[k], "rb") as a, open(other[k], "rb") as b:
                        self.assertTrue(a.read() == b.read(), k)
                self.assertEqual(bam_body(base["hap_bam"]), bam_body(other["hap_bam"]))
                self.assertEqual(without_dated_lines(base["vcf"]), without_dated_lines(other["vcf"]))

    def test_input_without_read_groups_is_refused(self):
        # The driver needs a read group in every input, so haplotype records
        # always carry the first one; such an input is refused by name.
        d = os.path.join(self.tmp, "norg")
        os.makedirs(d)
        sam = subprocess.run([SAMTOOLS, "view", "-h", "-x", "RG", self.bam, "chr1:1-6000"], stdout=subprocess.PIPE,
                             check=True).stdout.decode()
        bam = os.path.join(d, "norg.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, "-"], check=True,
                       input="".join(l for l in sam.splitlines(True) if not l.startswith("@RG")).encode())
        subprocess.run([SAMTOOLS, "index", bam], check=True)
        out = os.path.join(d, "out")
        os.makedirs(out)
        rc, err = e2e_util.run(DRIVER, ["-r", self.ref, "-i", bam, "--algo", "HybridStage1", "--hap_bam",
                                        os.path.join(out, "hap.bam"), "--hap_bed", os.path.join(out, "hap.bed"),
                                        os.path.join(out, "p.fq")])
        self.assertNotEqual(rc, 0)
        self.assertIn("There is no readgroup (@RG) in BAM file %s" % bam, err)
        self.assertEqual(os.listdir(out), [])

    def test_insertion_mode_pseudo_contigs(self):
        d = os.path.join(self.tmp, "ins")
        os.makedirs(d)
        fa, bed, fq = (os.path.join(d, n) for n in ("ins.fa", "ins.bed", "ins.fq"))
        rc, err = e2e_util.run(DRIVER, ["-t", "4", "-r", self.ref, "-i", self.bam, "--algo", "HybridStage1",
                                        "--cut_indel", "1", "--fa_file", fa, "--bed_file", bed, fq])
        self.assertEqual(rc, 0, err)
        contigs = {k: v for k, v in fasta(fa).items() if k.endswith("_INS")}
        self.assertTrue(contigs)
        with open(bed) as f:
            bed_lines = f.read().splitlines()
        for line in bed_lines:
            name, one, length, empty = line.split("\t")
            self.assertEqual((one, empty), ("1", ""))
            self.assertEqual(int(length), len(contigs[name]))
        for name, seq, qual in fastq(fq):
            m = PIECE.match(name)
            self.assertIsNotNone(m, name)
            self.assertTrue(m.group(1).endswith("_INS"))
            self.assertEqual(seq, contigs[m.group(4)][int(m.group(2)):int(m.group(3))])
        planted = [l.split("\t") for l in e2e_util.vcf_records(self.truth)]
        planted = [c[4][1:] for c in planted if len(c[4]) == 301]
        self.assertEqual(len(planted), 2)
        for ins in planted:
            best = min(edlib.align(ins, s, mode="HW")["editDistance"] for s in contigs.values())
            self.assertLessEqual(best / len(ins), 0.05)
        # No window is processed: only insertion pieces.
        self.assertFalse([n for n, _, _ in fastq(fq) if n.startswith("HAP_")])


@need(SAMTOOLS is not None, "samtools")
class HybridStage1Options(ScratchTestCase):
    scratch_prefix = "hybrid_stage1_opts_"

    def drive(self, algo_args, driver_args=None):
        ref = os.path.join(e2e_util.TESTDATA, "ref.fa")
        bam = os.path.join(e2e_util.TESTDATA, "sample.bam")
        args = driver_args if driver_args is not None else ["-r", ref, "-i", bam]
        return e2e_util.run(DRIVER, args + ["--algo", "HybridStage1"] + algo_args, with_stdout=True)

    def test_option_errors(self):
        d = os.path.join(self.tmp, "errors")
        os.makedirs(d)
        out = os.path.join(d, "out.fq")
        cases = [
            (["--bogus", "1", out], "HybridStage1: unknown option"),
            ([], "HybridStage1: missing output file"),
            (["--cut_len", "150"], "HybridStage1: missing output file"),
            ([out, os.path.join(d, "second.fq")], "HybridStage1: extra argument after output"),
            (["--fa_file", os.path.join(d, "u.fa"), out], "HybridStage1: missing bed file"),
            (["--bed_file", os.path.join(d, "u.bed"), out], "HybridStage1: missing fa file"),
            (["--hap_bam", os.path.join(d, "h.bam"), out], "HybridStage1: missing hapbed file"),
            (["--hap_bed", os.path.join(d, "h.bed"), out], "HybridStage1: missing hapbam file"),
            (["--cut_len", "0", out], "HybridStage1: --cut_len value 0 is not in [1, 100000]"),
            (["--cut_step", "-1", out], "HybridStage1: --cut_step value -1 is not in [1, 100000]"),
            (["--split_overlap", "-5", out], "HybridStage1: --split_overlap value -5 is not in [0, 100000]"),
            (["--split_size", "200", out], "HybridStage1: split_size val 200 is not greater than split_overlap"),
            (["--ploidy", "0", out], "HybridStage1: --ploidy value 0 is not in [1, 8]"),
            (["--assemble_mode", "2", out], "HybridStage1: --assemble_mode value 2 is not 0 or 1"),
            (["--cut_indel", "1", out], "HybridStage1: cut_indel needs fa_file and bed_file"),
            (["--cut_len", "abc", out], "HybridStage1: Invalid cut_len value abc"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, stdout, err = self.drive(args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(d), [])
        rc, stdout, err = self.drive([out], driver_args=["-r", os.path.join(e2e_util.TESTDATA, "ref.fa")])
        self.assertIn("HybridStage1: Missing bam input", err)

    def test_unwritable_output_fails_naming_it(self):
        bad = os.path.join(self.tmp, "missing", "dir", "pieces.fq")
        rc, stdout, err = self.drive(["--hap_bam", self.path("bad_h.bam"), "--hap_bed", self.path("bad_h.bed"), bad])
        self.assertNotEqual(rc, 0)
        self.assertIn(bad, err)
        self.assertFalse(os.path.exists(self.path("bad_h.bed")))
        self.assertFalse(os.path.exists(self.path("bad_h.bam")))

    def test_listed_and_help(self):
        rc, stdout, err = e2e_util.run(DRIVER, ["--help", "algo"], with_stdout=True)
        for stage in ("HybridStage1", "HybridStage3"):
            self.assertIn("\n  %s\n" % stage, err)
        rc, stdout, err = e2e_util.run(DRIVER, ["--help", "algo", "HybridStage1"], with_stdout=True)
        self.assertIn("Usage for HybridStage1:", err)
        self.assertIn("Options for HybridStage1:", err)
        self.assertIn("--split_size", err)

    def test_standard_output(self):
        ref = os.path.join(e2e_util.TESTDATA, "gt_ref.fa")
        bam = os.path.join(e2e_util.TESTDATA, "gt_sample.bam")
        hb = self.path("h.bam")
        rc, stdout, err = self.drive(["--hap_bam", hb, "--hap_bed", self.path("h.bed"), "-"],
                                     driver_args=["-r", ref, "-i", bam])
        self.assertEqual(rc, 0, err)
        self.assertTrue(stdout.startswith("@HAP_"), stdout[:200])
        names = [l[1:] for l in stdout.splitlines()[::4]]
        self.assertTrue(all(PIECE.match(n) for n in names))
        self.assertTrue(e2e_util.sam_records(hb, quickcheck=True))

if __name__ == "__main__":
    unittest.main()
