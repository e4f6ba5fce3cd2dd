"""The RNASplitReadsAtJunction algo end to end on the RNA fixture (reads
aligned with minimap2 over a few introns, plus records of exact shapes):
pieces against an independent pysam cut of every read at its N operations,
depth against samtools, overhang clips against the reference, the output and
its index judged by samtools, identical bytes for any thread count, the
histogram files and every option error."""
import os
import shutil
import subprocess
import unittest
from collections import Counter

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, clean_env, need, samtools
import test_readwriter

try:
    import pysam
except ImportError:
    pysam = None

REF = os.path.join(TESTDATA, "rna_ref.fa")
BAM = os.path.join(TESTDATA, "rna.bam")
ALGO = "RNASplitReadsAtJunction"
# Operation codes of pysam's cigartuples.
M, I, D, N, S, H = 0, 1, 2, 3, 4, 5
REGIONS = ["rna1", "rna2", "rna1:1290-1310", "rna1:1300-1600", "rna1:1601-1601", "rna1:14400-15100",
           "rna1:9000-9150", "rna2:1-800", "rna2:1490-4010", "*"]


def soft_clips(ops):
    """Leading and trailing soft clips, hard clips skipped; clips only: all
    of them lead."""
    lead = trail = 0
    i = 0
    while i < len(ops) and ops[i][0] in (S, H):
        lead += ops[i][1] if ops[i][0] == S else 0
        i += 1
    j = len(ops) - 1
    while j > i and ops[j][0] in (S, H):
        trail += ops[j][1] if ops[j][0] == S else 0
        j -= 1
    return lead, trail


def clip_len(ops, at_end):
    """Total of the hard and soft clips at one end."""
    seq = reversed(ops) if at_end else ops
    n = 0
    for op, length in seq:
        if op not in (S, H):
            break
        n += length
    return n


def fold(ops):
    """Deletions and skips next to a hard clip go into the clip; the shift
    of the position."""
    ops = list(ops)
    shift = 0
    if ops and ops[0][0] == H:
        while len(ops) > 1 and ops[1][0] in (D, N):
            shift += ops[1][1]
            ops[0] = (H, ops[0][1] + ops[1][1])
            del ops[1]
    if len(ops) >= 2 and ops[-1][0] == H:
        while len(ops) > 2 and ops[-2][0] in (D, N):
            ops[-1] = (H, ops[-1][1] + ops[-2][1])
            del ops[-2]
    return ops, shift


def cigar_text(ops):
    return "".join("%d%s" % (n, "MIDNSHP=XB"[op]) for op, n in ops)


def record_key(r, mapq=None, pos=None, cigar=None, seq=None, qual=None):
    tags = tuple(sorted((t, str(v)) for t, v in r.get_tags()))
    return (r.query_name, r.flag, r.reference_id, r.reference_start if pos is None else pos,
            r.mapping_quality if mapq is None else mapq, r.cigarstring if cigar is None else cigar,
            r.next_reference_id, r.next_reference_start, r.template_length,
            r.query_sequence if seq is None else seq,
            tuple(r.query_qualities or ()) if qual is None else qual, tags)


def cut_at_skips(r, mapq_map):
    """The pieces of one input record, as record keys: one per segment
    between N operations, hard-clipped so that position minus leading clips
    and end plus trailing clips stay at the read's soft-clipped span."""
    mapq = r.mapping_quality
    if r.reference_id >= 0 and mapq in mapq_map:
        mapq = mapq_map[mapq]
    ops = r.cigartuples or []
    if not any(op == N for op, _ in ops):
        return [record_key(r, mapq=mapq)]
    lead, trail = soft_clips(ops)
    first_base = r.reference_start - lead
    last_base = r.reference_end + trail
    pieces = []
    seg = []
    ref = r.reference_start
    query = 0
    seg_ref, seg_query = ref, 0
    bounds = []
    for op, n in ops + [(N, 0)]:
        if op == N:
            bounds.append((seg, seg_ref, ref, seg_query, query))
            ref += n
            seg, seg_ref, seg_query = [], ref, query
            continue
        seg.append((op, n))
        if op in (M, D, N, 7, 8):
            ref += n
        if op in (M, I, S, 7, 8):
            query += n
    for k, (seg_ops, start, end, q0, q1) in enumerate(bounds):
        out = list(seg_ops)
        if k > 0 and start - first_base > 0:
            out.insert(0, (H, start - first_base))
        if k < len(bounds) - 1 and last_base - end > 0:
            out.append((H, last_base - end))
        out, shift = fold(out)
        seq = r.query_sequence[q0:q1] if r.query_sequence else None
        qual = tuple(r.query_qualities[q0:q1]) if r.query_qualities is not None else ()
        pieces.append(record_key(r, mapq=mapq, pos=start + shift, cigar=cigar_text(out), seq=seq, qual=qual))
    return pieces


def mismatches(bases, ref):
    return sum(1 for a, b in zip(bases, ref) if a != b)


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
@need(pysam, "the python module pysam")
class RNASplit(ScratchTestCase):
    scratch_prefix = "rnasplit_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inputs = list(pysam.AlignmentFile(BAM))
        cls.ref = {name: seq for name, seq in
                   ((n, pysam.FastaFile(REF).fetch(n)) for n in pysam.FastaFile(REF).references)}
        cls.junctions = set()
        for r in cls.inputs:
            pos = r.reference_start
            for op, n in r.cigartuples or []:
                if op == N:
                    cls.junctions.add((r.reference_name, pos, pos + n))
                if op in (M, D, N):
                    pos += n

    def run_algo(self, out, algo_args=(), driver_args=(), threads=4, ref=REF, inp=BAM):
        args = [DRIVER, "-t", str(threads)]
        if ref:
            args += ["-r", ref]
        if inp:
            args += ["-i", inp]
        args += list(driver_args) + ["--algo", ALGO] + list(algo_args)
        if out is not None:
            args.append(out)
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), cwd=self.tmp,
                           timeout=300)
        return p.returncode, p.stderr.decode(errors="replace")

    def split_ok(self, name, algo_args=(), driver_args=(), threads=4):
        out = os.path.join(self.tmp, name)
        rc, err = self.run_algo(out, algo_args, driver_args, threads)
        self.assertEqual(rc, 0, err)
        self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", "-v", out]).returncode, 0)
        self.assertTrue(os.path.exists(out + ".bai"))
        return out, err

    def keys(self, path):
        return Counter(record_key(r) for r in pysam.AlignmentFile(path, check_sq=False))

    def assert_valid_output(self, out):
        """Sorted (samtools index accepts a copy), no N left, and region
        queries through our index equal those through samtools' own."""
        copy = os.path.join(self.tmp, "reindexed_" + os.path.basename(out))
        shutil.copy(out, copy)
        samtools("index", copy)
        for region in REGIONS:
            with self.subTest(region=region):
                self.assertEqual(samtools("view", out, region), samtools("view", copy, region), region)
        self.assertEqual(samtools("idxstats", out), samtools("idxstats", copy))
        cigars = samtools("view", out).decode().split("\n")
        self.assertFalse([l for l in cigars if l and "N" in l.split("\t")[5]])

    def test_ignore_overhang_cuts_every_read_at_its_skips(self):
        out, err = self.split_ok("ignore.bam", ["--ignore_overhang", "--reassign_mapq", "255:60"])
        expected = Counter()
        for r in self.inputs:
            expected.update(cut_at_skips(r, {255: 60}))
        got = self.keys(out)
        self.assertEqual(sum(got.values()), sum(expected.values()))
        self.assertEqual(got - expected, Counter())
        self.assertEqual(expected - got, Counter())
        self.assertIn("max reads per step 0\nmax splices per step 0\n", err)
        # Coverage is unchanged: the pieces align exactly the bases the reads did.
        self.assertEqual(samtools("depth", "-a", out), samtools("depth", "-a", BAM))
        self.assert_valid_output(out)
        # Unplaced reads keep their MAPQ, placed ones have 255 replaced.
        mapqs = [(l.split("\t")[2], l.split("\t")[4]) for l in samtools("view", out).decode().splitlines()]
        self.assertIn(("*", "255"), mapqs)
        self.assertFalse([m for m in mapqs if m[0] != "*" and m[1] == "255"])

    def test_without_reassign_mapq_values_stay(self):
        out, _ = self.split_ok("no_reassign.bam", ["--ignore_overhang"])
        expected = Counter()
        for r in self.inputs:
            expected.update(cut_at_skips(r, {}))
        self.assertEqual(self.keys(out), expected)

    @staticmethod
    def fails(bases, ref):
        """An overhang that is clipped: more than one mismatch, or at least
        half of its bases."""
        mm = mismatches(bases, ref)
        return mm > 1 or mm >= (len(bases) + 1) // 2

    def should_clip(self, piece):
        """Whether an ungapped piece overhangs a junction of the fixture by
        bases that fail the test against the reference."""
        if any(op in (I, D) for op, _ in piece.cigartuples):
            return False
        lead, trail = soft_clips(piece.cigartuples)
        s, e = piece.reference_start - lead, piece.reference_end + trail
        bases, contig = piece.query_sequence, self.ref[piece.reference_name]
        for name, a, b in self.junctions:
            if name != piece.reference_name:
                continue
            n = b - s if a < s < b < e else e - a if s < a < e < b else 0
            if 0 < n <= 40 and n <= len(bases) // 2:
                if self.fails(bases[:n], contig[s:s + n]) if a < s else self.fails(bases[-n:], contig[e - n:e]):
                    return True
        return False

    def test_overhang_clips(self):
        clipped, err = self.split_ok("clip.bam", ["--reassign_mapq", "255:60"])
        plain, _ = self.split_ok("plain.bam", ["--ignore_overhang", "--reassign_mapq", "255:60"])
        self.assert_valid_output(clipped)
        by_read = {}
        for r in self.inputs:
            by_read.setdefault((r.query_name, r.flag), []).append(r)
        # Pieces of each read in coordinate order, clipped run against the
        # unclipped one.
        pieces = {}
        for tag, path in (("clip", clipped), ("plain", plain)):
            for r in pysam.AlignmentFile(path):
                pieces.setdefault((r.query_name, r.flag), {}).setdefault(tag, []).append(r)
        changed = {}
        for key, runs in pieces.items():
            self.assertEqual(len(runs["clip"]), len(runs["plain"]), key)
            (source,) = by_read[key]
            if source.reference_id < 0 or source.flag & 0x4:
                continue
            lead, trail = soft_clips(source.cigartuples)
            span = (source.reference_start - lead, source.reference_end + trail)
            has_indel = any(op in (I, D) for op, _ in source.cigartuples)
            for new, old in zip(runs["clip"], runs["plain"]):
                ops = new.cigartuples
                if not has_indel:
                    self.assertEqual((new.reference_start - clip_len(ops, False), new.reference_end + clip_len(ops, True)),
                                     span, key)
                if new.cigarstring == old.cigarstring:
                    self.assertEqual(record_key(new), record_key(old))
                    self.assertFalse(self.should_clip(old), key)
                    continue
                changed[key[0]] = new.cigarstring
                if any(op in (I, D) for op, _ in old.cigartuples):
                    continue
                # The part cut away overhangs into junctions of the fixture:
                # the new end is a junction's, and the first cut (a piece
                # may be cut again at a junction nearer its new end) fails
                # the test against the reference.
                old_lead, old_trail = soft_clips(old.cigartuples)
                new_lead, new_trail = soft_clips(ops)
                s, e = old.reference_start - old_lead, old.reference_end + old_trail
                s2, e2 = new.reference_start - new_lead, new.reference_end + new_trail
                contig = self.ref[new.reference_name]
                bases = old.query_sequence
                here = [j for j in self.junctions if j[0] == new.reference_name]
                if s2 > s:
                    self.assertIn(s2, [j[2] for j in here], key)
                    cuts = [j[2] - s for j in here if s < j[2] <= s2 and j[1] < s]
                    self.assertTrue(any(n <= 40 and n <= len(bases) // 2 and self.fails(bases[:n], contig[s:s + n])
                                        for n in cuts), key)
                if e2 < e:
                    self.assertIn(e2, [j[1] for j in here], key)
                    cuts = [e - j[1] for j in here if e2 <= j[1] < e and j[2] > e]
                    self.assertTrue(any(n <= 40 and n <= len(bases) // 2 and self.fails(bases[-n:], contig[e - n:e])
                                        for n in cuts), key)
                self.assertEqual(new.query_sequence, bases[s2 - s:len(bases) - (e - e2)])
        # The planted cases of the fixture.
        self.assertEqual(changed.get("ovh_right_clip"), "25M5H")
        self.assertEqual(changed.get("ovh_left_clip"), "3H37M")
        self.assertEqual(changed.get("ovh_long"), "50M10H")
        for name in ("ovh_right_keep", "ovh_left_keep", "sclip", "del_next", "two_junctions"):
            self.assertNotIn(name, changed)
        self.assertGreater(len(changed), 3)
        self.assertNotIn("max reads per step 0\n", err)

    def test_same_bytes_for_any_threads_and_shards(self):
        outs = []
        for k, shards in enumerate([[], ["--traverse_param", "2000/300"], ["--traverse_param", "5000/700"],
                                    ["--traverse_param", "777/1000"]]):
            with self.subTest(traverse=shards):
                same = []
                for threads in (1, 8):
                    out, _ = self.split_ok("t%d_%d.bam" % (k, threads), ["--reassign_mapq", "255:60"], shards,
                                           threads=threads)
                    same.append(out)
                self.assertTrue(test_readwriter.bgzf_body(same[0])[0] == test_readwriter.bgzf_body(same[1])[0],
                                same[0] + " differs from " + same[1])
                outs.append(same[0])
        for out in outs[1:]:
            self.assertEqual(samtools("view", out), samtools("view", outs[0]), out)

    def test_readahead_and_readbehind(self):
        # Whatever the margins, every piece is written once (a short
        # readbehind must not drop reads the next step still cuts).
        reference, _ = self.split_ok("margins_default.bam", ["--ignore_overhang"])
        for ahead, behind in [("0", "0"), ("50", "10"), ("1000", "100"), ("300", "0")]:
            with self.subTest(readahead=ahead, readbehind=behind):
                out, _ = self.split_ok("margins_%s_%s.bam" % (ahead, behind),
                                       ["--ignore_overhang", "--readahead", ahead, "--readbehind", behind],
                                       ["--traverse_param", "3000/400"], threads=8)
                self.assertEqual(samtools("view", out), samtools("view", reference))

    def test_intervals(self):
        # Each piece that overlaps an interval is written once: by the
        # interval holding its start, or by the next one from the gap before.
        bed = os.path.join(self.tmp, "iv.bed")
        with open(bed, "w") as f:
            f.write("rna1\t1249\t1700\nrna1\t1750\t1760\nrna1\t14649\t14800\nrna2\t1300\t1301\n")
        whole, _ = self.split_ok("iv_whole.bam", ["--ignore_overhang"])
        expected = samtools("view", "-M", "-L", bed, whole)
        self.assertIn(b"two_junctions", expected)
        for k, shards in enumerate([[], ["--traverse_param", "200/70"]]):
            with self.subTest(traverse=shards):
                out, _ = self.split_ok("iv%d.bam" % k, ["--ignore_overhang"], ["--interval", bed] + shards, threads=8)
                self.assertEqual(samtools("view", out), expected)

    def histogram(self, path):
        with open(path) as f:
            return [tuple(int(x) for x in line.split()) for line in f.read().splitlines()]

    def test_histogram_files(self):
        rh, sh = os.path.join(self.tmp, "rh.txt"), os.path.join(self.tmp, "sh.txt")
        _, err = self.split_ok("hist_ignore.bam", ["--ignore_overhang", "--reads_hist", rh, "--splices_hist", sh])
        reads, splices = self.histogram(rh), self.histogram(sh)
        self.assertEqual(len(reads), 1)
        self.assertEqual(reads, splices)
        self.assertEqual(reads[0][0], 0)
        steps = reads[0][1]
        self.assertGreater(steps, 0)

        _, err = self.split_ok("hist.bam", ["--reads_hist", rh, "--splices_hist", sh])
        for path, label in ((rh, "reads"), (sh, "splices")):
            with self.subTest(hist=label):
                top = int(err.split("max %s per step " % label)[1].split("\n")[0])
                rows = self.histogram(path)
                q = str((top + 10) // 20)
                width = [0, 1, 2, 5, 5, 5, 10, 10, 10, 10][int(q[0])] * 10 ** (len(q) - 1)
                firsts = [i * width for i in range(top // width + 1)] if width else [0]
                self.assertEqual([r[0] for r in rows], firsts)
                self.assertEqual(sum(r[1] for r in rows), steps)
                self.assertGreater(rows[-1][1], 0)

    def test_program_record(self):
        out, err = self.split_ok("pg.bam", ["--reassign_mapq", "255:60", "--bam_compression", "1"], threads=2)
        cmdline = " ".join([DRIVER, "-t", "2", "-r", REF, "-i", BAM])
        pg = [l for l in samtools("view", "-H", "--no-PG", out).decode().split("\n") if "\tID:quorvane-" + ALGO in l]
        self.assertEqual(len(pg), 1)
        fields = dict(f.split(":", 1) for f in pg[0].split("\t")[1:])
        self.assertEqual(fields["CL"], cmdline + " --algo %s --reassign_mapq 255:60 --bam_compression 1 %s" % (ALGO, out))
        self.assertIn("max reads per step ", err)
        self.assertIn("max splices per step ", err)

    def test_errors(self):
        name = ALGO + ": "
        cases = [
            # Each field named with its range, its count with the form.
            (["--reassign_mapq", "255", "o.bam"], name + "--reassign_mapq value 255 is not from:to: 1 fields, expected 2"),
            (["--reassign_mapq", "1:2:3", "o.bam"],
             name + "--reassign_mapq value 1:2:3 is not from:to: 3 fields, expected 2"),
            (["--reassign_mapq", "a:b", "o.bam"], name + "--reassign_mapq field from value a is not a number in [0, 255]"),
            (["--reassign_mapq", "255:60x", "o.bam"],
             name + "--reassign_mapq field to value 60x is not a number in [0, 255]"),
            (["--reassign_mapq", " 255:60", "o.bam"],
             name + "--reassign_mapq field from value  255 is not a number in [0, 255]"),
            (["--reassign_mapq", "255: 60", "o.bam"],
             name + "--reassign_mapq field to value  60 is not a number in [0, 255]"),
            (["--reassign_mapq", "0x10:60", "o.bam"],
             name + "--reassign_mapq field from value 0x10 is not a number in [0, 255]"),
            (["--reassign_mapq", "1.5:60", "o.bam"],
             name + "--reassign_mapq field from value 1.5 is not an integer in [0, 255]"),
            (["--reassign_mapq", "-1:0", "o.bam"], name + "--reassign_mapq field from value -1 is not in [0, 255]"),
            (["--reassign_mapq", "256:60", "o.bam"], name + "--reassign_mapq field from value 256 is not in [0, 255]"),
            (["--reassign_mapq", "255:256", "o.bam"], name + "--reassign_mapq field to value 256 is not in [0, 255]"),
            ([], name + "missing output file"),
            (["a.bam", "b.bam"], name + "extra argument after output"),
            (["--bogus", "o.bam"], name + "invalid option ?"),
            (["o.bam", "--reassign_mapq"], name + "invalid option ?"),
            (["--readahead", "-1", "o.bam"], name + "--readahead value -1 is not in [0, 268435456]"),
            (["--readbehind", "-600", "o.bam"], name + "--readbehind value -600 is not in [0, 268435456]"),
            (["--overhang_max_bases", "x", "o.bam"], name + "Invalid overhang_max_bases value x"),
            (["--overhang_max_mismatches", "-1", "o.bam"], name + "--overhang_max_mismatches value -1 is not in [0, 2147483647]"),
            (["--bam_compression", "10", "o.bam"], name + "--bam_compression value 10 is not in [0, 9]"),
            (["--cram_write_options", "bogus=1", "o.cram"], "cram_write_options: Unknown option keys: bogus"),
            (["--output_format", "sam", "o.bam"], name + "--output_format value sam is not one of bam, cram"),
            (["-"], name + 'Don\'t support using "-" as output file name'),
            (["--output_flag_filter", "0x4:0", "o.bam"], name + "invalid option ?"),
        ]
        for algo_args, text in cases:
            with self.subTest(algo_args=algo_args):
                rc, err = self.run_algo(None, algo_args)
                self.assertNotEqual(rc, 0, algo_args)
                self.assertIn(text, err, algo_args)
                self.assertNotIn("Backtrace", err)
        for ref, inp, text in [(None, BAM, name + "Missing reference\n"), (REF, None, name + "Missing bam input\n"),
                               (None, None, name + "Missing reference and bam input\n")]:
            with self.subTest(ref=ref, inp=inp):
                rc, err = self.run_algo("o.bam", ["--reassign_mapq", "255:60"], ref=ref, inp=inp)
                self.assertNotEqual(rc, 0)
                self.assertIn(text, err)
        rc, err = self.run_algo("o.bam", ["--reads_hist", "/nonexistent-dir/h.txt"])
        self.assertNotEqual(rc, 0)
        self.assertIn(name + "cannot open file /nonexistent-dir/h.txt", err)
        for leftover in ("o.bam", "o.cram"):
            self.assertFalse(os.path.exists(os.path.join(self.tmp, leftover)), leftover)

    def test_help(self):
        p = subprocess.run([DRIVER, "--help", "algo", ALGO], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=clean_env(), timeout=60)
        text = (p.stdout + p.stderr).decode()
        self.assertIn("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --reassign_mapq 255:60 [algo_options] \\\n         output.bam\n" % (ALGO, ALGO),
                      text)
        for shown in ("--reassign_mapq", "--ignore_overhang", "--overhang_max_bases", "--overhang_max_mismatches"):
            self.assertIn(shown, text)
        e2e_util.assert_rows_described(self, ALGO, ("readahead", "readbehind", "reads_hist", "splices_hist",
                                                    "output_format"))


if __name__ == "__main__":
    unittest.main()
