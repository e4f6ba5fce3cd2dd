"""Junction steps of the structural-variant core on the seeded SV fixture
(sv_fixture.py) and its DIze evidence, through the sv_core_dump test tool:
mean depths from coverage files written from samtools depth equal numpy
means of the same windows, a file cut while open is reported with its
offset, the inversion junctions rebuilt from the evidence clips occur in the
rearranged genome and not in the original, and the FASTQ the dumps write is
read by bwa mem with every read name unchanged."""
import gzip
import os
import shutil
import subprocess
import unittest

import e2e_util as u
import sv_fixture

try:
    import numpy as np
except ImportError:  # pragma: no cover
    np = None

TOOL = u.built("sv_core_dump")
BWA = shutil.which("bwa")
ART = shutil.which("art_illumina")


def evidence_clips(path):
    """Clip records of a DIze data file as (contig, pos, type, tab-separated tool line)."""
    out = []
    with gzip.open(path, "rt") as f:
        for line in f:
            if line.startswith("#"):
                continue
            r = line.rstrip("\n").split("\t")
            i = dict(kv.split("=", 1) for kv in r[7].split(";"))
            out.append((r[0], int(r[1]), i["type"], "\t".join(
                [r[0], r[1], i["type"], i["rct"], i["tmapq"], i["rd"], i["alt"], i["ref"]])))
    return out


def near(text, genome, most=1):
    """True when text occurs in genome with at most `most` (0 or 1) mismatches:
    such an occurrence has one half exact."""
    n = len(text)
    half = n // 2
    for piece, off in ((text[:half], 0), (text[half:], half)):
        at = genome.find(piece)
        while at >= 0:
            s = at - off
            if 0 <= s and s + n <= len(genome) and sum(a != b for a, b in zip(text, genome[s:s + n])) <= most:
                return True
            at = genome.find(piece, at + 1)
    return False


def tool(args, text):
    p = subprocess.run([TOOL] + args, input=text, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    if p.returncode != 0:
        raise AssertionError("sv_core_dump %s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr))
    return p.stdout


@u.need(os.path.exists(TOOL), "the sv_core_dump test tool")
@u.need(BWA and ART and u.SAMTOOLS, "bwa, art_illumina and samtools")
@u.need(np is not None, "numpy")
class SvJunctionsTest(u.ScratchTestCase):
    scratch_prefix = "e2e_sv_junctions_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Depth 20: every clip of the planted inversion's two breakpoints is there.
        cls.fx = sv_fixture.shared(20)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        data = os.path.join(cls.tmp, "ev.data.vcf.gz")
        rc, err = u.run(u.DRIVER, ["-t", "2", "-r", cls.ref, "-i", os.path.join(cls.fx, "tumor.bam"), "-i",
                                   os.path.join(cls.fx, "normal.bam"), "--algo", "DIze", "--tumor_sample", "TUMOR",
                                   "--normal_sample", "NORMAL", "--data_tmp_output", data, "--mate_tmp_output",
                                   os.path.join(cls.tmp, "ev.mat.vcf.gz"), os.path.join(cls.tmp, "ev")])
        assert rc == 0, err
        cls.clips = evidence_clips(data)
        cls.genome = u.read_fasta(cls.ref)
        cls.alt = u.read_fasta(os.path.join(cls.fx, "alt.fa"))
        cls.truth = []
        with open(os.path.join(cls.fx, "truth.tsv")) as f:
            for line in f:
                if not line.startswith("#"):
                    ends = [e.split(":") for e in line.split("\t")[3].strip().split(",")]
                    cls.truth.append([(c, int(p), s) for c, p, s in ends])
        # Coverage files of both samples from samtools depth, one value a position.
        cls.depth = {}
        lengths = {c: len(s) for c, s in cls.genome.items()}
        for sample in ("tumor", "normal"):
            per = sv_fixture.coverage_files(os.path.join(cls.fx, sample + ".bam"), os.path.join(cls.tmp, sample),
                                            lengths)
            cls.depth[sample] = {c: np.asarray(v, dtype="<u4") for c, v in per.items()}

    def prefix(self, sample):
        return os.path.join(self.tmp, sample)

    def expected_mean(self, values, a, b):
        """The mean over [a, b) as the reader defines it: the values present
        over b - a, 0 at or past the end; a start of 0 reads from the first."""
        a = max(a, 1)
        if a >= len(values) or a >= b:
            return 0.0
        return float(np.float32(np.sum(values[a - 1:min(b, len(values)) - 1], dtype=np.uint64)) / np.float32(b - a))

    def test_mean_coverage_equals_numpy(self):
        rng = np.random.RandomState(79)
        for sample in ("tumor", "normal"):
            for contig, values in self.depth[sample].items():
                n = len(values)
                windows = [(100, 200), (1, 101), (0, 50), (n - 30, n + 70), (n, n + 10), (n + 5, n + 9), (500, 500)]
                windows += [(p - 50, p + 50) for ends in self.truth for c, p, _ in ends if c == contig]
                starts = rng.randint(1, n - 1000, size=40)
                windows += [(int(s), int(s) + int(w)) for s, w in zip(starts, rng.randint(1, 1000, size=40))]
                out = tool(["coverage", self.prefix(sample), contig], "".join("%d %d\n" % w for w in windows))
                got = [float(x) for x in out.split()]
                self.assertEqual(len(got), len(windows))
                for (a, b), g in zip(windows, got):
                    with self.subTest(sample=sample, contig=contig, window=(a, b)):
                        self.assertAlmostEqual(g, self.expected_mean(values, a, b), delta=1e-5 * max(1.0, g))
                        if 1 <= a < b <= n:  # wholly inside: the numpy mean itself
                            self.assertAlmostEqual(g, float(np.mean(values[a - 1:b - 1])), delta=1e-4)

    def test_mean_coverages_per_sample(self):
        prefixes = [self.prefix("tumor"), self.prefix("normal")]
        windows = [(60050, 59950), (1000, 1100), (20400, 20600)]
        for mate in ("=", "chr1"):
            out = tool(["coverages", "chr1", mate] + prefixes, "".join("%d %d\n" % w for w in windows))
            for (a, b), line in zip(windows, out.splitlines()):
                lo, hi = min(a, b), max(a, b)
                want = [self.expected_mean(self.depth[s]["chr1"], lo, hi) for s in ("tumor", "normal")]
                for g, w in zip(map(float, line.split()), want):
                    self.assertAlmostEqual(g, w, delta=1e-5 * max(1.0, w))
        out = tool(["coverages", "chr1", "chr2"] + prefixes, "100 200\n")
        self.assertEqual(out.split(), ["-1", "-1"])
        # No file for a contig: no coverage.
        self.assertEqual(tool(["coverage", self.prefix("tumor"), "chr9"], "100 200\n").split(), ["0"])

    def test_file_cut_while_open_reports_its_offset(self):
        path = os.path.join(self.tmp, "cut_chr1.bpu")
        shutil.copy(os.path.join(self.tmp, "tumor_chr1.bpu"), path)
        p = subprocess.Popen([TOOL, "coverage", os.path.join(self.tmp, "cut"), "chr1"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        p.stdin.write("100 200\n")
        p.stdin.flush()
        first = float(p.stdout.readline())
        self.assertAlmostEqual(first, self.expected_mean(self.depth["tumor"]["chr1"], 100, 200), delta=1e-4)
        os.truncate(path, 400)
        out, err = p.communicate("1000 1010\n")
        self.assertEqual(p.returncode, 1, err)
        self.assertIn("Failed to read coverage file %s, corrupted/truncated file at offset %d" % (path, 999 * 4), err)

    def inversions(self):
        """(contig, p1, p2) of each planted inversion: one junction joins the
        R sides of p1 and p2, another their L sides."""
        out = []
        for ends in self.truth:
            if len(ends) == 2 and ends[0][2] == ends[1][2] == "R" and ends[0][0] == ends[1][0]:
                c, p1, p2 = ends[0][0], ends[0][1], ends[1][1]
                if any(sorted((e[0], e[1], e[2]) for e in other) == [(c, p1, "L"), (c, p2, "L")]
                       for other in self.truth):
                    out.append((c, min(p1, p2), max(p1, p2)))
        return out

    def four_clips(self, contig, p1, p2):
        """The L and R clip lines at both breakpoints (the best supported), or None."""
        lines = []
        for p in (p1, p2):
            for side in ("L", "R"):
                found = [r for r in self.clips if r[0] == contig and r[1] == p + 1 and r[2] == side]
                if not found:
                    return None
                lines.append(max(found, key=lambda r: int(r[3].split("\t")[3]))[3])
        return lines

    def test_inversion_junctions_occur_in_the_rearranged_genome(self):
        tested = 0
        for contig, p1, p2 in self.inversions():
            lines = self.four_clips(contig, p1, p2)
            if lines is None:
                continue
            tested += 1
            out = tool(["inversion", contig, os.path.join(self.tmp, "inv.fq"), "0", "0", "10"], "\n".join(lines) + "\n")
            got = dict((w[0], w[1]) for w in (line.split() for line in out.splitlines()) if w[0] in ("Q", "R"))
            self.assertIn("result 1", out)
            for key in ("Q", "R"):
                with self.subTest(inversion=(contig, p1, p2), junction=key):
                    seq = got[key]
                    self.assertGreater(len(seq), 60)
                    self.assertTrue(any(near(seq, s) for s in self.alt.values()), seq)
                    self.assertFalse(any(near(seq, s) or near(sv_fixture.revcomp(seq), s)
                                         for s in self.genome.values()), seq)
            # Trusted clips: one imprecise inversion record over the two breakpoints.
            rec = [line.split("\t") for line in out.splitlines() if "\t<INV>\t" in line]
            self.assertEqual(len(rec), 1)
            self.assertEqual((rec[0][0], int(rec[0][1])), (contig, p1 + 1))
            self.assertIn("END=%d" % (p2 + 2), rec[0][7])
        self.assertGreaterEqual(tested, 1)

    def test_dumped_fastq_is_read_by_bwa_with_names_unchanged(self):
        contig, p1, p2 = self.inversions()[0]
        lines = "\n".join(self.four_clips(contig, p1, p2)) + "\n"
        parts = []
        for weak in (("1", "1"), ("1", "0"), ("0", "1")):
            fq = os.path.join(self.tmp, "inv_%s%s.fq" % weak)
            tool(["inversion", contig, fq] + list(weak) + ["10"], lines)
            parts.append(fq)
        rs = os.path.join(self.tmp, "rs.fq")
        tool(["rs", rs, "20", "3"], "".join(r[3] + "\n" for r in self.clips))
        parts.append(rs)
        names, text = [], ""
        for path in parts:
            with open(path) as f:
                t = f.read()
            text += t
            names += [line[1:] for i, line in enumerate(t.splitlines()) if i % 4 == 0]
        self.assertIn("ID_L_0", names)
        self.assertIn("ID_R_0", names)
        self.assertIn("IS_%s_0" % contig, names)
        self.assertGreater(sum(n.startswith("RS_") for n in names), 10)
        allfq = os.path.join(self.tmp, "all.fq")
        with open(allfq, "w") as f:
            f.write(text)
        sam = subprocess.run([BWA, "mem", "-t", "2", self.ref, allfq], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=True, universal_newlines=True).stdout
        primary = [line.split("\t") for line in sam.splitlines()
                   if not line.startswith("@") and not int(line.split("\t")[1]) & 0x900]
        self.assertEqual([r[0] for r in primary], names)
        # Weak clips on both sides: each candidate sequence is the reference
        # around its breakpoint, and maps there.
        at = {r[0]: (r[2], int(r[3])) for r in primary}
        for name, p in (("ID_L_0", p1), ("ID_R_0", p2)):
            self.assertEqual(at[name][0], contig, name)
            self.assertLess(abs(at[name][1] - p), 300, name)


if __name__ == "__main__":
    unittest.main()
