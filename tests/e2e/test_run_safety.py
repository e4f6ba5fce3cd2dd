"""A run never loses data and never reports a failure as success: a reference
whose index does not match it fails the run, and a command line holding
quotes or backslashes still gives a header that bcftools reads."""
import os
import shutil
import unittest

import e2e_util as u

REF = os.path.join(u.TESTDATA_OR_REPO, "ref.fa")
BAM = os.path.join(u.TESTDATA_OR_REPO, "sample.bam")


class ReferenceIndexTest(u.ScratchTestCase):
    scratch_prefix = "e2e_safety_"

    def test_index_that_does_not_match_fails_the_run(self):
        with open(REF + ".fai") as f:
            good = [line.split("\t") for line in f.read().splitlines()]

        def shifted(delta, width=0):
            rows = []
            for i, r in enumerate(good):
                r = list(r)
                if i == 1:
                    r[2] = str(int(r[2]) + delta)
                    r[3] = str(int(r[3]) + width)
                    r[4] = str(int(r[4]) + width)
                rows.append("\t".join(r))
            return "\n".join(rows) + "\n"

        cases = [
            ("offset one late", shifted(1), "contig chr2 has no line end before its first base"),
            ("offset one early", shifted(-1), "contig chr2 has no line end before its first base"),
            ("wider lines", shifted(0, 1), "contig chr2 has a line end or header inside its first line"),
            ("narrower lines", shifted(0, -1), "contig chr2 has no line end where the line width puts one"),
        ]
        for name, fai, message in cases:
            with self.subTest(name):
                d = os.path.join(self.tmp, name.replace(" ", "_"))
                os.makedirs(d)
                ref = os.path.join(d, "ref.fa")
                shutil.copy(REF, ref)
                u.write_file(ref + ".fai", fai)
                out = os.path.join(d, "out.vcf.gz")
                rc, err = u.run(u.DRIVER, ["-t", "4", "-r", ref, "-i", BAM, "--algo", "Genotyper", out])
                self.assertNotEqual(rc, 0, err)
                self.assertIn("FASTA index %s.fai does not match %s: %s" % (ref, ref, message), err)


class HeaderQuotingTest(u.ScratchTestCase):
    scratch_prefix = "e2e_quote_"

    def test_command_line_with_quotes_and_backslashes(self):
        for name in ['o"x.vcf.gz', 'back\\slash.vcf.gz', 'both\\"q.vcf.gz']:
            with self.subTest(name):
                out = os.path.join(self.tmp, name)
                rc, err = u.run(u.DRIVER, ["-r", REF, "-i", BAM, "--interval", "chr1:1-2000",
                                           "--algo", "Genotyper", out])
                self.assertEqual(rc, 0, err)
                p = u.run_tool(u.BCFTOOLS, "view", "-h", out)
                self.assertEqual(p.returncode, 0, p.stderr)
                lines = [l for l in p.stdout.decode().splitlines()
                         if l.startswith("##QuorvaneCommandLine.Genotyper=")]
                self.assertEqual(len(lines), 1)
                escaped = out.replace("\\", "\\\\").replace('"', '\\"')
                self.assertIn('CommandLine="', lines[0])
                self.assertTrue(lines[0].endswith(escaped + '">'), lines[0])
                # bcftools keeps the records readable too
                p = u.run_tool(u.BCFTOOLS, "view", "-H", out)
                self.assertEqual(p.returncode, 0, p.stderr)


class ReadmeExamplesTest(u.ScratchTestCase):
    """The read-preparation guide's ReadWriter example runs as written, with
    its optional parts given."""
    scratch_prefix = "e2e_readme_"

    def test_readwriter_example_is_accepted(self):
        with open(os.path.join(u.REPO, "docs", "read-preparation.md")) as f:
            text = f.read()
        start = text.index("driver -t 8 -r ref.fa -i in.bam [--interval")
        block = text[start:text.index("```", start)].replace("\\\n", " ")
        args = []
        for word in block.split()[1:]:
            word = word.strip("[]")
            args.append({"ref.fa": REF, "in.bam": BAM,
                         "out.bam": os.path.join(self.tmp, "out.bam")}.get(word, word))
        rc, err = u.run(u.DRIVER, args)
        self.assertEqual(rc, 0, " ".join(args) + "\n" + err)
        p = u.run_tool(u.SAMTOOLS, "quickcheck", os.path.join(self.tmp, "out.bam"))
        self.assertEqual(p.returncode, 0, p.stderr)


if __name__ == "__main__":
    unittest.main()
