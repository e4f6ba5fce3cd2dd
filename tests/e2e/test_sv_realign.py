"""Realignment stage of the structural-variant core on the seeded SV fixture
(sv_fixture.py) and its DIze evidence, through the sv_core_dump test tool
and the bwa wrapper scripts/sv-bwa-mem.sh: the wrapper's SAM passes samtools
quickcheck, every clip hit the reader keeps is the primary alignment
samtools shows for that read or a nearer one on the clip's own contig, and
the deletion and duplication records written from the hits end within 20
bases of the planted junctions."""
import os
import shutil
import subprocess
import unittest

import e2e_util as u
import sv_fixture
from test_sv_junctions import evidence_clips

TOOL = u.built("sv_core_dump")
WRAPPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "sv-bwa-mem.sh")
BWA = shutil.which("bwa")
ART = shutil.which("art_illumina")


@u.need(os.path.exists(TOOL), "the sv_core_dump test tool")
@u.need(BWA and ART and u.SAMTOOLS, "bwa, art_illumina and samtools")
class SvRealignTest(u.ScratchTestCase):
    scratch_prefix = "e2e_sv_realign_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = sv_fixture.shared(20)
        cls.ref = os.path.join(fx, "ref.fa")
        data = os.path.join(cls.tmp, "ev.data.vcf.gz")
        rc, err = u.run(u.DRIVER, ["-t", "2", "-r", cls.ref, "-i", os.path.join(fx, "tumor.bam"), "-i",
                                   os.path.join(fx, "normal.bam"), "--algo", "DIze", "--tumor_sample", "TUMOR",
                                   "--normal_sample", "NORMAL", "--data_tmp_output", data, "--mate_tmp_output",
                                   os.path.join(cls.tmp, "ev.mat.vcf.gz"), os.path.join(cls.tmp, "ev")])
        assert rc == 0, err
        cls.clips = "".join(r[3] + "\n" for r in evidence_clips(data))
        cls.truth, cls.ids = [], []
        with open(os.path.join(fx, "truth.tsv")) as f:
            for line in f:
                if not line.startswith("#"):
                    ends = [e.split(":") for e in line.split("\t")[3].strip().split(",")]
                    cls.truth.append([(c, int(p)) for c, p, _ in ends])
                    cls.ids.append(line.split("\t")[0])
        # The stage's aligner: the wrapper, keeping what it read and wrote.
        cls.fq, cls.sam = os.path.join(cls.tmp, "kept.fq"), os.path.join(cls.tmp, "kept.sam")
        keep = os.path.join(cls.tmp, "keep.sh")
        with open(keep, "w") as f:
            f.write("set -e\ncat > '%s'\n'%s' -t 2 \"$1\" < '%s' > '%s'\ncat '%s'\n"
                    % (cls.fq, os.path.abspath(WRAPPER), cls.fq, cls.sam, cls.sam))
        cls.scratch = os.path.join(cls.tmp, "scratch")
        os.makedirs(cls.scratch)
        cls.out, cls.err = cls.tool(["realign", cls.ref, cls.scratch, "sh '%s'" % keep], cls.clips)
        cls.stage = cls.out.split("--realign\n", 1)[1].splitlines()

    @staticmethod
    def tool(args, text):
        p = subprocess.run([TOOL] + args, input=text, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True)
        if p.returncode != 0:
            raise AssertionError("sv_core_dump %s failed (%d): %s" % (args[0], p.returncode, p.stderr))
        return p.stdout, p.stderr

    def test_stage_ran_and_left_no_files(self):
        self.assertEqual(self.stage[-1], "result 1", self.err)
        self.assertEqual(os.listdir(self.scratch), [])

    def test_wrapper_sam_is_valid_with_every_read(self):
        subprocess.run([u.SAMTOOLS, "quickcheck", self.sam], check=True)
        names = set(line[1:].rstrip("\n") for i, line in enumerate(open(self.fq)) if i % 4 == 0)
        view = u.samtools("view", self.sam).decode().splitlines()
        self.assertEqual(set(r.split("\t")[0] for r in view), names)
        self.assertTrue(any(n.startswith("RS_") for n in names))
        self.assertTrue(any(n.startswith("DS_") or n.startswith("DD_") for n in names))

    def test_kept_clip_hits_are_the_primary_or_nearer_on_their_contig(self):
        primary, every = {}, {}
        for line in u.samtools("view", "-F", "4", self.sam).decode().splitlines():
            r = line.split("\t")
            hit = (r[2], int(r[3]))
            every.setdefault(r[0], set()).add(hit)
            if not int(r[1]) & 0x900:
                primary[r[0]] = hit
        out, _ = self.tool(["readsam", self.sam], self.clips)
        kept = [line.split() for line in out.splitlines()]
        self.assertGreater(len(kept), 5)
        for _, contig, index, clip_pos, hit_contig, hit_pos in kept:
            name = "RS_%s_%s" % (contig, index)
            hit, b = (hit_contig, int(hit_pos)), int(clip_pos)
            with self.subTest(read=name):
                self.assertIn(hit, every[name])
                if hit != primary[name]:
                    self.assertEqual(hit_contig, contig)
                    p = primary[name]
                    self.assertTrue(p[0] != contig or abs(hit[1] - b) < abs(p[1] - b), (hit, p))

    def breakends(self, contig):
        return [p for ends in self.truth for c, p in ends if c == contig]

    def test_records_end_at_the_planted_junctions(self):
        records = [line.split("\t") for line in self.stage if "\t<DEL>\t" in line or "\t<DUP>\t" in line]
        self.assertTrue(records, self.out)
        ends = [(r[0], int(r[1]), int(r[7].split("END=")[-1])) for r in records]
        # Deletions (two inside the duplicated segment) and the tandem
        # duplication: both ends within 20 bases.
        for jid in ("chr1_0", "chr2_0", "chr2_2", "chr1_5"):
            (c1, p1), (c2, p2) = [e for ends_, j in zip(self.truth, self.ids) if j == jid for e in ends_]
            lo, hi = min(p1, p2), max(p1, p2)
            with self.subTest(junction=jid):
                self.assertTrue(any(c == c1 and abs(a - lo) <= 20 and abs(b - hi) <= 20 for c, a, b in ends), ends)
        # Every record, and every FUS line naming two contigs, ends inside
        # its own CIPOS/CIEND (100 bases) of a planted breakend: a clip that
        # realigns reversed (an inversion's) or partly (an insertion's)
        # moves one end by up to its length.
        for c, a, b in ends:
            with self.subTest(record=(c, a, b)):
                self.assertTrue(all(any(abs(x - p) <= 100 for p in self.breakends(c)) for x in (a, b)))
        fus = [line.split("\t") for line in self.err.splitlines() if "\t<FUS>\t" in line]
        self.assertTrue(fus, self.err)
        for r in fus:
            x, y = int(r[2]), int(r[8].split("END=")[-1])
            near = self.breakends(r[0]) + self.breakends(r[1])
            with self.subTest(fusion=(r[0], r[1], x, y)):
                self.assertTrue(all(any(abs(v - p) <= 100 for p in near) for v in (x, y)))


@u.need(BWA, "bwa")
class SvBwaWrapperTest(u.ScratchTestCase):
    scratch_prefix = "e2e_sv_bwa_wrapper_"

    def test_reference_without_index_fails_naming_it(self):
        ref = os.path.join(self.tmp, "plain ref.fa")
        with open(ref, "w") as f:
            f.write(">c\n" + "ACGTTGCA" * 20 + "\n")
        p = subprocess.run(["sh", WRAPPER, "-t", "1", ref], input="", stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertIn("%s has no bwa index" % ref, p.stderr)
        subprocess.run([BWA, "index", ref], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        read = "ACGTTGCA" * 4
        p = subprocess.run(["sh", WRAPPER, "-t", "1", ref], input="@r\n%s\n+\n%s\n" % (read, "I" * len(read)),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        rec = [line.split("\t") for line in p.stdout.splitlines() if not line.startswith("@")]
        self.assertEqual([r[0] for r in rec], ["r"])
        self.assertIn("bwa mem -v 1 -T 20 -t 1", p.stdout)


if __name__ == "__main__":
    unittest.main()
