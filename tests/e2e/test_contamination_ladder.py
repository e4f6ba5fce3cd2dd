"""ContaminationModel over the contamination ladder (somatic_fixture.py
OUTDIR ladder): a second individual's reads mixed into the first's at 0, 2,
5 and 10 %.

- Tumour-only and with the first individual's normal, the reported
  fraction lies within max(3 x reported error, 0.005) of the planted one and
  rises with it.
- Partial files that share no contig, merged in either order with the
  population VCF giving the contig order, equal the whole run."""
import os
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, SAMTOOLS, ScratchTestCase, need

import somatic_fixture

TOOLS = all((SAMTOOLS, e2e_util.BCFTOOLS, e2e_util.BGZIP, e2e_util.TABIX)) and all(
    subprocess.run(["which", t], stdout=subprocess.DEVNULL).returncode == 0 for t in ("bwa", "art_illumina"))
ALGO = "ContaminationModel"


def read(path):
    with open(path) as f:
        return f.read()


def contamination_row(path):
    lines = read(path).splitlines()
    assert lines[0] == "sample\tcontamination\terror", lines
    sample, c, e = lines[1].split("\t")
    return sample, float(c), float(e)


def counted(table):
    """A pileup table's lines less those with three zero counts."""
    return [line for line in table.splitlines() if line.split("\t")[2:5] != ["0", "0", "0"]]


@need(TOOLS, "samtools, bcftools, bgzip, tabix, bwa and art_illumina")
class ContaminationLadder(ScratchTestCase):
    scratch_prefix = "contamination_ladder_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fx = somatic_fixture.shared_ladder()
        cls.ladder = somatic_fixture.read_ladder(cls.fx)
        cls.ref = os.path.join(cls.fx, "ref.fa")
        cls.pop = os.path.join(cls.fx, "pop.vcf.gz")
        cls.normal = os.path.join(cls.fx, "normal.bam")

    def algo(self, bam, normal, extra=()):
        inputs = ["-r", self.ref, "-i", bam] + (["-i", self.normal] if normal else [])
        return inputs, ["--algo", ALGO, "-v", self.pop, "--tumor_sample", "TUMOR"] + (
            ["--normal_sample", "NORMAL"] if normal else []) + list(extra)

    def test_estimates_track_the_planted_fraction(self):
        for normal in (False, True):
            estimates = []
            for planted, bam in self.ladder:
                with self.subTest(normal=normal, planted=planted):
                    out = os.path.join(self.tmp, "c_%d_%g.tsv" % (normal, planted))
                    inputs, algo = self.algo(bam, normal)
                    rc, err = e2e_util.run(DRIVER, ["-t", "4"] + inputs + algo + [out])
                    self.assertEqual(rc, 0, err)
                    sample, c, e = contamination_row(out)
                    self.assertEqual(sample, "TUMOR")
                    self.assertLessEqual(abs(c - planted), max(3 * e, 0.005), (c, e))
                    estimates.append(c)
            with self.subTest(normal=normal, estimates=estimates):
                self.assertEqual(estimates, sorted(estimates))
                self.assertLess(estimates[0], estimates[-1])

    def test_parts_without_a_shared_contig_merge_in_reference_order(self):
        planted, bam = self.ladder[-1]
        inputs, algo = self.algo(bam, True)
        d = self.tmp
        tables = ["--tumor_segments", d + "/seg.tsv", "--tumor_pileup", d + "/tp.tsv", "--normal_pileup",
                  d + "/np.tsv"]
        rc, err = e2e_util.run(DRIVER, inputs + algo + tables + [d + "/whole.tsv"])
        self.assertEqual(rc, 0, err)
        whole = {n: read(os.path.join(d, n)) for n in ("whole.tsv", "seg.tsv", "tp.tsv", "np.tsv")}
        parts = []
        for contig in ("chr2", "chr1"):
            part = os.path.join(d, "part_" + contig)
            rc, err = e2e_util.run(DRIVER, inputs + ["--shard", contig] + algo + [part])
            self.assertEqual(rc, 0, err)
            parts.append(part)
        for order in (parts, parts[::-1]):
            with self.subTest(order=[os.path.basename(p) for p in order]):
                m = os.path.join(d, "merged")
                os.makedirs(m, exist_ok=True)
                rc, err = e2e_util.run(DRIVER, ["--algo", ALGO, "--merge", "-v", self.pop, "--tumor_segments",
                                                m + "/seg.tsv", "--tumor_pileup", m + "/tp.tsv", "--normal_pileup",
                                                m + "/np.tsv", m + "/whole.tsv"] + order)
                self.assertEqual(rc, 0, err)
                self.assertEqual(read(m + "/whole.tsv"), whole["whole.tsv"])
                self.assertEqual(read(m + "/seg.tsv"), whole["seg.tsv"])
                # Merge runs also list the sites only excluded reads covered.
                for n in ("tp.tsv", "np.tsv"):
                    self.assertEqual(counted(read(os.path.join(m, n))), counted(whole[n]))

if __name__ == "__main__":
    unittest.main()
