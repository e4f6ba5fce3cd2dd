"""The haplotype caller's read scoring seen from outside, on its own fixture:
the scoring debug lines agree with each other, and every realigned read in
the haplotype BAM carries the haplotype and mapping quality that its
likelihood row in the level-16 dump gives."""
import math
import os
import re
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

REF = os.path.join(TESTDATA, "vz_ref.fa")
BAM = os.path.join(TESTDATA, "vz_sample.bam")
SAMTOOLS = shutil.which("samtools")

REGION_LINE = re.compile(r"(?m)^\+(\S+):(\d+)-(\d+) R(\d+)xH(\d+)$")
CHUNK_LINE = re.compile(r"(?m)^CHUNK (\S+):(\d+)-(\d+) R(\d+)xH(\d+) split into (\d+) chunks$")


class VuzizavaziScoreReviewTest(ScratchTestCase):
    scratch_prefix = "vuzizavazi_score_"

    def call(self, name, algo_args, driver_args, dbgloc):
        out = os.path.join(self.tmp, name)
        rc, _, err = e2e_util.run(DRIVER, list(driver_args) + ["-r", REF, "-i", BAM, "--algo", "Vuzizavazi"] +
                                  list(algo_args) + [out], env={"dbgloc": dbgloc}, with_stdout=True)
        self.assertEqual(rc, 0, err)
        return err

    def test_chunk_lines_follow_the_cell_count(self):
        for size in (7, 60, 1000):
            with self.subTest(phmm_chunk_size=size):
                err = self.call(f"c{size}.vcf.gz", ["--phmm_chunk_size", str(size)], ["-t", "3"], "*#8")
                regions = REGION_LINE.findall(err)
                self.assertTrue(regions)
                chunks = {m[:5]: int(m[5]) for m in CHUNK_LINE.findall(err)}
                for region in regions:
                    rows, haps = int(region[3]), int(region[4])
                    if size < rows * haps:
                        per = -(-size // haps)
                        self.assertEqual(chunks.get(region), -(-rows // per), region)
                    else:
                        self.assertNotIn(region, chunks)
                self.assertTrue(set(chunks) <= set(regions))

    @need(SAMTOOLS, "samtools")
    def test_realigned_reads_carry_their_best_haplotype_and_margin(self):
        bam = os.path.join(self.tmp, "haps.bam")
        err = self.call("m.vcf.gz", ["--bam_output", bam], ["-t", "4"], "*#16")
        # Read lines of the dump: name, start + 1, length, CIGAR, one value
        # per haplotype; the same read may be in two overlapping regions.
        dumped = {}
        for line in err.splitlines():
            f = line.split("\t")
            if len(f) < 5 or f[0] in ("REF", "HAP") or not f[1].isdigit():
                continue
            try:
                values = [float(v) for v in f[4:]]
            except ValueError:
                continue
            dumped.setdefault((f[0], f[1], f[3]), []).append(values)
        self.assertGreater(len(dumped), 50)
        records = subprocess.run([SAMTOOLS, "view", bam], stdout=subprocess.PIPE, text=True, check=True).stdout
        by_key = {}
        for line in records.splitlines():
            r = line.split("\t")
            if r[0] != "HAPLOTYPE":
                by_key.setdefault((r[0], r[3], r[5]), []).append(line)
        checked = with_second = 0
        for key, lines in by_key.items():
            rows = dumped.get(key)
            if not rows or len(rows) != 1 or len(lines) != 1:
                continue
            line = lines[0]
            r = line.split("\t")
            row = rows[0]
            zh = [t for t in r[11:] if t.startswith("ZH:Z:")][0]
            hap = int(zh.rsplit("_H", 1)[1])
            best = max(row)
            if best == -math.inf:
                self.assertEqual(hap, -1, line)
                continue
            # Values equal to six decimals may still differ below them.
            tied = [j for j, v in enumerate(row) if best - v <= 2e-6]
            if len(tied) == 1:
                self.assertEqual(hap, tied[0], (line[:200], row))
            else:
                self.assertIn(hap, tied, (line[:200], row))
            checked += 1
            if len(row) < 2:
                continue
            second = sorted(row)[-2]
            margin = 10 * (best - second)
            # The dump rounds to six decimals: leave out halves it may blur.
            if abs(margin - math.floor(margin) - 0.5) < 1e-3:
                continue
            expected = 254 if margin == math.inf else min(254, int(math.floor(margin + 0.5)))
            self.assertEqual(int(r[4]), expected, (line[:200], row))
            with_second += 1
        self.assertGreater(checked, 50)
        self.assertGreater(with_second, 50)


if __name__ == "__main__":
    unittest.main()
