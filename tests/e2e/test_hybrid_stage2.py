"""HybridStage2 on the chained hybrid fixture (testdata/make_hybrid_testdata.py):
HybridStage1's pieces of both copies of the planted segmental duplicate,
aligned with bwa mem together with art_illumina reads of the 5-kb stretch
absent from the reference, merged with Stage 1's haplotype BAM. The
alternate-alignment BAM through samtools and pysam against the haplotype
records and the duplicate's truth; the range file through bedtools; the
NO_COOR haplotypes of unmap_bam through edlib against the absent stretch;
the same bytes at 1 and 8 threads, with small run files and one run file per
run; and the refusals of bad options and inputs."""
import gzip
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need

try:
    import edlib
except ImportError:
    edlib = None
try:
    import pysam
except ImportError:
    pysam = None

MAKER = os.path.join(e2e_util.TESTDATA_OR_REPO, "make_hybrid_testdata.py")
BWA = shutil.which("bwa")
PBSIM = shutil.which("pbsim")
MINIMAP2 = shutil.which("minimap2")
ART = shutil.which("art_illumina")
BEDTOOLS = shutil.which("bedtools")
BCFTOOLS = e2e_util.BCFTOOLS
TOOLS = bool(SAMTOOLS and BCFTOOLS and MINIMAP2 and PBSIM and BWA and ART and BEDTOOLS)
# The duplicate: chr1 [20000, 23000) copied to [100000, 103000).
COPY_A, COPY_B, DUP_LEN = 20000, 100000, 3000
# Stage 1 only where the chain has work: both copies with a margin, and the
# source of the stretch absent from the reference.
STAGE1_INTERVALS = "chr1:19001-24000,chr1:99001-104000"
COMP = str.maketrans("ACGTN", "TGCAN")


def revcomp(s):
    return s.translate(COMP)[::-1]


def samtools_text(*args):
    return e2e_util.samtools(*args).decode()


def bam_body(path):
    """Header without @PG (it holds the command line) and the records."""
    header = samtools_text("view", "-H", path)
    return [l for l in header.splitlines() if not l.startswith("@PG")], samtools_text("view", path)


def trim_alignment(rec, qs, qe):
    """Reference start and CIGAR text of rec's alignment cut to the query
    range [qs, qe) (soft clips dropped, deletions kept only inside)."""
    q, r = 0, rec.reference_start
    ops, start = [], None
    for op, n in rec.cigartuples:
        if op in (0, 7, 8, 1, 4):  # consume the query
            a, b = max(q, qs), min(q + n, qe)
            if a < b and op != 4:
                if start is None:
                    start = r + (a - q if op != 1 else 0)
                ops.append((op, b - a))
            q += n
            if op != 1 and op != 4:
                r += n
        elif op in (2, 3):
            if qs < q < qe and start is not None:
                ops.append((op, n))
            r += n
    out = []
    for op, n in ops:
        if out and out[-1][0] == op:
            out[-1] = (op, out[-1][1] + n)
        else:
            out.append((op, n))
    while out and out[-1][0] in (2, 3):
        out.pop()
    return start, "".join("%d%s" % (n, "MIDNSHP=X"[op]) for op, n in out)


@need(TOOLS, "samtools, bcftools, bwa, minimap2, pbsim, art_illumina and bedtools")
@need(pysam is not None and edlib is not None, "python3-pysam and python3-edlib")
class HybridStage2Chain(ScratchTestCase):
    scratch_prefix = "hybrid_stage2_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = e2e_util.shared_fixture("hybrid", MAKER)
        cls.ref = os.path.join(fx, "hybrid_ref.fa")
        d = os.path.join(cls.tmp, "chain")
        os.makedirs(d)
        cls.hap_bam, cls.hap_bed = os.path.join(d, "hap.bam"), os.path.join(d, "hap.bed")
        pieces = os.path.join(d, "pieces.fq")
        rc, err = e2e_util.run(DRIVER, ["-t", "4", "-r", cls.ref, "-i", os.path.join(fx, "hybrid_long.bam"),
                                        "--interval", STAGE1_INTERVALS, "--algo", "HybridStage1", "--split_size",
                                        "1000", "--hap_bam", cls.hap_bam, "--hap_bed", cls.hap_bed, pieces],
                               timeout=600)
        if rc != 0:
            raise AssertionError("HybridStage1 failed: " + err[-2000:])
        # Short reads of the stretch absent from the reference: bwa mem
        # places them on their 3% diverged source, chr2 [5000, 10000).
        novel = [c for c in (l.split("\t") for l in e2e_util.vcf_records(os.path.join(fx, "hybrid_truth.vcf.gz")))
                 if c[0] == "chr2" and len(c[4]) > 4000]
        assert len(novel) == 1, novel
        cls.novel = novel[0][4][1:]
        with open(os.path.join(d, "novel.fa"), "w") as f:
            f.write(">novel\n%s\n" % cls.novel)
        subprocess.run([ART, "-ss", "HS25", "-i", os.path.join(d, "novel.fa"), "-l", "150", "-f", "40", "-rs", "7",
                        "-na", "-q", "-o", os.path.join(d, "novel_")], check=True, stdout=subprocess.DEVNULL)
        reads = os.path.join(d, "reads.fq")
        with open(reads, "w") as out:
            for p in (pieces, os.path.join(d, "novel_.fq")):
                with open(p) as f:
                    out.write(f.read())
        sam = subprocess.run([BWA, "mem", "-t", "2", "-R", r"@RG\tID:rg1\tSM:S1", cls.ref, reads],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
        aligned = os.path.join(d, "aligned.bam")
        subprocess.run([SAMTOOLS, "sort", "-o", aligned, "-"], input=sam, check=True, stderr=subprocess.DEVNULL)
        cls.input = os.path.join(d, "stage2_in.bam")
        subprocess.run([SAMTOOLS, "merge", "-f", "-c", "-p", "-o", cls.input, aligned, cls.hap_bam], check=True)
        subprocess.run([SAMTOOLS, "index", cls.input], check=True)
        cls.runs = {}
        for tag, drv, algo, env in (
                ("t8", ["-t", "8"], [], None),
                ("t1", ["-t", "1"], [], None),
                ("trunk", ["-t", "8"], ["--file_trunk_size", "56"], {"record_merge_one_file_per_worker": "0"}),
                ("shard", ["-t", "8", "--traverse_param", "3100"], [], None)):
            cls.runs[tag] = cls.stage2(tag, drv, algo, env)

    @classmethod
    def stage2(cls, tag, driver_args, algo_args, env=None):
        d = os.path.join(cls.tmp, tag)
        os.makedirs(d, exist_ok=True)
        out = {k: os.path.join(d, v) for k, v in (("alt", "alt.bam"), ("unmap", "unmap.bam"), ("bed", "ranges.bed"))}
        rc, err = e2e_util.run(DRIVER, list(driver_args) + [
            "-r", cls.ref, "-i", cls.input, "--algo", "HybridStage2", "--hap_bed", cls.hap_bed, "--all_bed",
            out["bed"], "--unmap_bam", out["unmap"], "--alt_bam", out["alt"]] + list(algo_args), env=env,
            timeout=600, cwd=d)
        if rc != 0:
            raise AssertionError("HybridStage2 %s failed: %s" % (tag, err[-2000:]))
        return out

    def hap_records(self):
        with pysam.AlignmentFile(self.hap_bam) as f:
            return [r for r in f if r.get_tag("XT") == "TO_HAP"]

    def test_outputs_pass_samtools(self):
        for tag, out in self.runs.items():
            for k in ("alt", "unmap"):
                with self.subTest(run=tag, file=k):
                    subprocess.run([SAMTOOLS, "quickcheck", out[k]], check=True)
                    copy = os.path.join(self.tmp, "%s_%s.bam" % (tag, k))
                    shutil.copy(out[k], copy)
                    subprocess.run([SAMTOOLS, "index", copy], check=True)
                    # Coordinate order: sorting leaves the records as they are.
                    resorted = subprocess.run([SAMTOOLS, "sort", "-O", "sam", copy], stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL, check=True).stdout.decode()
                    self.assertEqual([l for l in resorted.splitlines() if not l.startswith("@")],
                                     samtools_text("view", copy).splitlines())
                    pg = [l for l in samtools_text("view", "-H", copy).splitlines() if l.startswith("@PG")]
                    self.assertTrue(any("ID:quorvane-HybridStage2" in l for l in pg), pg)

    def test_alternate_alignments_are_haplotype_stretches(self):
        haps = self.hap_records()
        for tag, out in self.runs.items():
            with self.subTest(run=tag), pysam.AlignmentFile(out["alt"]) as f:
                records = list(f)
                # Pieces joined into stretches of up to max_target_size.
                self.assertGreaterEqual(len(records), 6)
                for rec in records:
                    self.assertEqual(rec.get_tag("XT"), "ALT_HAP")
                    zc, zpos, zcigar = rec.get_tag("ZT").split(",")
                    stretch = rec.query_sequence if not rec.is_reverse else revcomp(rec.query_sequence)
                    found = None
                    for h in haps:
                        if h.reference_name != zc:
                            continue
                        k = h.query_sequence.find(stretch)
                        while k >= 0 and found is None:
                            if trim_alignment(h, k, k + len(stretch)) == (int(zpos), zcigar):
                                found = h
                            k = h.query_sequence.find(stretch, k + 1)
                        if found:
                            break
                    self.assertIsNotNone(found, "%s %s" % (rec.query_name, rec.get_tag("ZT")))

    def test_duplicate_copies_are_linked(self):
        for tag, out in self.runs.items():
            with self.subTest(run=tag), pysam.AlignmentFile(out["alt"]) as f:
                covered = {COPY_A: set(), COPY_B: set()}
                linked = total = 0
                for rec in f:
                    zc, zpos, _ = rec.get_tag("ZT").split(",")
                    for here, there in ((COPY_A, COPY_B), (COPY_B, COPY_A)):
                        if rec.reference_name == "chr1" and rec.reference_end > here and \
                                rec.reference_start < here + DUP_LEN:
                            total += 1
                            # The placement of the stretch's source is the
                            # same offset in the other copy.
                            if zc == "chr1" and abs(int(zpos) - there - (rec.reference_start - here)) <= 50:
                                linked += 1
                            covered[here].update(range(rec.reference_start, rec.reference_end))
                self.assertGreaterEqual(total, 4)
                self.assertGreaterEqual(linked, 0.95 * total)
                for here in (COPY_A, COPY_B):
                    inner = range(here + 300, here + DUP_LEN - 300)
                    self.assertGreaterEqual(sum(1 for p in inner if p in covered[here]), 0.95 * len(inner))

    def test_range_file_through_bedtools(self):
        for tag, out in self.runs.items():
            with self.subTest(run=tag):
                with open(out["bed"]) as f:
                    rows = [l.rstrip("\n").split("\t") for l in f]
                self.assertTrue(rows)
                bed = os.path.join(self.tmp, tag + "_zero.bed")
                with open(bed, "w") as f:
                    for c, s, e in rows:
                        f.write("%s\t%d\t%s\n" % (c, int(s) - 1, e))
                merged = subprocess.run([BEDTOOLS, "merge", "-i", bed], stdout=subprocess.PIPE,
                                        check=True).stdout.decode()
                with open(bed) as f:
                    self.assertEqual(merged, f.read())
                for here in (COPY_A, COPY_B):
                    self.assertTrue(any(c == "chr1" and int(s) - 1 <= here + 300 and int(e) >= here + DUP_LEN - 300
                                        for c, s, e in rows), (here, rows))

    def test_unplaced_reads_assemble_into_the_absent_stretch(self):
        ref = pysam.FastaFile(self.ref).fetch("chr2")
        # The sample's sequence there: the source with the absent copy's
        # substitutions (same length).
        self.assertEqual(len(self.novel), 5000)
        sample = ref[:5000] + self.novel + ref[10000:]
        for tag, out in self.runs.items():
            with self.subTest(run=tag), pysam.AlignmentFile(out["unmap"]) as f:
                records = list(f)
                self.assertGreater(len(records), 10)
                changed = set()
                # Each region is assembled once, by the shard holding its
                # start.
                zh = [rec.get_tag("ZH") for rec in records]
                self.assertEqual(len(zh), len(set(zh)))
                for rec in records:
                    self.assertEqual((rec.get_tag("XT"), rec.get_tag("ZT")), ("ALT_HAP", "NO_COOR"))
                    m = re.match(r"^A(\d+)_(\d+)_H\d+$", rec.get_tag("ZH"))
                    self.assertIsNotNone(m, rec.get_tag("ZH"))
                    # The region (0-based, end excluded) of at most
                    # max_region_size bases, its window widened by
                    # region_extension.
                    rs, re_ = int(m.group(1)), int(m.group(2))
                    self.assertTrue(0 < re_ - rs <= 300, (rs, re_))
                    self.assertTrue(rs - 100 <= rec.reference_start and rec.reference_end <= re_ + 100, rec.query_name)
                    self.assertGreaterEqual(rec.reference_end - rec.reference_start, 37)
                    # Only the short reads are not pieces: every haplotype
                    # lies on their source.
                    self.assertEqual(rec.reference_name, "chr2")
                    s, e, seq = rec.reference_start, rec.reference_end, rec.query_sequence
                    self.assertTrue(4500 <= s < e <= 10500, (s, e))
                    if rec.cigarstring == "%dM" % len(seq):
                        # Every base that differs from the reference is the
                        # absent copy's.
                        diff = [i for i in range(len(seq)) if seq[i] != ref[s + i]]
                        self.assertEqual([i for i in diff if seq[i] != sample[s + i]], [], rec.query_name)
                        changed.update(s + i for i in diff)
                    else:
                        near_sample = edlib.align(seq, sample[s:e], mode="NW")["editDistance"]
                        near_ref = edlib.align(seq, ref[s:e], mode="NW")["editDistance"]
                        self.assertLess(near_sample, near_ref, rec.query_name)
                planted = [p for p in range(5000, 10000) if sample[p] != ref[p]]
                self.assertGreaterEqual(len(changed & set(planted)), 0.9 * len(planted))

    def test_min_read_span_keeps_haplotypes_of_that_span(self):
        with pysam.AlignmentFile(self.runs["t8"]["unmap"]) as f:
            spans = sorted(r.reference_end - r.reference_start for r in f)
        short = spans[0]
        self.assertLess(short, spans[-1])
        for limit, kept in ((short, len(spans)), (short + 1, sum(1 for x in spans if x > short))):
            with self.subTest(min_read_span=limit):
                out = self.stage2("span%d" % limit, ["-t", "4"], ["--min_read_span", str(limit)])
                self.assertEqual(int(samtools_text("view", "-c", out["unmap"])), kept)

    def test_max_xa(self):
        base = self.runs["t8"]
        # Every piece of the duplicate has one other hit: max_xa 1 keeps
        # them all (a hit that is the piece's origin does not count).
        one = self.stage2("xa1", ["-t", "8"], ["--max_xa", "1"])
        self.assertEqual(bam_body(one["alt"]), bam_body(base["alt"]))
        # With 0 only the pieces placed away from their origin are left.
        none = self.stage2("xa0", ["-t", "8"], ["--max_xa", "0"])
        with open(base["bed"]) as f:
            full = sum(int(e) - int(s) + 1 for _, s, e in (l.split() for l in f))
        with open(none["bed"]) as f:
            fewer = sum(int(e) - int(s) + 1 for _, s, e in (l.split() for l in f))
        self.assertLess(fewer, full)

    def test_users_files_named_like_parts_are_left_alone(self):
        # Parts and sorted runs once had these names beside the alternate
        # BAM; the run leaves them whole and writes what it writes in a
        # clean folder, and only that.
        d = os.path.join(self.tmp, "crowded")
        os.makedirs(d)
        names = ["alt.bam_0", "alt.bam_1", "alt.bam.sort.aa_0", "alt.bam.sort.aa_1", "alt.bam.aa", "alt.bam.aa_0",
                 "unmap.bam.part", "unmap.bam_0"]
        for n in names:
            e2e_util.write_file(os.path.join(d, n), "a user's notes\n")
        out = self.stage2("crowded", ["-t", "8"], [])
        for n in names:
            with open(os.path.join(d, n)) as f:
                self.assertEqual(f.read(), "a user's notes\n", n)
        self.assertEqual(sorted(os.listdir(d)), sorted(names + ["alt.bam", "alt.bam.bai", "unmap.bam", "unmap.bam.bai",
                                                                 "ranges.bed"]))
        base = self.runs["t8"]
        for k in ("alt", "unmap"):
            self.assertEqual(bam_body(out[k]), bam_body(base[k]), k)
        self.assertTrue(bam_body(out["alt"]))
        with open(base["bed"], "rb") as a, open(out["bed"], "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_same_bytes_at_any_thread_count_and_run_file_size(self):
        base = self.runs["t8"]
        for tag in ("t1", "trunk"):
            with self.subTest(run=tag):
                other = self.runs[tag]
                for k in ("alt", "unmap"):
                    self.assertEqual(bam_body(base[k]), bam_body(other[k]), k)
                with open(base["bed"], "rb") as a, open(other["bed"], "rb") as b:
                    self.assertTrue(a.read() == b.read())

    def test_unlisted_haplotype_record_is_refused(self):
        d = os.path.join(self.tmp, "unlisted")
        os.makedirs(d)
        bed = os.path.join(d, "hap.bed")
        with open(self.hap_bed) as f:
            lines = f.read().splitlines(True)
        with open(bed, "w") as f:
            f.write("".join(lines[1:]))
        rc, err = e2e_util.run(DRIVER, ["-t", "2", "-r", self.ref, "-i", self.input, "--algo", "HybridStage2",
                                        "--hap_bed", bed, "--all_bed", os.path.join(d, "r.bed"), "--unmap_bam",
                                        os.path.join(d, "u.bam"), "--alt_bam", os.path.join(d, "a.bam")])
        self.assertNotEqual(rc, 0)
        self.assertIn("in target_hap_tids", err)
        self.assertIn(self.input, err)
        self.assertIn(bed, err)
        self.assertEqual(sorted(os.listdir(d)), ["hap.bed"])


@need(SAMTOOLS is not None, "samtools")
class HybridStage2Options(ScratchTestCase):
    """A small reference with one haplotype record, for the option and input
    checks."""
    scratch_prefix = "hybrid_stage2_opts_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import random
        rng = random.Random(5)
        cls.seq = "".join(rng.choice("ACGT") for _ in range(5000))
        cls.ref = os.path.join(cls.tmp, "ref.fa")
        with open(cls.ref, "w") as f:
            f.write(">chr1\n%s\n" % cls.seq)
        subprocess.run([SAMTOOLS, "faidx", cls.ref], check=True)
        # HAP_chr1:1000-2000_1, 1010 bases: the window with a 10-base insertion.
        hap = cls.seq[1000:1500] + "ACGTACGTAC" + cls.seq[1500:2000]
        sam = ("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:5000\n@RG\tID:rg1\tSM:S1\n"
               "HAP_chr1:1000-2000_1\t0\tchr1\t1001\t60\t500M10I500M\t*\t0\t0\t%s\t*\tRG:Z:rg1\tXT:Z:TO_HAP\n" % hap)
        cls.bam = os.path.join(cls.tmp, "in.bam")
        subprocess.run([SAMTOOLS, "view", "-b", "-o", cls.bam, "-"], input=sam.encode(), check=True)
        subprocess.run([SAMTOOLS, "index", cls.bam], check=True)

    def drive(self, algo_args, d, driver_args=None):
        args = driver_args if driver_args is not None else ["-r", self.ref, "-i", self.bam]
        return e2e_util.run(DRIVER, args + ["--algo", "HybridStage2"] + algo_args, cwd=d)

    def outputs(self, d):
        return ["--all_bed", os.path.join(d, "r.bed"), "--unmap_bam", os.path.join(d, "u.bam"), "--alt_bam",
                os.path.join(d, "a.bam")]

    def hap_bed(self, d, text):
        path = os.path.join(d, "hap.bed")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_missing_and_bad_options(self):
        d = self.path("errors")
        os.makedirs(d)
        hb, ab, ub, alt = (os.path.join(d, n) for n in ("h.bed", "r.bed", "u.bam", "a.bam"))
        cases = [
            ([], "HybridStage2: missing hap_bed file"),
            (["--all_bed", ab, "--unmap_bam", ub], "HybridStage2: missing hap_bed file"),
            (["--hap_bed", hb], "HybridStage2: missing all_bed file"),
            (["--hap_bed", hb, "--all_bed", ab], "HybridStage2: missing unmap_bam file"),
            (["--hap_bed", hb, "--all_bed", ab, "--unmap_bam", ub], "HybridStage2: missing alt_bam file"),
            (["--mode", "5"], "HybridStage2: missing hapcut_tobam file"),
            (["--mode", "4"], "HybridStage2: missing all_bed file"),
            (["--mode", "2"], "HybridStage2: --mode value 2 is not 0 or 1 or 4 or 5 or 6"),
            (["--max_depth", "abc"], "HybridStage2: Invalid max_depth value abc"),
            (["--hap_bed", hb, "--all_bed", ab, "--unmap_bam", ub, "--alt_bam", alt, "--max_region_size", "0"],
             "HybridStage2: --max_region_size value 0 is not in [1, 100000]"),
            (["--hap_bed", hb, "--all_bed", ab, "--unmap_bam", ub, "--alt_bam", alt, "--region_extension", "-1"],
             "HybridStage2: --region_extension value -1 is not in [0, 1000]"),
            (["--hap_bed", hb, "--all_bed", ab, "--unmap_bam", os.path.join(d, "u.cram"), "--alt_bam", alt],
             "u.cram"),
            (["--hap_bed", hb, "--all_bed", ab, "--unmap_bam", ub, "--alt_bam", ub], "given more than once"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = self.drive(args, d)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertEqual(os.listdir(d), [])
        rc, err = self.drive(["--hap_bed", hb] + self.outputs(d), d, driver_args=["-r", self.ref])
        self.assertIn("HybridStage2: Missing bam input", err)

    def test_hap_bed_cases(self):
        cases = [
            # Comments and short lines are passed over; the record's
            # haplotype is the second of the window.
            ("# comment\nchr1\t1\t10\n\nchr1\t1001\t2000\t2\t950,1010\n", None),
            ("chr1\t1001\t2000\t2\t950,1010\nchr1\t1001\t2000\t2\t950,1010\n", None),
            # The same window with another length: one of the two would be lost.
            ("chr1\t1001\t2000\t2\t950,1010\nchr1\t1\t900\t1\t900\nchr1\t1001\t2000\t2\t950,1020\n",
             "HybridStage2: hapbed file {bed} line 3: a second haplotype line for HAP_chr1:1000-2000_1 (the first is "
             "at line 1), of length 1020 where the first has 1010"),
            ("chr1\t1001\t2000\t2\t950,1000\n", "ERROR : length of HAP HAP_chr1:1000-2000_1 doesn't match hap_bed"),
            ("chr1\t1001\t2000\t2\t950,1010,7\n", "error in hapbed file {bed}, chr1\t1001\t2000\t2\t950,1010,7\n"),
            ("chr1\t1001\t2000\t1\t950\n", "ERROR : failed find HAP_chr1:1000-2000_1 in target_hap_tids"),
            ("#" + "x" * 3000 + "\nchr1\t1001\t2000\t2\t950," + "0" * 2000 + "1010\n", None),
        ]
        for i, (text, message) in enumerate(cases):
            with self.subTest(case=i):
                d = self.path("bed%d" % i)
                os.makedirs(d)
                bed = self.hap_bed(d, text)
                rc, err = self.drive(["--hap_bed", bed] + self.outputs(d), d)
                if message is None:
                    self.assertEqual(rc, 0, err)
                    subprocess.run([SAMTOOLS, "quickcheck", os.path.join(d, "a.bam"), os.path.join(d, "u.bam")],
                                   check=True)
                else:
                    self.assertNotEqual(rc, 0)
                    self.assertIn(message.format(bed=bed), err)
                    self.assertIn(bed, err)
                    self.assertEqual(os.listdir(d), ["hap.bed"])

    def test_binary_hap_bed_is_named_not_echoed(self):
        # A BAM given as hap_bed: the file and the line are named, none of
        # its bytes is printed. A gzip-compressed BED is text: it reads as
        # its plain form does.
        d = self.path("binary_bed")
        os.makedirs(d)
        gz = os.path.join(d, "hap.bed.gz")
        with gzip.open(gz, "wt") as f:
            f.write("chr1\t1001\t2000\t2\t950,1010\n")
        rc, err = self.drive(["--hap_bed", self.bam] + self.outputs(d), d)
        self.assertNotEqual(rc, 0)
        self.assertIn("HybridStage2: hapbed file %s is not text: line 1 holds binary bytes" % self.bam, err)
        self.assertFalse([c for c in err if (ord(c) < 32 and c not in "\n\t") or c == "\ufffd"], err)
        self.assertEqual(os.listdir(d), ["hap.bed.gz"])
        plain = self.path("plain_bed")
        os.makedirs(plain)
        with open(os.path.join(plain, "hap.bed"), "w") as f:
            f.write("chr1\t1001\t2000\t2\t950,1010\n")
        for folder, bed in ((d, gz), (plain, os.path.join(plain, "hap.bed"))):
            rc, err = self.drive(["--hap_bed", bed] + self.outputs(folder), folder)
            self.assertEqual(rc, 0, err)
        for name in ("a.bam", "u.bam"):
            views = [subprocess.run([SAMTOOLS, "view", os.path.join(folder, name)], check=True,
                                    capture_output=True).stdout for folder in (d, plain)]
            self.assertEqual(views[0], views[1], name)

    def test_bad_pieces_are_refused_naming_read_and_file(self):
        bed_text = "chr1\t1001\t2000\t2\t950,1010\n"
        piece = self.seq[3000:3100]
        cases = [
            # A piece of a haplotype hap_bed does not list, away from its
            # origin.
            ("HAP_chr1:3000-4000_0_off_0_100_chr1:4001-4100", "", "failed to find target hap HAP_chr1:3000-4000_0"),
            # A piece at its origin with an alternative hit of a bad CIGAR.
            ("HAP_chr1:1000-2000_1_off_0_100_chr1:3001-3100", "\tXA:Z:chr1,+101,5Q,0;", "malformed XA tag"),
        ]
        for i, (name, xa, message) in enumerate(cases):
            with self.subTest(case=i):
                d = self.path("piece%d" % i)
                os.makedirs(d)
                header = subprocess.run([SAMTOOLS, "view", "-H", self.bam], stdout=subprocess.PIPE,
                                        check=True).stdout.decode()
                body = subprocess.run([SAMTOOLS, "view", self.bam], stdout=subprocess.PIPE,
                                      check=True).stdout.decode()
                line = "%s\t0\tchr1\t3001\t60\t100M\t*\t0\t0\t%s\t*\tRG:Z:rg1%s\n" % (name, piece, xa)
                bam = os.path.join(self.tmp, "piece%d.bam" % i)
                subprocess.run([SAMTOOLS, "view", "-b", "-o", bam, "-"], input=(header + body + line).encode(),
                               check=True)
                subprocess.run([SAMTOOLS, "index", bam], check=True)
                bed = self.hap_bed(d, bed_text)
                rc, err = self.drive(["--hap_bed", bed] + self.outputs(d), d,
                                     driver_args=["-r", self.ref, "-i", bam])
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
                self.assertIn(name, err)
                self.assertIn(bam, err)
                self.assertEqual(os.listdir(d), ["hap.bed"])

    def test_unreadable_hap_bed_and_unwritable_all_bed(self):
        d = self.path("files")
        os.makedirs(d)
        missing = os.path.join(d, "none.bed")
        rc, err = self.drive(["--hap_bed", missing] + self.outputs(d), d)
        self.assertNotEqual(rc, 0)
        self.assertIn("HybridStage2: Failed to open hapbed file %s, No such file or directory" % missing, err)
        bed = self.hap_bed(d, "chr1\t1001\t2000\t2\t950,1010\n")
        bad = os.path.join(d, "no", "dir", "r.bed")
        rc, err = self.drive(["--hap_bed", bed, "--all_bed", bad, "--unmap_bam", os.path.join(d, "u.bam"),
                              "--alt_bam", os.path.join(d, "a.bam")], d)
        self.assertNotEqual(rc, 0)
        self.assertIn(bad, err)
        self.assertEqual(sorted(os.listdir(d)), ["hap.bed"])

    def test_ignored_and_unknown_options(self):
        d = self.path("ignored")
        os.makedirs(d)
        bed = self.hap_bed(d, "chr1\t1001\t2000\t2\t950,1010\n")
        rc, err = self.drive(["--hap_bed", bed, "--alt_map", "x", "--hapcut_to_bam", "y", "--bogus", "3",
                              "--mode", "1"] + self.outputs(d) + ["positional"], d)
        self.assertEqual(rc, 0, err)
        self.assertEqual(sorted(os.listdir(d)), ["a.bam", "a.bam.bai", "hap.bed", "r.bed", "u.bam", "u.bam.bai"])
        # No piece in the input: no record and no range.
        self.assertEqual(samtools_text("view", os.path.join(d, "a.bam")), "")
        with open(os.path.join(d, "r.bed")) as f:
            self.assertEqual(f.read(), "")

    def test_listed_and_help(self):
        rc, stdout, err = e2e_util.run(DRIVER, ["--help", "algo"], with_stdout=True)
        self.assertIn("\n  HybridStage2\n", err)
        rc, stdout, err = e2e_util.run(DRIVER, ["--help", "algo", "HybridStage2"], with_stdout=True)
        self.assertIn("Usage for HybridStage2:", err)
        self.assertIn("Options for HybridStage2:\n", err)
        self.assertIn("--hap_bed", err)


if __name__ == "__main__":
    unittest.main()
