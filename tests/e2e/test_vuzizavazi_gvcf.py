"""The haplotype caller's gVCF and its active regions on the lambda fixture
(testdata/ref.fa, sample.bam with the variants of truth.vcf planted): the
gVCF covers the whole target with GQ-banded reference blocks (checked here
position by position, and by bcftools convert and merge), the same data
lines come out at any thread count and shard size, and the debug location
lines of "dbgloc" place every planted variant in an active region no longer
than max_region_size and no region in a target gap."""
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
import gvcf_check
from gvcf_check import data_lines, header_bands
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")
TRUTH = os.path.join(TESTDATA, "truth.vcf")
BCFTOOLS = shutil.which("bcftools")
SAMTOOLS = shutil.which("samtools")
LOCATION = re.compile(r"^@(\S+):(\d+)-(\d+) (\S+):(\d+)-(\d+)$")


def contig_lengths(ref=REF):
    return gvcf_check.contig_lengths(ref)


def check_gvcf(test, path, targets, ref=REF):
    gvcf_check.check_gvcf(test, path, targets, ref)


class VuzizaviGvcfTest(ScratchTestCase):
    scratch_prefix = "vuzizavazi_gvcf_"

    def call(self, name, algo_args=(), driver_args=(), env=None, bam=BAM):
        out = os.path.join(self.tmp, name)
        rc, err = e2e_util.run(DRIVER, list(driver_args) + ["-r", REF, "-i", bam, "--algo", "Vuzizavazi"] +
                               list(algo_args) + [out], env=env)
        self.assertEqual(rc, 0, err)
        return out, err

    def gvcf(self, name, algo_args=(), driver_args=(), bam=BAM):
        return self.call(name, ["--emit_mode", "gvcf"] + list(algo_args), driver_args, bam=bam)[0]

    def bcftools(self, *args):
        p = subprocess.run([BCFTOOLS] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        return p.stdout

    @need(BCFTOOLS, "bcftools")
    def test_whole_contigs(self):
        out = self.gvcf("whole.g.vcf.gz")
        lengths = contig_lengths()
        check_gvcf(self, out, {c: [(0, n)] for c, n in lengths.items()})
        self.assertEqual(len(self.bcftools("view", "-H", out).splitlines()), len(data_lines(out)))
        expanded = self.bcftools("convert", "--gvcf2vcf", "-f", REF, out)
        # one site per target base, a called deletion standing for its whole
        # REF span
        covered = set()
        for line in expanded.splitlines():
            if line.startswith("#"):
                continue
            f = line.split("\t")
            covered.update((f[0], p) for p in range(int(f[1]) - 1, int(f[1]) - 1 + len(f[3])))
        self.assertEqual(len(covered), sum(lengths.values()))
        # confident reference where the reads are deep, none where there are none
        gqs = [int(dict(zip(f[8].split(":"), f[9].split(":")))["GQ"])
               for f in (line.split("\t") for line in data_lines(out))]
        self.assertIn(99, gqs)
        self.assertIn(0, gqs)

    @need(BCFTOOLS, "bcftools")
    def test_interval_targets_and_bands(self):
        interval = "chr1:1001-3000,chr1:5001-7000,chr3"
        blocks = {}
        for bands in (None, "10,20,50-99/25"):
            with self.subTest(bands=bands):
                args = ["--gq_bands", bands] if bands else []
                out = self.gvcf(f"iv{bool(bands)}.g.vcf.gz", args, ["--interval", interval])
                check_gvcf(self, out, {"chr1": [(1000, 3000), (5000, 7000)], "chr3": [(0, 13502)]})
                if bands:
                    self.assertEqual(header_bands(out), [(0, 10), (10, 20), (20, 50), (50, 75),
                                                         (75, 2147483647)])
                self.bcftools("view", "-H", out)
                blocks[bands] = len(data_lines(out))
        # five bands cut the target into fewer blocks than the default's 64
        self.assertLess(blocks["10,20,50-99/25"], blocks[None] / 2)

    @need(BCFTOOLS, "bcftools")
    @need(SAMTOOLS, "samtools")
    def test_two_samples_merge(self):
        first = self.gvcf("a.g.vcf.gz", [], ["--interval", "chr2"])
        # the same reads under another sample name
        other = os.path.join(self.tmp, "other.bam")
        head = subprocess.run([SAMTOOLS, "view", "-H", BAM], stdout=subprocess.PIPE, text=True, check=True).stdout
        hdr = os.path.join(self.tmp, "other.sam")
        with open(hdr, "w") as f:
            f.write(head.replace("SM:SAMPLE", "SM:OTHER"))
        subprocess.run([SAMTOOLS, "reheader", hdr, BAM], stdout=open(other, "wb"), check=True)
        subprocess.run([SAMTOOLS, "index", other], check=True)
        second = self.gvcf("b.g.vcf.gz", [], ["--interval", "chr2"], bam=other)
        merged = self.bcftools("merge", "-g", REF, first, second)
        cols = [line for line in merged.splitlines() if line.startswith("#CHROM")][0].split("\t")
        self.assertEqual(cols[9:], ["SAMPLE", "OTHER"])
        self.assertGreater(len([line for line in merged.splitlines() if not line.startswith("#")]), 0)

    def test_same_lines_at_any_thread_count_and_shard_size(self):
        # Some 28 kb over the end of chr1 and the start of chr2: thousands
        # of lines, a contig change, and shards by the hundred.
        stretch = ["--interval", "chr1:1-20000,chr2:1-8000"]
        base = data_lines(self.gvcf("t1.g.vcf.gz", [], ["-t", "1"] + stretch))
        self.assertGreater(len(base), 1000)
        for name, driver_args in (("t2.g.vcf.gz", ["-t", "2"]), ("t8.g.vcf.gz", ["-t", "8"]),
                                  ("small.g.vcf.gz", ["-t", "8", "--traverse_param", "250/50"]),
                                  ("odd.g.vcf.gz", ["-t", "3", "--traverse_param", "997/13"])):
            with self.subTest(output=name):
                self.assertEqual(data_lines(self.gvcf(name, [], driver_args + stretch)), base)
        # one task at a time in the walker thread, and no pool limit at all
        for qlen in ("0", "1", "50"):
            with self.subTest(assemble_qlen=qlen):
                self.assertEqual(data_lines(self.gvcf("q.g.vcf.gz", ["--assemble_qlen", qlen], ["-t", "8"] + stretch)),
                                 base)

    def locations(self, err):
        out = []
        for line in err.splitlines():
            m = LOCATION.match(line)
            if m:
                out.append((m.group(1), int(m.group(2)) - 1, int(m.group(3)), int(m.group(5)) - 1, int(m.group(6))))
        return out

    def test_debug_locations_of_regions(self):
        interval = "chr1:1-6000,chr1:8001-20000,chr2"
        targets = {"chr1": [(0, 6000), (8000, 20000)], "chr2": [(0, 15000)]}
        truth = []
        with open(TRUTH) as f:
            for line in f:
                if line.startswith("#"):
                    continue
                t = line.split("\t")
                pos = int(t[1]) - 1
                if any(s <= pos < e for s, e in targets.get(t[0], [])):
                    truth.append((t[0], pos, pos + len(t[3])))
        self.assertGreater(len(truth), 20)
        lengths = contig_lengths()
        for size in (300, 60):
            with self.subTest(max_region_size=size):
                _, err = self.call(f"loc{size}.vcf.gz", ["--max_region_size", str(size)],
                                   ["--interval", interval, "-t", "4"], env={"dbgloc": "*"})
                regions = self.locations(err)
                self.assertGreater(len(regions), 20)
                for c, s, e, ps, pe in regions:
                    self.assertLessEqual(e - s, size)
                    self.assertTrue(any(ts <= s and e <= te for ts, te in targets[c]), (c, s, e))
                    self.assertEqual((ps, pe), (max(0, s - 100), min(lengths[c], e + 100)))
                for c, s, e in truth:
                    if size == 300:
                        self.assertTrue(any(rc == c and rs <= s and e <= re_ for rc, rs, re_, _, _ in regions),
                                        (c, s + 1))
                    else:
                        self.assertTrue(any(rc == c and rs <= s < re_ for rc, rs, re_, _, _ in regions), (c, s + 1))
        # one location only, with the read clips of its windows
        _, err = self.call("clips.vcf.gz", [], ["--interval", interval], env={"dbgloc": "chr1:290-310#2"})
        regions = self.locations(err)
        self.assertEqual([(c, s <= 300 < e) for c, s, e, _, _ in regions], [("chr1", True)])
        clips = [line for line in err.splitlines() if re.match(r"^R\d+\t", line)]
        self.assertGreater(len(clips), 10)
        name, start, bases, quals = clips[0].split("\t")[1:5]
        self.assertEqual(len(bases), len(quals))
        _, err = self.call("noclips.vcf.gz", [], ["--interval", interval], env={"dbgloc": "chr1:290-310"})
        self.assertEqual(len(self.locations(err)), 1)
        self.assertFalse([line for line in err.splitlines() if re.match(r"^R\d+\t", line)])

    def test_debug_locations_cover_gvcf_target(self):
        # in gVCF mode the inactive windows are listed too: with the regions
        # they cover the whole target
        _, err = self.call("loc.g.vcf.gz", ["--emit_mode", "gvcf"], ["--interval", "chr3", "-t", "8"],
                           env={"dbgloc": "*"})
        seen = set()
        for c, s, e, _, _ in self.locations(err):
            self.assertEqual(c, "chr3")
            seen.update(range(s, e))
        self.assertEqual(seen, set(range(13502)))


if __name__ == "__main__":
    unittest.main()
