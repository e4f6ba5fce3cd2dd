"""Region assembly of the haplotype caller under every assembler choice: each
assemble_mode (with and without given alleles) writes the same records at
one and at eight threads, and bcftools reads them with every REF matching
the reference; the per-region debug dump of a region is never interleaved
with another's when regions are assembled on several threads at once."""
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

BCFTOOLS = shutil.which("bcftools")
# reference, reads, truth, the stretch called (None: all of it)
FIXTURES = {
    "vz": (os.path.join(TESTDATA, "vz_ref.fa"), os.path.join(TESTDATA, "vz_sample.bam"),
           os.path.join(TESTDATA, "vz_truth.vcf"), None),
    # Two contigs' worth of the sample's calls, across the end of the first.
    "sample": (os.path.join(TESTDATA, "ref.fa"), os.path.join(TESTDATA, "sample.bam"),
               os.path.join(TESTDATA, "truth.vcf"), "chr1:10001-20000,chr2:1-10000"),
}
# k-mer only, feature graph by depth, feature graph only, both, fallback,
# and their multi-k-mer forms (modes that would run no assembler are refused)
MODES = ("0", "1", "2", "3", "4", "8", "9", "11", "12")
# driver lines that may come at any time: logger and progress lines
OTHER_LINE = re.compile(r"^(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d+ |progress )")


def body(path):
    """The records and the column header: everything but the ## lines, which
    carry the command line."""
    p = subprocess.run([BCFTOOLS, "view", "--no-version", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    return [line for line in p.stdout.splitlines() if not line.startswith("##")]


class VuzizavaziAssemblyReviewTest(ScratchTestCase):
    scratch_prefix = "vuzizavazi_assemble_modes_"

    def call(self, name, fixture, threads, algo_args=(), env=None):
        ref, bam, _, stretch = FIXTURES[fixture]
        out = os.path.join(self.tmp, name)
        rc, err = e2e_util.run(DRIVER, ["-t", str(threads), "-r", ref, "-i", bam] +
                               (["--interval", stretch] if stretch else []) + ["--algo", "Vuzizavazi"] +
                               list(algo_args) + [out], env=env)
        self.assertEqual(rc, 0, err)
        return out, err

    def check_ref(self, path, fixture):
        p = subprocess.run([BCFTOOLS, "norm", "--check-ref", "e", "-f", FIXTURES[fixture][0], "-Ou", "-o",
                            os.devnull, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)

    def given_vcf(self, fixture):
        out = os.path.join(self.tmp, fixture + "_given.vcf.gz")
        if not os.path.exists(out + ".tbi"):
            subprocess.run([BCFTOOLS, "sort", "-Oz", "-o", out, FIXTURES[fixture][2]], check=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            subprocess.run([BCFTOOLS, "index", "-t", "-f", out], check=True)
        return out

    @need(BCFTOOLS, "bcftools")
    def test_every_mode_is_thread_count_independent(self):
        for fixture in FIXTURES:
            for mode in MODES:
                for given in (False, True):
                    with self.subTest(fixture=fixture, assemble_mode=mode, given=given):
                        args = ["--assemble_mode", mode]
                        if given:
                            args += ["--given", self.given_vcf(fixture)]
                        tag = f"{fixture}_m{mode}_{int(given)}"
                        one, _ = self.call(tag + "_t1.vcf.gz", fixture, 1, args)
                        eight, _ = self.call(tag + "_t8.vcf.gz", fixture, 8, args)
                        self.check_ref(one, fixture)
                        records = body(one)
                        self.assertEqual(body(eight), records)
                        calls = [line for line in records if not line.startswith("#")]
                        self.assertTrue(calls, tag)

    @need(BCFTOOLS, "bcftools")
    def test_debug_dump_of_a_region_stays_together(self):
        def blocks(err):
            # one block per region, from its "@" line; the driver's own lines
            # and the preamble and the closing summary dropped
            out, cur = [], None
            for line in err.split("\ninput file size:")[0].splitlines():
                if OTHER_LINE.match(line):
                    continue
                if line.startswith("@"):
                    cur = [line]
                    out.append(cur)
                elif cur is not None:
                    cur.append(line)
            return sorted("\n".join(b) for b in out)

        for mode in ("0", "3", "12"):
            with self.subTest(assemble_mode=mode):
                env = {"dbgloc": "*#7"}
                _, err1 = self.call(f"dbg{mode}_t1.vcf.gz", "vz", 1, ["--assemble_mode", mode], env)
                _, err8 = self.call(f"dbg{mode}_t8.vcf.gz", "vz", 8, ["--assemble_mode", mode], env)
                one = blocks(err1)
                self.assertTrue(any("haplotype after assembleReads:" in b for b in one))
                self.assertTrue(any(re.search(r"^#vz1:\d+-\d+ R\d+ H\d+$", b, re.M) for b in one))
                self.assertEqual(blocks(err8), one)


if __name__ == "__main__":
    unittest.main()
