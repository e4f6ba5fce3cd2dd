"""Every usage line an algo's help prints runs as printed. The lines of
`driver --help algo NAME` (from "Usage for NAME" to its option listing) run
in their shortest form, optional `[...]` groups and `[driver_options]` left
out, in a folder where their file names (reference.fasta, input.bam, ...)
are small fixtures, or the outputs of the lines before them. The algos of one
folder run in table order, each algo's lines in help order. Errors that stop
a run for want of a model, a stage or a sample name the way forward, and the
way they name works."""
import json
import os
import re
import shlex
import subprocess
import sys
import time
import unittest

import e2e_util
from e2e_util import BCFTOOLS, DRIVER, SAMTOOLS, TESTDATA_OR_REPO as TESTDATA, ScratchTestCase, need

sys.path.insert(0, e2e_util.HERE)
import test_readme_examples as readme  # noqa: E402  (its fixtures and runner)


def usage_lines(algo):
    """[argv] of the usage lines of algo's help, shortest form."""
    rc, err = e2e_util.run(DRIVER, ["--help", "algo", algo])
    assert rc == 0, err
    text = err.split("Usage for " + algo, 1)[1].split("Options for %s:" % algo, 1)[0]
    found = []
    for line in text.replace("\\\n", " ").splitlines():
        if "driver " in line:
            found.append(readme.shortest(line[line.index("driver "):]))
    return found


def alias(d, names):
    """Links the usage's file names to the fixture files of folder d."""
    for usage_name, fixture in names.items():
        if not os.path.lexists(os.path.join(d, usage_name)):
            readme.link(d, os.path.join(d, fixture), usage_name)


def sample_usage(d):
    readme.sample_inputs(d)
    alias(d, {"reference.fasta": "ref.fa", "input.bam": "in.bam"})


def cnv_usage(d):
    import cnv_fixture
    fx = os.path.join(d, "fx")
    bams, _ = cnv_fixture.cohort(fx, samples=3)
    subprocess.run([SAMTOOLS, "faidx", os.path.join(fx, "ref.fa")], check=True)
    # Panel creation takes three samples from the one BAM its line names.
    subprocess.run([SAMTOOLS, "merge", "-f", "-O", "BAM", "-o", os.path.join(d, "BAM_file1")] + bams, check=True)
    subprocess.run([SAMTOOLS, "index", os.path.join(d, "BAM_file1")], check=True)
    readme.link(d, os.path.join(fx, "ref.fa"), "reference.fasta")
    readme.link(d, os.path.join(fx, "targets.bed"), "target.bed")
    readme.link(d, bams[0], "input.bam")
    # The calling line reads the panel the creation line writes.
    os.symlink("output_PoN.h5", os.path.join(d, "input_pon.h5"))


def pardune_usage(d):
    readme.link(d, os.path.join(TESTDATA, "ref.fa"), "reference.fasta")
    readme.renamed_sample(d, "tumor.bam", "TUMOR", "rgt")


def mirrowen_usage(d):
    sample_usage(d)
    with open(os.path.join(d, "param.json"), "w") as f:
        json.dump({"algo_name": "Mirrowen", "model_ID": "M1"}, f)


def hybrid_stage2_usage(d):
    readme.setup_hybrid_stage2(d)
    alias(d, {"reference.fasta": "ref.fa", "input.bam": "in.bam"})


def longread_sv_usage(d):
    readme.setup_longread_sv(d)
    alias(d, {"reference.fasta": "ref.fa", "input.bam": "hifi.bam", "truth.bed": "conf.bed", "param.json": "p.json"})


def svsolver_usage(d):
    readme.setup_svsolver(d)
    alias(d, {"reference.fasta": "ref.fa", "input.vcf.gz": "breakends.vcf.gz"})


# folder -> (inputs, the algos whose usage lines run there, in order).
FOLDERS = {
    "CNV": (cnv_usage, ("CNV",)),
    "Dedup": (sample_usage, ("LocusCollector", "Dedup")),
    "Pardune": (pardune_usage, ("Pardune",)),
    "Mirrowen": (mirrowen_usage, ("Mirrowen",)),
    "HybridStage1": (sample_usage, ("HybridStage1", "HybridStage3")),
    "HybridStage2": (hybrid_stage2_usage, ("HybridStage2",)),
    "LongReadSV": (longread_sv_usage, ("LongReadSV",)),
    "SVSolver": (svsolver_usage, ("SVSolver",)),
}


@need(SAMTOOLS and BCFTOOLS and readme.TOOLS, "samtools, bcftools, tabix, minimap2 and pbsim")
@need(readme.HAVE_PY, "numpy and pysam")
class HelpUsage(ScratchTestCase):
    scratch_prefix = "help_usage_"

    def folder(self, name):
        d = os.path.join(self.tmp, name)
        if not os.path.isdir(d):
            os.makedirs(d)
            FOLDERS[name][0](d)
        return d

    def test_every_usage_line_runs_as_printed(self):
        for name, (_, algos) in FOLDERS.items():
            with self.subTest(folder=name):
                d = self.folder(name)
                for algo in algos:
                    lines = usage_lines(algo)
                    self.assertTrue(lines, algo)
                    if algo == "Mirrowen":
                        self.make_model_as_told(d)
                    for argv in lines:
                        self.assertEqual(argv[argv.index("--algo") + 1], algo, argv)
                        started = time.time() - 1
                        rc, err = readme.run_in(d, argv[1:])
                        self.assertEqual(rc, 0, "%s\n%s" % (" ".join(argv), err[-3000:]))
                        written = [n for n in os.listdir(d) if os.path.getmtime(os.path.join(d, n)) >= started]
                        self.assertTrue(written, " ".join(argv))

    def make_model_as_told(self, d):
        """Mirrowen without a model names the command that packs one: it runs
        as told and its model is the one the usage line reads."""
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "-i", "input.bam", "--algo", "Mirrowen", "out.vcf.gz"])
        self.assertEqual(rc, 1, err)
        m = re.search(r"Mirrowen: no model file is provided; .* with: (driver .*CNV_model_file)", err)
        self.assertIsNotNone(m, err)
        rc, err = readme.run_in(d, shlex.split(m.group(1))[1:])
        self.assertEqual(rc, 0, err)

    def test_errors_name_the_way_forward(self):
        d = self.folder("LongReadSV")
        cases = [
            (["-r", "reference.fasta", "--algo", "LongReadSV", "--stage", "5", "o.vcf"],
             "LongReadSV: invalid stage 5: the stages are -1 (the default: 0, 1 and 2 in one run), 0, 1, 2, 98 and "
             "99"),
            (["-r", "reference.fasta", "-i", "input.bam", "--algo", "LongReadSV", "o.vcf"],
             "LongReadSV: missing model file: give --model, a model that driver -r reference.fasta --algo LongReadSV "
             "--train_param param.json model_file trains from the tables of --stage 99"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                rc, err = readme.run_in(d, args)
                self.assertEqual(rc, 1, err)
                self.assertIn(message, err)
        # The training command of the message makes a model the calling stage takes.
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "--algo", "LongReadSV", "--train_param", "param.json",
                                    "told.model"])
        self.assertEqual(rc, 0, err)
        d = self.folder("Pardune")
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "-i", "tumor.bam", "--algo", "Pardune", "--tumor_sample",
                                    "T", "o.vcf"])
        self.assertEqual(rc, 1, err)
        self.assertIn('Pardune: tumor sample SM tag "T" is not present in the bam file; the input holds the samples: '
                      'TUMOR', err)
        rc, err = readme.run_in(d, ["-r", "reference.fasta", "-i", "tumor.bam", "--algo", "Pardune", "--bogus", "1",
                                    "o.vcf"])
        self.assertEqual(rc, 1, err)
        self.assertIn("Pardune: unknown option --bogus", err)


if __name__ == "__main__":
    unittest.main()
