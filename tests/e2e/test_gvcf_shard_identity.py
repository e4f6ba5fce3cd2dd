"""The haplotype callers' gVCF does not depend on how a run is cut: --shard
parts joined by --merge, any shard size and any walk step give the bytes of
one run over the whole contig, for boundaries anywhere (on a step, off it,
one-base parts, a part inside one inactive piece), for an odd
max_region_size, a wider region window and runs over targets that begin and
end off the grid. A part that begins
where no shard of a whole run begins is warned about, since an active
region across its start could be called differently; parts on the shard
length's multiples are not. The fixture
(kestrane_gvcf_fixture.py) has 2x150 reads over short tandem repeats, where
the reference confidence of a position depends on the reads' bases far to
its right. bcftools reads every merged file cleanly and the shared gVCF
check finds every position in exactly one record."""
import os
import shutil
import subprocess
import unittest

import e2e_util
import gvcf_check
from e2e_util import DRIVER, ScratchTestCase, need

import kestrane_gvcf_fixture as fixture

BCFTOOLS = shutil.which("bcftools")
TOOLS = BCFTOOLS and shutil.which("bwa") and shutil.which("art_illumina") and shutil.which("samtools")
C, N = fixture.CONTIG, fixture.LENGTH

# (algo, row name, --shard values of each part or None for a single run,
# driver options of each run[, the algo's options of every run, "targets"
# for runs over TARGETS])
ROWS = [
    ("Kestrane", "two parts on a walk step", [["%s:1-50000" % C], ["%s:50001-%d" % (C, N)]], []),
    ("Kestrane", "two parts on the shard length", [["%s:1-50000" % C], ["%s:50001-%d" % (C, N)]],
     ["--traverse_param", "50000/1000"]),
    ("Kestrane", "two parts off the steps", [["%s:1-33333" % C], ["%s:33334-%d" % (C, N)]], []),
    ("Kestrane", "three parts, odd ends", [["%s:1-76543" % C], ["%s:76544-100001" % C], ["%s:100002-%d" % (C, N)]],
     []),
    ("Kestrane", "a one-base part and a part inside one piece",
     [["%s:1-1" % C], ["%s:2-90010" % C], ["%s:90011-90250" % C], ["%s:90251-%d" % (C, N)]], []),
    ("Kestrane", "the whole contig as one part", [[C]], []),
    ("Kestrane", "odd shard size and step", None, ["-t", "6", "--traverse_param", "997/13"]),
    ("Kestrane", "shard size not a multiple of the step", None, ["-t", "3", "--traverse_param", "7777/101"]),
    ("Kestrane", "one thread", None, ["-t", "1"]),
    ("Vuzizavazi", "two parts off the steps", [["%s:1-33333" % C], ["%s:33334-%d" % (C, N)]], []),
    ("Vuzizavazi", "odd shard size and step", None, ["-t", "6", "--traverse_param", "997/13"]),
    # The inactive pieces fall on the max_region_size grid: an odd size, a
    # longer region window, and targets that begin and end off the grid.
    ("Kestrane", "odd max_region_size, parts off the steps", [["%s:1-33333" % C], ["%s:33334-%d" % (C, N)]], [],
     ["--max_region_size", "137"]),
    ("Kestrane", "odd max_region_size, odd shard size and step", None, ["-t", "3", "--traverse_param", "997/13"],
     ["--max_region_size", "137"]),
    ("Kestrane", "wide region window, a part inside one piece",
     [["%s:1-90010" % C], ["%s:90011-90250" % C], ["%s:90251-%d" % (C, N)]], [], ["--region_extension", "300"]),
    ("Kestrane", "two targets, parts cut inside and between them",
     [["%s:1-33333" % C], ["%s:33334-70050" % C], ["%s:70051-%d" % (C, N)]], [], [], "targets"),
    ("Kestrane", "two targets, odd shard size and step", None, ["-t", "6", "--traverse_param", "997/13"], [],
     "targets"),
    ("Vuzizavazi", "two targets, parts cut inside and between them",
     [["%s:1-33333" % C], ["%s:33334-70050" % C], ["%s:70051-%d" % (C, N)]], [], [], "targets"),
]
# Targets of the rows that name them: begin and end off every grid.
TARGETS = [(1234, 70001), (70100, 141877)]


@need(TOOLS, "bcftools, bwa, art_illumina and samtools")
class GvcfShardIdentityTest(ScratchTestCase):
    scratch_prefix = "gvcf_shard_identity_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        fx = os.path.join(cls.tmp, "fx")
        fixture.build(fx)
        cls.ref = os.path.join(fx, "ref.fa")
        cls.bam = os.path.join(fx, "in.bam")
        cls.single = {}

    def call(self, algo, name, driver_args, algo_args=()):
        out = self.path(name)
        rc, err = e2e_util.run(DRIVER, list(driver_args) + ["-r", self.ref, "-i", self.bam, "--algo", algo,
                                                            "--emit_mode", "gvcf"] + list(algo_args) + [out])
        self.assertEqual(rc, 0, err)
        return out, err

    def whole(self, algo, algo_args, interval):
        key = (algo, tuple(algo_args), tuple(interval))
        if key not in self.single:
            out = self.call(algo, "%s_whole_%d.g.vcf.gz" % (algo, len(self.single)), ["-t", "4"] + interval,
                            algo_args)[0]
            self.single[key] = gvcf_check.check_gvcf(self, out, self.targets(interval), self.ref)
        return self.single[key]

    def targets(self, interval):
        return {C: TARGETS if interval else [(0, N)]}

    def test_cut_runs_equal_the_single_run(self):
        bed = self.path("targets.bed")
        with open(bed, "w") as f:
            f.writelines("%s\t%d\t%d\n" % (C, s, e) for s, e in TARGETS)
        for k, row_spec in enumerate(ROWS):
            algo, row, parts, driver_args, algo_args, over = (row_spec + ([], None))[:6]
            interval = ["--interval", bed] if over == "targets" else []
            with self.subTest(algo=algo, row=row):
                base = self.whole(algo, algo_args, interval)
                # variants and reference blocks both
                self.assertGreater(sum(1 for l in base if "\t<NON_REF>\t" not in l), 50)
                self.assertGreater(len(base), 5000)
                if parts is None:
                    out = self.call(algo, "%s_%d.g.vcf.gz" % (algo, k), interval + driver_args, algo_args)[0]
                else:
                    files = []
                    step = driver_args[driver_args.index("--traverse_param") + 1] \
                        if "--traverse_param" in driver_args else "1000000"
                    length = int(step.split("/")[0])
                    for i, shards in enumerate(parts):
                        args = ["-t", "4"] + interval + driver_args
                        for s in shards:
                            args += ["--shard", s]
                        f, err = self.call(algo, "%s_%d_part%d.g.vcf.gz" % (algo, k, i), args, algo_args)
                        files.append(f)
                        begin = int(shards[0].split(":")[1].split("-")[0]) if ":" in shards[0] else 1
                        warning = ("Warning: %s: --shard part %s begins inside a shard of a run without --shard "
                                   "(shards of %d bases from %s:1)" % (algo, shards[0], length, C))
                        # Over targets the warnings name the parts' pieces of the targets.
                        if interval:
                            continue
                        if (begin - 1) % length:
                            self.assertIn(warning, err)
                        else:
                            # (on fewer than 4 CPUs -t 4 is warned of: no shard warning)
                            self.assertNotIn("Warning: %s: --shard" % algo, err)
                    out = self.path("%s_%d_merged.g.vcf.gz" % (algo, k))
                    rc, err = e2e_util.run(DRIVER, ["--algo", algo, "--emit_mode", "gvcf", "--merge", out] + files)
                    self.assertEqual(rc, 0, err)
                p = subprocess.run([BCFTOOLS, "view", "-H", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertEqual(p.stdout.count("\n"), len(base))
                got = gvcf_check.check_gvcf(self, out, self.targets(interval), self.ref)
                diff = [(a, b) for a, b in zip(base, got) if a != b][:3]
                self.assertEqual(got, base, diff)


if __name__ == "__main__":
    unittest.main()
