"""CRAM containers encoded on the driver's pool: at 8 threads, plain and
sharded, samtools reads back every input record, its index of our file
equals our .crai, and the bytes equal those of a 1-thread run; the profile
says how many containers went to the pool, none when no container's
compression choices could be adopted."""
import os
import re
import shutil
import subprocess
import unittest

from e2e_util import DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, clean_env, need
from test_cram_output import crai_lines, records

REF = os.path.join(TESTDATA, "ref.fa")
BAM = os.path.join(TESTDATA, "sample.bam")


def calls(err, name):
    """Calls of a named timer in the driver's profile report, 0 when absent."""
    m = re.search(r"^%s: (\d+) calls" % re.escape(name), err, re.M)
    return int(m.group(1)) if m else 0


@need(DRIVER, "the driver (QV_DRIVER)")
@need(SAMTOOLS, "samtools")
class CramPool(ScratchTestCase):
    scratch_prefix = "cram_pool_"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # samtools never fetches a reference over the network here.
        cls.env = dict(os.environ, REF_PATH=os.path.join(cls.tmp, "no_ref_path"),
                       REF_CACHE=os.path.join(cls.tmp, "no_ref_cache"))
        cls.expected = records(BAM, cls.env)

    def write(self, name, options, threads, extra=()):
        out = self.path(name)
        args = [DRIVER, "-r", REF, "-t", str(threads), "-i", BAM] + list(extra) + \
            ["--algo", "ReadWriter", "--cram_write_options", options, out]
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=clean_env(), cwd=self.tmp,
                           timeout=300)
        err = p.stderr.decode(errors="replace")
        self.assertEqual(p.returncode, 0, err[-2000:])
        return out, err

    def samtools_crai(self, cram):
        copy = self.path("copy.cram")
        shutil.copyfile(cram, copy)
        subprocess.run([SAMTOOLS, "index", copy], env=self.env, check=True)
        return crai_lines(copy + ".crai")

    def body(self, path, crai):
        """The file after its header (which records the command line)."""
        with open(path, "rb") as f:
            return f.read()[int(crai[0].split("\t")[3]):]

    def test_pool_output_equals_input_and_one_thread(self):
        cases = [("plain", "reads_per_slice=40", []),
                 ("sharded", "reads_per_slice=40", ["--traverse_param", "5000/100"]),
                 ("sharded, two slices a container, 3.1",
                  "version=3.1,reads_per_slice=25,slices_per_container=2", ["--traverse_param", "3000/50"])]
        for label, options, shards in cases:
            with self.subTest(label):
                one, _ = self.write("one.cram", options, 1, shards)
                one_crai = crai_lines(one + ".crai")
                one_body = self.body(one, one_crai)
                out, err = self.write("pool.cram", options, 8, shards)
                self.assertEqual(subprocess.run([SAMTOOLS, "quickcheck", "-v", out], env=self.env).returncode, 0)
                self.assertEqual(records(out, self.env), self.expected)
                crai = crai_lines(out + ".crai")
                self.assertEqual(crai, self.samtools_crai(out))
                self.assertEqual(self.body(out, crai), one_body)
                # Most containers went to the pool.
                pooled, encoded = calls(err, "CramWriter::encode_on_pool"), calls(err, "cram::encode_container")
                self.assertGreater(pooled, encoded // 2, err[-3000:])
                self.assertLess(pooled, encoded)

    def test_containers_that_never_go_to_the_pool(self):
        # Level 0 never tries a quality method, and containers of fewer than
        # half a slice's records teach too little: nothing is adopted, so
        # every container is encoded in its writer's thread.
        for options in ["compression_level=0,reads_per_slice=40", "reads_per_slice=100000"]:
            with self.subTest(options=options):
                out, err = self.write("serial.cram", options, 8)
                self.assertEqual(records(out, self.env), self.expected)
                self.assertGreater(calls(err, "cram::encode_container"), 0)
                self.assertEqual(calls(err, "CramWriter::encode_on_pool"), 0)


if __name__ == "__main__":
    unittest.main()
