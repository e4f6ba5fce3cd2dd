"""LongReadSV signature collection and clustering end to end on the HiFi
structural-variant fixture (testdata/make_longread_sv.py): the signature lines
equal a pysam transcription of the extraction rules, the coverage file equals
per-100-base read counts of bedtools coverage over the reads samtools view -q 20
passes, the files are the same for any thread count and shard size, the stage readers read them back
unchanged; the candidates of stage 1 find the planted events (scored by
longread_sv_score.py), take their coverage from the bins a Python reading of
the coverage file picks, and are the same for any thread count; the option and
stage errors have their messages."""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

import e2e_util
import longread_sv_score
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

try:
    import pysam
except ImportError:  # judged by need() below
    pysam = None

MAKER = os.path.join(TESTDATA, "make_longread_sv.py")
TOOLS = all(shutil.which(t) for t in ("minimap2", "samtools", "pbsim", "bgzip", "tabix", "bedtools"))
DUMP = e2e_util.built("lrsv_dump")

MIN_MAPQ, MIN_SV, MAX_BND_OFF, BIN = 20, 40, 5000, 100
M, I, D, N, S, H, P, EQ, X, B = range(10)


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def odd_cigar(r):
    """The CIGAR shapes the default read_flag_mask drops: zero-length
    operations, a deletion at an end, beside a clip or after an indel, an
    insertion after an indel, skips, clips inside, nothing aligned, or a
    query length that is not the stored one."""
    c = r.cigartuples
    n = len(c)
    for i, (op, length) in enumerate(c):
        prev = c[i - 1][0] if i else None
        nxt = c[i + 1][0] if i + 1 < n else None
        if length == 0 or op == N:
            return True
        if op == H and 0 < i < n - 1:
            return True
        if op == S and 0 < i < n - 1 and H not in (prev, nxt):
            return True
        if op == D and (i == 0 or i == n - 1 or prev in (S, H, I, D) or nxt in (S, H)):
            return True
        if op == I and prev in (I, D):
            return True
    if not any(op in (M, I, D, EQ, X) for op, _ in c):
        return True
    query = sum(length for op, length in c if op in (M, I, S, EQ, X))
    return r.query_length != query


def kept(r):
    return not (r.flag & 0x704) and r.mapping_quality >= MIN_MAPQ and not odd_cigar(r)


def blocks_of(r, tid):
    """The aligned blocks in read coordinates, small gaps folded."""
    q, pos, blocks = 0, r.reference_start, []
    for op, length in r.cigartuples:
        if op in (I, S, H):
            q += length
        elif op == D:
            pos += length
        elif op in (M, EQ, X):
            if blocks and max(abs(q - blocks[-1][4]), abs(pos - blocks[-1][2])) < MIN_SV:
                blocks[-1][2], blocks[-1][4] = pos + length, q + length
            else:
                blocks.append([tid, pos, pos + length, q, q + length])
            q += length
            pos += length
        else:
            return None, q
    if r.is_reverse:
        blocks = [[t, re, rs, q - qe, q - qs] for t, rs, re, qs, qe in blocks]
    return sorted((tuple(b) for b in blocks), key=lambda b: (b[3], b[4], b[0], b[1], b[2])), q


def ordered(bnd1, bnd2):
    if bnd2[0] < bnd1[0] or (bnd2[0] == bnd1[0] and bnd2[1] < bnd1[1]) or \
            (bnd2[:2] == bnd1[:2] and bnd1[2] != bnd2[2] and bnd2[2]):
        return bnd2, bnd1
    return bnd1, bnd2


def junction(a, b):
    return ordered((a[0], a[2], a[1] < a[2]), (b[0], b[1], b[2] < b[1])) + (b[3] - a[4], True)


def transcribe(bam):
    """(signature lines, read count, mean read length) by the rules."""
    with pysam.AlignmentFile(bam) as f:
        names = list(f.references)
        index = {n: i for i, n in enumerate(names)}
        per_read, count, total = {}, 0, 0
        for r in f.fetch(until_eof=False):
            if not kept(r):
                continue
            count += 1
            hard = sum(length for op, length in r.cigartuples if op == H)
            total += hard + (r.query_length or 0)
            blocks, length = blocks_of(r, index[r.reference_name])
            if blocks:
                per_read.setdefault(r.query_name, []).append((blocks, length))
    sigs = []
    for name, aligns in per_read.items():
        spans = []
        for blocks, length in aligns:
            for i, b in enumerate(blocks):
                if (i > 0 or b[3] >= MIN_SV) and (i < len(blocks) - 1 or b[4] <= length - MIN_SV):
                    lo, hi = min(b[1], b[2]), max(b[1], b[2])
                    sigs.append(((b[0], lo, False), (b[0], hi, True), b[4] - b[3], False, name))
                if i:
                    sigs.append(junction(blocks[i - 1], b) + (name,))
            spans.append((blocks[0][3], blocks[-1][4], blocks[0][0], blocks[0][1], blocks[-1][2]))
        spans = [(t, rs, re, qs, qe) for qs, qe, t, rs, re in sorted(spans)]
        for i in range(len(spans)):
            for j in range(i + 1, len(spans)):
                if abs(spans[i][4] - spans[j][3]) <= MAX_BND_OFF:
                    sigs.append(junction(spans[i], spans[j]) + (name,))

    def key(s):
        (t1, p1, s1), (t2, p2, s2), length, split, name = s
        return (t1, p1, not s1, t2, p2, not s2, length, split, name.encode())

    lines = []
    for (t1, p1, s1), (t2, p2, s2), length, split, name in sorted(sigs, key=key):
        lines.append("%s\t%d\t%s\t%s\t%d\t%s\t%d\t%s\t%s\n" % (names[t1], p1, "+" if s1 else "-", names[t2], p2,
                                                              "+" if s2 else "-", length, "S" if split else "R",
                                                              name))
    return "".join(lines), count, total // count if count else 0, sum(len(a) for a in per_read.values())


def coverage(path):
    data = read(path, "rb")
    mean, count, n = struct.unpack_from("=iii", data, 0)
    off, bins = 12, []
    for _ in range(n):
        (m,) = struct.unpack_from("=i", data, off)
        bins.append(struct.unpack_from("=%dQ" % m, data, off + 4))
        off += 4 + 8 * m
    assert off == len(data)
    return mean, count, bins


@need(TOOLS and pysam is not None, "minimap2, samtools, pbsim, bgzip, tabix, bedtools and pysam")
class LongReadSVCollectTest(ScratchTestCase):
    scratch_prefix = "longread_sv_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = e2e_util.shared_fixture("longread_sv", MAKER)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.bams = [os.path.join(cls.fx, b) for b in ("hifi.bam", "hifi_Y.bam")]
        cls.runs, cls.expect = {}, {}
        for bam in cls.bams:
            cls.runs[bam] = cls.collect(os.path.basename(bam) + "_t1", bam, ["-t", "1"])
            cls.expect[bam] = transcribe(bam)

    @classmethod
    def collect(cls, name, bam, driver):
        sig = os.path.join(cls.tmp, name + ".sig")
        rc, err = e2e_util.run(DRIVER, driver + ["-r", cls.ref, "-i", bam, "--algo", "LongReadSV", "--stage", "0",
                                                 "--signature", sig, os.path.join(cls.tmp, name + ".vcf")])
        assert rc == 0, err
        # The output named last is required, and stage 0 never writes it.
        assert not os.path.lexists(os.path.join(cls.tmp, name + ".vcf"))
        return sig, err

    def test_signatures_follow_the_rules(self):
        for bam in self.bams:
            with self.subTest(bam=os.path.basename(bam)):
                sig, err = self.runs[bam]
                expect, count, mean, records = self.expect[bam]
                got = read(sig)
                self.assertGreater(got.count("\tS\t"), 50)
                self.assertEqual(got, expect)
                self.assertIn("Parsed reads %d, avg_read_len %d\n" % (count, mean), err)
                cmean, ccount, _ = coverage(sig + ".cov")
                self.assertEqual((cmean, ccount), (mean, count))

    def test_planted_events_leave_signatures(self):
        # Every planted deletion of 300 bp or more shows as a junction that
        # spans it (the long ones through split alignments).
        sig, _ = self.runs[self.bams[0]]
        lines = [l.split("\t") for l in read(sig).splitlines()]
        for rec in read(os.path.join(self.fx, "truth.vcf")).splitlines():
            if rec.startswith("#") or "SVTYPE=DEL" not in rec:
                continue
            f = rec.split("\t")
            size = len(f[3]) - 1
            if size < 300:
                continue
            with self.subTest(pos=f[1], size=size):
                start = int(f[1])
                near = [l for l in lines if l[0] == f[0] and l[7] == "S" and abs(int(l[1]) - start) < 100
                        and abs(int(l[4]) - (start + size)) < 100]
                self.assertGreaterEqual(len(near), 2)

    def test_coverage_is_read_count_per_bin(self):
        kept_bam = self.path("kept.bam")
        with pysam.AlignmentFile(self.bams[0]) as f, pysam.AlignmentFile(kept_bam, "wb", template=f) as out:
            for r in f.fetch():
                if not odd_cigar(r):
                    out.write(r)
        subprocess.run(["samtools", "index", kept_bam], check=True)
        lengths = [int(l.split("\t")[1]) for l in read(self.ref + ".fai").splitlines()]
        names = [l.split("\t")[0] for l in read(self.ref + ".fai").splitlines()]
        bins_all = [(name, s, min(s + BIN, length)) for name, length in zip(names, lengths)
                    for s in range(0, length, BIN)]
        # bedcov -c piles up every read of a region again for each region it
        # overlaps (12-kb reads, 100-base bins); bedtools counts the reads that
        # samtools view passes (-q, -F as bedcov's -Q, -G) in one sweep.
        passed = self.path("passed.bam")
        subprocess.run(["samtools", "view", "-b", "-q", str(MIN_MAPQ), "-F", "0x704", "-o", passed, kept_bam],
                       check=True)
        bed = self.path("bins.bed")
        with open(bed, "w") as f:
            f.writelines("%s\t%d\t%d\n" % b for b in bins_all)
        p = subprocess.run(["bedtools", "coverage", "-counts", "-a", bed, "-b", passed],
                           stdout=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0)
        counts = {}
        for line in p.stdout.splitlines():
            f = line.split("\t")
            counts[(f[0], int(f[1]))] = int(f[-1])
        self.assertEqual(len(counts), len(bins_all))
        expect = [[] for _ in names]
        for name, start, _ in bins_all:
            expect[names.index(name)].append(counts[(name, start)])
        _, _, bins = coverage(self.runs[self.bams[0]][0] + ".cov")
        self.assertEqual(len(bins), len(names))
        for k, length in enumerate(lengths):
            self.assertEqual(len(bins[k]), length // BIN + 2)
            n = len(expect[k])
            self.assertEqual(list(bins[k][:n]), expect[k])
            self.assertFalse(any(bins[k][n:]))
        self.assertGreater(sum(sum(b) for b in bins), 0)

    def test_same_files_for_any_thread_count_and_shard_size(self):
        bam = self.bams[1]
        base = self.runs[bam][0]
        for k, driver in enumerate((["-t", "8"], ["-t", "3", "--traverse_param", "997"],
                                    ["-t", "2", "--traverse_param", "150"])):
            with self.subTest(driver=driver):
                sig, _ = self.collect("tx%d" % k, bam, driver)
                for ext in ("", ".align", ".cov"):
                    self.assertEqual(read(sig + ext, "rb"), read(base + ext, "rb"), ext)

    def test_readers_read_the_files_back_unchanged(self):
        for bam in self.bams:
            with self.subTest(bam=os.path.basename(bam)):
                sig = self.runs[bam][0]
                copy, cov = self.path("copy.sig"), self.path("copy.cov")
                p = subprocess.run([DUMP, self.ref, sig, copy, cov], capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stderr, "")
                self.assertEqual(read(copy, "rb"), read(sig, "rb"))
                self.assertEqual(read(cov, "rb"), read(sig + ".cov", "rb"))

    def cluster(self, name, sig, driver):
        cand = self.path(name + ".cand")
        rc, err = e2e_util.run(DRIVER, driver + ["-r", self.ref, "--algo", "LongReadSV", "--stage", "1", "--signature",
                                                 sig, "--candidate", cand, self.path(name + ".vcf")])
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.lexists(self.path(name + ".vcf")), "stage 1 wrote its output")
        return cand, err

    def test_read_options_warn_only_in_the_stages_that_read_no_reads(self):
        bam = self.bams[0]
        sig, collect_err = self.runs[bam]
        self.assertNotIn("has no effect", collect_err)
        cand, err = self.cluster("reads_plain", sig, [])
        self.assertNotIn("has no effect", err)
        given, err = self.cluster("reads_given", sig, ["-i", bam])
        self.assertIn("Warning: -i has no effect: LongReadSV reads no reads\n", err)
        self.assertEqual(read(given, "rb"), read(cand, "rb"))

    def test_stage1_candidates_find_the_planted_events(self):
        truth = os.path.join(self.fx, "truth.vcf")
        for bam in self.bams:
            with self.subTest(bam=os.path.basename(bam)):
                sig = self.runs[bam][0]
                cand, err = self.cluster(os.path.basename(bam) + "_c8", sig, ["-t", "8"])
                again, _ = self.cluster(os.path.basename(bam) + "_c1", sig, ["-t", "1"])
                self.assertEqual(read(cand, "rb"), read(again, "rb"))
                r = longread_sv_score.score(truth, cand)
                found, total = r["indel"]
                self.assertGreater(total, 5)
                self.assertGreaterEqual(found, 0.95 * total, r["missed"])
                for kind in ("INV", "DUP"):
                    self.assertEqual(r[kind][0], r[kind][1], (kind, r["missed"]))
                # The stage's messages, with the counts of the file.
                nsig = len(read(sig).splitlines())
                cands = longread_sv_score.candidates(cand)
                self.assertRegex(err, r"Loading signatures \.\.\.\nLoading coverage \.\.\.\n Cluster %d signatures , "
                                      r"peakmem = \d+\n" % nsig)
                self.assertRegex(err, r"After cluster, candidates count : \d+  , peakmem = \d+\nRecovered sv : \d+\n")
                split = [c for c in cands if c["split"]]
                passed = [c for c in split if c["filter"] == 0]
                kinds = {"Bnd": 0, "Ins": 0, "Del": 0}
                for c in passed:
                    if c["tid0"] != c["tid1"] or c["s0"] == c["s1"]:
                        kinds["Bnd"] += 1
                    else:
                        k, size = longread_sv_score._size(c)
                        kinds["Ins" if k == "INS" else "Del" if c["pos1"] - c["pos0"] < 20000 else "Bnd"] += 1
                self.assertIn("Candidates %d, nPass %d (Bnd %d, Ins %d, Del %d)\nSave candidates ...\n" %
                              (len(split), len(passed), kinds["Bnd"], kinds["Ins"], kinds["Del"]), err)

    def test_stage1_candidates_are_sorted_and_take_the_coverage_bins(self):
        sig = self.runs[self.bams[0]][0]
        cand, _ = self.cluster("cov", sig, ["-t", "2"])
        _, _, bins = coverage(sig + ".cov")
        names = [l.split("\t")[0] for l in read(self.ref + ".fai").splitlines()]
        lines = [l.split("\t") for l in read(cand).splitlines()]
        self.assertGreater(len(lines), 10)

        def key(c):
            return (names.index(c[0]), int(c[1]), c[2] != "+", names.index(c[3]), int(c[4]), c[5] != "+", int(c[6]),
                    c[7] == "S")
        self.assertEqual(lines, sorted(lines, key=key))

        def bin_pair(tid, pos, strand):
            b = bins[names.index(tid)]
            last = len(b) - 1
            idx = (pos - 1) // BIN if strand == "+" and pos > 0 else 0 if strand == "+" else pos // BIN + 1
            idx = min(idx, last)
            flank = max(idx - 5, 0) if strand == "+" else min(idx + 5, last)
            return "%d,%d" % (b[idx], b[flank])

        checked = 0
        for c in lines:
            if c[7] != "S":
                self.assertEqual(c[11:14], ["0", "0,0", "0,0"])
                continue
            with self.subTest(candidate=c[:8]):
                self.assertEqual(c[12], bin_pair(c[0], int(c[1]), c[2]))
                self.assertEqual(c[13], bin_pair(c[3], int(c[4]), c[5]))
                span = int(c[4]) - int(c[1])
                deletion = c[0] == c[3] and c[2] != c[5] and int(c[6]) <= span < 20000
                mid = bins[names.index(c[0])][(int(c[1]) + int(c[4])) // 2 // BIN] if deletion else 0
                self.assertEqual(int(c[11]), mid)
                checked += 1
        self.assertGreater(checked, 10)

    def test_alignment_listing(self):
        sig = self.runs[self.bams[0]][0]
        lines = read(sig + ".align").splitlines()
        self.assertEqual(len(lines), self.expect[self.bams[0]][3])
        names = [l.split("\t")[0] for l in lines]
        self.assertEqual(names, sorted(names, key=str.encode))
        for prev, line in zip([None] + lines, lines):
            f = line.split("\t")
            want = int(prev.split("\t")[1]) + 1 if prev and prev.split("\t")[0] == f[0] else 0
            self.assertEqual(int(f[1]), want, line)
            for block in f[2:]:
                tid, ref, q = block[:-1].split(":")
                qs, qe = map(int, q.split("-"))
                self.assertLess(qs, qe)
                self.assertEqual(block[-1], " ")


class LongReadSVOptionsTest(ScratchTestCase):
    scratch_prefix = "longread_sv_opts_"

    def test_option_and_stage_errors(self):
        ref = os.path.join(TESTDATA, "ref.fa")
        bam = os.path.join(TESTDATA, "sample.bam")
        sig = self.path("s.txt")
        cases = [
            ([], ["--stage", "3", "o.vcf"], "LongReadSV: --stage value 3 is not -1 or 0 or 1 or 2 or 98 or 99"),
            ([], ["--stage", "0", "--train_param", "p.json", "o.vcf"], "LongReadSV: invalid stage with --train_param"),
            ([], ["--stage", "0", "o.vcf"], "LongReadSV: missing signature file"),
            ([], ["--stage", "1", "o.vcf"], "LongReadSV: missing signature file"),
            ([], ["--stage", "2", "o.vcf"], "LongReadSV: missing candidate file"),
            ([], ["--stage", "99", "--candidate", "c", "o.vcf"], "LongReadSV: missing truth_bed file"),
            ([], ["--stage", "99", "--candidate", "c", "--truth_bed", "b", "o.vcf"],
             "LongReadSV: missing truth_vcf file"),
            # the truth set is read by the labelling stage only
            ([], ["--truth_bed", "b", "o.vcf"],
             "LongReadSV: --truth_bed is read by stage 99 only (labelling candidates), not by the calling run"),
            ([], ["--stage", "2", "--candidate", "c", "--truth_vcf", "v", "o.vcf"],
             "LongReadSV: --truth_vcf is read by stage 99 only (labelling candidates), not by stage 2"),
            ([], ["o.vcf"], "LongReadSV: missing model file"),
            ([], ["--stage", "2", "--candidate", "c", "o.vcf"], "LongReadSV: missing model file"),
            ([], ["--min_map_qual", "-1", "o.vcf"], "LongReadSV: --min_map_qual value -1 is not in [0, 255]"),
            ([], ["--min_map_qual", "256", "o.vcf"], "LongReadSV: --min_map_qual value 256 is not in [0, 255]"),
            ([], ["--min_sv_size", "-2", "o.vcf"], "LongReadSV: --min_sv_size value -2 is not >= 0"),
            ([], ["--max_sv_size", "-2", "o.vcf"], "LongReadSV: --max_sv_size value -2 is not >= 0"),
            ([], ["--min_dp", "-1", "o.vcf"], "LongReadSV: --min_dp value -1 is not >= 0"),
            ([], ["--min_af", "1.01", "o.vcf"], "LongReadSV: --min_af value 1.01 is not in [0, 1]"),
            ([], ["--min_af", "-0.1", "o.vcf"], "LongReadSV: --min_af value -0.1 is not in [0, 1]"),
            ([], ["--bogus", "1", "o.vcf"], "LongReadSV: unknown option"),
            ([], ["--stage", "0", "--signature", sig], "LongReadSV: missing output file"),
            (["-r", ref], ["--stage", "0", "--signature", sig, "o.vcf"], "LongReadSV: Missing bam input"),
            (["-i", bam], ["--stage", "0", "--signature", sig, "o.vcf"], "LongReadSV: Missing reference"),
            ([], ["--stage", "0", "--signature", sig, "o.vcf"], "LongReadSV: Missing reference and bam input"),
            (["-i", bam], ["--stage", "1", "--signature", sig, "--candidate", "c", "o.vcf"],
             "LongReadSV: Missing reference"),
            (["-r", ref], ["--stage", "1", "--signature", sig, "--candidate", "c", "o.vcf"],
             "LongReadSV: can't open signature align file " + sig),
            (["-r", ref], ["--stage", "99", "--candidate", "c", "--truth_bed", "b", "--truth_vcf", "v", "o.vcf"],
             "LongReadSV: Failed to load truth bed file b"),
            (["-r", ref], ["--train_param", "p.json", "o.vcf"],
             "LongReadSV: Model parameter file p.json is not readable"),
            (["-r", ref], ["--model", "m", "o.vcf"], "LongReadSV: Failed to load the model file."),
        ]
        for driver, args, message in cases:
            with self.subTest(args=args):
                rc, err = e2e_util.run(DRIVER, driver + ["--algo", "LongReadSV"] + args)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)
        self.assertFalse(os.path.exists(sig))

    def test_bounds_accepted_and_files_over_inputs_refused(self):
        ref = os.path.join(TESTDATA, "ref.fa")
        bam = os.path.join(TESTDATA, "sample.bam")
        sig = self.path("ok.txt")
        rc, err = e2e_util.run(DRIVER, ["-r", ref, "-i", bam, "--algo", "LongReadSV", "--stage", "0", "--min_af", "1",
                                        "--min_map_qual", "255", "--signature", sig, self.path("o.vcf"),
                                        "ignored"])
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(sig + ".cov"))
        self.assertIn("Parsed reads 0, avg_read_len 0\n", err)
        # Short reads parse; with debug 255 the reads are only fetched.
        for extra, parsed in (([], True), (["--debug", "255"], False)):
            rc, err = e2e_util.run(DRIVER, ["-r", ref, "-i", bam, "--algo", "LongReadSV", "--stage", "0"] + extra +
                                   ["--signature", sig, self.path("o.vcf")])
            self.assertEqual(rc, 0, err)
            self.assertEqual("Parsed reads 0, avg_read_len 0\n" not in err, parsed, err)
            self.assertEqual(os.path.getsize(sig + ".align") > 0, parsed)
        # The signature file may not be written over the reads.
        copy = self.path("in.bam")
        shutil.copy(bam, copy)
        shutil.copy(bam + ".bai", copy + ".bai")
        rc, err = e2e_util.run(DRIVER, ["-r", ref, "-i", copy, "--algo", "LongReadSV", "--stage", "0",
                                        "--signature", copy, self.path("o.vcf")])
        self.assertNotEqual(rc, 0)
        self.assertEqual(read(copy, "rb"), read(bam, "rb"))

    def test_listed_with_usage(self):
        rc, out, err = e2e_util.run(DRIVER, ["--help", "algo"], with_stdout=True)
        self.assertIn("\n  LongReadSV\n", err)
        rc, out, err = e2e_util.run(DRIVER, ["--help", "algo", "LongReadSV"], with_stdout=True)
        # The stages in pipeline order, then the one run that needs a model.
        self.assertIn("Usage for LongReadSV:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo LongReadSV --stage 0 --signature sig.txt [algo_options] output.vcf\n", err)
        # The output the stages of files take and never write is said to be so.
        self.assertIn("  driver -i input.bam -r reference.fasta --algo LongReadSV --model model_file "
                      "output.vcf[.gz]\nStages 0, 1 and 99 write the files their options name (99: tables named "
                      "after the candidate file);\ntheir output.vcf is required and never written. Stage 99's "
                      "truth VCF holds one sample's calls.\n\nOptions for LongReadSV:\n", err)
        for text in ("Least mapping quality of a read taken (default: 20)", "Least allele fraction of a call "
                     "(default: 0.15)", "Candidate model file (required by stages 2 and -1)"):
            self.assertIn(text, err)
        # The rows the usage lines use say what they do.
        rows = dict(e2e_util.algo_help_rows("LongReadSV"))
        for opt in ("--stage", "--signature", "--candidate", "--truth_bed", "--truth_vcf", "--train_param"):
            self.assertTrue(rows.get(opt), opt)
        self.assertIn("99 candidate labelling (default: -1)", rows["--stage"])


if __name__ == "__main__":
    unittest.main()
