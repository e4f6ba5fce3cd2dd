"""Merges of partial files refuse a part given twice (under its own name or as
a copy), a part cut short, a part of another run and a file of another kind,
for ContaminationModel --merge and TNsnv --merge_txt, on sharded runs over the
seeded somatic fixture (somatic_fixture.py). Each refusal exits with an
error naming the part, leaves every part byte-identical and writes no
output; the whole parts still merge."""
import unittest
import os
import shutil
import subprocess

import e2e_util
from e2e_util import DRIVER, ScratchTestCase, assert_refused_cleanly, cut_file as cut, need

import somatic_fixture

TOOLS = all((e2e_util.BCFTOOLS, e2e_util.BGZIP, e2e_util.TABIX)) and all(
    shutil.which(t) for t in ("samtools", "bwa", "art_illumina"))
FIXTURE_DIR = os.path.join(e2e_util.TMP_BASE, "somatic_fixture")
SHARDS = (["--shard", "chr1:1-40000"], ["--shard", "chr1:40001-80000"])


def driver(args):
    rc, err = e2e_util.run(DRIVER, [str(a) for a in args])
    assert rc == 0, err
    return err


@need(TOOLS, "samtools, bcftools, bgzip, tabix, bwa and art_illumina")
class SomaticMergePartsRefused(ScratchTestCase):
    scratch_prefix = "somatic_merge_parts_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        _, cls.ref, cls.tumor, cls.normal = somatic_fixture.files(FIXTURE_DIR)
        cls.parts = os.path.join(cls.tmp, "parts")
        os.makedirs(cls.parts)
        cls.population = cls.make_population()
        tn = ["-r", cls.ref, "-i", cls.tumor, "-i", cls.normal]
        samples = ["--tumor_sample", "TUMOR", "--normal_sample", "NORMAL"]
        cls.cont, cls.stats = [], []
        for i, shard in enumerate(SHARDS):
            cont = os.path.join(cls.parts, "cont%d.part" % i)
            driver(tn + shard + ["--algo", "ContaminationModel", "-v", cls.population] + samples + [cont])
            stats = os.path.join(cls.parts, "stats%d.txt" % i)
            vcf = os.path.join(cls.tmp, "tnsnv%d.vcf.gz" % i)
            driver(tn + shard + ["--algo", "TNsnv"] + samples + ["--call_stats_out", stats, vcf])
            cls.cont.append(cont)
            cls.stats.append(stats)
        # Parts of another run: the tumor alone.
        tumor_only = ["-r", cls.ref, "-i", cls.tumor] + SHARDS[1]
        cls.cont_other = os.path.join(cls.parts, "cont_tumor_only.part")
        driver(tumor_only + ["--algo", "ContaminationModel", "-v", cls.population, "--tumor_sample", "TUMOR",
                             cls.cont_other])
        cls.stats_other = os.path.join(cls.parts, "stats_tumor_only.txt")
        driver(tumor_only + ["--algo", "TNsnv", "--tumor_sample", "TUMOR", "--call_stats_out", cls.stats_other,
                             os.path.join(cls.tmp, "tnsnv_other.vcf.gz")])

    @classmethod
    def make_population(cls):
        """The fixture's dbSNP sites with an allele frequency, the
        population VCF of ContaminationModel."""
        p = e2e_util.run_tool(e2e_util.BCFTOOLS, "view", "-H", "-v", "snps",
                              os.path.join(FIXTURE_DIR, "dbsnp.vcf.gz"), check=True)
        head = subprocess.run([e2e_util.BCFTOOLS, "view", "-h", os.path.join(FIXTURE_DIR, "dbsnp.vcf.gz")],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.splitlines()
        head.insert(1, '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">')
        rows = []
        for line in p.stdout.decode().splitlines():
            f = line.split("\t")
            rows.append("\t".join(f[:7] + ["AF=0.1"]))
        return e2e_util.indexed_vcf(os.path.join(cls.tmp, "population.vcf"),
                                    "\n".join(head[:-1] + [head[-1].split("\tFORMAT")[0]] + rows) + "\n")

    def copy(self, src, name):
        dst = os.path.join(self.parts, name)
        shutil.copyfile(src, dst)
        return dst

    def test_whole_parts_merge(self):
        out = os.path.join(self.tmp, "merged")
        os.makedirs(out)
        driver(["--algo", "ContaminationModel", "--merge", os.path.join(out, "cont.tsv")] + self.cont)
        driver(["--algo", "TNsnv", "--merge", "--merge_txt", os.path.join(out, "stats.txt")] + self.stats)
        with open(os.path.join(out, "stats.txt")) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2 + sum(len(open(p).read().splitlines()) - 2 for p in self.stats))

    def test_bad_parts_are_refused(self):
        c0, c1 = self.cont
        s0, s1 = self.stats
        c_copy = self.copy(c0, "cont0_copy.part")
        s_copy = self.copy(s0, "stats0_copy.txt")
        c_cut = cut(c1, os.path.join(self.parts, "cont1_cut.part"), -7)
        with open(s1, "rb") as f:
            s_cut = cut(s1, os.path.join(self.parts, "stats1_cut.txt"), len(f.read()) // 2)
        c_longer = self.copy(c1, "cont1_longer.part")
        with open(c_longer, "ab") as f:
            f.write(b"\0\0\0\0")
        s_vcf = self.copy(os.path.join(FIXTURE_DIR, "dbsnp.vcf.gz"), "dbsnp.vcf.gz")
        s_text = e2e_util.write_file(os.path.join(self.parts, "plain.txt"), "contig\tposition\nchr1\t5\n")
        cm = ["--algo", "ContaminationModel", "--merge"]
        tx = ["--algo", "TNsnv", "--merge", "--merge_txt"]
        cases = [
            ("contamination part twice", cm, [c0, c1, c0], ["partial file %s is given twice" % c0]),
            ("contamination part and its copy", cm, [c0, c1, c_copy], [c0, c_copy, "both hold site"]),
            ("contamination part cut", cm, [c0, c_cut], ["Failed to read file %s" % c_cut]),
            ("contamination part with more bytes", cm, [c0, c_longer], [c_longer, "data after its last block"]),
            ("contamination part of another run", cm, [c0, self.cont_other],
             [self.cont_other + " has inconsistent normal sample"]),
            ("contamination part that is a VCF", cm, [c0, s_vcf], ["Failed to read file %s" % s_vcf]),
            ("call stats twice", tx, [s0, s1, s0], ["partial file %s is given twice" % s0]),
            ("call stats and a copy", tx, [s0, s1, s_copy], [s0, s_copy, "both hold site"]),
            ("call stats cut inside a line", tx, [s0, s_cut], ["cannot merge file %s" % s_cut, "cut short"]),
            ("call stats of another run", tx, [s0, self.stats_other],
             ["cannot merge file %s" % self.stats_other, "a part of another run"]),
            ("call stats that are a VCF", tx, [s0, s_vcf], ["cannot merge file %s" % s_vcf]),
            ("call stats of another head", tx, [s0, s_text], ["cannot merge file %s" % s_text, "call-stats head"]),
        ]
        for what, algo, parts, messages in cases:
            with self.subTest(what):
                # The output goes beside the parts: nothing may appear there.
                assert_refused_cleanly(self, algo + [os.path.join(self.parts, "merged.out")] + parts, self.parts,
                                       messages)


if __name__ == "__main__":
    unittest.main()
