"""Our .tbi and .csi indexes carry htslib's per-contig metadata pseudo-bin:
bcftools reads the record counts from them (index -n and -s), for plain and
sharded many-thread runs, and region queries through the index still work."""
import os
import shutil
import subprocess
import unittest

import e2e_util
from e2e_util import DRIVER, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

BCFTOOLS = shutil.which("bcftools")
REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")


def bcftools(*args):
    p = subprocess.run([BCFTOOLS] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p.returncode, p.stdout, p.stderr


@need(BCFTOOLS, "bcftools")
class IndexCounts(ScratchTestCase):
    scratch_prefix = "vcf_index_counts_"

    def test_peers_read_the_record_counts(self):
        cases = [
            ("tbi", ["-t", "1"], {}, ".tbi"),
            ("tbi_shards", ["-t", "8", "--traverse_param", "3000/300"], {}, ".tbi"),
            ("csi", ["-t", "4"], {"VCF_INDEX_TYPE": "2"}, ".csi"),
            ("csi_shards", ["-t", "8", "--traverse_param", "2500/250"], {"VCF_INDEX_TYPE": "2"}, ".csi"),
        ]
        for name, driver_opts, env, ext in cases:
            with self.subTest(name):
                out = self.path(name + ".vcf.gz")
                rc, _, err = e2e_util.run(DRIVER, ["-r", REF, "-i", BAM] + driver_opts +
                                          ["--algo", "Genotyper", "--var_type", "both", out],
                                          with_stdout=True, env=env)
                self.assertEqual(rc, 0, err)
                self.assertTrue(os.path.exists(out + ext))
                rc, body, err = bcftools("view", "-H", out)
                self.assertEqual((rc, err), (0, ""))
                per_contig = {}
                for line in body.splitlines():
                    per_contig[line.split("\t", 1)[0]] = per_contig.get(line.split("\t", 1)[0], 0) + 1
                self.assertGreater(len(per_contig), 1, "the fixture should call on several contigs")
                rc, n, err = bcftools("index", "-n", out)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(int(n), sum(per_contig.values()))
                rc, stats, err = bcftools("index", "-s", out)
                self.assertEqual((rc, err), (0, ""))
                got = {row.split("\t")[0]: int(row.split("\t")[2]) for row in stats.splitlines()}
                self.assertEqual(got, per_contig)
                # The pseudo-bin is no data bin: region reads see every record.
                for contig, count in per_contig.items():
                    rc, body, err = bcftools("view", "-H", "-r", contig, out)
                    self.assertEqual((rc, len(body.splitlines())), (0, count), err)


if __name__ == "__main__":
    unittest.main()
