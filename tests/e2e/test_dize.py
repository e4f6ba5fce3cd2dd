"""DIze evidence end to end on the seeded structural-variant fixture
(sv_fixture.py): clip records near every planted junction whose sequences
occur across the junction, depth equal to samtools depth, pair records equal
to an independent pysam selection, files that bcftools and tabix read, the
same bytes for any thread count and stretching, and every option and sample
message."""
import gzip
import os
import subprocess
import unittest

import e2e_util as u
import sv_fixture

try:
    import pysam
except ImportError:  # pragma: no cover
    pysam = None


def data_lines(path):
    with gzip.open(path, "rt") as f:
        return [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]


def info(fields):
    return dict(kv.split("=", 1) for kv in fields[7].split(";"))


class DizeTest(u.ScratchTestCase):
    scratch_prefix = "e2e_dize_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The depth the junction evidence test reads: one fixture a run.
        cls.fx = sv_fixture.shared(20)
        cls.junctions = sv_fixture.junctions()
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.tumor = os.path.join(cls.fx, "tumor.bam")
        cls.normal = os.path.join(cls.fx, "normal.bam")
        cls.data, cls.mate = cls.run_dize("base", ["-t", "8"])

    @classmethod
    def run_dize(cls, tag, driver, algo=("--normal_sample", "NORMAL")):
        d = os.path.join(cls.tmp, tag + ".data.vcf.gz")
        m = os.path.join(cls.tmp, tag + ".mat.vcf.gz")
        rc, err = u.run(u.DRIVER, list(driver) + ["-r", cls.ref, "-i", cls.tumor, "-i", cls.normal, "--algo", "DIze",
                                                  "--tumor_sample", "TUMOR"] + list(algo) +
                        ["--data_tmp_output", d, "--mate_tmp_output", m, os.path.join(cls.tmp, tag)])
        assert rc == 0, err
        return d, m

    def test_same_bytes_for_any_threads_and_stretching(self):
        for i, driver in enumerate((["-t", "1"], ["-t", "3", "--traverse_param", "7000/1000"],
                                    ["-t", "8", "--traverse_param", "50000/997"], ["-t", "2", "--traverse_param", "300"])):
            with self.subTest(driver=driver):
                d, m = self.run_dize("run%d" % i, driver)
                for a, b in ((d, self.data), (m, self.mate)):
                    with open(a, "rb") as x, open(b, "rb") as y:
                        self.assertEqual(x.read(), y.read(), a)

    @u.need(u.BCFTOOLS and u.TABIX, "bcftools and tabix")
    def test_readers_and_index(self):
        for path in (self.data, self.mate):
            with self.subTest(path=path):
                out = subprocess.run([u.BCFTOOLS, "view", "-H", path], stdout=subprocess.PIPE, check=True).stdout
                self.assertEqual(len(out.decode().splitlines()), len(data_lines(path)))
                own = os.path.join(self.tmp, "own_" + os.path.basename(path))
                with open(path, "rb") as src, open(own, "wb") as dst:
                    dst.write(src.read())
                subprocess.run([u.TABIX, "-f", "-p", "vcf", own], check=True)
                for region in ("chr1:1-60000", "chr1:60001-150000", "chr2", "chr2:20000-23000"):
                    ours = subprocess.run([u.TABIX, path, region], stdout=subprocess.PIPE, check=True).stdout
                    theirs = subprocess.run([u.TABIX, own, region], stdout=subprocess.PIPE, check=True).stdout
                    self.assertEqual(ours, theirs, region)

    def test_clip_records_at_planted_junctions(self):
        recs = data_lines(self.data)
        self.assertTrue(recs)
        found = 0
        for jid, _, _, ends in self.junctions:
            if any(r[0] == c and abs(int(r[1]) - 1 - p) <= 5 and info(r)["type"] == t
                   for c, p, t in ends for r in recs):
                found += 1
        self.assertGreaterEqual(found, 0.95 * len(self.junctions), (found, len(self.junctions)))
        for r in recs:
            i = info(r)
            self.assertEqual(int(i["end"]), int(r[1]) + 1)

    def test_clip_sequences_cross_junctions(self):
        alt = u.read_fasta(os.path.join(self.fx, "alt.fa"))
        windows = []
        for _, name, at, _ in self.junctions:
            w = alt[name][max(0, at - 400):at + 400]
            windows += [w, sv_fixture.revcomp(w)]

        def near(seq, most=1):
            # A place with at most `most` mismatches holds one of most + 1
            # pieces of seq unchanged: only where a piece occurs is counted.
            n = len(seq)
            if n <= most:
                return any(len(w) >= n for w in windows)
            cuts = [n * k // (most + 1) for k in range(most + 2)]
            for w in windows:
                for a, b in zip(cuts, cuts[1:]):
                    at = w.find(seq[a:b])
                    while at >= 0:
                        s = at - a
                        if 0 <= s <= len(w) - n and sum(x != y for x, y in zip(seq, w[s:s + n])) <= most:
                            return True
                        at = w.find(seq[a:b], at + 1)
            return False

        # The records that lie at a planted junction.
        recs = [r for r in data_lines(self.data)
                if any(r[0] == c and abs(int(r[1]) - 1 - p) <= 5 for _, _, _, ends in self.junctions
                       for c, p, _ in ends)]
        self.assertTrue(recs)
        hits = 0
        for r in recs:
            i = info(r)
            seq = i["alt"] + i["ref"] if i["type"] == "L" else i["ref"] + i["alt"]
            hits += near(seq)
            # A consensus keeps its seed read's bases, sequencing errors and
            # all: the longest clip reaches furthest from the junction.
            self.assertTrue(near(seq, 3), r[:2])
        self.assertGreaterEqual(hits, 0.9 * len(recs), (hits, len(recs)))

    def test_depth_equals_samtools(self):
        for r in data_lines(self.data):
            pos = int(r[1])
            out = u.samtools("depth", "-a", "-J", "-G", "UNMAP,QCFAIL,DUP", "-r", "%s:%d-%d" % (r[0], pos, pos),
                             self.tumor).decode().split()
            self.assertEqual(int(info(r)["rd"]), int(out[2]), r[:2])

    @unittest.skipIf(pysam is None and not u.oracles_required(), "pysam")
    def test_pair_records_equal_pysam_selection(self):
        expect = set()
        for path, tumor in ((self.tumor, 1), (self.normal, 0)):
            with pysam.AlignmentFile(path) as f:
                for a in f:
                    if a.flag & 0x604 or a.mapping_quality == 255 or a.mapping_quality < 6:
                        continue
                    if (a.flag & 0x5) != 0x1:
                        continue
                    if a.flag & 0x8:
                        cls = 2
                    elif bool(a.flag & 0x10) == bool(a.flag & 0x20):
                        cls = 1
                    else:
                        d = a.reference_start - a.next_reference_start if a.flag & 0x10 else \
                            a.next_reference_start - a.reference_start
                        if -500 < d < 1000:
                            continue
                        cls = 0
                    expect.add((a.query_name, a.flag, cls, tumor, 0 if a.flag & 0x10 else 1, a.reference_start,
                                a.next_reference_start + 1, a.reference_end))
        got = set()
        for r in data_lines(self.mate):
            i = info(r)
            got.add((r[2], int(r[5]), int(i["AR"]), int(i["TN"]), int(i["OR"]), int(i["aprpos"]), int(r[1]),
                     int(i["aprend"])))
        self.assertTrue(got)
        self.assertEqual(got, expect)

    def test_generated_names_without_job_directory(self):
        out = os.path.join(self.tmp, "gen")
        rc, err = u.run(u.DRIVER, ["-r", self.ref, "-i", self.tumor, "--algo", "DIze", "--tumor_sample", "TUMOR",
                                   "--bam_tmp_output", "anything", out])
        self.assertEqual(rc, 0, err)
        # accepted for the command lines that give it, and said to do nothing
        self.assertIn("Warning: DIze: --bam_tmp_output anything has no effect: no file is written\n", err)
        for suffix in (".data.vcf.gz", ".mat.vcf.gz"):
            self.assertTrue(os.path.exists(out + suffix), suffix)
        self.assertFalse(os.path.exists(out))

    def test_messages(self):
        out = os.path.join(self.tmp, "msg")
        r, t, n = ["-r", self.ref], ["-i", self.tumor], ["-i", self.normal]
        cases = [
            ("unknown option", r + t, ["--tumor_sample", "TUMOR", "--bogus", "1", out], "DIze: unknown option "),
            ("syn_mode on the command line", r + t, ["--tumor_sample", "TUMOR", "--syn_mode", "1", out],
             "DIze: unknown option "),
            ("missing value", r + t, [out, "--tumor_sample"], "DIze: unknown option "),
            ("missing output", r + t, ["--tumor_sample", "TUMOR"], "DIze: missing output file"),
            ("extra argument", r + t, ["--tumor_sample", "TUMOR", out, out + "2"], "DIze: extra argument after output"),
            ("no reference", t, ["--tumor_sample", "TUMOR", out], "DIze: Missing reference"),
            ("no reads", r, ["--tumor_sample", "TUMOR", out], "DIze: Missing bam input"),
            ("unmatched sample", r + t + n, ["--tumor_sample", "TUMOR", out], "DIze: unmatched sample name"),
            # The refusal names the option and the samples the input holds.
            ("no --tumor_sample", r + t + n, [out], "DIze: unmatched sample name: no --tumor_sample is given; the "
             "input holds the samples: "),
            ("tumor given as the normal", r + t + n, ["--tumor_sample", "TUMOR", "--normal_sample", "TUMOR", out],
             "DIze: " + '--tumor_sample and --normal_sample are the same sample "TUMOR"; the normal sample must be another sample'),
            ("no tumor sample", r + n, ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out],
             "DIze: tumor sample id not initialized"),
            ("no normal sample", r + t, ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL", out],
             "DIze: normal sample id not initialized"),
            ("bad flag mask", r + t, ["--tumor_sample", "TUMOR", "--read_flag_mask", "drop=NOSUCHFLAG", out], ""),
        ]
        for case, driver, algo, message in cases:
            with self.subTest(case):
                rc, err = u.run(u.DRIVER, driver + ["--algo", "DIze"] + algo)
                self.assertNotEqual(rc, 0, err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out + ".data.vcf.gz"), case)
        rc, err = u.run(u.DRIVER, ["--help", "algo"])
        self.assertNotIn("DIze", err)
        rc, err = u.run(u.DRIVER, ["--help", "algo", "DIze"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Usage for DIze:", err)
        self.assertNotIn("missing output", err)


if __name__ == "__main__":
    unittest.main()
